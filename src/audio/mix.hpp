#pragma once
// Adding source rings into one block of a track.
#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio.hpp"

namespace morvish {

// Adds the ring's samples for the block whose first frame is `start` into `block`
// (interleaved stereo, its length L = 2 x frames) times the ring's gain, and consumes them:
// older samples are dropped, and the ring moves to the block's end even when it held fewer.
void mix_source(SourceRing& ring, int64_t start, std::span<float> block);

// Silence, then each ring added in order, each locked alone for its part.
void mix_block(const std::vector<SharedSourceRing>& rings, int64_t start, std::span<float> block);

}  // namespace morvish
