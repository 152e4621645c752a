#include "audio/mix.hpp"

#include <algorithm>
#include <mutex>

namespace morvish {

void mix_source(SourceRing& ring, int64_t start, std::span<float> block) {
    const int64_t end = start + int64_t(block.size() / 2);
    if (ring.pos < start) {
        ring.samples.pop_front(
            size_t(std::min<int64_t>(int64_t(ring.samples.size()), 2 * (start - ring.pos))));
        ring.pos = start;
    }
    if (ring.pos >= end)
        return;
    const size_t off = size_t(2 * (ring.pos - start));
    const size_t n = std::min(ring.samples.size(), block.size() - off);
    const float gain = ring.gain;
    float* out = block.data() + off;
    ring.samples.for_each_span(n, [&](const float* p, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] += p[i] * gain;
        out += count;
    });
    ring.samples.pop_front(n);
    ring.pos = end;
}

void mix_block(const std::vector<SharedSourceRing>& rings, int64_t start, std::span<float> block) {
    std::fill(block.begin(), block.end(), 0.0f);
    for (const auto& shared : rings) {
        std::lock_guard lock(shared->mutex);
        mix_source(shared->ring, start, block);
    }
}

}  // namespace morvish
