#include "support/open_hook.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace morvish::test {
namespace {

std::atomic<OpenHook*> current_hook{nullptr};

}  // namespace

OpenHook::OpenHook(std::string path, std::function<void()> after_open)
    : path_(std::move(path)), after_open_(std::move(after_open)) {
    current_hook.store(this);
}

OpenHook::~OpenHook() {
    current_hook.store(nullptr);
}

}  // namespace morvish::test

// Found before the C library's by every caller in the program, the code under test included.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    if (morvish::test::OpenHook* hook = morvish::test::current_hook.load();
        fd >= 0 && hook && hook->path() == path) {
        // Once per hook: what the hook itself opens does not run it again.
        morvish::test::current_hook.store(nullptr);
        hook->run();
    }
    return fd;
}
