#pragma once
// The mix thread: adds the source rings into blocks of each track and encodes them into the
// store.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/sources.hpp"

namespace morvish {

class FailureSlot;
struct PacketStore;

// Adds the ring's samples for the block whose first frame is `start` into `block`
// (interleaved stereo, its length L = 2 x frames) times the ring's gain, and consumes them:
// older samples are dropped, and the ring moves to the block's end even when it held fewer.
void mix_source(SourceRing& ring, int64_t start, std::span<float> block);

// Silence, then each ring added in order, each locked alone for its part.
void mix_block(const std::vector<SharedSourceRing>& rings, int64_t start, std::span<float> block);

// The mix runs this far behind the clock, so that every capture has placed its samples.
inline constexpr int64_t kMixLagFrames = 7'200;
// A mix this far behind its target skips to it instead of catching up.
inline constexpr int64_t kMixSkipFrames = 96'001;

// Where the mix thread reads the time and waits; tests give a clock of their own.
struct MixClock {
    std::function<int64_t()> now;  // monotonic ticks
    std::function<void()> sleep;   // one cycle: 20 ms
};
const MixClock& real_mix_clock();

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The body of thread "audio mix": every cycle encodes each whole block up to 150 ms before
// now, for every track, into the store's audio rings; ends on `stop` or on an encoder
// failure, which goes into `failure` as "audio: {}" unless a failure is there already.
void audio_mix_thread(std::vector<AudioTrack> tracks, std::shared_ptr<PacketStore> store,
                      StopFlag stop, std::shared_ptr<FailureSlot> failure, int64_t audio_start,
                      const MixClock& clock = real_mix_clock());

}  // namespace morvish
