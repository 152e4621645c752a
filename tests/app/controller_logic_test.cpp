// Decisions of the controller that need no running services: the restart decision, the
// back-off, the hotkey hints, the two-tick file watch and the texts it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>

#include "app/controller.hpp"
#include "app/test_modes.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each case changes one field of a copy. The restart flag must equal recording_settings_differ.
// With the first flag false and the second true, keeps_recording must be its exact negation.
TEST(RestartDecision, ExactlyTheRecordingSettingsRestart) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        bool restarts;
    };
    const Case cases[] = {
        {"video.width", [](Config& c) { c.video.width = 1280; }, true},
        {"video.height", [](Config& c) { c.video.height = 720; }, true},
        {"video.fps", [](Config& c) { c.video.fps = 30; }, true},
        {"video.bitrate_mbit", [](Config& c) { c.video.bitrate_mbit = 50; }, true},
        {"video.cursor", [](Config& c) { c.video.cursor = false; }, true},
        {"video.monitor", [](Config& c) { c.video.monitor = 1; }, true},
        {"video.codec", [](Config& c) { c.video.codec = Codec::Hevc; }, true},
        {"video.encoder", [](Config& c) { c.video.encoder = Encoder::Amf; }, true},
        {"audio.system", [](Config& c) { c.audio.system = false; }, true},
        {"audio.mic", [](Config& c) { c.audio.mic = false; }, true},
        {"audio.mic_gain_db", [](Config& c) { c.audio.mic_gain_db = 0.5f; }, true},
        {"audio.bitrate_kbit", [](Config& c) { c.audio.bitrate_kbit = 128; }, true},
        {"audio.mic_device", [](Config& c) { c.audio.mic_device = "USB Mic"; }, true},
        {"audio.mic_device case", [](Config& c) { c.audio.mic_device = "usb"; }, true},
        {"audio.tracks", [](Config& c) { c.audio.tracks = Tracks::Separate; }, true},
        {"audio.mic_noise_reduction",
         [](Config& c) { c.audio.mic_noise_reduction = NoiseReduction::Max; }, true},
        {"backlog.seconds", [](Config& c) { c.backlog.seconds = 300; }, true},
        {"backlog.short_clip_length", [](Config& c) { c.backlog.short_clip_length = 45; }, false},
        {"general.start_with_windows", [](Config& c) { c.general.start_with_windows = true; },
         false},
        {"output.dir", [](Config& c) { c.output.dir = "/clips"; }, false},
        {"output.filename", [](Config& c) { c.output.filename = "x_%H"; }, false},
        {"notify.volume", [](Config& c) { c.notify.volume = 80; }, false},
        {"notify.sound", [](Config& c) { c.notify.sound = false; }, false},
        {"notify.toast", [](Config& c) { c.notify.toast = false; }, false},
        {"hotkeys.save", [](Config& c) { c.hotkeys.save = "F1"; }, false},
        {"hotkeys.save_short", [](Config& c) { c.hotkeys.save_short = "F2"; }, false},
        // -0 and 0 are the same gain.
        {"audio.mic_gain_db -0", [](Config& c) { c.audio.mic_gain_db = -0.0f; }, false},
    };
    Config running;
    // Starting from "USB", a change to "usb" must restart, so device names are compared with their
    // case.
    running.audio.mic_device = "USB";
    for (const auto& c : cases) {
        Config next = running;
        c.change(next);
        EXPECT_EQ(recording_settings_differ(running, next), c.restarts) << c.name;
        // Arguments false and true: not forced and a recorder present, as in the test below.
        EXPECT_EQ(keeps_recording(false, true, running, next), !c.restarts) << c.name;
    }
}

// With equal configurations, only the pair (false, true) keeps the recorder; setting the first
// flag or clearing the second gives false.
TEST(RestartDecision, ForcedOrNoRecorderAlwaysStarts) {
    Config c;
    EXPECT_TRUE(keeps_recording(false, true, c, c));
    EXPECT_FALSE(keeps_recording(true, true, c, c));
    EXPECT_FALSE(keeps_recording(false, false, c, c));
}

// Seven steps from kFirstBackoff: 5, 10, 20, 40, then 80 capped to 60, and 60 stays 60.
TEST(Backoff, DoublesUpToAMinute) {
    std::vector<long> waits;
    auto b = kFirstBackoff;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(b.count());
        b = doubled_backoff(b);
    }
    EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
}

// The third argument forces both hints for an unchanged configuration; without it, an unchanged
// configuration gives none.
TEST(HotkeyHints, WhenForcedOrChangedAndNotBlank) {
    const std::string save_hint =
        "hotkeys.save (Alt+F10) is not used on Linux: bind a key to `morvish save`, for example "
        "`bind = ALT, F10, exec, morvish save` in Hyprland";
    const std::string short_hint =
        "hotkeys.save_short (Alt+F9) is not used on Linux: bind a key to `morvish save short`, "
        "for example `bind = ALT, F10, exec, morvish save short` in Hyprland";
    Config d;
    EXPECT_EQ(hotkey_hints(d, d, true), (std::vector<std::string>{save_hint, short_hint}));
    EXPECT_TRUE(hotkey_hints(d, d, false).empty());

    // A change of one key repeats both hints; blanks-only gives none, blanks around are kept.
    Config next = d;
    // A save key of blanks only yields no hint for it, so one line remains.
    next.hotkeys.save = " \t ";
    next.hotkeys.save_short = " F9 ";
    auto lines = hotkey_hints(d, next, false);
    ASSERT_EQ(lines.size(), 1u);
    // The spaces around F9 appear inside the parentheses as written.
    EXPECT_EQ(lines[0].rfind("hotkeys.save_short ( F9 ) is not used", 0), 0u) << lines[0];
    next = d;
    next.hotkeys.save_short = "Ctrl+F9";
    // Changing only save_short still gives two lines, because save keeps its default text.
    EXPECT_EQ(hotkey_hints(d, next, false).size(), 2u);
}

// Every stamp shares its first three fields, so the cases differ only in the time they give.
TEST(ConfigWatch, ChangeAppliesOnceItHeldForATick) {
    const auto at = [](int64_t seconds, int64_t nanoseconds = 0) -> FileObservation {
        return FileStamp{1, 10, 100, seconds, nanoseconds};
    };
    // gone stands for a file that cannot be observed.
    const FileObservation t0 = at(1), t1 = at(2), t2 = at(3), t1ns = at(2, 1), gone = std::nullopt;
    struct Case {
        const char* name;
        FileObservation applied;
        std::vector<FileObservation> ticks;
        std::vector<ConfigWatch> expect;
    };
    const auto S = ConfigWatch::Settled, C = ConfigWatch::Changed;
    const Case cases[] = {
        {"unchanged", t0, {t0, t0, t0}, {S, S, S}},
        {"one edit", t0, {t1, t1}, {S, C}},
        // Two writes within a second: the second sighting differs, so one more tick passes.
        {"two writes", t0, {t1, t2, t2}, {S, S, C}},
        {"a nanosecond counts", t0, {t1, t1ns, t1ns}, {S, S, C}},
        {"keeps changing", t0, {t1, t2, t1, t2}, {S, S, S, S}},
        {"deleted", t0, {gone, gone}, {S, C}},
        {"unreadable at apply and still", gone, {gone, gone}, {S, S}},
        {"unreadable at apply, then appears", gone, {t1, t1}, {S, C}},
        // Back to the applied version: nothing to do, the pending sighting waits on.
        {"reverted", t0, {t1, t0, t1}, {S, S, C}},
    };
    // pending starts empty in each case and carries across its ticks. For example, in "one edit",
    // tick 0 sees t1, which differs from t0, so pending becomes t1 and the result is Settled. Tick
    // 1 sees t1 again and equal to pending, so the result is Changed.
    for (const auto& c : cases) {
        std::optional<FileObservation> pending;
        for (size_t i = 0; i < c.ticks.size(); ++i)
            EXPECT_EQ(watch_config_file(c.applied, pending, c.ticks[i]), c.expect[i])
                << c.name << " tick " << i;
    }
}

// A declarative home set-up gives every file the same time (1 s after the epoch) and switches
// by pointing the link at another file; an editor may keep the time and change the size. Each
// is another version of the file.
TEST(ConfigWatch, ObservesTheFileBehindTheLinkWithItsSizeAndTime) {
    test::TempDir dir;
    const std::string path = dir.file("config.toml");
    // A missing file observes as nullopt.
    EXPECT_EQ(observe_file(path), std::nullopt);
    // Converts 1 s after the Unix epoch into the filesystem clock, so both files get mtime_seconds
    // 1.
    const auto epoch_plus_one =
        std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(1s));
    for (const char* name : {"a.toml", "b.toml"}) {
        test::write_file(dir.file(name), "[video]\nfps = 30\n");
        std::filesystem::last_write_time(dir.file(name), epoch_plus_one);
    }
    // The link target is relative and resolves inside dir.
    fs::create_symlink("a.toml", path);
    const FileObservation a = observe_file(path);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mtime_seconds, 1);
    fs::remove(path);
    fs::create_symlink("b.toml", path);
    const FileObservation b = observe_file(path);
    ASSERT_TRUE(b);
    // Same content and same time behind the link, yet the observations must differ; size and time
    // alone cannot tell these two files apart.
    EXPECT_EQ(b->mtime_seconds, a->mtime_seconds);
    EXPECT_NE(b, a);

    // The same file, time kept, one byte more.
    test::write_file(dir.file("b.toml"), "[video]\nfps = 60\n\n");
    std::filesystem::last_write_time(dir.file("b.toml"), epoch_plus_one);
    EXPECT_NE(observe_file(path), b);
    std::optional<FileObservation> pending;
    // The same sighting twice: Settled while it becomes pending, then Changed.
    EXPECT_EQ(watch_config_file(a, pending, b), ConfigWatch::Settled);
    EXPECT_EQ(watch_config_file(a, pending, b), ConfigWatch::Changed);
}

TEST(Texts, Tooltip) {
    Config c;
    EXPECT_EQ(status_tooltip(false, std::nullopt, c), "morvish: not recording");
    // 1572863 bytes shows 1 MB and 1572864 (1.5 MiB) shows 2 MB, so memory rounds half up to whole
    // MiB.
    EXPECT_EQ(status_tooltip(false, 1572863, c), "morvish: not recording\nMemory: 1 MB");
    EXPECT_EQ(status_tooltip(false, 1572864, c), "morvish: not recording\nMemory: 2 MB");
    EXPECT_EQ(status_tooltip(true, 0, c),
              "morvish: recording\nMemory: 0 MB\nVideo buffer: up to 300 MB");
    c.backlog.seconds = 600;
    c.video.bitrate_mbit = 300;
    // 600 s at 300 Mbit/s is 600 × 300 / 8 = 22500 MB.
    EXPECT_EQ(status_tooltip(true, std::nullopt, c),
              "morvish: recording\nVideo buffer: up to 22500 MB");
    c.backlog.seconds = 7;
    c.video.bitrate_mbit = 1;
    // 7 × 1 / 8 = 0.875 shows as 0, so the buffer figure truncates instead of rounding like
    // memory.
    EXPECT_EQ(status_tooltip(true, std::nullopt, c),
              "morvish: recording\nVideo buffer: up to 0 MB");
}

TEST(Texts, SavedClipTitle) {
    // Zero bytes still shows 1 MB; 1572864 rounds up to 2.
    EXPECT_EQ(clip_megabytes(0), 1u);
    EXPECT_EQ(clip_megabytes(1572863), 1u);
    EXPECT_EQ(clip_megabytes(1572864), 2u);
    // The largest size gives max / 1048576, so rounding up does not overflow.
    EXPECT_EQ(clip_megabytes(std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max() / 1048576);
    // 29.6 s rounds to 30, and 4.4 s to 4; with no size known, the MB part is left out.
    EXPECT_EQ(clip_saved_title(29.6, 3 * 1048576), "Clip saved (30 s, 3 MB)");
    EXPECT_EQ(clip_saved_title(120.0, 0), "Clip saved (120 s, 1 MB)");
    EXPECT_EQ(clip_saved_title(4.4, std::nullopt), "Clip saved (4 s)");
}

TEST(Paths, BackupAndComparison) {
    EXPECT_EQ(backup_config_path("/h/.config/morvish/config.toml"),
              "/h/.config/morvish/config.toml.bak");
    // A different extension is replaced by ".toml.bak", and a name without one gets ".toml.bak"
    // appended.
    EXPECT_EQ(backup_config_path("my.conf"), "my.toml.bak");
    EXPECT_EQ(backup_config_path("/x/settings"), "/x/settings.toml.bak");

    // Doubled slashes, a trailing slash and "." inside a path compare equal.
    EXPECT_TRUE(same_path("/h/.config/morvish/config.toml", "/h//.config/morvish//config.toml"));
    EXPECT_TRUE(same_path("/h/.config/morvish/config.toml/", "/h/.config/morvish/config.toml"));
    EXPECT_TRUE(same_path("/h/./a", "/h/a"));
    // Relative against absolute, a leading "./", ".." and letter case all compare unequal; ".." is
    // not resolved.
    EXPECT_FALSE(same_path("h/a", "/h/a"));
    EXPECT_FALSE(same_path("./a", "a"));
    EXPECT_FALSE(same_path("/h/../a", "/a"));
    EXPECT_FALSE(same_path("/h/Config.toml", "/h/config.toml"));
}

TEST(TrayCommands, EveryCommandHasItsAction) {
    using K = TrayAction::Kind;
    using E = std::vector<ConfigEdit>;
    Config c;
    // 45 is above 30 and below 300, so the two SetBacklogSeconds cases below take different
    // branches.
    c.backlog.short_clip_length = 45;
    const std::vector<std::string> menu = {"Built-in", "USB \"Pro\""};
    struct Case {
        TrayCommand command;
        K kind;
        E edits = {};
        std::string microphone = {};
        bool short_clip = false;
    };
    // SetBacklogSeconds 30 lowers short_clip_length to 30, while 300 writes the current 45 back.
    // SetMonitor writes the largest u64 unchanged as decimal. MicDefault picks "" and MicDevice 1
    // the second menu entry. MicDevice 2, past the two-entry menu, plans Nothing.
    const Case cases[] = {
        {TrayCommand::SaveClip{false}, K::Save},
        {TrayCommand::SaveClip{true}, K::Save, {}, {}, true},
        {TrayCommand::OpenClipFolder{}, K::OpenClipFolder},
        {TrayCommand::SetBacklogSeconds{30}, K::Write,
         E{{"backlog", "seconds", "30"}, {"backlog", "short_clip_length", "30"}}},
        {TrayCommand::SetBacklogSeconds{300}, K::Write,
         E{{"backlog", "seconds", "300"}, {"backlog", "short_clip_length", "45"}}},
        {TrayCommand::SetShortClipLength{15}, K::Write, E{{"backlog", "short_clip_length", "15"}}},
        {TrayCommand::SetBitrate{50}, K::Write, E{{"video", "bitrate_mbit", "50"}}},
        {TrayCommand::SetResolution{1920, 1080}, K::Write,
         E{{"video", "width", "1920"}, {"video", "height", "1080"}}},
        {TrayCommand::SetResolution{0, 0}, K::Write,
         E{{"video", "width", "0"}, {"video", "height", "0"}}},
        {TrayCommand::SetFps{144}, K::Write, E{{"video", "fps", "144"}}},
        {TrayCommand::SetMonitor{18446744073709551615u}, K::Write,
         E{{"video", "monitor", "18446744073709551615"}}},
        {TrayCommand::ChooseMonitor{}, K::ChooseMonitor},
        {TrayCommand::MicOff{}, K::Write, E{{"audio", "mic", "false"}}},
        {TrayCommand::MicDefault{}, K::ChooseMicrophone, {}, ""},
        {TrayCommand::MicDevice{1}, K::ChooseMicrophone, {}, "USB \"Pro\""},
        {TrayCommand::MicDevice{2}, K::Nothing},
        {TrayCommand::SetNoiseReduction{NoiseReduction::Max}, K::Write,
         E{{"audio", "mic_noise_reduction", "\"max\""}}},
        {TrayCommand::ToggleStartAtLogin{}, K::Write, E{{"general", "start_with_windows", "true"}}},
        {TrayCommand::OpenConfig{}, K::OpenConfig},
        {TrayCommand::ReloadConfig{}, K::Reload},
        {TrayCommand::RestoreDefaults{}, K::RestoreDefaults},
        {TrayCommand::Quit{}, K::Quit},
    };
    // One flag per command number; the count below requires 18 distinct numbers, each below 18.
    std::vector<bool> seen(18);
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.command.number()));
        seen[k.command.number()] = true;
        TrayAction a = plan_tray_command(k.command, c, menu);
        EXPECT_EQ(a.kind, k.kind);
        EXPECT_EQ(a.edits, k.edits);
        EXPECT_EQ(a.microphone, k.microphone);
        EXPECT_EQ(a.short_clip, k.short_clip);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 18);

    // The toggle writes the opposite of the current value.
    c.general.start_with_windows = true;
    EXPECT_EQ(plan_tray_command(TrayCommand::ToggleStartAtLogin{}, c, menu).edits,
              (E{{"general", "start_with_windows", "false"}}));
    // The microphone choice writes the name as a TOML string.
    EXPECT_EQ(microphone_edits("USB \"Pro\" \\"),
              (E{{"audio", "mic", "true"}, {"audio", "mic_device", "\"USB \\\"Pro\\\" \\\\\""}}));
}
