/*
 * Sends FFmpeg's av_log messages into the program's own log and checks the error text that
 * check_av builds. The suite opens logging into a temporary file and installs the FFmpeg callback
 * once, before any test runs. Every test then reads the whole file back, so lines from earlier
 * tests are still in it. check_av passes non-negative codes through and turns negative ones into
 * the call's name, FFmpeg's message and the code in parentheses.
 */
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "media/ff_status.hpp"
#include "support/support.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

using namespace morvish;

class FfmpegLog : public ::testing::Test {
  protected:
    // Allocated in the suite setup so the log file outlives every test and is removed only at
    // teardown.
    static inline morvish::test::TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new morvish::test::TempDir();
        init_logging(dir->file("morvish.log"));
        ff::install_ffmpeg_log();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    std::string log() const { return morvish::test::read_file(dir->file("morvish.log")); }
};

TEST_F(FfmpegLog, CheckAv) {
    EXPECT_EQ(*ff::check_av(0, "x"), 0);
    EXPECT_EQ(*ff::check_av(17, "x"), 17);
    EXPECT_EQ(ff::check_av(AVERROR_EOF, "avcodec_receive_packet").error().to_string(),
              "avcodec_receive_packet: End of file (-541478725)");
    EXPECT_EQ(ff::check_av(AVERROR(EINVAL), "open x").error().to_string(),
              "open x: Invalid argument (-22)");
}

TEST_F(FfmpegLog, EncoderWarningReachesTheLogAtInfo) {
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    ASSERT_NE(aac, nullptr);
    ff::CodecContextPtr ctx(avcodec_alloc_context3(aac));
    ctx->sample_rate = 48000;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->bit_rate = 100'000'000;  // absurd: FFmpeg warns and clamps
    ctx->time_base = {1, 48000};
    ASSERT_GE(avcodec_open2(ctx.get(), aac, nullptr), 0);
    auto params = ff::codec_parameters_from_encoder(ctx.get());
    ASSERT_TRUE(params.ok());
    EXPECT_EQ(params->time_base.den, 48000);
    EXPECT_EQ(params->parameters->codec_id, AV_CODEC_ID_AAC);
    std::string text = log();
    // An FFmpeg warning lands at INFO, prefixed with the context's class name and address.
    EXPECT_NE(text.find(" [INFO] ffmpeg: [aac @ 0x"), std::string::npos) << text;
}

TEST_F(FfmpegLog, LevelsEmptyLinesLongLinesAndBadBytes) {
    av_log(nullptr, AV_LOG_INFO, "an info line that must not appear\n");
    av_log(nullptr, AV_LOG_WARNING, "   \n");
    av_log(nullptr, AV_LOG_ERROR, "bad bytes \xff\xfe here\n");
    std::string long_line(2000, 'y');
    av_log(nullptr, AV_LOG_WARNING, "%s\n", long_line.c_str());
    std::string text = log();
    EXPECT_EQ(text.find("an info line"), std::string::npos);
    EXPECT_EQ(text.find("ffmpeg: \n"), std::string::npos);
    EXPECT_NE(text.find("ffmpeg: bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here\n"), std::string::npos);
    // A 2000-byte line is kept only up to 1023 bytes, and the next check shows that no 1024-byte
    // run survived.
    EXPECT_NE(text.find("ffmpeg: " + std::string(1023, 'y') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(1024, 'y')), std::string::npos);
}
