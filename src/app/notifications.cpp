#include "app/notifications.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/desktop_tools.hpp"
#include "base/channel.hpp"
#include "base/fd.hpp"
#include "base/logging.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::notify";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Saved-clip notifications whose folder action is still listened for.
constexpr size_t kMaxWaiters = 32;

Error dbus_error(const sdbus::Error& e) {
    if (e.getMessage().empty())
        return Error(e.getName());
    return Error(fmt::format("{} ({})", e.getMessage(), e.getName()));
}

// One notification as the caller asked for it.
struct NotificationRequest {
    std::string title;
    std::string body;
    std::optional<std::string> folder;
    // The session bus the caller's environment named at the time; the connection follows it.
    std::optional<std::string> bus_address;
};

// What the callers share with the thread "notify": the queue and the counts that tell when
// every request has been answered.
struct NotifierShared {
    Sender<NotificationRequest> queue;
    UniqueFd wake;  // an eventfd, written after each request
    std::atomic<uint64_t> asked{0};
    std::atomic<uint64_t> answered{0};
};

// The body of the thread "notify": one bus connection for the process, the server's
// capabilities read once per server, every Notify sent without waiting for the one before,
// and the actions of the notifications with a folder.
class NotificationThread {
  public:
    NotificationThread(std::shared_ptr<NotifierShared> shared, Receiver<NotificationRequest> rx)
        : shared_(std::move(shared)), rx_(std::move(rx)) {}

    [[noreturn]] void run() {
        for (;;) {
            while (auto request = rx_.try_recv()) waiting_.push_back(std::move(*request));
            // What has arrived goes first: a change of server must be known before sending.
            if (!process_bus())
                continue;
            send_waiting();
            pollfd fds[2] = {{shared_->wake.get(), POLLIN, 0}, {-1, 0, 0}};
            int timeout = shared_->wake.valid() ? -1 : 100;
            if (connection_) {
                if (!process_bus())
                    continue;
                // The capabilities came, or the server changed: the waiting ones go now.
                if (!waiting_.empty() && !asking_capabilities_)
                    continue;
                try {
                    auto poll_data = connection_->getEventLoopPollData();
                    fds[1] = {poll_data.fd, poll_data.events, 0};
                    timeout = poll_data.getPollTimeout();
                } catch (const sdbus::Error& e) {
                    disconnect(dbus_error(e));
                    continue;
                }
            }
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
                LOG_WARN(kTarget, "notification: poll: {}", os_error(errno).to_string());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (fds[0].revents & POLLIN) {
                eventfd_t count = 0;
                (void)eventfd_read(shared_->wake.get(), &count);
            }
        }
    }

  private:
    // Handles every reply and signal that has arrived; false when the connection was lost.
    bool process_bus() {
        if (!connection_)
            return true;
        try {
            while (connection_->processPendingRequest()) {
            }
            return true;
        } catch (const sdbus::Error& e) {
            disconnect(dbus_error(e));
            return false;
        }
    }

    void answered() { shared_->answered.fetch_add(1); }

    void fail(const Error& e) {
        LOG_WARN(kTarget, "notification: {}", e.to_string());
        answered();
    }

    // Sends what waits, once there is a connection and the server's capabilities are known.
    void send_waiting() {
        while (!waiting_.empty()) {
            if (!connected_for(waiting_.front().bus_address)) {
                waiting_.pop_front();
                fail(connect_error_);
                continue;
            }
            // Without the list (the server failed to give it) the bodies go as they are; Notify
            // tells what is wrong.
            if (!reads_markup_ && !capabilities_failed_) {
                ask_capabilities();
                return;
            }
            NotificationRequest next = std::move(waiting_.front());
            waiting_.pop_front();
            send_notify(std::move(next), reads_markup_.value_or(false));
        }
        capabilities_failed_ = false;  // the next notification asks again
    }

    bool connected_for(const std::optional<std::string>& address) {
        if (connection_ && address == address_)
            return true;
        if (connection_)
            disconnect(Error("the session bus has changed"));
        try {
            connection_ = address ? sdbus::createSessionBusConnectionWithAddress(*address)
                                  : sdbus::createSessionBusConnection();
            address_ = address;
            server_ = sdbus::createProxy(*connection_, kService, kPath);
            server_->uponSignal("ActionInvoked")
                .onInterface(kInterface)
                .call([this](uint32_t id, const std::string& key) {
                    respond(id, {NotificationResponse::Kind::Action, key, 0});
                });
            server_->uponSignal("NotificationClosed")
                .onInterface(kInterface)
                .call([this](uint32_t id, uint32_t reason) {
                    respond(id, {NotificationResponse::Kind::Closed, {}, reason});
                });
            server_->finishRegistration();
            // A new server (restarted, or another one) may read markup differently, and knows
            // nothing of the notifications of the one before.
            owner_watch_ = connection_->addMatch(
                fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org."
                            "freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
                            kService),
                [this](sdbus::Message& m) {
                    std::string name, old_owner, new_owner;
                    m >> name >> old_owner >> new_owner;
                    server_changed(new_owner);
                });
            return true;
        } catch (const sdbus::Error& e) {
            connect_error_ = dbus_error(e);
        } catch (const std::exception& e) {
            connect_error_ = Error(e.what());
        }
        drop_connection();
        return false;
    }

    void drop_connection() {
        // The proxy and the match refer to the connection and go first; the proxy takes its
        // calls in flight with it, unanswered.
        owner_watch_.reset();
        server_.reset();
        connection_.reset();
        address_.reset();
        reads_markup_.reset();
        asking_capabilities_ = false;
        capabilities_failed_ = false;
        capabilities_owner_.clear();
        announced_owner_.reset();
        waiters_.clear();
        ++server_generation_;
    }

    void disconnect(const Error& why) {
        drop_connection();
        for (; in_flight_ > 0; --in_flight_) fail(why);
    }

    // The name went to `new_owner` (empty: to nobody). The owner that gave the capabilities
    // keeps them: its own arrival may be announced after it already answered.
    void server_changed(const std::string& new_owner) {
        announced_owner_ = new_owner;
        if (!new_owner.empty() && new_owner == capabilities_owner_)
            return;
        reads_markup_.reset();
        capabilities_owner_.clear();
        capabilities_failed_ = false;
        waiters_.clear();
        ++server_generation_;
    }

    void ask_capabilities() {
        if (asking_capabilities_)
            return;
        asking_capabilities_ = true;
        uint64_t generation = server_generation_;
        try {
            auto call = server_->createMethodCall(kInterface, "GetCapabilities");
            server_->callMethod(call, [this, generation](sdbus::MethodReply& reply,
                                                         const sdbus::Error* e) {
                asking_capabilities_ = false;
                // The server changed while it was asked: the answer counts only when it came
                // from the one that holds the name now; otherwise the next round asks anew.
                if (generation != server_generation_ &&
                    (e || announced_owner_ != reply.getSender()))
                    return;
                if (e) {
                    capabilities_failed_ = true;
                    return;
                }
                std::vector<std::string> caps;
                reply >> caps;
                reads_markup_ = std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
                capabilities_owner_ = reply.getSender();
            });
        } catch (const sdbus::Error&) {
            asking_capabilities_ = false;
            capabilities_failed_ = true;
        }
    }

    void send_notify(NotificationRequest request, bool markup) {
        std::string text = markup ? escape_body_markup(request.body) : request.body;
        std::vector<std::string> actions;
        if (request.folder)
            actions = {"default", "Open clip folder"};
        std::map<std::string, sdbus::Variant> hints;
        uint64_t generation = server_generation_;
        try {
            server_->callMethodAsync("Notify")
                .onInterface(kInterface)
                .withArguments(std::string("morvish"), uint32_t{0}, std::string(), request.title,
                               text, actions, hints, int32_t{-1})
                .uponReplyInvoke([this, generation, folder = std::move(request.folder)](
                                     const sdbus::Error* e, uint32_t id) {
                    --in_flight_;
                    if (e) {
                        fail(dbus_error(*e));
                        return;
                    }
                    if (folder && generation == server_generation_)
                        add_waiter(id, std::move(*folder));
                    answered();
                });
            ++in_flight_;
        } catch (const sdbus::Error& e) {
            fail(dbus_error(e));
        }
    }

    std::deque<std::pair<uint32_t, std::string>>::iterator find_waiter(uint32_t id) {
        return std::find_if(waiters_.begin(), waiters_.end(),
                            [id](const auto& w) { return w.first == id; });
    }

    // A server that keeps its notifications in a history may never close them: only the
    // newest ones keep their action, so the list does not grow with every clip.
    void add_waiter(uint32_t id, std::string folder) {
        auto same = find_waiter(id);
        if (same != waiters_.end())
            waiters_.erase(same);
        waiters_.emplace_back(id, std::move(folder));
        if (waiters_.size() > kMaxWaiters)
            waiters_.pop_front();
    }

    void respond(uint32_t id, const NotificationResponse& response) {
        auto it = find_waiter(id);
        if (it == waiters_.end())
            return;
        std::string folder = std::move(it->second);
        waiters_.erase(it);
        on_notification_action(folder, response);
    }

    std::shared_ptr<NotifierShared> shared_;
    Receiver<NotificationRequest> rx_;
    std::deque<NotificationRequest> waiting_;  // for a connection or the capabilities
    std::unique_ptr<sdbus::IConnection> connection_;
    std::optional<std::string> address_;  // the one `connection_` was opened with
    std::unique_ptr<sdbus::IProxy> server_;
    sdbus::Slot owner_watch_;
    Error connect_error_;
    std::optional<bool> reads_markup_;            // from the capabilities; unknown until read
    std::string capabilities_owner_;              // the unique name that gave them
    std::optional<std::string> announced_owner_;  // the name's last owner, once one was told
    bool asking_capabilities_ = false;
    bool capabilities_failed_ = false;
    // Raised whenever the server may have changed: answers meant for the one before are
    // dropped.
    uint64_t server_generation_ = 0;
    size_t in_flight_ = 0;  // Notify calls not answered yet
    // Notification id and its clip folder, oldest first.
    std::deque<std::pair<uint32_t, std::string>> waiters_;
};

// Started with the first notification; the thread lives until the process ends and holds its
// own reference, so the shared part outlives the static one.
NotifierShared& notifier() {
    static std::shared_ptr<NotifierShared> shared = [] {
        auto [tx, rx] = make_channel<NotificationRequest>();
        auto s = std::make_shared<NotifierShared>();
        s->queue = std::move(tx);
        s->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        auto body = std::make_shared<NotificationThread>(s, std::move(rx));
        spawn_detached([body] {
            pthread_setname_np(pthread_self(), "notify");
            body->run();
        });
        return s;
    }();
    return *shared;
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

void on_notification_action(const std::string& folder, const NotificationResponse& response) {
    if (response.kind == NotificationResponse::Kind::Action && response.action == "default") {
        open_path(folder);
    }
}

void notify_user(const std::string& title, const std::string& body,
                 const std::optional<std::string>& folder) {
    NotifierShared& n = notifier();
    std::optional<std::string> address;
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        address = a;
    n.asked.fetch_add(1);
    if (!n.queue.send(NotificationRequest{title, body, folder, std::move(address)}).ok()) {
        n.answered.fetch_add(1);
        return;
    }
    (void)eventfd_write(n.wake.get(), 1);
}

bool wait_for_notifications(std::chrono::milliseconds timeout) {
    NotifierShared& n = notifier();
    uint64_t asked = n.asked.load();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (n.answered.load() < asked) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace morvish
