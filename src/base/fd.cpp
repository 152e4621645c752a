#include "base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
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
    std::optional<FileStamp> stamp;
    return read_file(path, out, stamp);
}

int read_file(const std::string& path, std::string& out, std::optional<FileStamp>& stamp) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    stamp = file_stamp_of(st);
    return read_all(fd.get(), out);
}

bool still_named(int fd, const std::string& path) {
    struct stat at_fd {};
    struct stat at_path {};
    return ::fstat(fd, &at_fd) == 0 && ::lstat(path.c_str(), &at_path) == 0 &&
           at_fd.st_dev == at_path.st_dev && at_fd.st_ino == at_path.st_ino;
}

bool lock_new_file(int fd, const std::string& path) {
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    return !taken && still_named(fd, path);
}

bool remove_unlocked_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 ||
        !S_ISREG(st.st_mode) || !still_named(fd.get(), path))
        return false;
    return ::unlink(path.c_str()) == 0;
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
int write_in_place(const std::string& path, std::string_view text, FileStamp* written) {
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
    if (written && ::fstat(fd.get(), &st) == 0)
        *written = file_stamp_of(st);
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

// The folder part of a path, its "/" included ("" for a bare name), and the name after it.
std::pair<std::string, std::string> split_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The new files of a write are named ".<name>.<pid>-<count>-<hex>" beside their target.
std::string temporary_name(const std::string& folder, const std::string& base, uint32_t count) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format("{}.{}.{}-{}-{:x}", folder, base, ::getpid(), count,
                       static_cast<uint64_t>(stamp) & 0xffffff);
}

bool is_temporary_of(std::string_view entry, std::string_view base) {
    if (entry.size() < base.size() + 2 || entry[0] != '.' || entry.substr(1, base.size()) != base ||
        entry[base.size() + 1] != '.')
        return false;
    entry.remove_prefix(base.size() + 2);
    // <digits>-<digits>-<hex digits>
    auto take = [&entry](auto is_digit) {
        size_t n = 0;
        while (n < entry.size() && is_digit(entry[n])) ++n;
        entry.remove_prefix(n);
        return n > 0;
    };
    auto decimal = [](char c) { return c >= '0' && c <= '9'; };
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto dash = [&entry] {
        if (entry.empty() || entry[0] != '-')
            return false;
        entry.remove_prefix(1);
        return true;
    };
    return take(decimal) && dash() && take(decimal) && dash() && take(hex) && entry.empty();
}

// A new file beside the target, with a name no other writer uses, locked for as long as one of
// its descriptors is open: a start-up cleanup tells it from a leftover by that lock.
UniqueFd create_temporary(const std::string& folder, const std::string& base, std::string& name) {
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporary_name(folder, base, counter.fetch_add(1));
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            if (errno == EEXIST)
                continue;
            return fd;
        }
        // One that a cleanup took is its to remove.
        if (lock_new_file(fd.get(), name))
            return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

// Writes the text into the new file `temp`, puts it on disk and renames it over `target`; on a
// failure the new file goes and the target stays as it was. `rename_failed` tells that the
// text was whole on disk and only the rename failed.
int commit_temporary(UniqueFd& fd, const std::string& temp, const std::string& target,
                     const std::string& folder, std::string_view text,
                     bool* rename_failed = nullptr, FileStamp* written = nullptr) {
    // The lock goes with the last descriptor: this one holds it until the rename is done.
    UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    auto fail = [&](int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return err;
    };
    if (int err = write_all(fd.get(), text.data(), text.size()))
        return fail(err);
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    // The rename keeps the file, its size and its time: this is the version at the target.
    struct stat st {};
    if (written && ::fstat(fd.get(), &st) == 0)
        *written = file_stamp_of(st);
    if (::close(fd.release()) != 0 && errno != EINTR)
        return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        if (rename_failed)
            *rename_failed = true;
        return fail(errno);
    }
    return sync_folder(folder);
}

// The file that the path names once its links are followed: the target a link names, also
// when it does not exist yet; relative targets are taken from the link's folder, as the
// system takes them. 0, or ELOOP for a chain of links without an end.
int follow_links(const std::string& path, std::string& target) {
    constexpr int kMostLinks = 40;  // the system's own limit
    target = path;
    for (int depth = 0;; ++depth) {
        struct stat st {};
        // A path that cannot be looked at is left to the steps that open it, for their errno.
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        if (depth == kMostLinks)
            return ELOOP;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
            if (n < 0)
                return 0;
            if (static_cast<size_t>(n) < link.size()) {
                link.resize(static_cast<size_t>(n));
                break;
            }
            link.resize(link.size() * 2);
        }
        if (link.empty())
            return ENOENT;
        target = link.front() == '/' ? link : split_folder(target).first + link;
    }
}

}  // namespace

int write_file(const std::string& path, std::string_view text, FileStamp* written) {
    if (path.empty())
        return ENOENT;
    if (path.back() == '/')
        return EISDIR;
    // A link is followed, so that a linked file stays linked and its target gets the text.
    std::string target;
    if (int err = follow_links(path, target))
        return err;
    if (target.back() == '/')
        return EISDIR;
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return EISDIR;
    // A file its owner has locked (chmod a-w) is not this process's to change, even where the
    // folder would let a new file take its place.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return errno;
    // A file that other names share, or that is not a plain file, is written where it is.
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1))
        return write_in_place(target, text, written);

    const auto [folder, base] = split_folder(target);
    std::string temp;
    UniqueFd fd = create_temporary(folder, base, temp);
    if (!fd.valid()) {
        const int err = errno;
        // A folder that takes no new file: the file itself is all there is to write.
        if (exists && (err == EACCES || err == EPERM || err == EROFS))
            return write_in_place(target, text, written);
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
            return write_in_place(target, text, written);
        }
        if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
            return fail(errno);
    }
    bool rename_failed = false;
    const int err = commit_temporary(fd, temp, target, folder, text, &rename_failed, written);
    // A file mounted over its name (a bind mount in a container, a home set up anew at each
    // boot) cannot be replaced by a rename: it is written where it is.
    if (err != 0 && rename_failed && exists && (err == EBUSY || err == EXDEV))
        return write_in_place(target, text, written);
    return err;
}

int replace_file(const std::string& path, std::string_view text, mode_t mode) {
    if (path.empty())
        return ENOENT;
    const auto [folder, base] = split_folder(path);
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

std::vector<std::string> remove_write_leftovers(const std::string& path) {
    std::vector<std::string> removed;
    std::string target;
    if (path.empty() || follow_links(path, target) != 0)
        return removed;
    const auto [folder, base] = split_folder(target);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                            ::closedir);
    if (!dir)
        return removed;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_temporary_of(entry->d_name, base))
            continue;
        const std::string leftover = folder + entry->d_name;
        if (remove_unlocked_file(leftover))
            removed.push_back(leftover);
    }
    return removed;
}

Error os_error(int code) {
    return Error(std::system_category().message(code));
}

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace morvish
