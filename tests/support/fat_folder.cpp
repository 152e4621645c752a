// Mirrors a backing folder through a FUSE file system that applies FAT's name rules, served by a
// thread of its own. FatFolder first makes sure the process is in a private mount namespace. It
// then creates the FUSE handle with the backing path as private data, mounts it on the second
// temporary folder and starts fuse_loop. Each operation maps its FUSE path onto the backing folder
// and returns 0 or a negative errno. Mount's destructor undoes these steps in reverse.
#define FUSE_USE_VERSION 31
#include "support/fat_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace morvish::test {
namespace {

// The longest last path component accepted, in bytes: a 255-byte name passes and a 256-byte one is
// refused.
constexpr size_t kTakenBytes = 255;
// 1530 is reported as f_namemax by fat_statfs, while names over kTakenBytes are still refused.
constexpr unsigned long kReportedBytes = 255 * 6;

// Reads errno, so call it right after the failing call, before anything else can overwrite it.
std::string os_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The main thread's own mount namespace, whose mounts reach no other.
const std::string& private_mounts() {
    static std::once_flag once;
    static std::string error;
    // call_once runs these steps once for the process, and later calls return the same text, which
    // is empty on success.
    std::call_once(once, [] {
        if (::geteuid() != 0)
            error = "a private mount namespace needs root";
        else if (::unshare(CLONE_NEWNS) != 0)
            error = os_text("unshare(CLONE_NEWNS)");
        else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            error = os_text("make / private");
    });
    return error;
}

// fuse_get_context yields the private data that fuse_new was given as &Mount::backing, so the path
// lives as long as the mount.
const std::string& backing() {
    return *static_cast<const std::string*>(fuse_get_context()->private_data);
}

// FUSE paths begin with '/', so a backing "/b" and the path "/a.mp4" give "/b/a.mp4".
std::string real(const char* path) {
    return backing() + path;
}

bool too_long(const char* path) {
    // Only the last component is measured: for "/dir/abc", rfind gives 4, so 8 - 4 - 1 = 3 bytes.
    const std::string_view p(path);
    return p.size() - p.rfind('/') - 1 > kTakenBytes;
}

// Converts a libc return value to FUSE's convention: a negative result becomes -errno, and
// anything else becomes 0.
int result(int r) {
    return r < 0 ? -errno : 0;
}

// Returning private_data keeps the backing path as the context's private data for every later
// call.
void* fat_init(fuse_conn_info*, fuse_config* cfg) {
    // Every call reaches the folder: the test looks right after each change.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // A file removed while open goes at once, as on FAT, not to a hidden name.
    cfg->hard_remove = 1;
    // The timeouts above are zero, so the kernel caches no entries or attributes and asks again on
    // every lookup.
    return fuse_get_context()->private_data;
}

int fat_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi)
        return result(::fstat(static_cast<int>(fi->fh), st));
    // An overlong name reports as absent, and lstat reports a link itself rather than its target.
    if (too_long(path))
        return -ENOENT;
    return result(::lstat(real(path).c_str(), st));
}

int fat_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                fuse_readdir_flags) {
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir)
        return -errno;
    // Every entry is listed, dot entries included, with offset 0, so FUSE takes the whole listing
    // in one call.
    while (const dirent* e = ::readdir(dir))
        filler(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(dir);
    return 0;
}

int fat_mkdir(const char* path, mode_t mode) {
    // Creating under an overlong name fails with ENAMETOOLONG, while lookups of such a name
    // elsewhere give ENOENT.
    if (too_long(path))
        return -ENAMETOOLONG;
    return result(::mkdir(real(path).c_str(), mode));
}

int fat_unlink(const char* path) {
    if (too_long(path))
        return -ENOENT;
    return result(::unlink(real(path).c_str()));
}

int fat_rmdir(const char* path) {
    if (too_long(path))
        return -ENOENT;
    return result(::rmdir(real(path).c_str()));
}

// Serves both link and symlink: neither kind exists here, so each request gets EPERM.
int fat_no_links(const char*, const char*) {
    return -EPERM;
}

int fat_rename(const char* from, const char* to, unsigned int flags) {
    // An overlong source cannot exist, so it gets ENOENT, and an overlong target gets
    // ENAMETOOLONG. Flags other than RENAME_NOREPLACE get EINVAL.
    if (too_long(from))
        return -ENOENT;
    if (too_long(to))
        return -ENAMETOOLONG;
    if (flags & ~RENAME_NOREPLACE)
        return -EINVAL;
    return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int fat_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi)
        return result(::ftruncate(static_cast<int>(fi->fh), size));
    return result(::truncate(real(path).c_str(), size));
}

int fat_open(const char* path, fuse_file_info* fi) {
    if (too_long(path))
        return -ENOENT;
    // The descriptor is stored in fh for later reads, writes, syncs, truncates and the release.
    // O_CLOEXEC keeps it out of children that the test process starts.
    const int fd = ::open(real(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fat_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (too_long(path))
        return -ENAMETOOLONG;
    const int fd = ::open(real(path).c_str(), fi->flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fat_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fat_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fat_statfs(const char*, struct statvfs* st) {
    if (::statvfs(backing().c_str(), st) != 0)
        return -errno;
    // What the kernel's driver reports: 255 characters times the longest character's bytes.
    st->f_namemax = kReportedBytes;
    return 0;
}

int fat_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fat_fsync(const char*, int data_only, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    return result(data_only ? ::fdatasync(fd) : ::fsync(fd));
}

int fat_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    if (fi)
        return result(::futimens(static_cast<int>(fi->fh), times));
    // AT_SYMLINK_NOFOLLOW acts on a link itself, which matches lstat in fat_getattr.
    return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

fuse_operations fat_operations() {
    // Operations left unset, such as chmod or readlink, stay null, and libfuse answers them with
    // ENOSYS.
    fuse_operations ops{};
    ops.init = fat_init;
    ops.getattr = fat_getattr;
    ops.readdir = fat_readdir;
    ops.mkdir = fat_mkdir;
    ops.unlink = fat_unlink;
    ops.rmdir = fat_rmdir;
    ops.symlink = fat_no_links;
    ops.link = fat_no_links;
    ops.rename = fat_rename;
    ops.truncate = fat_truncate;
    ops.open = fat_open;
    ops.create = fat_create;
    ops.read = fat_read;
    ops.write = fat_write;
    ops.statfs = fat_statfs;
    ops.release = fat_release;
    ops.fsync = fat_fsync;
    ops.utimens = fat_utimens;
    return ops;
}

}  // namespace

// fs stays null when mounting failed, and the destructor then does nothing.
struct FatFolder::Mount {
    std::string backing;
    std::string point;
    fuse* fs = nullptr;
    std::thread loop;

    ~Mount() {
        if (!fs)
            return;
        // fuse_exit alone does not wake a loop that is waiting for a request, and the detach below
        // does.
        fuse_exit(fs);
        // Detached at once, which ends the connection: the loop's read returns ENODEV.
        ::umount2(point.c_str(), MNT_DETACH);
        if (loop.joinable())
            loop.join();
        // This runs only after the loop thread has ended, so no request is being served while the
        // handle is torn down.
        fuse_unmount(fs);
        fuse_destroy(fs);
    }
};

FatFolder::FatFolder() {
    // On any failure, error_ holds the reason and mounted_ stays empty.
    error_ = private_mounts();
    if (!error_.empty())
        return;
    auto m = std::make_unique<Mount>();
    m->backing = backing_.path();
    m->point = mount_.path();
    char name[] = "morvish-fat";
    char* argv[] = {name, nullptr};
    // The single program name gives default options, and the copied arguments are freed once
    // fuse_new has read them.
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    const fuse_operations ops = fat_operations();
    // &m->backing stays valid because the Mount lives on the heap and only its pointer moves into
    // mounted_.
    m->fs = fuse_new(&args, &ops, sizeof ops, &m->backing);
    fuse_opt_free_args(&args);
    if (!m->fs) {
        error_ = "fuse_new failed";
        return;
    }
    if (fuse_mount(m->fs, m->point.c_str()) != 0) {
        fuse_destroy(m->fs);
        m->fs = nullptr;
        error_ = "fuse_mount on " + m->point + " failed (is /dev/fuse there?)";
        return;
    }
    // The lambda captures the handle and not m, because m is moved away right after.
    fuse* fs = m->fs;
    m->loop = std::thread([fs] { fuse_loop(fs); });
    mounted_ = std::move(m);
}

FatFolder::~FatFolder() {
    // The mount ends here, before the TempDir members are destroyed, so their folders are no
    // longer in use when they go.
    mounted_.reset();
}

}  // namespace morvish::test
