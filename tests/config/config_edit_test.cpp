#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <functional>
#include <string>

#include "base/logging.hpp"
#include "config/config.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The text with the first occurrence of `part` removed.
std::string without(std::string_view text, std::string_view part) {
    std::string out(text);
    const size_t at = out.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    if (at != std::string::npos)
        out.erase(at, part.size());
    return out;
}

// One key set in a text, and the text it must give.
struct EditCase {
    std::string text, section, key, value, expected;
};

template <size_t N>
void expect_edits(const EditCase (&cases)[N]) {
    for (const auto& c : cases) {
        EXPECT_EQ(set_config_key(c.text, c.section, c.key, c.value), c.expected) << c.text;
    }
}

TEST(SetConfigKey, EditsLineByLine) {
    const EditCase cases[] = {
        {"", "video", "fps", "60", "\n[video]\nfps = 60\n"},
        {"[audio]\nmic = true\n", "video", "fps", "60",
         "[audio]\nmic = true\n\n[video]\nfps = 60\n"},
        // A section without the key: directly under its header.
        {"[video]\nwidth = 0\nheight = 0\n", "video", "fps", "30",
         "[video]\nfps = 30\nwidth = 0\nheight = 0\n"},
        // The whole old line goes: indentation, spacing, trailing comment.
        {"# top\n[video]\n  fps=30 # mine\ncursor = true\n", "video", "fps", "60",
         "# top\n[video]\nfps = 60\ncursor = true\n"},
        // Another section's line and commented-out lines stay.
        {"[audio]\nfps = 1\n[video]\n# fps = 30\n", "video", "fps", "60",
         "[audio]\nfps = 1\n[video]\nfps = 60\n# fps = 30\n"},
        // Headers with blanks inside or a comment after them.
        {"[ video ] # screen\nfps = 1\n", "video", "fps", "2", "[ video ] # screen\nfps = 2\n"},
        // Letter case counts.
        {"[Video]\nFPS = 1\n", "video", "fps", "2", "[Video]\nFPS = 1\n\n[video]\nfps = 2\n"},
        // Line ends: CRLF becomes LF, a final line feed is added, a final empty line stays.
        {"[video]\r\nfps = 30\r\nwidth = 0\r\n", "video", "fps", "60",
         "[video]\nfps = 60\nwidth = 0\n"},
        {"[video]\nfps = 30", "video", "fps", "60", "[video]\nfps = 60\n"},
        {"[video]\nfps = 30\n\n", "video", "fps", "60", "[video]\nfps = 60\n\n"},
        // Texts that do not read are edited by the line rules alone: the first key line of a
        // matching section is replaced; otherwise the key goes under the last matching header.
        {"[video]\nfps = 1\n[video]\nfps = 2\n", "video", "fps", "3",
         "[video]\nfps = 3\n[video]\nfps = 2\n"},
        {"[video]\nwidth = 1\n[audio]\n[video]\nx = \n", "video", "fps", "3",
         "[video]\nwidth = 1\n[audio]\n[video]\nfps = 3\nx = \n"},
        // Doubled brackets name another table.
        {"[[video]]\nfps = \n", "video", "fps", "3", "[[video]]\nfps = \n\n[video]\nfps = 3\n"},
    };
    expect_edits(cases);
}

TEST(SetConfigKey, SeesThroughMultiLineValuesAndQuotedNames) {
    const EditCase cases[] = {
        // A header and a key line inside a multi-line string belong to the string.
        {"[hotkeys]\nsave = \"\"\"\n[video]\nfps = 1\"\"\"\n[video]\nfps = 30\n", "video", "fps",
         "60", "[hotkeys]\nsave = \"\"\"\n[video]\nfps = 1\"\"\"\n[video]\nfps = 60\n"},
        {"[hotkeys]\nsave = '''\n[audio]'''\n", "audio", "mic", "true",
         "[hotkeys]\nsave = '''\n[audio]'''\n\n[audio]\nmic = true\n"},
        // A line of a multi-line array that looks like a header does not end the section.
        {"[notify]\nsound_file = [\n[1],\n]\nvolume = 5\n", "notify", "volume", "10",
         "[notify]\nsound_file = [\n[1],\n]\nvolume = 10\n"},
        // A replaced multi-line value goes with all its lines.
        {"[notify]\nsound_file = \"\"\"\nvolume = 3\n\"\"\"\nvolume = 1\n", "notify", "sound_file",
         "1", "[notify]\nsound_file = 1\nvolume = 1\n"},
        // Quoted keys and headers name the same key and table as bare ones.
        {"[video]\n\"fps\" = 30\n", "video", "fps", "60", "[video]\nfps = 60\n"},
        {"[video]\n'fps' = 30\n", "video", "fps", "60", "[video]\nfps = 60\n"},
        {"[\"video\"]\nfps = 30\n", "video", "fps", "60", "[\"video\"]\nfps = 60\n"},
        {"[ 'vid\\eo' ]\nfps = 30\n", "video", "fps", "60",
         "[ 'vid\\eo' ]\nfps = 30\n\n[video]\nfps = 60\n"},
        {"[\"vid\\u0065o\"]\n", "video", "fps", "60", "[\"vid\\u0065o\"]\nfps = 60\n"},
    };
    expect_edits(cases);
}

TEST(SetConfigKey, SectionsInOtherFormsStillRead) {
    struct Case {
        std::string text, section, key, value;
        std::function<void(Config&)> expect;
    };
    const Case cases[] = {
        {"video = { fps = 30, width = 1280, height = 720 }\n", "video", "fps", "50",
         [](Config& c) {
             c.video.fps = 50;
             c.video.width = 1280;
             c.video.height = 720;
         }},
        {"# mine\nvideo.fps = 30\nvideo.cursor = false\n", "video", "fps", "50",
         [](Config& c) {
             c.video.fps = 50;
             c.video.cursor = false;
         }},
        // Written out anew with the numbers the reader's own formatter cannot count.
        {"video = { fps = 30 }\n[notify]\nsound_file = [inf, nan, 1e-300, "
         "-9223372036854775808, 1979-05-27T07:32:00.5-07:00, { 'a b' = [] }]\n",
         "video", "fps", "50", [](Config& c) { c.video.fps = 50; }},
        {"backlog = [60, 20]\n", "backlog", "seconds", "90",
         [](Config& c) {
             c.backlog.seconds = 90;
             c.backlog.short_clip_length = 20;
         }},
        {"audio = { mic = true }\n", "audio", "mic_device", "\"USB \\\"Mic\\\"\"",
         [](Config& c) { c.audio.mic_device = "USB \"Mic\""; }},
    };
    for (const auto& c : cases) {
        const std::string edited = set_config_key(c.text, c.section, c.key, c.value);
        auto r = parse_config(edited);
        ASSERT_TRUE(r.ok()) << edited << r.error().message();
        Config expected = default_config();
        c.expect(expected);
        EXPECT_EQ(*r, expected) << edited;
    }
    // A text that reads as TOML and has no place for the key is left as it is.
    EXPECT_EQ(set_config_key("video = 5\n", "video", "fps", "1"), "video = 5\n");
    EXPECT_EQ(set_config_key("[[video]]\r\n", "video", "fps", "1"), "[[video]]\n");
}

TEST(SetConfigKey, EditsOfTheTemplateReadBack) {
    const std::string text =
        set_config_keys(CONFIG_TEMPLATE, {{"backlog", "seconds", "300"},
                                          {"audio", "mic", "false"},
                                          {"audio", "mic_device", toml_string("Mic \"A\" \\ B")},
                                          {"general", "start_with_windows", "true"},
                                          {"audio", "mic", "true"}});
    auto r = parse_config(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Config expected = default_config();
    expected.backlog.seconds = 300;
    expected.audio.mic_device = "Mic \"A\" \\ B";
    expected.general.start_with_windows = true;
    EXPECT_EQ(*r, expected);
    // Only the edited lines changed; every comment and blank line is kept.
    std::string back = text;
    back.replace(back.find("seconds = 300"), 13, "seconds = 120");
    back.replace(back.find("start_with_windows = true"), 25, "start_with_windows = false");
    back.replace(back.find("mic_device = \"Mic"), 29, "mic_device = \"\"");
    EXPECT_EQ(back, std::string(CONFIG_TEMPLATE));
}

TEST(TomlString, EscapesBackslashAndQuoteOnly) {
    EXPECT_EQ(toml_string("Mic \"A\" \\ B"), "\"Mic \\\"A\\\" \\\\ B\"");
    EXPECT_EQ(toml_string("tab\tand é"), "\"tab\tand é\"");
    EXPECT_EQ(toml_string(""), "\"\"");
    // Control characters still give a string that reads back as the same text.
    for (const std::string& name : {std::string("a\nb\rc\x01\x1f\x7f"), std::string("\\\"\n")}) {
        auto r = parse_config("[audio]\nmic_device = " + toml_string(name) + "\n");
        ASSERT_TRUE(r.ok()) << toml_string(name) << r.error().message();
        EXPECT_EQ(r->audio.mic_device, name);
    }
}

TEST(ReadConfigText, GivesTheTextOrTheTemplate) {
    TempDir dir;
    write_file(dir.file("c.toml"), "[video]\r\nfps = 1");
    ::mkdir(dir.file("folder").c_str(), 0755);
    auto text = read_config_text(dir.file("c.toml"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "[video]\r\nfps = 1");
    auto missing = read_config_text(dir.file("missing.toml"));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, std::string(CONFIG_TEMPLATE));
    auto folder = read_config_text(dir.file("folder"));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

class AddNewEntries : public ::testing::Test {
  protected:
    void SetUp() override { init_logging(log_path()); }
    void TearDown() override { init_logging(""); }
    std::string log_path() const { return dir_.file("morvish.log"); }
    std::string path() const { return dir_.file("config.toml"); }
    // What the call left in the file, and the log lines it wrote.
    std::pair<std::string, std::string> run(const std::string& text) {
        write_file(path(), text);
        write_file(log_path(), "");
        add_new_config_entries(path());
        return {read_file(path()), read_file(log_path())};
    }

    TempDir dir_;
};

TEST_F(AddNewEntries, RestoresTheTemplatesMissingKeysWithTheirComments) {
    const std::string t(CONFIG_TEMPLATE);
    const std::string no_notify = t.substr(0, t.find("\n\n[notify]") + 1);
    const std::string cases[] = {
        no_notify,
        without(t, "# Record the mouse pointer.\ncursor = true\n"),
        without(t, "height = 0\n"),
        without(t,
                "# Start morvish when the user logs in, by an entry in ~/.config/autostart. "
                "The key has its Windows name.\nstart_with_windows = false\n"),
    };
    for (const auto& text : cases) {
        auto [after, log] = run(text);
        EXPECT_EQ(after, t) << text;
        EXPECT_NE(log.find("[INFO] configuration: new entries added to " + path() + "\n"),
                  std::string::npos)
            << log;
    }
    // A missing [notify] goes to the end with a blank line before it, in the template's order.
    EXPECT_EQ(run(no_notify).first.substr(no_notify.size()),
              "\n[notify]\n# Confirm a saved clip by sound and by notification.\nsound = true\n"
              "toast = true\n# Volume of the sound in percent, 0 to 100.\nvolume = 15\n");
}

TEST_F(AddNewEntries, InsertsAfterTheKeyFoundBeforeItInTheUsersOwnLayout) {
    // The user's order, comments and values stay; new keys follow the last one found.
    const std::string text =
        "[backlog]\r\nshort_clip_length = 20 # mine\r\n\r\n[video]\nheight = 720\n"
        "width = 1280\n";
    auto [after, log] = run(text);
    const std::string expected_head =
        "[backlog]\n"
        "# Length of a clip in seconds, 10 to 600. Memory use is about bitrate_mbit * seconds / 8 "
        "MB.\n"
        "seconds = 120\n"
        "short_clip_length = 20 # mine\n"
        "\n"
        "[video]\n"
        "# Not used on Linux: the screen cast portal asks for the monitor. \"Choose monitor\" in "
        "the menu asks again.\n"
        "monitor = 0\n"
        "height = 720\n"
        "width = 1280\n"
        // height was found before width, so the walk's anchor is the width line.
        "fps = 60\n";
    EXPECT_EQ(after.substr(0, expected_head.size()), expected_head);
    auto r = parse_config(after);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Config expected = default_config();
    expected.backlog.short_clip_length = 20;
    expected.video.width = 1280;
    expected.video.height = 720;
    EXPECT_EQ(*r, expected);
    // Everything is there now: a second run changes nothing and logs nothing.
    auto [again, log2] = run(after);
    EXPECT_EQ(again, after);
    EXPECT_EQ(log2, "");
}

TEST_F(AddNewEntries, LeavesFilesAloneThatAreCompleteOrDoNotRead) {
    const std::string t(CONFIG_TEMPLATE);
    const std::string cases[] = {
        t,
        // Complete with other line ends and order: not rewritten.
        "[video]\r\n" + t.substr(t.find("monitor"), t.find("\n[audio]") - t.find("monitor")) +
            t.substr(0, t.find("[video]")) + t.substr(t.find("[audio]")),
        // Undefined key, syntax error, wrong kind: untouched even with keys missing.
        "[video]\nfpss = 1\n",
        "[video\n",
        "[video]\nfps = '1'\n",
        // A section kept as an inline table cannot take a header: left as written.
        "video = { fps = 30 }\n",
    };
    for (const auto& text : cases) {
        auto [after, log] = run(text);
        EXPECT_EQ(after, text);
        EXPECT_EQ(log, "") << text;
    }
    // A missing file is not created.
    add_new_config_entries(dir_.file("none.toml"));
    struct stat st {};
    EXPECT_NE(::stat(dir_.file("none.toml").c_str(), &st), 0);
}

TEST_F(AddNewEntries, AFailedWriteIsLoggedAndKeepsTheOldText) {
    // A file size limit makes the write fail even for root; it runs in a child process.
    const std::string text = "[video]\nfps = 30\n";
    write_file(path(), text);
    write_file(log_path(), "");
    auto limited_run = [this] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        add_new_config_entries(path());
        std::_Exit(0);
    };
    EXPECT_EXIT(limited_run(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(path()), text);
    EXPECT_NE(
        read_file(log_path())
            .find("[WARN] configuration: new entries not added: File too large (os error 27)"),
        std::string::npos)
        << read_file(log_path());
    // No temporary file is left beside it.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

TEST(WriteConfigText, ReplacesTheTargetOfALinkAndKeepsItsMode) {
    TempDir dir;
    write_file(dir.file("real.toml"), "old\n");
    ::chmod(dir.file("real.toml").c_str(), 0600);
    ASSERT_EQ(::symlink("real.toml", dir.file("config.toml").c_str()), 0);
    ASSERT_TRUE(write_config_text(dir.file("config.toml"), "new\n").ok());
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("config.toml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir.file("real.toml")), "new\n");
    ASSERT_EQ(::stat(dir.file("real.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto err = write_config_text(dir.file("no/such/config.toml"), "x");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message(), "No such file or directory (os error 2)");
}

// The reader skips a byte-order mark before the first header; the editors must see that header
// too, or an edit would add a second [general] and the file would be rewritten without comments.
TEST(ByteOrderMark, EditsAndNewEntriesWorkOnTheLinesAfterIt) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string t(CONFIG_TEMPLATE);
    const std::string body = t.substr(t.find("[general]"));
    const std::string text = bom + body;
    ASSERT_TRUE(parse_config(text).ok());
    const std::string edited = set_config_key(text, "general", "start_with_windows", "true");
    EXPECT_EQ(edited, bom + set_config_key(body, "general", "start_with_windows", "true"));
    EXPECT_NE(edited.find("# Start morvish when the user logs in"), std::string::npos);
    auto read = parse_config(edited);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_TRUE(read->general.start_with_windows);

    const std::string missing = bom + without(body, "# Record the mouse pointer.\ncursor = true\n");
    EXPECT_EQ(add_new_config_entries_to_text(missing), std::optional<std::string>(text));
}

}  // namespace
}  // namespace morvish
