/*
 * Turns the command line into one of the program's modes and reports the outcome. entry_main
 * ignores SIGPIPE and SIGXFSZ, creates the configuration folder and starts logging there before
 * dispatch, so every mode writes to the same log. dispatch matches word 1 against the fixed modes,
 * rejects any other word starting with '-', and treats every remaining word as a configuration
 * path for run_app. A failed Status is logged, printed to standard error and returned as exit
 * status 1.
 */
#include "app/entry.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "app/command_socket.hpp"
#include "app/controller.hpp"
#include "app/test_modes.hpp"
#include "base/logging.hpp"
#include "config/config.hpp"
#include "media/ff_status.hpp"
#include "record/test_recording.hpp"

namespace morvish {

Result<uint64_t> parse_integer_word(const std::string& word) {
    if (word.empty())
        return Error("cannot parse integer from empty string");
    // A lone "+" is rejected just below; a leading "-" fails as a bad digit.
    size_t i = word[0] == '+' ? 1 : 0;
    if (i == word.size())
        return Error("invalid digit found in string");
    uint64_t value = 0;
    bool overflow = false;
    for (; i < word.size(); ++i) {
        char c = word[i];
        if (c < '0' || c > '9')
            return Error("invalid digit found in string");
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Checks before multiplying: "18446744073709551615" fits exactly, while
        // "18446744073709551616" sets overflow at its last digit.
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10)
            overflow = true;
        // Scanning continues after an overflow, so a later non-digit still gives the digit error.
        if (!overflow)
            value = value * 10 + d;
    }
    // Rust-like order: a bad digit anywhere wins over the overflow.
    if (overflow)
        return Error("number too large to fit in target type");
    return value;
}

std::string config_path_arg(const Words& words, size_t index) {
    if (words.size() > index)
        return words[index];
    return join_path(config_dir(), "config.toml");
}

std::string record_file_arg(const Words& words) {
    if (words.size() > 4)
        return words[4];
    return "record.mp4";
}

namespace {

Status run_save_client(const Words& words) {
    if (words.size() < 3)
        return send_command("save");
    if (words[2] == "short")
        return send_command("save short");
    return Error(fmt::format("unknown clip \"{}\", only \"short\" is one", words[2]));
}

Status run_record(const Words& words) {
    std::string codec_word = words.size() > 2 ? words[2] : "auto";
    Codec codec = TRY(parse_codec(codec_word));
    // Defaults are the codec "auto" and ten seconds when the words are missing.
    uint64_t seconds = TRY(parse_integer_word(words.size() > 3 ? words[3] : "10"));
    return record_mode(codec, seconds, record_file_arg(words));
}

}  // namespace

Status dispatch(const Words& words) {
    if (words.size() < 2)
        return run_app(config_path_arg(words, 1));
    const std::string& w = words[1];
    if (w == "save")
        return run_save_client(words);
    if (w == "--clip")
        return clip_test(words);
    if (w == "--sound")
        return sound_test(words);
    if (w == "--record")
        return run_record(words);
    // An empty word does not start with '-', so it falls through to run_app as a path.
    if (!w.empty() && w[0] == '-')
        return Error(fmt::format("unknown option {}", w));
    return run_app(w);
}

int entry_main(int argc, char** argv) {
    // A write to a pipe whose reader has gone, or past the file-size limit, must fail,
    // never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    std::string dir = config_dir();
    std::error_code ec;
    // The error_code form does not throw; a failure here is left for the log set-up and the modes
    // to meet.
    std::filesystem::create_directories(dir, ec);
    init_logging(join_path(dir, "morvish.log"));
    ff::install_ffmpeg_log();

    Words words(argv, argv + argc);
    Status result = dispatch(words);
    if (result.ok())
        return 0;
    const Error& err = result.error();
    LOG_ERROR("morvish", "{}", err.to_string());
    std::fputs(err.report().c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace morvish
