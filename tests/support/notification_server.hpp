#pragma once
// A notification server that takes its time: it serves org.freedesktop.Notifications as the
// freedesktop.org notification standard has servers do (capabilities, ids from 1, the closing
// and action signals), but answers every call only after a delay, as a busy server does. A test
// invokes actions through its own interface, as dunstctl does with dunst.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace morvish::test {

class SlowNotificationServer {
  public:
    struct Shown {
        uint32_t id = 0;
        std::string app_name, summary, body;
        std::vector<std::string> actions;
    };

    // Takes the name on the bus at `address`; throws when it cannot.
    SlowNotificationServer(const std::string& address, std::chrono::milliseconds delay);
    // Leaves the bus, which releases the name.
    ~SlowNotificationServer();
    SlowNotificationServer(const SlowNotificationServer&) = delete;
    SlowNotificationServer& operator=(const SlowNotificationServer&) = delete;

    std::vector<Shown> shown() const;
    int capability_calls() const;
    // Invokes an action of a shown notification from another connection, as a user's click
    // does: ActionInvoked, then NotificationClosed with reason 2.
    void invoke(uint32_t id, const std::string& key) const;

  private:
    std::string address_;
    std::chrono::milliseconds delay_;
    mutable std::mutex lock_;
    std::vector<Shown> shown_;
    int capability_calls_ = 0;
    uint32_t next_id_ = 1;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::thread loop_;
};

}  // namespace morvish::test
