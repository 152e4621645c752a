/*
 * Desktop helpers: writing or removing the login autostart entry, starting programs with silenced
 * standard streams, opening paths with the desktop opener and reading the process's anonymous
 * resident memory. sync_autostart_entry builds the Exec line from the running executable, found
 * through /proc/self/exe, and writes the file only when its text changes. open_path starts gio or
 * xdg-open through spawn_quiet and spawn_program, then hands the child to a detached thread that
 * waits for it. rss_anon_from_status parses status text given as a string, so the parsing can run
 * on text that does not come from /proc.
 */
#include "app/desktop_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/entry.hpp"
#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::app::linux";

// Compares device and inode, so two different names for one file count as the same; a failed stat
// on either path gives false.
bool same_file(const std::string& a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The path of the running program, as a program that a later login can start. A package
// upgrade puts a new file in its place while it runs, and the kernel then names the old one
// "<path> (deleted)"; the path itself names the new program. With nothing executable there
// (the program was removed), there is no path to name.
Result<std::string> running_executable() {
    constexpr std::string_view kDeleted = " (deleted)";
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec)
        return Error(ec.message()).context("find the running executable");
    // A program whose own name ends so is still the file at that path.
    if (!path.ends_with(kDeleted) || same_file(path, "/proc/self/exe"))
        return path;
    // Strips the suffix, e.g. "/opt/app/tool (deleted)" becomes "/opt/app/tool", whose current
    // file is then checked.
    path.resize(path.size() - kDeleted.size());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Error(os_error_text(errno))
            .context(fmt::format("the running program was removed from {}", path));
    // Whatever replaced the program must be a regular file this process may execute.
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return Error(fmt::format("the running program was removed and {} is not a program", path));
    return path;
}

// A quoted Exec argument under the Desktop Entry rules: inside the quotes ", `, $ and \ take
// a backslash, then the value's own string escapes double every backslash; % is doubled
// because Exec field codes start with it; line breaks and tabs become string escapes so
// that the value stays on its line.
std::string escape_exec_argument(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                // One backslash for the Exec quoting, doubled by the string escape: a " in the
                // text becomes \\" in the file.
                out += "\\\\";
                out += c;
                break;
            case '\\':
                // One backslash becomes four: escaped once for the quotes, then each of those two
                // doubled.
                out += "\\\\\\\\";
                break;
            case '%':
                // A lone % would start a field code such as %f, so it is written as %%.
                out += "%%";
                break;
            // The value must stay on one line of the entry, so line breaks and tabs become
            // two-character escapes such as \n.
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// Detaching lets the body outlive the caller; thread creation reports failure as
// std::system_error, which here ends the process instead of returning.
void spawn_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

std::string autostart_entry_path() {
    // The parent of the configuration folder: a folder /home/u/.config/morvish gives
    // /home/u/.config/autostart/morvish.desktop.
    std::string folder = std::filesystem::path(config_dir()).parent_path().string();
    return join_path(join_path(folder, "autostart"), "morvish.desktop");
}

// The executable is made valid UTF-8 with utf8_lossy before escaping, then placed between the
// double quotes of the Exec line.
std::string autostart_entry_text(std::string_view executable) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=morvish\nComment=Instant replay recorder\n"
        "Exec=\"{}\"\nTerminal=false\n",
        escape_exec_argument(utf8_lossy(executable)));
}

Status sync_autostart_entry(bool enable) {
    std::string path = autostart_entry_path();
    if (!enable) {
        // A file that is already gone counts as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return Error(os_error_text(errno)).context(fmt::format("remove {}", path));
        }
        return {};
    }
    // When the executable cannot be named, the error is returned and any existing entry is left
    // unchanged.
    std::string text = autostart_entry_text(
        TRY(running_executable().context(fmt::format("{} stays as it is", path))));
    // An unreadable or missing file never equals the text, so it leads to a write.
    if (read_whole_file(path) == text)
        return {};

    std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code ec;
    // Creates the autostart folder and any parents; a folder that already exists is not an error.
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return Error(ec.message()).context(fmt::format("create {}", folder));
    return write_whole_file(path, text).context(fmt::format("write {}", path));
}

Result<pid_t> spawn_program(const std::vector<std::string>& argv, int stdin_fd) {
    std::vector<char*> args;
    // The pointers refer into argv's strings, which stay alive until the spawn call returns; the
    // list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        // Only the child's descriptor 0 is replaced; the caller keeps stdin_fd open and remains
        // responsible for it.
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    int r = spawn_standard_only(pid, args.data(), actions);
    // The actions are destroyed whether the spawn succeeded or not.
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return os_error(r);
    return pid;
}

Result<pid_t> spawn_quiet(const std::string& program, const std::optional<std::string>& first_arg,
                          const std::string& path) {
    std::vector<std::string> argv{program};
    if (first_arg)
        argv.push_back(*first_arg);
    argv.push_back(path);
    return spawn_program(argv).context(program);
}

void reap_child_thread(pid_t child) {
    int status = 0;
    // Retries only when a signal interrupts the wait; any other failure, such as no such child,
    // ends it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

bool open_path(const std::string& path) {
    // xdg-open is tried only when gio cannot be started, not when gio starts and then fails.
    auto child = spawn_quiet("gio", std::string("open"), path);
    if (!child.ok())
        child = spawn_quiet("xdg-open", std::nullopt, path);
    if (!child.ok()) {
        LOG_WARN(kTarget, "open {}: {}", path, child.error().to_string());
        return false;
    }
    pid_t pid = *child;
    // The wait happens on its own thread, so open_path returns at once and the finished child is
    // still collected.
    spawn_detached([pid] { reap_child_thread(pid); });
    return true;
}

std::optional<uint64_t> rss_anon_from_status(std::string_view status) {
    constexpr std::string_view kKey = "RssAnon:";
    while (!status.empty()) {
        size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
        // A line ending in \r\n is read the same as one ending in \n.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only the first line that starts with the key is used; every other line is skipped.
        if (line.substr(0, kKey.size()) != kKey)
            continue;

        // E.g. "RssAnon:\t 2048 kB" gives the words "RssAnon:" and "2048", so the result is 2048 *
        // 1024 = 2097152 bytes.
        std::istringstream words{std::string(line)};
        std::string key, number;
        if (!(words >> key >> number))
            return std::nullopt;
        auto kib = parse_integer_word(number);
        // Values above UINT64_MAX / 1024 would overflow when converted to bytes, so they give no
        // result.
        if (!kib.ok() || *kib > UINT64_MAX / 1024)
            return std::nullopt;
        return *kib * 1024;
    }
    return std::nullopt;
}

std::optional<uint64_t> resident_memory() {
    auto text = read_whole_file("/proc/self/status");
    if (!text)
        return std::nullopt;
    return rss_anon_from_status(*text);
}

}  // namespace morvish
