/*
 * Tests the integer word rule, the defaults for config and record paths, and the built binary run
 * as a child. The child runs cover unknown options, bad save and codec words, the 1 MiB log
 * truncation, and what child processes inherit. The Binary fixture points XDG_CONFIG_HOME and
 * XDG_RUNTIME_DIR at one temporary folder. Its log therefore lands at <tmp>/morvish/morvish.log
 * and builds up across runs within a test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/entry.hpp"
#include "support/support.hpp"

using namespace morvish;
using morvish::test::ProcessOptions;
using morvish::test::run_process;
using morvish::test::TempDir;

TEST(IntegerWord, ReadingRule) {
    struct Case {
        const char* word;
        std::optional<uint64_t> value;
        const char* error;
    };
    // Allowed: unsigned decimal, an optional '+', leading zeros, and the full uint64 range.
    // Whitespace, '-', a lone '+' and any other character are invalid digits; one past UINT64_MAX
    // is too large. Each kind of failure has its own fixed text.
    const Case cases[] = {
        {"10", 10, nullptr},
        {"+7", 7, nullptr},
        {"007", 7, nullptr},
        {"18446744073709551615", UINT64_MAX, nullptr},
        {"", {}, "cannot parse integer from empty string"},
        {"+", {}, "invalid digit found in string"},
        {"-5", {}, "invalid digit found in string"},
        {"1x", {}, "invalid digit found in string"},
        {" 1", {}, "invalid digit found in string"},
        {"18446744073709551616", {}, "number too large to fit in target type"},
        {"99999999999999999999999", {}, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = parse_integer_word(c.word);
        if (c.value) {
            ASSERT_TRUE(r.ok()) << c.word;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.ok()) << c.word;
            EXPECT_EQ(r.error().to_string(), c.error) << c.word;
        }
    }
}

TEST(EntryArgs, PathsFromWords) {
    morvish::test::ScopedEnv x("XDG_CONFIG_HOME", "/cfg");
    // With no word at the index, the path defaults to $XDG_CONFIG_HOME/morvish/config.toml. A word
    // that is present is used even when empty.
    EXPECT_EQ(config_path_arg({"morvish"}, 1), "/cfg/morvish/config.toml");
    EXPECT_EQ(config_path_arg({"morvish", ""}, 1), "");
    EXPECT_EQ(config_path_arg({"morvish", "--clip", "5", "my.toml"}, 3), "my.toml");
    // The file is the word after "--record <codec> <seconds>", or record.mp4 when that word is
    // absent.
    EXPECT_EQ(record_file_arg({"morvish", "--record", "auto", "5"}), "record.mp4");
    EXPECT_EQ(record_file_arg({"morvish", "--record", "auto", "5", ""}), "");
    EXPECT_EQ(record_file_arg({"morvish", "--record", "auto", "5", "x.mp4"}), "x.mp4");
}

namespace {
bool ends_with(const std::string& s, const std::string& tail) {
    // The size check comes first, so compare never gets an offset before the string's start.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

class Binary : public ::testing::Test {
  protected:
    TempDir home;
    std::string log_path() const { return home.path() + "/morvish/morvish.log"; }
    // The binary path is put first, so callers pass only the program's arguments.
    morvish::test::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), morvish::test::morvish_binary());
        ProcessOptions o;
        o.env["XDG_CONFIG_HOME"] = home.path();
        o.env["XDG_RUNTIME_DIR"] = home.path();
        return run_process(args, o);
    }
};

TEST_F(Binary, UnknownOptionIsReportedAndLogged) {
    for (const char* word : {"--bogus", "-x"}) {
        auto r = run({word});
        EXPECT_EQ(r.exit_code, 1);
        // Stderr must end with the Error line for the word just given.
        EXPECT_TRUE(ends_with(r.err, fmt::format("\nError: unknown option {}\n", word))) << r.err;
        std::string log = morvish::test::read_file(log_path());
        EXPECT_NE(log.find(fmt::format("[ERROR] unknown option {}\n", word)), std::string::npos)
            << log;
    }
    // HH:MM:SS [LEVEL] message
    std::string log = morvish::test::read_file(log_path());
    // The first log line starts with an HH:MM:SS stamp, so its colons sit at 2 and 5 and " [ERROR]
    // " fills the next 9 characters.
    ASSERT_GE(log.size(), 9u);
    EXPECT_EQ(log[2], ':');
    EXPECT_EQ(log[5], ':');
    EXPECT_EQ(log.substr(8, 9), " [ERROR] ");
}

TEST_F(Binary, SaveWordsAndCodecWords) {
    auto r = run({"save", "long"});
    EXPECT_EQ(r.exit_code, 1);
    // Stderr carries the log line, then the Error line with the same text. Only "short" is a valid
    // clip name, and an empty word is quoted as "".
    EXPECT_TRUE(ends_with(r.err,
                          "[ERROR] unknown clip \"long\", only \"short\" is one\nError: unknown "
                          "clip \"long\", only \"short\" is one\n"))
        << r.err;
    r = run({"save", ""});
    EXPECT_TRUE(ends_with(r.err,
                          "[ERROR] unknown clip \"\", only \"short\" is one\nError: unknown clip "
                          "\"\", only \"short\" is one\n"))
        << r.err;
    // Codec words are case sensitive.
    r = run({"--record", "H264"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(
        r.err,
        "[ERROR] unknown variant `H264`, expected one of `auto`, `h264`, `hevc`, `av1`\nError: "
        "unknown variant `H264`, expected one of `auto`, `h264`, `hevc`, `av1`\n"))
        << r.err;
    // The seconds word follows the same integer rule, so "-3" fails as an invalid digit.
    r = run({"--record", "auto", "-3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(
        r.err, "[ERROR] invalid digit found in string\nError: invalid digit found in string\n"))
        << r.err;
}

TEST_F(Binary, LogFileTruncationRule) {
    std::filesystem::create_directories(home.path() + "/morvish");
    struct Case {
        size_t size;
        bool truncated;
    };
    // A log over 1 MiB (1048577 bytes) is emptied before the new line; one of exactly 1048576
    // bytes or less is appended to.
    for (Case c : {Case{1048577, true}, Case{1048576, false}, Case{10, false}}) {
        morvish::test::write_file(log_path(), std::string(c.size, 'x'));
        auto r = run({"--bogus"});
        ASSERT_EQ(r.exit_code, 1);
        std::string log = morvish::test::read_file(log_path());
        std::string line = log.substr(c.truncated ? 0 : c.size);
        // substr(8) skips the timestamp.
        EXPECT_EQ(line.substr(8), " [ERROR] unknown option --bogus\n") << c.size;
        // Exactly one line is added, after the old text or in its place.
        EXPECT_EQ(log.size(), (c.truncated ? 0 : c.size) + line.size());
    }
    std::filesystem::remove(log_path());
    // With no log file, one is created.
    run({"--bogus"});
    EXPECT_NE(morvish::test::read_file(log_path()).find("unknown option"), std::string::npos);
}

// Children get the standard descriptors and nothing else: neither the program's own (its log)
// nor any it was given without close-on-exec, as libraries leave theirs (the render node); and
// every signal at its default.
TEST_F(Binary, ChildrenGetTheStandardDescriptorsOnly) {
    TempDir bin;
    std::string listing = bin.file("fds");
    // The fake pw-play, placed first on PATH, lists the descriptors it was started with. The
    // handed descriptor is inherited by the binary without close-on-exec.
    morvish::test::write_script(bin.file("pw-play"), morvish::test::descriptor_probe(listing));
    morvish::test::InheritedDescriptor handed(bin.file("handed-down"));
    ProcessOptions o;
    o.env["XDG_CONFIG_HOME"] = home.path();
    o.env["XDG_RUNTIME_DIR"] = home.path();
    o.env["PATH"] = bin.path() + ":" + std::getenv("PATH");
    auto r = run_process({morvish::test::morvish_binary(), "--sound"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto fds = morvish::test::probed_descriptors(listing);
    // Only 0, 1 and 2 may reach the child, and stdout is /dev/null.
    EXPECT_EQ(morvish::test::descriptor_numbers(fds), (std::vector<int>{0, 1, 2}))
        << morvish::test::descriptor_lines(fds);
    EXPECT_EQ(fds[1], "/dev/null");

    // Nor the program's signal state: it ignores SIGPIPE and SIGXFSZ, the player must not.
    std::string signals = bin.file("signals");
    // The second probe records signal dispositions while reading stdin to its end; an empty list
    // means every signal is at its default.
    morvish::test::write_signal_probe(bin.file("pw-play"), signals,
                                      "while ((getline line < \"/dev/stdin\") > 0) {}");
    r = run_process({morvish::test::morvish_binary(), "--sound"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(morvish::test::probed_signals(signals), std::vector<std::string>{});
}
