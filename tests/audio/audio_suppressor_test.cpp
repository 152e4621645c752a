// The shipped noise suppressor on real sound: steady noise is lowered and judged unvoiced,
// speech (espeak-ng, resampled with sox) is judged voiced and opens the gate.
#include <cmath>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "audio/positioning.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

// 48 kHz mono samples at 16-bit scale, made by a shell pipeline that writes raw s16 to a file.
std::vector<float> make_sound(const test::TempDir& dir, const std::string& name,
                              const std::string& pipeline) {
    std::string path = dir.file(name);
    auto r = test::run_process({"bash", "-c", pipeline + " " + path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string bytes = test::read_file(path);
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        out[i] = float(v);
    }
    return out;
}

const char* kSpeech =
    "The quick brown fox jumps over the lazy dog. Recording the last two minutes of the "
    "screen, so that nothing is lost. Save the clip now, and keep playing.";

std::vector<float> speech(const test::TempDir& dir) {
    return make_sound(dir, "speech.raw",
                      std::string("espeak-ng -s 150 --stdout \"") + kSpeech +
                          "\" | sox -R -t wav - -r 48000 -c 1 -b 16 -e signed-integer -t raw");
}

std::vector<float> noise(const test::TempDir& dir, double seconds) {
    return make_sound(dir, "noise.raw",
                      "sox -R -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth " +
                          std::to_string(seconds) + " pinknoise vol 0.05 >");
}

struct Suppressed {
    std::vector<float> probability;  // per frame
    std::vector<float> out;
};

Suppressed suppress(const std::vector<float>& in) {
    auto s = new_noise_suppressor();
    EXPECT_TRUE(s) << s.error().to_string();
    Suppressed run;
    run.out.resize(in.size() / kSuppressorFrame * kSuppressorFrame);
    for (size_t f = 0; f + kSuppressorFrame <= in.size(); f += kSuppressorFrame) {
        float p = (*s)->process_frame(
            std::span<const float, kSuppressorFrame>(in.data() + f, kSuppressorFrame),
            std::span<float, kSuppressorFrame>(run.out.data() + f, kSuppressorFrame));
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
        run.probability.push_back(p);
    }
    return run;
}

double energy(const std::vector<float>& s, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += double(s[i]) * s[i];
    return e;
}

TEST(NoiseSuppressor, SteadyNoiseIsLoweredAndJudgedUnvoiced) {
    test::TempDir dir;
    auto in = noise(dir, 4.0);
    ASSERT_EQ(in.size(), 192'000u);
    Suppressed run = suppress(in);
    // After a second of learning the noise.
    double mean = 0;
    for (size_t f = 100; f < run.probability.size(); ++f) mean += run.probability[f];
    mean /= double(run.probability.size() - 100);
    EXPECT_LT(mean, 0.2);
    double reduction_db =
        10 * std::log10(energy(in, 48'000, in.size()) / energy(run.out, 48'000, run.out.size()));
    EXPECT_GT(reduction_db, 10.0);
    std::printf("steady noise: mean probability %.3f, %.1f dB lower\n", mean, reduction_db);
}

// The voice alone, 0.5 s of noise before it and, when asked, the noise under it too.
struct Scene {
    std::vector<float> in;
    std::vector<float> voice;  // aligned with `in`, 0 where there is only noise
};

Scene scene(const test::TempDir& dir, bool noise_under_voice) {
    Scene s;
    auto bed = noise(dir, 2.0);
    auto voice = speech(dir);
    EXPECT_GT(voice.size(), 48'000u * 4);
    s.in.assign(bed.begin(), bed.end());
    s.voice.assign(bed.size(), 0.0f);
    for (size_t i = 0; i < voice.size(); ++i) {
        s.in.push_back(voice[i] + (noise_under_voice ? bed[i % bed.size()] : 0.0f));
        s.voice.push_back(voice[i]);
    }
    return s;
}

// Input frames (480) where the voice alone is above -35 dBFS.
std::vector<size_t> voiced_frames(const Scene& s) {
    std::vector<size_t> out;
    for (size_t f = 0; (f + 1) * kSuppressorFrame <= s.voice.size(); ++f) {
        double e = energy(s.voice, f * kSuppressorFrame, (f + 1) * kSuppressorFrame);
        if (std::sqrt(e / kSuppressorFrame) >= 32768 * 0.0178)
            out.push_back(f);
    }
    return out;
}

// Runs the microphone's denoiser (and gate) of `level` over the scene in 1024-frame buffers
// and returns the mono output on the frame clock.
std::vector<float> denoised(const Scene& s, NoiseReduction level) {
    auto d = make_denoiser(SourceKind::microphone("", level), new_noise_suppressor);
    EXPECT_TRUE(d && d->has_value());
    std::vector<float> out(s.in.size(), 0.0f);
    std::vector<float> buffer;
    for (size_t j = 0; j < s.in.size(); j += 1'024) {
        size_t n = std::min<size_t>(1'024, s.in.size() - j);
        buffer.clear();
        for (size_t k = 0; k < n; ++k) {
            float v = s.in[j + k] / 32768.0f;
            buffer.push_back(v * 0.5f);
            buffer.push_back(v * 0.5f);
        }
        int64_t at = denoise(**d, buffer.data(), n, int64_t(j));
        for (size_t k = 0; k < (*d)->out.size() / 2; ++k) {
            if (at + int64_t(k) >= 0)
                out[size_t(at) + k] = (*d)->out[2 * k] * 32768.0f;
        }
    }
    return out;
}

TEST(NoiseSuppressor, SpeechIsJudgedVoicedAndEveryGateLetsItThrough) {
    test::TempDir dir;
    for (bool under : {false, true}) {
        SCOPED_TRACE(under ? "speech over noise" : "clean speech");
        Scene sc = scene(dir, under);
        auto voiced = voiced_frames(sc);
        ASSERT_GT(voiced.size(), 400u);

        Suppressed run = suppress(sc.in);
        size_t over[3] = {0, 0, 0};
        double sum = 0;
        for (size_t f : voiced) {
            float p = run.probability[f];
            sum += p;
            over[0] += p >= 0.5f;
            over[1] += p >= 0.8f;
            over[2] += p >= 0.95f;
        }
        const double n = double(voiced.size());
        EXPECT_GT(sum / n, 0.6);
        std::printf(
            "%s: %zu voiced frames, mean voice probability %.3f; at or above 0.5: %.1f %%, "
            "0.8: %.1f %%, 0.95: %.1f %%\n",
            under ? "speech over noise" : "clean speech", voiced.size(), sum / n, 100 * over[0] / n,
            100 * over[1] / n, 100 * over[2] / n);

        // A gate is open on a frame where its output keeps most of the ungated output.
        auto ungated = denoised(sc, NoiseReduction::Low);
        for (auto level : {NoiseReduction::Medium, NoiseReduction::High, NoiseReduction::Max}) {
            auto gated = denoised(sc, level);
            auto open_on = [&](size_t f) {
                // Input frame f comes out one frame earlier on the clock.
                size_t from = (f - 1) * kSuppressorFrame, to = f * kSuppressorFrame;
                return energy(gated, from, to) >= 0.25 * energy(ungated, from, to);
            };
            size_t open = 0;
            for (size_t f : voiced) open += open_on(f);
            // The last half second of noise before the voice: learnt by now, gated off.
            size_t noise_open = 0;
            for (size_t f = 150; f < 200; ++f) noise_open += open_on(f);
            std::printf(
                "  %s (gate at %.2f): open on %.1f %% of voiced frames, %zu of 50 noise "
                "frames\n",
                std::string(noise_reduction_text(level)).c_str(),
                double(*denoiser_choice(SourceKind::microphone("", level)).gate_threshold),
                100 * double(open) / n, noise_open);
            EXPECT_GT(double(open) / n, 0.85) << noise_reduction_text(level);
            EXPECT_EQ(noise_open, 0u) << noise_reduction_text(level);
        }
    }
}

}  // namespace
}  // namespace morvish
