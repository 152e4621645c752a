// Whole recordings in the test session: the real screen capture (test portal backend and
// producer), the GPU video side on the tests' VA driver, and the real audio capture, mixing,
// AAC, packet store and clip writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <fstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/recorder.hpp"
#include "support/audio_support.hpp"
#include "support/cpu_load.hpp"
#include "support/save_support.hpp"
#include "support/soft_video.hpp"
#include "support/support.hpp"
#include "support/video_side.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::Producer;

namespace {

std::vector<std::string> names(const Recorder& r) {
    std::vector<std::string> out;
    for (const auto& t : r.threads) out.push_back(t.name);
    return out;
}

// Calls f(t, left sample) for each decoded sample of stream `index` in order, t in seconds
// of clip time (on the clip's common timeline, video start = 0), until f returns false.
template <typename F>
void for_each_sample(const std::string& path, int index, F&& f) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return;
    avformat_find_stream_info(fmt, nullptr);
    AVStream* vs = fmt->streams[0];
    AVStream* as = fmt->streams[index];
    const AVCodec* dec = avcodec_find_decoder(as->codecpar->codec_id);
    ff::CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), as->codecpar);
    ctx->pkt_timebase = as->time_base;
    avcodec_open2(ctx.get(), dec, nullptr);
    double video_zero =
        vs->start_time == AV_NOPTS_VALUE ? 0 : vs->start_time * av_q2d(vs->time_base);
    bool more = true;
    ff::PacketPtr pkt(av_packet_alloc());
    ff::FramePtr frame(av_frame_alloc());
    auto drain = [&] {
        while (more && avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            double t0 = frame->best_effort_timestamp * av_q2d(as->time_base) - video_zero;
            const float* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples && more; ++i) more = f(t0 + i / 48000.0, left[i]);
            av_frame_unref(frame.get());
        }
    };
    while (more && av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == index) {
            avcodec_send_packet(ctx.get(), pkt.get());
            drain();
        }
        av_packet_unref(pkt.get());
    }
    avformat_close_input(&fmt);
}

// Clip seconds at which the audio of stream `index` first reaches `level`, at or after `from`.
std::optional<double> tone_onset(const std::string& path, int index, double from, float level) {
    std::optional<double> onset;
    for_each_sample(path, index, [&](double t, float v) {
        if (t >= from && std::fabs(v) >= level)
            onset = t;
        return !onset;
    });
    return onset;
}

// The loudest sample of stream `index` between `from` and `to` clip seconds.
float peak_level(const std::string& path, int index, double from, double to) {
    float peak = 0.0f;
    for_each_sample(path, index, [&](double t, float v) {
        if (t >= from)
            peak = std::max(peak, std::fabs(v));
        return t < to;
    });
    return peak;
}

// Audio frame 0 lies one video frame period before the recording's start and a clip's audio
// begins at its first video slot, so a sound played at instant T is heard one period after
// the picture's clock puts T. Less than half a period off, and late rather than early, so that
// a missing or reversed shift cannot pass.
// `lead` is how much earlier than its player's instant the path delivers the sound.
void expect_one_period_late(double heard, double picture, uint32_t fps, const char* what,
                            double lead = 0.0) {
    const double period = 1.0 / fps;
    const double late = heard - picture;
    if (lead == 0.0) {
        EXPECT_GT(late, 0.0) << what << ": heard " << late * 1000 << " ms after the picture";
    }
    EXPECT_NEAR(late, period - lead, 0.45 * period)
        << what << ": heard " << late * 1000 << " ms after the picture at " << fps << " fps";
    std::printf("%s at %u fps: %.2f ms after the picture\n", what, fps, late * 1000);
}

// The session's virtual microphone is a loopback that hands what is played into it to its
// source within the same graph cycle, so the capture places it one quantum (1,024 frames)
// before the instant its player reports; played into the output sink and captured from its
// monitor, a sound lands on that instant (both measured within 0.6 ms).
constexpr double kLoopbackLead = 1024.0 / 48000.0;

class RecorderSession : public ::testing::Test {
  protected:
    morvish::test::TempDir home;
    morvish::test::ScopedEnv config_home{"XDG_CONFIG_HOME", home.path()};
    std::unique_ptr<Producer> producer;

    void SetUp() override { start_producer(30); }

    void start_producer(uint32_t rate) {
        producer = std::make_unique<Producer>(
            std::vector<std::string>{"--size", "640x360", "--rate", std::to_string(rate)});
        morvish::test::configure_test_portal(producer->node());
    }

    static Config config(bool system, bool mic, Tracks tracks) {
        Config c = default_config();
        c.video.fps = 30;
        c.video.bitrate_mbit = 2;
        c.backlog.seconds = 10;
        c.audio.system = system;
        c.audio.mic = mic;
        c.audio.tracks = tracks;
        c.audio.mic_noise_reduction = NoiseReduction::Off;  // a steady tone is no "noise" here
        return c;
    }

    Result<Recorder> start(const Config& c) {
        return start_pipeline_with(c, morvish::test::recorder_test_video_side());
    }
};

TEST_F(RecorderSession, ThreadsAndRingsFollowTheSources) {
    struct Case {
        bool system, mic;
        Tracks tracks;
        std::vector<std::string> threads;
        size_t rings;
    };
    const Case cases[] = {
        {false, false, Tracks::Mixed, {"video"}, 0},
        {true, true, Tracks::Separate, {"video", "audio capture", "audio capture", "audio mix"}, 2},
        {true, true, Tracks::Mixed, {"video", "audio capture", "audio capture", "audio mix"}, 1},
        {false, true, Tracks::Separate, {"video", "audio capture", "audio mix"}, 1},
    };
    for (const auto& c : cases) {
        auto r = start(config(c.system, c.mic, c.tracks));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(names(*r), c.threads);
        EXPECT_EQ(r->store->audio.size(), c.rings);
        EXPECT_EQ(pipeline_failure(*r), std::nullopt);
    }
    // Video alone: the clip holds one stream.
    auto r = start(config(false, false, Tracks::Mixed));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(
        morvish::test::wait_until([&] { return snapshot(r->store->video).size() > 40; }, 10s));
    std::string clip = home.file("video-only.mp4");
    ASSERT_TRUE(write_clip(*r->store, clip, false, 30).ok());
    auto probed = morvish::test::probe_file(clip);
    EXPECT_EQ(probed.error, "");
    ASSERT_EQ(probed.streams.size(), 1u);
    EXPECT_EQ(probed.streams[0].codec, AV_CODEC_ID_H264);
}

TEST_F(RecorderSession, EndOfTheCastIsADisplayChange) {
    auto r = start(config(true, false, Tracks::Mixed));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::this_thread::sleep_for(500ms);
    producer->end();
    ASSERT_TRUE(morvish::test::wait_until([&] { return pipeline_failure(*r).has_value(); }, 10s));
    EXPECT_EQ(pipeline_failure(*r), "video: the screen cast has ended");
    EXPECT_TRUE(r->display_changed->load());
}

TEST_F(RecorderSession, SaveOutlivesTheRecorder) {
    auto r = start(config(true, true, Tracks::Separate));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(
        morvish::test::wait_until([&] { return snapshot(r->store->video).size() > 60; }, 10s));
    std::string clip = home.file("during-stop.mp4");
    std::shared_ptr<PacketStore> store = r->store;
    Result<double> saved = Error("not run");
    std::thread save([&, store] { saved = write_clip(*store, clip, false, 30); });
    { Recorder gone = std::move(r).value(); }  // stops and joins while the save waits on audio
    save.join();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    auto probed = morvish::test::probe_file(clip);
    EXPECT_EQ(probed.error, "");
    EXPECT_EQ(probed.streams.size(), 3u);
}

// The main road: a backlog of 10 s recorded for about 15 s, a tone played into the output
// and another into the microphone, then a full and a short clip.
TEST_F(RecorderSession, WholeRecordingKeepsSoundInStepWithThePicture) {
    morvish::test::PwClient speaker, mic;
    ASSERT_TRUE(speaker.connected() && mic.connected());
    ASSERT_TRUE(speaker.start_player("morvish_test_sink"));
    ASSERT_TRUE(mic.start_player("morvish_mic_input"));

    const uint32_t fps = 30;
    auto r = start(config(true, true, Tracks::Separate));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::this_thread::sleep_for(9s);
    auto system_at = speaker.play_tone(14'400, 0.5f);  // 0.3 s
    ASSERT_TRUE(system_at.has_value());
    std::this_thread::sleep_for(2s);
    auto mic_at = mic.play_tone(14'400, 0.5f);
    ASSERT_TRUE(mic_at.has_value());
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(pipeline_failure(*r), std::nullopt);

    // The first video slot of the full clip, read around the write so that a trim between
    // the two reads is noticed.
    std::string full = home.file("full.mp4");
    int64_t first_slot = -1;
    double length = 0;
    for (int attempt = 0; attempt < 3 && first_slot < 0; ++attempt) {
        int64_t before = snapshot(r->store->video).front()->pts;
        auto written = write_clip(*r->store, full, false, 30);
        ASSERT_TRUE(written.ok()) << written.error().to_string();
        if (snapshot(r->store->video).front()->pts == before) {
            first_slot = before;
            length = *written;
        }
    }
    ASSERT_GE(first_slot, 0);
    std::string short_clip = home.file("short.mp4");
    auto short_len = write_clip(*r->store, short_clip, true, 5);
    ASSERT_TRUE(short_len.ok());

    // A clip starts at a keyframe, and at the right one: the full clip at the oldest the ring
    // keeps, the last at or before 10 s before the newest packet, the short clip at the last
    // at or before its end less 5 s. So the next keyframe of each lies past that point. The
    // encoder counts its keyframe interval in frames, and a busy machine that skips slots
    // stretches it: where the start had to be is read from the clip's own keyframes.
    EXPECT_GE(length, 10.0);
    EXPECT_GE(*short_len, 5.0);
    const auto expect_started_at_the_last_keyframe = [&](const std::string& path, double seconds,
                                                         int64_t before_end) {
        SCOPED_TRACE(path);
        auto probed_clip = morvish::test::probe_file(path);
        ASSERT_FALSE(probed_clip.streams.empty());
        ASSERT_FALSE(probed_clip.streams[0].packets.empty());
        EXPECT_TRUE(probed_clip.streams[0].packets.front().key);
        if (auto next = morvish::test::next_keyframe_slot(probed_clip.streams[0], fps)) {
            EXPECT_GT(*next, std::llround(seconds * fps) - before_end)
                << "the clip could have started at its next keyframe";
        }
    };
    // The ring keeps what lies after its newest packet's slot less 10 s, whose end is one
    // slot later.
    expect_started_at_the_last_keyframe(full, length, 10 * int64_t{fps} + 1);
    expect_started_at_the_last_keyframe(short_clip, *short_len, 5 * int64_t{fps});

    auto probed = morvish::test::probe_file(full);
    EXPECT_EQ(probed.error, "");
    ASSERT_EQ(probed.streams.size(), 3u);
    EXPECT_EQ(probed.streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(probed.streams[1].codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(probed.streams[2].codec, AV_CODEC_ID_AAC);
    EXPECT_NEAR(probed.streams[0].span_seconds(), length, 0.1);

    // Where the picture's clock puts each tone, in clip seconds.
    auto clip_time = [&](int64_t instant) {
        return static_cast<double>(instant - r->start) / 1e7 -
               static_cast<double>(first_slot) / fps;
    };
    double system_expected = clip_time(*system_at);
    double mic_expected = clip_time(*mic_at);
    ASSERT_GT(system_expected, 0.5);

    auto system_heard = tone_onset(full, 1, 0.0, 0.25f);
    ASSERT_TRUE(system_heard.has_value());
    expect_one_period_late(*system_heard, system_expected, fps, "system audio");
    // Separate tracks: the microphone's tone is only in the second one.
    auto mic_heard = tone_onset(full, 2, 0.0, 0.25f);
    ASSERT_TRUE(mic_heard.has_value());
    expect_one_period_late(*mic_heard, mic_expected, fps, "microphone", kLoopbackLead);
    auto system_later = tone_onset(full, 1, system_expected + 0.6, 0.1f);
    EXPECT_FALSE(system_later.has_value()) << *system_later;
}

// The offset at both frame rates, also with every other core busy: a tone into the output and
// one into the microphone at the same instant, a few seconds in, with the microphone's gain
// raising its tone.
struct AvCase {
    uint32_t fps;
    bool loaded;
};
void PrintTo(const AvCase& c, std::ostream* os) {
    *os << c.fps << " fps" << (c.loaded ? ", loaded" : "");
}

class SoundOnThePicture : public RecorderSession, public ::testing::WithParamInterface<AvCase> {
  protected:
    void SetUp() override { start_producer(GetParam().fps); }
};

TEST_P(SoundOnThePicture, SoundIsOnePeriodLate) {
    const uint32_t fps = GetParam().fps;
    std::optional<morvish::test::CpuLoad> load;
    if (GetParam().loaded)  // all cores but one
        load.emplace(std::max(1u, std::thread::hardware_concurrency() - 1));
    morvish::test::PwClient speaker, mic;
    ASSERT_TRUE(speaker.connected() && mic.connected());
    ASSERT_TRUE(speaker.start_player("morvish_test_sink"));
    ASSERT_TRUE(mic.start_player("morvish_mic_input"));

    Config c = config(true, true, Tracks::Separate);
    c.video.fps = fps;
    c.audio.mic_gain_db = 6.0f;  // x 1.995
    auto r = start(c);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::this_thread::sleep_for(2500ms);
    auto system_at = speaker.play_tone(9'600, 0.4f);  // 0.2 s
    auto mic_at = mic.play_tone(9'600, 0.2f);
    ASSERT_TRUE(system_at && mic_at);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pipeline_failure(*r), std::nullopt);

    std::string clip = home.file("av.mp4");
    int64_t first_slot = snapshot(r->store->video).front()->pts;
    ASSERT_TRUE(write_clip(*r->store, clip, false, 30).ok());
    ASSERT_EQ(snapshot(r->store->video).front()->pts, first_slot);  // no trim in 4 s

    auto clip_time = [&](int64_t instant) {
        return static_cast<double>(instant - r->start) / 1e7 -
               static_cast<double>(first_slot) / fps;
    };
    auto system_heard = tone_onset(clip, 1, 0.0, 0.2f);
    auto mic_heard = tone_onset(clip, 2, 0.0, 0.2f);
    ASSERT_TRUE(system_heard && mic_heard);
    expect_one_period_late(*system_heard, clip_time(*system_at), fps, "system audio");
    expect_one_period_late(*mic_heard, clip_time(*mic_at), fps, "microphone", kLoopbackLead);
    EXPECT_NEAR(peak_level(clip, 1, *system_heard, *system_heard + 0.15), 0.4f, 0.03f);
    EXPECT_NEAR(peak_level(clip, 2, *mic_heard, *mic_heard + 0.15), 0.4f, 0.03f);
}

INSTANTIATE_TEST_SUITE_P(Rates, SoundOnThePicture,
                         ::testing::Values(AvCase{30, false}, AvCase{60, false}, AvCase{30, true},
                                           AvCase{60, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.fps) + "fps" +
                                    (info.param.loaded ? "Loaded" : "Idle");
                         });

}  // namespace
