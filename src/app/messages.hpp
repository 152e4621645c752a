#pragma once
// The application messages: what the command socket, the tray and the save threads put on the
// controller's channel.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "record/clip.hpp"

namespace morvish {

// What a tray menu item carries: one of eighteen commands, numbered 0 to 17 in the order of
// the alternatives below, each with its own payload. A plain value, copied freely.
struct TrayCommand {
    struct SaveClip {
        bool short_clip = false;  // false: the whole backlog
        bool operator==(const SaveClip&) const = default;
    };
    struct OpenClipFolder {
        bool operator==(const OpenClipFolder&) const = default;
    };
    struct SetBacklogSeconds {
        uint32_t seconds = 0;
        bool operator==(const SetBacklogSeconds&) const = default;
    };
    struct SetShortClipLength {
        uint32_t seconds = 0;
        bool operator==(const SetShortClipLength&) const = default;
    };
    struct SetBitrate {
        uint32_t mbit = 0;
        bool operator==(const SetBitrate&) const = default;
    };
    struct SetResolution {
        uint32_t width = 0;  // 0 and 0: the monitor's size
        uint32_t height = 0;
        bool operator==(const SetResolution&) const = default;
    };
    struct SetFps {
        uint32_t fps = 0;
        bool operator==(const SetFps&) const = default;
    };
    struct SetMonitor {
        uint64_t monitor = 0;
        bool operator==(const SetMonitor&) const = default;
    };
    struct ChooseMonitor {
        bool operator==(const ChooseMonitor&) const = default;
    };
    struct MicOff {
        bool operator==(const MicOff&) const = default;
    };
    struct MicDefault {
        bool operator==(const MicDefault&) const = default;
    };
    struct MicDevice {
        uint64_t index = 0;  // into the microphone list as the menu showed it
        bool operator==(const MicDevice&) const = default;
    };
    struct SetNoiseReduction {
        NoiseReduction level = NoiseReduction::Off;
        bool operator==(const SetNoiseReduction&) const = default;
    };
    struct ToggleStartAtLogin {
        bool operator==(const ToggleStartAtLogin&) const = default;
    };
    struct OpenConfig {
        bool operator==(const OpenConfig&) const = default;
    };
    struct ReloadConfig {
        bool operator==(const ReloadConfig&) const = default;
    };
    struct RestoreDefaults {
        bool operator==(const RestoreDefaults&) const = default;
    };
    struct Quit {
        bool operator==(const Quit&) const = default;
    };

    // The alternative's position is the command's number.
    using Value = std::variant<SaveClip, OpenClipFolder, SetBacklogSeconds, SetShortClipLength,
                               SetBitrate, SetResolution, SetFps, SetMonitor, ChooseMonitor, MicOff,
                               MicDefault, MicDevice, SetNoiseReduction, ToggleStartAtLogin,
                               OpenConfig, ReloadConfig, RestoreDefaults, Quit>;
    static_assert(std::variant_size_v<Value> == 18);

    Value value;

    TrayCommand();
    template <typename C, typename = std::enable_if_t<std::is_constructible_v<Value, C>>>
    TrayCommand(C command) : value(std::move(command)) {}

    uint8_t number() const { return static_cast<uint8_t>(value.index()); }
    template <typename C>
    const C* get_if() const {
        return std::get_if<C>(&value);
    }
    bool operator==(const TrayCommand&) const = default;
};
// The first command, as a defaulted constructor would give; written out, because inside the
// class its member initialiser does not count yet and some compilers then delete the default.
inline TrayCommand::TrayCommand() : value(SaveClip{}) {}

// Everything that asks the controller to act, on the application channel.
struct AppMessage {
    // A save request from the command socket ("save" / "save short").
    struct Save {
        bool short_clip = false;
    };
    // A menu command from the tray.
    struct Tray {
        TrayCommand command;
    };
    // The result of one save thread.
    struct SaveDone {
        Result<SavedClip> result;
    };

    using Value = std::variant<Save, Tray, SaveDone>;
    Value value;

    template <typename M, typename = std::enable_if_t<std::is_constructible_v<Value, M>>>
    AppMessage(M message) : value(std::move(message)) {}

    template <typename M>
    M* get_if() {
        return std::get_if<M>(&value);
    }
    template <typename M>
    const M* get_if() const {
        return std::get_if<M>(&value);
    }
};

// The application channel: unbounded, first in first out, many senders, one receiver (the
// controller). A send fails once the receiver has gone; every producer then drops its message.
using AppSender = Sender<AppMessage>;
using AppReceiver = Receiver<AppMessage>;

inline std::pair<AppSender, AppReceiver> make_app_channel() {
    return make_channel<AppMessage>();
}

// A save's completion as the controller wires it: SaveDone on the application channel, dropped
// when the controller has gone.
inline SaveCompletion save_done_sender(AppSender sender) {
    return [sender = std::move(sender)](Result<SavedClip> result) {
        (void)sender.send(AppMessage(AppMessage::SaveDone{std::move(result)}));
    };
}

}  // namespace morvish
