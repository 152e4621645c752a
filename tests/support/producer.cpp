/*
 * Runs a helper process with its standard input and output on pipes and lets tests wait for what
 * it prints. The constructor spawns the process and starts a reader thread. read_lines appends
 * each complete line to lines_ under mutex_, wakes waiters through cv_, and sets eof_ when the
 * pipe closes. wait_line, lines and all_lines read that shared list under the same lock. The
 * destructor closes stdin, waits for the process to exit (killing it if it must), then joins the
 * reader. Producer runs the binary named by MORVISH_TEST_PRODUCER and takes its node id from its
 * first "node " line.
 */
#include "support/producer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#ifndef MORVISH_TEST_PRODUCER
#error "MORVISH_TEST_PRODUCER must name the test producer binary"
#endif

extern char** environ;

namespace morvish::test {

using namespace std::chrono_literals;

Child::Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Both pairs are close-on-exec, so no stray pipe ends leak into the child.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copies on 0 and 1 do not carry close-on-exec, so these two are the only pipe ends
    // the child keeps.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets the test's own environment and is looked up on PATH.
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // The reader thread owns out[0] and closes it at end of file, so the destructor's join returns
    // only once the child has closed its output.
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
}

Child::~Child() {
    close_stdin();
    if (pid_ > 0 && !wait_exit(3s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(3s);
    }
    reader_.join();
}

void Child::write_line(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

void Child::close_stdin() {
    if (stdin_ >= 0)
        ::close(stdin_);
    stdin_ = -1;
}

void Child::terminate() {
    if (pid_ > 0)
        ::kill(pid_, SIGTERM);
}

bool Child::wait_exit(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // A failing waitpid, for example on an already reaped child, also counts as ended, so a
        // later call returns true at once.
        if (r == pid_ || r < 0) {
            pid_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::optional<std::string> Child::wait_line(const std::string& prefix,
                                            std::chrono::milliseconds timeout, size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0) {
                found = lines_[i];
                return true;
            }
        return eof_;
    });
    return found;
}

std::vector<std::string> Child::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> Child::all_lines(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return eof_; });
    return lines_;
}

void Child::read_lines(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file; any error other than EINTR also stops reading.
        if (n <= 0)
            break;
        std::lock_guard lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines_.push_back(partial);
                partial.clear();
            } else {
                // Bytes after the last newline wait in partial and are dropped if the pipe closes
                // before a newline.
                partial += buf[i];
            }
        }
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
}

Producer::Producer(std::vector<std::string> args) {
    args.insert(args.begin(), MORVISH_TEST_PRODUCER);
    child_ = std::make_unique<Child>(args);
    auto line = child_->wait_line("node ");
    if (!line)
        throw std::runtime_error("the test producer did not start");
    // "node 42" gives "42" after the five-character prefix, so node_ is 42.
    node_ = static_cast<uint32_t>(std::stoul(line->substr(5)));
}

void Producer::end() {
    command("end");
    child_->wait_exit(5s);
}

}  // namespace morvish::test
