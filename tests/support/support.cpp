/*
 * Implements the shared test helpers: scoped temporary folders and environment variables, a
 * child-process runner that feeds stdin and collects both outputs under a deadline, small file
 * utilities, and probe scripts with their parsers. descriptor_probe pairs with probed_descriptors
 * and write_signal_probe with probed_signals, each through a listing file renamed into place
 * whole. The remaining classes hold outside state for a scope: an inherited descriptor, a flock
 * held by a forked child, and a stopped daemon that a watcher process resumes.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The process environment, copied by environment_with and handed to the PausedProcess watcher.
extern char** environ;

namespace morvish::test {

TempDir::TempDir() {
    // mkdtemp rewrites the six X's in place and creates the folder with mode 0700, so the template
    // has to be a writable array.
    char tmpl[] = "/tmp/mvt-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p)
        throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The previous value is saved before any change; when the variable was unset, old_ stays empty
    // and the destructor unsets it again.
    if (const char* v = std::getenv(name_.c_str()))
        old_ = v;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    // Entries without '=' are skipped; a name that appears twice keeps its last value.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Changes apply after the copy, so they win over inherited values; removing a name that is
    // absent does nothing.
    for (const auto& [k, v] : changes) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    // The result comes out sorted by name because it is built from a std::map.
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // All three pipes are close-on-exec, so only the dup2 copies on 0, 1 and 2 reach the program.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // The environment is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> env_strings = environment_with(options.env);
    // envp and argp point into env_strings and args, so those vectors must not change before the
    // exec; each array ends with the null terminator exec needs.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // An ignored SIGPIPE would be inherited across exec, so the program gets the default
        // disposition back.
        signal(SIGPIPE, SIG_DFL);
        // Exit code 126 marks a failed chdir and 127 a failed exec, both seen as exit_code in the
        // result.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // The parent drops the child's ends, so its reads see end of file once the child and its
    // descendants close theirs.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult r;
    size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input the child reads end of file at once; otherwise the write end is nonblocking,
    // so a full pipe does not stall the loop.
    if (options.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true, err_open = true;
    char buf[8192];
    // Runs until both output pipes are closed; stdin is polled alongside them, so a child that
    // fills its output while input is still pending keeps draining.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int oi = -1, ei = -1, ii = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            oi = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            ei = n++;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            ii = n++;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the child is killed and collection stops; the output read so far stays
        // in the result.
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // EINTR repeats the loop with a recomputed timeout; any other poll error ends collection.
        int pr = poll(fds, n, static_cast<int>(left.count()));
        if (pr < 0 && errno != EINTR)
            break;
        if (oi >= 0 && fds[oi].revents) {
            // Any revents, POLLHUP included, leads to a read; a read of zero or an error marks the
            // stream closed.
            ssize_t k = read(out_pipe[0], buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, k);
            else
                out_open = false;
        }
        if (ei >= 0 && fds[ei].revents) {
            ssize_t k = read(err_pipe[0], buf, sizeof buf);
            if (k > 0)
                r.err.append(buf, k);
            else
                err_open = false;
        }
        if (ii >= 0 && fds[ii].revents) {
            ssize_t k = write(in_fd, options.stdin_data.data() + written,
                              options.stdin_data.size() - written);
            if (k > 0)
                written += k;
            // A write error stops the feeding, and stdin is closed once every byte is written, so
            // the child sees end of file.
            if (k < 0 || written == options.stdin_data.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Reaps the child; exit_code stays -1 when a signal ended it, such as the SIGKILL sent on
    // timeout.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

std::string morvish_binary() {
    const char* b = std::getenv("MORVISH_BINARY");
    // Without the variable, the bare name is found through PATH when it is run.
    return b ? b : "morvish";
}

std::string fsync_gate_library() {
    const char* gate = std::getenv("MORVISH_FSYNC_GATE");
    // Empty when the variable is unset.
    return gate ? gate : "";
}

std::string sleep_log_library() {
    const char* log = std::getenv("MORVISH_SLEEP_LOG");
    return log ? log : "";
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

void write_script(const std::string& path, const std::string& body) {
    // PATH is set on the second line, so commands in body resolve from /usr/bin and /bin whatever
    // environment the caller has.
    write_file(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    ::chmod(path.c_str(), 0755);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string descriptor_probe(const std::string& listing) {
    // The probe drains stdin first so its writer can finish, and $$ in the subshell is still the
    // script's shell, whose /proc fd list is taken without the line for its own script; the .part
    // file renamed into place means a reader sees nothing or the whole listing.
    return "cat > /dev/null\nself=$(readlink -f \"$0\")\n"
           "(ls -l /proc/$$/fd | grep -v -F -- \" -> $self\") > '" +
           listing + ".part'\nmv '" + listing + ".part' '" + listing + "'\n";
}

void write_signal_probe(const std::string& path, const std::string& listing,
                        const std::string& then) {
    // Only the SigBlk and SigIgn lines of awk's own status go into listing.part, which is then
    // renamed, after which the statements in then run and exit 0 ends the program inside BEGIN.
    write_file(path,
               "#!/usr/bin/awk -f\nBEGIN {\n"
               "    while ((getline line < \"/proc/self/status\") > 0)\n"
               "        if (line ~ /^Sig(Blk|Ign):/) print line > \"" +
                   listing + ".part\"\n    close(\"" + listing +
                   ".part\")\n"
                   "    system(\"/bin/mv '" +
                   listing + ".part' '" + listing + "'\")\n    " + then + "\n    exit 0\n}\n");
    ::chmod(path.c_str(), 0755);
}

std::optional<std::vector<std::string>> probed_signals(const std::string& listing) {
    if (!file_exists(listing))
        return std::nullopt;
    std::vector<std::string> out;
    std::istringstream lines(read_file(listing));
    // "SigBlk:\t0000000000014002"
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const char* state = key == "SigBlk" ? "blocked" : key == "SigIgn" ? "ignored" : nullptr;
        if (!state)
            continue;
        // The mask is parsed as hexadecimal and bit sig-1 stands for signal sig: mask 0x4002 sets
        // bits 1 and 14, which give INT and TERM.
        const uint64_t mask = std::stoull(line.substr(colon + 1), nullptr, 16);
        for (int sig = 1; sig <= 64; ++sig) {
            if (!(mask >> (sig - 1) & 1) || sig == 32 || sig == 33)
                continue;
            // Names come without the SIG prefix; when none is returned, the number stands in its
            // place.
            const char* name = sigabbrev_np(sig);
            out.push_back(std::string(state) + " " + (name ? name : std::to_string(sig)));
        }
    }
    return out;
}

std::map<int, std::string> probed_descriptors(const std::string& listing) {
    std::map<int, std::string> out;
    if (!file_exists(listing))
        return out;
    std::istringstream lines(read_file(listing));
    // "lr-x------ 1 root root 64 Dec 16 14:10 0 -> /dev/null"
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        // The descriptor number is the last word before the arrow, so the search runs backwards
        // from the character before " -> ".
        const size_t start = line.rfind(' ', arrow - 1);
        if (start == std::string::npos)
            continue;
        // For "... 14:10 0 -> /dev/null" this stores 0 mapped to "/dev/null"; a repeated number
        // keeps its last target, and stoi throws when the word is not a number.
        out[std::stoi(line.substr(start + 1, arrow - start - 1))] = line.substr(arrow + 4);
    }
    return out;
}

std::vector<int> descriptor_numbers(const std::map<int, std::string>& fds) {
    std::vector<int> out;
    for (const auto& entry : fds) out.push_back(entry.first);
    return out;
}

std::string descriptor_lines(const std::map<int, std::string>& fds) {
    std::string out;
    for (const auto& [fd, target] : fds) out += std::to_string(fd) + " -> " + target + "\n";
    return out;
}

InheritedDescriptor::InheritedDescriptor(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    // Construction throws on failure, so a live object always holds an open descriptor.
    if (fd_ < 0)
        throw std::runtime_error("open " + path + " failed");
}

InheritedDescriptor::~InheritedDescriptor() {
    ::close(fd_);
}

int session_daemon_pid(const std::string& session_dir, const std::string& name) {
    std::istringstream lines(read_file(session_dir + "/pids"));
    int pid = 0;
    std::string n;
    // Reads whitespace-separated pid-name pairs and returns the first match; reading stops at the
    // first pair that fails to parse.
    while (lines >> pid >> n) {
        if (n == name)
            return pid;
    }
    return -1;
}

PausedProcess::PausedProcess(int pid) : pid_(pid) {
    // A pid of zero or below pauses nothing, and paused() stays false.
    if (pid_ <= 0)
        return;
    // The watcher resumes the process once this one has gone, however it went.
    const std::string script = "while kill -0 " + std::to_string(getpid()) +
                               " 2>/dev/null; do sleep 0.1; done; kill -CONT " +
                               std::to_string(pid_);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t watcher = -1;
    // The watcher is spawned before the stop, and a failed spawn skips the stop, so the target is
    // not stopped without a watcher.
    if (posix_spawn(&watcher, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return;
    watcher_ = watcher;
    // paused_ records whether SIGSTOP was delivered; resume and the destructor rely on it.
    paused_ = ::kill(pid_, SIGSTOP) == 0;
    // Stopped once the kernel says so, not merely signalled.
    for (int i = 0; paused_ && i < 200; ++i) {
        std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
        size_t end = stat.rfind(')');
        // The state letter follows ") " after the command name, found with rfind since the name
        // may itself contain ')'; 200 checks 5 ms apart bound the wait to about one second.
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T')
            break;
        struct timespec ts {
            0, 5'000'000
        };
        nanosleep(&ts, nullptr);
    }
}

void PausedProcess::resume() {
    // Clearing paused_ makes a second call, such as the destructor's, send nothing.
    if (paused_)
        ::kill(pid_, SIGCONT);
    paused_ = false;
}

PausedProcess::~PausedProcess() {
    resume();
    // The watcher is ended and reaped only after the resume, so the target is never left stopped
    // in between.
    if (watcher_ > 0) {
        ::kill(watcher_, SIGTERM);
        waitpid(watcher_, nullptr, 0);
    }
}

LockedFile::LockedFile(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0)
        return;
    // The lock is held in a forked child, which writes one byte through the pipe after flock
    // succeeds and then waits until it is killed.
    child_ = ::fork();
    if (child_ == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0)
            (void)!::write(ready[1], "l", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // locked_ is true only when the child's byte arrived.
    locked_ = child_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
}

LockedFile::~LockedFile() {
    // Killing the child closes its descriptor, which releases the lock; waitpid reaps it.
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
}

}  // namespace morvish::test
