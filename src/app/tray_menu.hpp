#pragma once
// What the tray shows: its icon, tooltip and menu, derived from the tray's state by pure
// functions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/messages.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace morvish {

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

}  // namespace morvish
