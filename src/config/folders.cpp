#include "config/config.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <type_traits>
#include <variant>

#include <toml++/toml.h>

#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/time_pattern.hpp"

extern char** environ;

namespace morvish {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Splits a path into components, ignoring repeated and trailing separators and
// "." components after the first, so that "/home/u/" equals "/home/u".
std::vector<std::string> path_components(std::string_view p) {
    std::vector<std::string> parts;
    bool absolute = !p.empty() && p.front() == '/';
    if (absolute)
        parts.emplace_back("/");
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && !(part == "." && !parts.empty()))
            parts.emplace_back(part);
        i = j + 1;
    }
    return parts;
}

// Runs a program without a shell and returns its standard output when it exits with 0.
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
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    out_write.reset();
    err_write.reset();
    std::string out;
    if (rc == 0) {
        // Both pipes are drained so that a chatty child never blocks on a full pipe.
        std::array<char, 4096> buf{};
        bool out_open = true;
        bool err_open = true;
        while (out_open || err_open) {
            if (out_open) {
                ssize_t n = ::read(out_read.get(), buf.data(), buf.size());
                if (n > 0)
                    out.append(buf.data(), static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    out_open = false;
                continue;
            }
            ssize_t n = ::read(err_read.get(), buf.data(), buf.size());
            if (n == 0 || (n < 0 && errno != EINTR))
                err_open = false;
        }
    }
    out_read.reset();
    err_read.reset();
    if (rc != 0)
        return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

}  // namespace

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
        if (!dir.empty() && path_components(dir) != path_components(home)) {
            return join_path(dir, "morvish");
        }
    }
    return join_path(join_path(home, "Videos"), "morvish");
}

std::string output_dir(const Config& config) {
    return output_dir_with(config, "xdg-user-dir");
}

}  // namespace morvish

