#include "config/config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"

namespace morvish {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The path's components: the root, a leading ".", then the named parts; empty parts and inner
// "." parts drop out, so that "/home/u/" equals "/home/u".
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> parts;
    if (!p.empty() && p.front() == '/')
        parts.emplace_back("/");
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && !(part == "." && !parts.empty()))
            parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// How long the folder lookup may take, and the most output it keeps: the program prints one
// path, and the controller waits for it.
constexpr int kChildTimeLimitMs = 2000;
constexpr size_t kChildOutputLimit = 64 * 1024;

int ms_left(const timespec& end) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, kChildTimeLimitMs));
}

// Runs a program without a shell and returns its standard output when it exits with 0 within
// the time limit. Both pipes are read as data comes, so a child that fills its standard error
// never blocks; one that takes too long or prints too much is killed and gives nothing.
std::optional<std::string> run_capture(const std::string& program, const std::string& arg) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd out_read(fds[0]);
    UniqueFd out_write(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd err_read(fds[0]);
    UniqueFd err_write(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_write.get(), 2);
    std::string a0 = program;
    std::string a1 = arg;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = -1;
    int rc = spawn_standard_only(pid, argv, fa);
    posix_spawn_file_actions_destroy(&fa);
    out_write.reset();
    err_write.reset();
    if (rc != 0)
        return std::nullopt;

    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += kChildTimeLimitMs / 1000;
    end.tv_nsec += (kChildTimeLimitMs % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    std::string out;
    bool usable = true;
    std::array<char, 16384> buf{};
    // Both pipes until both are closed; what the child writes to standard error is dropped.
    while (usable && (out_read.valid() || err_read.valid())) {
        pollfd pfds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
        const int r = ::poll(pfds, 2, ms_left(end));
        if (r < 0 && errno != EINTR) {
            usable = false;
            break;
        }
        if (r == 0) {
            usable = false;  // out of time
            break;
        }
        for (int k = 0; k < 2 && r > 0; ++k) {
            if (pfds[k].fd < 0 || pfds[k].revents == 0)
                continue;
            const ssize_t n = ::read(pfds[k].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                (k == 0 ? out_read : err_read).reset();
                continue;
            }
            if (k == 0) {
                out.append(buf.data(), static_cast<size_t>(n));
                if (out.size() > kChildOutputLimit)
                    usable = false;
            }
        }
    }
    out_read.reset();
    err_read.reset();
    // The child has closed both pipes, or is given up on; it is reaped within the same limit.
    bool killed = false;
    if (!usable) {
        ::kill(pid, SIGKILL);
        killed = true;
    }
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid)
            break;
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (ms_left(end) == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            usable = false;
            continue;
        }
        ::usleep(1000);
    }
    if (!usable || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

std::string config_dir() {
    std::string base = env_or_empty("XDG_CONFIG_HOME");
    if (base.empty())
        base = join_path(env_or_empty("HOME"), ".config");
    return join_path(base, "morvish");
}

std::string output_dir_with(const Config& config, const std::string& user_dir_program) {
    if (!config.output.dir.empty())
        return config.output.dir;
    std::string home = env_or_empty("HOME");
    if (auto out = run_capture(user_dir_program, "VIDEOS")) {
        std::string dir = trim_unicode_space(utf8_lossy(*out));
        if (!dir.empty() && !same_path(dir, home)) {
            return join_path(dir, "morvish");
        }
    }
    return join_path(join_path(home, "Videos"), "morvish");
}

std::string output_dir(const Config& config) {
    return output_dir_with(config, "xdg-user-dir");
}

}  // namespace morvish
