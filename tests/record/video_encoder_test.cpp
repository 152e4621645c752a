// Choosing and opening the video encoder, and encoding through it.
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "record/video_encoder.hpp"
#include "support/support.hpp"
#include "support/video_support.hpp"

using namespace morvish;
using namespace morvish::ff;

namespace {

// The bit rate is fixed at 20 Mb/s, and the candidates are crossed with kBackends. Every expected
// name in the table ends in _vaapi.
std::vector<std::string> names_for(Codec codec, uint32_t w, uint32_t h, uint32_t fps) {
    return encoder_candidates(kBackends, candidate_codecs(codec, {20'000'000, w, h, fps}));
}

using Names = std::vector<std::string>;

}  // namespace

TEST(EncoderChoice, CandidateTables) {
    struct Case {
        Codec codec;
        uint32_t w, h, fps;
        Names names;
    };
    // With Codec::Auto the order is av1, h264, hevc, and h264 drops out past 36,864 macroblocks
    // per frame (4096x2304 is 256x144) or 2,073,600 per second. For example, 3840x2160 is 240x135
    // = 32,400 macroblocks, and at 64 fps that is exactly 2,073,600 per second, while 65 fps
    // passes the limit.
    const Names all{"av1_vaapi", "h264_vaapi", "hevc_vaapi"};
    const Names no_h264{"av1_vaapi", "hevc_vaapi"};
    const Case cases[] = {
        {Codec::Auto, 1920, 1080, 60, all},  // 8,160 MB, 489,600 MB/s
        {Codec::Auto, 3840, 2160, 60, all},  // 32,400 MB, 1,944,000 MB/s
        {Codec::Auto, 3840, 2160, 64, all},  // 2,073,600 MB/s: at the limit
        {Codec::Auto, 3840, 2160, 65, no_h264},
        {Codec::Auto, 3840, 2160, 120, no_h264},  // 3,888,000 MB/s
        {Codec::Auto, 4096, 2304, 1, all},        // 36,864 MB: at the limit
        {Codec::Auto, 4096, 2305, 1, no_h264},    // one row more
        {Codec::Auto, 5120, 2880, 1, no_h264},    // 57,600 MB
        {Codec::Auto, 5120, 2880, 60, no_h264},
        {Codec::H264, 5120, 2880, 240, {"h264_vaapi"}},
        {Codec::Hevc, 1920, 1080, 60, {"hevc_vaapi"}},
        {Codec::Av1, 1920, 1080, 60, {"av1_vaapi"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names_for(c.codec, c.w, c.h, c.fps), c.names)
            << c.w << "x" << c.h << "@" << c.fps;
    }
    // Each side rounds up to whole 16-pixel blocks: 1366 / 16 = 85.375 becomes 86, and 768 gives
    // 48. Even a 1x1 frame counts as one block.
    EXPECT_EQ(macroblocks(1366, 768), 86u * 48u);
    EXPECT_EQ(macroblocks(1, 1), 1u);
    // Names are crossed backend-major: every codec for the first backend, then every codec for the
    // next.
    EXPECT_EQ(encoder_candidates({"vaapi", "x"}, {"av1", "hevc"}),
              (Names{"av1_vaapi", "hevc_vaapi", "av1_x", "hevc_x"}));
}

// Logging is initialised once per suite into a file inside the temporary folder. The folder must
// therefore outlive every test, and log() reads that file back.
class EncoderOpen : public ::testing::Test {
  protected:
    static inline morvish::test::TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new morvish::test::TempDir();
        init_logging(dir->file("morvish.log"));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    std::string log() const { return morvish::test::read_file(dir->file("morvish.log")); }
};

TEST_F(EncoderOpen, EveryCandidateFailsOnAFramesContextVaapiCannotUse) {
    // Debian's FFmpeg 5.1 has h264_vaapi and hevc_vaapi but no av1_vaapi.
    ASSERT_EQ(avcodec_find_encoder_by_name("av1_vaapi"), nullptr);
    morvish::test::FakeDrmDevice device;
    BufferRefPtr frames = device.frames(1920, 1080);
    // A frames context from a fake DRM device makes every open fail. The error then lists every
    // candidate tried, in order.
    auto enc = open_video_encoder(frames.get(), {20'000'000, 1920, 1080, 60}, Codec::Auto);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().to_string(),
              "no usable hardware encoder, tried av1_vaapi, h264_vaapi, hevc_vaapi");
    std::string text = log();
    // The log positions must increase, which shows the candidates were tried in the order av1,
    // h264, hevc. An encoder missing from the build is logged as absent rather than as an open
    // error.
    size_t missing = text.find(" [INFO] encoder av1_vaapi is not in this FFmpeg build\n");
    size_t h264 = text.find(" [INFO] open h264_vaapi: Invalid argument (-22)\n");
    size_t hevc = text.find(" [INFO] open hevc_vaapi: Invalid argument (-22)\n");
    EXPECT_NE(missing, std::string::npos) << text;
    EXPECT_NE(h264, std::string::npos) << text;
    EXPECT_NE(hevc, std::string::npos) << text;
    EXPECT_LT(missing, h264);
    EXPECT_LT(h264, hevc);
    // The caller's reference is still its own.
    EXPECT_EQ(av_buffer_get_ref_count(frames.get()), 1);

    // An explicit codec narrows the attempt to that one encoder name.
    auto only = open_video_encoder(frames.get(), {20'000'000, 1920, 1080, 60}, Codec::H264);
    ASSERT_FALSE(only.ok());
    EXPECT_EQ(only.error().to_string(), "no usable hardware encoder, tried h264_vaapi");
}

TEST(EncodeVideo, PacketsGetOneSlotOfDurationAndSinkTakesThem) {
    // Software libx264 is opened in place of a hardware encoder, so encode_video runs without a
    // GPU.
    VideoEncoder enc = morvish::test::open_software_encoder("libx264", 64, 48, 60);
    ASSERT_TRUE(enc.context);
    std::vector<PacketPtr> got;
    PacketSink sink = [&](PacketPtr p) { got.push_back(std::move(p)); };
    for (int i = 0; i < 5; ++i) {
        FramePtr f = morvish::test::synthetic_frame(64, 48, i);
        // The pts values run 10, 12, …, 18, with gaps of 2. Each packet still comes out with
        // duration 1, not the gap.
        f->pts = 10 + 2 * i;
        ASSERT_TRUE(encode_video(enc, f.get(), sink).ok());
    }
    // libx264 looks ahead: nothing is out yet, and that is no error.
    EXPECT_TRUE(got.empty());
    // A null frame flushes the encoder, and all five held packets reach the sink in pts order.
    ASSERT_TRUE(encode_video(enc, nullptr, sink).ok());
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->pts, static_cast<int64_t>(10 + 2 * i));
        EXPECT_EQ(got[i]->duration, 1);
    }
    EXPECT_TRUE(got[0]->flags & AV_PKT_FLAG_KEY);
    EXPECT_FALSE(enc.failed);
}

TEST(EncodeVideo, AFailedSendMarksTheEncoderFailed) {
    VideoEncoder enc = morvish::test::open_software_encoder("libx264", 64, 48, 60);
    ASSERT_TRUE(enc.context);
    int calls = 0;
    PacketSink sink = [&](PacketPtr) { ++calls; };
    // Flushing first puts the encoder at end of stream. The next real frame is then refused with
    // FFmpeg's end-of-file error, the encoder is marked failed, and the sink is never called.
    ASSERT_TRUE(encode_video(enc, nullptr, sink).ok());
    FramePtr f = morvish::test::synthetic_frame(64, 48, 0);
    f->pts = 0;
    auto r = encode_video(enc, f.get(), sink);  // after the end of the stream
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "avcodec_send_frame: End of file (-541478725)");
    EXPECT_TRUE(enc.failed);
    EXPECT_EQ(calls, 0);
}

TEST(EncodeVideo, ClosingDrainsWithoutTheSink) {
    // Close a healthy encoder with frames inside, a failed one and a flushed one: each
    // frees everything (ASan checks) and none calls anyone.
    for (int mode = 0; mode < 3; ++mode) {
        // Mode 0 keeps three frames buffered, mode 1 is marked failed by hand, and mode 2 has
        // already been flushed into `keep`.
        VideoEncoder enc = morvish::test::open_software_encoder("libx264", 64, 48, 60);
        ASSERT_TRUE(enc.context);
        PacketSink sink = [](PacketPtr) { FAIL() << "nothing reaches a sink"; };
        for (int i = 0; i < 3; ++i) {
            FramePtr f = morvish::test::synthetic_frame(64, 48, i);
            f->pts = i;
            ASSERT_TRUE(encode_video(enc, f.get(), sink).ok());
        }
        if (mode == 1)
            enc.failed = true;
        if (mode == 2) {
            std::vector<PacketPtr> keep;
            ASSERT_TRUE(encode_video(enc, nullptr, [&](PacketPtr p) {
                            keep.push_back(std::move(p));
                        }).ok());
            EXPECT_EQ(keep.size(), 3u);
        }
        // The sink here fails the test if called, so closing must drain any buffered frames
        // internally and then clear the context.
        close_video_encoder(enc);
        EXPECT_FALSE(enc.context);
        EXPECT_EQ(enc.failed, mode != 0);  // the refused second end of stream marks it
    }
}
