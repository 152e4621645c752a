/*
 * Tests the fixed parts of the configuration model: the template text, the default record, the
 * word tables for the enumerations, and the two path helpers. config_dir is derived from
 * XDG_CONFIG_HOME and HOME. output_dir returns a set output.dir as is and otherwise asks an
 * external program for the VIDEOS folder, falling back to HOME plus Videos. The output_dir tests
 * run small shell scripts written into a temporary folder in place of that program, which controls
 * its output, exit status, open descriptors and run time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/config.hpp"
#include "support/support.hpp"

using namespace morvish;
using morvish::test::ScopedEnv;
using morvish::test::TempDir;

// The template must be 2217 bytes in 64 lines and end in a newline. No line may start or end with
// a space or contain a tab or carriage return. A line is counted only at its newline, so the
// back() check ensures that no text after the last newline goes unchecked.
TEST(ConfigTemplate, ShapeOfTheText) {
    std::string_view t = CONFIG_TEMPLATE;
    EXPECT_EQ(t.size(), 2217u);
    EXPECT_EQ(t.back(), '\n');
    size_t lines = 0, start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\n')
            continue;
        std::string_view line = t.substr(start, i - start);
        ++lines;
        if (!line.empty()) {
            EXPECT_NE(line.front(), ' ') << line;
            EXPECT_NE(line.back(), ' ') << line;
        }
        EXPECT_EQ(line.find_first_of("\t\r"), std::string_view::npos) << line;
        start = i + 1;
    }
    EXPECT_EQ(lines, 64u);
    // Two exact lines must stay in the template: the compositor binding hint and the filename
    // line, whose value matches the default record.
    EXPECT_NE(t.find("# `morvish save short` in the compositor instead, in Hyprland: bind = ALT, "
                     "F10, exec, morvish save\n"),
              std::string_view::npos);
    EXPECT_NE(t.find("filename = \"morvish_%Y-%m-%d_%H-%M-%S\"\n"), std::string_view::npos);
}

TEST(ConfigDefaults, RecordMatchesTable) {
    Config c = default_config();
    EXPECT_FALSE(c.general.start_with_windows);
    EXPECT_EQ(c.hotkeys, default_hotkeys());
    EXPECT_EQ(c.hotkeys.save, "Alt+F10");
    EXPECT_EQ(c.hotkeys.save_short, "Alt+F9");
    EXPECT_EQ(c.output, default_output());
    // 25 is the length of the default pattern morvish_%Y-%m-%d_%H-%M-%S: 8 characters for the
    // prefix, 8 for the date, 1 for the underscore and 8 for the time.
    EXPECT_EQ(c.output.filename.size(), 25u);
    EXPECT_EQ(c.backlog.seconds, 120u);
    EXPECT_EQ(c.backlog.short_clip_length, 30u);
    EXPECT_EQ(c.video.fps, 60u);
    EXPECT_EQ(c.video.bitrate_mbit, 20u);
    EXPECT_TRUE(c.video.cursor);
    EXPECT_EQ(c.audio.tracks, Tracks::Mixed);
    EXPECT_EQ(c.audio.mic_noise_reduction, NoiseReduction::Low);
    EXPECT_EQ(c.audio.bitrate_kbit, 192u);
    EXPECT_EQ(c.notify.volume, 15u);
    EXPECT_EQ(static_cast<int>(NoiseReduction::Max), 4);
    EXPECT_EQ(noise_reduction_text(NoiseReduction::Medium), "medium");
}

// Words must match exactly, so capitals, a leading space or an empty word are refused. The refusal
// quotes the word given and lists every accepted word. With two accepted words the list reads "`a`
// or `b`", and join_expected with one word gives just that word in backticks.
TEST(ParseCodec, WordsAndMessages) {
    struct Case {
        const char* word;
        std::optional<Codec> codec;
    };
    const Case cases[] = {
        {"auto", Codec::Auto}, {"h264", Codec::H264}, {"hevc", Codec::Hevc}, {"av1", Codec::Av1},
        {"H264", {}},          {"Auto", {}},          {" av1", {}},          {"", {}}};
    for (const auto& c : cases) {
        auto r = parse_codec(c.word);
        if (c.codec) {
            ASSERT_TRUE(r.ok()) << c.word;
            EXPECT_EQ(*r, *c.codec);
        } else {
            ASSERT_FALSE(r.ok()) << c.word;
            EXPECT_EQ(r.error().to_string(),
                      fmt::format("unknown variant `{}`, expected one of `auto`, `h264`, "
                                  "`hevc`, `av1`",
                                  c.word));
        }
    }
    EXPECT_EQ(encoder_from_text("x").error().to_string(),
              "unknown variant `x`, expected one of `auto`, `amf`, `nvenc`, `qsv`");
    EXPECT_EQ(tracks_from_text("Mixed").error().to_string(),
              "unknown variant `Mixed`, expected `mixed` or `separate`");
    EXPECT_EQ(join_expected({"only"}), "`only`");
}

// An empty or absent XDG_CONFIG_HOME falls back to HOME plus .config, dropping a trailing slash
// from HOME. A set value is used as given, with a trailing slash dropped, even when relative. With
// neither variable set, the result is the relative path .config/morvish.
TEST(ConfigDir, EnvironmentRules) {
    struct Case {
        std::optional<std::string> xdg, home;
        const char* expected;
    };
    const Case cases[] = {
        {"", "/home/u", "/home/u/.config/morvish"},
        {"/x/", "/home/u", "/x/morvish"},
        {"rel", "/home/u", "rel/morvish"},
        {std::nullopt, std::nullopt, ".config/morvish"},
        {std::nullopt, "/home/u/", "/home/u/.config/morvish"},
    };
    for (const auto& c : cases) {
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv h("HOME", c.home);
        EXPECT_EQ(config_dir(), c.expected);
    }
}

namespace {
// A stand-in for xdg-user-dir that prints `output` and exits with `status`.
std::string fake_user_dir(const TempDir& dir, const std::string& output, int status) {
    // The script exits with status 9 for any argument other than VIDEOS, prints output with no
    // newline added, writes noise to standard error, and exits with status. output is placed
    // inside single quotes, so it must not contain one.
    std::string path = dir.file("xdg-user-dir");
    morvish::test::write_script(path, "[ \"$1\" = VIDEOS ] || exit 9\nprintf '%s' '" + output +
                                          "'\necho noise >&2\nexit " + std::to_string(status) +
                                          "\n");
    return path;
}
}  // namespace

// A set output.dir is returned untouched, even with a tilde. When it is empty, the program's
// standard output is trimmed of white space and its path normalised. The answer is kept only when
// the exit status is 0, it is not empty and it differs from HOME, and then morvish is appended.
// Otherwise the result is HOME plus Videos/morvish, or the relative Videos/morvish when HOME is
// unset.
TEST(OutputDir, RulesAndFallBacks) {
    TempDir tmp;
    Config c;
    c.output.dir = "~/clips";
    EXPECT_EQ(output_dir(c), "~/clips");
    c.output.dir = "/data/clips";
    EXPECT_EQ(output_dir(c), "/data/clips");
    c.output.dir.clear();

    struct Case {
        std::string output;
        int status;
        std::optional<std::string> home;
        const char* expected;
    };
    const Case cases[] = {
        {"/home/u/Videos\n", 0, "/home/u", "/home/u/Videos/morvish"},
        {"  /home/u/Films \n", 0, "/home/u", "/home/u/Films/morvish"},
        {"/home/u/", 0, "/home/u", "/home/u/Videos/morvish"},
        {"/home//u/.", 0, "/home/u", "/home/u/Videos/morvish"},
        {"/home/u\n", 0, "/home/u/", "/home/u/Videos/morvish"},
        {"/home/u/Videos\n", 1, "/home/u", "/home/u/Videos/morvish"},
        {" \n\t", 0, "/home/u", "/home/u/Videos/morvish"},
        {"/v\n", 1, std::nullopt, "Videos/morvish"},
    };
    for (const auto& k : cases) {
        ScopedEnv h("HOME", k.home);
        std::string prog = fake_user_dir(tmp, k.output, k.status);
        EXPECT_EQ(output_dir_with(c, prog), k.expected) << k.output;
    }
    ScopedEnv h("HOME", "/home/u");
    // A program that cannot be run at all also gives the HOME fall-back rather than an error.
    EXPECT_EQ(output_dir_with(c, tmp.file("missing-program")), "/home/u/Videos/morvish");
}

// The lookup gets the standard descriptors and nothing else of this process.
TEST(OutputDir, TheLookupGetsTheStandardDescriptorsOnly) {
    // descriptor_probe makes the script record its open descriptors into listing. handed stays
    // open in this process during the call, yet the child must see only descriptors 0, 1 and 2,
    // with standard input on /dev/null.
    TempDir tmp;
    Config c;
    const std::string prog = tmp.file("user-dir"), listing = tmp.file("fds");
    morvish::test::write_script(prog, morvish::test::descriptor_probe(listing) + "echo /media/v\n");
    morvish::test::InheritedDescriptor handed(tmp.file("handed-down"));
    EXPECT_EQ(output_dir_with(c, prog), "/media/v/morvish");
    auto fds = morvish::test::probed_descriptors(listing);
    EXPECT_EQ(morvish::test::descriptor_numbers(fds), (std::vector<int>{0, 1, 2}))
        << morvish::test::descriptor_lines(fds);
    EXPECT_EQ(fds[0], "/dev/null");
}

// The lookup runs on the controller: a child that is slow, talkative or stuck must not hold it.
TEST(OutputDir, ChildrenThatFloodHangOrOverflowGiveTheFolderOrTheFallBackInTime) {
    // Each call must finish within 4 seconds. Standard error that is read alongside the answer
    // lets the talkative child finish with its folder. A child that prints an answer but has not
    // exited in time, or whose output never ends, yields the HOME fall-back.
    TempDir tmp;
    Config c;
    ScopedEnv h("HOME", "/home/u");
    struct Case {
        const char* name;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        // 1 MiB on standard error before and after the answer: far past a pipe's buffer.
        {"talkative", "head -c 1048576 /dev/zero >&2; echo /media/v; head -c 1048576 /dev/zero >&2",
         "/media/v/morvish"},
        {"stuck", "echo /media/v; exec sleep 30", "/home/u/Videos/morvish"},
        {"stuck with the pipes closed", "echo /media/v; exec sleep 30 >/dev/null 2>&1",
         "/home/u/Videos/morvish"},
        {"endless", "exec cat /dev/zero", "/home/u/Videos/morvish"},
    };
    for (const auto& k : cases) {
        // Every case reuses the same path, and the old script is unlinked first so the new one is
        // written fresh.
        const std::string prog = tmp.file("user-dir");
        ::unlink(prog.c_str());
        morvish::test::write_script(prog, k.body);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(output_dir_with(c, prog), k.expected) << k.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << k.name;
    }
}
