#pragma once
// The desktop services the controller holds: the command socket and the tray.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/command_socket.hpp"
#include "app/messages.hpp"
#include "app/tray_service.hpp"
#include "base/cancel.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace morvish {

// The desktop services the controller holds for the whole run. Not copied; when it goes away
// (also by unwinding) the tray is shut down and the command socket's file removed.
struct LinuxApp {
    std::vector<std::string> devices;
    std::string socket_path;
    BoundSocketFile socket_file;
    std::chrono::steady_clock::time_point next_tick;
    std::optional<TrayHandle> tray;
    bool quit = false;

    LinuxApp() = default;
    LinuxApp(const LinuxApp&) = delete;
    LinuxApp& operator=(const LinuxApp&) = delete;
    LinuxApp(LinuxApp&& other) noexcept;
    LinuxApp& operator=(LinuxApp&& other) noexcept;
    ~LinuxApp();

    // Shuts the tray down, drops the device names and removes the socket file (failures
    // ignored). Runs once; later calls and the destructor then do nothing.
    void close();
    // Removes the socket file at once, for an end that takes a while: a new instance can
    // start meanwhile, and a later `morvish save` reaches that one. Clients already connected
    // are still answered.
    void remove_socket_file() { socket_file.remove(); }

  private:
    bool owns_ = true;
};

// Another instance answered on the command socket.
struct AnotherInstance {};

// The command socket, then the tray. The tray is optional: when its set-up fails the warning
// "no tray icon: {}" is logged and the run goes on without it.
// A tray Quit also raises `quit` (when given) on the tray's thread, since the controller may
// be busy in a recorder start.
Result<std::variant<LinuxApp, AnotherInstance>> start_desktop_services(
    AppSender sender, std::shared_ptr<CancelToken> quit = nullptr);

// The tray part of the start, for a socket the caller has already set up.
std::optional<TrayHandle> start_tray(AppSender sender, std::shared_ptr<CancelToken> quit = nullptr);

void set_tray_tooltip(LinuxApp& app, const std::string& text);
// Lists the microphones anew (with or without a tray) and pushes config and list to the tray.
// The listing's wait for the daemon ends when `quit` is raised.
void refresh_tray_menu(LinuxApp& app, const Config& config, const CancelHandle& quit);
// The same with a list the caller has just taken, which the menu then shows.
void refresh_tray_menu(LinuxApp& app, const Config& config, std::vector<std::string> microphones);
void close_desktop_services(LinuxApp app);

}  // namespace morvish
