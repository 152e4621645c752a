// The AAC encoder and the MP4 writer, with FFmpeg's real encoders and muxer.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <limits>
#include <map>

#include "media/aac_encoder.hpp"
#include "media/ff_status.hpp"
#include "media/mp4_writer.hpp"
#include "support/save_support.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using test::EncodedStream;

// Gathers every packet a sink delivers, in delivery order. The sink captures this, so the
// Collected must outlive every call to the sink it returned.
struct Collected {
    std::vector<ff::PacketPtr> packets;
    ff::PacketSink sink() {
        return [this](ff::PacketPtr p) { packets.push_back(std::move(p)); };
    }
};

// Builds one interleaved stereo block of 2 * frames floats, with left at index 2i and right at 2i
// + 1 in opposite sign.
std::vector<float> square_block(int frames, float amplitude, int offset) {
    std::vector<float> block(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        // A square wave in runs of 37 frames. With offset 0, frames 0 to 36 give -amplitude and
        // frames 37 to 73 give +amplitude; another offset shifts where the runs fall.
        const float v = ((i + offset) / 37) % 2 ? amplitude : -amplitude;
        block[2 * i] = v;
        block[2 * i + 1] = -v;
    }
    return block;
}

TEST(AacEncoder, OpensForStereo48k) {
    // The argument is the bit rate. Sample rate, channel count and frame size are left to the
    // encoder and checked below.
    auto enc = ff::open_aac_encoder(192000);
    ASSERT_TRUE(enc) << enc.error().to_string();
    EXPECT_EQ(enc->frame_size(), 1024);
    auto params = ff::codec_parameters_from_encoder(enc->context.get());
    ASSERT_TRUE(params);
    EXPECT_EQ(params->parameters->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(params->parameters->sample_rate, 48000);
    EXPECT_EQ(params->parameters->ch_layout.nb_channels, 2);
    EXPECT_EQ(params->parameters->bit_rate, 192000);
    // The global header carries the AudioSpecificConfig the MP4 sample description needs.
    EXPECT_GT(params->parameters->extradata_size, 0);
    EXPECT_EQ(av_cmp_q(params->time_base, AVRational{1, 48000}), 0);
}

// The encoder holds its first block back, then stamps packets from the block pts with its
// 1024-sample priming delay, all as keyframes.
TEST(AacEncoder, PacketStampsFollowTheBlocks) {
    auto enc = ff::open_aac_encoder(128000);
    ASSERT_TRUE(enc);
    Collected out;
    // 4800 samples is 0.1 s at 48 kHz; each later block's pts moves on by its 1024 samples.
    const int64_t first = 4800;
    ASSERT_TRUE(ff::encode_audio(*enc, first, square_block(1024, 0.5f, 0), out.sink()));
    EXPECT_TRUE(out.packets.empty()) << "the first receive answers EAGAIN";
    for (int b = 1; b < 8; ++b) {
        auto st = ff::encode_audio(*enc, first + 1024 * b, square_block(1024, 0.5f, b), out.sink());
        ASSERT_TRUE(st) << st.error().to_string();
    }
    // Eight blocks go in but the encoder keeps some back, so only a lower bound on the packet
    // count holds.
    ASSERT_GE(out.packets.size(), 5u);
    for (size_t i = 0; i < out.packets.size(); ++i) {
        const AVPacket& p = *out.packets[i];
        // Packet i is stamped 1024 samples before block i: packet 0 at 3776, and packet 1 at 4800,
        // the first block's own pts.
        EXPECT_EQ(p.pts, first - 1024 + 1024 * static_cast<int64_t>(i));
        EXPECT_EQ(p.dts, p.pts);
        EXPECT_EQ(p.duration, 1024);
        EXPECT_TRUE(p.flags & AV_PKT_FLAG_KEY);
    }
}

// Samples beyond +-1 are encoded as if they were +-1: the same packets come out.
TEST(AacEncoder, ClampsSamplesToUnitRange) {
    auto loud = ff::open_aac_encoder(128000);
    auto clipped = ff::open_aac_encoder(128000);
    ASSERT_TRUE(loud && clipped);
    Collected a, b;
    for (int blk = 0; blk < 6; ++blk) {
        std::vector<float> over = square_block(1024, 3.0f, blk * 11);
        // Indexes 10 and 11 are the left and right samples of frame 5. Infinity and -1e30 must
        // encode exactly as the +1 and -1 that the unit block puts there.
        over[10] = std::numeric_limits<float>::infinity();
        over[11] = -1e30f;
        std::vector<float> unit = square_block(1024, 1.0f, blk * 11);
        unit[10] = 1.0f;
        unit[11] = -1.0f;
        ASSERT_TRUE(ff::encode_audio(*loud, blk * 1024, over, a.sink()));
        ASSERT_TRUE(ff::encode_audio(*clipped, blk * 1024, unit, b.sink()));
    }
    // Both encoders start fresh and see the same sequence once clamped, so equal counts and
    // byte-identical payloads show that nothing of the out-of-range values survives.
    ASSERT_EQ(a.packets.size(), b.packets.size());
    ASSERT_FALSE(a.packets.empty());
    for (size_t i = 0; i < a.packets.size(); ++i) {
        ASSERT_EQ(a.packets[i]->size, b.packets[i]->size) << i;
        EXPECT_EQ(0, std::memcmp(a.packets[i]->data, b.packets[i]->data, a.packets[i]->size)) << i;
    }
}

TEST(AacEncoder, RefusesABlockOfTheWrongLength) {
    auto enc = ff::open_aac_encoder(128000);
    ASSERT_TRUE(enc);
    Collected out;
    // 2046 floats are 1023 stereo frames, one short of the 1024-frame block; the error counts
    // floats, not frames.
    std::vector<float> shorter(2 * 1024 - 2, 0.0f);
    auto st = ff::encode_audio(*enc, 0, shorter, out.sink());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "an audio block holds 2046 floats, the encoder takes 2048");
    // The encoder still works afterwards.
    EXPECT_TRUE(ff::encode_audio(*enc, 0, std::vector<float>(2048, 0.0f), out.sink()));
}

// Encodes one short video stream per encoder once for the whole suite and hands it out by const
// reference; each test gets its own temporary folder.
class Mp4Writer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Silences FFmpeg messages below error level so the encoders' routine output stays out of
        // the test log.
        av_log_set_level(AV_LOG_ERROR);
        for (const char* name : {"libx264", "libx265", "libsvtav1"}) {
            // Each stream is 20 frames at 10 fps, so 2 s, with a keyframe every 10 frames; the
            // rescale test's 2.0 s span depends on this.
            streams_.emplace(name, test::encode_video(name, 10, 20, 10));
        }
    }
    static void TearDownTestSuite() { streams_.clear(); }

    static const EncodedStream& stream(const std::string& name) { return streams_.at(name); }

    test::TempDir dir_;
    static std::map<std::string, EncodedStream> streams_;
};
std::map<std::string, EncodedStream> Mp4Writer::streams_;

// Writes one stream's packets as track 0, each lowered by offset, then finishes the file. TRY
// returns on the first error, which drops the writer unfinished.
Status write_all(const std::string& path, const EncodedStream& s, int64_t offset) {
    const ff::StreamDescription d{s.params.get(), s.time_base};
    ff::Mp4Writer w = TRY(ff::open_mp4(path, {&d, 1}));
    for (const auto& p : s.packets) TRY(ff::write_packet(w, 0, *p, offset));
    return ff::finish_mp4(std::move(w));
}

// The fixture's encoders ran in this thread; none may have left it real-time, as libsvtav1
// does to a process of root's, or a busy test thread would starve the machine's others.
TEST_F(Mp4Writer, EncodersLeaveTheThreadAtNormalPriority) {
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST_F(Mp4Writer, TagsEachCodecAndPutsTheIndexFirst) {
    struct Case {
        const char* encoder;
        AVCodecID codec;
        const char* tag;
    };
    for (const Case& c :
         {Case{"libx264", AV_CODEC_ID_H264, "avc1"}, Case{"libx265", AV_CODEC_ID_HEVC, "hvc1"},
          Case{"libsvtav1", AV_CODEC_ID_AV1, "av01"}}) {
        SCOPED_TRACE(c.encoder);
        const std::string path = dir_.file(std::string(c.encoder) + ".mp4");
        auto st = write_all(path, stream(c.encoder), 0);
        ASSERT_TRUE(st) << st.error().to_string();
        test::ProbedFile f = test::probe_file(path);
        ASSERT_EQ(f.error, "");
        ASSERT_EQ(f.streams.size(), 1u);
        EXPECT_EQ(f.streams[0].codec, c.codec);
        EXPECT_EQ(test::fourcc(f.streams[0].tag), c.tag);
        EXPECT_EQ(f.streams[0].packets.size(), stream(c.encoder).packets.size());
        // The index box must come before the media data; on failure the top-level box order is
        // printed.
        EXPECT_TRUE(test::index_before_media(path))
            << testing::PrintToString(test::top_level_boxes(path));
    }
}

// The header replaces the asked time base 1/10 with the muxer's own; packets are rescaled to
// it and keep their times, lowered by the offset.
TEST_F(Mp4Writer, RescalesToTheStreamTimeBaseAfterTheOffset) {
    const EncodedStream& s = stream("libx264");
    const std::string path = dir_.file("offset.mp4");
    // The offset is the first packet's pts, so that packet lands at 0 and packet i at i / 10 s,
    // whatever time base the muxer chose.
    ASSERT_TRUE(write_all(path, s, s.packets.front()->pts));
    test::ProbedFile f = test::probe_file(path);
    ASSERT_EQ(f.error, "");
    const test::ProbedStream& v = f.streams.at(0);
    EXPECT_NE(av_cmp_q(v.time_base, AVRational{1, 10}), 0) << "muxer kept 1/10";
    ASSERT_EQ(v.packets.size(), s.packets.size());
    for (size_t i = 0; i < v.packets.size(); ++i) {
        EXPECT_DOUBLE_EQ(static_cast<double>(v.packets[i].pts) * av_q2d(v.time_base), i / 10.0);
    }
    // 20 packets of 0.1 s each span 2.0 s.
    EXPECT_DOUBLE_EQ(v.span_seconds(), 2.0);
}

TEST_F(Mp4Writer, PacketAtTheOffsetIsWrittenAtZero) {
    const EncodedStream& s = stream("libx264");
    ff::PacketPtr first = test::clone_packet(*s.packets.front());
    // Only the clone is restamped, so the shared fixture stream keeps its timestamps for later
    // tests.
    first->pts = first->dts = 12345;
    const ff::StreamDescription d{s.params.get(), s.time_base};
    const std::string path = dir_.file("zero.mp4");
    auto w = ff::open_mp4(path, {&d, 1});
    ASSERT_TRUE(w);
    // A pts of 12345 minus the offset 12345 puts both pts and dts at 0 in the file.
    ASSERT_TRUE(ff::write_packet(*w, 0, *first, 12345));
    EXPECT_EQ(first->pts, 12345) << "the caller's packet is left alone";
    ASSERT_TRUE(ff::finish_mp4(std::move(*w)));
    test::ProbedFile f = test::probe_file(path);
    ASSERT_EQ(f.streams.at(0).packets.size(), 1u);
    EXPECT_EQ(f.streams[0].packets[0].pts, 0);
    EXPECT_EQ(f.streams[0].packets[0].dts, 0);
}

TEST_F(Mp4Writer, Failures) {
    const EncodedStream& s = stream("libx264");
    const ff::StreamDescription d{s.params.get(), s.time_base};

    // These bytes fail the Unicode check, which runs before anything is created, so the folder
    // stays empty.
    const std::string bad = dir_.path() + "/clip\xff\xfe.mp4";
    auto r = ff::open_mp4(bad, {&d, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "path is not valid Unicode");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "nothing created";

    auto missing = ff::open_mp4(dir_.path() + "/no/such/folder/c.mp4", {&d, 1});
    ASSERT_FALSE(missing);
    // rfind(..., 0) == 0 is a starts-with test, so the parenthesised error number is not compared.
    EXPECT_EQ(missing.error().to_string().rfind("avio_open: No such file or directory (", 0), 0u)
        << missing.error().to_string();

    // A path that looks like an FFmpeg protocol is still a plain file.
    const std::string protocol_like = "pipe:1";
    {
        std::error_code ec;
        const auto old = std::filesystem::current_path();
        // The relative name resolves against the working directory, so the test moves into its
        // folder and moves back before any assertion can end the test.
        std::filesystem::current_path(dir_.path());
        auto w = ff::open_mp4(protocol_like, {&d, 1});
        // An open error is turned into a Status so that one assertion reports either failure.
        Status finished = w ? ff::finish_mp4(std::move(*w)) : Status(w.error());
        std::filesystem::current_path(old, ec);
        ASSERT_TRUE(finished) << finished.error().to_string();
        EXPECT_TRUE(test::file_exists(dir_.file(protocol_like)));
    }

    // A writer dropped after an error leaves a file without index; the caller removes it.
    const std::string partial = dir_.file("partial.mp4");
    {
        auto w = ff::open_mp4(partial, {&d, 1});
        ASSERT_TRUE(w);
        for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(ff::write_packet(*w, 0, *s.packets[i], 0));
        // Only one stream description was given, so index 1 is out of range even after five good
        // writes.
        auto wrong = ff::write_packet(*w, 1, *s.packets[5], 0);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().to_string(), "no stream 1 in the clip");
    }
    // The writer left scope without finish_mp4, so the index box was never written.
    auto boxes = test::top_level_boxes(partial);
    EXPECT_TRUE(std::find(boxes.begin(), boxes.end(), "moov") == boxes.end());
    EXPECT_FALSE(test::probe_file(partial).error.empty()) << "an incomplete file does not open";
}

}  // namespace
}  // namespace morvish
