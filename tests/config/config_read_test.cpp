/*
 * Tests parse_config, which turns TOML text into a Config or an error whose message() is checked
 * word for word. The expected messages name the offending key, value or variant and list what was
 * accepted, and the constants below hold the lists that recur. The cases cover unknown keys,
 * values of the wrong kind, number ranges, the forms an enumeration may take, repeated keys,
 * syntax errors, non-ASCII text, defaults for absent parts, and the several shapes a section may
 * be given in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "config/config.hpp"

namespace morvish {
namespace {

const char* const kSections =
    "one of `general`, `hotkeys`, `output`, `backlog`, `video`, `audio`, `notify`";
const char* const kVideoKeys =
    "one of `monitor`, `width`, `height`, `fps`, `codec`, `encoder`, `bitrate_mbit`, `cursor`";
const char* const kCodecs = "one of `auto`, `h264`, `hevc`, `av1`";
// The noise reduction levels are listed in plain words without backticks, and faults on them read
// "invalid value" or "invalid type" rather than "unknown variant".
const char* const kLevels = "off, low, medium, high or max";

// Maps both outcomes to one string so that a case compares with a single EXPECT_EQ. Text that
// parses gives <read>, which no expected message equals, so such a case fails with a readable
// difference.
std::string message_of(const std::string& text) {
    auto r = parse_config(text);
    return r ? std::string("<read>") : r.error().message();
}

TEST(ParseConfig, FaultsGiveTheirMessage) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Suffix for faults on 32-bit unsigned fields such as fps. monitor is read as usize and
    // mic_gain_db as f32, so their messages end differently.
    const std::string u32 = ", expected u32";
    const Case cases[] = {
        // Undeclared keys and sections.
        {"fps = 30\n[video]\n", std::string("unknown field `fps`, expected ") + kSections},
        {"[Video]\n", std::string("unknown field `Video`, expected ") + kSections},
        {"[video]\nfpss = 30\n", std::string("unknown field `fpss`, expected ") + kVideoKeys},
        {"[video.extra]\n", std::string("unknown field `extra`, expected ") + kVideoKeys},
        {"[general]\nstart = true\n", "unknown field `start`, expected `start_with_windows`"},
        {"[hotkeys]\nSave = 'x'\n", "unknown field `Save`, expected `save` or `save_short`"},
        {"[output]\nfile = 'x'\n", "unknown field `file`, expected `dir` or `filename`"},
        {"[backlog]\nsecs = 1\n",
         "unknown field `secs`, expected `seconds` or `short_clip_length`"},
        {"[audio]\ngain = 1\n",
         "unknown field `gain`, expected one of `system`, `mic`, `mic_device`, `tracks`, "
         "`mic_gain_db`, `mic_noise_reduction`, `bitrate_kbit`"},
        {"[notify]\nsounds = 1\n",
         "unknown field `sounds`, expected one of `sound`, `toast`, `volume`, `sound_file`"},
        // Sections of the wrong kind.
        {"video = 5\n", "invalid type: integer `5`, expected struct Video"},
        {"general = 'x'\n", "invalid type: string \"x\", expected struct General"},
        {"notify = true\n", "invalid type: boolean `true`, expected struct Notify"},
        {"audio = 1.5\n", "invalid type: floating point `1.5`, expected struct Audio"},
        {"hotkeys = 2024-01-01\n",
         "unknown field `$__toml_private_datetime`, expected `save` or `save_short`"},
        {"backlog = [60, 'x']\n", "invalid type: string \"x\"" + u32},
        {"[[video]]\nfps = 1\n", "invalid type: map, expected usize"},
        // Numbers.
        {"[video]\nfps = \"60\"\n", "invalid type: string \"60\"" + u32},
        {"[video]\nfps = 60.0\n", "invalid type: floating point `60.0`" + u32},
        {"[video]\nfps = -1\n", "invalid value: integer `-1`" + u32},
        {"[video]\nfps = 4294967296\n", "invalid value: integer `4294967296`" + u32},
        {"[video]\nmonitor = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[video]\nmonitor = '0'\n", "invalid type: string \"0\", expected usize"},
        {"[audio]\nmic_gain_db = '3'\n", "invalid type: string \"3\", expected f32"},
        {"[audio]\nmic_gain_db = true\n", "invalid type: boolean `true`, expected f32"},
        // Descriptions of floats, strings, arrays, tables and datetimes.
        {"[video]\nfps = 1.5e3\n", "invalid type: floating point `1500.0`" + u32},
        {"[video]\nfps = 1e20\n", "invalid type: floating point `100000000000000000000.0`" + u32},
        {"[video]\nfps = 1e-7\n", "invalid type: floating point `0.0000001`" + u32},
        {"[video]\nfps = -0.0\n", "invalid type: floating point `-0.0`" + u32},
        {"[video]\nfps = inf\n", "invalid type: floating point `inf`" + u32},
        {"[video]\nfps = -inf\n", "invalid type: floating point `-inf`" + u32},
        {"[video]\nfps = nan\n", "invalid type: floating point `NaN`" + u32},
        {"[video]\nfps = \"a\\\"b\\\\c\\n\\u0001\\u0085\"\n",
         "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\\u{85}\"" + u32},
        {"[video]\nfps = [1]\n", "invalid type: sequence" + u32},
        {"[video]\nfps = { a = 1 }\n", "invalid type: map" + u32},
        {"[output]\ndir = 2024-01-01T10:00:00\n", "invalid type: map, expected a string"},
        {"[hotkeys]\nsave = 12:00:00\n", "invalid type: map, expected a string"},
        // Flags.
        {"[video]\ncursor = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
        {"[video]\ncursor = 1\n", "invalid type: integer `1`, expected a boolean"},
        // Enumerations.
        {"[video]\ncodec = \"H264\"\n", std::string("unknown variant `H264`, expected ") + kCodecs},
        {"[video]\ncodec = 1\n", "wanted string or table"},
        {"[video]\ncodec = ['hevc']\n", "wanted string or table"},
        {"[video]\ncodec = 2024-01-01\n", "wanted string or table"},
        {"[video]\ncodec = {}\n", "wanted exactly 1 element, found 0 elements"},
        {"[video]\ncodec = { hevc = {}, av1 = {} }\n",
         "wanted exactly 1 element, more than 1 element"},
        {"[video]\ncodec = { HEVC = {} }\n",
         std::string("unknown variant `HEVC`, expected ") + kCodecs},
        {"[video]\ncodec = { hevc = { a = 1 } }\n", "expected empty table"},
        {"[video]\ncodec = { hevc = [1] }\n", "expected empty array"},
        {"[video]\ncodec = { hevc = 1 }\n", "expected table, found integer"},
        {"[video]\nencoder = 'vaapi'\n",
         "unknown variant `vaapi`, expected one of `auto`, `amf`, `nvenc`, `qsv`"},
        {"[audio]\ntracks = \"both\"\n", "unknown variant `both`, expected `mixed` or `separate`"},
        {"[audio]\nmic_noise_reduction = \"Max\"\n",
         std::string("invalid value: string \"Max\", expected ") + kLevels},
        {"[audio]\nmic_noise_reduction = 2\n",
         std::string("invalid type: integer `2`, expected ") + kLevels},
        {"[audio]\nmic_noise_reduction = { max = {} }\n",
         std::string("invalid type: map, expected ") + kLevels},
        // Keys and tables given twice, in every form the reader knows.
        {"[video]\n[video]\n", "duplicate key"},
        {"[video]\nfps = 1\nfps = 2\n", "duplicate key"},
        {"video = { fps = 1 }\n[video]\n", "duplicate key"},
        {"video.fps = 1\n[video]\n", "duplicate key"},
        {"video = { fps = 1 }\nvideo.width = 2\n", "duplicate key"},
        {"[video]\nfps = 1\nfps.x = 2\n", "duplicate key"},
        // Several faults: one message; sections are examined in byte order of their names.
        {"[video]\nfps = 'a'\n[audio]\ntracks = 'x'\n",
         "unknown variant `x`, expected `mixed` or `separate`"},
    };
    // Only one fault is reported. In the last case the tracks fault wins although the fps fault
    // comes first in the text, because audio sorts before video.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(c.text), c.message) << c.text;
    }
}

// These syntax faults include an integer too large for the reader and a non-UTF-8 byte inside a
// string. Each must give a non-empty message with no line or position, no trailing newline, and
// never the duplicate key wording used for repeated keys.
TEST(ParseConfig, SyntaxErrorsKeepTheReadersMessageWithoutPosition) {
    for (const char* text : {"[video", "[video]\nfps = \n", "x = 'a",
                             "[video]\nfps = 99999999999999999999\n", "a = \"\xff\"\n"}) {
        auto r = parse_config(text);
        ASSERT_FALSE(r.ok()) << text;
        const std::string m = r.error().message();
        EXPECT_FALSE(m.empty());
        EXPECT_EQ(m.find("line"), std::string::npos) << m;
        EXPECT_NE(m.back(), '\n') << m;
        EXPECT_NE(m, "duplicate key");
    }
}

// Non-ASCII characters are refused wherever the reader looks for a key, a value or white space.
// That includes right after a line-ending backslash in a multi-line string, and after a number
// with a quote glued to it. Every refusal starts with "Error while parsing". Inside quoted strings
// and comments the same characters are kept as written.
TEST(ParseConfig, NonAsciiTextOutsideStringsIsAFaultAndInsideIsKept) {
    // Non-ASCII characters where the reader tests for white space: refused with a message.
    const char* faults[] = {"é = 1\n", "[video]\nfps = 1é\n", "[é]\n", "[video] é\n",
                            "[audio]\nmic = [ é ]\n", " \xce\x84\n", "a.é = 1\n",
                            "[audio]\nmic_device = \"\"\"\\é\"\"\"\n",
                            "[audio]\nmic_device = \"\"\"\\  é\"\"\"\n", "x = \xe2\xba\x80\n",
                            // A quote glued to a number opens no string for the reader.
                            "[video]\nfps = 4444ise_low\">>>>\xc2\xbe>>>\"\n",
                            "[video]\nfps = 1'\xc3\xa9'\n", "[video]\nfps = 1.\"\xc3\xa9\"\n",
                            "[notify]\nsound_file = [\n1.\"\xc3\xa9\"]\n", "x = \xef\xb0\x80\n"};
    for (const char* text : faults) {
        auto r = parse_config(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message().rfind("Error while parsing", 0), 0u) << r.error().message();
    }
    struct Case {
        std::string text;
        std::string mic_device;
    };
    // The last case shows that non-ASCII text in the quoted keys and values of the dropped
    // sound_file field is accepted too.
    const Case reads[] = {
        {"[audio]\nmic_device = \"Micrófono\" # é ⺀\n", "Micrófono"},
        {"[audio]\nmic_device = 'Micrófono'\n", "Micrófono"},
        {"[audio]\nmic_device = '''\nMicró\nfono'''\n", "Micró\nfono"},
        // A line-ending backslash removes the white space up to the next character.
        {"[audio]\nmic_device = \"\"\"Mic \\\n   \n  ró\"\"\"\n", "Mic ró"},
        {"[audio]\nmic_device = \"\"\"Mic \\  \r\n  ró\\\n x\"\"\"\n", "Mic róx"},
        {"\xEF\xBB\xBF[audio]\nmic_device = \"é\"\n", "é"},
        {"[audio]\n\"mic_device\" = \"\\u00e9\"\n", "é"},
        {"[audio]\nmic_device = \"é\"\n[notify]\nsound_file = { 1.\"é\" = [2, \"é\"] }\n", "é"},
    };
    for (const auto& c : reads) {
        auto r = parse_config(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
        EXPECT_EQ(r->audio.mic_device, c.mic_device) << c.text;
    }
}

// Empty text, comments alone, and empty sections all give the default record. So does the
// template, which keeps CONFIG_TEMPLATE and default_config in step.
TEST(ParseConfig, MissingPartsTakeDefaults) {
    for (const char* text :
         {"", "# only a comment\n\n   \n", "[video]\n", "[general]\n[notify]\n"}) {
        auto r = parse_config(text);
        ASSERT_TRUE(r.ok()) << text << r.error().message();
        EXPECT_EQ(*r, default_config()) << text;
    }
    auto t = parse_config(CONFIG_TEMPLATE);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(*t, default_config());
}

// The reader does no range checks: fps 0 and 1000, the largest u32 and the largest signed 64-bit
// value are kept as written, and correcting them is left to validate_config. An array fills fields
// in declaration order and drops extra elements. For example, notify = [false, false, 3, 'x',
// 'ignored'] sets sound, toast and volume, 'x' fills the dropped sound_file, and 'ignored' is
// discarded.
TEST(ParseConfig, ReadsValues) {
    struct Case {
        std::string text;
        std::function<void(Config&)> expect;  // turns the default into the expected record
    };
    const Case cases[] = {
        {"[video]\nfps = 30\n", [](Config& c) { c.video.fps = 30; }},
        {"[video]\nfps = 0\n", [](Config& c) { c.video.fps = 0; }},
        {"[video]\nfps = 1000\n", [](Config& c) { c.video.fps = 1000; }},
        {"[notify]\nvolume = 4294967295\n", [](Config& c) { c.notify.volume = 4294967295u; }},
        {"[video]\nmonitor = 9223372036854775807\n",
         [](Config& c) { c.video.monitor = 9223372036854775807ull; }},
        {"[audio]\nmic_gain_db = 3\n", [](Config& c) { c.audio.mic_gain_db = 3.0f; }},
        {"[audio]\nmic_gain_db = -2.5\n", [](Config& c) { c.audio.mic_gain_db = -2.5f; }},
        {"[video]\ncodec = { hevc = {} }\n", [](Config& c) { c.video.codec = Codec::Hevc; }},
        {"[video]\ncodec = { av1 = [] }\n", [](Config& c) { c.video.codec = Codec::Av1; }},
        {"[video]\ncodec = 'h264'\nencoder = 'amf'\n",
         [](Config& c) {
             c.video.codec = Codec::H264;
             c.video.encoder = Encoder::Amf;
         }},
        {"[video]\nencoder = 'qsv'\n", [](Config& c) { c.video.encoder = Encoder::Qsv; }},
        {"[audio]\ntracks = { separate = {} }\nmic_noise_reduction = 'max'\n",
         [](Config& c) {
             c.audio.tracks = Tracks::Separate;
             c.audio.mic_noise_reduction = NoiseReduction::Max;
         }},
        {"backlog = [60]\n", [](Config& c) { c.backlog.seconds = 60; }},
        {"backlog = [60, 20, 99]\n",
         [](Config& c) {
             c.backlog.seconds = 60;
             c.backlog.short_clip_length = 20;
         }},
        {"notify = [false, false, 3, 'x', 'ignored']\n",
         [](Config& c) {
             c.notify.sound = false;
             c.notify.toast = false;
             c.notify.volume = 3;
         }},
        {"video.fps = 30\n", [](Config& c) { c.video.fps = 30; }},
        {"video = { fps = 30, cursor = false }\n",
         [](Config& c) {
             c.video.fps = 30;
             c.video.cursor = false;
         }},
        {"[output]\ndir = '''C:\\clips'''\nfilename = \"\"\"\na\\tb\"\"\"\n",
         [](Config& c) {
             c.output.dir = "C:\\clips";
             c.output.filename = "a\tb";
         }},
        {"[hotkeys]\n\"save\" = 'F1'\n", [](Config& c) { c.hotkeys.save = "F1"; }},
        // The file's extra key is read and dropped, whatever its kind.
        {"[notify]\nsound_file = 'a.wav'\n", [](Config&) {}},
        {"[notify]\nsound_file = 3\nvolume = 20\n", [](Config& c) { c.notify.volume = 20; }},
        {"[notify]\nsound_file = [1, 'x']\n", [](Config&) {}},
        {"[notify]\nsound_file = { a = { b = 1 } }\n", [](Config&) {}},
        {"[notify.sound_file]\nx = 1\n", [](Config&) {}},
        {"[notify]\nsound_file = 1979-05-27T07:32:00Z\n", [](Config&) {}},
    };
    for (const auto& c : cases) {
        auto r = parse_config(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
        Config expected = default_config();
        c.expect(expected);
        EXPECT_EQ(*r, expected) << c.text;
    }
}

// Unlike an integer that is too large, a float beyond float range becomes positive infinity
// instead of an error, and nan is kept as NaN. Both are left for validate_config to reset.
TEST(ParseConfig, FloatsBeyondRangeAndNanAreKept) {
    auto big = parse_config("[audio]\nmic_gain_db = 1e39\n");
    ASSERT_TRUE(big.ok());
    EXPECT_TRUE(std::isinf(big->audio.mic_gain_db) && big->audio.mic_gain_db > 0);
    auto nan = parse_config("[audio]\nmic_gain_db = nan\n");
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan->audio.mic_gain_db));
}

// Sections and the keys within them may appear in any order and still give the same record.
TEST(ParseConfig, OrderDoesNotMatter) {
    const std::string a =
        "[video]\nfps = 30\nwidth = 1280\nheight = 720\n[audio]\nmic = false\ntracks = "
        "'separate'\n";
    const std::string b =
        "[audio]\ntracks = 'separate'\nmic = false\n[video]\nheight = 720\nfps = 30\nwidth = "
        "1280\n";
    auto ra = parse_config(a);
    auto rb = parse_config(b);
    ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(ra->video.width, 1280u);
    EXPECT_FALSE(ra->audio.mic);
}

}  // namespace
}  // namespace morvish
