/*
 * Builds the tray's content from a TrayState: a round icon drawn as RGBA and reordered to ARGB for
 * the pixmap, a tooltip, and a menu tree whose items each carry the TrayCommand to run. Check
 * marks come from comparing each fixed choice with the current Config. The microphone submenu
 * lists the given devices and ticks the first one whose name holds the configured device text,
 * ignoring case. Activating an item hands its command to the state's on_command callback, and
 * send_tray_command wraps a command in an app message.
 */
#include "app/tray_menu.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>

namespace morvish {

std::string tray_id() {
    return "morvish";
}
std::string tray_title() {
    return "morvish";
}

std::vector<uint8_t> draw_tray_icon(bool recording) {
    // Red while recording, grey otherwise.
    const uint8_t r = recording ? 224 : 128;
    const uint8_t g = recording ? 40 : 128;
    const uint8_t b = recording ? 40 : 128;
    std::vector<uint8_t> pixels;
    pixels.reserve(kTrayIconBytes);
    for (int y = 0; y < kTrayIconSize; ++y) {
        for (int x = 0; x < kTrayIconSize; ++x) {
            const float dx = static_cast<float>(x) - 15.5f;
            const float dy = static_cast<float>(y) - 15.5f;
            const float d = std::sqrt(dx * dx + dy * dy);
            // Coverage is 1 inside distance 11.5, 0 beyond 12.5 and linear in between, a one-pixel
            // soft edge: at distance 12 alpha is 127.5, stored as 127.
            const float cover = std::clamp(12.5f - d, 0.0f, 1.0f);
            const float a = std::clamp(cover * 255.0f, 0.0f, 255.0f);
            pixels.insert(pixels.end(), {r, g, b, static_cast<uint8_t>(a)});
        }
    }
    return pixels;
}

std::vector<uint8_t> rgba_to_argb(std::span<const uint8_t> rgba) {
    std::vector<uint8_t> out;
    // A trailing partial pixel is dropped.
    out.reserve(rgba.size() / 4 * 4);
    for (size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        // Alpha moves to the front: RGBA 224, 40, 40, 255 becomes 255, 224, 40, 40.
        out.insert(out.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
    }
    return out;
}

std::vector<IconPixmap> tray_icon_pixmap(const TrayState& state) {
    return {IconPixmap{kTrayIconSize, kTrayIconSize, rgba_to_argb(state.icon)}};
}

ToolTip tray_tool_tip(const TrayState& state) {
    return ToolTip{"", {}, state.tooltip, ""};
}

std::string duration_label(uint32_t seconds) {
    // 60 gives "1 minute", 90 gives "90 seconds" and 120 gives "2 minutes"; 0 falls through to "0
    // minutes".
    if (seconds == 60)
        return "1 minute";
    if (seconds % 60 != 0)
        return fmt::format("{} seconds", seconds);
    return fmt::format("{} minutes", seconds / 60);
}

MenuItem standard_item(std::string label, TrayCommand command) {
    return MenuItem{MenuKind::Standard, std::move(label), false, std::move(command), {}};
}

MenuItem checkmark_item(std::string label, bool ticked, TrayCommand command) {
    return MenuItem{MenuKind::Checkmark, std::move(label), ticked, std::move(command), {}};
}

namespace {

MenuItem submenu(std::string label, std::vector<MenuItem> children) {
    return MenuItem{MenuKind::Submenu, std::move(label), false, std::nullopt, std::move(children)};
}

MenuItem separator() {
    return MenuItem{MenuKind::Separator, "", false, std::nullopt, {}};
}

// Unicode lower-case mapping through the C library's UTF-8 character tables.
std::u32string decode_utf8(std::string_view s) {
    // Decodes UTF-8 into code points. A bad lead byte, a sequence cut off by the end, or a missing
    // continuation byte yields U+FFFD, and decoding restarts one byte on.
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
        // and 11110xxx gives 4; anything else gives 0.
        int len = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xe  ? 3
                  : (c >> 3) == 0x1e ? 4
                                     : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(0xfffd);
            ++i;
            continue;
        }
        // 0x7f >> len keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three and 0x07
        // for four. C3 A9 gives 0xC3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? c : c & (0x7f >> len);
        bool bad = false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                bad = true;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (bad) {
            out.push_back(0xfffd);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

locale_t utf8_locale() {
    // Made once; it is null when C.UTF-8 can't be made, and lower_case then leaves non-ASCII code
    // points as they are.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

std::u32string lower_case(std::string_view text) {
    std::u32string out;
    for (char32_t cp : decode_utf8(text)) {
        if (cp == 0x130) {  // İ lower-cases to i and a combining dot
            out += U"i\u0307";
            continue;
        }
        // ASCII capitals are shifted by 32 directly, without the locale.
        if (cp < 0x80) {
            out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else if (locale_t loc = utf8_locale()) {
            out.push_back(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
        } else {
            out.push_back(cp);
        }
    }
    return out;
}

// The device the "Microphone" submenu ticks: the first whose name holds the configured text.
std::optional<size_t> ticked_microphone(const Config& config,
                                        const std::vector<std::string>& devices) {
    // Nothing is ticked with the microphone off or set to the default device; those cases have
    // their own items.
    if (!config.audio.mic || config.audio.mic_device.empty())
        return std::nullopt;
    // A case-insensitive substring search on code points, so "usb" ticks "USB Audio Mic"; the
    // first match wins even when later devices also match.
    const std::u32string needle = lower_case(config.audio.mic_device);
    for (size_t i = 0; i < devices.size(); ++i) {
        if (lower_case(devices[i]).find(needle) != std::u32string::npos)
            return i;
    }
    return std::nullopt;
}

}  // namespace

std::vector<MenuItem> backlog_items(const Config& config) {
    std::vector<MenuItem> items;
    for (uint32_t v : {30u, 60u, 120u, 180u, 240u, 300u}) {
        // A configured value outside the fixed choices leaves the whole submenu unticked.
        items.push_back(checkmark_item(duration_label(v), v == config.backlog.seconds,
                                       TrayCommand::SetBacklogSeconds{v}));
    }
    return items;
}

std::vector<MenuItem> short_clip_items(const Config& config, uint32_t backlog_seconds) {
    std::vector<MenuItem> items;
    for (uint32_t v : {10u, 15u, 30u, 45u, 60u}) {
        // Lengths above the backlog are left out: a 30-second backlog offers 10, 15 and 30.
        if (v > backlog_seconds)
            continue;
        items.push_back(checkmark_item(duration_label(v), v == config.backlog.short_clip_length,
                                       TrayCommand::SetShortClipLength{v}));
    }
    return items;
}

std::vector<MenuItem> bitrate_items(const Config& config) {
    std::vector<MenuItem> items;
    for (uint32_t v : {5u, 10u, 15u, 20u, 25u, 30u}) {
        items.push_back(checkmark_item(fmt::format("{} Mbit/s", v), v == config.video.bitrate_mbit,
                                       TrayCommand::SetBitrate{v}));
    }
    return items;
}

std::vector<MenuItem> resolution_items(const Config& config) {
    // The {0, 0} entry is "Monitor size", and it ticks when both configured dimensions are 0.
    static constexpr std::pair<uint32_t, uint32_t> kSizes[] = {
        {0, 0}, {3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}};
    std::vector<MenuItem> items;
    for (auto [w, h] : kSizes) {
        std::string label = w == 0 ? "Monitor size" : fmt::format("{}x{}", w, h);
        const bool ticked = w == config.video.width && h == config.video.height;
        items.push_back(checkmark_item(std::move(label), ticked, TrayCommand::SetResolution{w, h}));
    }
    return items;
}

std::vector<MenuItem> fps_items(const Config& config) {
    std::vector<MenuItem> items;
    for (uint32_t v : {30u, 60u, 120u}) {
        items.push_back(checkmark_item(fmt::format("{} fps", v), v == config.video.fps,
                                       TrayCommand::SetFps{v}));
    }
    return items;
}

std::vector<MenuItem> noise_reduction_items(const Config& config) {
    static constexpr std::pair<NoiseReduction, const char*> kLevels[] = {
        {NoiseReduction::Off, "Off"},
        {NoiseReduction::Low, "Low"},
        {NoiseReduction::Medium, "Medium"},
        {NoiseReduction::High, "High"},
        {NoiseReduction::Max, "Maximum"}};
    std::vector<MenuItem> items;
    for (auto [level, label] : kLevels) {
        items.push_back(checkmark_item(label, level == config.audio.mic_noise_reduction,
                                       TrayCommand::SetNoiseReduction{level}));
    }
    return items;
}

std::vector<MenuItem> microphone_items(const Config& config,
                                       const std::vector<std::string>& devices) {
    const auto& audio = config.audio;
    const std::optional<size_t> ticked = ticked_microphone(config, devices);
    std::vector<MenuItem> items;
    items.push_back(checkmark_item("Off", !audio.mic, TrayCommand::MicOff{}));
    items.push_back(checkmark_item("Default device", audio.mic && audio.mic_device.empty(),
                                   TrayCommand::MicDefault{}));
    items.push_back(separator());
    for (size_t i = 0; i < devices.size(); ++i) {
        // Compares the optional with i, so an empty optional ticks nothing; MicDevice carries the
        // device's index in this list.
        items.push_back(checkmark_item(devices[i], ticked == i,
                                       TrayCommand::MicDevice{static_cast<uint64_t>(i)}));
    }
    items.push_back(separator());
    items.push_back(submenu("Noise reduction", noise_reduction_items(config)));
    return items;
}

std::vector<MenuItem> tray_menu(const TrayState& state) {
    const Config& c = state.config;
    std::vector<MenuItem> menu;
    menu.push_back(standard_item("Save clip", TrayCommand::SaveClip{false}));
    // The label follows the short clip length, for example "Save last 30 seconds".
    menu.push_back(standard_item("Save last " + duration_label(c.backlog.short_clip_length),
                                 TrayCommand::SaveClip{true}));
    menu.push_back(standard_item("Open clip folder", TrayCommand::OpenClipFolder{}));
    menu.push_back(separator());
    menu.push_back(submenu("Backlog length", backlog_items(c)));
    menu.push_back(submenu("Short clip length", short_clip_items(c, c.backlog.seconds)));
    menu.push_back(submenu("Quality", bitrate_items(c)));
    menu.push_back(submenu("Resolution", resolution_items(c)));
    menu.push_back(submenu("Frame rate", fps_items(c)));
    menu.push_back(standard_item("Choose monitor\u2026", TrayCommand::ChooseMonitor{}));
    menu.push_back(submenu("Microphone", microphone_items(c, state.devices)));
    menu.push_back(checkmark_item("Start at login", c.general.start_with_windows,
                                  TrayCommand::ToggleStartAtLogin{}));
    menu.push_back(separator());
    menu.push_back(standard_item("Open configuration", TrayCommand::OpenConfig{}));
    menu.push_back(standard_item("Reload configuration", TrayCommand::ReloadConfig{}));
    menu.push_back(standard_item("Restore default configuration", TrayCommand::RestoreDefaults{}));
    menu.push_back(separator());
    menu.push_back(standard_item("Quit", TrayCommand::Quit{}));
    return menu;
}

void menu_item_activate(const TrayCommand& command, TrayState& state) {
    // With no callback set, activation does nothing.
    if (state.on_command)
        state.on_command(command);
}

void send_tray_command(const AppSender& sender, TrayCommand command) {
    // A closed channel means the controller has ended: nobody is left to tell.
    (void)sender.send(AppMessage::Tray{std::move(command)});
}

}  // namespace morvish
