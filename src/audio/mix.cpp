/*
 * Mixes each track's capture rings into fixed blocks and encodes them, from a thread that wakes
 * once per clock cycle. mix_block zeroes one interleaved-stereo block and adds every ring under
 * that ring's own lock through mix_source. mix_source consumes what it uses and moves the ring's
 * position to the block's end. The thread keeps one frame position for all tracks and encodes only
 * whole blocks that lie a fixed lag behind the clock.
 */
#include "audio/mix.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "base/failure_slot.hpp"
#include "base/logging.hpp"
#include "base/ticks.hpp"
#include "media/packet_store.hpp"

namespace morvish {

void mix_source(SourceRing& ring, int64_t start, std::span<float> block) {
    const int64_t end = start + int64_t(block.size() / 2);
    // Samples before the block are stale, and at most the whole ring is dropped; with pos 900 and
    // start 1000, 200 samples go.
    if (ring.pos < start) {
        ring.samples.pop_front(
            size_t(std::min<int64_t>(int64_t(ring.samples.size()), 2 * (start - ring.pos))));
        ring.pos = start;
    }
    // A ring already past the block gives nothing to it and keeps its samples for a later block.
    if (ring.pos >= end)
        return;
    // Example: a 960-frame block at 1000, with ring.pos 1100 and 500 samples, gets them added from
    // offset 200, and pos then becomes 1960.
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

const MixClock& real_mix_clock() {
    // A 20 ms sleep per cycle is enough because each cycle encodes every whole block that is due,
    // however many there are.
    static const MixClock clock{monotonic_ticks, [] {
                                    timespec ts{0, 20'000'000};
                                    nanosleep(&ts, nullptr);
                                }};
    return clock;
}

namespace {

Status run_audio_mix(std::vector<AudioTrack>& tracks, const std::shared_ptr<PacketStore>& store,
                     const std::atomic<bool>& stop, int64_t audio_start, const MixClock& clock) {
    // Every track uses the first track's frame size. The block is reused for each track, since
    // mix_block zeroes it first.
    const int64_t frame_size = tracks.front().encoder.frame_size();
    std::vector<float> block(size_t(2 * frame_size));
    std::vector<ff::PacketSink> sinks;
    // Tracks beyond the store's audio rings get no sink and are never mixed.
    for (size_t i = 0; i < std::min(tracks.size(), store->audio.size()); ++i) {
        sinks.push_back(audio_packet_sink(store, i));
    }
    int64_t pos = 0;
    while (!stop.load()) {
        clock.sleep();
        // Early on, target can be negative, and then no block is encoded.
        const int64_t target = frame_index(clock.now(), audio_start) - kMixLagFrames;
        // pos starts at 0, so a first target 96,001 or more frames ahead also jumps; the log shows
        // whole seconds, rounded down.
        if (target - pos >= kMixSkipFrames) {
            LOG_WARN("morvish::audio", "audio: {} s skipped", (target - pos) / kAudioRate);
            pos = target;
        }
        for (; pos + frame_size <= target; pos += frame_size) {
            for (size_t i = 0; i < sinks.size(); ++i) {
                mix_block(tracks[i].sources, pos, block);
                // An encoder failure ends the loop at once through TRY.
                TRY(ff::encode_audio(tracks[i].encoder, pos, block, sinks[i]));
            }
        }
    }
    return {};
}

}  // namespace

void audio_mix_thread(std::vector<AudioTrack> tracks, std::shared_ptr<PacketStore> store,
                      StopFlag stop, std::shared_ptr<FailureSlot> failure, int64_t audio_start,
                      const MixClock& clock) {
    pthread_setname_np(pthread_self(), "audio mix");
    // run_audio_mix reads tracks.front(), so with no tracks nothing is mixed.
    if (tracks.empty())
        return;
    Status outcome = run_audio_mix(tracks, store, *stop, audio_start, clock);
    if (!outcome)
        failure->set("audio: " + outcome.error().to_string());
}

}  // namespace morvish
