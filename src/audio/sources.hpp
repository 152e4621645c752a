#pragma once
// The audio side of a recording: sources (one PipeWire capture each) with their sample
// rings, tracks mixed from them and the common 48 kHz frame clock.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "media/aac_encoder.hpp"

namespace morvish {

inline constexpr int64_t kAudioRate = 48'000;  // frames per second of every audio stream
// What a capture push leaves at most in a ring: 10 seconds of stereo.
inline constexpr size_t kRingMaxSamples = 960'000;

// What one audio source captures.
struct SourceKind {
    struct System {
        bool operator==(const System&) const = default;
    };
    struct Microphone {
        std::string device;  // part of a description; empty means the default input
        NoiseReduction noise_reduction = NoiseReduction::Off;
        bool operator==(const Microphone&) const = default;
    };
    std::variant<System, Microphone> value;

    static SourceKind system() { return {System{}}; }
    static SourceKind microphone(std::string device, NoiseReduction level) {
        return {Microphone{std::move(device), level}};
    }
    bool is_system() const { return std::holds_alternative<System>(value); }
    const Microphone* mic() const { return std::get_if<Microphone>(&value); }
    bool operator==(const SourceKind&) const = default;
};

// A double-ended queue of samples on one circular buffer: pushing and dropping reuse the
// storage, so a ring that has reached its working size never allocates again.
class SampleQueue {
  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float operator[](size_t i) const { return buf_[(head_ + i) & mask_]; }

    void push_back(std::span<const float> samples);
    void push_zeros(size_t n);
    void pop_front(size_t n);
    void clear() {
        head_ = 0;
        size_ = 0;
    }
    // Calls f(pointer, count) for the first n samples, in at most two contiguous pieces.
    template <typename F>
    void for_each_span(size_t n, F&& f) const {
        if (n > size_)
            n = size_;
        size_t first = std::min(n, buf_.size() - head_);
        if (first > 0)
            f(buf_.data() + head_, first);
        if (n > first)
            f(buf_.data(), n - first);
    }
    std::vector<float> to_vector() const;
    size_t capacity() const { return buf_.size(); }

  private:
    void reserve_for(size_t total);
    std::vector<float> buf_;  // size is 0 or a power of two
    size_t mask_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
};

// Interleaved stereo samples of one source, placed on the frame clock.
struct SourceRing {
    SampleQueue samples;  // left, right, left, ...; always an even count
    int64_t pos = 0;      // frame index of the first queued frame (or of the next expected one)
    float gain = 1.0f;    // applied when mixed
};

// A ring with its lock; shared by exactly one capture thread and the mix thread.
struct LockedSourceRing {
    std::mutex mutex;
    SourceRing ring;
};
using SharedSourceRing = std::shared_ptr<LockedSourceRing>;

SharedSourceRing new_source_ring(float gain);

struct AudioSource {
    SourceKind kind;
    SharedSourceRing ring;
};

// One AAC stream of the clip, mixed from its sources' rings in source order.
struct AudioTrack {
    std::vector<SharedSourceRing> sources;
    ff::AacEncoder encoder;
};

// 10^(db/20) in single precision.
float mic_gain(float db);

// Instants are monotonic-clock readings in 100 ns ticks (see base/ticks.hpp).
// The frame index of an instant: (t - audio start) * 48,000 / 10,000,000, truncated.
int64_t frame_index(int64_t instant, int64_t audio_start);
// How long n frames last, in ticks (truncated).
int64_t frames_to_ticks(int64_t frames);

// The sources a configuration asks for: system audio, then the microphone.
std::vector<AudioSource> make_audio_sources(const Audio& audio);
// The source indices that each track mixes: one track of all (mixed) or one per source.
std::vector<std::vector<size_t>> track_layout(size_t source_count, Tracks tracks);
// The tracks over `sources` as the configuration lays them out, each with its AAC encoder
// at audio.bitrate_kbit; the first encoder that cannot be opened fails.
Result<std::vector<AudioTrack>> make_audio_tracks(const std::vector<AudioSource>& sources,
                                                  const Audio& audio);

}  // namespace morvish
