// Fuzz target over the configuration text logic: reading, editing single keys and adding the
// template's missing entries. Input: two selector bytes, then the configuration text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_pattern.hpp"
#include "config/config.hpp"

using namespace morvish;

namespace {

// Prints the failed check, the input text and the text produced from it, then aborts so the run
// stops on that input. The %.*s form takes explicit lengths because the views need not end in a
// null byte.
[[noreturn]] void fail(const char* what, std::string_view text, std::string_view result) {
    std::fprintf(stderr, "check failed: %s\n--- text ---\n%.*s\n--- result ---\n%.*s\n", what,
                 static_cast<int>(text.size()), text.data(), static_cast<int>(result.size()),
                 result.data());
    std::abort();
}

// Pairs one key and its TOML value text with the change that writing it should make to a parsed
// Config.
struct Edit {
    const char* section;
    const char* key;
    std::string value;
    // The last table entry writes an array with an inline table under notify.sound_file and has no
    // apply, so the edited text must read back as the original record.
    std::function<void(Config&)> apply;  // nullptr: the value is read and dropped
};

// Built once on first call; the pick byte selects an entry modulo its size, so every byte value
// maps to some edit.
const std::vector<Edit>& edits() {
    static const std::vector<Edit> list = {
        {"general", "start_with_windows", "true",
         [](Config& c) { c.general.start_with_windows = true; }},
        {"hotkeys", "save", toml_string("Ctrl+\"S\"\\"),
         [](Config& c) { c.hotkeys.save = "Ctrl+\"S\"\\"; }},
        {"hotkeys", "save_short", toml_string("a\nb\x01"),
         [](Config& c) { c.hotkeys.save_short = "a\nb\x01"; }},
        {"output", "dir", toml_string("/tmp/clips [1]"),
         [](Config& c) { c.output.dir = "/tmp/clips [1]"; }},
        {"output", "filename", toml_string("%Y # x"),
         [](Config& c) { c.output.filename = "%Y # x"; }},
        {"backlog", "seconds", "300", [](Config& c) { c.backlog.seconds = 300; }},
        {"backlog", "short_clip_length", "4294967295",
         [](Config& c) { c.backlog.short_clip_length = 4294967295u; }},
        {"video", "monitor", "7", [](Config& c) { c.video.monitor = 7; }},
        {"video", "width", "1920", [](Config& c) { c.video.width = 1920; }},
        {"video", "height", "0", [](Config& c) { c.video.height = 0; }},
        {"video", "fps", "30", [](Config& c) { c.video.fps = 30; }},
        {"video", "codec", "\"hevc\"", [](Config& c) { c.video.codec = Codec::Hevc; }},
        {"video", "encoder", "\"amf\"", [](Config& c) { c.video.encoder = Encoder::Amf; }},
        {"video", "bitrate_mbit", "50", [](Config& c) { c.video.bitrate_mbit = 50; }},
        {"video", "cursor", "false", [](Config& c) { c.video.cursor = false; }},
        {"audio", "system", "false", [](Config& c) { c.audio.system = false; }},
        {"audio", "mic", "false", [](Config& c) { c.audio.mic = false; }},
        {"audio", "mic_device", toml_string("USB \"Mic\" = 1"),
         [](Config& c) { c.audio.mic_device = "USB \"Mic\" = 1"; }},
        {"audio", "tracks", "\"separate\"", [](Config& c) { c.audio.tracks = Tracks::Separate; }},
        {"audio", "mic_gain_db", "-2.5", [](Config& c) { c.audio.mic_gain_db = -2.5f; }},
        {"audio", "mic_noise_reduction", "\"max\"",
         [](Config& c) { c.audio.mic_noise_reduction = NoiseReduction::Max; }},
        {"audio", "bitrate_kbit", "128", [](Config& c) { c.audio.bitrate_kbit = 128; }},
        {"notify", "sound", "false", [](Config& c) { c.notify.sound = false; }},
        {"notify", "toast", "false", [](Config& c) { c.notify.toast = false; }},
        {"notify", "volume", "0", [](Config& c) { c.notify.volume = 0; }},
        {"notify", "sound_file", "[1, { a = 2 }]", nullptr},
    };
    return list;
}

bool same(const Config& a, const Config& b) {
    // NaN gains compare unequal to themselves; compare them by their bits' meaning.
    Config x = a;
    Config y = b;
    // Zeroed only when both gains are NaN; a NaN on one side alone still makes the records differ
    // through the operator== below.
    if (x.audio.mic_gain_db != x.audio.mic_gain_db && y.audio.mic_gain_db != y.audio.mic_gain_db) {
        x.audio.mic_gain_db = y.audio.mic_gain_db = 0;
    }
    return x == y;
}

}  // namespace

// Byte 0 selects the edit and byte 1 holds mode bits: bit 0 adds an edit taken from the text, bit
// 1 adds the time-pattern check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs without both selector bytes are skipped.
    if (size < 2)
        return 0;
    const uint8_t pick = data[0];
    const uint8_t mode = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Whether the untouched text reads decides which of the checks below apply.
    const auto original = parse_config(text);

    // Any edit, readable text or not, must not crash.
    const Edit& edit = edits()[pick % edits().size()];
    // Runs on every input, readable or not.
    const std::string edited = set_config_key(text, edit.section, edit.key, edit.value);
    // The text is split into thirds. For a 10-byte text, a is 3: the section is bytes 0 to 2, the
    // key is bytes 3 to 5 and the value is bytes 6 to 9.
    if (mode & 1) {
        // Section, key and value from the text itself.
        const size_t a = text.size() / 3;
        (void)set_config_key(text, text.substr(0, a), text.substr(a, a), text.substr(2 * a));
    }

    // A text that reads still reads after an edit, with the new value and nothing else changed.
    if (original) {
        const auto after = parse_config(edited);
        if (!after)
            fail(after.error().message().c_str(), text, edited);
        // The expected record is the original one with only the edit's own change applied.
        Config expected = *original;
        if (edit.apply)
            edit.apply(expected);
        if (!same(*after, expected))
            fail("edited value not read back", text, edited);
    }

    // Adding the template's entries: the record read stays the same, and a second pass adds
    // nothing more.
    const auto added = add_new_config_entries_to_text(text);
    if (added) {
        // A non-empty result means entries were added, which needs a text that already reads.
        if (!original)
            fail("entries added to a text that does not read", text, *added);
        const auto after = parse_config(*added);
        if (!after)
            fail(after.error().message().c_str(), text, *added);
        if (!same(*after, *original))
            fail("adding entries changed the record", text, *added);
        // Adding must be idempotent: a text that already holds the added entries must give an
        // empty result.
        const auto again = add_new_config_entries_to_text(*added);
        if (again)
            fail("second pass added more", *added, *again);
    }

    // Patterns that pass the check always format.
    if (mode & 2) {
        // Capped at 256 bytes, so a 1000-byte text checks only its first 256 bytes.
        const std::string_view pattern = text.substr(0, std::min<size_t>(text.size(), 256));
        // Only patterns that pass the check are formatted, and the result is dropped: this step
        // only checks that formatting completes.
        if (time_pattern_is_valid(pattern))
            (void)format_local_time(pattern, std::time(nullptr));
    }
    // Always 0; every failed check aborts inside fail instead.
    return 0;
}
