// The desktop services on a session bus without any tray host: the run goes on without a
// tray, the command socket serves, and the end of the run removes the socket file.
#include <gtest/gtest.h>

#include "app/command_socket.hpp"
#include "app/desktop_services.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_service.hpp"
#include "base/logging.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;

namespace {

TrayState state_with(AppSender tx) {
    TrayState s;
    s.icon = draw_tray_icon(false);
    s.on_command = [tx = std::move(tx)](TrayCommand c) { send_tray_command(tx, std::move(c)); };
    return s;
}

}  // namespace

TEST(TrayWithoutHost, SetUpFailsAndReleasesTheState) {
    struct Case {
        std::optional<std::string> bus;
        std::string error_prefix;
    };
    const Case cases[] = {
        // The session bus has no StatusNotifierWatcher at all.
        {std::nullopt, "no StatusNotifierHost exists"},
        {"unix:path=/nonexistent/bus", "D-Bus connection error: "},
    };
    for (const Case& c : cases) {
        std::optional<ScopedEnv> env;
        if (c.bus)
            env.emplace("DBUS_SESSION_BUS_ADDRESS", *c.bus);
        auto [tx, rx] = make_app_channel();
        auto handle = start_tray_service(state_with(std::move(tx)));
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().to_string().rfind(c.error_prefix, 0), 0u)
            << handle.error().to_string();
        // The state's sender went with it.
        EXPECT_EQ(rx.recv_timeout(1s).error().to_string(),
                  "channel is empty and sending half is closed");
    }
}

TEST(DesktopServices, RunWithoutTrayAndCleanUp) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    const std::string log = dir.file("morvish.log");
    init_logging(log);
    const std::string sock = dir.file("morvish.sock");

    auto [tx, rx] = make_app_channel();
    auto started = start_desktop_services(tx);
    const auto after_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(std::holds_alternative<LinuxApp>(*started));
    LinuxApp app = std::get<LinuxApp>(std::move(*started));
    EXPECT_FALSE(app.tray);
    EXPECT_FALSE(app.quit);
    EXPECT_TRUE(app.devices.empty());
    EXPECT_EQ(app.socket_path, sock);
    EXPECT_GT(app.next_tick, after_start);
    EXPECT_LE(app.next_tick, after_start + 1s);
    EXPECT_NE(read_file(log).find("[WARN] no tray icon: no StatusNotifierHost exists"),
              std::string::npos)
        << read_file(log);

    // The command socket serves without a tray.
    ASSERT_TRUE(send_command("save short").ok());
    auto msg = rx.recv_timeout(2s);
    ASSERT_TRUE(msg);
    ASSERT_TRUE(msg->get_if<AppMessage::Save>());
    EXPECT_TRUE(msg->get_if<AppMessage::Save>()->short_clip);

    // The tray operations do nothing, but the device list is renewed for the indices.
    set_tray_tooltip(app, "morvish: not recording");
    refresh_tray_menu(app, default_config(), nullptr);
    EXPECT_NE(std::find(app.devices.begin(), app.devices.end(), "Morvish Test Microphone"),
              app.devices.end());

    // A second start finds this instance and registers nothing.
    auto second = start_desktop_services(tx);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(std::holds_alternative<AnotherInstance>(*second));
    EXPECT_TRUE(file_exists(sock));

    close_desktop_services(std::move(app));
    EXPECT_FALSE(file_exists(sock));
    EXPECT_EQ(send_command("save").error().to_string(), "morvish is not running");
}

TEST(DesktopServices, SocketFileGoesWhenTheRunUnwinds) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    auto [tx, rx] = make_app_channel();
    try {
        auto started = start_desktop_services(tx);
        ASSERT_TRUE(started);
        LinuxApp app = std::get<LinuxApp>(std::move(*started));
        // Moving the record keeps one owner of the file.
        LinuxApp moved = std::move(app);
        ASSERT_TRUE(file_exists(dir.file("morvish.sock")));
        throw std::runtime_error("failure on the main thread");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(file_exists(dir.file("morvish.sock")));
}
