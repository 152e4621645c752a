#include "base/spawn.hpp"

#include <signal.h>

extern char** environ;

namespace morvish {

int spawn_standard_only(pid_t& pid, char* const argv[], posix_spawn_file_actions_t& actions) {
    // Last of the actions, so that the descriptors dup'ed to 0 to 2 above are in place first.
    if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3))
        return err;
    // This process blocks SIGINT and SIGTERM for its signal thread and ignores SIGPIPE and
    // SIGXFSZ; a child (and what an opener starts in turn) begins with every signal at its
    // default and none blocked. glibc keeps its own internal signals out of a filled set.
    posix_spawnattr_t attr;
    if (int err = ::posix_spawnattr_init(&attr))
        return err;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int err = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (!err)
        err = ::posix_spawnattr_setsigmask(&attr, &none);
    if (!err)
        err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (!err)
        err = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    return err;
}

}  // namespace morvish
