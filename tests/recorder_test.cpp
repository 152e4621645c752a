// Whole recordings in the test session: the real screen capture (test portal backend and
// producer), the GPU video side on the tests' VA driver, and the real audio capture, mixing,
// AAC, packet store and clip writing.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio_support.hpp"
#include "pipeline.hpp"
#include "save.hpp"
#include "save_support.hpp"
#include "support/soft_video.hpp"
#include "support/video_side.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::Producer;

namespace {

// Thread names in the order the recorder holds them.
std::vector<std::string> names(const Recorder& r) {
    std::vector<std::string> out;
    for (const auto& t : r.threads) out.push_back(t.name);
    return out;
}

// Seconds of clip time (on the clip's common timeline, video start = 0) at which the
// audio of stream `index` first reaches `level`, at or after `from`.
std::optional<double> tone_onset(const std::string& path, int index, double from, float level) {
    // Returns nullopt if the file cannot be opened or no sample of stream index reaches level;
    // stream 0 is taken as the video stream whose start time is the clip's zero.
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    avformat_find_stream_info(fmt, nullptr);
    AVStream* vs = fmt->streams[0];
    AVStream* as = fmt->streams[index];
    const AVCodec* dec = avcodec_find_decoder(as->codecpar->codec_id);
    ff::CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), as->codecpar);
    ctx->pkt_timebase = as->time_base;
    avcodec_open2(ctx.get(), dec, nullptr);
    // A video stream without a start time counts as starting at 0.
    double video_zero =
        vs->start_time == AV_NOPTS_VALUE ? 0 : vs->start_time * av_q2d(vs->time_base);
    std::optional<double> onset;
    ff::PacketPtr pkt(av_packet_alloc());
    ff::FramePtr frame(av_frame_alloc());
    // Pulls every frame the decoder has ready; sample i is timed as the frame's timestamp plus i /
    // 48000 s, less the video start, and only the first plane, read as float samples, is checked.
    auto drain = [&] {
        while (!onset && avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            double t0 = frame->best_effort_timestamp * av_q2d(as->time_base) - video_zero;
            const float* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                double t = t0 + i / 48000.0;
                if (t >= from && std::fabs(left[i]) >= level) {
                    onset = t;
                    break;
                }
            }
            av_frame_unref(frame.get());
        }
    };
    // Reading stops once an onset is found; packets of other streams are skipped.
    while (!onset && av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == index) {
            avcodec_send_packet(ctx.get(), pkt.get());
            drain();
        }
        av_packet_unref(pkt.get());
    }
    avformat_close_input(&fmt);
    return onset;
}

class RecorderSession : public ::testing::Test {
  protected:
    // Each test gets its own empty home, used as XDG_CONFIG_HOME while the fixture lives.
    morvish::test::TempDir home;
    morvish::test::ScopedEnv config_home{"XDG_CONFIG_HOME", home.path()};
    // The producer feeds the screen cast at 640 by 360 and 30 fps; SetUp points the test portal at
    // its node.
    std::unique_ptr<Producer> producer;

    void SetUp() override {
        producer = std::make_unique<Producer>(
            std::vector<std::string>{"--size", "640x360", "--rate", "30"});
        morvish::test::configure_test_portal(producer->node());
    }

    // 30 fps, 2 Mbit and a 10 s backlog, with the chosen audio sources and track layout.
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
    // One capture thread per enabled audio source plus a mix thread when any audio is on; separate
    // tracks give one ring per source, mixed tracks one ring, and no audio none.
    const Case cases[] = {
        {false, false, Tracks::Mixed, {"video"}, 0},
        {true, true, Tracks::Separate, {"video", "audio capture", "audio capture", "audio mix"}, 2},
        {true, true, Tracks::Mixed, {"video", "audio capture", "audio capture", "audio mix"}, 1},
        {false, true, Tracks::Separate, {"video", "audio capture", "audio mix"}, 1},
    };
    for (const auto& c : cases) {
        // Each Recorder is dropped at the end of its iteration, which stops it before the next one
        // starts.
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
    // With no audio rings the clip holds only video.
    ASSERT_EQ(probed.streams.size(), 1u);
    EXPECT_EQ(probed.streams[0].codec, AV_CODEC_ID_H264);
}

TEST_F(RecorderSession, EndOfTheCastIsADisplayChange) {
    auto r = start(config(true, false, Tracks::Mixed));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Half a second lets the pipeline run before the cast ends.
    std::this_thread::sleep_for(500ms);
    producer->end();
    ASSERT_TRUE(morvish::test::wait_until([&] { return pipeline_failure(*r).has_value(); }, 10s));
    // Even with system audio on, the failure comes from the video worker, with its prefix.
    EXPECT_EQ(pipeline_failure(*r), "video: the screen cast has ended");
    EXPECT_TRUE(r->display_changed->load());
}

TEST_F(RecorderSession, SaveOutlivesTheRecorder) {
    auto r = start(config(true, true, Tracks::Separate));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(
        morvish::test::wait_until([&] { return snapshot(r->store->video).size() > 60; }, 10s));
    std::string clip = home.file("during-stop.mp4");
    // The copied store pointer keeps the packets alive after the Recorder is gone.
    std::shared_ptr<PacketStore> store = r->store;
    Result<double> saved = Error("not run");
    std::thread save([&, store] { saved = write_clip(*store, clip, false, 30); });
    { Recorder gone = std::move(r).value(); }  // stops and joins while the save waits on audio
    save.join();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    auto probed = morvish::test::probe_file(clip);
    EXPECT_EQ(probed.error, "");
    // Video plus one audio stream for each of the two separate tracks.
    EXPECT_EQ(probed.streams.size(), 3u);
}

// The main road: a backlog of 10 s recorded for about 15 s, a tone played into the output
// and another into the microphone, then a full and a short clip.
TEST_F(RecorderSession, WholeRecordingKeepsSoundInStepWithThePicture) {
    // One client plays into the output the recorder captures, the other into the microphone input.
    morvish::test::PwClient speaker, mic;
    ASSERT_TRUE(speaker.connected() && mic.connected());
    ASSERT_TRUE(speaker.start_player("morvish_test_sink"));
    ASSERT_TRUE(mic.start_player("morvish_mic_input"));

    const uint32_t fps = 30;
    auto r = start(config(true, true, Tracks::Separate));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // 9 s, 2 s and 4 s make about 15 s in all; the tones come roughly 6 and 4 s before the clips
    // are taken, so both fall inside the 10 s backlog.
    std::this_thread::sleep_for(9s);
    // play_tone returns the instant the tone starts, in the same 100 ns ticks as the recorder's
    // start.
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
    // Up to three tries: if the oldest packet in the store changed while the clip was written, the
    // clip may not begin at the pts read before, so the write is repeated.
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

    // The backlog within one GOP (a keyframe every second).
    EXPECT_GE(length, 10.0);
    // The upper bound leaves room for one extra GOP of 1 s, since the clip begins at a keyframe,
    // plus a little.
    EXPECT_LT(length, 11.2);
    EXPECT_GE(*short_len, 5.0);
    EXPECT_LT(*short_len, 6.2);

    auto probed = morvish::test::probe_file(full);
    EXPECT_EQ(probed.error, "");
    ASSERT_EQ(probed.streams.size(), 3u);
    EXPECT_EQ(probed.streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(probed.streams[1].codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(probed.streams[2].codec, AV_CODEC_ID_AAC);
    // The video stream's span agrees with the length write_clip returned to within 0.1 s.
    EXPECT_NEAR(probed.streams[0].span_seconds(), length, 0.1);

    // Where the picture's clock puts each tone, in clip seconds.
    auto clip_time = [&](int64_t instant) {
        return static_cast<double>(instant - r->start) / 1e7 -
               static_cast<double>(first_slot) / fps;
    };
    double system_expected = clip_time(*system_at);
    double mic_expected = clip_time(*mic_at);
    // The system tone must lie well inside the clip, not at its cut edge.
    ASSERT_GT(system_expected, 0.5);

    auto system_heard = tone_onset(full, 1, 0.0, 0.25f);
    ASSERT_TRUE(system_heard.has_value());
    // The system tone must sit within 40 ms of the picture's clock; the microphone check below
    // allows 150 ms.
    EXPECT_NEAR(*system_heard, system_expected, 0.040);
    // Separate tracks: the microphone's tone is only in the second one.
    auto mic_heard = tone_onset(full, 2, 0.0, 0.25f);
    ASSERT_TRUE(mic_heard.has_value());
    EXPECT_NEAR(*mic_heard, mic_expected, 0.150);
    // From 0.6 s after the system tone, which lasts 0.3 s, the first track must stay below 0.1 to
    // the end; that span also covers the microphone tone, so none of it may reach the first track.
    auto system_later = tone_onset(full, 1, system_expected + 0.6, 0.1f);
    EXPECT_FALSE(system_later.has_value()) << *system_later;
}

}  // namespace
