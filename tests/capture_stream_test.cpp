// The screen capture end to end: the real portal frontend with the test
// backend grants the node of a test PipeWire producer whose memfd-backed
// DMA-BUF frames carry a counter in their first four bytes.
#include <dirent.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "capture_common.hpp"
#include "linux/capture.hpp"
#include "support/support.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace morvish {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kXR24 = 0x34325258;

// The frame counter the producer wrote into the first pixel.
uint32_t counter_of(const FrameHandle& frame) {
    // at(0) throws std::out_of_range on a frame without planes, so only the first plane is read.
    // The map starts at offset 0 of the fd, which is why the counter is read at plane.offset
    // inside the mapping.
    const DmaBufPlane& plane = frame->planes().at(0);
    void* map = ::mmap(nullptr, plane.map_size, PROT_READ, MAP_SHARED, plane.fd, 0);
    // A failed map gives 0, which the first test's check that the counter is above zero rejects.
    if (map == MAP_FAILED)
        return 0;
    uint32_t counter;
    std::memcpy(&counter, static_cast<const char*>(map) + plane.offset, 4);
    ::munmap(map, plane.map_size);
    return counter;
}

// Each entry of /proc/self/task is one thread of this process, and its comm file holds the thread
// name followed by a line feed, hence the name + "\n" comparison. The "." and ".." entries are
// skipped.
bool thread_named(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (comm == name + "\n")
            found = true;
    }
    ::closedir(dir);
    return found;
}

// Sees only the records logged since SetUp cleared them.
bool logged_at(spdlog::level::level_enum level) {
    for (const auto& r : LogRecords::get().all())
        if (r.level == level)
            return true;
    return false;
}

class StreamTest : public ::testing::Test {
  protected:
    // The log is cleared so that message comparisons see only this test's lines. The capture code
    // then tallies its buffer traffic into counts_.
    void SetUp() override {
        LogRecords::get().clear();
        detail::set_buffer_counts(&counts_);
    }
    // counts_ dies with the fixture, so the pointer is cleared before that.
    void TearDown() override { detail::set_buffer_counts(nullptr); }

    // Points the test backend at the producer's node and then runs the real start path.
    Result<ScreenCapture> start(Producer& producer,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        portal_.configure({{"node", sdbus::Variant(producer.node())}});
        return start_screen_cast(false, timeout);
    }
    // Polls for up to 5s and returns null if no frame came, so callers assert on the result.
    static FrameHandle wait_frame(const ScreenCapture& capture) {
        FrameHandle frame;
        wait_until([&] { return (frame = latest_frame(capture)) != nullptr; }, 5s);
        return frame;
    }
    // Every buffer that was dequeued went back once, or was dropped because
    // the stream had removed it meanwhile.
    void expect_all_returned() {
        EXPECT_GT(counts_.dequeued.load(), 0u);
        EXPECT_EQ(counts_.double_queued.load(), 0u);
        // Example: 10 dequeued, 9 queued and 1 dropped as removed balance; a buffer queued twice
        // would show up in double_queued instead.
        EXPECT_EQ(counts_.queued.load() + counts_.dropped_removed.load(), counts_.dequeued.load());
    }

    TempDir dir_;
    // Declared after dir_ because members initialise in declaration order and this one reads
    // dir_.path().
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path()};
    TestPortal portal_;
    detail::BufferCounts counts_;
};

// The inner scope destroys the capture, so the checks after it see the thread gone and every
// buffer settled.
TEST_F(StreamTest, FramesArriveAndEveryBufferGoesBackOnce) {
    Producer producer;
    {
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        EXPECT_EQ(capture->format, (CaptureFormat{0, 320, 240, kXR24, AV_PIX_FMT_BGR0}));
        EXPECT_EQ(
            LogRecords::get().messages(),
            (std::vector<std::string>{
                fmt::format("screen cast of node {}, size Some((1920, 1080))", producer.node()),
                "frames 320x240, fourcc XR24, modifier 0x0"}));
        EXPECT_TRUE(thread_named("capture"));

        FrameHandle first = wait_frame(*capture);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->planes().size(), 1u);
        // 1280 bytes per row is 320 pixels at 4 bytes each; the map must hold at least 320 * 240 *
        // 4 = 307200 bytes.
        EXPECT_EQ(first->planes()[0].stride, 1280);
        EXPECT_GE(first->planes()[0].map_size, 320u * 240 * 4);
        EXPECT_EQ(first->width(), 320u);
        uint32_t c1 = counter_of(first);
        EXPECT_GT(c1, 0u);
        // The handle is released before waiting, so the slot is free to move on to newer frames.
        first.reset();
        EXPECT_TRUE(wait_until([&] { return counter_of(latest_frame(*capture)) > c1; }, 2s));

        // Without a new frame the slot keeps handing out the same one.
        producer.command("hold");
        // Lets any frame already in flight land before the two reads are compared.
        std::this_thread::sleep_for(200ms);
        FrameHandle a = latest_frame(*capture), b = latest_frame(*capture);
        EXPECT_EQ(a, b);
        EXPECT_EQ(counter_of(a), counter_of(b));
        // Frames flow again before the scope ends, so the teardown counts cover a running stream.
        producer.command("go");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(thread_named("capture"));
    EXPECT_GT(counts_.dequeued.load(), 2u);
    expect_all_returned();
}

TEST_F(StreamTest, AFrameHeldAcrossAResizeIsNotQueuedAgain) {
    Producer producer;
    {
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        FrameHandle held = wait_frame(*capture);
        ASSERT_TRUE(held);

        // The same size again renegotiates without a change.
        producer.command("resize 320 240");
        // Waits for the producer to report the renegotiated format before changed is checked.
        ASSERT_TRUE(producer.child().wait_line("format 320x240", 5s, 3));
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(capture->changed->load());

        producer.command("resize 640 480");
        EXPECT_TRUE(wait_until([&] { return capture->changed->load(); }, 5s));
        EXPECT_TRUE(wait_until(
            [&] {
                auto f = latest_frame(*capture);
                // Waits until a frame of the new size has arrived, with at least 640 * 480 * 4 =
                // 1228800 bytes mapped.
                return f && f->width() == 640 && f->planes()[0].map_size >= 640u * 480 * 4;
            },
            5s));
        EXPECT_EQ(capture->format.width, 320u) << "the start format stays";
        EXPECT_FALSE(capture->ended->load());

        // The stream reuses buffer slots: the held frame's buffer address is
        // live again, yet the frame belongs to a removed buffer.
        uint64_t dropped = counts_.dropped_removed.load();
        // Releasing on another thread mirrors a consumer thread. The release must count the buffer
        // as dropped, not queue it again, because its buffer was removed during the resize.
        std::thread video([frame = std::move(held)]() mutable { frame.reset(); });
        video.join();
        EXPECT_TRUE(wait_until([&] { return counts_.dropped_removed.load() > dropped; }, 2s));
        EXPECT_TRUE(LogRecords::get().has("screen cast: a frame of a removed buffer was dropped"));
    }
    expect_all_returned();
}

TEST_F(StreamTest, TheEndOfTheCastSetsEndedAndTheDropIsPrompt) {
    Producer producer;
    auto capture = start(producer);
    ASSERT_TRUE(capture.ok()) << capture.error().to_string();
    FrameHandle kept = wait_frame(*capture);
    producer.end();
    EXPECT_TRUE(wait_until([&] { return capture->ended->load(); }, 5s));
    EXPECT_TRUE(wait_until([] { return !thread_named("capture"); }, 5s));
    EXPECT_FALSE(logged_at(spdlog::level::err));
    // The frame is released before the capture is destroyed, so the timed drop below waits on
    // nothing the test holds.
    kept.reset();

    auto before = Clock::now();
    { ScreenCapture dropped = std::move(*capture); }
    EXPECT_LT(Clock::now() - before, 500ms);
}

TEST_F(StreamTest, TheStartFailsWithTheCaptureThreadsError) {
    struct Case {
        const char* name;
        std::vector<std::string> producer_args;
        std::string error;
    };
    const Case cases[] = {
        {"NV12",
         {"--format", "NV12", "--preconfigure"},
         "unexpected frame format VideoFormat::NV12"},
        {"encoded", {"--format", "encoded", "--preconfigure"}, "the screen cast is not raw video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Producer producer(c.producer_args);
        // Starts only after the producer reports it is preconfigured, so the bad format or
        // encoding is already set when the stream connects.
        ASSERT_TRUE(producer.child().wait_line("preconfigured"));
        auto capture = start(producer);
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().to_string(), c.error);
        EXPECT_FALSE(thread_named("capture"));
    }
}

TEST_F(StreamTest, AStartWithoutAFormatEndsWithTheChannelsCause) {
    struct Case {
        const char* name;
        std::map<std::string, sdbus::Variant> backend;
        std::chrono::milliseconds timeout;
        std::string error;
    };
    const Case cases[] = {
        // No such node: the stream fails before any format.
        {"stream fails",
         {{"node", sdbus::Variant(uint32_t{99999})}},
         10s,
         "the screen cast did not start: channel is empty and sending half is closed"},
        // The user answers too late: the dialog is dismissed, the start does not wait.
        {"late answer",
         {{"delay", sdbus::Variant(5.0)}},
         300ms,
         "the screen cast did not start: timed out waiting on channel"},
        {"cancelled",
         {{"mode", sdbus::Variant(std::string("cancel"))}},
         10s,
         "the screen cast was not allowed: Portal request was cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's backend settings before this case configures its own.
        portal_.reset();
        portal_.configure(c.backend);
        auto before = Clock::now();
        // No producer exists here, so the start runs directly with the case's backend and timeout.
        auto capture = start_screen_cast(false, c.timeout);
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().to_string(), c.error);
        // Well before the start's own limit and the backend's late answer.
        EXPECT_LT(Clock::now() - before, 5s);
        EXPECT_FALSE(thread_named("capture"));
    }
}

TEST_F(StreamTest, RefusedBuffersGoBackAndTheSlotKeepsItsFrame) {
    for (const char* fault : {"empty", "corrupt"}) {
        SCOPED_TRACE(fault);
        Producer producer;
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        ASSERT_TRUE(wait_frame(*capture));
        producer.command("hold");
        std::this_thread::sleep_for(200ms);
        // With the producer held, this is the frame the refused buffer must not replace.
        FrameHandle before = latest_frame(*capture);

        uint64_t dequeued = counts_.dequeued.load();
        producer.command(fault);
        producer.command("step");
        // Proves the faulty buffer reached the consumer before the slot is checked.
        ASSERT_TRUE(wait_until([&] { return counts_.dequeued.load() > dequeued; }, 2s));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(latest_frame(*capture), before);

        // The next good buffer must still be published, so the refusal did not stall the stream.
        producer.command("step");
        EXPECT_TRUE(wait_until([&] { return latest_frame(*capture) != before; }, 2s));
        // Releases the last handle, so its buffer can go back before the balance is checked.
        before.reset();
    }
    expect_all_returned();
}

TEST_F(StreamTest, EveryBlockBecomesAPlaneUnlessOneIsNotADmaBuf) {
    {
        Producer producer({"--blocks", "2"});
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        FrameHandle frame = wait_frame(*capture);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->planes().size(), 2u);
        // Two blocks must give two planes, each with its own fd.
        EXPECT_NE(frame->planes()[0].fd, frame->planes()[1].fd);
    }
    {
        Producer producer({"--blocks", "2", "--second-block-memfd"});
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        uint64_t dequeued = counts_.dequeued.load();
        // More than five dequeues without a published frame show that buffers whose second block
        // is a memfd are refused rather than published.
        ASSERT_TRUE(wait_until([&] { return counts_.dequeued.load() > dequeued + 5; }, 2s));
        EXPECT_EQ(latest_frame(*capture), nullptr);
    }
    expect_all_returned();
}

TEST_F(StreamTest, PauseAndResumeAreLogged) {
    Producer producer;
    auto capture = start(producer);
    ASSERT_TRUE(capture.ok()) << capture.error().to_string();
    ASSERT_TRUE(wait_frame(*capture));
    // Streaming from the start of the connection must not log a resume.
    EXPECT_FALSE(LogRecords::get().has("screen cast resumed")) << "streaming after connecting";
    producer.command("pause");
    EXPECT_TRUE(wait_until([] { return LogRecords::get().has("screen cast paused"); }, 3s));
    producer.command("resume");
    EXPECT_TRUE(wait_until([] { return LogRecords::get().has("screen cast resumed"); }, 3s));
    EXPECT_FALSE(capture->ended->load());
    // Pausing and resuming neither end the cast nor mark a format change.
    EXPECT_FALSE(capture->changed->load());
}

}  // namespace
}  // namespace morvish
