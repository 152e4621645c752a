#pragma once
// What a capture stream does with each buffer: place it on the frame clock, optionally
// denoise and gate a microphone, and push the samples into the source's ring.
// Free of PipeWire, so that the positioning rules can be driven directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sources.hpp"
#include "base/error.hpp"

namespace morvish {

inline constexpr size_t kSuppressorFrame = 480;  // 10 ms at 48 kHz
// Gaps and overlaps up to this many frames (2 ms) are jitter of the computed positions: the
// samples go where the ring ends. Beyond it they go where they were computed to be, so that a
// lost cycle (1,024 frames) leaves no lasting shift. The positions of consecutive buffers,
// measured on the daemon's monitors and loopbacks, idle and with every core busy, deviate
// by 0 frames apart from whole lost cycles; the margin covers the 1-frame rounding of the
// positions and the slow drift of a device's own clock, which it corrects in small steps.
inline constexpr int64_t kPushJitterFrames = 96;
// A gap beyond this many frames resets the ring instead of filling it with silence.
inline constexpr int64_t kPushMaxFillFrames = 479'999;
// Frames the gate stays open after the last frame that reached its threshold.
inline constexpr uint64_t kGateHoldFrames = 23;

// A voice-aware noise suppressor for 48 kHz mono: one state per stream.
class NoiseSuppressor {
  public:
    virtual ~NoiseSuppressor() = default;
    // Suppresses 480 samples at 16-bit scale (full scale about +-32768) into `out`, at the
    // same scale, and returns the frame's voice probability in [0, 1].
    virtual float process_frame(std::span<const float, kSuppressorFrame> in,
                                std::span<float, kSuppressorFrame> out) = 0;
};
using SuppressorFactory = std::function<Result<std::unique_ptr<NoiseSuppressor>>()>;

// The suppressor of the shipped program.
Result<std::unique_ptr<NoiseSuppressor>> new_noise_suppressor();

// The voice probabilities at which the gate of medium, high and max opens. They belong to
// the shipped suppressor: its probability scale sets how much of speech reaches each.
struct GateThresholds {
    float medium;
    float high;
    float max;
};
extern const GateThresholds kGateThresholds;

// Holds suppressed frames back for two frames so that the gate can open before a word.
struct VoiceGate {
    explicit VoiceGate(float t) : threshold(t) {}
    std::array<std::array<float, kSuppressorFrame>, 3> pending{};  // a queue of at most 3
    size_t pending_head = 0;
    size_t pending_count = 0;
    uint64_t hold = 0;
    float threshold;
    float gain = 0.0f;
};

struct Denoiser {
    std::vector<float> frame;  // mono samples for the next suppressor frame (< 480 between calls)
    std::vector<float> out;    // stereo output of the current buffer
    std::optional<VoiceGate> gate;
    std::unique_ptr<NoiseSuppressor> suppressor;
    bool primed = false;  // the suppressor's first output (its delay line) has been dropped
    std::array<float, kSuppressorFrame> scratch{};
};

// Whether a source is denoised, and the gate's threshold when it is gated.
struct DenoiserChoice {
    bool denoise = false;
    std::optional<float> gate_threshold;
};
DenoiserChoice denoiser_choice(const SourceKind& kind);
Result<std::optional<Denoiser>> make_denoiser(const SourceKind& kind,
                                              const SuppressorFactory& factory);

// Told of each buffer's computed first frame and length before it is placed (measurements).
using PositionObserver = std::function<void(int64_t first_frame, size_t frames)>;

// What the process handler of one stream keeps.
struct ProcessingState {
    std::optional<Denoiser> denoiser;
    SharedSourceRing ring;
    int64_t audio_start = 0;
    const PositionObserver* observer = nullptr;
};

// A stream's timing report: `now` in monotonic nanoseconds, `delay` in units of `rate`.
struct StreamTiming {
    int64_t now_ns = 0;
    int64_t delay = 0;
    uint32_t rate_num = 0;
    uint32_t rate_denom = 0;
};

// The capture instant (ticks) of a buffer's first sample: from the stream's timing when it
// is usable, else from `clock_now` (ticks); `frames` is the buffer's length.
int64_t capture_instant(const std::optional<StreamTiming>& timing, int64_t frames,
                        int64_t clock_now);

// Places, denoises and pushes one buffer of `frames` stereo frames captured at instant t.
void process_samples(ProcessingState& state, const float* samples, size_t frames, int64_t t);

// Runs the buffer's frames through the suppressor (and gate) into d.out; returns the frame
// index of d.out's first frame, given `pos`, the frame index of the buffer's first frame.
int64_t denoise(Denoiser& d, const float* samples, size_t frames, int64_t pos);

// Puts `samples` (stereo) whose first frame is `start` into the ring: gaps and overlaps
// within the jitter ignored, larger gaps filled with silence, long ones reset the ring, late
// samples dropped, and the ring kept to its newest 960,000 samples. The caller holds the lock.
void push_samples(SourceRing& ring, int64_t start, std::span<const float> samples);

// Unicode lowercase of each character of a UTF-8 text (bytes that are not UTF-8 kept).
std::string lowercase_text(std::string_view text);

}  // namespace morvish
