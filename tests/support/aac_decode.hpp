#pragma once
// Reading back what an audio track's encoder stored.
#include <vector>

#include "media/packet_store.hpp"
#include "record/clip.hpp"

namespace morvish::test {

// Decodes the AAC packets in `ring` and returns the left channel on the frame clock, from frame
// 0 (frames before the first packet, and gaps, are silence).
std::vector<float> decode_left(const StreamRing& ring);

}  // namespace morvish::test
