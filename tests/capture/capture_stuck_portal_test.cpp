// The screen cast against a portal that leaves calls unanswered (tests/env/portal's stubborn
// stand-in on a private bus): a stop or a quit ends the start at once wherever it waits, a
// portal that never answers costs one bounded wait, and the PipeWire remote is held
// close-on-exec. Runs in its own process because the portal connection is made once per
// process.
#include <fcntl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.hpp"
#include "capture/portal_session.hpp"
#include "capture/screen_capture.hpp"
#include "capture_common.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A dbus-daemon of the program's own, set as its session bus for all tests.
class PrivateSessionBus : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string conf =
            read_file(std::string(std::getenv("MORVISH_TEST_ENV_DIR")) + "/dbus-session.conf");
        conf.replace(conf.find("@BUS@"), 5, dir_.file("bus"));
        write_file(dir_.file("dbus.conf"), conf);
        daemon_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.file("dbus.conf"),
                                     "--nofork", "--nopidfile", "--print-address"});
        ASSERT_TRUE(daemon_->wait_line("unix:"));
        bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                           "unix:path=" + dir_.file("bus"));
    }
    void TearDown() override {
        bus_.reset();
        daemon_->terminate();
    }

  private:
    TempDir dir_;
    std::unique_ptr<Child> daemon_;
    std::unique_ptr<ScopedEnv> bus_;
};
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

class StuckPortal : public ::testing::Test {
  protected:
    void start(const char* mode) {
        portal_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/python3",
            std::string(std::getenv("MORVISH_TEST_ENV_DIR")) + "/portal/stubborn-portal.py", mode});
        ASSERT_TRUE(portal_->wait_line("ready"));
    }
    void TearDown() override {
        if (portal_)
            portal_->terminate();
    }
    bool saw(const std::string& prefix, std::chrono::milliseconds timeout = 2s) {
        return portal_->wait_line(prefix, timeout).has_value();
    }

    TempDir dir_;
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
    std::unique_ptr<Child> portal_;
};

TEST_F(StuckPortal, AFailedOpenCostsOneBoundedWait) {
    start("silent");
    // The portal answers neither CreateSession nor the session's Close.
    set_portal_call_timeout(1500ms);
    auto began = Clock::now();
    Result<PortalSession> opened = open_screen_cast(false);
    double took = seconds_since(began);
    set_portal_call_timeout(0us);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(),
              "org.freedesktop.DBus.Error.NoReply: Method call timed out");
    // One wait of 1.5 s; a second one for the Close would make it 3 s.
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 2.6);
    // The Close was sent all the same, and reached the portal.
    EXPECT_TRUE(saw("Close /org/freedesktop/portal/desktop/session/"));
}

// Each way a start that waits on the portal or on the PipeWire remote is called off: it ends
// promptly, with the session closed.
TEST_F(StuckPortal, AStartCalledOffEndsAtOnceWhereverItWaits) {
    struct Case {
        const char* name;
        const char* mode;
        const char* waits_after;  // the stand-in's line after which the start waits
        bool by_quit;             // else the starter's own time-out stops the capture
        const char* error;
    };
    const Case cases[] = {
        {"quit while OpenPipeWireRemote has no answer", "remote", "OpenPipeWireRemote", true,
         kStartAbandonedText},
        {"time-out while OpenPipeWireRemote has no answer", "remote", "OpenPipeWireRemote", false,
         "the screen cast did not start: timed out waiting on channel"},
        {"quit while the remote says nothing", "mute-fd", "OpenPipeWireRemote", true,
         kStartAbandonedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.mode);
        auto quit = CancelToken::create();
        ASSERT_TRUE(quit.ok());
        CancelHandle token = *quit;
        Clock::time_point called_off{};
        std::thread quitter([&] {
            if (!saw(c.waits_after, 10s))
                return;
            std::this_thread::sleep_for(300ms);
            called_off = Clock::now();
            if (c.by_quit)
                (*quit)->cancel();
        });
        auto began = Clock::now();
        // Without a quit the start gives up after its own 1.5 s, and stops the capture.
        Result<ScreenCapture> capture = start_screen_cast(false, 1500ms, token);
        auto ended = Clock::now();
        quitter.join();
        double took =
            std::chrono::duration<double>(ended - (c.by_quit ? called_off : began)).count();
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().to_string(), c.error);
        EXPECT_LT(took, c.by_quit ? 1.0 : 2.5);
        EXPECT_TRUE(saw("Close /org/freedesktop/portal/desktop/session/"));
        portal_->terminate();
    }
}

TEST_F(StuckPortal, ThePipeWireRemoteIsClosedOnExec) {
    start("mute-fd");
    Result<PortalSession> opened = open_screen_cast(false);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    int flags = ::fcntl(opened->fd.get(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    close_portal_session(std::move(opened->portal), std::move(opened->session));
    EXPECT_TRUE(saw("Close /org/freedesktop/portal/desktop/session/"));
}

}  // namespace
}  // namespace morvish
