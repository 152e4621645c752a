#pragma once
// Starting child programs with nothing of ours but what they are given.
#include <spawn.h>
#include <sys/types.h>

namespace morvish {

// Starts argv[0], found through the search path, with this process's environment. The file
// actions set up descriptors 0 to 2; every other descriptor is closed in the child, also those
// that libraries opened without close-on-exec (the render node, a PipeWire socket), so that an
// opener or a player started from here holds no connection of ours after we let go of it. The
// child starts with every signal at its default action and an empty signal mask.
// 0, or the error number of the start.
int spawn_standard_only(pid_t& pid, char* const argv[], posix_spawn_file_actions_t& actions);

}  // namespace morvish
