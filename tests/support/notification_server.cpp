/*
 * Serves the notification interface on a connection of its own, and answers calls from a thread
 * that runs that connection's event loop. Each handler of the standard methods except
 * CloseNotification sleeps for the delay before answering. Notify records each notice under lock_,
 * and shown() and capability_calls() read those records from the test's thread. A click is
 * simulated by calling InvokeAction on a separate control interface, which emits the signals a
 * real click produces.
 */
#include "support/notification_server.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <stdexcept>

namespace morvish::test {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Tests call this control interface, which is kept apart from the standard one.
constexpr const char* kControl = "org.morvish.test.NotificationServer";

}  // namespace

SlowNotificationServer::SlowNotificationServer(const std::string& address,
                                               std::chrono::milliseconds delay)
    : address_(address), delay_(delay) {
    // Connects to the given address rather than the process's session bus, so the server can run
    // on a private bus.
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    object_ = sdbus::createObject(*connection_, kPath);
    auto& o = *object_;
    o.registerMethod("GetCapabilities").onInterface(kInterface).implementedAs([this] {
        // The sleep comes before the lock is taken, so a slow call never blocks shown() or
        // capability_calls().
        std::this_thread::sleep_for(delay_);
        std::lock_guard l(lock_);
        ++capability_calls_;
        return std::vector<std::string>{"actions", "body", "body-markup"};
    });
    o.registerMethod("GetServerInformation").onInterface(kInterface).implementedAs([this] {
        std::this_thread::sleep_for(delay_);
        return std::make_tuple(std::string("slow"), std::string("morvish tests"), std::string("1"),
                               std::string("1.2"));
    });
    o.registerMethod("Notify")
        .onInterface(kInterface)
        .implementedAs([this](const std::string& app_name, uint32_t replaces_id,
                              const std::string& /*icon*/, const std::string& summary,
                              const std::string& body, const std::vector<std::string>& actions,
                              const std::map<std::string, sdbus::Variant>& /*hints*/,
                              int32_t /*timeout*/) {
            std::this_thread::sleep_for(delay_);
            std::lock_guard l(lock_);
            // A non-zero replaces_id is returned as is, and a new entry is still appended, so
            // shown_ keeps every version. Otherwise ids count up from 1.
            uint32_t id = replaces_id != 0 ? replaces_id : next_id_++;
            shown_.push_back({id, app_name, summary, body, actions});
            return id;
        });
    o.registerMethod("CloseNotification")
        .onInterface(kInterface)
        .implementedAs([this](uint32_t id) {
            // Answers at once, without the delay, and reports reason 3, which means closed by a
            // call.
            object_->emitSignal("NotificationClosed")
                .onInterface(kInterface)
                .withArguments(id, uint32_t{3});
        });
    o.registerMethod("InvokeAction")
        .onInterface(kControl)
        .implementedAs([this](uint32_t id, const std::string& key) {
            // ActionInvoked goes out before NotificationClosed, the same order that a click
            // produces.
            object_->emitSignal("ActionInvoked").onInterface(kInterface).withArguments(id, key);
            object_->emitSignal("NotificationClosed")
                .onInterface(kInterface)
                .withArguments(id, uint32_t{2});
        });
    o.registerSignal("ActionInvoked")
        .onInterface(kInterface)
        .withParameters<uint32_t, std::string>();
    o.registerSignal("NotificationClosed")
        .onInterface(kInterface)
        .withParameters<uint32_t, uint32_t>();
    // Registration finishes before the name is requested, so no caller can find the name without
    // its methods.
    o.finishRegistration();
    connection_->requestName(kName);
    // Handlers run on this thread, which is why the fields they share with the test are guarded by
    // lock_.
    loop_ = std::thread([this] { connection_->enterEventLoop(); });
}

SlowNotificationServer::~SlowNotificationServer() {
    // Leaving the loop first stops handlers from running during teardown, and object_ goes before
    // the connection it was made on.
    connection_->leaveEventLoop();
    if (loop_.joinable())
        loop_.join();
    object_.reset();
    connection_.reset();
}

std::vector<SlowNotificationServer::Shown> SlowNotificationServer::shown() const {
    std::lock_guard l(lock_);
    return shown_;
}

int SlowNotificationServer::capability_calls() const {
    std::lock_guard l(lock_);
    return capability_calls_;
}

void SlowNotificationServer::invoke(uint32_t id, const std::string& key) const {
    // Calls from a separate connection, so the request travels over the bus like any client's and
    // the server's loop answers it.
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto proxy = sdbus::createProxy(*connection, kName, kPath);
    proxy->callMethod("InvokeAction").onInterface(kControl).withArguments(id, key);
}

}  // namespace morvish::test
