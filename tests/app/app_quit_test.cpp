// The real binary asked to end while its recording is still starting: the test portal holds
// the monitor dialog (Start) open for 30 s, and SIGTERM or the tray's Quit comes meanwhile, on
// the first start or on a retry after the back-off. Runs under env/with-gpu, so that the start
// gets past the GPU to the portal, with dunst and xfce4-panel as the desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "controller_desktop.hpp"
#include "support/controller_support.hpp"
#include "support/producer.hpp"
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

}  // namespace

TEST(AppQuit, AQuitDuringTheMonitorDialogEndsTheInstanceAtOnce) {
    struct Case {
        const char* name;
        bool retried;  // the first start fails; the quit comes during the retry
        bool by_tray;  // the tray's Quit, else SIGTERM
    };
    const Case cases[] = {
        {"SIGTERM on the first start", false, false},
        {"tray Quit on the first start", false, true},
        {"SIGTERM on a retried start", true, false},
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
        for (const Notice& n : dunst.take()) EXPECT_NE(n.summary, "Recording could not be started");
        EXPECT_FALSE(exists(h.socket()));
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
