#include "config/config.hpp"
#include "config/reader.hpp"
#include "config/text_files.hpp"

#include <cerrno>
#include <cmath>
#include <exception>
#include <variant>

#include "base/fd.hpp"
#include "base/time_pattern.hpp"

namespace morvish {

using namespace config_detail;

namespace {

void clamp_setting(std::vector<std::string>& warnings, std::string_view name, uint32_t& value,
                   uint32_t lo, uint32_t hi) {
    if (value >= lo && value <= hi)
        return;
    const uint32_t used = value < lo ? lo : hi;
    warnings.push_back(
        fmt::format("{} = {} is outside {} to {}, {} is used", name, value, lo, hi, used));
    value = used;
}

LoadedConfig defaults_with(std::vector<std::string> warnings) {
    return LoadedConfig{default_config(), std::move(warnings)};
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
    if (width > 8192 || height > 8192 || ((width == 0) != (height == 0))) {
        w.push_back(
            fmt::format("video size {}x{} is not valid, the monitor size is used", width, height));
        c.video.width = 0;
        c.video.height = 0;
    }

    const float gain = c.audio.mic_gain_db;
    if (!std::isfinite(gain) || std::fabs(gain) > 40.0f) {
        w.push_back(fmt::format("audio.mic_gain_db = {} is outside -40 to 40, 0 is used",
                                shortest_fixed(gain)));
        c.audio.mic_gain_db = 0.0f;
    }

    if (c.video.encoder == Encoder::Qsv) {
        w.push_back("video.encoder = \"qsv\" is not supported, auto is used");
        c.video.encoder = Encoder::Auto;
    }

    if (c.output.filename.empty() || !time_pattern_is_valid(c.output.filename)) {
        w.push_back(fmt::format("output.filename = \"{}\" is not valid, the default is used",
                                c.output.filename));
        c.output.filename = default_output().filename;
    }
    return w;
}

namespace {

// A missing file is written from the template, its folder made first; `written` gets the
// version written.
LoadedConfig create_from_template(const std::string& path, FileStamp* written) {
    // A path ending in "/" names a folder: no file can be written there, so no folder is made
    // for it either.
    if (path.ends_with('/'))
        return defaults_with({path_text(path) + ": " + os_error_text(EISDIR)});
    if (auto err = create_dir_all(parent_folder(path)))
        return defaults_with({path_text(path) + ": " + *err});
    if (auto err = write_text_file(path, CONFIG_TEMPLATE, written))
        return defaults_with({path_text(path) + ": " + *err});
    return defaults_with({});
}

// Why a text read from the file cannot be applied (a read failure other than a missing file,
// or text that does not parse), else the configuration it holds, validated.
std::variant<std::string, LoadedConfig> judge_text(const std::string& path,
                                                   std::variant<std::string, IoFailure> read) {
    if (auto* failure = std::get_if<IoFailure>(&read))
        return path_text(path) + ": " + failure->text;
    auto parsed = parse_config(std::get<std::string>(read));
    if (!parsed)
        return parsed.error().message();
    LoadedConfig loaded{std::move(*parsed), {}};
    loaded.warnings = validate_config(loaded.config);
    return loaded;
}

bool is_missing(const std::variant<std::string, IoFailure>& read) {
    const auto* failure = std::get_if<IoFailure>(&read);
    return failure && failure->not_found;
}

}  // namespace

ConfigFileRead read_config_file(const std::string& path) {
    ConfigFileRead out;
    try {
        std::optional<FileStamp> stamp;
        auto read = read_text_file(path, &stamp);
        if (is_missing(read)) {
            // The version applied is the one written: a file put there right after it (a
            // checkout putting the user's file back) is a change to apply.
            FileStamp written;
            out.loaded = create_from_template(path, &written);
            if (out.loaded.warnings.empty())
                out.stamp = written;
            return out;
        }
        // A file that cannot be opened may still show its version.
        out.stamp = stamp ? stamp : file_stamp(path);
        auto judged = judge_text(path, std::move(read));
        if (auto* fault = std::get_if<std::string>(&judged))
            out.fault = std::move(*fault);
        else
            out.loaded = std::move(std::get<LoadedConfig>(judged));
    } catch (const std::exception& e) {
        out.fault = path_text(path) + ": " + e.what();
    }
    return out;
}

LoadedConfig load_config(const std::string& path) {
    ConfigFileRead read = read_config_file(path);
    if (read.fault)
        return defaults_with({std::move(*read.fault)});
    return std::move(read.loaded);
}

std::optional<std::string> config_file_error(const std::string& path) {
    try {
        auto read = read_text_file(path);
        if (is_missing(read))
            return std::nullopt;
        auto judged = judge_text(path, std::move(read));
        if (auto* fault = std::get_if<std::string>(&judged))
            return std::move(*fault);
        return std::nullopt;
    } catch (const std::exception& e) {
        return path_text(path) + ": " + e.what();
    }
}

}  // namespace morvish
