#include "app/command_socket.hpp"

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
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::linux::ipc";
constexpr size_t kReadBuffer = 8192;
constexpr int kReadTimeoutSeconds = 2;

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
    return {};
}

Status peer_is_own_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return os_error(errno);
    if (cred.uid != ::getuid()) {
        return Error(fmt::format("refused a connection of user {}", cred.uid));
    }
    return {};
}

bool accept_failure_is_shortage(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

[[noreturn]] void command_socket_loop(UniqueFd listener, AppSender sender) {
    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors the accept fails at once again: pause instead of spinning.
            if (accept_failure_is_shortage(errno)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        Status r = handle_command_connection(fd, sender);
        if (!r.ok())
            LOG_WARN(kTarget, "command socket: {}", r.error().to_string());
    }
}

}  // namespace

std::string socket_path() {
    return join_path(socket_folder().dir, "morvish.sock");
}

Status prepare_private_socket_folder(const std::string& dir) {
    return check_private_folder(dir, true);
}

Status handle_command_connection(int raw_fd, const AppSender& sender) {
    UniqueFd fd(raw_fd);
    TRY(peer_is_own_user(fd.get()));
    TRY(set_read_timeout(fd.get()));
    std::string line = TRY_CTX("read the request", read_line(fd.get()));
    if (line.empty())
        return {};

    std::string request = trim_unicode_space(line);
    std::string reply;
    if (request == "save short" || request == "save") {
        TRY(sender.send(AppMessage::Save{request == "save short"}));
        reply = "ok";
    } else {
        reply = fmt::format("unknown command \"{}\"", request);
    }
    return send_text(fd.get(), reply + "\n");
}

Result<CommandServerStart> start_command_server(AppSender sender) {
    SocketFolder folder = socket_folder();
    std::string path = join_path(folder.dir, "morvish.sock");
    // The shared /tmp folder is vetted before anything inside it is trusted or removed.
    if (folder.in_tmp)
        TRY(check_private_folder(folder.dir, true));

    int ignored = 0;
    if (connect_to(path, &ignored).ok())
        return CommandServerStart{true, path};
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

    try {
        std::thread([listener = std::move(listener), sender = std::move(sender)]() mutable {
            pthread_setname_np(pthread_self(), "ipc");
            command_socket_loop(std::move(listener), std::move(sender));
        }).detach();
    } catch (const std::system_error& e) {
        return Error(fmt::format("failed to spawn thread: {}", e.what()));
    }
    return CommandServerStart{false, path};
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
    TRY(set_read_timeout(fd.get()));
    TRY_CTX("send the request", send_text(fd.get(), request + "\n"));
    std::string reply = trim_unicode_space(TRY_CTX("read the reply", read_line(fd.get())));
    if (reply == "ok")
        return {};
    return Error(reply);
}

}  // namespace morvish
