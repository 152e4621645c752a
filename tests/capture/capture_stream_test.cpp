// The screen capture end to end: the real portal frontend with the test
// backend grants the node of a test PipeWire producer whose memfd-backed
// DMA-BUF frames carry a counter in their first four bytes.
#include <dirent.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "capture/portal_session.hpp"
#include "capture/screen_capture.hpp"
#include "capture/video_stream.hpp"
#include "capture_common.hpp"
#include "record/filter_graph.hpp"
#include "record/frame_pacing.hpp"
#include "record/gpu_device.hpp"
#include "record/video_pipeline.hpp"
#include "support/support.hpp"
#include "support/video_support.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace morvish {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kXR24 = 0x34325258;
constexpr uint32_t kAR24 = 0x34325241;
constexpr uint64_t kModInvalid = 0x00ffffffffffffffull;
// What the start says of the formats it takes (this FFmpeg maps no 10-bit RGB).
const std::string kTaken = "BGRx/BGRA/RGBx/RGBA as DMA-BUF (modifiers 0x0, 0xffffffffffffff)";

// The frame counter the producer wrote into the first pixel.
uint32_t counter_of(const FrameHandle& frame) {
    const DmaBufPlane& plane = frame->planes().at(0);
    void* map = ::mmap(nullptr, plane.map_size, PROT_READ, MAP_SHARED, plane.fd, 0);
    if (map == MAP_FAILED)
        return 0;
    uint32_t counter;
    std::memcpy(&counter, static_cast<const char*>(map) + plane.offset, 4);
    ::munmap(map, plane.map_size);
    return counter;
}

// The modifier a DRM PRIME frame is described with, and the one the producer allocated its
// buffer with (written after the counter).
uint64_t modifier_described(const AVFrame& frame) {
    return reinterpret_cast<const AVDRMFrameDescriptor*>(frame.data[0])->objects[0].format_modifier;
}
uint64_t modifier_allocated(const AVFrame& frame) {
    const auto& desc = *reinterpret_cast<const AVDRMFrameDescriptor*>(frame.data[0]);
    const uint32_t offset = static_cast<uint32_t>(desc.layers[0].planes[0].offset);
    void* map = ::mmap(nullptr, offset + 12, PROT_READ, MAP_SHARED, desc.objects[0].fd, 0);
    if (map == MAP_FAILED)
        return 0;
    uint64_t modifier;
    std::memcpy(&modifier, static_cast<const char*>(map) + offset + 4, 8);
    ::munmap(map, offset + 12);
    return modifier;
}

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

bool logged_at(spdlog::level::level_enum level) {
    for (const auto& r : LogRecords::get().all())
        if (r.level == level)
            return true;
    return false;
}

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogRecords::get().clear();
        detail::set_buffer_counts(&counts_);
    }
    void TearDown() override { detail::set_buffer_counts(nullptr); }

    Result<ScreenCapture> start(Producer& producer,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        portal_.configure({{"node", sdbus::Variant(producer.node())}});
        return start_screen_cast(false, timeout);
    }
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
        EXPECT_EQ(counts_.queued.load() + counts_.dropped_removed.load(), counts_.dequeued.load());
    }

    TempDir dir_;
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path()};
    TestPortal portal_;
    detail::BufferCounts counts_;
};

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
        EXPECT_EQ(first->planes()[0].stride, 1280);
        EXPECT_GE(first->planes()[0].map_size, 320u * 240 * 4);
        EXPECT_EQ(first->format(), capture->format);
        uint32_t c1 = counter_of(first);
        EXPECT_GT(c1, 0u);
        first.reset();
        EXPECT_TRUE(wait_until([&] { return counter_of(latest_frame(*capture)) > c1; }, 2s));

        // Without a new frame the slot keeps handing out the same one.
        producer.command("hold");
        std::this_thread::sleep_for(200ms);
        FrameHandle a = latest_frame(*capture), b = latest_frame(*capture);
        EXPECT_EQ(a, b);
        EXPECT_EQ(counter_of(a), counter_of(b));
        producer.command("go");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(thread_named("capture"));
    EXPECT_GT(counts_.dequeued.load(), 2u);
    expect_all_returned();
}

// Stand-ins for the compositors' screen-cast nodes, each offering and answering as that
// compositor does; the start must agree with each on a format and take its frames.
TEST_F(StreamTest, CompositorStandIns) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::optional<CaptureFormat> format;  // none: the start fails with `error`
        std::string error = {};
        const char* renegotiate = nullptr;  // then the producer is told this
        bool cursor_only = false;           // every other buffer is a cursor-only one
    };
    const Row rows[] = {
        {"GNOME 42-45",
         {"--peer", "mutter42"},
         CaptureFormat{kModInvalid, 320, 240, kXR24, AV_PIX_FMT_BGR0}},
        {"GNOME 46+", {"--peer", "mutter46"}, CaptureFormat{0, 320, 240, kXR24, AV_PIX_FMT_BGR0}},
        {"KDE", {"--peer", "kwin"}, CaptureFormat{0, 320, 240, kAR24, AV_PIX_FMT_BGRA}},
        {"wlroots",
         {"--peer", "xdpw"},
         CaptureFormat{kModInvalid, 320, 240, kXR24, AV_PIX_FMT_BGR0}},
        {"10-bit output",
         {"--peer", "xdpw", "--format", "xRGB_210LE"},
         std::nullopt,
         "no common format was found: the screen cast offers xRGB_210LE as DMA-BUF (modifiers "
         "0x20000001866bf04, 0x200000000401a01, 0x0, 0xffffffffffffff), xRGB_210LE in shared "
         "memory; morvish takes " +
             kTaken},
        {"a new size",
         {"--peer", "mutter46"},
         CaptureFormat{0, 320, 240, kXR24, AV_PIX_FMT_BGR0},
         "",
         "resize 640 480"},
        {"another modifier at the same size",
         {"--peer", "mutter46"},
         CaptureFormat{0, 320, 240, kXR24, AV_PIX_FMT_BGR0},
         "",
         "drop-modifier"},
        {"size-0 chunks",
         {"--peer", "kwin", "--chunk-size-zero"},
         CaptureFormat{0, 320, 240, kAR24, AV_PIX_FMT_BGRA}},
        {"cursor-only buffers",
         {"--peer", "mutter42", "--cursor-only"},
         CaptureFormat{kModInvalid, 320, 240, kXR24, AV_PIX_FMT_BGR0},
         "",
         nullptr,
         true},
    };
    // A failed row returns from here, and the next row still runs.
    auto check = [&](const Row& row) {
        LogRecords::get().clear();
        Producer producer(row.args);
        const auto before = Clock::now();
        auto capture = start(producer);
        auto errors = [] {
            int n = 0;
            for (const auto& r : LogRecords::get().all()) n += r.level == spdlog::level::err;
            return n;
        };
        if (!row.format) {
            ASSERT_FALSE(capture.ok());
            EXPECT_EQ(capture.error().to_string(), row.error);
            EXPECT_LT(Clock::now() - before, 5s) << "at once, not after the start's limit";
            EXPECT_EQ(errors(), 1);
            EXPECT_TRUE(LogRecords::get().has("screen cast: " + row.error));
            EXPECT_FALSE(thread_named("capture"));
            return;
        }
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        EXPECT_EQ(capture->format, *row.format);

        // Frames arrive, newer ones after older ones.
        FrameHandle first = wait_frame(*capture);
        ASSERT_TRUE(first);
        const uint32_t c1 = counter_of(first);
        first.reset();
        EXPECT_TRUE(wait_until([&] { return counter_of(latest_frame(*capture)) > c1 + 2; }, 3s));
        if (row.cursor_only) {
            // Cursor-only buffers carry the mark instead of a picture: none is published.
            const auto end = Clock::now() + 500ms;
            while (Clock::now() < end) {
                FrameHandle f = latest_frame(*capture);
                ASSERT_TRUE(f);
                EXPECT_EQ(counter_of(f) & 0x80000000u, 0u) << counter_of(f);
                std::this_thread::sleep_for(3ms);
            }
        }
        // The producer's own choice of a modifier neither restarts nor changes anything.
        EXPECT_FALSE(capture->format_changed->load());
        EXPECT_EQ(errors(), 0);

        if (row.renegotiate) {
            // The graph passes its input on: what comes out is the frame as described.
            test::FakeDrmDevice device;
            auto graph = build_filter_graph_on(device.get(), capture->format, "null");
            ASSERT_TRUE(graph.ok()) << graph.error().to_string();
            Result<ff::FramePtr> next = ff::FramePtr();
            int described = 0;
            auto take = [&] {
                next = next_frame(*capture, *graph);
                if (next.ok() && *next) {
                    ++described;
                    EXPECT_EQ(modifier_described(**next), modifier_allocated(**next));
                }
            };
            // One frame of the first format before the change, then every one until it.
            EXPECT_TRUE(wait_until(
                [&] {
                    take();
                    return described > 0 || !next.ok();
                },
                3s));
            EXPECT_GT(described, 0);
            producer.command(row.renegotiate);
            EXPECT_TRUE(wait_until(
                [&] {
                    take();
                    return !next.ok();
                },
                5s));
            ASSERT_FALSE(next.ok());
            EXPECT_TRUE(is_display_changed(next.error()));
            EXPECT_EQ(next.error().to_string(), "the size of the monitor has changed");
            EXPECT_TRUE(capture->format_changed->load());
        }
        { ScreenCapture stopped = std::move(*capture); }
        // A list peer handed a modifier it never chose would allocate buffers that we
        // import wrongly: it says so.
        for (const auto& line : producer.child().lines())
            EXPECT_NE(line.rfind("error", 0), 0u) << line;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        check(row);
    }
    expect_all_returned();
}

TEST_F(StreamTest, ABacklogIsDrainedToTheNewestFrame) {
    Producer producer;
    auto capture = start(producer);
    ASSERT_TRUE(capture.ok()) << capture.error().to_string();
    ASSERT_TRUE(wait_frame(*capture));
    producer.command("hold");
    std::this_thread::sleep_for(200ms);
    const size_t from = producer.child().lines().size();
    uint64_t published = 0;
    {
        // The capture thread stalls on the slot while frames keep coming.
        std::lock_guard stall(capture->latest->mutex);
        for (int i = 0; i < 4; ++i) {
            producer.command("step");
            std::this_thread::sleep_for(30ms);
        }
        std::this_thread::sleep_for(100ms);
        published = counts_.published.load();
    }
    std::optional<std::string> last;
    for (size_t i = from; i < producer.child().lines().size(); ++i)
        if (producer.child().lines()[i].rfind("sent ", 0) == 0)
            last = producer.child().lines()[i];
    ASSERT_TRUE(last);
    const uint32_t newest = static_cast<uint32_t>(std::stoul(last->substr(5)));
    // Once free, it catches up with the newest frame at once, not one frame per wake-up.
    EXPECT_TRUE(wait_until([&] { return counter_of(latest_frame(*capture)) == newest; }, 2s))
        << counter_of(latest_frame(*capture)) << " for " << newest;
    // The one it stalled on, then the newest: the frames between were never published.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(counts_.published.load() - published, 2u);
    { ScreenCapture stopped = std::move(*capture); }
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
        ASSERT_TRUE(producer.child().wait_line("format 320x240", 5s, 3));
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(capture->format_changed->load());

        producer.command("resize 640 480");
        EXPECT_TRUE(wait_until([&] { return capture->format_changed->load(); }, 5s));
        EXPECT_TRUE(wait_until(
            [&] {
                auto f = latest_frame(*capture);
                return f && f->format().width == 640 && f->planes()[0].map_size >= 640u * 480 * 4;
            },
            5s));
        EXPECT_EQ(capture->format.width, 320u) << "the start format stays";
        EXPECT_FALSE(capture->ended->load());

        // The stream reuses buffer slots: the held frame's buffer address is
        // live again, yet the frame belongs to a removed buffer.
        uint64_t dropped = counts_.dropped_removed.load();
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
        portal_.reset();
        portal_.configure(c.backend);
        auto before = Clock::now();
        auto capture = start_screen_cast(false, c.timeout);
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().to_string(), c.error);
        // Well before the start's own limit and the backend's late answer.
        EXPECT_LT(Clock::now() - before, 5s);
        EXPECT_FALSE(thread_named("capture"));
    }
}

TEST_F(StreamTest, CorruptedBuffersGoBackAndEmptyChunksAreFrames) {
    // A CORRUPTED chunk holds no new picture; a DMA-BUF chunk of size 0 is allowed
    // (its size means nothing) and is a frame like any other.
    const std::pair<const char*, bool> cases[] = {{"corrupt", false}, {"empty", true}};
    for (const auto& [fault, published] : cases) {
        SCOPED_TRACE(fault);
        Producer producer;
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        ASSERT_TRUE(wait_frame(*capture));
        producer.command("hold");
        std::this_thread::sleep_for(200ms);
        FrameHandle before = latest_frame(*capture);

        uint64_t dequeued = counts_.dequeued.load();
        producer.command(fault);
        producer.command("step");
        ASSERT_TRUE(wait_until([&] { return counts_.dequeued.load() > dequeued; }, 2s));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(latest_frame(*capture) != before, published);

        producer.command("step");
        EXPECT_TRUE(wait_until([&] { return latest_frame(*capture) != before; }, 2s));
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
        EXPECT_NE(frame->planes()[0].fd, frame->planes()[1].fd);
        EXPECT_NE(frame->planes()[0].dmabuf, frame->planes()[1].dmabuf) << "two buffers";
        EXPECT_NE(frame->planes()[0].dmabuf, DmaBufId{});
    }
    {
        // One buffer exported block by block: two descriptors of one dma-buf.
        Producer producer({"--blocks", "2", "--shared-blocks"});
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        FrameHandle frame = wait_frame(*capture);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->planes().size(), 2u);
        EXPECT_NE(frame->planes()[0].fd, frame->planes()[1].fd);
        EXPECT_EQ(frame->planes()[0].dmabuf, frame->planes()[1].dmabuf);
        EXPECT_EQ(frame->planes()[1].offset, 320u * 240 * 4);
    }
    {
        Producer producer({"--blocks", "2", "--second-block-memfd"});
        auto capture = start(producer);
        ASSERT_TRUE(capture.ok()) << capture.error().to_string();
        uint64_t dequeued = counts_.dequeued.load();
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
    EXPECT_FALSE(LogRecords::get().has("screen cast resumed")) << "streaming after connecting";
    producer.command("pause");
    EXPECT_TRUE(wait_until([] { return LogRecords::get().has("screen cast paused"); }, 3s));
    producer.command("resume");
    EXPECT_TRUE(wait_until([] { return LogRecords::get().has("screen cast resumed"); }, 3s));
    EXPECT_FALSE(capture->ended->load());
    EXPECT_FALSE(capture->format_changed->load());
}

}  // namespace
}  // namespace morvish
