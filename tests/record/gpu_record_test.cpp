// The real binary's timed recording along the whole VAAPI road, with the tests' software VA
// driver behind an AMD render node (this test runs under env/with-gpu): the test portal
// backend and producer, hwmap's DRM PRIME import, scale_vaapi, h264_vaapi / hevc_vaapi and the
// MP4 writer. The producer paints its frame counter; it is read back from the decoded clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/ff_owners.hpp"
#include "support/controller_support.hpp"
#include "support/producer.hpp"
#include "support/save_support.hpp"
#include "support/soft_video.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;

namespace {

struct Decoded {
    std::string error;
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::string tag;
    int width = 0, height = 0;
    AVRational frame_rate{0, 1};
    std::vector<int> counters;   // the painted counter of each decoded frame, in order
    std::vector<int64_t> slots;  // the frame slot each decoded frame was stamped with
};

// The counter that the producer's --paint draws: 16 cells of 32x32 from row 32.
int read_counter(const AVFrame* f) {
    if (f->width < 16 * 32 || f->height < 64)
        return -1;  // too small to carry it
    int value = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const uint8_t y = f->data[0][48 * f->linesize[0] + bit * 32 + 16];
        if (y > 128)
            value |= 1 << bit;
    }
    return value;
}

Decoded decode_clip(const std::string& path) {
    Decoded out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        out.error = "cannot open " + path;
        return out;
    }
    avformat_find_stream_info(fmt, nullptr);
    AVStream* st = fmt->streams[0];
    out.codec = st->codecpar->codec_id;
    out.tag = fourcc(st->codecpar->codec_tag);
    out.width = st->codecpar->width;
    out.height = st->codecpar->height;
    out.frame_rate = st->r_frame_rate;
    const AVCodec* dec = avcodec_find_decoder(out.codec);
    ff::CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), st->codecpar);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), dec, nullptr) < 0)
        out.error = "cannot open the decoder";
    ff::PacketPtr pkt(av_packet_alloc());
    ff::FramePtr frame(av_frame_alloc());
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            out.counters.push_back(read_counter(frame.get()));
            out.slots.push_back(
                av_rescale_q(frame->best_effort_timestamp, st->time_base, AVRational{1, 60}));
            av_frame_unref(frame.get());
        }
    };
    while (out.error.empty() && av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == 0 && avcodec_send_packet(ctx.get(), pkt.get()) < 0)
            out.error = "a packet does not decode";
        av_packet_unref(pkt.get());
        drain();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    avformat_close_input(&fmt);
    return out;
}

// A conversion or encode picture of the software driver, as MORVISH_VA_TIMES writes it: its
// thread, and the clock at its start and end.
struct Picture {
    std::string kind;
    long tid = 0;
    int64_t start = 0, end = 0;
};

std::vector<Picture> read_pictures(const std::string& path) {
    std::vector<Picture> out;
    std::ifstream in(path);
    Picture p;
    while (in >> p.kind >> p.tid >> p.start >> p.end) out.push_back(p);
    return out;
}

// A sleep or condition wait of the program's, as tests/support/sleep_log.c keeps them.
struct Wait {
    long tid = 0;
    int64_t start = 0, end = 0, asleep = 0;
};

// The waits of `path`; false when some did not fit in the log. A wait whose sleep the kernel
// did not tell is kept as asleep for all of its time.
bool read_waits(const std::string& path, std::vector<Wait>& out) {
    std::ifstream in(path);
    std::string first;
    while (in >> first) {
        if (first == "lost") {
            int lost = -1;
            in >> lost;
            if (lost != 0)
                return false;
            continue;
        }
        Wait w;
        std::string asleep;
        w.tid = std::stol(first);
        in >> w.start >> w.end >> asleep;
        w.asleep = asleep == "none" ? w.end - w.start : std::stoll(asleep);
        out.push_back(w);
    }
    return true;
}

// The values of `fields` in the stream's extradata and in its first packet's in-band
// parameter sets, as FFmpeg's trace_headers filter reads them.
struct Headers {
    std::map<std::string, std::string> extradata, in_band;
};
Headers trace_headers(const std::string& path, const std::vector<std::string>& fields) {
    ProcessResult r =
        run_process({"ffmpeg", "-hide_banner", "-v", "trace", "-i", path, "-c", "copy", "-bsf:v",
                     "trace_headers", "-frames:v", "1", "-f", "null", "-"});
    Headers h;
    std::map<std::string, std::string>* into = nullptr;
    size_t start = 0;
    while (start < r.err.size()) {
        size_t end = r.err.find('\n', start);
        if (end == std::string::npos)
            end = r.err.size();
        std::string line = r.err.substr(start, end - start);
        start = end + 1;
        if (line.find("[trace_headers") == std::string::npos)
            continue;
        if (line.find("] Extradata") != std::string::npos) {
            into = &h.extradata;
        } else if (line.find("] Packet:") != std::string::npos) {
            into = into == &h.extradata || into == nullptr ? &h.in_band : nullptr;
        } else if (into) {
            for (const std::string& f : fields) {
                size_t at = line.find(" " + f + " ");
                size_t eq = line.rfind(" = ");
                if (at != std::string::npos && eq != std::string::npos && !into->count(f))
                    (*into)[f] = line.substr(eq + 3);
            }
        }
    }
    return h;
}

class GpuRecord : public ::testing::Test {
  protected:
    TempDir dir;

    // Runs `morvish --record <codec> <seconds> <file>` against a fresh producer.
    ProcessResult record(const std::vector<std::string>& producer_args, const std::string& codec,
                         int seconds, std::map<std::string, std::optional<std::string>> env = {}) {
        Producer producer(producer_args);
        configure_test_portal(producer.node());
        ProcessOptions options;
        options.env = std::move(env);
        options.env["HOME"] = dir.path();
        options.env["XDG_CONFIG_HOME"] = dir.file("config");
        options.timeout = 90s;
        return run_process(
            {morvish_binary(), "--record", codec, std::to_string(seconds), dir.file("out.mp4")},
            options);
    }

    std::string first_line(const ProcessResult& r) { return r.out.substr(0, r.out.find('\n')); }
};

struct RoadCase {
    std::string codec, mesa, encoder, tag;
    AVCodecID id;
    std::vector<std::string> header_fields;
};

class GpuRoad : public GpuRecord, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(GpuRoad, RecordsThePaintedFramesInOrder) {
    const RoadCase& c = GetParam();
    const std::string times = dir.file("pictures"), sleeps = dir.file("sleeps");
    const char* preload = std::getenv("LD_PRELOAD");
    ProcessResult r =
        record({"--size", "640x360", "--paint"}, c.codec, 3,
               {{"MORVISH_VA_MESA", c.mesa},
                {"MORVISH_VA_TIMES", times},
                {"MORVISH_TEST_SLEEPS", sleeps},
                {"LD_PRELOAD", sleep_log_library() + (preload ? std::string(" ") + preload : "")}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(first_line(r), "640x360 on /dev/dri/renderD128, " + c.encoder);
    auto holes =
        scan(r.out.substr(r.out.find('\n') + 1),
             c.encoder + ": {} frames, {} skipped, {} bytes -> " + dir.file("out.mp4") + "\n");
    ASSERT_TRUE(holes) << r.out;
    const int frames = std::stoi((*holes)[0]);
    const int skipped = std::stoi((*holes)[1]);

    Decoded d = decode_clip(dir.file("out.mp4"));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.codec, c.id);
    EXPECT_EQ(d.tag, c.tag);
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    EXPECT_EQ(d.frame_rate.num, 60);
    EXPECT_EQ(d.frame_rate.den, 1);
    ASSERT_EQ(static_cast<int>(d.counters.size()), frames);
    ASSERT_EQ(d.slots.size(), d.counters.size());
    ASSERT_FALSE(d.slots.empty());
    // The slots in the file are the slots the loop stamped: from 0, rising, and the gaps
    // between them are the slots it reported skipped. A busy processor skips more slots but
    // does not shorten the recording, which spans the 3 s less the wait for the first frame.
    EXPECT_EQ(d.slots.front(), 0);
    EXPECT_EQ(d.slots.back() + 1, frames + skipped);
    EXPECT_GE(frames + skipped, 150) << "3 s at 60 fps";
    // The same captured frame may be encoded for two slots; the picture never goes back, and
    // it never moves on by more than the producer (at 60 fps too) painted over the slots that
    // passed, give or take the frames in delivery.
    int distinct = 1;
    for (size_t i = 1; i < d.counters.size(); ++i) {
        const int64_t passed = d.slots[i] - d.slots[i - 1];
        ASSERT_GE(passed, 1) << "frame " << i;
        ASSERT_GE(d.counters[i], d.counters[i - 1]) << "frame " << i;
        ASSERT_LE(d.counters[i] - d.counters[i - 1], passed + 9)
            << "frame " << i << ", " << passed << " slots after the one before";
        distinct += d.counters[i] != d.counters[i - 1];
    }
    EXPECT_GE(distinct, frames / 2);

    // A slot is skipped only when the loop wakes for it too late, and from the slot after a
    // frame's own the loop has no reason to sleep: it works (in the driver or not), waits for
    // a processor or for a lock another thread holds, until it takes the next frame. So each
    // run of skipped slots must be covered by time the thread spent other than in a sleep or
    // condition wait of its own, counted from the encode before the frame's (the loop had not
    // yet woken for the frame's slot; for the first frame, its conversion) to the next frame's
    // conversion (it had woken for that slot). A loop that sleeps past its slots leaves them
    // unexplained, however busy the machine; the slack is for the waits' own bookkeeping.
    const std::vector<Picture> pictures = read_pictures(times);
    ASSERT_EQ(pictures.size(), 2 * d.counters.size()) << "a conversion and an encode a frame";
    for (size_t k = 0; k < pictures.size(); ++k) {
        ASSERT_EQ(pictures[k].kind, k % 2 ? "encode" : "convert") << "picture " << k;
        ASSERT_EQ(pictures[k].tid, pictures[0].tid) << "picture " << k;
    }
    std::vector<Wait> waits;
    ASSERT_TRUE(read_waits(sleeps, waits)) << "waits lost";
    // The driver's waits inside a picture are its work (its encoder's threads), not a sleep of
    // the loop's.
    std::erase_if(waits, [&](const Wait& w) {
        return w.tid != pictures[0].tid ||
               std::any_of(pictures.begin(), pictures.end(),
                           [&](const Picture& p) { return w.start >= p.start && w.end <= p.end; });
    });
    ASSERT_FALSE(waits.empty()) << "the loop never slept";
    constexpr int64_t kSlotNs = 1'000'000'000 / 60;
    constexpr int64_t kSlackNs = 4'000'000;
    int64_t worst = std::numeric_limits<int64_t>::min();
    for (size_t i = 1; i < d.slots.size(); ++i) {
        const int64_t gap = d.slots[i] - d.slots[i - 1] - 1;
        if (gap == 0)
            continue;
        const size_t from = i >= 2 ? 2 * i - 3 : 0, to = 2 * i;
        const int64_t begin = i >= 2 ? pictures[from].end : pictures[from].start;
        const int64_t end = pictures[to].start;
        int64_t slept = 0;
        for (const Wait& w : waits) slept += w.start >= begin && w.end <= end ? w.asleep : 0;
        const int64_t awake = end - begin - slept;
        const int64_t unexplained = gap * kSlotNs - awake;
        worst = std::max(worst, unexplained);
        EXPECT_LE(unexplained, kSlackNs)
            << "frame " << i << ": " << gap << " slots skipped (" << gap * kSlotNs / 1000
            << " us), the thread awake " << awake / 1000 << " us and asleep " << slept / 1000
            << " us from the encode before frame " << i - 1;
    }
    std::printf(
        "%d frames, %d skipped, %d pictures; skipped slots unexplained by %.2f ms at "
        "most\n",
        frames, skipped, distinct,
        worst == std::numeric_limits<int64_t>::min() ? 0.0 : worst / 1e6);

    // What the container declares and what the stream carries agree.
    Headers h = trace_headers(dir.file("out.mp4"), c.header_fields);
    for (const std::string& f : c.header_fields) {
        ASSERT_TRUE(h.extradata.count(f)) << f;
        ASSERT_TRUE(h.in_band.count(f)) << f << ": no parameter sets in band";
        EXPECT_EQ(h.extradata[f], h.in_band[f]) << f;
    }
}

const std::vector<std::string> kH264Fields = {"profile_idc", "level_idc", "pic_width_in_mbs_minus1",
                                              "pic_height_in_map_units_minus1"};
const std::vector<std::string> kHevcFields = {"general_profile_idc", "general_level_idc",
                                              "pic_width_in_luma_samples",
                                              "pic_height_in_luma_samples"};

// Mesa 22.3 grants H.264 no packed headers (no extradata from FFmpeg: the avcC comes from the
// stream), Mesa 25 all of them (FFmpeg's own SPS/PPS in the avcC).
INSTANTIATE_TEST_SUITE_P(
    Roads, GpuRoad,
    ::testing::Values(RoadCase{"auto", "22", "h264_vaapi", "avc1", AV_CODEC_ID_H264, kH264Fields},
                      RoadCase{"h264", "25", "h264_vaapi", "avc1", AV_CODEC_ID_H264, kH264Fields},
                      RoadCase{"hevc", "22", "hevc_vaapi", "hvc1", AV_CODEC_ID_HEVC, kHevcFields},
                      RoadCase{"hevc", "25", "hevc_vaapi", "hvc1", AV_CODEC_ID_HEVC, kHevcFields}),
    [](const auto& info) { return info.param.codec + "_mesa" + info.param.mesa; });

TEST_F(GpuRecord, Av1HasNoEncoderInThisFfmpeg) {
    ProcessResult r = record({"--size", "640x360"}, "av1", 1);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("encoder av1_vaapi is not in this FFmpeg build"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("no usable hardware encoder, tried av1_vaapi"), std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(dir.file("out.mp4")));
}

// Codec choice and failures with the driver told to refuse or fail.
struct ChoiceCase {
    std::string name, size, refuse, fail;
    std::string expect_out;  // first line, or empty for a failure
    std::string expect_err;  // a part of the error output
};

class GpuChoice : public GpuRecord, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(GpuChoice, TakesTheRightEncoderOrFails) {
    const ChoiceCase& c = GetParam();
    std::map<std::string, std::optional<std::string>> env;
    if (!c.refuse.empty())
        env["MORVISH_VA_REFUSE"] = c.refuse;
    if (!c.fail.empty())
        env["MORVISH_VA_FAIL"] = c.fail;
    ProcessResult r = record({"--size", c.size}, "auto", 1, env);
    if (c.expect_out.empty()) {
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_FALSE(file_exists(dir.file("out.mp4")));
    } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(first_line(r), c.expect_out);
    }
    EXPECT_NE(r.err.find(c.expect_err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuChoice,
    ::testing::Values(
        // 256x136 macroblocks at 60 fps is past H.264's level 5.2 rate: HEVC.
        ChoiceCase{"above_h264_levels", "4096x2176", "", "",
                   "4096x2176 on /dev/dri/renderD128, hevc_vaapi", ""},
        ChoiceCase{"h264_refused", "640x360", "h264", "",
                   "640x360 on /dev/dri/renderD128, hevc_vaapi", "open h264_vaapi"},
        ChoiceCase{"all_refused", "640x360", "h264,hevc", "", "",
                   "no usable hardware encoder, tried av1_vaapi, h264_vaapi, hevc_vaapi"},
        // The recording starts, then its first frame fails in the graph.
        ChoiceCase{"import_fails", "640x360", "", "import", "", "av_buffersink_get_frame"},
        ChoiceCase{"vpp_fails", "640x360", "", "vpp", "", "av_buffersink_get_frame"}),
    [](const auto& info) { return info.param.name; });

// The timed recording rounds each dimension down to even, with no minimum.
TEST_F(GpuRecord, OddSizeRecordsRoundedDownToEven) {
    ProcessResult r = record({"--size", "2561x1441", "--paint"}, "auto", 1);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(first_line(r), "2560x1440 on /dev/dri/renderD128, h264_vaapi");
    Decoded d = decode_clip(dir.file("out.mp4"));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.width, 2560);
    EXPECT_EQ(d.height, 1440);
    ASSERT_FALSE(d.counters.empty());
    EXPECT_GT(d.counters.back(), d.counters.front());
}

// The smallest a recording gets: 3x3 rounds down to 2x2, which radeonsi of Mesa 22.3 encodes
// (no minimum size) and Mesa 25 refuses (128x128 at least), so the codec choice runs dry.
TEST_F(GpuRecord, TwoByTwoRecordsOnMesa22Only) {
    ProcessResult r = record({"--size", "3x3"}, "auto", 1);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(first_line(r), "2x2 on /dev/dri/renderD128, h264_vaapi");
    Decoded d = decode_clip(dir.file("out.mp4"));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.width, 2);
    EXPECT_EQ(d.height, 2);
    EXPECT_FALSE(d.counters.empty());

    std::filesystem::remove(dir.file("out.mp4"));
    r = record({"--size", "3x3"}, "auto", 1, {{"MORVISH_VA_MESA", "25"}});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("no usable hardware encoder, tried av1_vaapi, h264_vaapi, hevc_vaapi"),
              std::string::npos)
        << r.err;
}

}  // namespace
