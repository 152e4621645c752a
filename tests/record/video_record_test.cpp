// The timed test recording: its file, its summary line, output sizes, and the real
// binary on a machine without a GPU.
#include <filesystem>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "config/config.hpp"
#include "record/filter_graph.hpp"
#include "record/gpu_device.hpp"
#include "record/test_recording.hpp"
#include "record/video_pipeline.hpp"
#include "support/support.hpp"
#include "support/video_support.hpp"

using namespace morvish;
using morvish::test::TempDir;

namespace {

// Allocates a packet with a payload of size bytes and equal pts and dts.
ff::PacketPtr packet_at(int64_t pts, int size = 10) {
    ff::PacketPtr p(av_packet_alloc());
    EXPECT_GE(av_new_packet(p.get(), size), 0);
    p->pts = p->dts = pts;
    return p;
}

struct FileInfo {
    int streams = 0;
    // The pts of every packet read, in read order.
    std::vector<int64_t> pts;  // in the stream's time base
    // {0, 1} and AV_CODEC_ID_NONE remain when the file has no stream.
    AVRational time_base{0, 1};
    AVCodecID codec = AV_CODEC_ID_NONE;
};

// Opens the file with libavformat, takes stream 0's time base and codec, and collects the pts of
// every packet; if opening fails it returns an empty info after the failed expectation.
FileInfo read_mp4(const std::string& path) {
    FileInfo info;
    AVFormatContext* ctx = nullptr;
    EXPECT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0) << path;
    if (!ctx)
        return info;
    EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    info.streams = static_cast<int>(ctx->nb_streams);
    if (ctx->nb_streams > 0) {
        info.time_base = ctx->streams[0]->time_base;
        info.codec = ctx->streams[0]->codecpar->codec_id;
    }
    ff::PacketPtr p(av_packet_alloc());
    while (av_read_frame(ctx, p.get()) >= 0) {
        info.pts.push_back(p->pts);
        // Unreferencing before the next read lets the one packet be reused.
        av_packet_unref(p.get());
    }
    avformat_close_input(&ctx);
    return info;
}

// Unlike the pacing test's clock, this one records no deadlines and adds lateness only to the wake
// for late_slot.
struct FakeClock {
    int64_t now = 5'000'000'000;
    int64_t late_slot = -1;
    // start is declared after now, so it takes now's initial 5'000'000'000, and the late deadline
    // is measured from there.
    int64_t start = now;
    PaceClock clock() {
        return {[this] { return now; },
                [this](int64_t d) {
                    now = std::max(now, d);
                    if (d == slot_start(start, late_slot, kRecordFps))
                        now += 416'666;
                }};
    }
};

std::string read_stream(std::FILE* f) {
    // Rewinds first because writing left the position at the end of the text.
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

}  // namespace

TEST(RecordPackets, SkippedFrames) {
    struct Case {
        std::vector<int64_t> pts;
        int64_t skipped;
    };
    const Case cases[] = {
        {{}, 0}, {{7}, 0}, {{3, 4, 5}, 0}, {{3, 4, 7, 8}, 2}, {{10, 12, 15}, 3},
    };
    for (const Case& c : cases) {
        std::vector<ff::PacketPtr> list;
        for (int64_t t : c.pts) list.push_back(packet_at(t));
        EXPECT_EQ(skipped_frames(list), c.skipped) << c.pts.size();
    }
}

TEST(RecordPackets, OutputSizes) {
    auto format = [](uint32_t w, uint32_t h) { return CaptureFormat{0, w, h, 0, 0}; };
    Config config = default_config();
    EXPECT_EQ(recording_output_size(config, format(1920, 1080)), (OutputSize{1920, 1080}));
    // Each side is rounded down to even with a floor of 2: 1 becomes 2, 3 becomes 2, 1281 becomes
    // 1280 and 5 becomes 4.
    EXPECT_EQ(recording_output_size(config, format(1, 1)), (OutputSize{2, 2}));
    EXPECT_EQ(recording_output_size(config, format(2, 3)), (OutputSize{2, 2}));
    EXPECT_EQ(recording_output_size(config, format(1281, 5)), (OutputSize{1280, 4}));
    config.video.width = 1281;
    config.video.height = 721;
    // The configured size caps the output and is itself rounded down to even: 1281 by 721 gives
    // 1280 by 720.
    EXPECT_EQ(recording_output_size(config, format(3840, 2160)), (OutputSize{1280, 720}));
    config.video.width = 1;
    config.video.height = 1;
    // A configured 1 by 1 still gives the floor of 2 by 2.
    EXPECT_EQ(recording_output_size(config, format(3840, 2160)), (OutputSize{2, 2}));
    // The test recording has no lower bound.
    EXPECT_EQ(record_output_size(format(2561, 1441)), (OutputSize{2560, 1440}));
    EXPECT_EQ(record_output_size(format(1, 3)), (OutputSize{0, 2}));
}

TEST(RecordFile, FileStartsAtZeroAndEmptyRecordingIsValid) {
    TempDir dir;
    ff::VideoEncoder enc = morvish::test::open_software_encoder("libx264", 64, 48, 60);
    auto params = ff::codec_parameters_from_encoder(enc.context.get());
    ASSERT_TRUE(params.ok());
    std::vector<ff::PacketPtr> packets;
    for (int i = 0; i < 6; ++i) {
        ff::FramePtr f = morvish::test::synthetic_frame(64, 48, i);
        // This gives pts 40, 41, 42, 45, 46 and 47.
        f->pts = 40 + i + (i >= 3 ? 2 : 0);  // slots 40..42, then 45..47
        ASSERT_TRUE(ff::encode_video(enc, f.get(), [&](ff::PacketPtr p) {
                        collect_packet(packets, std::move(p));
                    }).ok());
    }
    ASSERT_TRUE(ff::encode_video(enc, nullptr, [&](ff::PacketPtr p) {
                    collect_packet(packets, std::move(p));
                }).ok());
    // After the flush all six frames are out of libx264.
    ASSERT_EQ(packets.size(), 6u);
    const std::string path = dir.file("r.mp4");
    ASSERT_TRUE(write_recording(path, *params, packets).ok());
    FileInfo info = read_mp4(path);
    EXPECT_EQ(info.streams, 1);
    EXPECT_EQ(info.codec, AV_CODEC_ID_H264);
    ASSERT_EQ(info.pts.size(), 6u);
    std::vector<int64_t> slots;
    // Rescaling each mp4 pts into 1/60 units turns it back into a slot number.
    for (int64_t t : info.pts) slots.push_back(av_rescale_q(t, info.time_base, {1, 60}));
    // The file subtracts the first pts, 40, from every packet and keeps the gap: 45 - 40 = 5.
    EXPECT_EQ(slots, (std::vector<int64_t>{0, 1, 2, 5, 6, 7}));
    EXPECT_EQ(packets.front()->pts, 40);  // the caller's packets are left alone

    const std::string empty = dir.file("empty.mp4");
    ASSERT_TRUE(write_recording(empty, *params, {}).ok());
    // FFmpeg's mp4 muxer leaves out a track without samples: a valid file, no packets.
    FileInfo none = read_mp4(empty);
    // write_recording still succeeds when given no packets.
    EXPECT_TRUE(none.pts.empty());

    // A file that cannot be opened is the writer's error.
    auto bad = write_recording(dir.file("missing/x.mp4"), *params, packets);
    ASSERT_FALSE(bad.ok());
    // The missing directory makes opening the output fail, and the error names avio_open.
    EXPECT_TRUE(bad.error().to_string().starts_with("avio_open: ")) << bad.error().to_string();
}

TEST(RecordFrames, SummaryLineCountsFramesSkipsAndBytes) {
    TempDir dir;
    ff::VideoEncoder enc = morvish::test::open_software_encoder("libx264", 64, 48, 60);
    auto params = ff::codec_parameters_from_encoder(enc.context.get());
    ASSERT_TRUE(params.ok());
    std::atomic<bool> stop{false};
    // Calls 0 and 1 return no frame, calls 2 to 9 return frames, and call 9 sets stop, so 8 frames
    // are recorded.
    int calls = 0;
    FrameSource source = [&]() -> Result<ff::FramePtr> {
        int call = calls++;
        if (call == 9)
            stop.store(true);
        if (call < 2)
            return ff::FramePtr();
        return morvish::test::synthetic_frame(64, 48, call);
    };
    FakeClock clock;
    // The wake for slot 4 lands halfway into slot 6, so slots 4 and 5 get no frame: the 2 skipped
    // in the line.
    clock.late_slot = 4;  // woken 2.5 periods late once
    std::FILE* out = std::tmpfile();
    const std::string path = dir.file("record.mp4");
    ASSERT_TRUE(record_frames(source, enc, *params, stop, path, out, clock.clock()).ok());
    std::string line = read_stream(out);
    std::fclose(out);
    FileInfo info = read_mp4(path);
    ASSERT_EQ(info.pts.size(), 8u);
    // The first frame came in slot 2, yet the file starts at 0.
    EXPECT_EQ(info.pts.front(), 0);
    int64_t bytes = std::filesystem::file_size(path);
    const std::string prefix = "libx264: 8 frames, 2 skipped, ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    // stoll reads the byte count right after the prefix and stops at the space that follows it.
    int64_t reported = std::stoll(line.substr(prefix.size()));
    EXPECT_GT(reported, 0);
    EXPECT_LT(reported, bytes);  // the packets, without the file's boxes
    EXPECT_TRUE(line.ends_with(" bytes -> " + path + "\n")) << line;
}

TEST(RecordFrames, NoCapturedFrameWritesAFileWithoutPackets) {
    TempDir dir;
    ff::VideoEncoder enc = morvish::test::open_software_encoder("libx264", 64, 48, 60);
    auto params = ff::codec_parameters_from_encoder(enc.context.get());
    ASSERT_TRUE(params.ok());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    record_timer(stop, 0);  // a duration of 0 sets the flag at once
    ASSERT_TRUE(stop->load());
    // With stop already set and a source that never yields a frame, record_frames runs on the real
    // clock and records nothing.
    FrameSource never = [] { return Result<ff::FramePtr>(ff::FramePtr()); };
    std::FILE* out = std::tmpfile();
    const std::string path = dir.file("none.mp4");
    ASSERT_TRUE(record_frames(never, enc, *params, *stop, path, out).ok());
    // Even with no frames the summary line is printed with zeros and a file is written.
    EXPECT_EQ(read_stream(out), "libx264: 0 frames, 0 skipped, 0 bytes -> " + path + "\n");
    std::fclose(out);
    EXPECT_TRUE(read_mp4(path).pts.empty());
}

TEST(RecordFrames, DisplayChangedWritesNoFile) {
    TempDir dir;
    ff::VideoEncoder enc = morvish::test::open_software_encoder("libx264", 64, 48, 60);
    auto params = ff::codec_parameters_from_encoder(enc.context.get());
    ASSERT_TRUE(params.ok());
    std::atomic<bool> stop{false};
    FrameSource ended = [] { return Result<ff::FramePtr>(display_changed_error(kCastEndedText)); };
    FakeClock clock;
    const std::string path = dir.file("x.mp4");
    // The display-change error comes back as its bare text, without the "video: " prefix the
    // worker adds.
    auto r = record_frames(ended, enc, *params, stop, path, stdout, clock.clock());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "the screen cast has ended");
    EXPECT_FALSE(morvish::test::file_exists(path));
}

TEST(RecordBinary, NoGpuHereMeansNoFile) {
    TempDir dir;
    morvish::test::ProcessOptions opts;
    opts.cwd = dir.path();
    // XDG_CONFIG_HOME points into the temporary directory, so the binary's config lookups stay
    // inside it.
    opts.env["XDG_CONFIG_HOME"] = dir.file("config");
    struct Case {
        std::vector<std::string> words;
        std::string file;
        std::string error;
    };
    const std::string no_gpu = "morvish on Linux supports AMD GPUs only, found: none";
    const Case cases[] = {
        {{"--record"}, "record.mp4", no_gpu},
        {{"--record", "hevc", "+3", "clip.mp4"}, "clip.mp4", no_gpu},
        {{"--record", "av1", "18446744073709551616"},
         "record.mp4",
         "number too large to fit in target type"},
        {{"--record", "auto", ""}, "record.mp4", "cannot parse integer from empty string"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{morvish::test::morvish_binary()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        auto r = morvish::test::run_process(argv, opts);
        EXPECT_EQ(r.exit_code, 1) << c.error;
        // Each error appears twice on stderr: once as an [ERROR] log line and once as the final
        // Error line.
        EXPECT_TRUE(r.err.ends_with("[ERROR] " + c.error + "\nError: " + c.error + "\n")) << r.err;
        EXPECT_EQ(r.out, "");
        // The file the words name, or record.mp4 when none is given, must not exist afterwards.
        EXPECT_FALSE(morvish::test::file_exists(dir.file(c.file))) << c.file;
    }
}
