// The controller on one thread: supervision with its back-off, applying the file, the file
// watch, the menu's edits and the --clip test mode. The clock is stepped by hand, so minutes of
// back-off take no time.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "audio/devices.hpp"
#include "base/cancel.hpp"
#include "controller_fixture.hpp"
#include "support/open_hook.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(Controller, FailedStartsAreAnnouncedOnceAndRetriedWithBackoff) {
    const std::string other = "video: no frame";
    script.queue(kGpuError);
    script.queue(kGpuError);
    script.queue(other);
    script.queue(other);
    script.queue(kGpuError);
    script.set_default(kGpuError);

    start_controller(app);
    auto lines = log.take();
    EXPECT_EQ(errors_of(lines),
              (std::vector<std::string>{"[ERROR] recording could not be started: " + kGpuError}));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[INFO] hotkeys.save (Alt+F10) is not used on Linux: bind a key to "
                        "`morvish save`, for example `bind = ALT, F10, exec, morvish save` in "
                        "Hyprland"),
              lines.end());
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{{"Recording could not be started", kSeeLog}}));
    EXPECT_FALSE(app.recorder);

    // Retries 5, 10, 20, 40 and 60 s apart; the logger is off while each runs.
    Instant first = clock.now;
    std::vector<long> at;
    for (int i = 0; i < 140; ++i) {
        size_t before = script.attempts().size();
        tick();
        if (script.attempts().size() > before)
            at.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(clock.now - first).count());
    }
    EXPECT_EQ(at, (std::vector<long>{5, 15, 35, 75, 135}));
    ASSERT_EQ(script.attempts().size(), 6u);
    EXPECT_TRUE(script.attempts()[0].logging_on);
    for (size_t i = 1; i < script.attempts().size(); ++i)
        EXPECT_FALSE(script.attempts()[i].logging_on) << i;
    EXPECT_TRUE(log_admits(LogLevel::Info));

    // Only a changed text is logged again, and nothing is notified.
    EXPECT_EQ(errors_of(log.take()),
              (std::vector<std::string>{"[ERROR] recording could not be started: " + other,
                                        "[ERROR] recording could not be started: " + kGpuError}));
    EXPECT_TRUE(bus->take_notices().empty());
    EXPECT_EQ(app.backoff, 60s);

    // An apply without a recorder starts one at once, announced, from a fresh back-off.
    apply_config(app, false);
    EXPECT_EQ(script.attempts().size(), 7u);
    EXPECT_TRUE(script.attempts().back().logging_on);
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{{"Recording could not be started", kSeeLog}}));
    EXPECT_EQ(app.backoff, 10s);
    EXPECT_EQ(app.next_retry, clock.now + 5s);
}

// A recording that fails after `run`: reported and retried after the back-off, or restarted
// at once after a healthy minute or when the display changed.
void morvish::test::Controller::fail_recording(std::chrono::seconds run, bool display_changed,
                                               bool at_once) {
    if (run >= 60s) {
        // After a failed start, a healthy minute re-arms the announcement.
        script.queue(kGpuError);
        start_controller(app);
        ticks(5);
        ASSERT_TRUE(app.recorder);
        log.take();
        bus->take_notices();
    } else {
        start_recording();
    }
    ticks(static_cast<int>(run.count()) - 1);
    const std::string text = display_changed ? "video: the screen cast has ended" : "video: boom";
    auto failed = script.current();
    {
        std::lock_guard l(failed->lock);
        failed->failure = text;
        failed->display_changed = display_changed;
    }
    size_t before = script.attempts().size();
    tick();
    EXPECT_FALSE(failed->alive);
    auto lines = log.take();
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_EQ(has("[INFO] recording runs again"), run >= 60s);
    if (at_once) {
        EXPECT_EQ(script.attempts().size(), before + 1);
        EXPECT_TRUE(app.recorder);
        EXPECT_TRUE(has("[WARN] " + text + ", restarting"));
        EXPECT_TRUE(errors_of(lines).empty());
        EXPECT_TRUE(bus->take_notices().empty());
        return;
    }
    EXPECT_FALSE(app.recorder);
    EXPECT_EQ(errors_of(lines), (std::vector<std::string>{"[ERROR] " + text}));
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{{"Recording has stopped", kSeeLog}}));
    EXPECT_EQ(app.last_tooltip.rfind("morvish: not recording", 0), 0u) << app.last_tooltip;
    ticks(4);
    EXPECT_EQ(script.attempts().size(), before);
    tick();
    EXPECT_EQ(script.attempts().size(), before + 1);
    EXPECT_TRUE(app.recorder);
    EXPECT_EQ(app.last_tooltip.rfind("morvish: recording\n", 0), 0u) << app.last_tooltip;
}

TEST_F(Controller, RecordingFailingAfterTenSecondsWaitsForTheBackoff) {
    fail_recording(10s, false, false);
}
TEST_F(Controller, RecordingFailingAfterAHealthyMinuteRestartsAtOnce) {
    fail_recording(90s, false, true);
}
TEST_F(Controller, DisplayChangeRestartsAtOnce) {
    fail_recording(10s, true, true);
}

TEST_F(Controller, EditedFileRestartsOnlyForRecordingSettings) {
    start_recording();
    ASSERT_EQ(script.attempts().size(), 1u);

    // Applied on the second tick that sees the new time, with a restart.
    edit_file({{"video", "fps", "30"}});
    tick();
    EXPECT_EQ(app.config.video.fps, 60u);
    tick();
    EXPECT_TRUE(log.contains("[INFO] the configuration file has changed"));
    EXPECT_EQ(app.config.video.fps, 30u);
    ASSERT_EQ(script.attempts().size(), 2u);
    EXPECT_EQ(script.attempts()[1].config.video.fps, 30u);

    // Settings read when needed apply without a restart.
    for (ConfigEdit edit : std::vector<ConfigEdit>{{"notify", "volume", "80"},
                                                   {"backlog", "short_clip_length", "45"},
                                                   {"output", "dir", toml_string(home.path())}}) {
        edit_file({edit});
        ticks(2);
        EXPECT_EQ(script.attempts().size(), 2u) << edit.key;
    }
    EXPECT_EQ(app.config.notify.volume, 80u);
    EXPECT_EQ(app.config.backlog.short_clip_length, 45u);
    EXPECT_EQ(app.config.output.dir, home.path());

    for (ConfigEdit edit : std::vector<ConfigEdit>{{"audio", "mic_device", toml_string("USB")},
                                                   {"backlog", "seconds", "300"}}) {
        size_t before = script.attempts().size();
        edit_file({edit});
        ticks(2);
        EXPECT_EQ(script.attempts().size(), before + 1) << edit.key;
    }
    EXPECT_TRUE(bus->take_notices().empty());
}

TEST_F(Controller, FileWatchWaitsUntilTheFileHoldsStill) {
    start_recording();
    // Two writes within one tick: one apply, on the third tick after the first write.
    edit_file({{"video", "fps", "30"}});
    tick();
    edit_file({{"video", "fps", "50"}});
    tick();
    EXPECT_EQ(script.attempts().size(), 1u);
    tick();
    EXPECT_EQ(app.config.video.fps, 50u);
    EXPECT_EQ(script.attempts().size(), 2u);
    EXPECT_EQ(log.count("[INFO] the configuration file has changed"), 1u);

    // A file that changes at every tick is not applied.
    for (int i = 0; i < 5; ++i) {
        edit_file({{"video", "fps", std::to_string(40 + i)}});
        tick();
    }
    EXPECT_EQ(log.count("[INFO] the configuration file has changed"), 1u);

    // A deleted file is applied after two ticks and written anew from the template; the
    // template it wrote is what was applied, not a change to apply again.
    tick();
    fs::remove(config_path);
    ticks(2);
    EXPECT_EQ(log.count("[INFO] the configuration file has changed"), 3u);
    EXPECT_EQ(read_file(config_path), std::string(CONFIG_TEMPLATE));
    ticks(5);
    EXPECT_EQ(log.count("[INFO] the configuration file has changed"), 3u);
}

// Another save lands while an apply reads the file (here right after the apply opened it): the
// apply goes by the one text it read, and the save is a new version that the watch applies in
// its turn. Read twice, the file gave a whole text to one look and a half one to the other.
TEST_F(Controller, AnApplyGoesByTheOneTextItRead) {
    start_recording();
    edit_file({{"video", "fps", "30"}});
    tick();
    {
        OpenHook save_lands(config_path, [&] {
            const std::string half = config_path + ".half";
            write_file(half, "[video]\nfps =");
            fs::rename(half, config_path);
        });
        tick();
    }
    EXPECT_EQ(app.config.video.fps, 30u);
    EXPECT_EQ(bus->take_notices(), std::vector<Notice>{});
    log.take();
    ticks(2);
    EXPECT_EQ(app.config.video.fps, 30u);
    const auto lines = log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] the configuration file has changed"),
              lines.end());
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{{"The configuration file contains an error",
                                                         "The previous settings remain in use."}}));
}

// Settings picked while the main thread was busy (a monitor dialog), just before a quit: the end
// writes them to the file, a microphone choice included, and does not apply them, so that the
// recorder stays for the save queued after them; the next start applies the file.
TEST_F(Controller, SettingsPickedBeforeAQuitAreWrittenForTheNextStart) {
    start_recording();
    app.desktop->devices = {"Morvish Test Microphone"};
    const size_t starts = script.attempts().size();
    for (const TrayCommand& picked :
         {TrayCommand{TrayCommand::SetFps{30}}, TrayCommand{TrayCommand::MicDevice{0}},
          TrayCommand{TrayCommand::SaveClip{false}}, TrayCommand{TrayCommand::Quit{}}})
        ASSERT_TRUE(app.sender.send(AppMessage::Tray{picked}).ok());
    app.desktop->quit = true;
    run_controller_loop(app);
    serve_answered_requests(app);

    const Config written = parse_config(read_file(config_path)).value();
    EXPECT_EQ(written.video.fps, 30u);
    EXPECT_TRUE(written.audio.mic);
    EXPECT_EQ(written.audio.mic_device, "Morvish Test Microphone");
    EXPECT_EQ(app.config.video.fps, 60u);
    EXPECT_EQ(script.attempts().size(), starts);
    EXPECT_TRUE(app.save_running);
    finish_running_save(app, 20s);
    EXPECT_EQ(errors_of(log.take()),
              std::vector<std::string>{"[ERROR] save: the backlog holds no keyframe yet"});
}

TEST_F(Controller, FirstStartWithoutAFileAnnouncesItsFailureOnce) {
    fs::remove(config_path);
    script.set_default(kGpuError);
    start_controller(app);
    EXPECT_EQ(read_file(config_path), std::string(CONFIG_TEMPLATE));
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{{"Recording could not be started", kSeeLog}}));
    ticks(4);
    EXPECT_EQ(log.count("[INFO] the configuration file has changed"), 0u);
    EXPECT_EQ(script.attempts().size(), 1u);
    EXPECT_TRUE(bus->take_notices().empty());
}

TEST_F(Controller, BrokenFileKeepsThePreviousSettings) {
    start_recording();
    edit_file({{"video", "fps", "30"}});
    write_file(config_path, read_file(config_path) + "[video\n");
    stamp_file();
    ticks(2);
    auto lines = log.take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("[WARN] configuration not applied: ", 0) == 0;
                            }),
              1);
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{{"The configuration file contains an error",
                                                         "The previous settings remain in use."}}));
    EXPECT_EQ(app.config.video.fps, 60u);
    EXPECT_EQ(script.attempts().size(), 1u);

    // The next valid save is applied as usual.
    write_file(config_path, set_config_key(CONFIG_TEMPLATE, "video", "fps", "30"));
    stamp_file();
    ticks(2);
    EXPECT_EQ(app.config.video.fps, 30u);
    EXPECT_EQ(script.attempts().size(), 2u);
}

// A quit while a broken file is applied (the user's Quit after a bad edit): the menu's
// microphone listing does not wait for a PipeWire daemon that takes the connection and never
// answers.
TEST_F(Controller, BrokenFileAppliedDuringAQuitDoesNotWaitForTheDaemon) {
    start_recording();
    TempDir silent;
    const std::string socket_file = silent.file("pipewire-0");
    struct Listener {
        int fd;
        ~Listener() { ::close(fd); }
    } daemon{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_file.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(daemon.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(daemon.fd, 16), 0);
    ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", silent.path());
    ScopedEnv remote("PIPEWIRE_REMOTE", "pipewire-0");
    auto quit = CancelToken::create();
    ASSERT_TRUE(quit.ok());
    app.quit = *quit;
    app.quit->cancel();
    write_file(config_path, read_file(config_path) + "[video\n");

    // On a thread of its own, which has no connection to the daemon yet.
    std::chrono::steady_clock::duration took{};
    std::thread([&] {
        const auto start = std::chrono::steady_clock::now();
        apply_config(app, false);
        took = std::chrono::steady_clock::now() - start;
    }).join();
    EXPECT_LT(took, kDaemonAnswerWait / 2);
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{{"The configuration file contains an error",
                                                         "The previous settings remain in use."}}));
}

TEST_F(Controller, BrokenFileAtStartUsesTheDefaults) {
    app.autostart_managed = true;
    std::string entry = autostart_entry_path();
    fs::create_directories(fs::path(entry).parent_path());
    write_file(entry, "left alone\n");
    write_file(config_path, "[video]\nfps = 30\nframes = 1\n");

    start_controller(app);
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{{"The configuration file contains an error",
                                                         "The default settings are in use."}}));
    ASSERT_EQ(script.attempts().size(), 1u);
    EXPECT_EQ(script.attempts()[0].config, default_config());
    EXPECT_TRUE(app.recorder);
    EXPECT_EQ(read_file(entry), "left alone\n");
    auto lines = log.take();
    EXPECT_EQ(lines.front().rfind("[WARN] configuration not applied: unknown field `frames`", 0),
              0u)
        << lines.front();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("hotkeys.save") != std::string::npos; }),
              2);
}

TEST_F(Controller, InvalidEntriesAreLoggedAndNotifiedOnce) {
    edit_file({{"backlog", "seconds", "5"}, {"video", "width", "1920"}});
    start_controller(app);
    auto lines = log.take();
    std::vector<std::string> warnings;
    for (const auto& l : lines)
        if (l.rfind("[WARN] configuration: ", 0) == 0)
            warnings.push_back(l);
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "[WARN] configuration: backlog.seconds = 5 is outside 10 to 600, 10 is used",
            "[WARN] configuration: video size 1920x0 is not valid, the monitor size is used"}));
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{{"The configuration contains invalid entries",
                                    "Open morvish.log for the list."}}));
    EXPECT_EQ(app.config.backlog.seconds, 10u);
}

TEST_F(Controller, AutostartFollowsTheSettingOnlyForTheDefaultPath) {
    std::string entry = autostart_entry_path();
    edit_file({{"general", "start_with_windows", "true"}});
    start_controller(app);
    EXPECT_FALSE(file_exists(entry));  // another configuration path: not managed

    app.autostart_managed = true;
    apply_config(app, false);
    EXPECT_TRUE(file_exists(entry));
    EXPECT_NE(read_file(entry).find("Exec="), std::string::npos);
    handle_tray_command(app, TrayCommand::ToggleStartAtLogin{});
    EXPECT_NE(read_file(config_path).find("start_with_windows = false"), std::string::npos);
    EXPECT_FALSE(file_exists(entry));
}

TEST_F(Controller, MenuCommandsEditTheFileInPlace) {
    start_recording();
    edit_file({{"backlog", "short_clip_length", "45"}});
    ticks(2);
    ASSERT_EQ(app.config.backlog.short_clip_length, 45u);

    handle_tray_command(app, TrayCommand::SetBacklogSeconds{30});
    std::string text = read_file(config_path);
    EXPECT_NE(text.find("\nseconds = 30\n"), std::string::npos);
    EXPECT_NE(text.find("\nshort_clip_length = 30\n"), std::string::npos);
    EXPECT_NE(text.find("# Length of a short clip in seconds"), std::string::npos);
    EXPECT_EQ(app.config.backlog.seconds, 30u);
    size_t starts = script.attempts().size();

    // The menu's own write is not applied a second time by the watch.
    ticks(3);
    EXPECT_EQ(log.count("[INFO] the configuration file has changed"), 1u);
    EXPECT_EQ(script.attempts().size(), starts);

    handle_tray_command(app, TrayCommand::SetBacklogSeconds{300});
    text = read_file(config_path);
    EXPECT_NE(text.find("\nseconds = 300\n"), std::string::npos);
    EXPECT_NE(text.find("\nshort_clip_length = 30\n"), std::string::npos);

    // A microphone by its index in the menu's list; an index past it does nothing.
    app.desktop->devices = {"Studio \"A\" \\ mic", "Other"};
    handle_tray_command(app, TrayCommand::MicDevice{0});
    EXPECT_EQ(app.config.audio.mic_device, "Studio \"A\" \\ mic");
    EXPECT_TRUE(app.config.audio.mic);
    text = read_file(config_path);
    handle_tray_command(app, TrayCommand::MicDevice{2});
    EXPECT_EQ(read_file(config_path), text);
    handle_tray_command(app, TrayCommand::MicOff{});
    EXPECT_FALSE(app.config.audio.mic);
    handle_tray_command(app, TrayCommand::MicDefault{});
    EXPECT_TRUE(app.config.audio.mic);
    EXPECT_EQ(app.config.audio.mic_device, "");
    EXPECT_TRUE(bus->take_notices().empty());

    handle_tray_command(app, TrayCommand::Quit{});
    EXPECT_TRUE(app.desktop->quit);
}

TEST_F(Controller, SetConfigKeysOnAMissingFileWritesTheTemplateWithTheEdits) {
    start_recording();
    fs::remove(config_path);
    handle_tray_command(app, TrayCommand::SetFps{30});
    EXPECT_EQ(read_file(config_path), set_config_key(CONFIG_TEMPLATE, "video", "fps", "30"));
    EXPECT_EQ(app.config.video.fps, 30u);
}

TEST_F(Controller, RestoreDefaultsKeepsABackup) {
    start_recording();
    edit_file({{"video", "fps", "30"}});
    std::string edited = read_file(config_path);
    handle_tray_command(app, TrayCommand::RestoreDefaults{});
    EXPECT_EQ(read_file(config_path + ".bak"), edited);
    EXPECT_EQ(read_file(config_path), std::string(CONFIG_TEMPLATE));
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{{"The default configuration is restored",
                                    "The previous one is kept as config.toml.bak."}}));
    EXPECT_EQ(app.config, default_config());
}

// Without its backup the user's file is not replaced: the defaults wait, and the user is told.
// A second restore, when the first seemed to do nothing, finds the defaults in the file: the
// backup keeps the user's own settings. Without a file there is nothing to keep either, and
// the defaults are written.
TEST_F(Controller, RestoreDefaultsAgainOrWithoutAFileKeepsTheUsersBackup) {
    start_recording();
    edit_file({{"video", "fps", "30"}});
    const std::string edited = read_file(config_path);
    const std::string backup = config_path + ".bak";
    const Notice restored{"The default configuration is restored",
                          "The previous one is kept as config.toml.bak."};
    handle_tray_command(app, TrayCommand::RestoreDefaults{});
    handle_tray_command(app, TrayCommand::RestoreDefaults{});
    EXPECT_EQ(read_file(backup), edited);
    EXPECT_EQ(read_file(config_path), std::string(CONFIG_TEMPLATE));

    fs::remove(config_path);
    handle_tray_command(app, TrayCommand::RestoreDefaults{});
    EXPECT_EQ(read_file(config_path), std::string(CONFIG_TEMPLATE));
    EXPECT_EQ(read_file(backup), edited);
    EXPECT_EQ(errors_of(log.take()), std::vector<std::string>{});
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{restored, restored, restored}));
}

TEST_F(Controller, RestoreDefaultsWithoutABackupKeepsTheFile) {
    start_recording();
    edit_file({{"video", "fps", "30"}});
    const std::string edited = read_file(config_path);
    const std::string backup = config_path + ".bak";
    fs::create_directory(backup);
    handle_tray_command(app, TrayCommand::RestoreDefaults{});
    EXPECT_EQ(read_file(config_path), edited);
    EXPECT_TRUE(fs::is_directory(backup));
    auto lines = log.take();
    EXPECT_EQ(errors_of(lines),
              (std::vector<std::string>{"[ERROR] restore default configuration: copy to " + backup +
                                        ": Is a directory (os error 21)"}))
        << lines.size();
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{
                  {"The default configuration was not restored",
                   "The current one could not be kept as config.toml.bak. " + kSeeLog}}));
}

namespace {
// Writes past `bytes` fail with "File too large" in this process for the scope, as they would
// on a full disk; the signal that would end the process is ignored meanwhile.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*handler_)(int);
};
}  // namespace

// A copy that fails part way leaves the previous backup whole and nothing beside it; without a
// new backup the user's file stays as well.
TEST_F(Controller, RestoreDefaultsWhoseCopyFailsKeepsThePreviousBackup) {
    start_recording();
    edit_file({{"video", "fps", "30"}});
    const std::string edited = read_file(config_path);
    const std::string backup = config_path + ".bak";
    write_file(backup, "# the previous backup\n");
    ASSERT_GT(edited.size(), 1000u);
    {
        FileSizeLimit limit(1000);
        handle_tray_command(app, TrayCommand::RestoreDefaults{});
    }
    EXPECT_EQ(read_file(backup), "# the previous backup\n");
    EXPECT_EQ(read_file(config_path), edited);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(fs::path(config_path).parent_path()))
        entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"config.toml", "config.toml.bak"}));
    EXPECT_EQ(errors_of(log.take()),
              (std::vector<std::string>{"[ERROR] restore default configuration: copy to " + backup +
                                        ": File too large (os error 27)"}));
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{
                  {"The default configuration was not restored",
                   "The current one could not be kept as config.toml.bak. " + kSeeLog}}));
}

TEST_F(Controller, UnwritableFileIsReported) {
    // A regular file where the folder should be: nothing can be read or written below it.
    write_file(home.path() + "/blocked", "");
    app.config_path = home.path() + "/blocked/config.toml";
    start_controller(app);
    log.take();
    bus->take_notices();

    handle_tray_command(app, TrayCommand::SetFps{30});
    auto lines = log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[ERROR] configuration not written: Not a directory (os error 20)"),
              lines.end());
    handle_tray_command(app, TrayCommand::RestoreDefaults{});
    lines = log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[ERROR] restore default configuration: copy to " + app.config_path +
                            ".bak: Not a directory (os error 20)"),
              lines.end());
    auto notices = bus->take_notices();
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices[0], (Notice{"The setting could not be saved", kSeeLog}));
    EXPECT_EQ(notices.back(),
              (Notice{"The default configuration was not restored",
                      "The current one could not be kept as config.toml.bak. " + kSeeLog}));
}

// ---------------------------------------------------------------------------------------------
// --clip

TEST_F(Controller, ClipTestWordsAndFailures) {
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    script.set_default(kGpuError);
    const Case cases[] = {
        {{"morvish", "--clip", "-5"}, "invalid digit found in string"},
        {{"morvish", "--clip", ""}, "cannot parse integer from empty string"},
        {{"morvish", "--clip", "0", config_path}, kGpuError.c_str()},
    };
    for (const auto& c : cases) {
        Status r = clip_test_with(c.words, script.starter());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(script.attempts().size(), 1u);
}

TEST_F(Controller, ClipTestWritesTheTemplateAndNeedsAKeyframe) {
    fs::remove(config_path);
    Status r = clip_test_with({"morvish", "--clip", "+0", config_path}, script.starter());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "the backlog holds no keyframe yet");
    EXPECT_EQ(read_file(config_path), std::string(CONFIG_TEMPLATE));
    ASSERT_EQ(script.attempts().size(), 1u);
    EXPECT_EQ(script.attempts()[0].config, default_config());
    EXPECT_FALSE(script.current()->alive);
}

TEST_F(Controller, ClipTestSavesWhatWasRecordedEvenAfterAFailure) {
    auto video = encode_video("libx264", 30, 60, 30, 64, 64);
    auto store = make_store(video, {}, 120);
    script.set_store(store);
    RecorderStart failing_later = [&](const Config& c,
                                      const CancelHandle& q) -> Result<std::unique_ptr<Recording>> {
        auto r = script.starter()(c, q);
        std::lock_guard l(script.current()->lock);
        script.current()->failure = "video: the screen cast has ended";
        return r;
    };
    Status r = clip_test_with({"morvish", "--clip", "0", config_path}, failing_later);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto lines = log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ERROR] video: the screen cast has ended"),
              lines.end());
    auto saved = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("[INFO] saved ", 0) == 0;
    });
    ASSERT_NE(saved, lines.end());
    std::string tail =
        fmt::format(" s, backlog {} bytes, {}/morvish_", stored_bytes(*store), clips);
    auto holes = scan(*saved, "[INFO] saved {}.{} s, backlog {}");
    ASSERT_TRUE(holes) << *saved;
    EXPECT_TRUE(all_digits((*holes)[0]) && all_digits((*holes)[1]) && (*holes)[1].size() == 2)
        << *saved;
    EXPECT_NE(saved->find(tail), std::string::npos) << *saved;
    EXPECT_EQ(std::distance(fs::directory_iterator(clips), fs::directory_iterator()), 1);
    EXPECT_FALSE(script.current()->alive);
}
