// The screen cast without a usable portal: no session bus at all, and a real
// xdg-desktop-portal on a private bus that has no ScreenCast backend. Runs in
// its own process because the portal connection is made once per process.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "capture/portal_session.hpp"
#include "capture/screen_capture.hpp"
#include "capture/video_stream.hpp"
#include "capture_common.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using namespace test;

// Runs first: a failed connection is not kept, so the later test can connect.
TEST(NoPortalTest, AnUnreachableBusMakesThePortalUnavailable) {
    TempDir dir;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
    ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    auto capture = start_screen_cast(false, std::chrono::seconds(10));
    ASSERT_FALSE(capture.ok());
    const auto& chain = capture.error().chain();
    ASSERT_EQ(chain.size(), 2u) << capture.error().to_string();
    EXPECT_EQ(chain[0], "the screen cast portal is not available");
    EXPECT_FALSE(chain[1].empty());
}

TEST(NoPortalTest, AFrontendWithoutScreenCastIsNamed) {
    TempDir dir;
    std::string conf =
        read_file(std::string(std::getenv("MORVISH_TEST_ENV_DIR")) + "/dbus-session.conf");
    conf.replace(conf.find("@BUS@"), 5, dir.file("bus"));
    write_file(dir.file("dbus.conf"), conf);
    Child daemon({"dbus-daemon", "--config-file=" + dir.file("dbus.conf"), "--nofork",
                  "--nopidfile", "--print-address"});
    ASSERT_TRUE(daemon.wait_line("unix:"));

    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("bus"));
    ScopedEnv portals("XDG_DESKTOP_PORTAL_DIR", dir.path());  // no .portal files
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "morvish-test");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    ScopedEnv data("XDG_DATA_HOME", dir.path());
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    Child store({"/usr/libexec/xdg-permission-store", "--replace"});
    Child frontend({"/usr/libexec/xdg-desktop-portal", "--replace"});
    ASSERT_TRUE(wait_until(
        [] {
            return run_process({"dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.portal.Desktop",
                                "/org/freedesktop/portal/desktop",
                                "org.freedesktop.DBus.Peer.Ping"})
                       .exit_code == 0;
        },
        10s));

    auto capture = start_screen_cast(false, std::chrono::seconds(10));
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().to_string(),
              "the screen cast portal is not available: A portal frontend implementing "
              "`org.freedesktop.portal.ScreenCast` was not found");
    frontend.terminate();
    store.terminate();
    daemon.terminate();
}

}  // namespace
}  // namespace morvish
