// The background instance and the test modes as the real binary, in the test session with a
// real notification daemon (dunst) and a real tray host (xfce4-panel). This machine has no
// GPU, so every recorder start fails; that makes the supervision visible.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "support/controller_support.hpp"
#include "support/sanitizers.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kGpuError = "morvish on Linux supports AMD GPUs only, found: none";
const std::string kStartFailed = "[ERROR] recording could not be started: " + kGpuError;
const std::string kSeeLog = "Open morvish.log for the cause.";

const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new morvish::test::DesktopPeers);

// The instants at which the traced process looked for a GPU.
std::vector<double> gpu_lookups(const std::string& trace) {
    std::vector<double> at;
    for (const auto& l : file_lines(trace)) {
        // "<pid> HH:MM:SS.micro openat(AT_FDCWD, "/sys/class/drm", ..."
        auto holes = scan(l, "{} {}:{}:{} openat(AT_FDCWD, \"/sys/class/drm\"{}");
        if (!holes)
            continue;
        at.push_back(std::stod((*holes)[1]) * 3600 + std::stod((*holes)[2]) * 60 +
                     std::stod((*holes)[3]));
    }
    return at;
}

}  // namespace

namespace {

// --clip and --sound, run while the first instance waits out its retries.
void check_test_modes() {
    Home h;
    // --clip reaches the recorder, which needs a GPU; a bad number fails before.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--clip"}, kGpuError},
        {{"--clip", "-5"}, "invalid digit found in string"},
        {{"--clip", ""}, "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {morvish_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv, h.options());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Error: " + c.error + "\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(h.config()), CONFIG_TEMPLATE);  // --clip wrote the missing file

    // --sound bonus: two sounds reach the default output, then it ends after 4 s.
    std::string wav = h.dir.file("monitor.wav");
    Instance recorder({}, {}, h.dir.file("rec.err"), sink_recording(wav, 7));
    std::this_thread::sleep_for(700ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_process({morvish_binary(), "--sound", "bonus"}, h.options());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(took, 4s);
    // The sanitizers slow the start and the PipeWire set-up, not the 4 s of sound.
    EXPECT_LT(took, test::kAnySanitizer ? 10s : 6s);
    recorder.wait(10s);

    // Runs of sound separated by at least 100 ms of silence.
    std::string data = read_file(wav);
    ASSERT_GT(data.size(), 44u);
    size_t bursts = 0, quiet = 100;
    for (size_t i = 44; i + 960 <= data.size(); i += 960) {  // 10 ms blocks
        int peak = 0;
        for (size_t k = i; k + 1 < i + 960; k += 2)
            peak = std::max(peak,
                            std::abs(int(int16_t(uint8_t(data[k]) | (uint8_t(data[k + 1]) << 8)))));
        if (peak > 30) {
            if (quiet >= 10)
                ++bursts;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    EXPECT_EQ(bursts, 2u);
}

}  // namespace

TEST(Binary, FirstStartOnAFreshHomeAnnouncesOnce) {
    DunstReader dunst;
    dunst.take();
    Home h;  // no configuration file yet
    Instance instance({}, h.env(), h.dir.file("stderr"));
    ASSERT_TRUE(h.wait_line(kStartFailed, 15s)) << read_file(h.dir.file("stderr"));
    EXPECT_EQ(read_file(h.config()), CONFIG_TEMPLATE);
    // The template it wrote is no change to apply again: a second notification would come
    // two ticks later.
    EXPECT_EQ(dunst.wait_for(2, 4s),
              (std::vector<Notice>{{"Recording could not be started", kSeeLog}}));
    EXPECT_EQ(h.count("[INFO] the configuration file has changed"), 0u);
    EXPECT_EQ(h.count(kStartFailed), 1u);
    TrayClient tray(instance.pid());
    ASSERT_TRUE(tray.wait_registered(5s));
    tray.click({"Quit"});
    EXPECT_EQ(instance.wait(10s), std::optional<int>(0));
}

TEST(Binary, BackgroundInstanceWithoutAGpu) {
    DunstReader dunst;
    dunst.take();

    // A: left alone, traced, to see its retries.
    Home a;
    a.write_config({});
    std::string trace = a.dir.file("trace");
    // LeakSanitizer cannot run under a tracer; the other runs still check for leaks.
    auto a_env = a.env();
    const char* asan = std::getenv("ASAN_OPTIONS");
    a_env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    Instance ia({}, a_env, a.dir.file("stderr"),
                {"strace", "-f", "-tt", "-e", "trace=openat", "-o", trace});
    ASSERT_TRUE(a.wait_line(kStartFailed, 15s)) << read_file(a.log());
    EXPECT_EQ(dunst.wait_for(1, 5s),
              (std::vector<Notice>{{"Recording could not be started", kSeeLog}}));
    auto a_started = std::chrono::steady_clock::now();

    // B: driven through the socket, its file and its menu.
    Home b;
    const std::string clips = b.dir.file("clips");
    b.write_config({{"notify", "toast", "false"},
                    {"general", "start_with_windows", "true"},
                    {"backlog", "short_clip_length", "45"},
                    {"output", "dir", toml_string(clips)}});
    std::string b_written = read_file(b.config());
    // Its clip folder holds what a save left that nobody finishes, under the pid of a process
    // that lives (pids come round again), and the file of a save that another process still
    // writes, which holds it locked.
    fs::create_directories(clips);
    const std::string left = clips + "/.old clip.mp4.1.part";
    write_file(left, "x");
    const std::string busy = clips + "/.busy.mp4." + std::to_string(getpid()) + ".part";
    LockedFile writing(busy);
    EXPECT_TRUE(writing.locked()) << busy;
    Instance ib({}, b.env(), b.dir.file("stderr"));
    ASSERT_TRUE(b.wait_line(kStartFailed, 10s)) << read_file(b.log());
    EXPECT_TRUE(wait_until([&] { return !file_exists(left); }, 5s));
    EXPECT_TRUE(b.wait_line("[INFO] removed " + left + ", left by a save that did not end", 5s));
    EXPECT_TRUE(file_exists(busy));
    EXPECT_EQ(dunst.wait_for(1, 5s),
              (std::vector<Notice>{{"Recording could not be started", kSeeLog}}));
    EXPECT_EQ(b.count("[INFO] hotkeys.save (Alt+F10) is not used on Linux: bind a key to "
                      "`morvish save`, for example `bind = ALT, F10, exec, morvish save` in "
                      "Hyprland"),
              1u);
    EXPECT_TRUE(file_exists(b.autostart()));
    EXPECT_EQ(read_file(b.config()), b_written);  // nothing added to a complete file

    {
        auto r = run_process({morvish_binary(), "save"}, b.options());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(b.wait_line("[WARN] no clip saved: recording is not running", 5s));
        EXPECT_EQ(dunst.wait_for(1, 5s),
                  (std::vector<Notice>{{"The clip was not saved", "Recording is not running."}}));
    }
    {
        auto r = run_process({morvish_binary()}, b.options());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.err.find("[INFO] morvish is already running\n"), std::string::npos) << r.err;
        EXPECT_TRUE(ib.running());
    }

    TrayClient tray(ib.pid());
    ASSERT_TRUE(tray.wait_registered(5s));
    std::string tip;
    EXPECT_TRUE(wait_until(
        [&] {
            tip = tray.tooltip();
            auto holes = scan(tip, "morvish: not recording\nMemory: {} MB");
            return holes && all_digits((*holes)[0]);
        },
        5s))
        << tip;

    // An edit of the file: applied two or three ticks later, with a restart.
    std::string text = set_config_key(read_file(b.config()), "video", "fps", "30");
    write_file(b.config(), text);
    auto written_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(b.wait_line("[INFO] the configuration file has changed", 5s));
    auto took = std::chrono::steady_clock::now() - written_at;
    EXPECT_GT(took, 900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(b.wait_line(kStartFailed, 5s, 2));
    EXPECT_EQ(dunst.wait_for(1, 5s),
              (std::vector<Notice>{{"Recording could not be started", kSeeLog}}));

    // A file that stops reading changes nothing.
    write_file(b.config(), text + "[video]\n");
    EXPECT_EQ(dunst.wait_for(1, 6s),
              (std::vector<Notice>{{"The configuration file contains an error",
                                    "The previous settings remain in use."}}));
    auto lines = b.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("[WARN] configuration not applied: ", 0) == 0;
                            }),
              1);

    // Values out of range are listed and corrected.
    // Without a running recorder every apply tries a new start, which is announced again.
    const std::vector<Notice> start_failed = {{"Recording could not be started", kSeeLog}};
    write_file(b.config(), set_config_key(text, "notify", "volume", "250"));
    EXPECT_EQ(dunst.wait_for(2, 6s),
              (std::vector<Notice>{
                  {"The configuration contains invalid entries", "Open morvish.log for the list."},
                  start_failed[0]}));
    EXPECT_TRUE(b.wait_line(
        "[WARN] configuration: notify.volume = 250 is outside 0 to 100, 100 is used", 1s));
    write_file(b.config(), text);
    EXPECT_EQ(dunst.wait_for(1, 6s), start_failed);

    // The menu edits the file in place: comments stay.
    std::string before = read_file(b.config());
    tray.click({"Backlog length", "30 seconds"});
    const std::string expected = set_config_keys(
        before, {{"backlog", "seconds", "30"}, {"backlog", "short_clip_length", "30"}});
    std::string edited;
    EXPECT_TRUE(wait_until([&] { return (edited = read_file(b.config())) == expected; }, 5s));
    EXPECT_NE(edited.find("\nseconds = 30\n"), std::string::npos) << edited;
    EXPECT_NE(edited.find("\nshort_clip_length = 30\n"), std::string::npos) << edited;
    EXPECT_NE(edited.find("# Length of a clip in seconds, 10 to 600."), std::string::npos);
    EXPECT_EQ(dunst.wait_for(1, 5s), start_failed);
    // The apply ends by pushing the new menu; its items may shift until then.
    EXPECT_TRUE(wait_until([&] { return tray.ticked({"Backlog length", "30 seconds"}); }, 5s));

    tray.click({"Start at login"});
    EXPECT_TRUE(wait_until([&] { return !file_exists(b.autostart()); }, 5s));
    EXPECT_EQ(dunst.wait_for(1, 5s), start_failed);
    EXPECT_TRUE(wait_until([&] { return !tray.ticked({"Start at login"}); }, 5s));
    EXPECT_NE(read_file(b.config()).find("start_with_windows = false"), std::string::npos);

    std::string custom = read_file(b.config());
    tray.click({"Restore default configuration"});
    EXPECT_TRUE(wait_until([&] { return read_file(b.config()) == CONFIG_TEMPLATE; }, 5s));
    EXPECT_EQ(read_file(b.config() + ".bak"), custom);
    // The template's backlog differs from the running one: the recording restarts.
    EXPECT_EQ(dunst.wait_for(2, 5s),
              (std::vector<Notice>{{"The default configuration is restored",
                                    "The previous one is kept as config.toml.bak."},
                                   {"Recording could not be started", kSeeLog}}));

    EXPECT_TRUE(wait_until([&] { return tray.ticked({"Backlog length", "2 minutes"}); }, 5s));
    ASSERT_TRUE(file_exists(b.socket()));
    tray.click({"Quit"});
    EXPECT_EQ(ib.wait(10s), std::optional<int>(0));
    EXPECT_FALSE(file_exists(b.socket()));

    check_test_modes();

    // A: retries about 5, 10 and 20 s apart, without a line of their own.
    std::this_thread::sleep_until(a_started + 37s);
    // The traced program's process id starts each line of the trace.
    pid_t a_pid = std::stoi(file_lines(trace).at(0));
    TrayClient a_tray(a_pid);
    ASSERT_TRUE(a_tray.wait_registered(5s));
    a_tray.click({"Quit"});
    EXPECT_EQ(ia.wait(10s), std::optional<int>(0));
    auto at = gpu_lookups(trace);
    ASSERT_GE(at.size(), 4u) << read_file(trace).substr(0, 2000);
    const double expect[] = {5, 10, 20};
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(at[i + 1] - at[i], expect[i], 1.2) << i;
    auto a_lines = a.lines();
    EXPECT_EQ(std::count_if(a_lines.begin(), a_lines.end(),
                            [](const std::string& l) { return l.rfind("[ERROR]", 0) == 0; }),
              1);
    EXPECT_EQ(a_lines.back(), kStartFailed) << read_file(a.log());
    EXPECT_FALSE(file_exists(a.socket()));
}

// A PipeWire daemon that accepts connections but answers nothing (stopped here, as a hung
// daemon is) costs the instance one bounded wait for the microphone list; saves and Quit
// are still handled at once.
TEST(Binary, StoppedPipeWireDaemonDoesNotHoldTheController) {
    const char* session = std::getenv("MORVISH_SESSION_DIR");
    ASSERT_NE(session, nullptr);
    PausedProcess daemon(session_daemon_pid(session, "pipewire"));
    ASSERT_TRUE(daemon.paused());

    Home h;
    h.write_config({});
    Instance instance({}, h.env(), h.dir.file("stderr"));
    ASSERT_TRUE(h.wait_line(kStartFailed, 15s)) << read_file(h.log());
    auto r = run_process({morvish_binary(), "save"}, h.options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Within the one wait for the first list and a tick, not whenever the daemon comes back.
    EXPECT_TRUE(h.wait_line("[WARN] no clip saved: recording is not running", 6s))
        << read_file(h.log());
    TrayClient tray(instance.pid());
    ASSERT_TRUE(tray.wait_registered(5s));
    tray.click({"Quit"});
    EXPECT_EQ(instance.wait(5s), std::optional<int>(0));
    EXPECT_TRUE(daemon.paused());  // all of it with the daemon stopped
}
