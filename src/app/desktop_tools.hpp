#pragma once
// The controller's small desktop services: the autostart entry, opening folders and files
// with the desktop's opener, and the resident memory readout.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvish {

// Starts an unnamed detached thread; a thread that cannot be started ends the process with
// "failed to spawn thread".
void spawn_detached(std::function<void()> body);

// `autostart/morvish.desktop` beside the configuration folder.
std::string autostart_entry_path();
// The entry's six lines for an executable path (escaped for the Exec key).
std::string autostart_entry_text(std::string_view executable);
// Writes the entry for the running executable (only when its text differs), or removes it.
Status sync_autostart_entry(bool enable);

// Starts argv[0] from the search path with the default signal set-up; standard input is
// `stdin_fd` (or /dev/null when negative), standard output and error go to /dev/null.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, int stdin_fd = -1);
// Runs `program [first_arg] path` from the search path, all three standard streams on
// /dev/null; does not wait.
Result<pid_t> spawn_quiet(const std::string& program, const std::optional<std::string>& first_arg,
                          const std::string& path);
// Waits for the child and drops its outcome, so that no zombie is left.
void reap_child_thread(pid_t child);
// "gio open", else "xdg-open"; true when one of them was started.
bool open_path(const std::string& path);

// RssAnon of /proc/self/status in bytes.
std::optional<uint64_t> resident_memory();
// The same from the text of a status file.
std::optional<uint64_t> rss_anon_from_status(std::string_view status);

}  // namespace morvish
