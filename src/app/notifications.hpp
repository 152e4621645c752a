#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus.
#include <chrono>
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

// Asks for a notification and returns at once: the thread "notify" sends it on the process's
// one bus connection, so a slow or missing server never holds up the caller. Failures are
// logged there as "notification: {}". With a folder, the notification's default action "Open
// clip folder" opens that folder.
void notify_user(const std::string& title, const std::string& body,
                 const std::optional<std::string>& folder = std::nullopt);
// Waits until every notification asked for so far has been answered by the server or has
// failed; false when `timeout` passed first.
bool wait_for_notifications(std::chrono::milliseconds timeout);
// The default action opens the folder; every other answer does nothing.
void on_notification_action(const std::string& folder, const NotificationResponse& response);

// For servers that read the body as markup: &, < and > as entities.
std::string escape_body_markup(std::string_view body);

}  // namespace morvish
