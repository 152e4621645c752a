/*
 * Loads, validates and edits the program's TOML settings file, and works out the folder for saved
 * clips. Text is read as UTF-8, screened by prepare_for_reader, parsed by toml++ and matched
 * against a fixed table of sections and fields that writes each value into a Config. An unknown
 * section or key, or a value of the wrong type, stops the read with one message; numbers out of
 * range are clamped afterwards by validate_config with warnings. A missing file is created from
 * CONFIG_TEMPLATE. Single keys are edited on the lines of the user's text so comments stay, with a
 * full rewrite of the parsed document as a fallback, and entries added to the template are merged
 * into an existing file.
 */
#include "config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <type_traits>
#include <variant>

#include <toml++/toml.h>

#include "fd.hpp"
#include "logging.hpp"
#include "textutil.hpp"
#include "timefmt.hpp"

// Handed to posix_spawnp so the folder-lookup program gets this process's environment, which
// includes the search path used to find it.
extern char** environ;

namespace morvish {

// Written out when the settings file is missing, returned by read_config_text in its place, and
// walked line by line by add_new_config_entries_to_text to find entries the user's file lacks. The
// merge rejects its own result unless the text reads back through read_config_table, so each key
// here must also be declared in section_specs. The comment lines directly above a key travel with
// it when it is inserted.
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

// The defaults are whatever the member initializers of Config and its parts give;
// read_config_table starts from them, so every key a file omits keeps its default.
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
// The position of each name is the numeric value of its enumerator: the *_text functions index by
// that value and enum_from_text casts the index back. Reordering a list without reordering its
// enum swaps meanings.
constexpr std::array<std::string_view, 4> kCodecNames{"auto", "h264", "hevc", "av1"};
constexpr std::array<std::string_view, 4> kEncoderNames{"auto", "amf", "nvenc", "qsv"};
constexpr std::array<std::string_view, 2> kTracksNames{"mixed", "separate"};
constexpr std::array<std::string_view, 5> kNoiseNames{"off", "low", "medium", "high", "max"};

// Linear search over at most five names. On a miss the message lists every accepted name, for
// example "unknown variant `x`, expected one of `auto`, `h264`, `hevc`, `av1`".
template <typename E, size_t N>
Result<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return static_cast<E>(i);
    }
    return unknown_variant(text, {names.begin(), names.end()});
}
}  // namespace

std::string_view codec_text(Codec c) {
    // std::array::at throws std::out_of_range for a value outside the name list rather than
    // reading past it.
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

Result<Codec> parse_codec(std::string_view word) {
    return codec_from_text(word);
}

// Builds the tail of the error messages. Examples: no names gives "nothing", one gives "`a`", two
// give "`a` or `b`", three or more give "one of `a`, `b`, `c`".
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

// A slash is added only when the base is not empty and lacks one, so join_path("/home/u",
// ".config") gives "/home/u/.config" and join_path("", "x") gives just "x".
std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

namespace {

std::string env_or_empty(const char* name) {
    // An unset variable and one set to the empty string both come back as "", and callers treat
    // them alike.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Splits a path into components, ignoring repeated and trailing separators and
// "." components after the first, so that "/home/u/" equals "/home/u".
std::vector<std::string> path_components(std::string_view p) {
    std::vector<std::string> parts;
    // An absolute path gets "/" as its first component, so "/a" and "a" never compare equal.
    bool absolute = !p.empty() && p.front() == '/';
    if (absolute)
        parts.emplace_back("/");
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view part = p.substr(i, j - i);
        // A "." is dropped only once a component exists: "a/./b" gives "a", "b", while "./x" keeps
        // its leading ".". ".." is kept as it is, never collapsed.
        if (!part.empty() && !(part == "." && !parts.empty()))
            parts.emplace_back(part);
        i = j + 1;
    }
    return parts;
}

// How long the folder lookup may take, and the most output it keeps: the program prints one
// path, and the controller waits for it.
constexpr int kChildTimeLimitMs = 2000;
constexpr size_t kChildOutputLimit = 64 * 1024;

// Milliseconds left until the monotonic deadline, clamped to 0 through kChildTimeLimitMs. A passed
// deadline gives 0, so poll returns at once instead of getting a negative timeout, which would
// make it wait forever.
int ms_left(const timespec& end) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, kChildTimeLimitMs));
}

// Runs a program without a shell and returns its standard output when it exits with 0 within
// the time limit. Both pipes are read as data comes, so a child that fills its standard error
// never blocks; one that takes too long or prints too much is killed and gives nothing.
std::optional<std::string> run_capture(const std::string& program, const std::string& arg) {
    // Both pipes are close-on-exec so the child keeps only the copies placed on its descriptors 1
    // and 2 by the file actions; a descriptor made by dup2 does not carry the flag.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd out_read(fds[0]);
    UniqueFd out_write(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd err_read(fds[0]);
    UniqueFd err_write(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null so a child that reads input sees end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_write.get(), 2);
    // Copies are made because argv needs non-const char pointers; they live until posix_spawnp has
    // returned.
    std::string a0 = program;
    std::string a1 = arg;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write ends are closed right after spawning. While the parent held them, the
    // read ends would never report end of file and every run would last until the time limit.
    out_write.reset();
    err_write.reset();
    if (rc != 0)
        return std::nullopt;

    // Deadline is now plus kChildTimeLimitMs, with nanoseconds carried into seconds. Example: now
    // at 5 s and 900 ms, the limit 2000 ms gives 7 s and 900 ms, with no carry.
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += kChildTimeLimitMs / 1000;
    end.tv_nsec += (kChildTimeLimitMs % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    std::string out;
    bool usable = true;
    std::array<char, 16384> buf{};
    // Both pipes until both are closed; what the child writes to standard error is dropped.
    while (usable && (out_read.valid() || err_read.valid())) {
        // A closed pipe shows up here as a negative descriptor; poll ignores such entries and the
        // loop below skips them.
        pollfd pfds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
        const int r = ::poll(pfds, 2, ms_left(end));
        // An interrupted poll falls through with r = -1: the inner loop's condition r > 0 is
        // false, so nothing is read and the next pass polls again with the time left.
        if (r < 0 && errno != EINTR) {
            usable = false;
            break;
        }
        if (r == 0) {
            usable = false;  // out of time
            break;
        }
        for (int k = 0; k < 2 && r > 0; ++k) {
            if (pfds[k].fd < 0 || pfds[k].revents == 0)
                continue;
            // A hang-up can arrive without POLLIN; read then returns 0 and the pipe is closed like
            // any other end of file.
            const ssize_t n = ::read(pfds[k].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                (k == 0 ? out_read : err_read).reset();
                continue;
            }
            // Standard error is read only to keep the child from blocking on a full pipe; its
            // bytes are overwritten by the next read.
            if (k == 0) {
                out.append(buf.data(), static_cast<size_t>(n));
                if (out.size() > kChildOutputLimit)
                    usable = false;
            }
        }
    }
    out_read.reset();
    err_read.reset();
    // The child has closed both pipes, or is given up on; it is reaped within the same limit.
    bool killed = false;
    // Killing first makes the following waitpid blocking, so a child given up on is always reaped
    // before returning.
    if (!usable) {
        ::kill(pid, SIGKILL);
        killed = true;
    }
    int status = 0;
    // A child that closed its pipes but has not exited is checked every millisecond without
    // blocking; once the deadline passes it is killed and then waited for. Any waitpid error other
    // than EINTR ends the run with no result.
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid)
            break;
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (ms_left(end) == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            usable = false;
            continue;
        }
        ::usleep(1000);
    }
    // Output counts only after a normal exit with status 0 within the limits; a signal, a nonzero
    // status or a kill gives nothing.
    if (!usable || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

}  // namespace

// Example: XDG_CONFIG_HOME unset and HOME=/home/u give "/home/u/.config/morvish". With HOME also
// unset the result is the relative path ".config/morvish".
std::string config_dir() {
    std::string base = env_or_empty("XDG_CONFIG_HOME");
    if (base.empty())
        base = join_path(env_or_empty("HOME"), ".config");
    return join_path(base, "morvish");
}

// A configured folder is used exactly as written, without the "morvish" subfolder. Otherwise the
// program is asked for the VIDEOS folder, and its trimmed answer gets "morvish" appended. An empty
// answer, or one naming the home folder itself (compared by components, so "/home/u/" equals
// "/home/u"), falls back to HOME/Videos/morvish, as does a failed run.
std::string output_dir_with(const Config& config, const std::string& user_dir_program) {
    if (!config.output.dir.empty())
        return config.output.dir;
    std::string home = env_or_empty("HOME");
    if (auto out = run_capture(user_dir_program, "VIDEOS")) {
        std::string dir = trim_unicode_space(utf8_lossy(*out));
        if (!dir.empty() && path_components(dir) != path_components(home)) {
            return join_path(dir, "morvish");
        }
    }
    return join_path(join_path(home, "Videos"), "morvish");
}

std::string output_dir(const Config& config) {
    // posix_spawnp searches PATH for the program; when it is not found, output_dir_with uses the
    // HOME fallback.
    return output_dir_with(config, "xdg-user-dir");
}

}  // namespace morvish

// ===================================================================================
// File input and output

namespace morvish {
namespace {

struct IoFailure {
    // Set for ENOENT alone, so callers can tell a missing file, which they create or treat as
    // default, from a file that exists but cannot be read.
    bool not_found = false;
    std::string text;
};

IoFailure os_failure(int err) {
    return IoFailure{err == ENOENT, os_error_text(err)};
}

// The whole file as UTF-8 text.
std::variant<std::string, IoFailure> read_text_file(const std::string& path) {
    std::string data;
    // read_file reports failure as a nonzero errno value.
    if (int err = read_file(path, data))
        return os_failure(err);
    // Text that is not valid UTF-8 is refused as a whole, with not_found false, so load_config
    // falls back to defaults and leaves the file unchanged.
    if (!is_valid_utf8(data))
        return IoFailure{false, "stream did not contain valid UTF-8"};
    return data;
}

// Replaces the file's text without ever leaving it half written (see write_file).
std::optional<std::string> write_text_file(const std::string& path, std::string_view text) {
    // Returns nothing on success and the system error text on failure.
    if (int err = write_file(path, text))
        return os_error_text(err);
    return std::nullopt;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 less the umask.
std::optional<std::string> create_dir_all(const std::string& dir) {
    // Nothing is done for an empty path, which is what parent_folder gives for a bare file name,
    // or for a folder that already exists.
    if (dir.empty() || is_directory(dir))
        return std::nullopt;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts one past the previous slash, so a leading "/" is never created on its
        // own. Example: "/a/b" makes "/a", then "/a/b", and the loop ends once the find returns
        // npos.
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty() || prefix == "/")
            continue;
        if (::mkdir(prefix.c_str(), 0777) == 0)
            continue;
        const int err = errno;
        // EEXIST is accepted only when the existing entry is a folder; a file in the way is
        // reported with its error text.
        if (err == EEXIST && is_directory(prefix))
            continue;
        return os_error_text(err);
    }
    return std::nullopt;
}

std::string parent_folder(const std::string& path) {
    // Examples: "a/b/c" gives "a/b", "/x" gives "/", and "c" gives "" (no folder to make).
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

// ===================================================================================
// Strict reading

namespace {

// Each kind says which TOML node types are accepted and which Value alternative they become;
// Anything accepts any node and yields an empty Value.
enum class Kind : uint8_t { Text, Flag, U32, U64, F32, Codec, Encoder, Tracks, Noise, Anything };

using Value = std::variant<std::monostate, std::string, bool, uint32_t, uint64_t, float, Codec,
                           Encoder, Tracks, NoiseReduction>;

using Setter = void (*)(Config&, Value&&);

// Sets one Config member through two member pointers, the section inside Config and the field
// inside that section. std::get needs the Value alternative to be exactly the field's type, so a
// FieldSpec whose Kind does not match its field throws std::bad_variant_access, which parse_config
// turns into an error message.
template <auto Section, auto Member>
void set_field(Config& c, Value&& v) {
    auto& field = (c.*Section).*Member;
    field = std::get<std::remove_cvref_t<decltype(field)>>(std::move(v));
}

struct FieldSpec {
    // The position of a field in its section's list is also its position in the positional array
    // form read by read_section and converted by edit_document.
    std::string_view key;
    Kind kind;
    Setter set;  // nullptr: read and dropped
};

struct SectionSpec {
    std::string_view name;
    // Used as the expected type when a section is neither a table nor an array, for example
    // "invalid type: integer `3`, expected struct Video".
    std::string_view struct_name;
    std::vector<FieldSpec> fields;
    std::string expected;  // the list for the undeclared-key message

    std::vector<std::string_view> keys() const {
        std::vector<std::string_view> out;
        for (const auto& f : fields) out.push_back(f.key);
        return out;
    }
};

// Built once as a function-local static; the returned references and the pointers handed out by
// find_section and find_field stay valid for the life of the program. Section order fixes the
// order of names in section_list.
const std::vector<SectionSpec>& section_specs() {
    using C = Config;
    static const std::vector<SectionSpec> specs = [] {
        std::vector<SectionSpec> s = {
            {"general",
             "struct General",
             {{"start_with_windows", Kind::Flag,
               set_field<&C::general, &General::start_with_windows>}},
             {}},
            {"hotkeys",
             "struct Hotkeys",
             {{"save", Kind::Text, set_field<&C::hotkeys, &Hotkeys::save>},
              {"save_short", Kind::Text, set_field<&C::hotkeys, &Hotkeys::save_short>}},
             {}},
            {"output",
             "struct Output",
             {{"dir", Kind::Text, set_field<&C::output, &Output::dir>},
              {"filename", Kind::Text, set_field<&C::output, &Output::filename>}},
             {}},
            {"backlog",
             "struct Backlog",
             {{"seconds", Kind::U32, set_field<&C::backlog, &Backlog::seconds>},
              {"short_clip_length", Kind::U32,
               set_field<&C::backlog, &Backlog::short_clip_length>}},
             {}},
            {"video",
             "struct Video",
             {{"monitor", Kind::U64, set_field<&C::video, &Video::monitor>},
              {"width", Kind::U32, set_field<&C::video, &Video::width>},
              {"height", Kind::U32, set_field<&C::video, &Video::height>},
              {"fps", Kind::U32, set_field<&C::video, &Video::fps>},
              {"codec", Kind::Codec, set_field<&C::video, &Video::codec>},
              {"encoder", Kind::Encoder, set_field<&C::video, &Video::encoder>},
              {"bitrate_mbit", Kind::U32, set_field<&C::video, &Video::bitrate_mbit>},
              {"cursor", Kind::Flag, set_field<&C::video, &Video::cursor>}},
             {}},
            {"audio",
             "struct Audio",
             {{"system", Kind::Flag, set_field<&C::audio, &Audio::system>},
              {"mic", Kind::Flag, set_field<&C::audio, &Audio::mic>},
              {"mic_device", Kind::Text, set_field<&C::audio, &Audio::mic_device>},
              {"tracks", Kind::Tracks, set_field<&C::audio, &Audio::tracks>},
              {"mic_gain_db", Kind::F32, set_field<&C::audio, &Audio::mic_gain_db>},
              {"mic_noise_reduction", Kind::Noise,
               set_field<&C::audio, &Audio::mic_noise_reduction>},
              {"bitrate_kbit", Kind::U32, set_field<&C::audio, &Audio::bitrate_kbit>}},
             {}},
            {"notify",
             "struct Notify",
             {{"sound", Kind::Flag, set_field<&C::notify, &Notify::sound>},
              {"toast", Kind::Flag, set_field<&C::notify, &Notify::toast>},
              {"volume", Kind::U32, set_field<&C::notify, &Notify::volume>},
              {"sound_file", Kind::Anything, nullptr}},
             {}},
        };
        // expected is filled only after every section exists because join_expected needs the
        // finished key list.
        for (auto& section_spec : s) section_spec.expected = join_expected(section_spec.keys());
        return s;
    }();
    return specs;
}

const std::string& section_list() {
    // The list of section names for an unknown top-level key, e.g. "one of `general`, `hotkeys`,
    // ..., `notify`".
    static const std::string list = [] {
        std::vector<std::string_view> names;
        for (const auto& s : section_specs()) names.push_back(s.name);
        return join_expected(names);
    }();
    return list;
}

const SectionSpec* find_section(std::string_view name) {
    for (const auto& s : section_specs()) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

const FieldSpec* find_field(const SectionSpec& section_spec, std::string_view key) {
    for (const auto& f : section_spec.fields) {
        if (f.key == key)
            return &f;
    }
    return nullptr;
}

// The words after "expected" in type and value errors. Codec, Encoder and Tracks never reach here:
// their messages come from read_enum.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "a string";
        case Kind::Flag:
            return "a boolean";
        case Kind::U32:
            return "u32";
        case Kind::U64:
            return "usize";
        case Kind::F32:
            return "f32";
        case Kind::Noise:
            return "off, low, medium, high or max";
        default:
            return "";
    }
}

// The digits and exponent of the shortest round-trip form, written out without exponent.
template <typename F>
std::string shortest_fixed(F value) {
    // NaN and infinities have no digits to place, so they get fixed words.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back as the same
    // value of type F, so a float prints as a float and not as its widened double.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    // The exponent's "+" sign is skipped before from_chars, which accepts only a leading "-".
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.')
            digits += c;
    }
    // The value is 0.d1d2d3... times 10^(exponent + 1).
    const int point = exponent + 1;
    // Examples: 1.5e-03 gives digits "15" and point -2, hence "0.0015"; 1.25e+02 gives "125";
    // 1e+20 gives "1" and twenty zeros; 1.25e+00 gives point 1, hence "1.25".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

// A string as the reader's messages show it: in double quotes, with escapes.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters, U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string describe(const toml::node& node) {
    // Names a node for the invalid-type and invalid-value messages; tables and any other node type
    // are called a map.
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + quoted_for_message(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: {
            std::string text = shortest_fixed(node.as_floating_point()->get());
            // A float with no fraction gets ".0", so 3.0 shows as "3.0" and not "3"; "inf" and
            // "NaN" contain letters and keep their form.
            if (text.find_first_not_of("-0123456789") == std::string::npos)
                text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
        case toml::node_type::array:
            return "sequence";
        default:
            return "map";
    }
}

// Names the inner value in read_enum's "expected table, found ..." message; nodes not listed, such
// as dates and times, are called datetime.
std::string_view value_type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return "table";
        default:
            return "datetime";
    }
}

size_t quote_run_at(std::string_view s, size_t i, char q) {
    // Counts the run of q starting at i; for example three for the opening of a multi-line string.
    size_t n = 0;
    while (i + n < s.size() && s[i + n] == q) ++n;
    return n;
}

Error invalid_type(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Error invalid_value(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

Error unknown_field(std::string_view key, std::string_view expected) {
    return Error(fmt::format("unknown field `{}`, expected {}", key, expected));
}

template <typename E>
Result<E> read_variant_name(std::string_view text, Kind kind) {
    // if constexpr calls a parser only when the kind and E agree, so each instantiation compiles
    // just its own branch; a mismatched pair gets the generic error.
    switch (kind) {
        case Kind::Codec:
            if constexpr (std::is_same_v<E, Codec>)
                return codec_from_text(text);
            break;
        case Kind::Encoder:
            if constexpr (std::is_same_v<E, Encoder>)
                return encoder_from_text(text);
            break;
        case Kind::Tracks:
            if constexpr (std::is_same_v<E, Tracks>)
                return tracks_from_text(text);
            break;
        default:
            break;
    }
    return Error("wanted string or table");
}

// An enumeration given as a string, or as a table { name = {} } / { name = [] }.
template <typename E>
Result<E> read_enum(const toml::node& node, Kind kind) {
    // Accepted forms: codec = "av1", codec = { av1 = {} } and codec = { av1 = [] }.
    if (const auto* s = node.as_string())
        return read_variant_name<E>(s->get(), kind);
    const auto* table = node.as_table();
    if (table == nullptr)
        return Error("wanted string or table");
    if (table->empty())
        return Error("wanted exactly 1 element, found 0 elements");
    if (table->size() > 1)
        return Error("wanted exactly 1 element, more than 1 element");
    const auto entry = table->begin();
    const toml::node& inner = entry->second;
    // The name is checked before the inner value, so an unknown name is reported even when the
    // inner value is also wrong.
    auto value = read_variant_name<E>(entry->first.str(), kind);
    if (!value)
        return value;
    if (const auto* t = inner.as_table()) {
        if (!t->empty())
            return Error("expected empty table");
    } else if (const auto* a = inner.as_array()) {
        if (!a->empty())
            return Error("expected empty array");
    } else {
        return Error(fmt::format("expected table, found {}", value_type_name(inner)));
    }
    return value;
}

template <typename E>
Result<Value> read_enum_value(const toml::node& node, Kind kind) {
    auto v = read_enum<E>(node, kind);
    // Only the error or the enum changes container; the enum becomes the matching Value
    // alternative for set_field.
    if (!v)
        return std::move(v).error();
    return Value(*v);
}

Result<Value> read_by_kind(const toml::node& node, Kind kind) {
    switch (kind) {
        case Kind::Text:
            if (const auto* s = node.as_string())
                return Value(s->get());
            return invalid_type(node, kind_name(kind));
        case Kind::Flag:
            if (const auto* b = node.as_boolean())
                return Value(b->get());
            return invalid_type(node, kind_name(kind));
        case Kind::U32:
            if (const auto* i = node.as_integer()) {
                const int64_t v = i->get();
                // u32 takes 0 through 4294967295; -1 gives "invalid value: integer `-1`, expected
                // u32".
                if (v < 0 || v > int64_t{UINT32_MAX})
                    return invalid_value(node, kind_name(kind));
                return Value(static_cast<uint32_t>(v));
            }
            return invalid_type(node, kind_name(kind));
        case Kind::U64:
            if (const auto* i = node.as_integer()) {
                // Any non-negative integer fits in uint64_t unchanged, so only the sign is
                // checked.
                if (i->get() < 0)
                    return invalid_value(node, kind_name(kind));
                return Value(static_cast<uint64_t>(i->get()));
            }
            return invalid_type(node, kind_name(kind));
        case Kind::F32:
            // Beyond the 32-bit range the nearest value is an infinity (IEEE conversion).
            if (const auto* f = node.as_floating_point()) {
                return Value(static_cast<float>(f->get()));
            }
            // Integers are accepted for floats too: mic_gain_db = 3 reads as 3.0f.
            if (const auto* i = node.as_integer())
                return Value(static_cast<float>(i->get()));
            return invalid_type(node, kind_name(kind));
        case Kind::Codec:
            return read_enum_value<Codec>(node, kind);
        case Kind::Encoder:
            return read_enum_value<Encoder>(node, kind);
        case Kind::Tracks:
            return read_enum_value<Tracks>(node, kind);
        case Kind::Noise:
            // The noise level is accepted only as a string, not in the one-entry table form the
            // other enums take.
            if (const auto* s = node.as_string()) {
                for (uint8_t n = 0; n <= static_cast<uint8_t>(NoiseReduction::Max); ++n) {
                    const auto level = static_cast<NoiseReduction>(n);
                    if (s->get() == noise_reduction_text(level))
                        return Value(level);
                }
                return invalid_value(node, kind_name(kind));
            }
            return invalid_type(node, kind_name(kind));
        case Kind::Anything:
            // The value is not used: Anything appears only on a field whose setter is nullptr.
            return Value();
    }
    return Value();
}

Status read_field(Config& config, const FieldSpec& field, const toml::node& node) {
    // The value is read and checked even when the field has no setter, so the same messages apply
    // to every key.
    auto value = read_by_kind(node, field.kind);
    if (!value)
        return std::move(value).error();
    if (field.set != nullptr)
        field.set(config, std::move(*value));
    return {};
}

Status read_section(Config& config, const SectionSpec& section_spec, const toml::node& node) {
    // Each key must be declared; the first unknown key or bad value stops the whole read. Keys
    // left out keep the defaults.
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            const FieldSpec* field = find_field(section_spec, key.str());
            if (field == nullptr)
                return unknown_field(key.str(), section_spec.expected);
            TRY(read_field(config, *field, value));
        }
        return {};
    }
    if (const auto* array = node.as_array()) {
        // Positional: the elements are the keys' values in declared order.
        const size_t n = std::min(array->size(), section_spec.fields.size());
        for (size_t i = 0; i < n; ++i) {
            TRY(read_field(config, section_spec.fields[i], *array->get(i)));
        }
        return {};
    }
    if (node.is_date() || node.is_time() || node.is_date_time()) {
        // A date or time in place of a section is reported as an unknown field under that fixed
        // name, with the section's key list.
        return unknown_field("$__toml_private_datetime", section_spec.expected);
    }
    // Any other scalar is a type error naming the section's struct.
    return invalid_type(node, section_spec.struct_name);
}

Result<Config> read_config_table(const toml::table& root) {
    // All sections begin at their defaults, so a file that names only some keys still gives a
    // complete Config.
    Config config = default_config();
    config.hotkeys = default_hotkeys();
    config.output = default_output();
    for (const auto& [key, value] : root) {
        const SectionSpec* section_spec = find_section(key.str());
        if (section_spec == nullptr)
            return unknown_field(key.str(), section_list());
        // The first failing section ends the read; no partial Config is returned.
        TRY(read_section(config, *section_spec, value));
    }
    return config;
}

// The reader's message alone; every redefinition is reported as "duplicate key".
std::string reader_message(std::string_view description) {
    // toml++ says "Error while parsing ...: cannot redefine existing ..." and the like.
    if (description.find("cannot redefine existing ") != std::string_view::npos ||
        (description.find("cannot insert '") != std::string_view::npos &&
         description.ends_with("' into existing inline table"))) {
        return "duplicate key";
    }
    return std::string(description);
}

// toml++ 3.3 asks whether a non-ASCII character is white space in a few places, and its
// answer is undefined behaviour for most of them (an unreachable branch of its generated
// table). Those places are: outside strings and comments (never valid TOML), right after a
// backslash in a multi-line basic string (an invalid escape, or a backslash that is not last
// on its line), and the first character after a line-ending backslash's white space. The
// first two are refused here with a message of the same kind; the third is valid TOML, and
// the backslash with the white space it removes is dropped so the text means the same.
// The reader stops at its first fault, so tracking strings and comments as it does is enough.
Result<std::string> prepare_for_reader(std::string_view text) {
    enum class State { Normal, Comment, Basic, Literal, MlBasic, MlLiteral };
    // A byte with the top bit set belongs to a non-ASCII UTF-8 character.
    auto is_high = [&](size_t k) { return k < text.size() && (text[k] & 0x80) != 0; };
    // The lead byte plus up to three continuation bytes, so a message shows the whole character.
    auto char_at = [&](size_t k) {
        size_t len = 1;
        while (k + len < text.size() && (text[k + len] & 0xC0) == 0x80 && len < 4) ++len;
        return utf8_lossy(text.substr(k, len));
    };
    auto run_of = [&](size_t k, char q) { return quote_run_at(text, k, q); };
    std::string out;
    size_t copied = 0;  // text[copied, i) is still to be copied into out
    // A leading byte-order mark is stepped over by the scan but still copied to the output, since
    // copied starts at 0.
    size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    State state = State::Normal;
    // A quote opens a string only where a key or a value may start. Glued to a bare word or a
    // number the text is not TOML, and the reader may scan on across the quote.
    char prev = '\n';
    // A value that starts with a digit or a sign is scanned ahead by the reader up to its next
    // terminator, quotes included. Values start after "=" and inside arrays; headers and the
    // keys of inline tables are read without that scan.
    char last = '\n';         // the last character outside strings other than a blank
    std::vector<char> nests;  // open arrays ("[") and inline tables ("{")
    bool in_header = false;
    // Scans from a digit or sign up to a blank, line end, closing bracket, comma or "#"; a
    // non-ASCII byte on the way is where the reader would guess the value's type, as in "x = 12é".
    auto number_runs_into_high = [&](size_t k) {
        for (; k < text.size(); ++k) {
            if (std::string_view(" \t\r\n]},#").find(text[k]) != std::string_view::npos)
                break;
            if (is_high(k))
                return true;
        }
        return false;
    };
    while (i < text.size()) {
        const char c = text[i];
        switch (state) {
            case State::Normal:
                if (is_high(i)) {
                    return Error(
                        fmt::format("Error while parsing: unexpected character '{}'", char_at(i)));
                }
                if ((c >= '0' && c <= '9') || c == '+' || c == '-') {
                    // A number is a value start only after "=" or inside an array after "[", ","
                    // or a line break; the brackets of a header are not an array.
                    const bool in_array = !in_header && !nests.empty() && nests.back() == '[';
                    if ((last == '=' ||
                         ((last == '[' || last == ',' || last == '\n') && in_array)) &&
                        number_runs_into_high(i)) {
                        return Error("Error while parsing value: could not determine value type");
                    }
                }
                // A "[" at the start of a statement outside any open value begins a header; in
                // "[[a]]" the second "[" is inside that header and is not pushed as an array.
                if (c == '[') {
                    if (last == '\n' && nests.empty()) {
                        in_header = true;
                    } else if (!in_header) {
                        nests.push_back('[');
                    }
                } else if (c == '{' && !in_header) {
                    nests.push_back('{');
                } else if ((c == ']' || c == '}') && !in_header && !nests.empty()) {
                    nests.pop_back();
                } else if (c == '\n' || (c == ']' && in_header && text.substr(i, 2) != "]]")) {
                    in_header = false;
                }
                // Blanks and carriage returns do not change last, so "x =   5" still sees "="
                // right before the 5.
                if (c != ' ' && c != '\t' && c != '\r')
                    last = c;
                if (c == '#') {
                    state = State::Comment;
                } else if ((c == '"' || c == '\'') &&
                           std::string_view(" \t\n=[{,.").find(prev) != std::string_view::npos) {
                    // A run of three or more opens a multi-line string and only the three are
                    // consumed; a run of two is an empty string, opened here and closed by the
                    // next quote.
                    const bool multi_line = run_of(i, c) >= 3;
                    if (c == '"') {
                        state = multi_line ? State::MlBasic : State::Basic;
                    } else {
                        state = multi_line ? State::MlLiteral : State::Literal;
                    }
                    i += multi_line ? 3 : 1;
                    continue;
                }
                prev = c;
                ++i;
                break;
            case State::Comment:
                // At the line break prev and last become a line break, so the next line is scanned
                // as a new statement.
                if (c == '\n') {
                    state = State::Normal;
                    prev = last = c;
                    in_header = false;
                }
                ++i;
                break;
            case State::Basic:
            case State::Literal:
                // In a basic string a backslash skips the next character, so \" does not close it;
                // literal strings have no escapes.
                if (c == '\\' && state == State::Basic) {
                    i += 2;
                    continue;
                }
                // A line break also leaves a one-line string, so an unclosed quote cannot hide the
                // rest of the file from the scan.
                if (c == (state == State::Basic ? '"' : '\'') || c == '\n') {
                    state = State::Normal;
                    prev = last = c;
                }
                ++i;
                break;
            case State::MlLiteral:
                // The whole run is consumed because TOML lets one or two quotes of the content sit
                // right before the closing three.
                if (c == '\'' && run_of(i, '\'') >= 3) {
                    i += run_of(i, '\'');
                    state = State::Normal;
                    prev = last = c;
                    continue;
                }
                ++i;
                break;
            case State::MlBasic: {
                if (c == '"' && run_of(i, '"') >= 3) {
                    i += run_of(i, '"');
                    state = State::Normal;
                    prev = last = c;
                    continue;
                }
                if (c != '\\') {
                    ++i;
                    continue;
                }
                size_t k = i + 1;
                while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
                // A non-ASCII character after the backslash and its blanks is refused here; this
                // covers an invalid escape and a backslash followed by blanks and then text on the
                // same line.
                if (is_high(k)) {
                    return Error(fmt::format(
                        "Error while parsing string: unknown escape sequence '\\{}'", char_at(k)));
                }
                // A line end may be "\n" or "\r\n".
                const bool line_end =
                    k < text.size() && (text[k] == '\n' || text.substr(k, 2) == "\r\n");
                // An ordinary escape: the backslash and the escaped character are skipped
                // together.
                if (!line_end) {
                    i += 2;
                    continue;
                }
                while (k < text.size()) {
                    if (text[k] == ' ' || text[k] == '\t' || text[k] == '\n') {
                        ++k;
                    } else if (text.substr(k, 2) == "\r\n") {
                        k += 2;
                    } else {
                        break;
                    }
                }
                // Only when the first character after the removed blank is non-ASCII is text
                // dropped: everything before the backslash is copied and copying resumes at that
                // character. Example: "a\", a line break, three spaces and "é" come out as "aé",
                // as the reader would read them.
                if (is_high(k)) {
                    out.append(text.substr(copied, i - copied));
                    copied = k;
                }
                i = k;
                break;
            }
        }
    }
    out.append(text.substr(copied));
    return out;
}

// The text as a TOML table, or the reader's message.
Result<toml::table> parse_toml(std::string_view raw) {
    try {
        // prepare_for_reader and toml::parse both may refuse the text; either way the caller gets
        // one Error with a message and no table.
        auto text = prepare_for_reader(raw);
        if (!text)
            return std::move(text).error();
        return toml::parse(*text);
    } catch (const toml::parse_error& e) {
        // toml++ reports syntax errors by throwing parse_error; its description is passed through
        // reader_message.
        return Error(reader_message(e.description()));
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
    try {
        // Errors from read_config_table, including std::bad_variant_access from a mismatched field
        // spec, reach the caller as an Error rather than an exception.
        auto table = parse_toml(text);
        if (!table)
            return std::move(table).error();
        return read_config_table(*table);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace morvish

// ===================================================================================
// Loading and validation

namespace morvish {
namespace {

void clamp_setting(std::vector<std::string>& warnings, std::string_view name, uint32_t& value,
                   uint32_t lo, uint32_t hi) {
    // Example: backlog.seconds = 5 gives the warning "backlog.seconds = 5 is outside 10 to 600, 10
    // is used" and sets it to 10.
    if (value >= lo && value <= hi)
        return;
    const uint32_t used = value < lo ? lo : hi;
    warnings.push_back(
        fmt::format("{} = {} is outside {} to {}, {} is used", name, value, lo, hi, used));
    value = used;
}

LoadedConfig defaults_with(std::vector<std::string> warnings) {
    // The result whenever the file cannot be used as a whole: the default Config with the warnings
    // that explain why.
    return LoadedConfig{default_config(), std::move(warnings)};
}

std::string path_text(const std::string& path) {
    // Paths go through utf8_lossy before they are put into messages.
    return utf8_lossy(path);
}

}  // namespace

std::vector<std::string> validate_config(Config& c) {
    std::vector<std::string> w;
    clamp_setting(w, "backlog.seconds", c.backlog.seconds, 10, 600);
    clamp_setting(w, "backlog.short_clip_length", c.backlog.short_clip_length, 5, 600);
    clamp_setting(w, "video.fps", c.video.fps, 1, 240);
    clamp_setting(w, "video.bitrate_mbit", c.video.bitrate_mbit, 1, 300);
    clamp_setting(w, "audio.bitrate_kbit", c.audio.bitrate_kbit, 64, 320);
    clamp_setting(w, "notify.volume", c.notify.volume, 0, 100);

    const uint32_t width = c.video.width;
    const uint32_t height = c.video.height;
    // A size is used only when both parts are 0 (monitor size) or both are nonzero and at most
    // 8192; 1920x0 resets both to 0.
    if (width > 8192 || height > 8192 || ((width == 0) != (height == 0))) {
        w.push_back(
            fmt::format("video size {}x{} is not valid, the monitor size is used", width, height));
        c.video.width = 0;
        c.video.height = 0;
    }

    const float gain = c.audio.mic_gain_db;
    // NaN and infinities fail the isfinite test, and any magnitude above 40 dB is out of range;
    // the warning prints the value with shortest_fixed.
    if (!std::isfinite(gain) || std::fabs(gain) > 40.0f) {
        w.push_back(fmt::format("audio.mic_gain_db = {} is outside -40 to 40, 0 is used",
                                shortest_fixed(gain)));
        c.audio.mic_gain_db = 0.0f;
    }

    // Qsv still parses, so the file reads; it is replaced by Auto here with a warning.
    if (c.video.encoder == Encoder::Qsv) {
        w.push_back("video.encoder = \"qsv\" is not supported, auto is used");
        c.video.encoder = Encoder::Auto;
    }

    // An empty name and a pattern rejected by time_pattern_is_valid both fall back to the default
    // name.
    if (c.output.filename.empty() || !time_pattern_is_valid(c.output.filename)) {
        w.push_back(fmt::format("output.filename = \"{}\" is not valid, the default is used",
                                c.output.filename));
        c.output.filename = default_output().filename;
    }
    return w;
}

LoadedConfig load_config(const std::string& path) {
    try {
        // Outcomes: an unreadable file gives defaults and the OS message; a missing one is created
        // from the template and gives defaults with no warnings; a syntax or field error gives
        // defaults and the reader's message alone; otherwise the parsed values after clamping.
        auto read = read_text_file(path);
        if (auto* failure = std::get_if<IoFailure>(&read)) {
            if (!failure->not_found) {
                return defaults_with({path_text(path) + ": " + failure->text});
            }
            // A path ending in "/" names a folder: no file can be written there, so no folder
            // is made for it either.
            if (path.ends_with('/'))
                return defaults_with({path_text(path) + ": " + os_error_text(EISDIR)});
            // The folder chain is created first so the template can be written into a new
            // configuration folder.
            if (auto err = create_dir_all(parent_folder(path))) {
                return defaults_with({path_text(path) + ": " + *err});
            }
            if (auto err = write_text_file(path, CONFIG_TEMPLATE)) {
                return defaults_with({path_text(path) + ": " + *err});
            }
            return defaults_with({});
        }
        auto parsed = parse_config(std::get<std::string>(read));
        // A single error discards the whole file, not only the faulty key.
        if (!parsed)
            return defaults_with({parsed.error().message()});
        LoadedConfig out{std::move(*parsed), {}};
        out.warnings = validate_config(out.config);
        return out;
    } catch (const std::exception& e) {
        return defaults_with({path_text(path) + ": " + e.what()});
    }
}

// The same reading as load_config without creating or clamping anything: a missing file is no
// error, and only reading or syntax failures are reported, never range warnings.
std::optional<std::string> config_file_error(const std::string& path) {
    try {
        auto read = read_text_file(path);
        if (auto* failure = std::get_if<IoFailure>(&read)) {
            if (failure->not_found)
                return std::nullopt;
            return path_text(path) + ": " + failure->text;
        }
        auto parsed = parse_config(std::get<std::string>(read));
        if (!parsed)
            return parsed.error().message();
        return std::nullopt;
    } catch (const std::exception& e) {
        return path_text(path) + ": " + e.what();
    }
}

}  // namespace morvish

// ===================================================================================
// Editing the text in place

namespace morvish {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::vector<std::string> split_lines(std::string_view text) {
    // "\r\n" loses its "\r", a lone "\r" stays, and a final newline adds no empty line: "a\nb\n"
    // gives {a, b}, "a\n\n" gives {a, ""}, and "" gives no lines.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool has_feed = end != std::string_view::npos;
        if (!has_feed)
            end = text.size();
        size_t stop = end;
        if (has_feed && stop > start && text[stop - 1] == '\r')
            --stop;
        lines.emplace_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    // Lines are joined with "\n" and a final newline is always added, so an edited file ends up
    // with plain line feeds; no lines give "\n".
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    out += '\n';
    return out;
}

// How a line of the user's text is seen by the editors. Only lines that start a TOML
// statement count as headers or key lines: a line inside a multi-line string or array is
// part of the value above it, whatever it looks like.
struct LineShape {
    // Other covers blank lines, comments and the lines of a statement after its first; walkers
    // step by span, so they never look at those lines.
    enum class Kind : uint8_t { Other, Header, Key };
    Kind kind = Kind::Other;
    std::string name;  // the header's table name or the line's key
    size_t span = 1;   // lines taken by the statement that starts here
};

// Where a value being scanned stands at the end of a line.
struct ScanState {
    // Only multi-line strings stay open across lines; a one-line string is closed within
    // scan_value.
    enum class Str : uint8_t { None, Basic, Literal } str = Str::None;
    int depth = 0;  // open arrays and inline tables
    bool open() const { return str != Str::None || depth > 0; }
};

size_t quote_run(std::string_view s, size_t i, char q) {
    size_t n = 0;
    while (i + n < s.size() && s[i + n] == q) ++n;
    return n;
}

// Updates st over one line or part of it: a "#" outside strings ends the scan, and brackets and
// braces change the depth. Example: "[1," leaves depth 1 so classify_lines adds the next line to
// the same statement.
void scan_value(std::string_view s, ScanState& st) {
    size_t i = 0;
    while (i < s.size()) {
        if (st.str == ScanState::Str::Basic) {
            if (s[i] == '\\') {
                i += 2;
            } else if (s[i] == '"' && quote_run(s, i, '"') >= 3) {
                i += quote_run(s, i, '"');
                st.str = ScanState::Str::None;
            } else {
                ++i;
            }
            continue;
        }
        if (st.str == ScanState::Str::Literal) {
            if (s[i] == '\'' && quote_run(s, i, '\'') >= 3) {
                i += quote_run(s, i, '\'');
                st.str = ScanState::Str::None;
            } else {
                ++i;
            }
            continue;
        }
        const char c = s[i];
        if (c == '#')
            return;
        if (c == '"' || c == '\'') {
            if (quote_run(s, i, c) >= 3) {
                st.str = c == '"' ? ScanState::Str::Basic : ScanState::Str::Literal;
                i += 3;
                continue;
            }
            // A one-line string: up to its closing quote, or the end of the line.
            ++i;
            while (i < s.size() && s[i] != c) {
                if (c == '"' && s[i] == '\\')
                    ++i;
                ++i;
            }
            ++i;
            continue;
        }
        if (c == '[' || c == '{')
            ++st.depth;
        if ((c == ']' || c == '}') && st.depth > 0)
            --st.depth;
        ++i;
    }
}

bool is_toml_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

void append_utf8(std::string& out, uint32_t cp) {
    // UTF-8 in one to four bytes; U+00E9 becomes 0xC3 0xA9. Surrogates and values above U+10FFFF
    // are refused by the caller first.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One key segment at `pos`: bare, "basic" or 'literal'. Advances `pos` past it.
std::optional<std::string> parse_key_segment(std::string_view s, size_t& pos) {
    if (pos >= s.size())
        return std::nullopt;
    std::string out;
    if (s[pos] == '\'') {
        // Literal keys have no escapes; the text up to the next single quote is taken as it is.
        const size_t end = s.find('\'', pos + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        out = s.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        return out;
    }
    if (s[pos] == '"') {
        size_t i = pos + 1;
        while (i < s.size() && s[i] != '"') {
            if (s[i] != '\\') {
                out += s[i++];
                continue;
            }
            if (++i >= s.size())
                return std::nullopt;
            const char e = s[i++];
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                case 'U': {
                    const size_t digits = e == 'u' ? 4 : 8;
                    if (i + digits > s.size())
                        return std::nullopt;
                    uint32_t cp = 0;
                    const auto r = std::from_chars(s.data() + i, s.data() + i + digits, cp, 16);
                    if (r.ptr != s.data() + i + digits || cp > 0x10FFFF ||
                        (cp >= 0xD800 && cp <= 0xDFFF)) {
                        return std::nullopt;
                    }
                    append_utf8(out, cp);
                    i += digits;
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        if (i >= s.size())
            return std::nullopt;
        pos = i + 1;
        return out;
    }
    const size_t start = pos;
    while (pos < s.size() && is_bare_key_char(s[pos])) ++pos;
    if (pos == start)
        return std::nullopt;
    return std::string(s.substr(start, pos - start));
}

// A TOML key (possibly dotted) starting at `pos`, followed by `terminator`. Gives the key's
// text when it is a single segment; `pos` ends on the terminator.
std::optional<std::string> parse_single_key(std::string_view s, size_t& pos, char terminator) {
    // Blanks are allowed around segments and dots. A dotted key such as "a.b" is rejected even
    // when well formed, and callers then fall back to the raw text.
    std::vector<std::string> segments;
    while (true) {
        while (pos < s.size() && is_toml_blank(s[pos])) ++pos;
        auto segment = parse_key_segment(s, pos);
        if (!segment)
            return std::nullopt;
        segments.push_back(std::move(*segment));
        while (pos < s.size() && is_toml_blank(s[pos])) ++pos;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    if (pos >= s.size() || s[pos] != terminator || segments.size() != 1)
        return std::nullopt;
    return std::move(segments.front());
}

bool is_header_shape(std::string_view trimmed) {
    // Matches "[x]" and "[[x]]" alike; a "]" anywhere after the first character is enough.
    return !trimmed.empty() && trimmed.front() == '[' &&
           trimmed.find(']', 1) != std::string_view::npos;
}

// The table name of a header: between "[" and the first "]", trimmed; a quoted name is
// decoded so that ["video"] is the same table as [video].
std::string header_name(std::string_view trimmed) {
    // For "[[x]]" no decoding is tried and the name is "[x", which never equals a section name, so
    // arrays of tables are never taken for sections. "[a.b]" cannot be decoded and stays "a.b".
    const size_t close = trimmed.find(']', 1);
    std::string name = trim_unicode_space(trimmed.substr(1, close - 1));
    if (trimmed.size() > 1 && trimmed[1] != '[') {
        size_t pos = 1;
        if (auto decoded = parse_single_key(trimmed, pos, ']'))
            return *decoded;
    }
    return name;
}

// The key of a key line: the part before the first "=", trimmed, with a quoted key decoded.
// `value_at` is where the value starts (npos without "=").
std::string key_name(std::string_view trimmed, size_t& value_at) {
    // Examples: "\"fps\" = 30" gives "fps" with value_at just past the "="; "a.b = 1" falls back
    // to the raw text "a.b"; a line without "=" gives the whole trimmed line and npos.
    size_t pos = 0;
    if (auto decoded = parse_single_key(trimmed, pos, '=')) {
        value_at = pos + 1;
        return *decoded;
    }
    const size_t eq = trimmed.find('=');
    value_at = eq == std::string_view::npos ? eq : eq + 1;
    return trim_unicode_space(trimmed.substr(0, eq));
}

std::vector<LineShape> classify_lines(const std::vector<std::string>& lines) {
    // Every shape starts as Other with span 1; only the first line of a statement is changed.
    std::vector<LineShape> shapes(lines.size());
    size_t i = 0;
    while (i < lines.size()) {
        const std::string trimmed = trim_unicode_space(lines[i]);
        LineShape& shape = shapes[i];
        if (trimmed.empty() || trimmed.front() == '#') {
            ++i;
            continue;
        }
        if (is_header_shape(trimmed)) {
            shape.kind = LineShape::Kind::Header;
            shape.name = header_name(trimmed);
            ++i;
            continue;
        }
        size_t value_at = std::string::npos;
        shape.kind = LineShape::Kind::Key;
        shape.name = key_name(trimmed, value_at);
        ScanState st;
        if (value_at != std::string::npos) {
            // value_at is an index into the trimmed line, which is why the scan runs on trimmed
            // and not on the original line.
            scan_value(std::string_view(trimmed).substr(value_at), st);
        }
        size_t next = i + 1;
        // A value still open at the end of the file spans to the last line.
        while (st.open() && next < lines.size()) {
            scan_value(lines[next], st);
            ++next;
        }
        shape.span = next - i;
        i = next;
    }
    return shapes;
}

bool is_key_line(const LineShape& shape, std::string_view key) {
    return shape.kind == LineShape::Kind::Key && shape.name == key;
}

// The edit exactly as the line rules give it.
std::string edit_lines(std::string_view text, std::string_view section, std::string_view key,
                       std::string_view value) {
    // Replaces the first key line in any header block named section, with its continuation lines.
    // Without one, the key goes right after the last such header; without a header, a blank line,
    // the header and the key are appended. Keys before the first header are never matched.
    // Example: "[video]\nfps = 30\n" with video.fps = 60 gives "[video]\nfps = 60\n".
    const std::string new_line = fmt::format("{} = {}", key, value);
    std::vector<std::string> lines = split_lines(text);
    const std::vector<LineShape> shapes = classify_lines(lines);
    bool in_section = false;
    std::optional<size_t> last_header;
    for (size_t i = 0; i < lines.size(); i += shapes[i].span) {
        const LineShape& shape = shapes[i];
        if (shape.kind == LineShape::Kind::Header) {
            in_section = shape.name == section;
            if (in_section)
                last_header = i;
        } else if (in_section && is_key_line(shape, key)) {
            // A multi-line value goes with its first line.
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(i + 1),
                        lines.begin() + static_cast<ptrdiff_t>(i + shape.span));
            lines[i] = new_line;
            return join_lines(lines);
        }
    }
    if (last_header) {
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(*last_header + 1), new_line);
    } else {
        lines.emplace_back();
        lines.push_back(fmt::format("[{}]", section));
        lines.push_back(new_line);
    }
    return join_lines(lines);
}

// A key as TOML writes it: bare when it can be, else a basic string.
std::string toml_key(std::string_view key) {
    // Example: "fps" stays bare, "my key" becomes "\"my key\"". An empty key is always quoted.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
    return bare ? std::string(key) : toml_string(key);
}

std::string toml_float(double v) {
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Shortest round-trip text; ".0" is added only when neither "." nor "e" appears, so 3 gives
    // "3.0" while 1e+20 stays as it is.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, static_cast<size_t>(r.ptr - buf));
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// A value on one line; tables become inline tables. toml++'s own formatter is not used: its
// column count is undefined behaviour for some numbers (NaN, tiny floats, INT64_MIN).
void write_inline(std::string& out, const toml::node& node) {
    // Nested values recurse; a table with entries gives "{ a = 1, b = 2 }", an empty one "{}".
    switch (node.type()) {
        case toml::node_type::string:
            out += toml_string(node.as_string()->get());
            return;
        case toml::node_type::integer:
            out += std::to_string(node.as_integer()->get());
            return;
        case toml::node_type::floating_point:
            out += toml_float(node.as_floating_point()->get());
            return;
        case toml::node_type::boolean:
            out += node.as_boolean()->get() ? "true" : "false";
            return;
        case toml::node_type::array: {
            out += '[';
            const auto& array = *node.as_array();
            for (size_t i = 0; i < array.size(); ++i) {
                out += i == 0 ? "" : ", ";
                write_inline(out, *array.get(i));
            }
            out += ']';
            return;
        }
        case toml::node_type::table: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : *node.as_table()) {
                out += first ? " " : ", ";
                first = false;
                out += toml_key(key.str());
                out += " = ";
                write_inline(out, value);
            }
            out += first ? "}" : " }";
            return;
        }
        default: {
            std::ostringstream text;
            // Dates and times are written with toml++'s stream operators.
            if (const auto* d = node.as_date())
                text << d->get();
            else if (const auto* t = node.as_time())
                text << t->get();
            else if (const auto* dt = node.as_date_time())
                text << dt->get();
            out += text.str();
            return;
        }
    }
}

std::string format_node(const toml::node& node) {
    std::string out;
    write_inline(out, node);
    return out;
}

// The whole document: top-level values first, then one header per table with its entries.
std::string write_document(const toml::table& root) {
    // Example: a root with x = 1 and a table video with fps = 60 gives "x = 1\n\n[video]\nfps =
    // 60\n". Tables inside tables become inline tables, and an empty root gives "\n".
    std::string out;
    for (const auto& [key, value] : root) {
        if (value.is_table())
            continue;
        out += toml_key(key.str()) + " = " + format_node(value) + "\n";
    }
    for (const auto& [key, value] : root) {
        const auto* table = value.as_table();
        if (table == nullptr)
            continue;
        out += (out.empty() ? "[" : "\n[") + toml_key(key.str()) + "]\n";
        for (const auto& [k, v] : *table) {
            out += toml_key(k.str()) + " = " + format_node(v) + "\n";
        }
    }
    return out.empty() ? "\n" : out;
}

// The value of `section.key` in a parsed text, when it is there.
const toml::node* find_entry(const toml::table& root, std::string_view section,
                             std::string_view key) {
    // Null when the section is missing or not a table, or when it lacks the key.
    const auto* table = root.get_as<toml::table>(section);
    return table == nullptr ? nullptr : table->get(key);
}

bool holds_value(std::string_view text, std::string_view section, std::string_view key,
                 const toml::node& expected) {
    // Values are compared by their written form, so integer 60 and float 60.0 are different ("60"
    // vs "60.0").
    auto parsed = parse_toml(text);
    if (!parsed)
        return false;
    const toml::node* found = find_entry(*parsed, section, key);
    return found != nullptr && format_node(*found) == format_node(expected);
}

// For a text that keeps the edited section in a form the line rules do not see (an inline
// table, dotted keys, a positional array): the edit made on the parsed document, written out
// anew. Comments are lost, but the file still reads.
std::optional<std::string> edit_document(toml::table root, std::string_view section,
                                         std::string_view key, const toml::node& value) {
    // root is taken by value, so the caller's table is moved in and the edit never touches another
    // copy. A missing section is added as an empty table; a positional array is rebuilt as a table
    // in declared field order; an array of tables or a plain value gives nothing.
    toml::node* existing = root.get(section);
    if (existing == nullptr) {
        root.insert(section, toml::table{});
    } else if (auto* array = existing->as_array()) {
        // Only a positional section turns into a table; an array of tables is no section.
        const SectionSpec* section_spec = find_section(section);
        if (section_spec == nullptr || array->is_array_of_tables())
            return std::nullopt;
        toml::table converted;
        for (size_t i = 0; i < std::min(array->size(), section_spec->fields.size()); ++i) {
            converted.insert(section_spec->fields[i].key, *array->get(i));
        }
        root.insert_or_assign(section, std::move(converted));
    } else if (!existing->is_table()) {
        return std::nullopt;
    }
    auto* table = root.get_as<toml::table>(section);
    // visit hands over the concrete node type so insert_or_assign stores a copy of that node.
    value.visit([&](const auto& v) { table->insert_or_assign(key, v); });
    return write_document(root);
}

// The value text read as a TOML value, when it is one.
std::optional<toml::table> parse_value_text(std::string_view value) {
    // The value is read as the only key of a small document; a value text such as "1\nw = 2"
    // yields two keys and is refused.
    auto parsed = parse_toml(fmt::format("v = {}", value));
    if (!parsed || parsed->size() != 1 || parsed->get("v") == nullptr)
        return std::nullopt;
    return std::move(*parsed);
}

std::string set_config_key_checked(std::string_view text, std::string_view section,
                                   std::string_view key, std::string_view value) {
    // Order of attempts: the line edit; the line edit as it is when the old text or the value does
    // not read; the line edit when it reads back with the value; the rewritten document when that
    // does; the line edit when it at least reads; the old text with lines normalized.
    std::string edited = edit_lines(text, section, key, value);
    auto original = parse_toml(text);
    if (!original)
        return edited;
    auto value_doc = parse_value_text(value);
    if (!value_doc)
        return edited;
    const toml::node& value_node = *value_doc->get("v");
    if (holds_value(edited, section, key, value_node))
        return edited;
    if (auto rewritten = edit_document(std::move(*original), section, key, value_node)) {
        if (holds_value(*rewritten, section, key, value_node))
            return *rewritten;
    }
    // Never make a text that reads into one that does not.
    if (parse_toml(edited))
        return edited;
    return join_lines(split_lines(text));
}

const std::vector<std::string>& template_lines() {
    // Split once and kept for the program's life.
    static const std::vector<std::string> lines = split_lines(CONFIG_TEMPLATE);
    return lines;
}

std::optional<size_t> find_header(const std::vector<LineShape>& shapes, std::string_view name) {
    // First header with that name; continuation lines are skipped by stepping over each span.
    for (size_t i = 0; i < shapes.size(); i += shapes[i].span) {
        if (shapes[i].kind == LineShape::Kind::Header && shapes[i].name == name)
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> find_key_line(const std::vector<LineShape>& shapes, size_t from,
                                    std::string_view key) {
    // Searches from `from` to the end of the text for the first key line with that name.
    for (size_t i = from; i < shapes.size(); i += shapes[i].span) {
        if (is_key_line(shapes[i], key))
            return i;
    }
    return std::nullopt;
}

// Shapes for lines inserted by the merge, so later searches in the same run see them; template
// lines are one line each, so span stays 1.
LineShape shape_of_inserted(const std::string& line, std::string_view section, bool is_header) {
    LineShape shape;
    if (is_header) {
        shape.kind = LineShape::Kind::Header;
        shape.name = section;
    } else if (!line.empty() && line.front() != '#') {
        shape.kind = LineShape::Kind::Key;
        size_t value_at = 0;
        shape.name = key_name(line, value_at);
    }
    return shape;
}

}  // namespace

std::string set_config_key(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value) {
    // The reader skips a byte-order mark at the start; so do the lines, and it stays.
    const std::string_view mark = text.starts_with(kByteOrderMark) ? kByteOrderMark : "";
    // The mark is taken off before editing and put back in front of the result.
    text.remove_prefix(mark.size());
    try {
        return std::string(mark) + set_config_key_checked(text, section, key, value);
    } catch (const std::exception&) {
        // Any exception during the checked edit falls back to the line edit on its own.
        return std::string(mark) + edit_lines(text, section, key, value);
    }
}

std::string set_config_keys(std::string_view text, const std::vector<ConfigEdit>& edits) {
    std::string out(text);
    // Edits apply in order, each on the text of the previous one, so a later edit of the same key
    // wins.
    for (const auto& edit : edits) out = set_config_key(out, edit.section, edit.key, edit.value);
    return out;
}

std::string toml_string(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out = "\"";
    for (const char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '"') {
            out += "\\\"";
        } else if ((c < 0x20 && ch != '\t') || c == 0x7F) {
            // Control characters cannot stand in a basic string as they are.
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

Status write_config_text(const std::string& path, std::string_view text) {
    try {
        // The OS error text becomes the Error message.
        if (auto err = write_text_file(path, text))
            return Error(*err);
        return {};
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

Result<std::string> read_config_text(const std::string& path) {
    try {
        auto read = read_text_file(path);
        if (auto* failure = std::get_if<IoFailure>(&read)) {
            // A missing file yields the template text, without writing it.
            if (failure->not_found)
                return std::string(CONFIG_TEMPLATE);
            return Error(failure->text);
        }
        return std::get<std::string>(std::move(read));
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

std::optional<std::string> add_new_config_entries_to_text(std::string_view text) {
    const std::string_view mark = text.starts_with(kByteOrderMark) ? kByteOrderMark : "";
    text.remove_prefix(mark.size());
    try {
        auto user = parse_toml(text);
        // Nothing is merged into text that does not read or does not pass read_config_table.
        if (!user || !read_config_table(*user))
            return std::nullopt;

        std::vector<std::string> lines = split_lines(text);
        std::vector<LineShape> shapes = classify_lines(lines);
        std::string section;
        std::optional<size_t> anchor;
        std::vector<std::string> pending;
        std::vector<std::pair<std::string, std::string>> added;

        // Walks the template: a header selects the section and anchor (the user's header, or
        // none); comment lines collect as pending; a blank line drops them, so only comments right
        // above a key go with it. A key the user has moves the anchor to its line; a missing key
        // goes after the anchor with its pending comments.
        for (const std::string& line : template_lines()) {
            if (is_header_shape(line)) {
                section = trim_unicode_space(line.substr(1, line.find(']', 1) - 1));
                anchor = find_header(shapes, section);
                pending.clear();
            } else if (!line.empty() && line.front() == '#') {
                pending.push_back(line);
            } else if (line.find('=') != std::string::npos) {
                const std::string key = trim_unicode_space(line.substr(0, line.find('=')));
                if (find_entry(*user, section, key) != nullptr) {
                    // The search starts after the anchor's statement, so following missing keys
                    // are placed after this one.
                    const size_t from = anchor ? *anchor + shapes[*anchor].span : 0;
                    if (auto found = find_key_line(shapes, from, key))
                        anchor = found;
                    pending.clear();
                    continue;
                }
                // With no anchor the block goes at the end, after a blank line and a new header;
                // the anchor then points to the inserted key, so later keys of that section join
                // it without a second header.
                const size_t at = anchor ? *anchor + shapes[*anchor].span : lines.size();
                std::vector<std::string> block;
                std::vector<LineShape> block_shapes;
                if (!anchor) {
                    block = {"", fmt::format("[{}]", section)};
                    block_shapes = {LineShape{}, shape_of_inserted(block[1], section, true)};
                }
                for (auto& comment : pending) {
                    block.push_back(std::move(comment));
                    block_shapes.emplace_back();
                }
                block.push_back(line);
                block_shapes.push_back(shape_of_inserted(line, section, false));
                const auto pos = static_cast<ptrdiff_t>(at);
                lines.insert(lines.begin() + pos, block.begin(), block.end());
                shapes.insert(shapes.begin() + pos, block_shapes.begin(), block_shapes.end());
                // The anchor becomes the last inserted line, so the next missing entry follows it
                // in template order.
                anchor = at + block.size() - 1;
                pending.clear();
                added.emplace_back(section, key);
            } else {
                pending.clear();
            }
        }
        // Nothing added means no text is returned and the file is left untouched.
        if (added.empty())
            return std::nullopt;

        std::string result = join_lines(lines);
        // Insertions must land in their own tables and keep the file readable; a section kept
        // in another form (an inline table, dotted keys) is left as the user wrote it.
        auto check = parse_toml(result);
        // Every added key must be found in its section after reparsing; otherwise the whole merge
        // is dropped.
        if (!check || !read_config_table(*check))
            return std::nullopt;
        for (const auto& [s, k] : added) {
            if (find_entry(*check, s, k) == nullptr)
                return std::nullopt;
        }
        return std::string(mark) + result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Missing and unreadable files are left alone, and the file is written only when entries were
// added; failures are only logged.
void add_new_config_entries(const std::string& path) {
    try {
        auto read = read_text_file(path);
        if (std::holds_alternative<IoFailure>(read))
            return;
        auto text = add_new_config_entries_to_text(std::get<std::string>(read));
        if (!text)
            return;
        if (auto err = write_text_file(path, *text)) {
            LOG_WARN("morvish::config", "configuration: new entries not added: {}", *err);
            return;
        }
        LOG_INFO("morvish::config", "configuration: new entries added to {}", path_text(path));
    } catch (const std::exception& e) {
        LOG_WARN("morvish::config", "configuration: new entries not added: {}", e.what());
    }
}

}  // namespace morvish
