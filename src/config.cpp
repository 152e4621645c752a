#include "config.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "textutil.hpp"

extern char** environ;

namespace morvish {

const std::string_view CONFIG_TEMPLATE = R"TEMPLATE(# morvish configuration. Applied when this file is saved.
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

Config default_config() { return Config{}; }
Hotkeys default_hotkeys() { return Hotkeys{}; }
Output default_output() { return Output{}; }

namespace {
constexpr std::array<std::string_view, 4> kCodecNames{"auto", "h264", "hevc", "av1"};
constexpr std::array<std::string_view, 4> kEncoderNames{"auto", "amf", "nvenc", "qsv"};
constexpr std::array<std::string_view, 2> kTracksNames{"mixed", "separate"};
constexpr std::array<std::string_view, 5> kNoiseNames{"off", "low", "medium", "high", "max"};

template <typename E, size_t N>
Result<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return unknown_variant(text, {names.begin(), names.end()});
}
}  // namespace

std::string_view codec_text(Codec c) { return kCodecNames.at(static_cast<size_t>(c)); }
std::string_view encoder_text(Encoder e) { return kEncoderNames.at(static_cast<size_t>(e)); }
std::string_view tracks_text(Tracks t) { return kTracksNames.at(static_cast<size_t>(t)); }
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

Result<Codec> parse_codec(std::string_view word) { return codec_from_text(word); }

std::string join_expected(const std::vector<std::string_view>& names) {
    auto quoted = [](std::string_view n) { return fmt::format("`{}`", n); };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

Error unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
    return Error(fmt::format("unknown variant `{}`, expected {}", found, join_expected(names)));
}

std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Splits a path into components, ignoring repeated and trailing separators and
// "." components after the first, so that "/home/u/" equals "/home/u".
std::vector<std::string> path_components(std::string_view p) {
    std::vector<std::string> parts;
    bool absolute = !p.empty() && p.front() == '/';
    if (absolute) parts.emplace_back("/");
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && !(part == "." && !parts.empty())) parts.emplace_back(part);
        i = j + 1;
    }
    return parts;
}

// Runs a program without a shell and returns its standard output when it exits with 0.
std::optional<std::string> run_capture(const std::string& program, const std::string& arg) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::string a0 = program;
    std::string a1 = arg;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    std::string out;
    if (rc == 0) {
        // Both pipes are drained so that a chatty child never blocks on a full pipe.
        std::array<char, 4096> buf{};
        bool out_open = true;
        bool err_open = true;
        while (out_open || err_open) {
            if (out_open) {
                ssize_t n = ::read(out_pipe[0], buf.data(), buf.size());
                if (n > 0) out.append(buf.data(), static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR) out_open = false;
                continue;
            }
            ssize_t n = ::read(err_pipe[0], buf.data(), buf.size());
            if (n == 0 || (n < 0 && errno != EINTR)) err_open = false;
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string config_dir() {
    std::string base = env_or_empty("XDG_CONFIG_HOME");
    if (base.empty()) base = join_path(env_or_empty("HOME"), ".config");
    return join_path(base, "morvish");
}

std::string output_dir_with(const Config& config, const std::string& user_dir_program) {
    if (!config.output.dir.empty()) return config.output.dir;
    std::string home = env_or_empty("HOME");
    if (auto out = run_capture(user_dir_program, "VIDEOS")) {
        std::string dir = trim_unicode_space(utf8_lossy(*out));
        if (!dir.empty() && path_components(dir) != path_components(home)) {
            return join_path(dir, "morvish");
        }
    }
    return join_path(join_path(home, "Videos"), "morvish");
}

std::string output_dir(const Config& config) { return output_dir_with(config, "xdg-user-dir"); }

}  // namespace morvish
