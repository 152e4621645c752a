#include "app/command_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::linux::ipc";
constexpr size_t kReadBuffer = 8192;
constexpr int kReadTimeoutSeconds = 2;
constexpr const char* kQuitting = "morvish is quitting";

// The folder of the socket and whether it is the shared /tmp fallback.
struct SocketFolder {
    std::string dir;
    bool in_tmp = false;
};

SocketFolder socket_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return {runtime, false};
    return {fmt::format("/tmp/morvish-{}", ::getuid()), true};
}

Result<sockaddr_un> unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return os_error(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

Result<UniqueFd> unix_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_error(errno);
    return UniqueFd(fd);
}

// Connects to the socket; on failure `failed_errno` tells the caller why.
Result<UniqueFd> connect_to(const std::string& path, int* failed_errno) {
    *failed_errno = 0;
    UniqueFd fd = TRY(unix_socket());
    sockaddr_un addr = TRY(unix_address(path));
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        *failed_errno = errno;
        return os_error(errno);
    }
    return fd;
}

Status set_read_timeout(int fd) {
    timeval tv{kReadTimeoutSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        return os_error(errno);
    return {};
}

// Reads through an 8 KiB buffer up to and including the first line feed, or to the end of
// the stream. Bytes after the line feed that came with the same read are dropped.
Result<std::string> read_line(int fd) {
    std::string line;
    char buf[kReadBuffer];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Error(fmt::format("timed out after {} s", kReadTimeoutSeconds));
            }
            return os_error(errno);
        }
        if (n == 0)
            break;
        if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n))) {
            line.append(buf, static_cast<const char*>(nl) - buf + 1);
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(line))
        return Error("stream did not contain valid UTF-8");
    return line;
}

Status send_text(int fd, const std::string& text) {
    if (int err = send_all(fd, text.data(), text.size()))
        return os_error(err);
    return {};
}

// Checks (and with `create`, first makes) the /tmp fallback folder.
Status check_private_folder(const std::string& dir, bool create) {
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return os_error(errno).context(fmt::format("create {}", dir));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return os_error(errno).context(fmt::format("check {}", dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return Error(fmt::format("refusing to use {}: it is not a folder owned by this user", dir));
    }
    // Whoever may write there may also put a socket of their own in place of ours.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error(fmt::format("refusing to use {}: other users can write to it (mode {:o})", dir,
                                 st.st_mode & 07777));
    }
    return {};
}

Result<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return os_error(errno);
    return cred.uid;
}

Status peer_is_own_user(int fd) {
    uid_t uid = TRY(peer_uid(fd));
    if (uid != ::getuid()) {
        return Error(fmt::format("refused a connection of user {}", uid));
    }
    return {};
}

// Whoever can write to the socket's folder can put a listener of their own there; what it
// answers ("ok" to a save, or being taken for a running instance) would be a lie.
Status server_is_own_user(int fd, const std::string& path) {
    uid_t uid = TRY_CTX(fmt::format("check {}", path), peer_uid(fd));
    if (uid != ::getuid())
        return Error(fmt::format("refusing to use {}: it is served by user {}", path, uid));
    return {};
}

bool accept_failure_is_shortage(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

using Clock = std::chrono::steady_clock;

// The longest prefix of at most `max` bytes that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max) {
    if (text.size() <= max)
        return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// One client of the command socket: read its request line, then write its reply, each within
// its own time limit.
struct CommandConnection {
    UniqueFd fd;
    std::string received;
    std::string reply;  // set once the request is answered; then only writing is left
    size_t sent = 0;
    Clock::time_point deadline;

    bool writing() const { return !reply.empty(); }
};

// Every connection is served at once by one poll loop, so that neither an idle client nor one
// that never reads its reply holds up the others.
class CommandServer {
  public:
    CommandServer(UniqueFd listener, AppSender sender)
        : listener_(std::move(listener)), sender_(std::move(sender)) {}

    [[noreturn]] void run() {
        // Accepts until none is left waiting, then back to the poll.
        int flags = ::fcntl(listener_.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            Clock::time_point now = Clock::now();
            bool listening = now >= accept_paused_until_;
            fds.push_back({listening ? listener_.get() : -1, POLLIN, 0});
            for (const auto& c : connections_)
                fds.push_back({c.fd.get(), static_cast<short>(c.writing() ? POLLOUT : POLLIN), 0});
            int r = ::poll(fds.data(), fds.size(), wait_ms(now));
            if (r < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Connections first: the ones accepted below have no poll result yet.
            for (size_t i = 0; i < connections_.size(); ++i) {
                if (fds[i + 1].revents != 0)
                    serve(connections_[i]);
            }
            drop_expired(Clock::now());
            if (fds[0].revents & POLLIN)
                accept_all();
        }
    }

  private:
    // Until the nearest deadline, or the end of a pause of the accepts.
    int wait_ms(Clock::time_point now) const {
        std::optional<Clock::time_point> next;
        for (const auto& c : connections_)
            if (!next || c.deadline < *next)
                next = c.deadline;
        if (now < accept_paused_until_ && (!next || accept_paused_until_ < *next))
            next = accept_paused_until_;
        if (!next)
            return -1;
        if (*next <= now)
            return 0;
        // Rounded up, so that the loop does not wake just before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        return static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }

    // At most a full set of clients per round, so that a flood of connections cannot keep the
    // loop from serving the ones it has.
    void accept_all() {
        for (size_t round = 0; round < kMaxConnections; ++round) {
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors the accept fails at once again: make room by giving up the
                // oldest client, else pause the accepts instead of spinning.
                if (accept_failure_is_shortage(errno)) {
                    if (!connections_.empty())
                        drop_oldest();
                    else
                        accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
                }
                return;
            }
            UniqueFd connection(fd);
            Status own = peer_is_own_user(connection.get());
            if (!own.ok()) {
                warn(own.error());
                continue;
            }
            if (connections_.size() >= kMaxConnections)
                drop_oldest();
            connections_.push_back(
                CommandConnection{std::move(connection), {}, {}, 0, Clock::now() + kTimeLimit});
        }
    }

    // The client that has waited longest makes room for a new one.
    void drop_oldest() {
        warn(Error("too many clients at once, dropped the one waiting longest"));
        connections_.erase(connections_.begin());
    }

    void drop_expired(Clock::time_point now) {
        std::erase_if(connections_, [&](CommandConnection& c) {
            if (!c.fd.valid())
                return true;
            if (now < c.deadline)
                return false;
            warn(Error(fmt::format("timed out after {} s", kReadTimeoutSeconds))
                     .context(c.writing() ? "write the reply" : "read the request"));
            return true;
        });
    }

    void serve(CommandConnection& c) {
        Status r = c.writing() ? write_reply(c) : read_request(c);
        if (!r.ok()) {
            warn(r.error());
            c.fd.reset();
        }
    }

    // Reads what has arrived, never more than the longest request and one byte beyond it.
    Status read_request(CommandConnection& c) {
        char buf[kMaxRequest + 1];
        for (;;) {
            size_t room = kMaxRequest + 1 - c.received.size();
            ssize_t n = ::recv(c.fd.get(), buf, room, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return {};
                return os_error(errno).context("read the request");
            }
            if (n == 0)
                break;  // the end of the stream ends the line
            std::string_view got(buf, static_cast<size_t>(n));
            size_t nl = got.find('\n');
            if (nl != std::string_view::npos) {
                c.received.append(got.substr(0, nl + 1));
                break;
            }
            c.received.append(got);
            if (c.received.size() > kMaxRequest)
                break;
        }
        return answer(c);
    }

    Status answer(CommandConnection& c) {
        if (c.received.empty()) {
            c.fd.reset();  // closed at once: nothing to answer
            return {};
        }
        bool too_long = c.received.size() > kMaxRequest;
        std::string_view line = too_long ? utf8_prefix(c.received, kEchoedBytes) : c.received;
        if (!is_valid_utf8(line))
            return Error("stream did not contain valid UTF-8").context("read the request");

        std::string request = trim_unicode_space(line);
        if (!too_long && (request == "save short" || request == "save")) {
            // Refused once the controller takes no more requests: the instance is ending, and
            // its client is told so rather than left with nothing.
            if (sender_.send(AppMessage::Save{request == "save short"}).ok()) {
                c.reply = "ok\n";
            } else {
                LOG_INFO(kTarget, "command socket: \"{}\" refused: {}", request, kQuitting);
                c.reply = fmt::format("{}\n", kQuitting);
            }
        } else {
            c.reply = fmt::format("unknown command \"{}{}\"\n", request, too_long ? "..." : "");
        }
        c.received.clear();
        c.received.shrink_to_fit();
        c.deadline = Clock::now() + kTimeLimit;
        return write_reply(c);
    }

    Status write_reply(CommandConnection& c) {
        while (c.sent < c.reply.size()) {
            ssize_t n = ::send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return {};
                // A script that writes its request and closes without reading the reply is
                // an ordinary client: its request is served all the same.
                const int err = errno;
                if (err == EPIPE || err == ECONNRESET) {
                    LOG_DEBUG(kTarget, "command socket: {}",
                              os_error(err).context("write the reply").to_string());
                    c.fd.reset();
                    return {};
                }
                return os_error(err).context("write the reply");
            }
            c.sent += static_cast<size_t>(n);
        }
        c.fd.reset();  // answered: one request per connection
        return {};
    }

    static void warn(const Error& e) { LOG_WARN(kTarget, "command socket: {}", e.to_string()); }

    // A request line holds at most this many bytes, its line feed included; the longest valid
    // one is a few bytes. A longer line is answered as unknown, echoed only in part.
    static constexpr size_t kMaxRequest = 256;
    static constexpr size_t kEchoedBytes = 64;
    // Clients served at once; each holds a descriptor until it is answered or times out.
    static constexpr size_t kMaxConnections = 128;
    static constexpr auto kTimeLimit = std::chrono::seconds(kReadTimeoutSeconds);

    UniqueFd listener_;
    AppSender sender_;
    std::vector<CommandConnection> connections_;  // in the order they were accepted
    Clock::time_point accept_paused_until_{};
};

[[noreturn]] void command_socket_loop(UniqueFd listener, AppSender sender) {
    CommandServer(std::move(listener), std::move(sender)).run();
}

}  // namespace

std::string socket_path() {
    return join_path(socket_folder().dir, "morvish.sock");
}

Status prepare_private_socket_folder(const std::string& dir) {
    return check_private_folder(dir, true);
}

BoundSocketFile::BoundSocketFile(std::string path, dev_t device, ino_t inode)
    : path_(std::move(path)), device_(device), inode_(inode), owned_(true) {}

BoundSocketFile::BoundSocketFile(BoundSocketFile&& other) noexcept
    : path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      owned_(std::exchange(other.owned_, false)) {}

BoundSocketFile& BoundSocketFile::operator=(BoundSocketFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

void BoundSocketFile::remove() {
    if (!std::exchange(owned_, false))
        return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        (void)::unlink(path_.c_str());
}

Result<CommandServerStart> start_command_server(AppSender sender) {
    SocketFolder folder = socket_folder();
    std::string path = join_path(folder.dir, "morvish.sock");
    // The shared /tmp folder is vetted before anything inside it is trusted or removed.
    if (folder.in_tmp)
        TRY(check_private_folder(folder.dir, true));

    int ignored = 0;
    if (auto probe = connect_to(path, &ignored); probe.ok()) {
        TRY(server_is_own_user(probe->get(), path));
        return CommandServerStart{true, path, {}};
    }
    // What another user left there is theirs: replacing it would take their instance's place.
    struct stat left {};
    if (::lstat(path.c_str(), &left) == 0 && left.st_uid != ::getuid())
        return Error(fmt::format("refusing to use {}: it belongs to user {}", path, left.st_uid));
    ::unlink(path.c_str());

    if (!folder.in_tmp) {
        std::error_code ec;
        std::filesystem::create_directories(folder.dir, ec);
        if (ec)
            return Error(ec.message());
    }

    auto listen_at = [&]() -> Result<UniqueFd> {
        UniqueFd fd = TRY(unix_socket());
        sockaddr_un addr = TRY(unix_address(path));
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0) {
            return os_error(errno);
        }
        return fd;
    };
    UniqueFd listener = TRY_CTX(fmt::format("listen on {}", path), listen_at());
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) != 0)
        return os_error(errno).context(fmt::format("listen on {}", path));
    BoundSocketFile file(path, bound.st_dev, bound.st_ino);

    try {
        std::thread([listener = std::move(listener), sender = std::move(sender)]() mutable {
            pthread_setname_np(pthread_self(), "ipc");
            command_socket_loop(std::move(listener), std::move(sender));
        }).detach();
    } catch (const std::system_error& e) {
        return Error(fmt::format("failed to spawn thread: {}", e.what()));
    }
    return CommandServerStart{false, path, std::move(file)};
}

Status send_command(const std::string& request) {
    SocketFolder folder = socket_folder();
    std::string path = join_path(folder.dir, "morvish.sock");
    if (folder.in_tmp) {
        struct stat st {};
        if (::lstat(folder.dir.c_str(), &st) != 0 && errno == ENOENT) {
            return Error("morvish is not running");
        }
        TRY(check_private_folder(folder.dir, false));
    }

    int code = 0;
    auto connected = connect_to(path, &code);
    if (!connected.ok()) {
        if (code == ENOENT || code == ECONNREFUSED)
            return Error("morvish is not running");
        return std::move(connected).error().context(fmt::format("connect to {}", path));
    }
    UniqueFd fd = std::move(connected).value();
    TRY(server_is_own_user(fd.get(), path));
    TRY(set_read_timeout(fd.get()));
    TRY_CTX("send the request", send_text(fd.get(), request + "\n"));
    std::string reply = trim_unicode_space(TRY_CTX("read the reply", read_line(fd.get())));
    if (reply == "ok")
        return {};
    if (reply.empty())
        return Error(fmt::format("no reply from {}: the connection was closed", path));
    return Error(reply);
}

}  // namespace morvish
