// The controller with other threads: the loop under a stream of messages from another thread,
// its end, and save threads reporting back on the channel.
#include "controller_fixture.hpp"

#include <thread>

#include "support/held_fsync.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(Controller, SaveRequests) {
    edit_file({{"notify", "toast", "false"}});
    script.queue(kGpuError);
    start_controller(app);
    log.take();
    bus->take_notices();

    // Without a recorder: a warning and a notification whatever notify.toast says.
    handle_message(app, AppMessage::Save{false});
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"[WARN] no clip saved: recording is not running"}));
    EXPECT_EQ(bus->take_notices(),
              (std::vector<Notice>{{"The clip was not saved", "Recording is not running."}}));

    // With an empty backlog: two requests start one save, whose failure is notified.
    ticks(5);
    ASSERT_TRUE(app.recorder);
    log.take();
    handle_message(app, AppMessage::Save{false});
    handle_message(app, AppMessage::Save{true});
    EXPECT_TRUE(app.save_running);
    deliver_save_result();
    EXPECT_FALSE(app.save_running);
    EXPECT_EQ(app.receiver.try_recv().has_value(), false);
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"[ERROR] save: the backlog holds no keyframe yet"}));
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{{"The clip could not be saved", kSeeLog}}));
    EXPECT_FALSE(fs::exists(clips));
}

TEST_F(Controller, SavedClipIsConfirmed) {
    auto video = encode_video("libx264", 30, 90, 30, 64, 64);
    script.set_store(make_store(video, {}, 120));
    start_recording();

    handle_message(app, AppMessage::Tray{TrayCommand::SaveClip{true}});
    deliver_save_result();
    auto lines = log.take();
    auto saved = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("[INFO] saved ", 0) == 0;
    });
    ASSERT_NE(saved, lines.end());
    EXPECT_EQ(saved->rfind("[INFO] saved 3.0 s to " + clips + "/morvish_", 0), 0u) << *saved;
    std::string path = saved->substr(saved->find(clips));
    ASSERT_TRUE(file_exists(path));
    auto notices = bus->take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "Clip saved (3 s, 1 MB)");
    EXPECT_EQ(notices[0].body, fs::path(path).filename().string());

    // The next request starts a new save with a name of its own.
    handle_message(app, AppMessage::Save{false});
    deliver_save_result();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(clips));
    EXPECT_EQ(std::distance(fs::directory_iterator(clips), fs::directory_iterator()), 2);
}

// At the end, a save still inside its last sync when the wait runs out cannot see the stop
// there: the complete clip is kept and reported as saved.
TEST_F(Controller, SaveInItsLastSyncAtTheEndIsKept) {
    auto video = encode_video("libx264", 30, 90, 30, 64, 64);
    script.set_store(make_store(video, {}, 120));
    start_recording();
    std::atomic<bool> in_sync{false};
    const std::thread::id controller = std::this_thread::get_id();
    FsyncHook hook([&] {
        if (std::this_thread::get_id() == controller)
            return;  // the controller's own files
        in_sync = true;
        while (!app.save_stop->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);  // the sync goes on past the stop
    });
    handle_message(app, AppMessage::Save{false});
    ASSERT_TRUE(wait_until([&] { return in_sync.load(); }, 20s));
    finish_running_save(app, 50ms);
    EXPECT_FALSE(app.save_running);
    EXPECT_FALSE(app.save_worker.joinable());
    auto lines = log.take();
    auto saved = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("[INFO] saved 3.0 s to ", 0) == 0;
    });
    ASSERT_NE(saved, lines.end()) << ::testing::PrintToString(lines);
    const std::string path = saved->substr(saved->find(clips));
    EXPECT_EQ(probe_file(path).error, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(clips), fs::directory_iterator()), 1);
    EXPECT_TRUE(errors_of(lines).empty()) << ::testing::PrintToString(lines);
    // The stop cost nothing, so nothing says it did.
    for (const auto& l : lines) EXPECT_NE(l.rfind("[WARN]", 0), 0u) << l;
    auto notices = bus->take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].body, fs::path(path).filename().string());
}

// A save that the end's wait stops before its clip is complete (here in the wait for the sound
// to settle) leaves no file, and is reported as stopped and as not saved.
TEST_F(Controller, SaveStoppedAtTheEndIsReportedAsNotSaved) {
    auto video = encode_video("libx264", 30, 90, 30, 64, 64);
    auto tone = encode_tone(100);
    script.set_store(make_store(video, {&tone}, 120));
    start_recording();
    handle_message(app, AppMessage::Save{false});
    finish_running_save(app, 0ms);
    EXPECT_FALSE(app.save_running);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "[WARN] morvish ends: the clip still being saved is stopped",
                              "[ERROR] save: the save was stopped"}));
    EXPECT_EQ(bus->take_notices(), (std::vector<Notice>{{"The clip could not be saved", kSeeLog}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(clips), fs::directory_iterator()), 0);
}

TEST_F(Controller, LoopTicksThroughAFloodOfMessagesAndQuits) {
    app.now = [] { return std::chrono::steady_clock::now(); };
    app.desktop->next_tick = app.now() + kTickPeriod;
    start_recording();
    edit_file({{"video", "fps", "30"}});

    std::atomic<bool> flooding{true};
    AppSender flood = app.sender;
    std::thread sender([&] {
        while (flooding) {
            (void)flood.send(AppMessage::Tray{TrayCommand::MicDevice{999}});
            std::this_thread::sleep_for(50us);
        }
    });
    auto started = std::chrono::steady_clock::now();
    std::thread quitter([&] {
        // The change is applied on the second or third tick despite the stream of messages.
        EXPECT_TRUE(log.wait_for("[INFO] the configuration file has changed", 5s));
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 3500ms);
        flooding = false;
        (void)flood.send(AppMessage::Tray{TrayCommand::Quit{}});
    });
    run_controller_loop(app);
    quitter.join();
    sender.join();
    EXPECT_TRUE(app.desktop->quit);
    EXPECT_EQ(app.config.video.fps, 30u);
}

TEST_F(Controller, LoopEndsWhenNoSenderIsLeft) {
    app.now = [] { return std::chrono::steady_clock::now(); };
    app.desktop->next_tick = app.now() + 10s;
    app.sender = AppSender();
    auto t0 = std::chrono::steady_clock::now();
    run_controller_loop(app);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}
