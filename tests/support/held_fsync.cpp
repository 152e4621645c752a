#include "support/held_fsync.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace morvish::test {
namespace {

std::atomic<std::function<void()>*> current_hook{nullptr};

}  // namespace

FsyncHook::FsyncHook(std::function<void()> hook) : hook_(std::move(hook)) {
    current_hook.store(&hook_);
}

FsyncHook::~FsyncHook() {
    current_hook.store(nullptr);
}

}  // namespace morvish::test

// Found before the C library's by every caller in the program, the code under test included.
extern "C" int fsync(int fd) {
    struct stat st;
    if (std::function<void()>* hook = morvish::test::current_hook.load();
        hook && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (*hook)();
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
