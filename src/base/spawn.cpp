#include "base/spawn.hpp"

extern char** environ;

namespace morvish {

int spawn_standard_only(pid_t& pid, char* const argv[], posix_spawn_file_actions_t& actions,
                        const posix_spawnattr_t* attr) {
    // Last of the actions, so that the descriptors dup'ed to 0 to 2 above are in place first.
    if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3))
        return err;
    return ::posix_spawnp(&pid, argv[0], &actions, attr, argv, environ);
}

}  // namespace morvish
