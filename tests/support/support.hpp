#pragma once
// Shared test helpers: temporary folders, environment overrides and child processes.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvish::test {

// A fresh folder under /tmp, removed with its contents at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables to set (value) or remove (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_data;
    std::chrono::milliseconds timeout{30000};
    std::string cwd;
};

// This process's environment as "NAME=value" strings, with `changes` applied (a value sets,
// nullopt removes); built before a fork, since the child may only make async-signal-safe calls.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

// Runs argv[0] (searched in PATH) and waits for it, capturing both outputs.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The morvish binary under test (MORVISH_BINARY from CTest).
std::string morvish_binary();
// The preload that holds a program in the fsync of a regular file while the file named by its
// MORVISH_TEST_FSYNC_GATE exists (tests/support/fsync_gate.c; MORVISH_FSYNC_GATE from CTest).
std::string fsync_gate_library();
// The preload that keeps a program's sleeps and condition waits (tests/support/sleep_log.c;
// MORVISH_SLEEP_LOG from CTest), written at its exit to the file MORVISH_TEST_SLEEPS names.
std::string sleep_log_library();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// An executable shell script that finds its tools in /usr/bin and /bin only, whatever PATH the
// test gave the process that runs it.
void write_script(const std::string& path, const std::string& body);

// The body of a stand-in program that reads its standard input to the end and notes the
// descriptors it was started with in `listing` (the file appears whole, once per run). A
// subshell lists them, so that none of its own redirections shows.
std::string descriptor_probe(const std::string& listing);
// The descriptors noted in such a listing, each with what it names, the shell's own one for its
// script left out; empty when there is no listing.
std::map<int, std::string> probed_descriptors(const std::string& listing);
// The numbers of such descriptors, and all of them a line each ("1 -> /dev/null") for a message.
std::vector<int> descriptor_numbers(const std::map<int, std::string>& fds);
std::string descriptor_lines(const std::map<int, std::string>& fds);
// Writes at `path` a stand-in program that notes, in `listing`, which signals it was started
// with blocked or ignored (the file appears whole, once per run), then runs the awk statements
// `then` (print an answer, read standard input to its end). An awk program, since a shell
// clears its signal mask as it starts and would hide what it was given.
void write_signal_probe(const std::string& path, const std::string& listing,
                        const std::string& then = "");
// What such a listing noted: "blocked INT", "ignored PIPE", ... in the order of the signal
// numbers, blocked ones first; glibc's own signals (32 and 33), which its threads use and no
// program sees, are left out; nullopt when there is no listing.
std::optional<std::vector<std::string>> probed_signals(const std::string& listing);
// A descriptor open on a file of its own and inherited by every child this process starts (no
// close-on-exec), for the scope.
class InheritedDescriptor {
  public:
    explicit InheritedDescriptor(const std::string& path);
    ~InheritedDescriptor();
    InheritedDescriptor(const InheritedDescriptor&) = delete;
    InheritedDescriptor& operator=(const InheritedDescriptor&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// A file that a child process holds locked (flock) as a writer holds its file while it writes
// it, until the scope ends; the file is created when missing.
class LockedFile {
  public:
    explicit LockedFile(const std::string& path);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    bool locked() const { return locked_; }

  private:
    int child_ = -1;
    bool locked_ = false;
};

// The process id of a daemon that a test session started (tests/env/session records them in
// <session dir>/pids as "<pid> <name>"); -1 when there is none of that name.
int session_daemon_pid(const std::string& session_dir, const std::string& name);

// Stops a process (SIGSTOP) for the scope: it keeps its sockets, so its clients can still
// connect, but it answers nothing. Resumed (SIGCONT) when the scope ends, and by a watcher
// process when this process dies first, so that a failed test never leaves a daemon of a
// shared session stopped.
class PausedProcess {
  public:
    explicit PausedProcess(int pid);
    ~PausedProcess();
    PausedProcess(const PausedProcess&) = delete;
    PausedProcess& operator=(const PausedProcess&) = delete;
    bool paused() const { return paused_; }
    void resume();

  private:
    int pid_;
    int watcher_ = -1;
    bool paused_ = false;
};

// Polls `cond` every 10 ms until it holds or the time is up.
template <typename F>
bool wait_until(F cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        struct timespec ts {
            0, 10'000'000
        };
        nanosleep(&ts, nullptr);
    }
    return cond();
}

}  // namespace morvish::test
