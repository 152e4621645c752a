#include "capture/portal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <sdbus-c++/sdbus-c++.h>

extern "C" {}

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::linux::capture";

// ===========================================================================
// Portal client

constexpr const char* kPortalDest = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastIface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr const char* kPortalErrorPrefix = "org.freedesktop.portal.Error.";

constexpr const char* kCancelledText = "Portal request was cancelled";
constexpr const char* kOtherEndText = "Portal request didn't succeed with no information";
constexpr const char* kNoResponseText = "Portal request didn't receive a response";

using VariantMap = std::map<std::string, sdbus::Variant>;

Error dbus_error(const sdbus::Error& e) {
    if (e.getName().rfind(kPortalErrorPrefix, 0) == 0)
        return Error::format("Portal request failed: {}: {}", e.getName(), e.getMessage());
    if (e.getMessage().empty())
        return Error(e.getName());
    return Error::format("{}: {}", e.getName(), e.getMessage());
}

// The process's session-bus connection for portal sessions. sd-bus is not
// thread-safe, so one thread at a time uses it; signals are dispatched by the
// thread that waits for them.
struct PortalBus {
    std::mutex mutex;
    std::unique_ptr<sdbus::IConnection> connection;
    std::string sender_element;  // unique name without ":" and with "." as "_"
};

Result<std::shared_ptr<PortalBus>> portal_bus() {
    static std::mutex once;
    static std::shared_ptr<PortalBus> bus;
    std::lock_guard lock(once);
    if (bus)
        return bus;
    auto b = std::make_shared<PortalBus>();
    try {
        b->connection = sdbus::createSessionBusConnection();
        std::string unique = b->connection->getUniqueName();
        if (!unique.empty() && unique[0] == ':')
            unique.erase(0, 1);
        std::replace(unique.begin(), unique.end(), '.', '_');
        b->sender_element = unique;
    } catch (const sdbus::Error& e) {
        return dbus_error(e);
    }
    bus = b;
    return bus;
}

std::string fresh_token() {
    static std::atomic<uint64_t> counter{0};
    return fmt::format("morvish{}", counter.fetch_add(1) + 1);
}

struct Response {
    uint32_t code = 2;
    VariantMap results;
};

void append_entry(sdbus::MethodCall& call, const std::string& key, const sdbus::Variant& value) {
    call.openDictEntry("sv");
    call << key << value;
    call.closeDictEntry();
}

// The wait for one plain call's reply; 0 is sd-bus's own default (25 s).
std::atomic<uint64_t> g_call_timeout_usec{0};
// How long a Close may take to leave the process: the message must be out before the process
// ends, but nobody waits for what the portal answers.
constexpr int kFlushBoundMs = 1000;
// A wait that another thread's dispatch may have ended looks again this often.
constexpr int kRecheckMs = 200;

bool readable(int fd) {
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool fired(const PortalCancel& cancel) {
    return readable(cancel.stop_fd) || readable(cancel.quit_fd);
}

uint64_t monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Polls the bus and the cancel descriptors until one is ready, the bus's own next timeout
// (a call's deadline) is due, or the recheck time has passed.
void wait_bus_or_cancel(const sdbus::IConnection::PollData& bus, const PortalCancel& cancel) {
    int timeout = kRecheckMs;
    if (bus.timeout_usec != UINT64_MAX) {
        uint64_t now = monotonic_usec();
        uint64_t left_ms = bus.timeout_usec > now ? (bus.timeout_usec - now) / 1000 + 1 : 0;
        timeout = static_cast<int>(std::min<uint64_t>(left_ms, kRecheckMs));
    }
    pollfd fds[3] = {
        {bus.fd, bus.events, 0}, {cancel.stop_fd, POLLIN, 0}, {cancel.quit_fd, POLLIN, 0}};
    ::poll(fds, 3, timeout);  // negative descriptors are skipped
}

// Writes out what the connection still holds, for at most the bound: a message sent without
// waiting for its reply is on its way only once it has left the process.
void flush_bus(PortalBus& bus) {
    uint64_t deadline = monotonic_usec() + kFlushBoundMs * 1000ull;
    try {
        for (;;) {
            while (bus.connection->processPendingRequest()) {
            }
            auto data = bus.connection->getEventLoopPollData();
            uint64_t now = monotonic_usec();
            if (!(data.events & POLLOUT) || now >= deadline)
                return;
            pollfd p{data.fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>((deadline - now) / 1000 + 1));
        }
    } catch (const sdbus::Error&) {
    }
}

// Sends a call that nobody waits for and sees it written. The caller holds the bus lock.
void send_without_reply(PortalBus& bus, const std::string& path, const char* interface,
                        const char* method) {
    try {
        auto proxy = sdbus::createProxy(*bus.connection, kPortalDest, path);
        auto call = proxy->createMethodCall(interface, method);
        call.dontExpectReply();
        proxy->callMethod(call);
    } catch (const sdbus::Error&) {
        return;
    }
    flush_bus(bus);
}

template <typename T>
struct PendingReply {
    bool done = false;
    std::optional<Result<T>> result;
};

// One method call and its reply, with the bus dispatched meanwhile; given up as soon as a
// cancel descriptor becomes readable. The bus lock is held only while the bus is used, so
// that other sessions' waits go on; the messages are made, read (`read`, during the dispatch)
// and released under it.
template <typename T>
Result<T> await_call(PortalBus& bus, sdbus::IProxy& proxy, const char* interface,
                     const std::string& method,
                     const std::function<void(sdbus::MethodCall&)>& append_args,
                     const std::function<Result<T>(sdbus::MethodReply&)>& read,
                     const PortalCancel& cancel) {
    auto pending = std::make_shared<PendingReply<T>>();
    sdbus::PendingAsyncCall handle;
    {
        std::lock_guard lock(bus.mutex);
        try {
            auto call = proxy.createMethodCall(interface, method);
            append_args(call);
            handle = proxy.callMethod(
                call,
                [pending, read](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    pending->done = true;
                    if (error) {
                        pending->result = Result<T>(dbus_error(*error));
                        return;
                    }
                    try {
                        pending->result = read(reply);
                    } catch (const sdbus::Error& e) {
                        pending->result = Result<T>(dbus_error(e));
                    }
                },
                g_call_timeout_usec.load());
        } catch (const sdbus::Error& e) {
            return dbus_error(e);
        }
    }
    for (;;) {
        sdbus::IConnection::PollData poll_data{};
        {
            std::lock_guard lock(bus.mutex);
            try {
                while (!pending->done && bus.connection->processPendingRequest()) {
                }
                if (!pending->done)
                    poll_data = bus.connection->getEventLoopPollData();
            } catch (const sdbus::Error& e) {
                handle.cancel();
                return dbus_error(e);
            }
            if (pending->done)
                return std::move(*pending->result);
        }
        wait_bus_or_cancel(poll_data, cancel);
        if (fired(cancel)) {
            std::lock_guard lock(bus.mutex);
            handle.cancel();
            return Error(kStartAbandonedText);
        }
    }
}

}  // namespace

void set_portal_call_timeout(std::chrono::microseconds timeout) {
    g_call_timeout_usec.store(static_cast<uint64_t>(timeout.count()));
}

class ScreenCastPortal {
  public:
    ScreenCastPortal(std::shared_ptr<PortalBus> bus, std::unique_ptr<sdbus::IProxy> proxy,
                     std::string owner, uint32_t version)
        : bus_(std::move(bus)),
          proxy_(std::move(proxy)),
          owner_(std::move(owner)),
          version_(version) {}
    ~ScreenCastPortal() {
        std::lock_guard lock(bus_->mutex);
        proxy_.reset();
    }
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    uint32_t version() const { return version_; }
    PortalBus& bus() { return *bus_; }
    const std::shared_ptr<PortalBus>& bus_handle() const { return bus_; }

    // Sends one request and waits for its Response. The signal is subscribed
    // before the call goes out, so that no answer can slip past.
    Result<Response> request(const std::string& method, const std::string& token,
                             const std::function<void(sdbus::MethodCall&)>& append_args,
                             const PortalCancel& cancel);

    // A plain method call of the ScreenCast interface, abandoned on a cancel; `read` takes
    // what the caller needs from the reply.
    template <typename T>
    Result<T> call(const std::string& method,
                   const std::function<void(sdbus::MethodCall&)>& append_args,
                   const std::function<Result<T>(sdbus::MethodReply&)>& read,
                   const PortalCancel& cancel) {
        return await_call<T>(*bus_, *proxy_, kScreenCastIface, method, append_args, read, cancel);
    }

  private:
    std::shared_ptr<PortalBus> bus_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::string owner_;  // the portal's unique name: only it may answer
    uint32_t version_;
};

// The owner of one portal session: it is closed when the handle goes, unless it was
// closed before. A session left open keeps the compositor's cast and its indicator alive.
class PortalSessionHandle {
  public:
    PortalSessionHandle(std::shared_ptr<PortalBus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}
    ~PortalSessionHandle() { close(); }
    PortalSessionHandle(const PortalSessionHandle&) = delete;
    PortalSessionHandle& operator=(const PortalSessionHandle&) = delete;
    const std::string& path() const { return path_; }

    // Sends the session's Close, once, and sees it leave the process; the portal's answer is
    // not waited for (a portal that does not answer would hold every way out).
    void close() {
        if (closed_)
            return;
        closed_ = true;
        std::lock_guard lock(bus_->mutex);
        send_without_reply(*bus_, path_, kSessionIface, "Close");
    }

  private:
    std::shared_ptr<PortalBus> bus_;
    std::string path_;
    bool closed_ = false;
};

namespace {

std::string object_path(PortalBus& bus, const char* kind, const std::string& token) {
    return fmt::format("/org/freedesktop/portal/desktop/{}/{}/{}", kind, bus.sender_element, token);
}

struct PendingResponse {
    bool arrived = false;
    std::optional<Error> unreadable;
    Response response;
};

sdbus::Slot subscribe_response(PortalBus& bus, const std::string& path, const std::string& owner,
                               const std::shared_ptr<PendingResponse>& pending) {
    std::string rule = fmt::format("type='signal',interface='{}',member='Response',path='{}'",
                                   kRequestIface, path);
    if (!owner.empty())
        rule += fmt::format(",sender='{}'", owner);
    return bus.connection->addMatch(rule, [pending, owner](sdbus::Message& msg) {
        if (pending->arrived)
            return;
        // The broker filters by sender already; this guards a connection without one.
        if (!owner.empty() && msg.getSender() != owner)
            return;
        pending->arrived = true;
        try {
            msg >> pending->response.code >> pending->response.results;
        } catch (const sdbus::Error& e) {
            pending->unreadable = dbus_error(e);
        }
    });
}

}  // namespace

Result<Response> ScreenCastPortal::request(
    const std::string& method, const std::string& token,
    const std::function<void(sdbus::MethodCall&)>& append_args, const PortalCancel& cancel) {
    auto pending = std::make_shared<PendingResponse>();
    std::string path = object_path(*bus_, "request", token);
    std::vector<sdbus::Slot> slots;
    {
        std::lock_guard lock(bus_->mutex);
        try {
            slots.push_back(subscribe_response(*bus_, path, owner_, pending));
        } catch (const sdbus::Error& e) {
            slots.clear();
            return dbus_error(e);
        }
    }
    Result<sdbus::ObjectPath> reply = call<sdbus::ObjectPath>(
        method, append_args,
        [](sdbus::MethodReply& r) -> Result<sdbus::ObjectPath> {
            sdbus::ObjectPath handle;
            r >> handle;
            return handle;
        },
        cancel);
    if (!reply) {
        // Abandoned before the portal said where its request lives: the request at the path
        // we asked for is dismissed, in case it exists by now.
        std::lock_guard lock(bus_->mutex);
        if (reply.error().to_string() == kStartAbandonedText)
            send_without_reply(*bus_, path, kRequestIface, "Close");
        slots.clear();
        return std::move(reply).error();
    }
    {
        std::lock_guard lock(bus_->mutex);
        try {
            const sdbus::ObjectPath& handle = *reply;
            // Older portals choose the path themselves; listen there as well.
            if (handle != path) {
                slots.push_back(subscribe_response(*bus_, handle, owner_, pending));
                path = handle;
            }
        } catch (const sdbus::Error& e) {
            slots.clear();
            return dbus_error(e);
        }
    }
    for (;;) {
        sdbus::IConnection::PollData poll_data{};
        {
            std::lock_guard lock(bus_->mutex);
            try {
                while (!pending->arrived && bus_->connection->processPendingRequest()) {
                }
                if (!pending->arrived)
                    poll_data = bus_->connection->getEventLoopPollData();
            } catch (const sdbus::Error&) {
                slots.clear();
                return Error(kNoResponseText);
            }
            if (pending->arrived) {
                slots.clear();
                if (pending->unreadable)
                    return *pending->unreadable;
                return std::move(pending->response);
            }
        }
        // Another thread may dispatch our signal meanwhile: wait_bus_or_cancel wakes up now
        // and then to look.
        wait_bus_or_cancel(poll_data, cancel);
        if (fired(cancel)) {
            // Nobody waits for the answer any more: the request (and its dialog) goes.
            std::lock_guard lock(bus_->mutex);
            send_without_reply(*bus_, path, kRequestIface, "Close");
            slots.clear();
            return Error(kNoResponseText);
        }
    }
}

namespace {

Error response_error(uint32_t code) {
    return Error(code == 1 ? kCancelledText : kOtherEndText);
}

Result<std::shared_ptr<ScreenCastPortal>> open_portal_handle(const PortalCancel& cancel) {
    auto bus = TRY(portal_bus());
    std::unique_ptr<sdbus::IProxy> proxy;
    std::unique_ptr<sdbus::IProxy> dbus;
    {
        std::lock_guard lock(bus->mutex);
        try {
            proxy = sdbus::createProxy(*bus->connection, kPortalDest, kPortalPath);
            dbus = sdbus::createProxy(*bus->connection, "org.freedesktop.DBus",
                                      "/org/freedesktop/DBus");
        } catch (const sdbus::Error& e) {
            proxy.reset();
            return dbus_error(e);
        }
    }
    // The proxies go under the bus lock: another thread may be dispatching the connection.
    auto release = [&] {
        std::lock_guard lock(bus->mutex);
        dbus.reset();
        proxy.reset();
    };

    Result<uint32_t> version = await_call<uint32_t>(
        *bus, *proxy, "org.freedesktop.DBus.Properties", "Get",
        [](sdbus::MethodCall& call) {
            call << std::string(kScreenCastIface) << std::string("version");
        },
        [](sdbus::MethodReply& reply) -> Result<uint32_t> {
            sdbus::Variant v;
            reply >> v;
            return v.get<uint32_t>();
        },
        cancel);
    if (!version) {
        std::string text = version.error().to_string();
        if (text == kStartAbandonedText) {
            release();
            return std::move(version).error();
        }
        if (text.find(kScreenCastIface) != std::string::npos) {
            release();
            return Error::format("A portal frontend implementing `{}` was not found",
                                 kScreenCastIface);
        }
    }

    Result<std::string> owner = await_call<std::string>(
        *bus, *dbus, "org.freedesktop.DBus", "GetNameOwner",
        [](sdbus::MethodCall& call) { call << std::string(kPortalDest); },
        [](sdbus::MethodReply& reply) -> Result<std::string> {
            std::string name;
            reply >> name;
            return name;
        },
        cancel);
    if (!owner && owner.error().to_string() == kStartAbandonedText) {
        release();
        return std::move(owner).error();
    }
    {
        std::lock_guard lock(bus->mutex);
        dbus.reset();
    }
    // Without an owner (not running yet: the first request starts it) answers come unfiltered.
    return std::make_shared<ScreenCastPortal>(
        bus, std::move(proxy), owner ? std::move(*owner) : std::string(), version ? *version : 1u);
}

std::optional<std::string> read_token() {
    auto text = read_whole_file(token_path());
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    return trim_unicode_space(*text);
}

void make_dirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/')
            ::mkdir(path.substr(0, pos).c_str(), 0777);
    }
}

void save_token(const std::string& token) {
    std::string path = token_path();
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    if (int err = write_file(path, token))
        LOG_WARN(kTarget, "{}: {}", path, std::strerror(err));
}

using StreamEntry = sdbus::Struct<uint32_t, VariantMap>;

std::string size_text(const VariantMap& props) {
    auto it = props.find("size");
    if (it == props.end() || !it->second.containsValueOfType<sdbus::Struct<int32_t, int32_t>>())
        return "None";
    auto size = it->second.get<sdbus::Struct<int32_t, int32_t>>();
    return fmt::format("Some(({}, {}))", std::get<0>(size), std::get<1>(size));
}

}  // namespace

namespace {

// The portal's answer to a restore token it will not take (xdg-desktop-portal checks that
// it is a UUID before it looks it up).
bool token_refused(const Error& error) {
    std::string text = error.to_string();
    if (text.rfind("Portal request failed: org.freedesktop.portal.Error.InvalidArgument: ", 0) != 0)
        return false;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("token") != std::string::npos;
}

}  // namespace

Result<PortalSession> open_screen_cast(bool cursor, PortalCancel cancel) {
    std::optional<std::string> token = read_token();
    // A blank file holds no token: the portal refuses an empty one like any other non-UUID.
    if (token && token->empty())
        token.reset();

    Result<std::shared_ptr<ScreenCastPortal>> opened = open_portal_handle(cancel);
    if (!opened) {
        if (opened.error().to_string() == kStartAbandonedText)
            return std::move(opened).error();
        return std::move(opened).error().context("the screen cast portal is not available");
    }
    std::shared_ptr<ScreenCastPortal> portal = std::move(opened).value();
    PortalBus& bus = portal->bus();

    std::string session_token = fresh_token();
    std::string session_path = object_path(bus, "session", session_token);
    // Owned from the request on: every way out below closes the session, unless it is
    // handed on with the result. (The request may have made it even when its answer is lost.)
    auto session = std::make_shared<PortalSessionHandle>(portal->bus_handle(), session_path);
    {
        std::string handle_token = fresh_token();
        auto answer = TRY(portal->request(
            "CreateSession", handle_token,
            [&](sdbus::MethodCall& call) {
                call.openContainer("{sv}");
                append_entry(call, "handle_token", sdbus::Variant(handle_token));
                append_entry(call, "session_handle_token", sdbus::Variant(session_token));
                call.closeContainer();
            },
            cancel));
        if (answer.code != 0)
            return response_error(answer.code);
    }

    auto select_sources = [&]() -> Status {
        std::string handle_token = fresh_token();
        TRY(portal->request(
            "SelectSources", handle_token,
            [&](sdbus::MethodCall& call) {
                call << sdbus::ObjectPath(session_path);
                call.openContainer("{sv}");
                append_entry(call, "handle_token", sdbus::Variant(handle_token));
                append_entry(call, "types", sdbus::Variant(uint32_t{1}));
                append_entry(call, "multiple", sdbus::Variant(false));
                append_entry(call, "cursor_mode", sdbus::Variant(uint32_t{cursor ? 2u : 1u}));
                if (token)
                    append_entry(call, "restore_token", sdbus::Variant(*token));
                append_entry(call, "persist_mode", sdbus::Variant(uint32_t{2}));
                call.closeContainer();
            },
            cancel));
        return {};
    };
    if (Status selected = select_sources(); !selected.ok()) {
        // A stored token the portal will never take would block every start until the user
        // chose "Choose monitor…": it goes, and the portal is asked once more without it.
        if (!token || !token_refused(selected.error()))
            return std::move(selected).error();
        LOG_WARN(kTarget, "the portal refused the stored screen-cast choice, asking again: {}",
                 selected.error().to_string());
        forget_screen_cast_token();
        token.reset();
        TRY(select_sources());
    }

    Response started;
    {
        std::string handle_token = fresh_token();
        started = TRY(portal->request(
            "Start", handle_token,
            [&](sdbus::MethodCall& call) {
                call << sdbus::ObjectPath(session_path) << std::string();
                call.openContainer("{sv}");
                append_entry(call, "handle_token", sdbus::Variant(handle_token));
                call.closeContainer();
            },
            cancel));
        if (started.code != 0)
            return response_error(started.code).context("the screen cast was not allowed");
    }

    std::vector<StreamEntry> streams;
    std::optional<std::string> new_token;
    try {
        if (auto it = started.results.find("streams"); it != started.results.end())
            streams = it->second.get<std::vector<StreamEntry>>();
        if (auto it = started.results.find("restore_token"); it != started.results.end())
            new_token = it->second.get<std::string>();
    } catch (const sdbus::Error& e) {
        return dbus_error(e);
    }
    if (streams.empty())
        return Error("the portal returned no monitor");
    uint32_t node = std::get<0>(streams.front());
    LOG_INFO(kTarget, "screen cast of node {}, size {}", node,
             size_text(std::get<1>(streams.front())));

    if (new_token)
        save_token(*new_token);

    UniqueFd fd = TRY(portal->call<UniqueFd>(
        "OpenPipeWireRemote",
        [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(session_path) << VariantMap{}; },
        [](sdbus::MethodReply& reply) -> Result<UniqueFd> {
            sdbus::UnixFd remote;
            reply >> remote;
            // The reply's copy is not close-on-exec: a child started later would hold the
            // PipeWire connection open.
            UniqueFd own(::fcntl(remote.get(), F_DUPFD_CLOEXEC, 0));
            if (!own.valid())
                return os_error(errno);
            return own;
        },
        cancel));

    return PortalSession{std::move(portal), std::move(session), std::move(fd), node};
}

void close_portal_session(std::shared_ptr<ScreenCastPortal> portal,
                          std::shared_ptr<PortalSessionHandle> session) {
    if (session)
        session->close();
    session.reset();
    portal.reset();
}

std::string token_path() {
    return join_path(config_dir(), "screencast-token");
}

void forget_screen_cast_token() {
    ::unlink(token_path().c_str());
}

}  // namespace morvish
