/*
 * Helpers shared by the capture tests. LogRecords makes a storing spdlog logger the process
 * default, so tests can search what the capture code logged. Child spawns a process with pipes on
 * its stdin and stdout; a reader thread splits the output into lines, and wait_line blocks on them
 * through a condition variable. Producer builds on Child: it starts the test producer and takes
 * the node id from its "node " line. TestPortal drives the test portal backend over the session
 * bus with Reset, Configure and Calls.
 */
#pragma once
// Peers for the screen-capture tests: the log records, a child process with
// line-based pipes (the test producer, dbus-monitor), and the control of the
// session's ScreenCast test backend.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

// Children get the test's current environment, so variables set before the spawn, such as the
// session bus address, reach them.
extern char** environ;

namespace morvish::test {

using namespace std::chrono_literals;

struct LogRecord {
    spdlog::level::level_enum level;
    // The source file name spdlog reports for the record, or empty when it has none.
    std::string target;
    std::string message;
};

// Every record of the process's logger, at every level, for the whole test program.
class LogRecords {
  public:
    static LogRecords& get() {
        // Allocated once on first use and never freed, so the sink's pointer stays valid for the
        // whole program. The logger passes debug and above.
        static LogRecords* records = [] {
            auto* r = new LogRecords();
            auto logger = std::make_shared<spdlog::logger>("morvish", std::make_shared<Sink>(r));
            logger->set_level(spdlog::level::debug);
            spdlog::set_default_logger(logger);
            return r;
        }();
        return *records;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    std::vector<LogRecord> all() const {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so callers can iterate while other threads keep
        // logging.
        return records_;
    }
    // The messages of one target, oldest first.
    std::vector<std::string> messages(const std::string& target = "morvish::linux::capture") const {
        std::vector<std::string> out;
        for (const auto& r : all())
            if (r.target == target)
                out.push_back(r.message);
        return out;
    }
    bool has(const std::string& message) const {
        // An exact whole-message match among the default target's records.
        for (const auto& m : messages())
            if (m == message)
                return true;
        return false;
    }

  private:
    // base_sink's own mutex serializes sink_it_, but LogRecords' mutex is still taken because all
    // and clear read records_ from other threads.
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        explicit Sink(LogRecords* r) : r_(r) {}

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(r_->mutex_);
            r_->records_.push_back({msg.level, msg.source.filename ? msg.source.filename : "",
                                    std::string(msg.payload.data(), msg.payload.size())});
        }
        // Nothing is buffered, so there is nothing to flush.
        void flush_() override {}

      private:
        LogRecords* r_;
    };
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// A child process whose standard output is read line by line.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        // Both pipes are close-on-exec. The dup2 actions give the child its stdin and stdout
        // without that flag, and the other ends stay out of the child.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of the child's stdin and the read end of its stdout.
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
        // The reader thread owns the read end and closes it when output ends.
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    ~Child() {
        // Closing stdin first lets a child that reads its input end by itself. After 3 s it is
        // killed and waited for again. The join returns once the child's stdout is closed.
        close_stdin();
        if (pid_ > 0 && !wait_exit(3s)) {
            ::kill(pid_, SIGKILL);
            wait_exit(3s);
        }
        reader_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_line(const std::string& line) {
        std::string l = line + "\n";
        // On a short write this records a failure and returns from write_line.
        ASSERT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }
    void terminate() {
        // Only sends SIGTERM; the process is reaped later by wait_exit or the destructor.
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    // Waits for the process to end; true when it did.
    bool wait_exit(std::chrono::milliseconds timeout) {
        // Polls waitpid every 10 ms. A waitpid error also counts as ended, and pid_ set to -1
        // makes later calls return true at once.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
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
    // The first line (from line `from` on) that starts with `prefix`.
    std::optional<std::string> wait_line(const std::string& prefix,
                                         std::chrono::milliseconds timeout = 10s, size_t from = 0) {
        // Lines already read count too, so a line printed before the call still matches. The
        // result is nullopt when output ends or the timeout passes without a match.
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
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Blocks until the process has closed its output.
    std::vector<std::string> all_lines(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // At the timeout, returns whatever was read so far, even if output has not ended.
        cv_.wait_for(lock, timeout, [&] { return eof_; });
        return lines_;
    }

  private:
    void read_lines(int fd) {
        std::string partial;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof(buf));
            // An interrupted read is retried; end of file or any other error stops reading.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    // Split on newline only. Text after the last newline is never stored as a
                    // line.
                    lines_.push_back(partial);
                    partial.clear();
                } else {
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

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

// The test PipeWire producer: a Video/Source node with memfd-backed DMA-BUF frames.
class Producer {
  public:
    explicit Producer(std::vector<std::string> args = {}) {
        // The program path comes first, then the caller's arguments. A line "node 42" gives node
        // 42; the constructor throws if no such line appears before the wait ends.
        args.insert(args.begin(), MORVISH_TEST_PRODUCER);
        child_ = std::make_unique<Child>(args);
        auto line = child_->wait_line("node ");
        if (!line)
            throw std::runtime_error("the test producer did not start");
        node_ = static_cast<uint32_t>(std::stoul(line->substr(5)));
    }
    uint32_t node() const { return node_; }
    void command(const std::string& c) { child_->write_line(c); }
    Child& child() { return *child_; }
    // Ends the cast: the node goes away.
    void end() {
        // Waits at most 5 s for the producer to exit after the end command.
        command("end");
        child_->wait_exit(5s);
    }

  private:
    std::unique_ptr<Child> child_;
    uint32_t node_ = 0;
};

// The session's ScreenCast test backend (tests/env/portal).
class TestPortal {
  public:
    TestPortal()
        : connection_(sdbus::createSessionBusConnection()),
          proxy_(sdbus::createProxy(*connection_, "org.freedesktop.impl.portal.desktop.morvish",
                                    "/org/morvish/TestPortal")) {
        // Reset on construction and again on destruction gives each test fresh backend state. The
        // destructor swallows sdbus errors so it never throws.
        reset();
    }
    ~TestPortal() {
        try {
            reset();
        } catch (const sdbus::Error&) {
        }
    }
    void reset() { proxy_->callMethod("Reset").onInterface(kIface); }
    void configure(const std::map<std::string, sdbus::Variant>& options) {
        proxy_->callMethod("Configure").onInterface(kIface).withArguments(options);
    }
    // The calls the frontend made, oldest first.
    std::vector<sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>> calls() {
        std::vector<sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>> out;
        // Each call comes back as its method name and its options map.
        proxy_->callMethod("Calls").onInterface(kIface).storeResultsTo(out);
        return out;
    }

  private:
    static constexpr const char* kIface = "org.morvish.TestPortal";
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace morvish::test
