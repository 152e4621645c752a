#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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

namespace {

// Room left beyond the text itself before a file system that cannot reserve space is trusted
// to take it: its own blocks for the file, and on a copy-on-write file system the new copy of
// every block rewritten.
constexpr uint64_t kInPlaceMargin = 1 << 20;

// Whether the text can be written over the file without running out of room part way: the
// space is reserved when the file system can do that, else its free space and the process's
// file-size limit are asked. 0, or the errno that refuses the write.
int make_room(int fd, const struct stat& st, size_t size) {
    if (size == 0)
        return 0;
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return 0;
    if (errno != EOPNOTSUPP)
        return errno;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        return EFBIG;
    }
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0)
        return errno;
    const uint64_t current = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t growth = size > current ? size - current : 0;
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes < growth + kInPlaceMargin)
        return ENOSPC;
    return 0;
}

// Writes the text over an existing file that cannot be replaced by a new one. It starts only
// when the text is sure to fit (make_room), so a full disk or a size limit leaves the old text
// untouched. What it cannot promise: an input or output error part way, or the process ending
// part way, leaves new text over the old; without a second file there is nothing to fall back on.
int write_in_place(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode)) {
        // A device or a pipe takes the text as it comes.
        if (int err = write_all(fd.get(), text.data(), text.size()))
            return err;
        return 0;
    }
    if (int err = make_room(fd.get(), st, text.size()))
        return err;
    const char* p = text.data();
    size_t left = text.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd.get(), p, left, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
        at += n;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
        return errno;
    if (::fsync(fd.get()) != 0)
        return errno;
    if (::close(fd.release()) != 0 && errno != EINTR)
        return errno;
    return 0;
}

// Makes a rename in the folder last: until the folder itself is on disk, a crash can bring the
// old name back. A folder that cannot be opened for reading, or a file system that cannot sync
// one (EINVAL), leaves nothing more to do: the text is in place all the same.
int sync_folder(const std::string& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return 0;
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        return errno;
    return 0;
}

// A new file beside the target, with a name no other writer uses.
UniqueFd create_temporary(const std::string& folder, const std::string& base, std::string& name) {
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        name = fmt::format("{}.{}.{}-{}-{:x}", folder, base, ::getpid(), counter.fetch_add(1),
                           static_cast<uint64_t>(stamp) & 0xffffff);
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    return UniqueFd();
}

// Writes the text into the new file `temp`, puts it on disk and renames it over `target`; on a
// failure the new file goes and the target stays as it was.
int commit_temporary(UniqueFd& fd, const std::string& temp, const std::string& target,
                     const std::string& folder, std::string_view text) {
    auto fail = [&](int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return err;
    };
    if (int err = write_all(fd.get(), text.data(), text.size()))
        return fail(err);
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0 && errno != EINTR)
        return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(errno);
    return sync_folder(folder);
}

}  // namespace

int write_file(const std::string& path, std::string_view text) {
    if (path.empty())
        return ENOENT;
    if (path.back() == '/')
        return EISDIR;
    // A link is followed, so that a linked file stays linked and its target gets the text.
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return EISDIR;
    // A file that other names share, or that is not a plain file, is written where it is.
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1))
        return write_in_place(target, text);

    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp;
    UniqueFd fd = create_temporary(folder, base, temp);
    if (!fd.valid()) {
        const int err = errno;
        // A folder that takes no new file: the file itself is all there is to write.
        if (exists && (err == EACCES || err == EPERM || err == EROFS))
            return write_in_place(target, text);
        return err;
    }
    auto fail = [&](int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return err;
    };
    if (exists) {
        // The new file takes the old one's mode and owner; when the owner cannot be kept,
        // the old file is written in place instead.
        if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
            fail(errno);
            return write_in_place(target, text);
        }
        if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
            return fail(errno);
    }
    return commit_temporary(fd, temp, target, folder, text);
}

int replace_file(const std::string& path, std::string_view text, mode_t mode) {
    if (path.empty())
        return ENOENT;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp;
    UniqueFd fd = create_temporary(folder, base, temp);
    if (!fd.valid())
        return errno;
    if (::fchmod(fd.get(), mode) != 0) {
        const int err = errno;
        fd.reset();
        ::unlink(temp.c_str());
        return err;
    }
    return commit_temporary(fd, temp, path, folder, text);
}

Status write_whole_file(const std::string& path, std::string_view text) {
    if (int err = write_file(path, text))
        return Error(os_error_text(err));
    return {};
}

Error os_error(int code) {
    return Error(std::system_category().message(code));
}

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace morvish
