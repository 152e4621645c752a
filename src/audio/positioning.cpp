/*
 * Turns each captured buffer into ring samples. capture_instant dates the buffer's first sample,
 * and process_samples converts that to a frame index. It then optionally runs the buffer through a
 * Denoiser and pushes the result under the ring's lock. The Denoiser downmixes to mono frames of
 * 480 and keeps a partial frame, a primed flag and the gate's queue between buffers, reporting
 * where its output begins. UTF-8 text lowercasing is done here too, with hand-written decoding.
 */
#include "audio/positioning.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <mutex>

#include "base/ticks.hpp"

namespace morvish {

// Sources without a microphone, and Off, get no denoiser; Low denoises without a gate; the other
// levels gate at their threshold.
DenoiserChoice denoiser_choice(const SourceKind& kind) {
    const auto* mic = kind.mic();
    if (!mic)
        return {};
    switch (mic->noise_reduction) {
        case NoiseReduction::Off:
            return {};
        case NoiseReduction::Low:
            return {true, std::nullopt};
        case NoiseReduction::Medium:
            return {true, kGateThresholds.medium};
        case NoiseReduction::High:
            return {true, kGateThresholds.high};
        case NoiseReduction::Max:
            return {true, kGateThresholds.max};
    }
    // Reached only for a value outside the enumerators.
    return {};
}

Result<std::optional<Denoiser>> make_denoiser(const SourceKind& kind,
                                              const SuppressorFactory& factory) {
    DenoiserChoice choice = denoiser_choice(kind);
    if (!choice.denoise)
        return std::optional<Denoiser>();
    Denoiser d;
    // A failing factory returns its error and no denoiser.
    d.suppressor = TRY(factory());
    d.frame.reserve(kSuppressorFrame);
    if (choice.gate_threshold)
        d.gate.emplace(*choice.gate_threshold);
    return std::optional<Denoiser>(std::move(d));
}

int64_t capture_instant(const std::optional<StreamTiming>& timing, int64_t frames,
                        int64_t clock_now) {
    int64_t dur = frames_to_ticks(frames);
    // The stream's timing is used only when it carries a time and a nonzero rate denominator; a
    // negative delay counts as none.
    if (timing && timing->now_ns > 0 && timing->rate_denom != 0) {
        int64_t delay = std::max<int64_t>(timing->delay, 0);
        // This converts delay frames of num/denom seconds each into ticks. With 100 ns ticks, as
        // now_ns / 100 implies, a delay of 1,024 at 1/48,000 gives 213,333 ticks.
        int64_t latency =
            delay * int64_t{timing->rate_num} * kTicksPerSecond / int64_t{timing->rate_denom};
        return timing->now_ns / 100 - latency - dur;
    }
    return clock_now - dur;
}

namespace {

void emit_frame(Denoiser& d, std::span<const float, kSuppressorFrame> frame) {
    for (float v : frame) {
        // Converts back from 16-bit scale to ±1 and writes the mono sample to both channels.
        float s = v * 0x1p-15f;
        d.out.push_back(s);
        d.out.push_back(s);
    }
}

// Queues a suppressed frame; once two newer frames have been analysed, the oldest one leaves
// with a gain ramp from the last gain to open (hold left) or closed.
void gate_frame(Denoiser& d, VoiceGate& g, float probability) {
    if (probability >= g.threshold)
        g.hold = kGateHoldFrames;
    // A frame leaves only once two newer frames have been analysed and could set the hold, so
    // speech can open the gate two frames early.
    size_t tail = (g.pending_head + g.pending_count) % g.pending.size();
    g.pending[tail] = d.scratch;
    ++g.pending_count;
    if (g.pending_count < g.pending.size())
        return;

    auto& frame = g.pending[g.pending_head];
    g.pending_head = (g.pending_head + 1) % g.pending.size();
    --g.pending_count;
    float target = g.hold > 0 ? 1.0f : 0.0f;
    if (g.hold > 0)
        --g.hold;
    // A linear ramp over the 480 samples that ends exactly at target; from closed to open, sample
    // i gets (i + 1) / 480.
    float step = (target - g.gain) / 480.0f;
    float running = g.gain;
    for (float& v : frame) {
        running += step;
        v *= running;
    }
    g.gain = target;
    emit_frame(d, frame);
}

}  // namespace

int64_t denoise(Denoiser& d, const float* samples, size_t frames, int64_t pos) {
    d.out.clear();
    // Output lags input by the partial frame, the suppressor's one-frame delay and the gate's
    // queued frames. When primed, with no gate and no partial frame, this call's output begins at
    // pos - 480.
    int64_t held = d.gate ? int64_t(d.gate->pending_count) + 1 : 1;
    int64_t emit_pos = pos - int64_t(d.frame.size()) - int64_t{kSuppressorFrame} * held;
    for (size_t j = 0; j < frames; ++j) {
        // Stereo is averaged to mono at 16-bit scale: (L + R) / 2 x 32768.
        d.frame.push_back((samples[2 * j] + samples[2 * j + 1]) * 16384.0f);
        if (d.frame.size() < kSuppressorFrame)
            continue;
        float p = d.suppressor->process_frame(std::span<const float, kSuppressorFrame>(d.frame),
                                              d.scratch);
        d.frame.clear();
        // The very first output is the suppressor's delay line and is dropped. The next output
        // then belongs to the first input frame, which on a first call starts at pos itself.
        if (!d.primed) {
            d.primed = true;
            emit_pos += kSuppressorFrame;
            continue;
        }
        if (d.gate) {
            gate_frame(d, *d.gate, p);
        } else {
            emit_frame(d, d.scratch);
        }
    }
    return emit_pos;
}

void push_samples(SourceRing& ring, int64_t start, std::span<const float> samples) {
    int64_t end = ring.pos + int64_t(ring.samples.size() / 2);
    // gap > 0 is a hole after the queued samples and gap < 0 an overlap. With the ring ending at
    // 1000, a buffer at 1050 is within the jitter and is appended at 1000.
    int64_t gap = start - end;
    if (gap > 0 && ring.samples.empty()) {
        // Nothing queued to stay continuous with: place the samples exactly, also within the
        // jitter (a first buffer, or one after the mix drained the ring).
        ring.pos = start;
    } else if (gap > kPushJitterFrames) {
        // A 200-frame hole gets 400 zero samples; a hole beyond 479,999 frames starts the ring
        // afresh at start.
        if (ring.samples.empty() || gap > kPushMaxFillFrames) {
            ring.samples.clear();
            ring.pos = start;
        } else {
            ring.samples.push_zeros(size_t(2 * gap));
        }
    } else if (gap < -kPushJitterFrames) {
        // Late samples: start 850 against an end of 1000 drops the first 300 samples, or the whole
        // buffer when it is shorter.
        samples = samples.subspan(std::min(size_t(-2 * gap), samples.size()));
    }
    ring.samples.push_back(samples);
    if (ring.samples.size() > kRingMaxSamples) {
        // The oldest samples go, and pos moves on by the frames they held.
        size_t excess = ring.samples.size() - kRingMaxSamples;
        ring.samples.pop_front(excess);
        ring.pos += int64_t(excess / 2);
    }
}

void process_samples(ProcessingState& state, const float* samples, size_t frames, int64_t t) {
    int64_t pos = frame_index(t, state.audio_start);
    // The observer sees the raw position, before the denoiser shifts it.
    if (state.observer)
        (*state.observer)(pos, frames);
    std::span<const float> out(samples, 2 * frames);
    int64_t start = pos;
    if (state.denoiser) {
        start = denoise(*state.denoiser, samples, frames, pos);
        out = state.denoiser->out;
        // The denoiser may hold everything back, for example while the first frame fills; the ring
        // is then not locked.
        if (out.empty())
            return;
    }
    // Only the push holds the ring's lock, the same lock that mix_block takes for each ring.
    std::lock_guard lock(state.ring->mutex);
    push_samples(state.ring->ring, start, out);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; 0 bytes consumed when it is not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    // The leading bits give the length; a continuation byte or an unknown lead returns 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    if (len == 1) {
        cp = c;
        return 1;
    }
    // Takes the lead byte's payload bits; C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, values beyond Unicode and surrogates are rejected.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// glibc's built-in C.UTF-8 carries the Unicode case tables whatever the user's locale is.
locale_t utf8_ctype() {
    // Created once; if the locale is missing, loc is null and non-ASCII characters are kept
    // unchanged.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

}  // namespace

std::string lowercase_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = utf8_ctype();
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            // A byte that is not valid UTF-8 is copied, and decoding resumes at the next byte.
            out += text[i++];
            continue;
        }
        i += len;
        if (cp < 0x80) {
            // ASCII is lowercased without the locale.
            out += char(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else if (loc) {
            encode_utf8(char32_t(towlower_l(wint_t(cp), loc)), out);
        } else {
            encode_utf8(cp, out);
        }
    }
    return out;
}

}  // namespace morvish
