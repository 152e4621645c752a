// The audio side's arithmetic: the frame clock, sources and tracks, where captured samples
// land in a ring, what the denoiser emits where, the voice gate's timing, and the mixer.
#include <cmath>
#include <deque>
#include <numeric>

#include <gtest/gtest.h>

#include "audio/capture_stream.hpp"
#include "audio/devices.hpp"
#include "audio/mix.hpp"
#include "audio/positioning.hpp"
#include "audio/sources.hpp"

namespace morvish {
namespace {

// ---- Frame clock, sources, tracks ----

TEST(FrameClock, IndicesAndDurations) {
    // Ten million ticks make 48,000 frames, so frame_index scales the tick difference from the
    // origin (second argument) by 48,000/10,000,000 and truncates.
    EXPECT_EQ(frame_index(10'000'000, 0), 48'000);
    EXPECT_EQ(frame_index(1'000, 0), 4);   // 4.8 truncated
    EXPECT_EQ(frame_index(0, 1'000), -4);  // toward zero, not down
    // 208 ticks after the origin is 0.998 frames, so it is still frame 0.
    EXPECT_EQ(frame_index(5'000'208, 5'000'000), 0);
    // Converting back also truncates: 1,024 × 10,000,000 / 48,000 is 213,333.3, giving 213,333.
    // That tick count maps back to frame 1,023, not 1,024.
    EXPECT_EQ(frames_to_ticks(1'024), 213'333);
    // 480,000 frames divide evenly, so no remainder is lost.
    EXPECT_EQ(frames_to_ticks(480'000), 100'000'000);
}

// mic_gain turns decibels into an amplitude factor of 10 to the power dB/20, so +20 dB gives 10
// and −40 dB gives 0.01.
TEST(FrameClock, MicrophoneGain) {
    // 0 dB is compared exactly, so the factor must come out as exactly 1.
    EXPECT_EQ(mic_gain(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(mic_gain(20.0f), 10.0f);
    EXPECT_FLOAT_EQ(mic_gain(-40.0f), 0.01f);
}

// With both inputs left enabled, the system source comes first and the microphone second, each
// with its own fresh ring.
TEST(AudioSources, BuiltFromTheConfigurationInOrder) {
    Audio audio;
    audio.mic_device = "USB";
    audio.mic_noise_reduction = NoiseReduction::High;
    audio.mic_gain_db = 20.0f;
    auto both = make_audio_sources(audio);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].kind, SourceKind::system());
    // The system ring gets unity gain, while the microphone's gain is mic_gain_db passed through
    // mic_gain.
    EXPECT_EQ(both[0].ring->ring.gain, 1.0f);
    EXPECT_EQ(both[1].kind, SourceKind::microphone("USB", NoiseReduction::High));
    EXPECT_FLOAT_EQ(both[1].ring->ring.gain, 10.0f);
    // The two sources must not share a ring pointer, since each source's samples go to its own
    // ring.
    EXPECT_NE(both[0].ring, both[1].ring);
    for (const auto& s : both) {
        EXPECT_EQ(s.ring->ring.pos, 0);
        EXPECT_TRUE(s.ring->ring.samples.empty());
    }

    audio.system = false;
    audio.mic = false;
    // Disabling both inputs yields an empty list rather than an error.
    EXPECT_TRUE(make_audio_sources(audio).empty());
    audio.mic = true;
    auto mic_only = make_audio_sources(audio);
    ASSERT_EQ(mic_only.size(), 1u);
    // With only the microphone enabled, it becomes the sole source at index 0.
    EXPECT_TRUE(mic_only[0].kind.mic());
}

// track_layout returns, for each track, the indices of the sources it carries. Mixed puts every
// source in one track, Separate gives each source its own, and zero sources give no tracks in
// either mode.
TEST(AudioTracks, LayoutOfMixedAndSeparate) {
    using L = std::vector<std::vector<size_t>>;
    EXPECT_EQ(track_layout(0, Tracks::Mixed), L{});
    EXPECT_EQ(track_layout(0, Tracks::Separate), L{});
    EXPECT_EQ(track_layout(2, Tracks::Mixed), (L{{0, 1}}));
    EXPECT_EQ(track_layout(2, Tracks::Separate), (L{{0}, {1}}));
    EXPECT_EQ(track_layout(1, Tracks::Separate), (L{{0}}));
}

// make_audio_tracks returns a result that can fail. Each track holds the same shared ring pointers
// as the sources it was built from.
TEST(AudioTracks, EachTrackHoldsItsRingsAndAnOpenEncoder) {
    Audio audio;
    audio.tracks = Tracks::Separate;
    auto sources = make_audio_sources(audio);
    auto tracks = make_audio_tracks(sources, audio);
    ASSERT_TRUE(tracks) << tracks.error().to_string();
    ASSERT_EQ(tracks->size(), 2u);
    EXPECT_EQ((*tracks)[0].sources, std::vector<SharedSourceRing>{sources[0].ring});
    EXPECT_EQ((*tracks)[1].sources, std::vector<SharedSourceRing>{sources[1].ring});
    // The encoder is opened at a 192,000 bit rate and reports 1,024-frame blocks.
    EXPECT_EQ((*tracks)[0].encoder.context->bit_rate, 192'000);
    EXPECT_EQ((*tracks)[0].encoder.frame_size(), 1024);

    audio.tracks = Tracks::Mixed;
    auto mixed = make_audio_tracks(sources, audio);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->size(), 1u);
    // In Mixed mode the one track lists both rings in source order.
    EXPECT_EQ((*mixed)[0].sources,
              (std::vector<SharedSourceRing>{sources[0].ring, sources[1].ring}));
}

// ---- The sample queue behind a ring ----

TEST(SampleQueue, KeepsOrderAcrossTheWrapAndStopsGrowing) {
    // The queue is checked against a std::deque model that receives exactly the same pushes and
    // pops.
    SampleQueue q;
    std::deque<float> model;
    float next = 0;
    size_t capacity_after_warmup = 0;
    for (int round = 0; round < 200; ++round) {
        // Chunk sizes cycle from 1,000 to 2,800 samples, so the wrap is crossed at varying points.
        std::vector<float> chunk(1'000 + size_t(round % 7) * 300);
        for (auto& v : chunk) v = next++;
        q.push_back(chunk);
        model.insert(model.end(), chunk.begin(), chunk.end());
        // Every fifth round appends 64 zeros through push_zeros, which must stay in order with the
        // data around them.
        if (round % 5 == 0) {
            q.push_zeros(64);
            model.insert(model.end(), 64, 0.0f);
        }
        // Drained like a ring: down to a working size that varies a little.
        size_t keep = 12'000 + size_t(round % 3) * 1'000;
        // Nothing is dropped while the model is at or under keep, so after each drop the queue
        // holds at most 12,000 to 14,000 samples.
        size_t drop = model.size() > keep ? model.size() - keep : 0;
        q.pop_front(drop);
        model.erase(model.begin(), model.begin() + long(drop));
        // Capacity recorded once growth has settled must equal the final capacity, so bounded push
        // and pop must not keep reallocating.
        if (round == 100)
            capacity_after_warmup = q.capacity();
    }
    ASSERT_EQ(q.size(), model.size());
    EXPECT_EQ(q.to_vector(), std::vector<float>(model.begin(), model.end()));
    EXPECT_EQ(q.capacity(), capacity_after_warmup);
    // Popping more than the queue holds empties it rather than failing.
    q.pop_front(q.size() + 10);
    EXPECT_TRUE(q.empty());
}

// ---- Positioning of a push ----

struct PushCase {
    const char* name;
    // Frame of the ring's first queued sample before the push; samples are stereo, two per frame.
    int64_t ring_pos;
    size_t ring_frames;  // frames queued before the push (each sample -1)
    int64_t start;       // first frame of the pushed samples
    size_t frames;       // frames pushed (samples 1, 2, 3, ...)
    int64_t want_pos;
    // Samples, not frames, in the ring after the push.
    size_t want_samples;
    int64_t want_first_new;  // frame at which the first kept new sample lands, -1 for none
    size_t want_zeros;       // zero samples in the ring
};

// Rules traced by these cases: a gap or overlap of up to 96 frames is ignored and the data
// appended. From 97 frames, a gap is filled with two zeros per frame, and an overlap drops two
// samples per frame from the front of the new data. A gap of 480,000 frames resets the ring to
// start at the push. At most the newest 960,000 samples are kept, and pos advances by the frames
// dropped.
TEST(PushSamples, GapsOverlapsResetsAndTheCap) {
    // Worked cap case: 1,000 frames at 0 plus a gap of 479,999 gives 2,000 + 959,998 zeros + 2,048
    // new = 964,046 samples. Cutting to 960,000 drops 4,046 samples (2,023 frames), leaving pos
    // 2,023 and 957,952 zeros. An empty ring facing a gap of 1,000 or 2,000 frames simply moves
    // pos to the push's start.
    const PushCase cases[] = {
        {"into an empty ring at its pos", 0, 0, 0, 1'024, 0, 2'048, 0, 0},
        {"empty ring, small gap placed exactly", 100, 0, 1'100, 1'024, 1'100, 2'048, 1'100, 0},
        {"empty ring, overlap within the jitter appended at pos", 100, 0, 4, 1'024, 100, 2'048, 100,
         0},
        {"empty ring, overlap of 100 trimmed", 100, 0, 0, 1'024, 100, 1'848, 100, 0},
        {"empty ring, larger gap resets", 100, 0, 2'100, 1'024, 2'100, 2'048, 2'100, 0},
        {"contiguous", 0, 1'000, 1'000, 1'024, 0, 4'048, 1'000, 0},
        {"gap of 96 ignored", 0, 1'000, 1'096, 1'024, 0, 4'048, 1'000, 0},
        {"gap of 97 filled", 0, 1'000, 1'097, 1'024, 0, 4'242, 1'097, 194},
        {"a lost cycle filled", 0, 1'000, 2'024, 1'024, 0, 6'096, 2'024, 2'048},
        {"gap of 1921 filled", 0, 1'000, 2'921, 1'024, 0, 7'890, 2'921, 3'842},
        {"gap of 479999 filled, then capped", 0, 1'000, 480'999, 1'024, 2'023, 960'000, 480'999,
         957'952},
        {"gap of 480000 resets", 0, 1'000, 481'000, 1'024, 481'000, 2'048, 481'000, 0},
        {"overlap of 96 ignored", 0, 3'000, 2'904, 1'024, 0, 8'048, 3'000, 0},
        {"overlap of 97 drops 194 samples", 0, 3'000, 2'903, 1'024, 0, 7'854, 3'000, 0},
        {"overlap of 1920 drops 3840 samples", 0, 3'000, 1'080, 2'048, 0, 6'256, 3'000, 0},
        {"overlap of 2000 drops 4000 samples", 0, 3'000, 1'000, 2'048, 0, 6'096, 3'000, 0},
        {"overlap beyond the new data", 0, 6'000, 1'000, 1'024, 0, 12'000, -1, 0},
        {"cap keeps the newest 960000", 0, 479'500, 479'500, 2'048, 1'548, 960'000, 479'500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceRing ring;
        ring.pos = c.ring_pos;
        // Old contents are all −1 and new ones count up from 1, so zeros can only come from gap
        // filling, and the first positive value is the first kept new sample.
        ring.samples.push_back(std::vector<float>(2 * c.ring_frames, -1.0f));
        std::vector<float> fresh(2 * c.frames);
        std::iota(fresh.begin(), fresh.end(), 1.0f);
        push_samples(ring, c.start, fresh);

        EXPECT_EQ(ring.pos, c.want_pos);
        ASSERT_EQ(ring.samples.size(), c.want_samples);
        auto all = ring.samples.to_vector();
        EXPECT_EQ(size_t(std::count(all.begin(), all.end(), 0.0f)), c.want_zeros);
        auto first_new = std::find_if(all.begin(), all.end(), [](float v) { return v > 0; });
        if (c.want_first_new < 0) {
            EXPECT_EQ(first_new, all.end());
        } else {
            ASSERT_NE(first_new, all.end());
            // A sample's frame is pos plus its sample index halved, since each frame holds two
            // samples.
            EXPECT_EQ(ring.pos + (first_new - all.begin()) / 2, c.want_first_new);
            // What is kept of the new samples is their tail, in order, up to the ring's end.
            EXPECT_EQ(all.back(), float(2 * c.frames));
            // If the kept new samples are contiguous and in order, the first one's value plus
            // their count minus one equals the last.
            EXPECT_EQ(*first_new + float(all.end() - first_new) - 1, all.back());
        }
    }
}

// Contiguous pushes without a drain only hit the cap. Of 600 × 1,024 = 614,400 frames, the newest
// 480,000 remain, so pos is 134,400.
TEST(PushSamples, UndrainedRingKeepsItsNewest960000Samples) {
    SourceRing ring;
    std::vector<float> buffer(2'048);
    float n = 0;
    for (int i = 0; i < 600; ++i) {  // 12.8 s of 1024-frame buffers, contiguous
        for (auto& v : buffer) v = n++;
        push_samples(ring, int64_t(i) * 1'024, buffer);
    }
    EXPECT_EQ(ring.samples.size(), kRingMaxSamples);
    EXPECT_EQ(ring.pos, 600 * 1'024 - 480'000);
    // Each sample's value equals its overall index, so the first kept sample must be 2 × pos.
    EXPECT_EQ(ring.samples[0], float(2 * ring.pos));
}

// ---- Capture instant ----

TEST(CaptureInstant, FromStreamTimingElseTheClock) {
    struct Case {
        const char* name;
        // From the cases, the values are the stream's now, a delay, and the delay's unit as a
        // numerator over a denominator in seconds.
        std::optional<StreamTiming> timing;
        int64_t want;
    };
    const int64_t clock = 50'000'000;
    const int64_t dur = 213'333;  // 1024 frames
    // Worked case: now 3,000,000,000 becomes 30,000,000 ticks. A delay of 1,024 at 1/48,000 is
    // 213,333 ticks, and the buffer's own 1,024 frames are another 213,333, giving 29,573,334. A
    // delay of 512 at 2/48,000 is the same delay. A negative delay counts as zero. A now of 0, a
    // zero denominator or no timing all fall back to the clock minus the buffer's duration.
    const Case cases[] = {
        {"timing", StreamTiming{3'000'000'000, 1'024, 1, 48'000}, 30'000'000 - 213'333 - dur},
        {"negative delay counts as none", StreamTiming{3'000'000'000, -5, 1, 48'000},
         30'000'000 - dur},
        {"rate of another unit", StreamTiming{3'000'000'000, 512, 2, 48'000},
         30'000'000 - 213'333 - dur},
        {"now of 0", StreamTiming{0, 1'024, 1, 48'000}, clock - dur},
        {"zero denominator", StreamTiming{3'000'000'000, 1'024, 1, 0}, clock - dur},
        {"no timing", std::nullopt, clock - dur},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_instant(c.timing, 1'024, clock), c.want);
    }
}

// Without a denoiser, process_samples takes the given instant as the buffer's first frame, counted
// from audio_start, and pushes the whole buffer there.
TEST(ProcessSamples, WithoutDenoiserTheBufferGoesToItsFrame) {
    ProcessingState state;
    state.ring = new_source_ring(1.0f);
    state.audio_start = 1'000'000;
    std::vector<float> buffer(2'048, 0.25f);
    // frames_to_ticks(96,000) is exactly 20,000,000. The extra tick only matters for counts that
    // truncate, as in the second ProcessSamples test.
    const int64_t t = state.audio_start + frames_to_ticks(96'000) + 1;
    process_samples(state, buffer.data(), 1'024, t);
    EXPECT_EQ(state.ring->ring.pos, 96'000);
    EXPECT_EQ(state.ring->ring.samples.size(), 2'048u);
    // 1,024 stereo frames fill 2,048 samples, and the last one carries the input value at gain 1.
    EXPECT_EQ(state.ring->ring.samples[2'047], 0.25f);
}

// ---- Denoiser and gate ----

// A stand-in suppressor: output = input, probabilities taken from a script (0 after it).
class ScriptedSuppressor final : public NoiseSuppressor {
  public:
    explicit ScriptedSuppressor(std::vector<float> p, int* calls = nullptr)
        : script_(std::move(p)), calls_(calls) {}
    // Frames are fixed at kSuppressorFrame samples, which the denoiser tests below take as 480
    // frames.
    float process_frame(std::span<const float, kSuppressorFrame> in,
                        std::span<float, kSuppressorFrame> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        if (calls_)
            ++*calls_;
        // Each frame consumes one script entry in order; once the script runs out, every frame
        // reports probability 0.
        return next_ < script_.size() ? script_[next_++] : 0.0f;
    }

  private:
    std::vector<float> script_;
    size_t next_ = 0;
    // calls_ is not owned; when set, it must outlive the suppressor.
    int* calls_;
};

// Builds a microphone Denoiser at the given level, whose suppressor echoes its input and reports
// the script's probabilities.
Denoiser scripted_denoiser(NoiseReduction level, std::vector<float> script = {}) {
    auto kind = SourceKind::microphone("", level);
    auto d = make_denoiser(kind, [&]() -> Result<std::unique_ptr<NoiseSuppressor>> {
        return std::unique_ptr<NoiseSuppressor>(std::make_unique<ScriptedSuppressor>(script));
    });
    // make_denoiser yields a result holding an optional Denoiser; both must be set for a denoising
    // level.
    EXPECT_TRUE(d && d->has_value());
    return std::move(**d);
}

TEST(DenoiserChoice, ByNoiseReductionLevel) {
    struct Case {
        SourceKind kind;
        bool denoise;
        std::optional<float> gate;
    };
    const Case cases[] = {
        {SourceKind::system(), false, std::nullopt},
        {SourceKind::microphone("x", NoiseReduction::Off), false, std::nullopt},
        {SourceKind::microphone("x", NoiseReduction::Low), true, std::nullopt},
        {SourceKind::microphone("x", NoiseReduction::Medium), true, 0.5f},
        {SourceKind::microphone("x", NoiseReduction::High), true, 0.6f},
        {SourceKind::microphone("x", NoiseReduction::Max), true, 0.7f},
    };
    int made = 0;
    // made counts how many times make_denoiser asks the factory for a suppressor.
    SuppressorFactory factory = [&]() -> Result<std::unique_ptr<NoiseSuppressor>> {
        ++made;
        return std::unique_ptr<NoiseSuppressor>(
            std::make_unique<ScriptedSuppressor>(std::vector<float>{}));
    };
    for (const auto& c : cases) {
        auto choice = denoiser_choice(c.kind);
        EXPECT_EQ(choice.denoise, c.denoise);
        EXPECT_EQ(choice.gate_threshold, c.gate);
        auto d = make_denoiser(c.kind, factory);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->has_value(), c.denoise);
        if (d->has_value()) {
            EXPECT_EQ((*d)->gate.has_value(), c.gate.has_value());
        }
    }
    // Only Low, Medium, High and Max build a suppressor; the system source and Off never call the
    // factory.
    EXPECT_EQ(made, 4);

    // A failing factory's error comes back from make_denoiser as its error, not as an empty
    // optional.
    SuppressorFactory failing = []() -> Result<std::unique_ptr<NoiseSuppressor>> {
        return Error("no suppressor");
    };
    auto none = make_denoiser(SourceKind::microphone("", NoiseReduction::Low), failing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "no suppressor");
}

TEST(Denoiser, UngatedOutputSitsOneFrameBeforeItsInput) {
    Denoiser d = scripted_denoiser(NoiseReduction::Low);
    // Left and right differ: the suppressor hears their mean at 16-bit scale.
    std::vector<float> buffer(2'048);
    // Left rises as j/2048 while right stays 0, so frame j's mean is j/4096, the value expected on
    // both output channels.
    for (size_t j = 0; j < 1'024; ++j) {
        buffer[2 * j] = float(j) / 2048.0f;
        buffer[2 * j + 1] = 0.0f;
    }
    int64_t at = denoise(d, buffer.data(), 1'024, 10'000);
    // The first 480 frames prime the suppressor; the next 480 come out; 64 wait.
    EXPECT_EQ(at, 10'000);
    // 960 samples are 480 stereo frames.
    ASSERT_EQ(d.out.size(), 960u);
    EXPECT_EQ(d.frame.size(), 64u);
    for (size_t k = 0; k < 480; ++k) {
        // Output frame k is input frame 480 + k, yet it is placed at 10,000, the buffer's start:
        // each output frame lands one 480-frame step before the input it came from.
        float want = float(480 + k) / 4096.0f;
        ASSERT_FLOAT_EQ(d.out[2 * k], want) << k;
        ASSERT_FLOAT_EQ(d.out[2 * k + 1], want) << k;
    }
    // The next buffer continues exactly where the last output ended.
    at = denoise(d, buffer.data(), 1'024, 11'024);
    // The second buffer starts at 11,024, right after the first, and its output begins at 10,480,
    // right after the 480 frames already emitted.
    EXPECT_EQ(at, 10'480);
    EXPECT_EQ(d.out.size(), 2u * 960);  // (64 + 1024) / 480 = 2 frames, 128 wait
    EXPECT_EQ(d.frame.size(), 128u);
    // A buffer too short to finish a frame emits nothing.
    at = denoise(d, buffer.data(), 100, 12'048);
    // d.out holds only the latest call's output; 128 + 100 = 228 waiting frames are still short of
    // 480.
    EXPECT_TRUE(d.out.empty());
}

// One buffer per 480-frame input F_k at frame 480k; all inputs at full scale 0.5.
struct GateRun {
    std::vector<int64_t> positions;          // per buffer, the returned first frame
    std::vector<std::vector<float>> frames;  // per buffer, the left channel emitted
};

// Each 480-frame buffer completes exactly one suppressor frame. Each call's returned frame and
// left channel are recorded, after checking that the right channel matches.
GateRun run_gate(NoiseReduction level, std::vector<float> script, int inputs) {
    Denoiser d = scripted_denoiser(level, std::move(script));
    std::vector<float> buffer(960, 0.5f);
    GateRun run;
    for (int k = 0; k < inputs; ++k) {
        run.positions.push_back(denoise(d, buffer.data(), 480, int64_t(k) * 480));
        std::vector<float> left;
        for (size_t i = 0; i < d.out.size(); i += 2) {
            EXPECT_EQ(d.out[i], d.out[i + 1]);
            left.push_back(d.out[i]);
        }
        run.frames.push_back(std::move(left));
    }
    return run;
}

TEST(VoiceGate, OpensTwoFramesEarlyAndHoldsFor23Steps) {
    // F0 primes, F1 and F2 wait; F5's probability equals the threshold.
    std::vector<float> script(40, 0.1f);
    // F5 reports exactly Medium's threshold of 0.5, which is enough to open the gate.
    script[5] = 0.5f;
    GateRun run = run_gate(NoiseReduction::Medium, script, 32);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(run.frames[size_t(k)].empty()) << k;
    for (int k = 3; k < 32; ++k) {
        SCOPED_TRACE(k);
        const auto& f = run.frames[size_t(k)];
        ASSERT_EQ(f.size(), 480u);
        // The buffer of F_k emits F_(k-2), placed 480 frames before F_(k-2)'s input.
        EXPECT_EQ(run.positions[size_t(k)], int64_t(k - 3) * 480);
        // Index of the input frame whose output this buffer carries.
        const int emitted = k - 2;
        // Output is silent outside the open span: everything before F3 and after F26.
        if (emitted < 3 || emitted > 26) {
            EXPECT_EQ(f.front(), 0.0f);
            EXPECT_EQ(f.back(), 0.0f);
        } else if (emitted == 3) {  // ramps up over the frame
            // The opening ramp rises linearly: sample i is 0.5 × (i + 1)/480, so sample 239 is
            // 0.25 and the last is 0.5.
            EXPECT_NEAR(f.front(), 0.5f / 480, 1e-6);
            EXPECT_NEAR(f[239], 0.25f, 1e-4);
            EXPECT_NEAR(f.back(), 0.5f, 1e-4);
        } else if (emitted == 26) {  // ramps down after 23 open steps (F3 to F25)
            // The closing ramp mirrors it, starting at 0.5 × 479/480 and falling to 0.
            EXPECT_NEAR(f.front(), 0.5f * 479 / 480, 1e-4);
            EXPECT_NEAR(f.back(), 0.0f, 1e-4);
        } else {
            EXPECT_EQ(f.front(), 0.5f);
            EXPECT_EQ(f.back(), 0.5f);
        }
    }
}

TEST(VoiceGate, ThresholdsOfEachLevel) {
    struct Case {
        NoiseReduction level;
        float probability;
        bool opens;
    };
    const Case cases[] = {
        {NoiseReduction::Medium, 0.5f, true}, {NoiseReduction::Medium, 0.4999f, false},
        {NoiseReduction::High, 0.6f, true},   {NoiseReduction::High, 0.599f, false},
        {NoiseReduction::Max, 0.7f, true},    {NoiseReduction::Max, 0.699f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probability);
        std::vector<float> script(12, 0.0f);
        // This puts voice at F4; buffers 3 to 9 emit F1 through F7, so an opening falls within the
        // run.
        script[4] = c.probability;
        GateRun run = run_gate(c.level, script, 10);
        float loudest = 0;
        for (const auto& f : run.frames) {
            for (float v : f) loudest = std::max(loudest, v);
        }
        // An opened gate reaches the full 0.5 at the end of its ramp, while closed output stays 0,
        // so 0.4 separates the two.
        EXPECT_EQ(loudest > 0.4f, c.opens);
    }
}

TEST(VoiceGate, BuffersSplitAnywhereEmitTheSameSamplesAtTheSameFrames) {
    std::vector<float> script(60, 0.0f);
    // F10 to F13 report 0.9, above High's 0.6, so the gate opens and closes inside the run,
    // covering both ramps.
    for (int k = 10; k < 14; ++k) script[size_t(k)] = 0.9f;
    std::vector<float> input(2 * 480 * 50);
    for (size_t j = 0; j < input.size() / 2; ++j) {
        input[2 * j] = input[2 * j + 1] = std::sin(float(j) * 0.05f) * 0.3f;
    }
    // Each emission must begin exactly where the previous one ended, the first at frame 0.
    auto run_with = [&](size_t step) {
        Denoiser d = scripted_denoiser(NoiseReduction::High, script);
        std::vector<float> emitted;
        for (size_t j = 0; j < input.size() / 2; j += step) {
            // The last buffer may be shorter than step.
            size_t n = std::min(step, input.size() / 2 - j);
            int64_t at = denoise(d, input.data() + 2 * j, n, int64_t(j));
            if (d.out.empty())
                continue;
            // Each call's returned frame must equal the count of frames emitted so far.
            EXPECT_EQ(at, int64_t(emitted.size() / 2)) << "buffer at " << j;
            emitted.insert(emitted.end(), d.out.begin(), d.out.end());
        }
        return emitted;
    };
    auto reference = run_with(480);
    ASSERT_EQ(reference.size(), 47u * 960);  // 50 inputs: one primes, two still wait
    // These step sizes split suppressor frames at different points. Each run is compared only over
    // its common prefix with the reference, and that prefix must exceed 45 frames.
    for (size_t step : {1024u, 333u, 2048u, 97u}) {
        SCOPED_TRACE(step);
        auto other = run_with(step);
        size_t common = std::min(other.size(), reference.size());
        EXPECT_GT(common, 45u * 960);
        // Equality is exact, so the gate's ramps and placement must not depend on how the input is
        // cut into buffers.
        EXPECT_TRUE(std::equal(other.begin(), other.begin() + long(common), reference.begin()));
    }
}

TEST(ProcessSamples, DenoisedMicrophoneIsPushedAtItsEmissionFrame) {
    ProcessingState state;
    state.ring = new_source_ring(1.0f);
    // With a denoiser, the ring receives the denoiser's output at the frame denoise returns.
    state.denoiser = scripted_denoiser(NoiseReduction::Low);
    std::vector<float> buffer(2'048, 0.5f);
    // First buffer at frame 4800: 480 frames prime, 480 come out at frame 4800.
    process_samples(state, buffer.data(), 1'024, frames_to_ticks(4'800) + 1);
    EXPECT_EQ(state.ring->ring.pos, 4'800);
    // Only 480 frames (960 samples) reach the ring; 64 frames wait in the denoiser.
    EXPECT_EQ(state.ring->ring.samples.size(), 960u);
    // A buffer that finishes no frame pushes nothing.
    auto before = state.ring->ring.samples.size();
    // frames_to_ticks(5,824) truncates to 1,213,333 ticks, which frame_index maps to 5,823; the
    // extra tick restores 5,824. The 64 waiting frames plus 10 new ones are still short of 480.
    process_samples(state, buffer.data(), 10, frames_to_ticks(5'824) + 1);
    EXPECT_EQ(state.ring->ring.samples.size(), before);
}

// ---- Device choice ----

TEST(CaptureDevice, CaseInsensitivePartOfTheDescriptionFirstMatchWins) {
    const std::vector<AudioDevice> devices{
        {"alsa_input.usb", "USB Audio Analog Stereo"},
        {"mic_a", "Studio Mikrofon ÄÖÜ"},
        {"mic_b", "Studio Mikrofon äöü zwei"},
        {"greek", "ΜΙΚΡΌΦΩΝΟ"},
    };
    struct Case {
        const char* text;
        const char* name;  // nullptr for no match
    };
    // "äöü" matches mic_a because its "ÄÖÜ" lowercases the same and mic_a comes first. Accented
    // Greek capitals match their lowercase form, so lowering goes beyond ASCII. Empty text is part
    // of every description, so the first device wins.
    const Case cases[] = {
        {"usb audio", "alsa_input.usb"}, {"ANALOG", "alsa_input.usb"}, {"äöü", "mic_a"},
        {"ÄÖÜ ZWEI", "mic_b"},           {"μικρόφωνο", "greek"},       {"Nonexistent", nullptr},
        {"", "alsa_input.usb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The result points into devices, or is nullptr when no description contains the text.
        const AudioDevice* d = find_capture_device(devices, c.text);
        if (!c.name) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->name, c.name);
        }
    }
    // ASCII and Ä are lowered, while the byte 0xff, never valid in UTF-8, passes through
    // unchanged.
    EXPECT_EQ(lowercase_text("AbC \xff Ä"), "abc \xff ä");
}

// ---- Mixer ----

struct MixCase {
    const char* name;
    // Frame of the ring's first sample.
    int64_t ring_pos;
    size_t ring_frames;  // samples 1, 2, 3, ...
    int64_t start;       // block of 8 frames
    int64_t want_off;    // block sample index of the first ring sample, -1 for none
    size_t want_n;       // ring samples added
    size_t want_left;    // samples still queued
    // ring.pos after mixing.
    int64_t want_pos;
};

// In every case, pos afterwards is the later of its old value and the block's end, start + 8.
// Samples older than the block are discarded, samples inside it are added at the ring's gain, and
// later ones stay queued.
TEST(MixSource, OffsetsDropsAndShortRings) {
    // Worked case "starts inside the block": pos 103 against a block at 100 puts the first ring
    // sample at sample index 6. So 10 block samples receive ring data, and 30 of the 40 remain.
    const MixCase cases[] = {
        {"aligned, full", 100, 20, 100, 0, 16, 24, 108},
        {"starts inside the block", 103, 20, 100, 6, 10, 30, 108},
        {"older samples are dropped", 96, 20, 100, 0, 16, 16, 108},
        {"entirely older than the block", 50, 20, 100, -1, 0, 0, 108},
        {"begins after the block", 108, 20, 100, -1, 0, 40, 108},
        {"begins far after the block", 500, 20, 100, -1, 0, 40, 500},
        {"short ring still moves to the end", 100, 3, 100, 0, 6, 0, 108},
        {"empty ring", 100, 0, 100, -1, 0, 0, 108},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceRing ring;
        ring.pos = c.ring_pos;
        ring.gain = 2.0f;
        std::vector<float> s(2 * c.ring_frames);
        std::iota(s.begin(), s.end(), 1.0f);
        ring.samples.push_back(s);
        // Untouched samples keep the 0.5 background, which shows that mix_source adds into the
        // block rather than overwriting it.
        std::vector<float> block(16, 0.5f);
        mix_source(ring, c.start, block);

        // The ring's first sample that lands in the block, if any.
        float first = c.ring_pos < c.start ? float(2 * (c.start - c.ring_pos) + 1) : 1.0f;
        for (size_t i = 0; i < block.size(); ++i) {
            bool covered =
                c.want_off >= 0 && int64_t(i) >= c.want_off && i < size_t(c.want_off) + c.want_n;
            float want = covered ? 0.5f + 2.0f * (first + float(int64_t(i) - c.want_off)) : 0.5f;
            EXPECT_EQ(block[i], want) << i;
        }
        EXPECT_EQ(ring.samples.size(), c.want_left);
        EXPECT_EQ(ring.pos, c.want_pos);
    }
}

// mix_block silences the block and then adds each ring at its gain: 0.25 × 1 + 0.01 × 10 = 0.35,
// with the initial 9.0 gone.
TEST(MixBlock, SumsTheRingsWithTheirGainsOverSilence) {
    auto system = new_source_ring(1.0f);
    auto mic = new_source_ring(mic_gain(20.0f));
    system->ring.pos = mic->ring.pos = 0;
    // Each ring holds exactly one 1,024-frame stereo block starting at frame 0.
    system->ring.samples.push_back(std::vector<float>(2'048, 0.25f));
    mic->ring.samples.push_back(std::vector<float>(2'048, 0.01f));
    std::vector<float> block(2'048, 9.0f);
    mix_block({system, mic}, 0, block);
    for (float v : block) ASSERT_NEAR(v, 0.35f, 1e-6);
    // Nothing left for the next block: silence, whatever the block held.
    mix_block({system, mic}, 1'024, block);
    for (float v : block) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace morvish
