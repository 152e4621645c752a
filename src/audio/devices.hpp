#pragma once
// The listing of the audio sources (microphones) that PipeWire knows.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"

struct pw_main_loop;
struct pw_core;

namespace morvish {

struct AudioDevice {
    std::string name;         // node.name; the capture's target.object
    std::string description;  // node.description, else the name
    bool operator==(const AudioDevice&) const = default;
};

// The longest a listing waits for the daemon's answer.
inline constexpr std::chrono::milliseconds kDaemonAnswerWait{2000};

// The Audio/Source nodes of the registry, in announcement order. Runs `loop` (which must not
// be running) until the daemon has announced every existing global, for kDaemonAnswerWait at
// the most; a loop quit by another of its sources (a stop check) ends the listing with an
// error too.
Result<std::vector<AudioDevice>> list_audio_devices(pw_main_loop* loop, pw_core* core);

// The descriptions of the audio sources, in announcement order, over one connection and
// registry that the calling thread keeps between calls and the daemon's events keep current;
// empty on any failure (the next call connects again) and while a new connection's daemon has
// not answered. Waits for the daemon only on a new connection, kDaemonAnswerWait at the most,
// and not once `quit` is raised (the wait then ends at once).
std::vector<std::string> list_microphones(const CancelHandle& quit = nullptr);

// The first device whose lowercased description contains the lowercased text.
const AudioDevice* find_capture_device(const std::vector<AudioDevice>& devices,
                                       std::string_view text);

}  // namespace morvish
