#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace morvish {
namespace {

template <typename Write>
int write_loop(const void* data, size_t size, Write write_some) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write_some(bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int write_all(int fd, const void* data, size_t size) {
    return write_loop(data, size, [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

int send_all(int fd, const void* data, size_t size) {
    return write_loop(data, size,
                      [fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

int read_all(int fd, std::string& out) {
    std::array<char, 16384> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            out.append(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int read_file(const std::string& path, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    return read_all(fd.get(), out);
}

std::optional<std::string> read_whole_file(const std::string& path) {
    std::string text;
    if (read_file(path, text) != 0)
        return std::nullopt;
    return text;
}

int write_file(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid())
        return errno;
    if (int err = write_all(fd.get(), text.data(), text.size()))
        return err;
    if (::close(fd.release()) != 0 && errno != EINTR)
        return errno;
    return 0;
}

Error os_error(int code) {
    return Error(std::system_category().message(code));
}

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace morvish
