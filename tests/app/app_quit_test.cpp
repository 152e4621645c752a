// The real binary asked to end while its recording is still starting: the test portal holds
// the monitor dialog (Start) open for 30 s, and SIGTERM or the tray's Quit comes meanwhile, on
// the first start or on a retry after the back-off; or the session's PipeWire daemon is
// stopped. And a save that was answered before the quit, while the main thread was busy, with
// a new instance started while the end waits for it.
// Runs under env/with-gpu, so that the start gets past the GPU to the portal, with dunst and
// xfce4-panel as the desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "support/controller_support.hpp"
#include "support/producer.hpp"
#include "support/save_support.hpp"
#include "support/soft_video.hpp"
#include "support/support.hpp"
#include "support/test_portal.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;

namespace {

const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new DesktopPeers);

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Which file stands at the path, if any.
std::optional<ino_t> inode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st.st_ino;
}

}  // namespace

TEST(AppQuit, AQuitDuringTheMonitorDialogEndsTheInstanceAtOnce) {
    struct Case {
        const char* name;
        bool retried;  // the first start fails; the quit comes during the retry
        bool by_tray;  // the tray's Quit, else SIGTERM
        bool save;     // `morvish save` is answered before the quit
    };
    const Case cases[] = {
        {"SIGTERM on the first start", false, false, true},
        {"tray Quit on the first start", false, true, false},
        {"SIGTERM on a retried start", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPortal portal;
        // The dialog stays open for 30 s: longer than the quit may take by far.
        if (c.retried)
            portal.configure({{"mode", sdbus::Variant(std::string("cancel"))}});
        else
            portal.configure({{"delay", sdbus::Variant(30.0)}});
        DunstReader dunst;
        dunst.take();
        Home h;
        h.write_config({{"audio", "mic", "false"}, {"notify", "sound", "false"}});
        Instance instance({}, h.env(), h.dir.file("stderr"));
        TrayClient tray(instance.pid());
        ASSERT_TRUE(tray.wait_registered(10s)) << read_file(h.dir.file("stderr"));
        if (c.retried) {
            ASSERT_TRUE(
                h.wait_line("[ERROR] recording could not be started: the screen cast was "
                            "not allowed: Portal request was cancelled",
                            15s))
                << read_file(h.log());
            EXPECT_EQ(dunst.wait_for(1, 3s),
                      (std::vector<Notice>{
                          {"Recording could not be started", "Open morvish.log for the cause."}}));
            portal.configure(
                {{"mode", sdbus::Variant(std::string("ok"))}, {"delay", sdbus::Variant(30.0)}});
        }
        // The retry comes after the back-off of 5 s.
        const size_t starts = c.retried ? 2 : 1;
        ASSERT_TRUE(wait_until([&] { return portal.count("Start") == starts; }, 15s))
            << read_file(h.log());
        // The instance's own Close of the session, which the frontend's clean-up after a
        // process that has gone (a call on the backend's interface) is not.
        Child closes({"dbus-monitor", "--session",
                      "type='method_call',interface='org.freedesktop.portal.Session',"
                      "member='Close'"});
        ASSERT_TRUE(closes.wait_line("signal", 5s));
        std::this_thread::sleep_for(300ms);
        if (c.save) {
            // Answered while the main thread waits for the start; with no recording to save
            // from, it is reported as not saved once the quit has cut the start short.
            EXPECT_EQ(run_process({morvish_binary(), "save"}, h.options()).exit_code, 0);
        }

        // A setting picked while the dialog is open, just before the quit, reaches the file.
        if (!c.retried)
            tray.click({"Frame rate", "30 fps"});

        auto asked = std::chrono::steady_clock::now();
        if (c.by_tray)
            tray.click({"Quit"});
        else
            ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
        std::optional<int> status = instance.wait(10s);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(status, std::optional<int>(0));
        EXPECT_LT(took, 2.0);

        // Nothing began after the quit, and its cut-short start is no failure to tell.
        std::vector<std::string> lines = h.lines();
        for (const auto& line : lines) {
            EXPECT_NE(line.rfind("[INFO] recording ", 0), 0u) << line;
            if (!c.retried) {
                EXPECT_EQ(line.find("recording could not be started"), std::string::npos) << line;
            }
        }
        if (!c.by_tray && !c.retried) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] SIGTERM received, quitting"),
                      lines.end())
                << read_file(h.log());
        }
        std::vector<Notice> notices = dunst.take();
        for (const Notice& n : notices) EXPECT_NE(n.summary, "Recording could not be started");
        if (c.save) {
            EXPECT_EQ(h.count("[WARN] no clip saved: recording is not running"), 1u)
                << read_file(h.log());
            EXPECT_NE(std::find(notices.begin(), notices.end(),
                                Notice{"The clip was not saved", "Recording is not running."}),
                      notices.end());
        }
        EXPECT_FALSE(exists(h.socket()));
        if (!c.retried) {
            Result<Config> kept = parse_config(read_file(h.config()));
            ASSERT_TRUE(kept.ok());
            EXPECT_EQ(kept->video.fps, 30u) << read_file(h.log());
        }
        EXPECT_TRUE(closes.wait_line("method call", 2s, 0)) << read_file(h.log());
        EXPECT_TRUE(wait_until([&] { return portal.sessions().empty(); }, 2s));
    }
}

// The portal has opened the cast but its PipeWire remote never comes (PipeWire itself hangs or
// is gone): the capture thread waits for OpenPipeWireRemote's reply, the main thread for the
// start. A private bus with the stubborn stand-in as the portal.
TEST(AppQuit, SigtermWhileThePipeWireRemoteHasNoAnswer) {
    PrivateBus bus(false);
    Child portal({"/usr/bin/python3",
                  std::string(std::getenv("MORVISH_TEST_ENV_DIR")) + "/portal/stubborn-portal.py",
                  "remote"});
    ASSERT_TRUE(portal.wait_line("ready"));
    Home h;
    h.write_config({{"audio", "mic", "false"}, {"notify", "sound", "false"}});
    Instance instance({}, h.env(), h.dir.file("stderr"));
    ASSERT_TRUE(portal.wait_line("OpenPipeWireRemote", 15s)) << read_file(h.log());
    std::this_thread::sleep_for(300ms);

    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
    std::optional<int> status = instance.wait(10s);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(portal.wait_line("Close /org/freedesktop/portal/desktop/session/", 2s));
    for (const auto& line : h.lines()) {
        EXPECT_NE(line.rfind("[INFO] recording ", 0), 0u) << line;
        EXPECT_EQ(line.find("recording could not be started"), std::string::npos) << line;
    }
    EXPECT_FALSE(exists(h.socket()));
    portal.terminate();
}

// The session's PipeWire daemon is stopped (hung): the start waits for the portal's remote and
// the microphone list for the daemon's answer; a quit ends both at once.
TEST(AppQuit, SigtermWhilePipeWireIsStopped) {
    const char* session = std::getenv("MORVISH_SESSION_DIR");
    ASSERT_NE(session, nullptr);
    const int pipewire = session_daemon_pid(session, "pipewire");
    ASSERT_GT(pipewire, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TestPortal portal;
        Home h;
        h.write_config({{"audio", "mic", "false"}, {"notify", "sound", "false"}});
        std::optional<int> status;
        double took = 0;
        {
            PausedProcess stopped(pipewire);
            Instance instance({}, h.env(), h.dir.file("stderr"));
            ASSERT_TRUE(wait_until([&] { return portal.count("Start") == 1; }, 15s))
                << read_file(h.log());
            std::this_thread::sleep_for(500ms);
            auto asked = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
            status = instance.wait(10s);
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        }
        std::printf("round %d: the quit took %.2f s\n", round, took);
        EXPECT_EQ(status, std::optional<int>(0));
        EXPECT_LT(took, 2.0);
        EXPECT_FALSE(exists(h.socket()));
    }
}

// `morvish save` was answered while the main thread was held in its file calls (a slow disk:
// every stat of that thread takes 2 s, which keeps it in ticks), and SIGTERM followed at
// once: the clip is written before the process ends, and decodes whole. Meanwhile, with the
// save held in its last fsync, the ending instance is no longer found: a `morvish save` then
// says why it failed, and an instance started then (a quick log-out and in) runs, keeps its
// socket past the old one's end and takes the next request.
TEST(AppQuit, AnAnsweredSaveIsWrittenBeforeTheEnd) {
    Producer producer({"--size", "320x180", "--rate", "30"});
    configure_test_portal(producer.node());
    DunstReader dunst;
    dunst.take();
    Home h;
    const std::string clips = h.dir.file("clips");
    h.write_config({{"video", "fps", "30"},
                    {"video", "bitrate_mbit", "2"},
                    {"backlog", "seconds", "10"},
                    {"audio", "mic", "false"},
                    {"notify", "sound", "false"},
                    {"output", "dir", toml_string(clips)}});
    const std::string gate = h.dir.file("fsync-gate");
    std::map<std::string, std::string> env = h.env();
    const char* preload = std::getenv("LD_PRELOAD");
    env["LD_PRELOAD"] = fsync_gate_library() + (preload ? std::string(" ") + preload : "");
    env["MORVISH_TEST_FSYNC_GATE"] = gate;
    Instance instance({}, env, h.dir.file("stderr"));
    const auto recording = [](const Home& home) {
        for (const auto& l : home.lines())
            if (l.rfind("[INFO] recording ", 0) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return recording(h); }, 20s))
        << read_file(h.log()) << read_file(h.dir.file("stderr"));
    std::this_thread::sleep_for(3s);
    const std::optional<ino_t> old_socket = inode_of(h.socket());
    ASSERT_TRUE(old_socket);

    const std::string pid = std::to_string(instance.pid());
    const std::string calls = "newfstatat,statx,stat,lstat,fstat";
    std::optional<Child> slow_disk;
    slow_disk.emplace(std::vector<std::string>{"strace", "-o", "/dev/null", "-e", "trace=" + calls,
                                               "-e", "inject=" + calls + ":delay_enter=2000000",
                                               "-p", pid});
    // Held inside a stat: the thread stops for its tracer there.
    const auto held = [&] {
        const std::string stat = read_file("/proc/" + pid + "/task/" + pid + "/stat");
        const size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 't';
    };
    ASSERT_TRUE(wait_until(held, 5s));
    auto answered = run_process({morvish_binary(), "save"}, h.options());
    EXPECT_EQ(answered.exit_code, 0) << answered.err;
    ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
    ASSERT_TRUE(h.wait_line("[INFO] SIGTERM received, quitting", 5s)) << read_file(h.log());
    EXPECT_TRUE(held());  // the save and the quit both wait in the channel
    morvish::test::write_file(gate, "");
    slow_disk.reset();
    ASSERT_TRUE(wait_until([&] { return exists(gate + ".held"); }, 20s)) << read_file(h.log());

    // The clients keep a log of their own.
    ProcessOptions client = h.options();
    client.env["XDG_CONFIG_HOME"] = h.dir.file("client-config");
    auto refused = run_process({morvish_binary(), "save"}, client);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.ends_with("\nError: morvish is not running\n")) << refused.err;

    Home next;
    next.write_config({{"audio", "mic", "false"},
                       {"notify", "sound", "false"},
                       {"notify", "toast", "false"},
                       {"output", "dir", toml_string(next.dir.file("clips"))}});
    std::map<std::string, std::string> next_env = next.env();
    next_env["XDG_RUNTIME_DIR"] = h.dir.file("run");
    Instance later({}, next_env, next.dir.file("stderr"));
    TrayClient later_tray(later.pid());
    EXPECT_TRUE(later_tray.wait_registered(10s))
        << read_file(next.log()) << read_file(next.dir.file("stderr"));
    EXPECT_EQ(next.count("[INFO] morvish is already running"), 0u);
    const std::optional<ino_t> new_socket = inode_of(h.socket());
    EXPECT_TRUE(new_socket && new_socket != old_socket);
    EXPECT_TRUE(instance.running());  // still held in its save
    std::filesystem::remove(gate);

    EXPECT_EQ(instance.wait(40s), std::optional<int>(0));
    // The old instance's end left the new one's socket alone.
    EXPECT_EQ(inode_of(h.socket()), new_socket);
    ASSERT_TRUE(wait_until([&] { return recording(next); }, 20s))
        << read_file(next.log()) << read_file(next.dir.file("stderr"));
    auto reached = run_process({morvish_binary(), "save"}, client);
    EXPECT_EQ(reached.exit_code, 0) << reached.err;
    EXPECT_TRUE(wait_until([&] { return next.saved_paths().size() == 1; }, 20s))
        << read_file(next.log());
    ASSERT_EQ(::kill(later.pid(), SIGTERM), 0);
    EXPECT_EQ(later.wait(10s), std::optional<int>(0));
    EXPECT_FALSE(exists(h.socket()));

    for (const auto& l : h.lines()) EXPECT_NE(l.rfind("[ERROR]", 0), 0u) << l;
    const std::vector<std::string> saved = h.saved_paths();
    ASSERT_EQ(saved.size(), 1u) << read_file(h.log());
    EXPECT_EQ(probe_file(saved[0]).error, "");
    auto decoded =
        run_process({"ffmpeg", "-v", "error", "-xerror", "-i", saved[0], "-f", "null", "-"}, {});
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_EQ(decoded.err, "");
    std::vector<Notice> notices = dunst.take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary.rfind("Clip saved (", 0), 0u) << notices[0].summary;
}
