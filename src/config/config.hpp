#pragma once
// The settings of the whole program, their defaults and the commented template.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_stamp.hpp"

namespace morvish {

enum class Codec : uint8_t { Auto = 0, H264 = 1, Hevc = 2, Av1 = 3 };
enum class Encoder : uint8_t { Auto = 0, Amf = 1, Nvenc = 2, Qsv = 3 };
enum class Tracks : uint8_t { Mixed = 0, Separate = 1 };
enum class NoiseReduction : uint8_t { Off = 0, Low = 1, Medium = 2, High = 3, Max = 4 };

struct General {
    bool start_with_windows = false;
    bool operator==(const General&) const = default;
};

struct Hotkeys {
    std::string save = "Alt+F10";
    std::string save_short = "Alt+F9";
    bool operator==(const Hotkeys&) const = default;
};

struct Output {
    std::string dir;
    std::string filename = "morvish_%Y-%m-%d_%H-%M-%S";
    bool operator==(const Output&) const = default;
};

struct Backlog {
    uint32_t seconds = 120;
    uint32_t short_clip_length = 30;
    bool operator==(const Backlog&) const = default;
};

struct Video {
    uint64_t monitor = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 60;
    Codec codec = Codec::Auto;
    Encoder encoder = Encoder::Auto;
    uint32_t bitrate_mbit = 20;
    bool cursor = true;
    bool operator==(const Video&) const = default;
};

struct Audio {
    bool system = true;
    bool mic = true;
    std::string mic_device;
    Tracks tracks = Tracks::Mixed;
    float mic_gain_db = 0.0f;
    NoiseReduction mic_noise_reduction = NoiseReduction::Low;
    uint32_t bitrate_kbit = 192;
    bool operator==(const Audio&) const = default;
};

struct Notify {
    bool sound = true;
    bool toast = true;
    uint32_t volume = 15;
    bool operator==(const Notify&) const = default;
};

struct Config {
    General general;
    Hotkeys hotkeys;
    Output output;
    Backlog backlog;
    Video video;
    Audio audio;
    Notify notify;
    bool operator==(const Config&) const = default;
};

Config default_config();
Hotkeys default_hotkeys();
Output default_output();

// The commented TOML text written for a missing file; its values are the defaults.
extern const std::string_view CONFIG_TEMPLATE;

// Texts of the enumerations, as written in the file, in the order of their numbers.
std::string_view codec_text(Codec c);
std::string_view encoder_text(Encoder e);
std::string_view tracks_text(Tracks t);
std::string_view noise_reduction_text(NoiseReduction n);

// Reading a file text into an enumeration value; the error is the reader's
// "unknown variant" message.
Result<Codec> codec_from_text(std::string_view text);
Result<Encoder> encoder_from_text(std::string_view text);
Result<Tracks> tracks_from_text(std::string_view text);

// A command-line word as a codec, compared byte for byte.
Result<Codec> parse_codec(std::string_view word);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string join_expected(const std::vector<std::string_view>& names);
// "unknown variant `{}`, expected {}".
Error unknown_variant(std::string_view found, const std::vector<std::string_view>& names);

// Path joining: one "/" between, none added when the base is empty or ends with "/".
std::string join_path(std::string_view base, std::string_view name);
// Paths compared component by component: a doubled or trailing "/" and "." parts after the
// first make no difference; ".." is not resolved.
bool same_path(std::string_view a, std::string_view b);

// The configuration folder: $XDG_CONFIG_HOME/morvish, else $HOME/.config/morvish.
std::string config_dir();
// The clip folder: output.dir when set, else the videos folder's morvish.
std::string output_dir(const Config& config);
// The same with the program that names the videos folder given, for tests.
std::string output_dir_with(const Config& config, const std::string& user_dir_program);

// ---- Reading the file text ----

// Reads the whole configuration text strictly: undeclared keys, values of the wrong kind and
// misspelt enumeration texts are errors; missing sections and keys take their defaults.
// The error's message is the text shown to the user (no position). Never throws.
Result<Config> parse_config(std::string_view text);

// ---- Loading and validation ----

struct LoadedConfig {
    Config config;
    // What was wrong and what is used instead, in the order found.
    std::vector<std::string> warnings;
};

// The configuration to run with; never fails. A missing file is created from the template.
LoadedConfig load_config(const std::string& path);
// Corrects every value outside its range in place and returns one warning per correction.
std::vector<std::string> validate_config(Config& config);
// Why the file cannot be applied, or nothing when it is missing or parses.
std::optional<std::string> config_file_error(const std::string& path);

// One reading of the file for a running instance's apply: the text is read once, and whether
// it can be applied, the configuration it holds and the version that was read all come from
// that one text. A save that lands meanwhile is another version, seen as a change later.
struct ConfigFileRead {
    // Why the file cannot be applied (the texts of config_file_error); nothing when it can.
    std::optional<std::string> fault;
    // What load_config gives for that text, when it can be applied (a missing file is
    // written from the template).
    LoadedConfig loaded;
    // The version read, or the one written from the template; none when unreadable.
    std::optional<FileStamp> stamp;
};
ConfigFileRead read_config_file(const std::string& path);

// ---- Editing the text in place ----

// One edit of the file's text; `value` is already in TOML form.
struct ConfigEdit {
    std::string section;
    std::string key;
    std::string value;
    bool operator==(const ConfigEdit&) const = default;
};

// Sets `key = value` in `[section]`, keeping every other line as it is. Lines inside
// multi-line values never count as headers or keys. A text that reads as TOML never becomes
// one that does not: when the section is kept in a form that lines cannot edit (an inline
// table, dotted keys, a positional array), the parsed document is written out anew with the
// edit, and its comments are lost.
std::string set_config_key(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value);
// The edits applied one after the other with set_config_key.
std::string set_config_keys(std::string_view text, const std::vector<ConfigEdit>& edits);
// A TOML basic string holding the text.
std::string toml_string(std::string_view text);
// The file's text, CONFIG_TEMPLATE when the file does not exist, or the read error.
Result<std::string> read_config_text(const std::string& path);
// Writes the whole text so that the file is either the old or the new text, never a part
// (through a temporary file renamed over it; links are followed, mode and owner are kept). The
// error's message is the system's text, "... (os error N)".
Status write_config_text(const std::string& path, std::string_view text);
// The user's text with the template's missing keys (and their comment lines) added, or
// nothing when nothing is missing or the text does not read.
std::optional<std::string> add_new_config_entries_to_text(std::string_view text);
// Adds the template's missing keys to the file at start-up; reports through the log only.
void add_new_config_entries(const std::string& path);

}  // namespace morvish
