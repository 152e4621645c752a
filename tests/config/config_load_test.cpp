/*
 * Tests load_config, validate_config and config_file_error against files in a fresh temporary
 * folder. load_config returns a record and a list of warnings. A missing file is created from
 * CONFIG_TEMPLATE, together with any missing folders. A file that cannot be opened, decoded or
 * parsed leaves the defaults in place, gives exactly one warning, and is left untouched on disk.
 * validate_config corrects fields in place and returns one message per correction, and load_config
 * runs it on whatever it reads. config_file_error reads and parses like load_config but creates
 * nothing, and returns std::nullopt when the file can be applied.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

using Warnings = std::vector<std::string>;

// The first call must create both missing folders a and b and write the template byte for byte.
// The second call then reads the file just written, which shows that the template parses to
// exactly the defaults and passes validation without a warning.
TEST(LoadConfig, MissingFileInMissingFolderGetsTheTemplate) {
    TempDir dir;
    const std::string path = dir.path() + "/a/b/config.toml";
    auto first = load_config(path);
    EXPECT_EQ(first.config, default_config());
    EXPECT_EQ(first.warnings, Warnings{});
    EXPECT_EQ(read_file(path), std::string(CONFIG_TEMPLATE));
    // 2217 is the same template size pinned in the model tests, so any edit to the template text
    // fails here as well as there.
    EXPECT_EQ(read_file(path).size(), 2217u);
    // The parent folder must exist as a real directory, not merely as a path that the write
    // happened to accept.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    auto again = load_config(path);
    EXPECT_EQ(again.config, default_config());
    EXPECT_EQ(again.warnings, Warnings{});
}

// A regular file named plain sits where a folder is needed, so neither a config directly under it
// nor one in a nested sub folder can be created. Both shapes must still return the defaults with
// exactly one warning.
TEST(LoadConfig, FolderThatCannotBeCreated) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    for (const std::string& path :
         {dir.file("plain") + "/config.toml", dir.file("plain") + "/sub/config.toml"}) {
        auto loaded = load_config(path);
        EXPECT_EQ(loaded.config, default_config());
        ASSERT_EQ(loaded.warnings.size(), 1u) << path;
        // rfind with start position 0 matches only at the beginning, so this asserts that the
        // warning starts with the path followed by a colon and a space. The next check asserts
        // that some reason text follows that prefix.
        EXPECT_EQ(loaded.warnings[0].rfind(path + ": ", 0), 0u) << loaded.warnings[0];
        EXPECT_GT(loaded.warnings[0].size(), path.size() + 2);
    }
}

// Each file fails, or not, at a different stage: empty text reads as the defaults with no warning,
// the folder fails at open, the single non-UTF-8 byte fails at decoding, the misspelt key fails at
// parsing, and the unclosed section header fails as syntax.
TEST(LoadConfig, UnreadableAndMalformedFilesGiveDefaultsAndOneWarning) {
    TempDir dir;
    write_file(dir.file("empty.toml"), "");
    write_file(dir.file("latin1.toml"), "[hotkeys]\nsave = \"\xe9\"\n");
    write_file(dir.file("unknown.toml"), "[video]\nfps = 30\nfpss = 30\n");
    write_file(dir.file("broken.toml"), "[video\n");
    ::mkdir(dir.file("folder.toml").c_str(), 0755);

    EXPECT_EQ(load_config(dir.file("empty.toml")).warnings, Warnings{});
    EXPECT_EQ(load_config(dir.file("folder.toml")).warnings,
              Warnings{dir.file("folder.toml") + ": Is a directory (os error 21)"});
    EXPECT_EQ(load_config(dir.file("latin1.toml")).warnings,
              Warnings{dir.file("latin1.toml") + ": stream did not contain valid UTF-8"});
    // A parse failure is reported with the reader's message alone and no path prefix, unlike the
    // open and decode failures above.
    EXPECT_EQ(load_config(dir.file("unknown.toml")).warnings,
              Warnings{"unknown field `fpss`, expected one of `monitor`, `width`, `height`, `fps`, "
                       "`codec`, `encoder`, `bitrate_mbit`, `cursor`"});
    auto broken = load_config(dir.file("broken.toml"));
    ASSERT_EQ(broken.warnings.size(), 1u);
    // A syntax warning must not mention a line, so the reader's position details are gone before
    // the warning is built.
    EXPECT_EQ(broken.warnings[0].find("line"), std::string::npos) << broken.warnings[0];
    // Every failing file, whatever the stage, falls back to the whole default record rather than a
    // partly read one.
    for (const char* name : {"unknown.toml", "broken.toml", "folder.toml", "latin1.toml"}) {
        EXPECT_EQ(load_config(dir.file(name)).config, default_config()) << name;
    }
    // A file that does not read is never replaced.
    EXPECT_EQ(read_file(dir.file("broken.toml")), "[video\n");
}

// Each case edits a default record, lists the warnings validate_config must return in order, and
// describes the corrected record as an edit applied to the found record. Fields that a case does
// not touch must therefore come out unchanged.
TEST(ValidateConfig, CorrectsAndReports) {
    struct Case {
        std::function<void(Config&)> set;  // the value found
        Warnings warnings;
        std::function<void(Config&)> fixed;  // the value used (applied to the found record)
    };
    // Integer fields are clamped to the nearer end of their range: seconds 601 becomes 600 and 0
    // becomes 10, while the ends 10 and 600 themselves pass silently. mic_gain_db outside -40 to
    // 40 is reset to 0 instead. Large values are printed in full digits and infinity as -inf. An
    // unsupported encoder becomes auto. A filename that is empty, ends in a bare % or uses an
    // unknown directive such as %q is replaced by the default pattern, while colons, slashes and
    // angle brackets pass.
    const Case cases[] = {
        {[](Config& c) { c.backlog.seconds = 0; },
         {"backlog.seconds = 0 is outside 10 to 600, 10 is used"},
         [](Config& c) { c.backlog.seconds = 10; }},
        {[](Config& c) { c.backlog.seconds = 601; },
         {"backlog.seconds = 601 is outside 10 to 600, 600 is used"},
         [](Config& c) { c.backlog.seconds = 600; }},
        {[](Config& c) { c.backlog.seconds = 10; }, {}, [](Config&) {}},
        {[](Config& c) { c.backlog.seconds = 600; }, {}, [](Config&) {}},
        {[](Config& c) { c.backlog.short_clip_length = 500; }, {}, [](Config&) {}},
        {[](Config& c) { c.backlog.short_clip_length = 4; },
         {"backlog.short_clip_length = 4 is outside 5 to 600, 5 is used"},
         [](Config& c) { c.backlog.short_clip_length = 5; }},
        {[](Config& c) { c.video.fps = 0; },
         {"video.fps = 0 is outside 1 to 240, 1 is used"},
         [](Config& c) { c.video.fps = 1; }},
        {[](Config& c) { c.video.fps = 241; },
         {"video.fps = 241 is outside 1 to 240, 240 is used"},
         [](Config& c) { c.video.fps = 240; }},
        {[](Config& c) { c.video.bitrate_mbit = 0; },
         {"video.bitrate_mbit = 0 is outside 1 to 300, 1 is used"},
         [](Config& c) { c.video.bitrate_mbit = 1; }},
        {[](Config& c) { c.audio.bitrate_kbit = 63; },
         {"audio.bitrate_kbit = 63 is outside 64 to 320, 64 is used"},
         [](Config& c) { c.audio.bitrate_kbit = 64; }},
        {[](Config& c) { c.audio.bitrate_kbit = 321; },
         {"audio.bitrate_kbit = 321 is outside 64 to 320, 320 is used"},
         [](Config& c) { c.audio.bitrate_kbit = 320; }},
        {[](Config& c) { c.notify.volume = 101; },
         {"notify.volume = 101 is outside 0 to 100, 100 is used"},
         [](Config& c) { c.notify.volume = 100; }},
        {[](Config& c) { c.notify.volume = 0; }, {}, [](Config&) {}},
        {[](Config& c) { c.video.width = 1920; },
         {"video size 1920x0 is not valid, the monitor size is used"},
         [](Config& c) { c.video.width = 0; }},
        {[](Config& c) { c.video.height = 1080; },
         {"video size 0x1080 is not valid, the monitor size is used"},
         [](Config& c) { c.video.height = 0; }},
        {[](Config& c) {
             // 8192 on both sides is the largest size accepted. A size is kept only when both
             // sides are zero, or both are nonzero and neither exceeds 8192. Any other size sets
             // both sides to zero.
             c.video.width = 8192;
             c.video.height = 8192;
         },
         {},
         [](Config&) {}},
        {[](Config& c) {
             // Here both sides are reset even though 1080 alone is in range.
             c.video.width = 8193;
             c.video.height = 1080;
         },
         {"video size 8193x1080 is not valid, the monitor size is used"},
         [](Config& c) {
             c.video.width = 0;
             c.video.height = 0;
         }},
        {[](Config& c) { c.video.width = 8193; },
         {"video size 8193x0 is not valid, the monitor size is used"},
         [](Config& c) { c.video.width = 0; }},
        {[](Config& c) { c.audio.mic_gain_db = 40.0f; }, {}, [](Config&) {}},
        {[](Config& c) { c.audio.mic_gain_db = -40.0f; }, {}, [](Config&) {}},
        {[](Config& c) { c.audio.mic_gain_db = 40.5f; },
         {"audio.mic_gain_db = 40.5 is outside -40 to 40, 0 is used"},
         [](Config& c) { c.audio.mic_gain_db = 0.0f; }},
        {[](Config& c) { c.audio.mic_gain_db = -50.0f; },
         {"audio.mic_gain_db = -50 is outside -40 to 40, 0 is used"},
         [](Config& c) { c.audio.mic_gain_db = 0.0f; }},
        {[](Config& c) { c.audio.mic_gain_db = 1e30f; },
         {"audio.mic_gain_db = 1000000000000000000000000000000 is outside -40 to 40, 0 is used"},
         [](Config& c) { c.audio.mic_gain_db = 0.0f; }},
        {[](Config& c) { c.audio.mic_gain_db = -std::numeric_limits<float>::infinity(); },
         {"audio.mic_gain_db = -inf is outside -40 to 40, 0 is used"},
         [](Config& c) { c.audio.mic_gain_db = 0.0f; }},
        {[](Config& c) { c.video.encoder = Encoder::Qsv; },
         {"video.encoder = \"qsv\" is not supported, auto is used"},
         [](Config& c) { c.video.encoder = Encoder::Auto; }},
        {[](Config& c) { c.video.encoder = Encoder::Nvenc; }, {}, [](Config&) {}},
        {[](Config& c) { c.output.filename = ""; },
         {"output.filename = \"\" is not valid, the default is used"},
         [](Config& c) { c.output.filename = "morvish_%Y-%m-%d_%H-%M-%S"; }},
        {[](Config& c) { c.output.filename = "clip_%"; },
         {"output.filename = \"clip_%\" is not valid, the default is used"},
         [](Config& c) { c.output.filename = "morvish_%Y-%m-%d_%H-%M-%S"; }},
        {[](Config& c) { c.output.filename = "clip %q"; },
         {"output.filename = \"clip %q\" is not valid, the default is used"},
         [](Config& c) { c.output.filename = "morvish_%Y-%m-%d_%H-%M-%S"; }},
        {[](Config& c) { c.output.filename = "at %H:%M on %Y/%m/%d <*>"; }, {}, [](Config&) {}},
        // Several faults: in the order of the steps, each seeing the corrected values.
        {[](Config& c) {
             // The fields are set here in reverse order, but the warnings follow the order of
             // validation: backlog first, then the video size, then the filename.
             c.output.filename = "";
             c.video.width = 1920;
             c.backlog.seconds = 5;
         },
         {"backlog.seconds = 5 is outside 10 to 600, 10 is used",
          "video size 1920x0 is not valid, the monitor size is used",
          "output.filename = \"\" is not valid, the default is used"},
         [](Config& c) {
             c.output.filename = "morvish_%Y-%m-%d_%H-%M-%S";
             c.video.width = 0;
             c.backlog.seconds = 10;
         }},
    };
    // checked starts as a copy of found because validate_config corrects its argument in place.
    // The streamed text names the first warning so that a failing case can be identified.
    for (const auto& c : cases) {
        Config found = default_config();
        c.set(found);
        Config expected = found;
        c.fixed(expected);
        Config checked = found;
        EXPECT_EQ(validate_config(checked), c.warnings);
        EXPECT_EQ(checked, expected) << (c.warnings.empty() ? "" : c.warnings[0]);
    }
}

// load_config validates what it reads. nan, inf and 1e39, which overflows float to infinity, all
// reset mic_gain_db to 0. The message spells not-a-number as NaN and infinity as inf.
TEST(LoadConfig, ValidatesWhatItReads) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string warning;
    };
    const Case cases[] = {
        {"[audio]\nmic_gain_db = nan\n", "audio.mic_gain_db = NaN is outside -40 to 40, 0 is used"},
        {"[audio]\nmic_gain_db = inf\n", "audio.mic_gain_db = inf is outside -40 to 40, 0 is used"},
        {"[audio]\nmic_gain_db = 1e39\n",
         "audio.mic_gain_db = inf is outside -40 to 40, 0 is used"},
        {"[backlog]\nseconds = 0\n", "backlog.seconds = 0 is outside 10 to 600, 10 is used"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("c.toml"), c.text);
        auto loaded = load_config(dir.file("c.toml"));
        EXPECT_EQ(loaded.warnings, Warnings{c.warning}) << c.text;
        // mic_gain_db is either corrected or left at its default, and seconds is either corrected
        // to 10 or left at 120, so both checks hold in every case.
        EXPECT_EQ(loaded.config.audio.mic_gain_db, 0.0f);
        EXPECT_GE(loaded.config.backlog.seconds, 10u);
        // Corrections live in the record only.
        EXPECT_EQ(read_file(dir.file("c.toml")), c.text);
    }
}

// ok.toml holds a value that validation would correct, yet it counts as applicable:
// config_file_error covers only opening, decoding and parsing. A parse fault such as the
// capitalised codec is returned as the reader's message without the path.
TEST(ConfigFileError, SaysWhetherTheFileCanBeApplied) {
    TempDir dir;
    write_file(dir.file("ok.toml"), "[backlog]\nseconds = 0\n");
    write_file(dir.file("bad.toml"), "[video]\ncodec = 'H264'\n");
    write_file(dir.file("latin1.toml"), "# \xe9\n");
    ::mkdir(dir.file("folder.toml").c_str(), 0755);

    // A missing file is not an error here, and unlike load_config this call must not create it.
    EXPECT_EQ(config_file_error(dir.file("missing.toml")), std::nullopt);
    EXPECT_FALSE(std::ifstream(dir.file("missing.toml")).good()) << "nothing is created";
    EXPECT_EQ(config_file_error(dir.file("ok.toml")), std::nullopt);
    EXPECT_EQ(config_file_error(dir.file("bad.toml")),
              "unknown variant `H264`, expected one of `auto`, `h264`, `hevc`, `av1`");
    EXPECT_EQ(config_file_error(dir.file("folder.toml")),
              dir.file("folder.toml") + ": Is a directory (os error 21)");
    EXPECT_EQ(config_file_error(dir.file("latin1.toml")),
              dir.file("latin1.toml") + ": stream did not contain valid UTF-8");
}

// A path that ends in "/" names a folder: one warning, and nothing is created.
TEST(LoadConfig, PathEndingInASlashCreatesNothing) {
    // The trailing slash names a folder, so load_config must neither create the folder myconf nor
    // write a file. The stat on the path without the slash must fail.
    TempDir dir;
    const std::string path = dir.path() + "/myconf/";
    auto loaded = load_config(path);
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_EQ(loaded.warnings, Warnings{path + ": Is a directory (os error 21)"});
    struct stat st {};
    EXPECT_NE(::stat((dir.path() + "/myconf").c_str(), &st), 0);
    // The file watch and the next apply see the same missing file, not a new folder.
    EXPECT_EQ(config_file_error(path), std::nullopt);
}

}  // namespace
}  // namespace morvish
