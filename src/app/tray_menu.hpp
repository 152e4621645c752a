#pragma once
// The tray: a StatusNotifierItem with its com.canonical.dbusmenu menu, served on the session
// bus from a thread of its own, and the desktop services record the controller holds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "../app.hpp"
#include "../config.hpp"
#include "../error.hpp"

namespace morvish {

// ---------------------------------------------------------------------------------------------
// What the tray shows, derived from the tray's state by pure functions.

inline constexpr int kTrayIconSize = 32;
inline constexpr size_t kTrayIconBytes = 4096;

// A smooth disc on a transparent ground: red while recording, grey otherwise.
std::vector<uint8_t> draw_tray_icon(bool recording);

// Everything the tray service derives its properties and its menu from.
struct TrayState {
    Config config = default_config();
    std::vector<std::string> devices;
    std::string tooltip;
    // 32x32 RGBA, top row first; always the icon drawn for `recording`.
    std::vector<uint8_t> icon = draw_tray_icon(false);
    std::function<void(TrayCommand)> on_command;
    bool recording = false;
};

enum class MenuKind { Standard, Checkmark, Submenu, Separator };

struct MenuItem {
    MenuKind kind = MenuKind::Standard;
    std::string label;
    bool ticked = false;                 // checkmark items only
    std::optional<TrayCommand> command;  // standard and checkmark items
    std::vector<MenuItem> children;      // submenus only
    bool operator==(const MenuItem&) const = default;
};

struct IconPixmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> data;  // ARGB32, network byte order
    bool operator==(const IconPixmap&) const = default;
};

struct ToolTip {
    std::string icon_name;
    std::vector<IconPixmap> pixmaps;
    std::string title;
    std::string description;
    bool operator==(const ToolTip&) const = default;
};

std::string tray_id();
std::string tray_title();
std::vector<IconPixmap> tray_icon_pixmap(const TrayState& state);
ToolTip tray_tool_tip(const TrayState& state);
std::vector<MenuItem> tray_menu(const TrayState& state);

// R, G, B, A groups to A, R, G, B; a trailing partial group is dropped.
std::vector<uint8_t> rgba_to_argb(std::span<const uint8_t> rgba);
// "1 minute", "{} seconds", "{} minutes".
std::string duration_label(uint32_t seconds);

MenuItem standard_item(std::string label, TrayCommand command);
MenuItem checkmark_item(std::string label, bool ticked, TrayCommand command);
// An item's action: hands a copy of its command to the state's `on_command`.
void menu_item_activate(const TrayCommand& command, TrayState& state);

std::vector<MenuItem> backlog_items(const Config& config);
std::vector<MenuItem> short_clip_items(const Config& config, uint32_t backlog_seconds);
std::vector<MenuItem> bitrate_items(const Config& config);
std::vector<MenuItem> resolution_items(const Config& config);
std::vector<MenuItem> fps_items(const Config& config);
std::vector<MenuItem> noise_reduction_items(const Config& config);
std::vector<MenuItem> microphone_items(const Config& config,
                                       const std::vector<std::string>& devices);

// The `on_command` of the tray: puts `Tray` on the application channel; a closed channel
// drops the message silently.
void send_tray_command(const AppSender& sender, TrayCommand command);

// ---------------------------------------------------------------------------------------------
// The tray service.

namespace tray_detail {
struct TrayCore;
}

// Refers to a running tray service without keeping it alive: once the service has ended, every
// operation through the handle does nothing. Used from the main thread only.
class TrayHandle {
  public:
    TrayHandle() = default;
    explicit TrayHandle(std::weak_ptr<tray_detail::TrayCore> core, std::string bus_name);

    // The well-known name the item holds on the session bus.
    const std::string& bus_name() const { return bus_name_; }
    // False once the service's loop has ended (shut down, or the bus went away).
    bool running() const;

    // Asks the loop to end and waits until it has; nothing to do when it already ended.
    void shutdown();

    std::shared_ptr<tray_detail::TrayCore> core() const { return core_.lock(); }

  private:
    std::weak_ptr<tray_detail::TrayCore> core_;
    std::string bus_name_;
};

// Sets the service up on the calling thread (bus connection, name, objects, registration with
// the StatusNotifierWatcher), then runs its loop on a detached thread of its own. The errors are
// "D-Bus connection error: {}", "failed to register to the StatusNotifierWatcher: {}" and
// "no StatusNotifierHost exists".
Result<TrayHandle> start_tray_service(TrayState state);

// Each replaces part of the state under the service's lock and wakes the loop, which announces
// what changed to the host; none waits for the loop. No effect once the service has ended.
void update_tray_tooltip(const TrayHandle& tray, std::string text);
void update_tray_recording(const TrayHandle& tray, bool recording);
void update_tray_config(const TrayHandle& tray, Config config, std::vector<std::string> devices);

// ---------------------------------------------------------------------------------------------
// Desktop services: the command socket and the tray, for the controller.

// The desktop services the controller holds for the whole run. Not copied; when it goes away
// (also by unwinding) the tray is shut down and the command socket's file removed.
struct LinuxApp {
    std::vector<std::string> devices;
    std::string socket_path;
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

  private:
    bool owns_ = true;
};

// Another instance answered on the command socket.
struct AnotherInstance {};

// The command socket, then the tray. The tray is optional: when its set-up fails the warning
// "no tray icon: {}" is logged and the run goes on without it.
Result<std::variant<LinuxApp, AnotherInstance>> start_desktop_services(AppSender sender);

// The tray part of the start, for a socket the caller has already set up.
std::optional<TrayHandle> start_tray(AppSender sender);

void set_tray_tooltip(LinuxApp& app, const std::string& text);
// Lists the microphones anew (with or without a tray) and pushes config and list to the tray.
void refresh_tray_menu(LinuxApp& app, const Config& config);
void close_desktop_services(LinuxApp app);

}  // namespace morvish
