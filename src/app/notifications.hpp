#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvish {

// How the server ended a notification: an invoked action, or its closing.
struct NotificationResponse {
    enum class Kind { Action, Closed };
    Kind kind = Kind::Closed;
    std::string action;   // the invoked action's key
    uint32_t reason = 0;  // why it was closed
};

// Shows a notification; failures are logged as "notification: {}" and dropped. With a
// folder, its default action "Open clip folder" opens that folder.
void notify_user(const std::string& title, const std::string& body,
                 const std::optional<std::string>& folder = std::nullopt);
// The same, returning the failure. Blocks until the server has answered; with a folder, an
// unnamed thread then waits for the notification's action or closing.
Status show_notification(const std::string& title, const std::string& body,
                         const std::optional<std::string>& folder);
// The default action opens the folder; every other answer does nothing.
void on_notification_action(const std::string& folder, const NotificationResponse& response);

// For servers that read the body as markup: &, < and > as entities.
std::string escape_body_markup(std::string_view body);

}  // namespace morvish
