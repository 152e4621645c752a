// Notifications against a real notification server (dunst) on the test session's bus, and
// sounds heard in the session's null sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/command_socket.hpp"
#include "app/controller.hpp"
#include "app/desktop_services.hpp"
#include "app/desktop_tools.hpp"
#include "app/notifications.hpp"
#include "app/sounds.hpp"
#include "base/logging.hpp"
#include "support/controller_support.hpp"
#include "support/folder_handler.hpp"
#include "support/log_file.hpp"
#include "support/notification_server.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::file_exists;
using morvish::test::FileLogCapture;
using morvish::test::program_folder_handler;
using morvish::test::read_file;
using morvish::test::run_process;
using morvish::test::SlowNotificationServer;
using morvish::test::TempDir;
using morvish::test::wait_until;

namespace {

std::string env_dir() {
    const char* d = std::getenv("MORVISH_TEST_ENV_DIR");
    return d ? d : "tests/env";
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}

// A child started here and stopped by its pid.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        auto r = spawn_program(argv);
        if (r.ok())
            pid_ = *r;
    }
    ~Child() { stop(); }
    bool running() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// Before any thread exists: the thread "notify" starts openers, which read the environment.
const bool environment_set = (program_folder_handler(), true);

// The log, the handler's notes and dbus-monitor's view of every Notify call.
class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        // Sanitizer runtimes start a helper thread with the first thread; have it before the
        // tests count threads.
        std::thread([] {}).join();
        std::filesystem::remove(opened);
        std::filesystem::create_directories(folder);
    }

    void watch_notify_calls() {
        monitor = std::make_unique<Child>(std::vector<std::string>{
            "sh", "-c",
            "exec dbus-monitor --session \"type='method_call',interface='org.freedesktop."
            "Notifications'\" > " +
                calls});
        ASSERT_TRUE(monitor->running());
        ASSERT_TRUE(
            wait_until([&] { return read_file(calls).find("NameLost") != std::string::npos; }, 5s));
    }
    std::string notify_calls() const { return read_file(calls); }
    size_t calls_of(const std::string& member) const {
        std::string text = read_file(calls), needle = "member=" + member + "\n";
        size_t n = 0;
        for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::string log_text() const { return log.text(); }

    TempDir work;
    std::string opened = program_folder_handler().opened;
    std::string calls = work.file("calls");
    std::string folder = work.file("My Clips");
    std::unique_ptr<Child> monitor;
    FileLogCapture log;
};

class WithDunst : public Desktop {
  protected:
    void SetUp() override {
        Desktop::SetUp();
        auto r = run_process({env_dir() + "/peers/dunst", "start", peer.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        watch_notify_calls();
    }
    void TearDown() override {
        run_process({"dunstctl", "close-all"});
        auto r = run_process({env_dir() + "/peers/dunst", "stop", peer.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    void restart_dunst() {
        auto r = run_process({env_dir() + "/peers/dunst", "stop", peer.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        r = run_process({env_dir() + "/peers/dunst", "start", peer.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Runs until the server holds `n` notifications on screen.
    bool displayed(int n) {
        return wait_until(
            [&] {
                return run_process({"dunstctl", "count", "displayed"}).out ==
                       std::to_string(n) + "\n";
            },
            5s);
    }

    TempDir peer;
};

}  // namespace

TEST_F(WithDunst, SavedClipActionOpensTheFolder) {
    notify_user("Clip saved (12 s, 3 MB)", "clip <1> & more.mp4", folder);
    ASSERT_TRUE(wait_for_notifications(5s));
    ASSERT_TRUE(displayed(1));

    // The request as the server got it; the server reads markup, so the body is escaped.
    ASSERT_TRUE(
        wait_until([&] { return notify_calls().find("int32 -1") != std::string::npos; }, 5s));
    std::string call = notify_calls().substr(notify_calls().find("member=Notify"));
    for (const char* part :
         {"string \"morvish\"\n   uint32 0\n   string \"\"\n   string \"Clip saved (12 s, 3 MB)\"\n"
          "   string \"clip &lt;1&gt; &amp; more.mp4\"\n   array [\n      string \"default\"\n"
          "      string \"Open clip folder\"\n   ]\n   array [\n   ]\n   int32 -1"}) {
        EXPECT_NE(call.find(part), std::string::npos) << call;
    }

    auto r = run_process({"dunstctl", "action", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return file_exists(opened); }, 10s)) << log_text();
    EXPECT_TRUE(wait_until([&] { return read_file(opened) == folder + "\n"; }, 2s));
}

TEST_F(WithDunst, OneThreadAndOneConnectionForAllNotifications) {
    notify_user("Clip saved (1 s, 1 MB)", "first.mp4", folder);
    ASSERT_TRUE(wait_for_notifications(5s));
    int baseline = thread_count();
    for (int i = 0; i < 5; ++i) notify_user("Clip saved (2 s, 1 MB)", "more.mp4", folder);
    ASSERT_TRUE(wait_for_notifications(5s));
    ASSERT_TRUE(displayed(6));
    EXPECT_EQ(thread_count(), baseline);  // no waiter thread per notification
    bool named = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        named = named || read_file(task.path().string() + "/comm") == "notify\n";
    EXPECT_TRUE(named);
    // Every Notify came from one connection, which read the capabilities once.
    std::set<std::string> senders;
    std::istringstream lines(notify_calls());
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(" sender=");
        if (at != std::string::npos && line.find("member=Notify") != std::string::npos)
            senders.insert(line.substr(at + 8, line.find(' ', at + 8) - at - 8));
    }
    EXPECT_EQ(senders.size(), 1u) << notify_calls();
    EXPECT_EQ(calls_of("Notify"), 6u);
    EXPECT_LE(calls_of("GetCapabilities"), 1u);  // none when an earlier test read them
}

TEST_F(WithDunst, RestartedServerIsFollowed) {
    notify_user("Clip saved (1 s, 1 MB)", "before.mp4", folder);
    ASSERT_TRUE(wait_for_notifications(5s));
    ASSERT_TRUE(displayed(1));
    size_t asked = calls_of("GetCapabilities");
    restart_dunst();

    // The new server is asked for its capabilities again, and its actions still work.
    notify_user("Clip saved (3 s, 1 MB)", "after <restart>.mp4", folder);
    ASSERT_TRUE(wait_for_notifications(5s));
    ASSERT_TRUE(displayed(1));
    EXPECT_TRUE(wait_until([&] { return calls_of("GetCapabilities") == asked + 1; }, 5s));
    EXPECT_TRUE(wait_until(
        [&] { return notify_calls().find("after &lt;restart&gt;.mp4") != std::string::npos; }, 5s));
    ASSERT_EQ(run_process({"dunstctl", "action", "0"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return read_file(opened) == folder + "\n"; }, 10s)) << log_text();
    EXPECT_EQ(log_text().find("[WARN]"), std::string::npos) << log_text();
}

TEST_F(WithDunst, DismissingOpensNothing) {
    notify_user("Clip saved (7 s, 2 MB)", "dismissed.mp4", folder);
    ASSERT_TRUE(wait_for_notifications(5s));
    ASSERT_TRUE(displayed(1));
    ASSERT_EQ(run_process({"dunstctl", "close"}).exit_code, 0);
    ASSERT_TRUE(displayed(0));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(file_exists(opened));
}

TEST_F(WithDunst, FailureNotificationHasNoAction) {
    notify_user("Recording has stopped", "Open morvish.log for the cause.");
    ASSERT_TRUE(wait_for_notifications(5s));
    ASSERT_TRUE(displayed(1));
    ASSERT_TRUE(
        wait_until([&] { return notify_calls().find("int32 -1") != std::string::npos; }, 5s));
    EXPECT_NE(notify_calls().find("string \"Recording has stopped\"\n"
                                  "   string \"Open morvish.log for the cause.\"\n"
                                  "   array [\n   ]\n"),
              std::string::npos)
        << notify_calls();
    // Invoking it does nothing.
    run_process({"dunstctl", "action", "0"});
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(file_exists(opened));
    EXPECT_EQ(log_text().find("[WARN]"), std::string::npos) << log_text();
}

TEST_F(Desktop, NoServerOnTheBusIsAWarning) {
    notify_user("Recording could not be started", "Open morvish.log for the cause.");
    ASSERT_TRUE(wait_for_notifications(5s));
    std::string log = log_text();
    EXPECT_NE(log.find("[WARN] notification: "), std::string::npos) << log;
    EXPECT_NE(log.find("org.freedesktop.Notifications"), std::string::npos) << log;
}

namespace {

std::string session_bus() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a ? a : "";
}

}  // namespace

// A server that needs 300 ms for every answer, alone on the bus.
TEST_F(Desktop, BusyServerHoldsUpNobody) {
    auto server = std::make_unique<SlowNotificationServer>(session_bus(), 300ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        notify_user(fmt::format("Clip saved ({} s, 1 MB)", i), fmt::format("clip <{}>.mp4", i),
                    folder);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_TRUE(wait_for_notifications(10s));

    // All of them, in order, with the body escaped; the capabilities read once.
    auto shown = server->shown();
    ASSERT_EQ(shown.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(shown[i].app_name, "morvish");
        EXPECT_EQ(shown[i].summary, fmt::format("Clip saved ({} s, 1 MB)", i));
        EXPECT_EQ(shown[i].body, fmt::format("clip &lt;{}&gt;.mp4", i));
        EXPECT_EQ(shown[i].actions, (std::vector<std::string>{"default", "Open clip folder"}));
    }
    EXPECT_EQ(server->capability_calls(), 1);
    server->invoke(shown[3].id, "default");
    EXPECT_TRUE(wait_until([&] { return read_file(opened) == folder + "\n"; }, 10s)) << log_text();

    // Another server takes the name: it is asked for its capabilities, and the ids of the
    // first one mean nothing to it.
    uint32_t old_id = shown[1].id;
    server.reset();
    server = std::make_unique<SlowNotificationServer>(session_bus(), 0ms);
    notify_user("Clip saved (9 s, 1 MB)", "next.mp4", folder);
    ASSERT_TRUE(wait_for_notifications(10s));
    ASSERT_EQ(server->shown().size(), 1u);
    EXPECT_EQ(server->capability_calls(), 1);
    std::filesystem::remove(opened);
    server->invoke(old_id, "default");
    server->invoke(server->shown()[0].id, "default");
    EXPECT_TRUE(wait_until([&] { return file_exists(opened); }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(opened), folder + "\n");  // once
    EXPECT_EQ(log_text().find("[WARN]"), std::string::npos) << log_text();
}

// A server that keeps its notifications in a history closes none of them: only the newest 32
// saved-clip notifications still open their folder; older ones are forgotten, not kept for
// the life of the process.
TEST_F(Desktop, ServerThatNeverClosesKeepsTheNewestActions) {
    SlowNotificationServer server(session_bus(), 0ms);
    constexpr int kClips = 40;
    std::vector<std::string> folders;
    for (int i = 0; i < kClips; ++i) {
        folders.push_back(work.file(fmt::format("clips {}", i)));
        std::filesystem::create_directories(folders.back());
        notify_user(fmt::format("Clip saved ({} s, 1 MB)", i), "clip.mp4", folders.back());
    }
    ASSERT_TRUE(wait_for_notifications(10s));
    auto shown = server.shown();
    ASSERT_EQ(shown.size(), static_cast<size_t>(kClips));

    // The first eight went; the ninth is the oldest kept.
    for (int i : {0, 7}) server.invoke(shown[i].id, "default");
    server.invoke(shown[8].id, "default");
    ASSERT_TRUE(wait_until([&] { return file_exists(opened); }, 10s)) << log_text();
    server.invoke(shown[kClips - 1].id, "default");
    EXPECT_TRUE(wait_until(
        [&] { return read_file(opened) == folders[8] + "\n" + folders[kClips - 1] + "\n"; }, 10s))
        << read_file(opened);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(opened), folders[8] + "\n" + folders[kClips - 1] + "\n");
}

TEST_F(Desktop, ControllerDoesNotWaitForTheServer) {
    SlowNotificationServer server(session_bus(), 100ms);
    // Without a recorder every save request is answered with a notification.
    morvish::test::RecorderScript script;
    script.set_default("no GPU");
    morvish::test::ManualClock clock;
    morvish::test::TempDir home;
    AppState app = morvish::test::make_test_state(home.file("config.toml"), script, clock);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) handle_message(app, AppMessage::Save{i % 2 == 0});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_TRUE(wait_for_notifications(30s));
    auto shown = server.shown();
    ASSERT_EQ(shown.size(), 50u);
    EXPECT_EQ(shown.back().summary, "The clip was not saved");
    EXPECT_EQ(shown.back().body, "Recording is not running.");
}

TEST_F(Desktop, BinaryAnswersSavesWhileTheServerIsBusy) {
    SlowNotificationServer server(session_bus(), 400ms);
    morvish::test::TempDir home;
    std::string config = home.file("config/morvish");
    std::filesystem::create_directories(home.file("run"));
    morvish::test::Instance instance({},
                                     {{"HOME", home.path()},
                                      {"XDG_CONFIG_HOME", home.file("config")},
                                      {"XDG_RUNTIME_DIR", home.file("run")}},
                                     home.file("stderr"));
    morvish::test::ScopedEnv runtime("XDG_RUNTIME_DIR", home.file("run"));
    auto started_notices = [&] {
        size_t n = 0;
        for (const auto& s : server.shown()) n += s.summary == "Recording could not be started";
        return n;
    };
    // Its start failed (no GPU here) and said so.
    ASSERT_TRUE(wait_until([&] { return started_notices() == 1; }, 15s))
        << read_file(home.file("stderr"));

    auto count = [&](const std::string& text) {
        std::string log = read_file(config + "/morvish.log");
        size_t n = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(send_command("save short").ok());
    // Each save was acted on at once, long before the server showed them (4 s).
    EXPECT_TRUE(wait_until([&] { return count("no clip saved") == 10; }, 2500ms))
        << count("no clip saved");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_TRUE(wait_until([&] { return server.shown().size() == 11; }, 15s));
    EXPECT_EQ(started_notices(), 1u);
    EXPECT_TRUE(instance.running());
}

namespace {

struct Heard {
    double peak = -1;    // the loudest sample, as a share of full scale
    double seconds = 0;  // from the first to the last sample above 1 % of full scale
    double after = 0;    // captured after the last such sample (all of it when none was)
};

constexpr double kRate = 48000;

// What pw-record has written so far: its header's sizes are set only when it ends.
Heard heard_in(const std::string& wav) {
    std::string bytes = read_file(wav);
    size_t data = bytes.find("data");
    Heard h;
    if (data == std::string::npos)
        return h;
    int peak = 0;
    size_t first = 0, last = 0, count = 0;
    bool any = false;
    for (size_t at = data + 8; at + 1 < bytes.size(); at += 2, ++count) {
        int16_t s = static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                                         (static_cast<uint8_t>(bytes[at + 1]) << 8));
        int level = std::abs(static_cast<int>(s));
        peak = std::max(peak, level);
        if (level > 328) {
            if (!any)
                first = count;
            last = count;
            any = true;
        }
    }
    h.peak = peak / 32768.0;
    h.seconds = any ? static_cast<double>(last - first) / 2 / kRate : 0;
    h.after = static_cast<double>(count - (any ? last : 0)) / 2 / kRate;
    return h;
}

// What the null sink played while `play` ran. The sound is played once the recorder
// captures (the sink's silence flows from its first cycle), and the capture ends half a
// second after the sound did, however long a busy machine takes to start either; when
// nothing is to be heard, it ends 1.5 s after `play`.
Heard heard_while(const std::function<void()>& play, const std::string& wav, bool silent) {
    std::filesystem::remove(wav);
    Child recorder({"pw-record", "--target", "morvish_test_sink", "-P", "stream.capture.sink=true",
                    "--format", "s16", "--rate", "48000", "--channels", "2", wav});
    EXPECT_TRUE(recorder.running());
    EXPECT_TRUE(wait_until([&] { return heard_in(wav).after >= 0.2; }, 15s)) << "no capture";
    play();
    if (silent) {
        std::this_thread::sleep_for(1500ms);
    } else {
        EXPECT_TRUE(wait_until(
            [&] {
                Heard h = heard_in(wav);
                return h.peak > 0.01 && h.after >= 0.5;
            },
            15s))
            << "nothing heard";
    }
    recorder.stop();
    return heard_in(wav);
}

}  // namespace

TEST(Sound, HeardAtTheVolumeAsked) {
    TempDir dir;
    Heard at15 = heard_while([] { play_sound(15, false); }, dir.file("15.wav"), false);
    Heard at100 = heard_while([] { play_sound(100, false); }, dir.file("100.wav"), false);
    Heard at0 = heard_while([] { play_sound(0, false); }, dir.file("0.wav"), true);
    double full = 25599 / 32768.0;
    EXPECT_NEAR(at100.peak, full, full * 0.1);
    EXPECT_NEAR(at15.peak, full * 0.15, full * 0.15 * 0.1);
    EXPECT_LT(at0.peak, 0.001);
    // The saved sound's tones last about 0.12 s at its own rate.
    EXPECT_GT(at100.seconds, 0.09);
    EXPECT_LT(at100.seconds, 0.2);
}
