#pragma once
// Child processes that the tests talk to by lines (the test PipeWire producer, dbus-monitor,
// portal daemons), and the test producer itself.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvish::test {

// A child process whose standard output is read line by line (on a thread of its own, so its
// pipe never fills) and whose standard input takes lines.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv);
    // Closes its input, then waits a little for it to end before killing it.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_line(const std::string& line);
    void close_stdin();
    void terminate();
    // Waits for the process to end; true when it did.
    bool wait_exit(std::chrono::milliseconds timeout);
    // The first line (from line `from` on) that starts with `prefix`.
    std::optional<std::string> wait_line(
        const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10),
        size_t from = 0);
    std::vector<std::string> lines();
    // Blocks until the process has closed its output.
    std::vector<std::string> all_lines(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void read_lines(int fd);

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

// The test PipeWire producer: a Video/Source node with memfd-backed DMA-BUF frames ("node <id>"
// on its standard output once it is up, commands such as "end" or "resize W H" on its input).
class Producer {
  public:
    // Starts it with extra arguments (e.g. {"--size", "640x360"}) and waits for its node id.
    explicit Producer(std::vector<std::string> args = {});
    uint32_t node() const { return node_; }
    void command(const std::string& c) { child_->write_line(c); }
    Child& child() { return *child_; }
    // Ends the cast: the node goes away and the process exits.
    void end();

  private:
    std::unique_ptr<Child> child_;
    uint32_t node_ = 0;
};

}  // namespace morvish::test
