#include "app/notifications.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "app/desktop_tools.hpp"
#include "base/logging.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::notify";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

Error dbus_error(const sdbus::Error& e) {
    if (e.getMessage().empty())
        return Error(e.getName());
    return Error(fmt::format("{} ({})", e.getMessage(), e.getName()));
}

// The server answers ActionInvoked and NotificationClosed only to the connection that sent
// Notify, so the waiter keeps that connection and listens on it.
struct PendingNotification {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    uint32_t id = 0;
    std::optional<NotificationResponse> response;
    std::string folder;

    ~PendingNotification() {
        // The proxy refers to the connection and must go first.
        proxy.reset();
        connection.reset();
    }
};

// The handlers live in the proxy, which `n` owns, so they may refer to `n`. They only run in
// the waiter's event loop, after the id is known: answers that come earlier wait in the
// connection's queue.
void subscribe(PendingNotification* n) {
    n->proxy->uponSignal("ActionInvoked")
        .onInterface(kInterface)
        .call([n](uint32_t id, const std::string& key) {
            if (id != n->id || n->response)
                return;
            n->response = NotificationResponse{NotificationResponse::Kind::Action, key, 0};
            n->connection->leaveEventLoop();
        });
    n->proxy->uponSignal("NotificationClosed")
        .onInterface(kInterface)
        .call([n](uint32_t id, uint32_t reason) {
            if (id != n->id || n->response)
                return;
            n->response = NotificationResponse{NotificationResponse::Kind::Closed, {}, reason};
            n->connection->leaveEventLoop();
        });
    n->proxy->finishRegistration();
}

bool server_reads_markup(sdbus::IProxy& proxy) {
    std::vector<std::string> caps;
    try {
        proxy.callMethod("GetCapabilities").onInterface(kInterface).storeResultsTo(caps);
    } catch (const sdbus::Error&) {
        // Notify tells what is wrong; without the list the body goes as it is.
        return false;
    }
    return std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
}

void notification_action_thread(const std::shared_ptr<PendingNotification>& n) {
    try {
        n->connection->enterEventLoop();
    } catch (const sdbus::Error& e) {
        LOG_WARN(kTarget, "notification: {}", dbus_error(e).to_string());
        return;
    }
    if (n->response)
        on_notification_action(n->folder, *n->response);
}

}  // namespace

std::string escape_body_markup(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Status show_notification(const std::string& title, const std::string& body,
                         const std::optional<std::string>& folder) {
    auto n = std::make_shared<PendingNotification>();
    try {
        n->connection = sdbus::createSessionBusConnection();
        n->proxy = sdbus::createProxy(*n->connection, kService, kPath);
        if (folder)
            subscribe(n.get());

        std::string text = server_reads_markup(*n->proxy) ? escape_body_markup(body) : body;
        std::vector<std::string> actions;
        if (folder)
            actions = {"default", "Open clip folder"};
        std::map<std::string, sdbus::Variant> hints;
        n->proxy->callMethod("Notify")
            .onInterface(kInterface)
            .withArguments(std::string("morvish"), uint32_t{0}, std::string(), title, text, actions,
                           hints, int32_t{-1})
            .storeResultsTo(n->id);
    } catch (const sdbus::Error& e) {
        return dbus_error(e);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    if (!folder)
        return {};

    n->folder = *folder;
    spawn_detached([n = std::move(n)] { notification_action_thread(n); });
    return {};
}

void on_notification_action(const std::string& folder, const NotificationResponse& response) {
    if (response.kind == NotificationResponse::Kind::Action && response.action == "default") {
        open_path(folder);
    }
}

void notify_user(const std::string& title, const std::string& body,
                 const std::optional<std::string>& folder) {
    Status r = show_notification(title, body, folder);
    if (!r.ok())
        LOG_WARN(kTarget, "notification: {}", r.error().to_string());
}

}  // namespace morvish
