/*
 * Builds, moves and tears down the LinuxApp that holds the command socket, the tray and the
 * microphone names. start_desktop_services starts the command server first; when another instance
 * answers, it returns AnotherInstance without starting a tray. Otherwise it builds a LinuxApp in
 * place inside the result variant and attaches a tray if one can be started. The private owns_
 * flag marks which object must clean up: moves hand it over and clear it in the source. As a
 * result close() does its work once, whether it is called directly, by the destructor or through
 * close_desktop_services.
 */
#include "app/desktop_services.hpp"

#include "app/command_socket.hpp"
#include "audio/devices.hpp"
#include "base/fd.hpp"
#include "base/logging.hpp"

namespace morvish {

namespace {
constexpr const char* kLog = "morvish::app::tray";
}

LinuxApp::LinuxApp(LinuxApp&& other) noexcept
    : devices(std::move(other.devices)),
      socket_path(std::move(other.socket_path)),
      socket_file(std::move(other.socket_file)),
      next_tick(other.next_tick),
      tray(std::move(other.tray)),
      quit(other.quit),
      owns_(std::exchange(other.owns_, false)) {
    // A moved-from std::optional stays engaged, so it is reset to leave the source without a tray
    // handle.
    other.tray.reset();
}

LinuxApp& LinuxApp::operator=(LinuxApp&& other) noexcept {
    if (this != &other) {
        // Releases this object's own tray and socket file first, so that taking over the other's
        // does not drop them without a shutdown.
        close();
        devices = std::move(other.devices);
        socket_path = std::move(other.socket_path);
        socket_file = std::move(other.socket_file);
        next_tick = other.next_tick;
        tray = std::move(other.tray);
        other.tray.reset();
        quit = other.quit;
        owns_ = std::exchange(other.owns_, false);
    }
    return *this;
}

LinuxApp::~LinuxApp() {
    close();
}

void LinuxApp::close() {
    if (!owns_)
        return;
    // Cleared before the work, so a second call returns at once.
    owns_ = false;
    if (tray) {
        tray->shutdown();
        tray.reset();
    }
    devices.clear();
    devices.shrink_to_fit();
    socket_file.remove();
}

std::optional<TrayHandle> start_tray(AppSender sender, std::shared_ptr<CancelToken> quit) {
    TrayState state;
    state.config = default_config();
    state.icon = draw_tray_icon(false);
    // Runs on the tray's thread: Quit cancels the token before the command is queued, so a
    // controller blocked elsewhere sees it without reading the channel.
    state.on_command = [sender = std::move(sender), quit = std::move(quit)](TrayCommand command) {
        if (quit && std::holds_alternative<TrayCommand::Quit>(command.value))
            quit->cancel();
        send_tray_command(sender, std::move(command));
    };
    state.recording = false;
    auto handle = start_tray_service(std::move(state));
    if (!handle) {
        LOG_WARN(kLog, "no tray icon: {}", handle.error().to_string());
        return std::nullopt;
    }
    return std::move(handle).value();
}

Result<std::variant<LinuxApp, AnotherInstance>> start_desktop_services(
    AppSender sender, std::shared_ptr<CancelToken> quit) {
    AppSender for_socket = sender;
    CommandServerStart server = TRY(start_command_server(std::move(for_socket)));
    if (server.another_instance)
        return std::variant<LinuxApp, AnotherInstance>(AnotherInstance{});
    std::variant<LinuxApp, AnotherInstance> out(std::in_place_type<LinuxApp>);
    LinuxApp& app = std::get<LinuxApp>(out);
    app.socket_path = std::move(server.path);
    app.socket_file = std::move(server.file);
    app.tray = start_tray(std::move(sender), std::move(quit));
    app.next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return out;
}

void set_tray_tooltip(LinuxApp& app, const std::string& text) {
    if (!app.tray)
        return;
    update_tray_tooltip(*app.tray, text);
}

void refresh_tray_menu(LinuxApp& app, const Config& config, const CancelHandle& quit) {
    refresh_tray_menu(app, config, list_microphones(quit));
}

void refresh_tray_menu(LinuxApp& app, const Config& config, std::vector<std::string> microphones) {
    // Also without a tray, so that MicDevice indices always refer to the newest list.
    app.devices = std::move(microphones);
    if (!app.tray)
        return;
    update_tray_config(*app.tray, config, app.devices);
}

// Takes the app by value, so the caller's object is moved in and closed here, and its destructor
// then does nothing.
void close_desktop_services(LinuxApp app) {
    app.close();
}

}  // namespace morvish
