// The mix thread with the real AAC encoder and packet store: block timestamps, the skip
// rule, stopping, encoder failures, and where the rings' samples land in the decoded track.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "audio/mix.hpp"
#include "audio/positioning.hpp"
#include "audio/sources.hpp"
#include "media/ff_status.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/frame_pacing.hpp"
#include "support/aac_decode.hpp"
#include "support/audio_support.hpp"

namespace morvish {
namespace {

using namespace std::chrono_literals;
using morvish::test::decode_left;

constexpr int64_t kStart = 1'000'000'000;  // the audio start instant of the fake clock
constexpr int64_t kCycle = 200'000;        // 20 ms

// The encoder's statistics lines are noise here.
const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

// Time moves only when the mix thread sleeps: by the next planned step, else by 20 ms.
// The stop flag is set during the sleep after the plan runs out (or at step `stop_after`).
class FakeClock {
  public:
    FakeClock(std::vector<int64_t> plan, std::atomic<bool>& stop, size_t stop_after)
        : plan_(std::move(plan)), stop_(stop), stop_after_(stop_after) {}
    MixClock clock() {
        return {[this] { return now_.load(); },
                [this] {
                    size_t i = sleeps_++;
                    now_ += i < plan_.size() ? plan_[i] : kCycle;
                    if (i + 1 >= stop_after_)
                        stop_.store(true);
                }};
    }
    size_t sleeps() const { return sleeps_; }

  private:
    std::vector<int64_t> plan_;
    std::atomic<bool>& stop_;
    size_t stop_after_;
    std::atomic<int64_t> now_{kStart};
    std::atomic<size_t> sleeps_{0};
};

struct Recording {
    std::vector<AudioTrack> tracks;
    std::shared_ptr<PacketStore> store;
    int padding = 0;  // of the first track
};

// Tracks over the given rings (one list per track) with opened encoders and a store that
// has one audio ring per track.
Recording make_recording(std::vector<std::vector<SharedSourceRing>> layout) {
    Recording r;
    std::vector<StreamRing> rings;
    Config config;
    for (auto& sources : layout) {
        auto enc = ff::open_aac_encoder(192'000);
        EXPECT_TRUE(enc);
        auto p = ff::codec_parameters_from_encoder(enc->context.get());
        EXPECT_TRUE(p);
        if (r.tracks.empty())
            r.padding = enc->context->initial_padding;
        rings.push_back(new_audio_ring(std::move(p->parameters), p->time_base, config));
        r.tracks.push_back({std::move(sources), std::move(*enc)});
    }
    r.store = std::make_shared<PacketStore>(std::move(rings), StreamRing());
    return r;
}

// The first frame of each block that the packets of track i came from.
std::vector<int64_t> block_starts(const PacketStore& store, size_t i, int padding) {
    std::vector<int64_t> out;
    for (const auto& p : snapshot(store.audio[i])) out.push_back(p->pts + padding);
    return out;
}

// Blocks of 1024 frames from `from` for `count` blocks.
std::vector<int64_t> blocks(int64_t from, int64_t count) {
    std::vector<int64_t> out;
    for (int64_t k = 0; k < count; ++k) out.push_back(from + k * 1'024);
    return out;
}

// The packet timestamps that the encoder gives blocks stamped `starts` (it derives them
// from its queue of input frames, so a jump in the input shows one packet late).
std::vector<int64_t> encoder_timestamps(const std::vector<int64_t>& starts, int padding) {
    auto enc = ff::open_aac_encoder(192'000);
    EXPECT_TRUE(enc);
    std::vector<float> silence(2'048, 0.0f);
    std::vector<int64_t> out;
    ff::PacketSink sink = [&](ff::PacketPtr p) { out.push_back(p->pts + padding); };
    for (int64_t s : starts) EXPECT_TRUE(ff::encode_audio(*enc, s, silence, sink));
    return out;
}

void run_mix(Recording& r, FakeClock& fake, std::atomic<bool>& stop,
             std::shared_ptr<FailureSlot> failure = std::make_shared<FailureSlot>()) {
    auto flag = std::shared_ptr<std::atomic<bool>>(&stop, [](std::atomic<bool>*) {});
    MixClock clock = fake.clock();
    std::thread t(audio_mix_thread, std::move(r.tracks), r.store, flag, failure, kStart,
                  std::cref(clock));
    t.join();
}

TEST(MixThread, BlockTimestampsAndTheSkipRule) {
    struct Case {
        const char* name;
        std::vector<int64_t> plan;
        std::vector<std::string> warnings;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        // 150 ms behind: frame 103,200 gives a target of 96,000, caught up block by block.
        {"96000 behind is caught up", {21'500'000}, {}, blocks(0, 93)},
        // One frame more is skipped; mixing resumes at the target.
        {"96001 behind is skipped",
         [] {
             std::vector<int64_t> p{21'500'209};
             p.insert(p.end(), 10, kCycle);
             return p;
         }(),
         {"audio: 2 s skipped"},
         blocks(96'001, 9)},
        // After a second of normal cycles, a 3 s stall: one line, then on from the new target.
        {"a 3 s stall",
         [] {
             std::vector<int64_t> p(50, kCycle);
             p.push_back(30'000'000);
             p.insert(p.end(), 10, kCycle);
             return p;
         }(),
         {"audio: 3 s skipped"},
         [] {
             auto b = blocks(0, 39);
             auto after = blocks(184'800, 9);  // 184,800 + 10 cycles of 960 frames
             b.insert(b.end(), after.begin(), after.end());
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogRecorder log;
        std::atomic<bool> stop{false};
        FakeClock fake(c.plan, stop, c.plan.size());
        Recording r = make_recording({{new_source_ring(1.0f)}});
        run_mix(r, fake, stop);
        EXPECT_EQ(fake.sleeps(), c.plan.size());  // no cycle after the stop flag
        EXPECT_EQ(log.texts("WARN", "morvish::audio"), c.warnings);
        auto got = block_starts(*r.store, 0, r.padding);
        EXPECT_EQ(got, encoder_timestamps(c.want, r.padding));
        EXPECT_GE(got.size() + 2, c.want.size());
    }
}

TEST(MixThread, StopBeforeTheFirstCycleEncodesNothing) {
    std::atomic<bool> stop{true};
    FakeClock fake({}, stop, 1);
    Recording r = make_recording({{new_source_ring(1.0f)}});
    run_mix(r, fake, stop);
    EXPECT_EQ(fake.sleeps(), 0u);
    EXPECT_TRUE(snapshot(r.store->audio[0]).empty());
}

TEST(MixThread, EncoderFailureEndsTheThreadAndIsTheFirstFailureOnly) {
    for (bool already_failed : {false, true}) {
        SCOPED_TRACE(already_failed);
        std::atomic<bool> stop{false};
        FakeClock fake({}, stop, 1'000'000);  // never stops by itself
        Recording r = make_recording({{new_source_ring(1.0f)}, {new_source_ring(1.0f)}});
        // A frame without buffers cannot be made writable: every block of track 1 fails.
        r.tracks[1].encoder.frame.reset(av_frame_alloc());
        auto failure = std::make_shared<FailureSlot>();
        if (already_failed)
            failure->set("video: first");
        run_mix(r, fake, stop, failure);
        auto text = failure->get();
        ASSERT_TRUE(text);
        if (already_failed) {
            EXPECT_EQ(*text, "video: first");
        } else {
            EXPECT_EQ(text->rfind("audio: av_frame_make_writable: ", 0), 0u) << *text;
        }
        // It failed on the first block: track 0 got that block, track 1 nothing.
        EXPECT_LE(snapshot(r.store->audio[0]).size(), 1u);
        EXPECT_TRUE(snapshot(r.store->audio[1]).empty());
    }
}

TEST(MixThread, StoreWithoutAudioRingsOnlyAdvances) {
    std::atomic<bool> stop{false};
    FakeClock fake({21'500'000}, stop, 1);
    Recording r = make_recording({{new_source_ring(1.0f)}});
    auto ring = r.tracks[0].sources[0];
    ring->ring.samples.push_back(std::vector<float>(2'048, 0.5f));
    r.store = std::make_shared<PacketStore>(std::vector<StreamRing>{}, StreamRing());
    run_mix(r, fake, stop);
    // Nothing was mixed, so the ring was not drained.
    EXPECT_EQ(ring->ring.samples.size(), 2'048u);
}

// A 1 kHz burst of `frames` frames at `amplitude`, as interleaved stereo.
std::vector<float> burst(int64_t frames, float amplitude) {
    std::vector<float> s(size_t(2 * frames));
    for (int64_t i = 0; i < frames; ++i) {
        s[size_t(2 * i)] = s[size_t(2 * i + 1)] =
            amplitude * float(std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
    }
    return s;
}

// The first frame at or after `from` whose magnitude exceeds `level`.
int64_t onset(const std::vector<float>& s, int64_t from, float level) {
    for (size_t k = size_t(from); k < s.size(); ++k) {
        if (std::fabs(s[k]) > level)
            return int64_t(k);
    }
    return -1;
}

TEST(MixThread, MixedTrackCarriesEachSourceAtItsFramesWithItsGain) {
    auto system = new_source_ring(1.0f);
    auto mic = new_source_ring(mic_gain(20.0f));
    {
        // System audio: a burst at frame 48,000; microphone: a burst at 96,000, 20 dB down.
        push_samples(system->ring, 48'000, burst(4'800, 0.5f));
        push_samples(mic->ring, 96'000, burst(4'800, 0.05f));
    }
    std::atomic<bool> stop{false};
    FakeClock fake(std::vector<int64_t>(150, kCycle), stop, 150);  // 3 s
    Recording r = make_recording({{system, mic}});
    run_mix(r, fake, stop);

    auto left = decode_left(r.store->audio[0]);
    ASSERT_GT(left.size(), 110'000u);
    EXPECT_NEAR(double(onset(left, 0, 0.1f)), 48'000.0, 64.0);
    EXPECT_NEAR(double(onset(left, 60'000, 0.1f)), 96'000.0, 64.0);
    float peak = 0;
    for (size_t k = 97'000; k < 100'000; ++k) peak = std::max(peak, std::fabs(left[k]));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
    EXPECT_LT(std::fabs(left[70'000]), 0.01f);  // silence between the bursts
}

// Real time and real threads: a writer pushes 1024-frame buffers as a capture would while
// the mix drains the ring; stopping ends the mix within a cycle.
TEST(MixThread, RunsAgainstALiveCaptureAndStopsPromptly) {
    auto ring = new_source_ring(1.0f);
    Recording r = make_recording({{ring}});
    const int64_t audio_start = monotonic_ticks();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto failure = std::make_shared<FailureSlot>();
    std::thread writer([&] {
        ProcessingState state;
        state.ring = ring;
        state.audio_start = audio_start;
        auto buffer = burst(1'024, 0.3f);
        for (int64_t n = 0; !stop->load(); n += 1'024) {
            int64_t due = audio_start + frames_to_ticks(n + 1'024);
            while (monotonic_ticks() < due && !stop->load()) std::this_thread::sleep_for(1ms);
            process_samples(state, buffer.data(), 1'024,
                            monotonic_ticks() - frames_to_ticks(1'024));
        }
    });
    std::thread mix(audio_mix_thread, std::move(r.tracks), r.store, stop, failure, audio_start,
                    std::cref(real_mix_clock()));
    std::this_thread::sleep_for(600ms);
    auto t0 = std::chrono::steady_clock::now();
    stop->store(true);
    mix.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 80ms * test::kSlowdown);
    writer.join();
    EXPECT_FALSE(failure->get());
    auto starts = block_starts(*r.store, 0, r.padding);
    ASSERT_GE(starts.size(), 8u);  // about (600 - 150) ms of blocks, 19 on an idle machine
    for (size_t i = 1; i < starts.size(); ++i) ASSERT_EQ(starts[i] - starts[i - 1], 1'024);
    EXPECT_EQ(starts.front(), 0);
}

}  // namespace
}  // namespace morvish
