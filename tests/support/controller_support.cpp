/*
 * Provides harness pieces for the controller tests. LogCapture sends spdlog output to a sink that
 * stores "[LEVEL] text" lines in a shared block, with a condition variable that wakes waiters on
 * every new line. PrivateBus starts its own dbus-daemon in a temporary directory and points
 * DBUS_SESSION_BUS_ADDRESS at it while it lives, optionally starting dunst, whose notifications
 * DunstReader reads back. Instance spawns the program binary with extra environment and reaps it.
 * RecorderScript and make_test_state wire scripted recorder starts and a manual clock into an
 * AppState.
 */
#include "controller_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/desktop_services.hpp"
#include "app/notifications.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_service.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "support/support.hpp"

extern char** environ;

namespace morvish::test {

// Both the capture and its sink own this block, so the sink's storage stays valid for as long as
// either of them holds it. The members are mutable so that const readers can lock and wait.
struct LogCapture::Shared {
    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<std::string> lines;
};

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit CaptureSink(std::shared_ptr<LogCapture::Shared> shared) : shared_(std::move(shared)) {}

  protected:
    // Levels below info become DEBUG, and critical falls through to INFO. Waiters are notified
    // after the lock is released.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const char* level = "INFO";
        if (msg.level == spdlog::level::err)
            level = "ERROR";
        else if (msg.level == spdlog::level::warn)
            level = "WARN";
        else if (msg.level < spdlog::level::info)
            level = "DEBUG";
        std::string line =
            fmt::format("[{}] {}", level, std::string_view(msg.payload.data(), msg.payload.size()));
        {
            std::lock_guard l(shared_->lock);
            shared_->lines.push_back(std::move(line));
        }
        shared_->arrived.notify_all();
    }
    void flush_() override {}

  private:
    std::shared_ptr<LogCapture::Shared> shared_;
};

}  // namespace

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
    previous_ = spdlog::default_logger();
    auto logger =
        std::make_shared<spdlog::logger>("capture", std::make_shared<CaptureSink>(shared_));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(std::static_pointer_cast<spdlog::logger>(previous_));
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard l(shared_->lock);
    return shared_->lines;
}

std::vector<std::string> LogCapture::take() {
    std::lock_guard l(shared_->lock);
    std::vector<std::string> out(shared_->lines.begin() + taken_, shared_->lines.end());
    taken_ = shared_->lines.size();
    return out;
}

// Only whole lines that match exactly, "[LEVEL] " prefix included, are counted.
size_t LogCapture::count(const std::string& line) const {
    std::lock_guard l(shared_->lock);
    return std::count(shared_->lines.begin(), shared_->lines.end(), line);
}

// The count is checked again on every notify. The call returns false if fewer than n copies have
// arrived by the timeout.
bool LogCapture::wait_for(const std::string& line, std::chrono::milliseconds timeout,
                          size_t n) const {
    std::unique_lock l(shared_->lock);
    return shared_->arrived.wait_for(l, timeout, [&] {
        return size_t(std::count(shared_->lines.begin(), shared_->lines.end(), line)) >= n;
    });
}

// ---------------------------------------------------------------------------------------------

namespace {

// stdin, stdout and stderr of the child go to /dev/null, and posix_spawnp looks the program up in
// PATH. The child is not reaped here.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// MORVISH_TEST_ENV_DIR overrides the default directory, which is relative to the working
// directory.
std::string env_dir() {
    const char* d = std::getenv("MORVISH_TEST_ENV_DIR");
    return d ? d : "tests/env";
}

}  // namespace

// The config template's "@BUS@" (5 bytes) is replaced by the socket path. The environment variable
// is set before polling, so dbus-send --session reaches the new bus; GetId is retried for up to 10
// s.
PrivateBus::PrivateBus(bool with_dunst) {
    char tmpl[] = "/tmp/mvb-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string conf = read_file(env_dir() + "/dbus-session.conf");
    std::string bus = dir_ + "/bus";
    conf.replace(conf.find("@BUS@"), 5, bus);
    write_file(dir_ + "/dbus.conf", conf);
    bus_pid_ =
        spawn({"dbus-daemon", "--config-file=" + dir_ + "/dbus.conf", "--nofork", "--nopidfile"});
    address_ = "unix:path=" + bus;
    // The earlier address is saved so the destructor can restore it, or unset the variable if
    // there was none.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        old_address_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    bool up = wait_until(
        [&] {
            return run_process({"dbus-send", "--session", "--dest=org.freedesktop.DBus",
                                "--print-reply", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.GetId"})
                       .exit_code == 0;
        },
        std::chrono::seconds(10));
    if (!up)
        throw std::runtime_error("the private bus did not start");
    if (with_dunst) {
        auto r = run_process({env_dir() + "/peers/dunst", "start", dir_ + "/dunst"});
        if (r.exit_code != 0)
            throw std::runtime_error("dunst did not start: " + r.err);
        dunst_ = true;
    }
}

// dunst is stopped while its bus still runs. The daemon is then terminated and reaped, and errors
// from removing the directory are ignored.
PrivateBus::~PrivateBus() {
    if (dunst_)
        run_process({env_dir() + "/peers/dunst", "stop", dir_ + "/dunst"});
    if (bus_pid_ > 0) {
        kill(bus_pid_, SIGTERM);
        waitpid(bus_pid_, nullptr, 0);
    }
    if (old_address_)
        setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<Notice> PrivateBus::take_notices() {
    if (!dunst_)
        return {};
    // Notifications of this process go out on their own thread: all are answered first.
    wait_for_notifications(std::chrono::seconds(10));
    return reader_.take();
}

// Closing every shown notification and waiting up to 5 s for none to be displayed moves them into
// the history. The history is walked oldest first, and last_id_ skips what was already returned:
// with last_id_ 4 and ids 7, 6, 5, 4, this returns 5, 6 and 7 and sets last_id_ to 7.
std::vector<Notice> DunstReader::take() {
    std::vector<Notice> out = std::move(early_);
    early_.clear();
    // dunst's own interface: close what is shown, then read the history (newest first).
    auto connection = sdbus::createSessionBusConnection();
    auto dunst = sdbus::createProxy(*connection, "org.freedesktop.Notifications",
                                    "/org/freedesktop/Notifications");
    const char* cmd = "org.dunstproject.cmd0";
    dunst->callMethod("NotificationCloseAll").onInterface(cmd);
    wait_until(
        [&] { return dunst->getProperty("displayedLength").onInterface(cmd).get<uint32_t>() == 0; },
        std::chrono::seconds(5));
    std::vector<std::map<std::string, sdbus::Variant>> history;
    dunst->callMethod("NotificationListHistory").onInterface(cmd).storeResultsTo(history);
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        int64_t id = (*it)["id"].get<int32_t>();
        if (id <= last_id_)
            continue;
        last_id_ = id;
        out.push_back({(*it)["summary"].get<std::string>(), (*it)["body"].get<std::string>()});
    }
    return out;
}

// Notices from every poll are added together, so none taken along the way are lost. On timeout the
// result can hold fewer than n.
std::vector<Notice> DunstReader::wait_for(size_t n, std::chrono::milliseconds timeout) {
    std::vector<Notice> got;
    wait_until(
        [&] {
            auto more = take();
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= n;
        },
        timeout);
    return got;
}

// ---------------------------------------------------------------------------------------------

Instance::Instance(std::vector<std::string> args, std::map<std::string, std::string> env,
                   const std::string& stderr_file, std::vector<std::string> wrapper) {
    // The command line is the wrapper words, then the binary, then args; the extra variables are
    // merged into the current environment.
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(morvish_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = environment_with({env.begin(), env.end()});
    std::vector<char*> envp, argp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // stderr is appended to the file, which is created with mode 0644 if it is missing.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

// Only a child that was never reaped is killed and reaped here.
Instance::~Instance() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// status_ holds the exit code, or 128 plus the signal number when a signal ended the child, so
// SIGKILL (9) gives 137. On timeout the child is killed and status_ becomes −1: this call returns
// nullopt, and later calls return −1.
std::optional<int> Instance::wait(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = -1;
    return std::nullopt;
}

// Reaping here records the status, so later wait calls return it at once.
bool Instance::running() {
    if (status_)
        return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Builds a command line for pw-record that captures from the sink (stream.capture.sink=true) as
// mono s16 at 48000, ended by timeout. With seconds 3 it begins "timeout 3 pw-record".
std::vector<std::string> sink_recording(const std::string& wav, int seconds) {
    std::vector<std::string> argv{"timeout", std::to_string(seconds), "pw-record"};
    for (const char* a : {"--target", "morvish_test_sink", "-P", "stream.capture.sink=true",
                          "--rate", "48000", "--channels", "1", "--format", "s16"})
        argv.push_back(a);
    argv.push_back(wav);
    return argv;
}

// Only lines ended by a newline are returned.
std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = read_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;  // a line still being written
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The pattern is split at each "{}", and each hole runs up to the next literal's first occurrence.
// The first literal must start the text and a non-empty last literal must end it. For example, "a
// {} b {}" on "a 1 b 22" gives holes "1" and "22". Two adjacent holes leave an empty inner
// literal, which never matches.
std::optional<std::vector<std::string>> scan(const std::string& text, const std::string& pattern) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t hole = pattern.find("{}", pos);
        parts.push_back(
            pattern.substr(pos, hole == std::string::npos ? std::string::npos : hole - pos));
        if (hole == std::string::npos)
            break;
        pos = hole + 2;
    }
    if (text.compare(0, parts[0].size(), parts[0]) != 0)
        return std::nullopt;
    std::vector<std::string> holes;
    size_t at = parts[0].size();
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t next = parts[i].empty() ? (i + 1 == parts.size() ? text.size() : std::string::npos)
                                       : text.find(parts[i], at);
        if (i + 1 == parts.size() && !parts[i].empty()) {
            // The last literal part must end the text.
            if (text.size() < parts[i].size() + at ||
                text.compare(text.size() - parts[i].size(), parts[i].size(), parts[i]) != 0)
                return std::nullopt;
            next = text.size() - parts[i].size();
        }
        if (next == std::string::npos)
            return std::nullopt;
        holes.push_back(text.substr(at, next - at));
        at = next + parts[i].size();
    }
    if (at != text.size())
        return std::nullopt;
    return holes;
}

// An empty string is not all digits.
bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the positions of the two colons and the space are checked, not the digits.
std::string without_time(const std::string& line) {
    // "HH:MM:SS " is nine bytes.
    if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ')
        return line.substr(9);
    return line;
}

// ---------------------------------------------------------------------------------------------

FakeRecording::FakeRecording(std::shared_ptr<FakeRecordingState> state) : state_(std::move(state)) {
    // The alive flag lets a test see whether the controller still holds the recording.
    state_->alive = true;
}

FakeRecording::~FakeRecording() {
    state_->alive = false;
}

std::shared_ptr<PacketStore> FakeRecording::store() const {
    std::lock_guard l(state_->lock);
    return state_->store;
}

bool FakeRecording::display_changed() const {
    std::lock_guard l(state_->lock);
    return state_->display_changed;
}

std::optional<std::string> FakeRecording::failure() const {
    std::lock_guard l(state_->lock);
    return state_->failure;
}

// The lambda captures this, so the script must outlive the AppState holding it. Each start records
// an attempt with the error-log check and the config. It takes the front queued outcome, or
// default_ if the queue is empty. An outcome string makes the start fail with that message;
// otherwise the start returns a FakeRecording on store_ or a new store, and current_ points at its
// state.
RecorderStart RecorderScript::starter() {
    return [this](const Config& config, const CancelHandle&) -> Result<std::unique_ptr<Recording>> {
        attempts_.push_back({log_admits(LogLevel::Error), config});
        std::optional<std::string> outcome = default_;
        if (!queued_.empty()) {
            outcome = std::move(queued_.front());
            queued_.pop_front();
        }
        if (outcome)
            return Error(*outcome);
        auto state = std::make_shared<FakeRecordingState>();
        state->store = store_ ? store_ : std::make_shared<PacketStore>();
        current_ = state;
        return std::unique_ptr<Recording>(std::make_unique<FakeRecording>(state));
    };
}

// Every time in the state comes from the manual clock, and the first tick falls one kTickPeriod
// after its current time.
AppState make_test_state(const std::string& config_path, RecorderScript& script,
                         ManualClock& clock) {
    AppState app;
    app.config_path = config_path;
    app.desktop = std::make_unique<LinuxApp>();
    auto [sender, receiver] = make_app_channel();
    app.sender = std::move(sender);
    app.receiver = std::move(receiver);
    app.start_recorder = script.starter();
    app.now = clock.function();
    app.started = clock.now;
    app.desktop->next_tick = clock.now + kTickPeriod;
    return app;
}

}  // namespace morvish::test
