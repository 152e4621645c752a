// The background instance with a recording: run_app with the GPU video side on the tests' VA
// driver (the real screen capture of the test producer, the VAAPI road), driven by the real
// `morvish save` client, the file and the tray menu, with dunst and xfce4-panel as the desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "app/controller.hpp"
#include "app/test_modes.hpp"
#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "record/recorder.hpp"
#include "support/controller_support.hpp"
#include "support/save_support.hpp"
#include "support/soft_video.hpp"
#include "support/support.hpp"
#include "support/video_side.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new DesktopPeers);

// Seconds of sound (10 ms blocks above a small level) in a mono s16 WAV file.
double sound_seconds(const std::string& wav) {
    std::string data = read_file(wav);
    double seconds = 0;
    for (size_t i = 44; i + 960 <= data.size(); i += 960) {
        int peak = 0;
        for (size_t k = i; k + 1 < i + 960; k += 2)
            peak = std::max(peak,
                            std::abs(int(int16_t(uint8_t(data[k]) | (uint8_t(data[k + 1]) << 8)))));
        if (peak > 30)
            seconds += 0.01;
    }
    return seconds;
}

std::vector<std::string> clips_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The seconds of the newest "saved {:.1} s to {}" line, and its path.
struct Saved {
    double seconds = 0;
    std::string path;
};
std::vector<Saved> saved_lines(const LogCapture& log) {
    std::vector<Saved> out;
    for (const auto& l : log.lines()) {
        if (auto holes = scan(l, "[INFO] saved {} s to {}"))
            out.push_back({std::stod((*holes)[0]), (*holes)[1]});
    }
    return out;
}

// The frame rates of the logged starts of recordings, in order.
std::vector<std::string> recording_rates(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (auto holes = scan(l, "[INFO] recording {} at {}, {} fps, {}"))
            out.push_back((*holes)[2]);
    }
    return out;
}

// Video frame interval of a clip, in seconds: the shortest step between two packets' slots.
// A slot the video thread woke too late for leaves a longer step, which a busy processor
// makes often, but the frame rate shows in every pair of slots that follow each other.
double frame_interval(const std::string& path) {
    ProbedFile f = probe_file(path);
    if (f.streams.empty() || f.streams[0].packets.size() < 3)
        return 0;
    auto& s = f.streams[0];
    std::vector<int64_t> pts;
    for (auto& p : s.packets) pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    int64_t step = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
        if (pts[i] > pts[i - 1] && (step == 0 || pts[i] - pts[i - 1] < step))
            step = pts[i] - pts[i - 1];
    }
    return double(step) * av_q2d(s.time_base);
}

}  // namespace

TEST(AppRecording, SavesRestartsAndQuits) {
    Home home;
    ScopedEnv xdg("XDG_CONFIG_HOME", home.dir.path() + "/config");
    ScopedEnv run("XDG_RUNTIME_DIR", home.dir.path() + "/run");
    ScopedEnv h("HOME", home.dir.path());
    // The desktop's opener, as seen from here: a `gio` that notes what it was asked to open.
    std::string bin = home.dir.file("bin"), opened = home.dir.file("opened");
    fs::create_directories(bin);
    morvish::test::write_script(bin + "/gio", "echo \"$@\" >> " + opened + "\n");
    ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));

    std::string clips = home.dir.file("clips");
    home.write_config({{"video", "fps", "30"},
                       {"video", "bitrate_mbit", "2"},
                       {"backlog", "seconds", "10"},
                       {"audio", "mic", "false"},
                       {"output", "dir", toml_string(clips)}});

    auto producer =
        std::make_unique<Producer>(std::vector<std::string>{"--size", "320x180", "--rate", "30"});
    configure_test_portal(producer->node());

    LogCapture log;
    DunstReader dunst;
    dunst.take();
    RecorderStart soft = [](const Config& c,
                            const CancelHandle& quit) -> Result<std::unique_ptr<Recording>> {
        Recorder r = TRY(start_pipeline_with(c, recorder_test_video_side(quit), quit));
        return recording_of(std::move(r));
    };
    Status result = Error("still running");
    std::thread controller([&] { result = run_app_with(home.config(), soft); });
    // Quit through the menu, also when an assertion leaves the test early.
    struct Quitter {
        std::thread& thread;
        void operator()() {
            if (!thread.joinable())
                return;
            TrayClient(getpid()).click({"Quit"});
            thread.join();
        }
        ~Quitter() { (*this)(); }
    } stop_controller{controller};

    TrayClient tray(getpid());
    ASSERT_TRUE(tray.wait_registered(10s));
    ASSERT_TRUE(
        wait_until([&] { return tray.tooltip().rfind("morvish: recording\n", 0) == 0; }, 20s))
        << tray.tooltip();
    EXPECT_NE(tray.tooltip().find("\nVideo buffer: up to 2 MB"), std::string::npos)
        << tray.tooltip();
    std::this_thread::sleep_for(3s);

    // Two saves in quick succession: one clip, its sound in the sink, its notification.
    std::string wav = home.dir.file("monitor.wav");
    Instance monitor({}, {}, home.dir.file("rec.err"), sink_recording(wav, 4));
    std::this_thread::sleep_for(500ms);
    bool both_during_first = false;
    {
        Instance one({"save"}, home.env(), home.dir.file("save.err"));
        Instance two({"save"}, home.env(), home.dir.file("save.err"));
        EXPECT_EQ(one.wait(5s), std::optional<int>(0));
        EXPECT_EQ(two.wait(5s), std::optional<int>(0));
        // A client ends once the instance has taken its request. With no clip saved yet, both
        // came while the first save ran (it waits 300 ms for the sound alone); a client that a
        // busy processor starts late may find that save over, and then rightly starts another.
        both_during_first = saved_lines(log).empty();
    }
    ASSERT_TRUE(wait_until([&] { return !saved_lines(log).empty(); }, 10s));
    Saved first = saved_lines(log)[0];
    EXPECT_GE(first.seconds, 2.5);
    EXPECT_EQ(fs::path(first.path).parent_path(), fs::path(clips));
    monitor.wait(6s);
    const size_t pair = saved_lines(log).size();
    if (both_during_first) {
        EXPECT_EQ(clips_in(clips), std::vector<std::string>{first.path});
    } else {
        std::printf("the second request came after the first save\n");
        EXPECT_LE(pair, 2u);
        EXPECT_EQ(clips_in(clips).size(), pair);
    }
    EXPECT_GT(sound_seconds(wav), 0.02);

    // The notification's default action opens the clip folder.
    auto dunst_bus = sdbus::createSessionBusConnection();
    auto dunst_proxy = sdbus::createProxy(*dunst_bus, "org.freedesktop.Notifications",
                                          "/org/freedesktop/Notifications");
    dunst_proxy->callMethod("NotificationAction")
        .onInterface("org.dunstproject.cmd0")
        .withArguments(uint32_t{0});
    EXPECT_TRUE(wait_until([&] { return read_file(opened) == "open " + clips + "\n"; }, 5s))
        << read_file(opened);
    auto notices = dunst.take();
    ASSERT_EQ(notices.size(), pair);
    struct stat st {};
    ASSERT_EQ(stat(first.path.c_str(), &st), 0);
    auto title = scan(notices[0].summary, "Clip saved ({} s, {} MB)");
    ASSERT_TRUE(title && all_digits((*title)[0]) && all_digits((*title)[1])) << notices[0].summary;
    EXPECT_NEAR(std::stod((*title)[0]), first.seconds, 0.6);
    EXPECT_EQ(std::stoull((*title)[1]), clip_megabytes(static_cast<uint64_t>(st.st_size)));
    EXPECT_EQ(notices[0].body, fs::path(first.path).filename().string());

    // notify.volume applies without a restart: the backlog is kept.
    write_file(home.config(), set_config_key(read_file(home.config()), "notify", "volume", "40"));
    ASSERT_TRUE(log.wait_for("[INFO] the configuration file has changed", 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run_process({morvish_binary(), "save", "short"}, home.options()).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return saved_lines(log).size() == pair + 1; }, 10s));
    EXPECT_GE(saved_lines(log)[pair].seconds, 4.0);
    EXPECT_NEAR(frame_interval(saved_lines(log)[pair].path), 1.0 / 30, 0.002);

    // video.fps restarts the recording: the next clip has the new rate and a new backlog,
    // which holds no more than what was recorded since the restart (the old backlog holds its
    // 10 s by now). The new recording logs its start before its first slot begins, so the
    // last look that did not find that line came before anything the new backlog holds; the
    // waits of this test do not widen the bound.
    ASSERT_EQ(recording_rates(log).size(), 1u);
    auto restarted = std::chrono::steady_clock::now();
    write_file(home.config(), set_config_key(read_file(home.config()), "video", "fps", "15"));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto looked = std::chrono::steady_clock::now();
            if (recording_rates(log).size() > 1)
                return true;
            restarted = looked;
            return false;
        },
        15s))
        << "no restart logged";
    EXPECT_EQ(recording_rates(log), (std::vector<std::string>{"30", "15"}));
    ASSERT_TRUE(log.wait_for("[INFO] the configuration file has changed", 5s, 2));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(run_process({morvish_binary(), "save"}, home.options()).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return saved_lines(log).size() == pair + 2; }, 10s));
    const double since_restart =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    Saved third = saved_lines(log)[pair + 1];
    std::printf("%.1f s clip %.2f s after the restart\n", third.seconds, since_restart);
    // The clip ends with the frame whose slot had begun when the save read the backlog; the
    // logged length is rounded to 0.1 s.
    EXPECT_LE(third.seconds, since_restart + 1.0 / 15 + 0.05);
    EXPECT_NEAR(frame_interval(third.path), 1.0 / 15, 0.004);

    // The cast ends: restarted at once, onto the next producer the portal grants.
    auto next =
        std::make_unique<Producer>(std::vector<std::string>{"--size", "320x180", "--rate", "30"});
    configure_test_portal(next->node());
    producer->end();
    EXPECT_TRUE(log.wait_for("[WARN] video: the screen cast has ended, restarting", 5s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(run_process({morvish_binary(), "save"}, home.options()).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return saved_lines(log).size() == pair + 3; }, 10s));
    for (const auto& l : log.lines()) EXPECT_NE(l.rfind("[ERROR]", 0), 0u) << l;

    // Quit right after a save request: the clip is finished before the instance ends.
    EXPECT_EQ(run_process({morvish_binary(), "save"}, home.options()).exit_code, 0);
    stop_controller();
    ASSERT_EQ(saved_lines(log).size(), pair + 4);
    ProbedFile last = probe_file(saved_lines(log)[pair + 3].path);
    EXPECT_EQ(last.error, "");
    EXPECT_FALSE(last.streams.empty());
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_FALSE(file_exists(home.socket()));
    // The last confirmation sound plays on a detached thread that reads the environment when
    // it starts its player: it ends before the scoped variables are put back.
    std::this_thread::sleep_for(2s);
}
