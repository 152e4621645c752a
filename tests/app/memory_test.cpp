// The background instance's memory over a long recording, on the shipped GPU video side (the
// software VA driver; this test runs under env/with-gpu): what the instance keeps resident stays
// near what its backlog holds, however long the recording runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "support/controller_support.hpp"
#include "support/producer.hpp"
#include "support/save_support.hpp"
#include "support/sanitizers.hpp"
#include "support/soft_video.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;

namespace {

constexpr bool kOwnAllocator = kAnySanitizer;

// The process's resident anonymous memory in bytes; 0 when it cannot be read.
uint64_t rss_anon(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stoull(line.substr(8)) * 1024;
    }
    return 0;
}

// A minute at 60 fps into a backlog longer than the run, with the defaults' sound: the store
// only grows, and every frame's short-lived blocks are freed between its long-lived packets.
// A screen that changes little gives small packets, so the holes cannot fill up again. A save
// of the whole backlog then tells how many bytes the store held.
TEST(Memory, ResidentMemoryStaysNearTheBacklog) {
    if (kOwnAllocator)
        GTEST_SKIP() << "a sanitizer build has its own allocator, which keeps freed blocks in "
                        "quarantine: the figure is glibc's heap";
    Producer producer({"--size", "640x360", "--rate", "60"});
    configure_test_portal(producer.node());
    Home h;
    h.write_config({{"video", "fps", "60"},
                    {"video", "bitrate_mbit", "8"},
                    {"backlog", "seconds", "120"},
                    {"notify", "sound", "false"},
                    {"notify", "toast", "false"},
                    {"output", "dir", toml_string(h.dir.file("clips"))}});
    Instance instance({}, h.env(), h.dir.file("stderr"));
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& l : h.lines()) {
                if (l.rfind("[INFO] recording 640x360 at 640x360, 60 fps, 8 Mbit/s", 0) == 0)
                    return true;
            }
            return false;
        },
        20s))
        << read_file(h.log()) << read_file(h.dir.file("stderr"));

    uint64_t peak = 0;
    for (int s = 0; s < 62; ++s) {
        std::this_thread::sleep_for(1s);
        peak = std::max(peak, rss_anon(instance.pid()));
    }
    const uint64_t resident = rss_anon(instance.pid());
    ASSERT_GT(resident, 0u);

    EXPECT_EQ(run_process({morvish_binary(), "save"}, h.options()).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !h.saved_paths().empty(); }, 30s)) << read_file(h.log());
    struct stat st {};
    ASSERT_EQ(::stat(h.saved_paths()[0].c_str(), &st), 0);
    const uint64_t stored = static_cast<uint64_t>(st.st_size);
    std::printf("RssAnon after 62 s: %.1f MiB (peak %.1f MiB), store %.1f MiB\n",
                resident / 1048576.0, peak / 1048576.0, stored / 1048576.0);
    RecordProperty("rss_anon_mib", std::to_string(resident / 1048576));
    RecordProperty("store_mib", std::to_string(stored / 1048576));
    // The whole minute is in the backlog.
    ProbedFile clip = probe_file(h.saved_paths()[0]);
    EXPECT_EQ(clip.error, "");
    ASSERT_EQ(clip.streams.size(), 2u);
    EXPECT_GE(clip.streams[0].span_seconds(), 58.0);
    EXPECT_LE(resident, stored * 3 / 2 + (64u << 20));
    for (const auto& l : h.lines()) EXPECT_NE(l.rfind("[ERROR]", 0), 0u) << l;
}

}  // namespace
