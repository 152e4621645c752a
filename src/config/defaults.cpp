/*
 * Holds the configuration's defaults and their text forms: the commented template written for a
 * missing file, the enumeration name tables with lookups both ways, and the texts of
 * unknown-variant errors and joined paths. Each name table keeps a text at the index equal to its
 * enumeration's number, so value to text is an indexed lookup and text to value is a linear search
 * whose matching index is cast back to the enumeration.
 */
#include "config/config.hpp"

#include <array>

#include <fmt/format.h>

namespace morvish {

// The header promises that the values written here are the defaults, so they have to agree with
// the member initialisers of the Config structs.
const std::string_view CONFIG_TEMPLATE =
    R"TEMPLATE(# morvish configuration. Applied when this file is saved.
# A change in backlog.seconds, [video] or [audio] restarts recording and clears the backlog.

[general]
# Start morvish when the user logs in, by an entry in ~/.config/autostart. The key has its Windows name.
start_with_windows = false

[hotkeys]
# Not used on Linux: Wayland gives programs no global hotkeys. Bind keys to `morvish save` and
# `morvish save short` in the compositor instead, in Hyprland: bind = ALT, F10, exec, morvish save
save = "Alt+F10"
save_short = "Alt+F9"

[output]
# Folder for clips. Empty: the Videos folder of the user, subfolder morvish.
dir = ""
# File name without extension. Date and time fields as in strftime.
filename = "morvish_%Y-%m-%d_%H-%M-%S"

[backlog]
# Length of a clip in seconds, 10 to 600. Memory use is about bitrate_mbit * seconds / 8 MB.
seconds = 120
# Length of a short clip in seconds, 5 to 600, at most the backlog. Also starts at a keyframe.
short_clip_length = 30

[video]
# Not used on Linux: the screen cast portal asks for the monitor. "Choose monitor" in the menu asks again.
monitor = 0
# Size of the clip. 0: size of the monitor.
width = 0
height = 0
fps = 60
# auto, h264, hevc or av1. auto: av1 where the GPU encodes it, otherwise h264, or hevc
# where size and frame rate exceed h264.
codec = "auto"
# Not used on Linux: the VAAPI encoders of the AMD GPU are used.
encoder = "auto"
# Upper limit in Mbit/s.
bitrate_mbit = 20
# Record the mouse pointer.
cursor = true

[audio]
# Record what is played on the default output device, the sounds of morvish included.
system = true
# Record the microphone.
mic = true
# Part of the microphone name. Empty: default input device.
mic_device = ""
# mixed: one audio track. separate: system audio in track 1, microphone in track 2.
tracks = "mixed"
mic_gain_db = 0.0
# off, low, medium, high or max. low removes background noise. medium to max also mute the
# microphone while nobody speaks, max the most: for breaths and keyboard sounds.
mic_noise_reduction = "low"
# Per track, in kbit/s.
bitrate_kbit = 192

[notify]
# Confirm a saved clip by sound and by notification.
sound = true
toast = true
# Volume of the sound in percent, 0 to 100.
volume = 15
)TEMPLATE";

// Value-initialised structs take the member initialisers from the header, for example
// backlog.seconds 120 and video.codec Auto.
Config default_config() {
    return Config{};
}
Hotkeys default_hotkeys() {
    return Hotkeys{};
}
Output default_output() {
    return Output{};
}

namespace {
// A text's position equals its enumeration's number (Auto = 0 is "auto"), so reordering a table or
// an enumeration breaks both lookups.
constexpr std::array<std::string_view, 4> kCodecNames{"auto", "h264", "hevc", "av1"};
constexpr std::array<std::string_view, 4> kEncoderNames{"auto", "amf", "nvenc", "qsv"};
constexpr std::array<std::string_view, 2> kTracksNames{"mixed", "separate"};
constexpr std::array<std::string_view, 5> kNoiseNames{"off", "low", "medium", "high", "max"};

// Compares byte for byte and casts the first matching index to E: "hevc" is index 2 and gives
// Codec::Hevc. With no match, "h265" gives "unknown variant `h265`, expected one of `auto`,
// `h264`, `hevc`, `av1`".
template <typename E, size_t N>
Result<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return static_cast<E>(i);
    }
    return unknown_variant(text, {names.begin(), names.end()});
}
}  // namespace

// at throws std::out_of_range for a number with no entry in the table.
std::string_view codec_text(Codec c) {
    return kCodecNames.at(static_cast<size_t>(c));
}
std::string_view encoder_text(Encoder e) {
    return kEncoderNames.at(static_cast<size_t>(e));
}
std::string_view tracks_text(Tracks t) {
    return kTracksNames.at(static_cast<size_t>(t));
}
std::string_view noise_reduction_text(NoiseReduction n) {
    return kNoiseNames.at(static_cast<size_t>(n));
}

Result<Codec> codec_from_text(std::string_view text) {
    return enum_from_text<Codec>(text, kCodecNames);
}
Result<Encoder> encoder_from_text(std::string_view text) {
    return enum_from_text<Encoder>(text, kEncoderNames);
}
Result<Tracks> tracks_from_text(std::string_view text) {
    return enum_from_text<Tracks>(text, kTracksNames);
}

// The same texts as the file, so case matters: "H264" is refused.
Result<Codec> parse_codec(std::string_view word) {
    return codec_from_text(word);
}

// Empty gives "nothing", one name gives "`a`", two give "`a` or `b`", and three or more are listed
// after "one of" with commas.
std::string join_expected(const std::vector<std::string_view>& names) {
    auto quoted = [](std::string_view n) { return fmt::format("`{}`", n); };
    if (names.empty())
        return "nothing";
    if (names.size() == 1)
        return quoted(names[0]);
    if (names.size() == 2)
        return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

Error unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
    return Error(fmt::format("unknown variant `{}`, expected {}", found, join_expected(names)));
}

// "/home/u" and "x" give "/home/u/x", and so does "/home/u/"; an empty base gives "x". The name is
// appended unchanged.
std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

}  // namespace morvish
