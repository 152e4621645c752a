// The screen capture's own logic without a portal or PipeWire daemon: frame
// formats from Format parameters, the capture loop channel and frame hand-back.
#include <poll.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "capture/portal_session.hpp"
#include "capture/screen_capture.hpp"
#include "capture/video_stream.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
}

namespace morvish {
namespace {

// One row of the refusal table. The media type, subtype and video format go into a built Format
// pod, and the row gives the exact error text the parse must return.
struct PodCase {
    const char* name;
    uint32_t media_type;
    uint32_t media_subtype;
    uint32_t format;
    std::string expected;  // "" for success
};

// A Format parameter as a producer would fix it: video, 1280x720, linear.
std::vector<uint8_t> format_pod(uint32_t media_type, uint32_t media_subtype, uint32_t format,
                                uint64_t modifier = 0) {
    // The builder writes straight into this buffer, and its first bytes become the pod header.
    // That is why parse can reinterpret buf.data() as a spa_pod without copying.
    std::vector<uint8_t> buf(1024);
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buf.data(), static_cast<uint32_t>(buf.size()));
    spa_pod_frame f{};
    // push_object opens an object frame. Each prop call names a key and the value call after it
    // gives that key's value. pop closes the frame and fixes the object's size.
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, media_type);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, media_subtype);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(&b, format);
    // Every pod carries a modifier property, 0 unless one is passed. The accepted-format loop
    // expects that 0 back.
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, 0);
    spa_pod_builder_long(&b, static_cast<int64_t>(modifier));
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, 1280, 720);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&b, 60, 1);
    spa_pod_builder_pop(&b, &f);
    return buf;
}

Result<CaptureFormat> parse(const std::vector<uint8_t>& pod) {
    // Hands the built buffer to detail::capture_format_from_pod, the conversion under test.
    return detail::capture_format_from_pod(reinterpret_cast<const spa_pod*>(pod.data()));
}

// Each row differs from an accepted pod ({video, raw, BGRx}) in one field. The whole error text is
// compared, so it pins both the reason and how the format is named. The encoded and audio rows
// carry BGRx yet get "not raw video", so the media check decides before the format does.
TEST(CaptureFormatTest, RefusedFormatsNameTheirReason) {
    const PodCase cases[] = {
        {"nv12", SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV12,
         "unexpected frame format VideoFormat::NV12"},
        {"unknown", SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_UNKNOWN,
         "unexpected frame format VideoFormat::Unknown"},
        {"no SPA name", SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw, 9999,
         "unexpected frame format Unsupported"},
        {"RGB without padding", SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_RGB,
         "unexpected frame format VideoFormat::RGB"},
        {"encoded", SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_h264, SPA_VIDEO_FORMAT_BGRx,
         "the screen cast is not raw video"},
        {"audio", SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_BGRx,
         "the screen cast is not raw video"},
    };
    for (const auto& c : cases) {
        auto r = parse(format_pod(c.media_type, c.media_subtype, c.format));
        // ASSERT stops at the first row that parses, before r.error() is read.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
    }
}

// Each accepted SPA format maps to a DRM fourcc and an FFmpeg pixel format. The pod's 1280x720
// size and its modifier come through unchanged.
TEST(CaptureFormatTest, AcceptedFormatsCarryFourccAndPixelFormat) {
    struct Row {
        uint32_t spa;
        const char* fourcc;
        int32_t pix_fmt;
    };
    // The DRM and FFmpeg formats the GPU import relies on (the FFmpeg numbers
    // are those of the linked FFmpeg, not fixed values).
    std::vector<Row> rows = {
        {SPA_VIDEO_FORMAT_BGRx, "XR24", AV_PIX_FMT_BGR0},
        {SPA_VIDEO_FORMAT_BGRA, "AR24", AV_PIX_FMT_BGRA},
        {SPA_VIDEO_FORMAT_RGBx, "XB24", AV_PIX_FMT_RGB0},
        {SPA_VIDEO_FORMAT_RGBA, "AB24", AV_PIX_FMT_RGBA},
    };
    // These rows are checked as refused or as accepted depending on the major version of the
    // libavutil found at run time, not at build time.
    const std::vector<Row> ten_bit = {
        {SPA_VIDEO_FORMAT_xRGB_210LE, "XR30", AV_PIX_FMT_X2RGB10LE},
        {SPA_VIDEO_FORMAT_xBGR_210LE, "XB30", AV_PIX_FMT_X2BGR10LE},
    };
    // FFmpeg 5.1 (libavutil 57) cannot map 10-bit RGB from DRM to VAAPI: such a frame
    // would fail in the graph, so the format is refused like any other it cannot take.
    if (AV_VERSION_MAJOR(avutil_version()) == 57) {
        for (const auto& row : ten_bit) {
            auto r = parse(format_pod(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw, row.spa, 0));
            ASSERT_FALSE(r.ok()) << row.fourcc;
            // A refused 10-bit format is named by video_format_name, the same naming the refusal
            // table expects.
            EXPECT_EQ(r.error().to_string(),
                      "unexpected frame format " + video_format_name(row.spa));
        }
    } else {
        // On any other libavutil the 10-bit rows must pass like the 8-bit ones.
        rows.insert(rows.end(), ten_bit.begin(), ten_bit.end());
    }
    for (const auto& row : rows) {
        auto r = parse(format_pod(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw, row.spa, 0));
        ASSERT_TRUE(r.ok()) << row.fourcc << ": " << r.error().to_string();
        EXPECT_EQ(fourcc_text(r->fourcc), row.fourcc);
        EXPECT_EQ(r->pix_fmt, row.pix_fmt) << row.fourcc;
        EXPECT_EQ(r->width, 1280u);
        EXPECT_EQ(r->height, 720u);
        EXPECT_EQ(r->modifier, 0u);
    }
    // "XR24" as a number: the characters in memory order.
    auto r = parse(format_pod(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_BGRx,
                              0x0100000000000001ULL));
    // A nonzero modifier is carried through as given, and the fourcc is also checked as a raw
    // number.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->fourcc, 0x34325258u);
    EXPECT_EQ(r->modifier, 0x0100000000000001ULL);
}

bool readable(int fd) {
    // A zero timeout makes poll return at once. It is true only when data is pending, so the
    // wake-up pipe is probed without blocking.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::vector<LoopMessage> drain(LoopReceiver& rx) {
    std::vector<LoopMessage> out;
    // Copies each queued message in the order drain hands them over.
    rx.drain([&](LoopMessage& m) { out.push_back(m); });
    return out;
}

TEST(LoopChannelTest, WakesOncePerBurstAndHandsOverInOrder) {
    auto [tx, rx] = make_loop_channel().value();
    // A fresh channel has nothing pending.
    EXPECT_FALSE(readable(rx.read_fd()));
    auto* a = reinterpret_cast<pw_buffer*>(0x10);
    auto* b = reinterpret_cast<pw_buffer*>(0x20);
    tx.send(ReturnBuffer{a, 1});
    tx.send(StopLoop{});
    tx.send(ReturnBuffer{b, 2});
    // Three sends before any read leave the fd readable. One drain then returns all three in send
    // order.
    EXPECT_TRUE(readable(rx.read_fd()));

    auto got = drain(rx);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<ReturnBuffer>(got[0]).buffer, a);
    EXPECT_EQ(std::get<ReturnBuffer>(got[0]).generation, 1u);
    EXPECT_TRUE(std::holds_alternative<StopLoop>(got[1]));
    EXPECT_EQ(std::get<ReturnBuffer>(got[2]).buffer, b);
    // One byte for the burst: drained, the pipe is quiet until the next send.
    EXPECT_FALSE(readable(rx.read_fd()));
    // After a drain, the next send makes the fd readable again.
    tx.send(StopLoop{});
    EXPECT_TRUE(readable(rx.read_fd()));
    EXPECT_EQ(drain(rx).size(), 1u);
    EXPECT_FALSE(readable(rx.read_fd()));
}

// Four threads send 500 messages each with generation t*500+i, so each value 0..1999 appears once.
// For example, thread 2's eighth send carries 1007.
TEST(LoopChannelTest, ManySendersLoseNothing) {
    auto channel = make_loop_channel().value();
    LoopSender& tx = channel.first;
    LoopReceiver& rx = channel.second;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < kEach; ++i)
                tx.send(ReturnBuffer{nullptr, static_cast<uint64_t>(t * kEach + i)});
        });
    std::vector<bool> seen(kThreads * kEach, false);
    size_t total = 0;
    auto collect = [&] {
        for (auto& m : drain(rx)) {
            seen[std::get<ReturnBuffer>(m).generation] = true;
            ++total;
        }
    };
    while (total < seen.size()) {
        pollfd p{rx.read_fd(), POLLIN, 0};
        // If no wake-up arrives within 1 s, the loop stops early and total falls short.
        if (::poll(&p, 1, 1000) != 1)
            break;  // a lost wake-up byte would stall here
        collect();
    }
    // A final collect after the joins picks up messages sent after the last drained wake-up.
    for (auto& th : threads) th.join();
    collect();
    EXPECT_EQ(total, seen.size());
    // total equal to 2000 and no false slot together mean every generation arrived exactly once.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

TEST(CapturedFrameTest, LastHolderHandsTheBufferBackOnce) {
    auto [tx, rx] = make_loop_channel().value();
    auto* buffer = reinterpret_cast<pw_buffer*>(0x1234);
    // Two planes, the sender, the buffer pointer and generation 42; the frame is then shared by
    // two holders.
    FrameHandle first = std::make_shared<const CapturedFrame>(
        std::vector<DmaBufPlane>{{7, 64, 5120, 4096, {}}, {8, 0, 2560, 4096, {}}}, tx, buffer, 42);
    FrameHandle second = first;
    EXPECT_EQ(first->planes().size(), 2u);
    EXPECT_EQ(first->planes()[1].fd, 8);
    // Dropping one of two holders sends nothing back.
    first.reset();
    EXPECT_FALSE(readable(rx.read_fd()));

    // The last holder is released on another thread. The buffer and generation arrive as a single
    // ReturnBuffer.
    std::thread other([frame = std::move(second)]() mutable { frame.reset(); });
    other.join();
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<ReturnBuffer>(got[0]).buffer, buffer);
    EXPECT_EQ(std::get<ReturnBuffer>(got[0]).generation, 42u);
}

TEST(ScreenCaptureTest, AnEmptyHandleHasNoFrameAndDropsQuietly) {
    // A default-constructed capture has no frame, and stopping it returns without sending or
    // failing.
    ScreenCapture capture;
    EXPECT_EQ(latest_frame(capture), nullptr);
    stop_screen_cast(capture);
}

}  // namespace
}  // namespace morvish
