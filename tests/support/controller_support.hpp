#pragma once
// Helpers for the controller's tests: a log capture, a private session bus with a real
// notification daemon, a recorder whose failures the test decides, and a hand-stepped clock.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/controller.hpp"
#include "app/test_modes.hpp"
#include "base/logging.hpp"

namespace morvish::test {

// Makes the process's logger write into memory for the scope ("[LEVEL] message" lines);
// switching the logger off still drops records.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The lines that arrived since the last call.
    std::vector<std::string> take();
    // How many lines equal `line` exactly.
    size_t count(const std::string& line) const;
    bool contains(const std::string& line) const { return count(line) > 0; }
    // Waits until a line equal to `line` has arrived (`n` times).
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout, size_t n = 1) const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    size_t taken_ = 0;
    std::shared_ptr<void> previous_;
};

struct Notice {
    std::string summary;
    std::string body;
    bool operator==(const Notice&) const = default;
};
inline void PrintTo(const Notice& n, std::ostream* os) {
    *os << '"' << n.summary << "\" / \"" << n.body << '"';
}

// The notifications dunst showed on the current session bus, read back through dunst's own
// interface.
class DunstReader {
  public:
    // The notifications that arrived since the last call, oldest first; they are closed.
    std::vector<Notice> take();
    // Waits until at least `n` new notifications arrived, then takes them all.
    std::vector<Notice> wait_for(size_t n, std::chrono::milliseconds timeout);

  private:
    int64_t last_id_ = 0;
    std::vector<Notice> early_;
};

// A dbus-daemon of this test process's own, set as its session bus, optionally with dunst on
// it, so that notifications can be read back without touching the shared session.
class PrivateBus {
  public:
    explicit PrivateBus(bool with_dunst = true);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // The notifications that arrived since the last call, oldest first; they are closed.
    std::vector<Notice> take_notices();

  private:
    std::string dir_;
    std::string address_;
    std::optional<std::string> old_address_;
    pid_t bus_pid_ = -1;
    bool dunst_ = false;
    DunstReader reader_;
};

// The morvish binary started in the background with its own environment; its standard error
// goes to a file.
class Instance {
  public:
    Instance(std::vector<std::string> args, std::map<std::string, std::string> env,
             const std::string& stderr_file, std::vector<std::string> wrapper = {});
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, or nullopt when it has not ended in time (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The wrapper for an Instance that records what the session's null sink plays (mono, s16,
// 48 kHz) into `wav` and ends after `seconds`.
std::vector<std::string> sink_recording(const std::string& wav, int seconds);

// Reads a text file that another process appends to, line by line.
std::vector<std::string> file_lines(const std::string& path);
// Matches `text` against a pattern of literal parts and "{}" holes; returns the holes' texts
// (each the shortest that lets the next literal part follow, the last one the rest).
std::optional<std::vector<std::string>> scan(const std::string& text, const std::string& pattern);
bool all_digits(const std::string& text);

// A log line without its time stamp ("12:00:00 [INFO] x" -> "[INFO] x").
std::string without_time(const std::string& line);

// A running recording whose failure and display flag the test sets.
struct FakeRecordingState {
    std::atomic<bool> alive{false};
    std::mutex lock;
    std::optional<std::string> failure;
    bool display_changed = false;
    std::shared_ptr<PacketStore> store;
};

class FakeRecording final : public Recording {
  public:
    explicit FakeRecording(std::shared_ptr<FakeRecordingState> state);
    ~FakeRecording() override;
    std::shared_ptr<PacketStore> store() const override;
    bool display_changed() const override;
    std::optional<std::string> failure() const override;

  private:
    std::shared_ptr<FakeRecordingState> state_;
};

// Hands out recorders in the order the test queued its outcomes: an error text, or success.
// With nothing queued, the default outcome holds.
class RecorderScript {
  public:
    struct Attempt {
        bool logging_on = false;  // whether the logger admitted records during the start
        Config config;
    };

    // The outcome when nothing is queued: nullopt means success.
    void set_default(std::optional<std::string> error) { default_ = std::move(error); }
    void queue(std::optional<std::string> error) { queued_.push_back(std::move(error)); }
    // The store the next successful recordings hand to saves.
    void set_store(std::shared_ptr<PacketStore> store) { store_ = std::move(store); }

    RecorderStart starter();
    const std::vector<Attempt>& attempts() const { return attempts_; }
    // The state of the last recording that started.
    std::shared_ptr<FakeRecordingState> current() const { return current_; }

  private:
    std::optional<std::string> default_;
    std::deque<std::optional<std::string>> queued_;
    std::vector<Attempt> attempts_;
    std::shared_ptr<FakeRecordingState> current_;
    std::shared_ptr<PacketStore> store_;
};

// A clock that only moves when the test says so.
struct ManualClock {
    Instant now = Instant{} + std::chrono::hours(1000);
    std::function<Instant()> function() {
        return [this] { return now; };
    }
    void advance(std::chrono::milliseconds d) { now += d; }
};

// The controller's state with a test recorder, a private configuration path, no desktop
// services beyond an empty LinuxApp, and the given clock.
AppState make_test_state(const std::string& config_path, RecorderScript& script,
                         ManualClock& clock);

}  // namespace morvish::test
