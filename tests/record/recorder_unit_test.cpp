#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "record/recorder.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;

TEST(Recorder, AudioStartsOneFramePeriodEarly) {
    struct Case {
        uint32_t fps;
        int64_t before;
    };
    for (Case c : {Case{60, 166'666}, Case{144, 69'444}, Case{1, 10'000'000}, Case{240, 41'666}}) {
        EXPECT_EQ(audio_start_instant(1'000'000'000, c.fps), 1'000'000'000 - c.before) << c.fps;
    }
}

namespace {
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.push_back(n);
    }
    closedir(d);
    return names;
}

Recorder recorder_with(std::vector<WorkerThread> threads) {
    Recorder r;
    r.stop = std::make_shared<std::atomic<bool>>(false);
    r.display_changed = std::make_shared<std::atomic<bool>>(false);
    r.failure = std::make_shared<FailureSlot>();
    r.threads = std::move(threads);
    return r;
}

// A worker that runs until the recorder's stop flag is set.
WorkerThread waiting_worker(const std::string& name, const StopFlag& stop) {
    return spawn_worker(name,
                        [stop] {
                            while (!stop->load()) std::this_thread::sleep_for(1ms);
                        })
        .value();
}
}  // namespace

TEST(Recorder, WorkersCarryTheirNamesAndReportTheirEnd) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    WorkerThread w = waiting_worker("audio capture", stop);
    EXPECT_TRUE(morvish::test::wait_until(
        [] {
            auto n = thread_names();
            return std::find(n.begin(), n.end(), "audio capture") != n.end();
        },
        2s));
    EXPECT_FALSE(w.has_finished());
    stop->store(true);
    w.thread.join();
    EXPECT_TRUE(w.has_finished());

    // A body that throws ends only its own thread, which then counts as finished.
    WorkerThread t = spawn_worker("video", [] { throw std::runtime_error("boom"); }).value();
    t.thread.join();
    EXPECT_TRUE(t.has_finished());
}

TEST(Recorder, FailureCheckPrefersTheStoredText) {
    Recorder r = recorder_with({});
    r.threads.push_back(waiting_worker("video", r.stop));
    r.threads.push_back(waiting_worker("audio capture", r.stop));
    // Running workers and no text: nothing, and the check does not wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pipeline_failure(r), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);

    // An audio capture thread that ends without a text.
    r.threads.push_back(spawn_worker("audio capture", [] {}).value());
    ASSERT_TRUE(morvish::test::wait_until([&] { return r.threads.back().has_finished(); }, 2s));
    EXPECT_EQ(pipeline_failure(r), "a recording thread has ended");

    // The first text wins over later ones and over the finished thread.
    EXPECT_TRUE(r.failure->set("video: the screen cast has ended"));
    EXPECT_FALSE(r.failure->set("audio: later"));
    EXPECT_EQ(pipeline_failure(r), "video: the screen cast has ended");

    // Dropping the recorder sets the stop flag and waits for every worker.
    StopFlag stop = r.stop;
    stop_recorder(r);
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(r.threads.empty());
    EXPECT_EQ(r.store, nullptr);
}

TEST(Recorder, ShippedStartNeedsAnAmdGpu) {
    // This machine has no GPU: the real start fails before anything runs.
    auto r = start_pipeline(default_config());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "morvish on Linux supports AMD GPUs only, found: none");
}
