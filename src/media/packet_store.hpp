#pragma once
// The backlog in memory: one keyframe-aligned ring of encoded packets per stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "base/error.hpp"
#include "media/ff_owners.hpp"

namespace morvish {

// A shared handle to one encoded packet; the last handle frees it with av_packet_free.
// The data is immutable once in a ring, so holders read it without a lock.
using Packet = std::shared_ptr<const AVPacket>;

// Wraps an owned packet into a shared handle (null stays null).
Packet make_packet(ff::PacketPtr packet);

// The part of a ring behind its lock.
struct PacketRing {
    std::deque<Packet> packets;  // arrival order, oldest first
    int64_t window = 0;          // time kept behind the newest packet, in the ring's time base
    // Trim bookkeeping: the leading packets already found at or before `walked_cutoff`.
    size_t walked = 0;
    int64_t walked_cutoff = INT64_MIN;
};

// One stream of the store: codec parameters, time base and the locked ring.
struct StreamRing {
    ff::CodecParametersPtr params;
    AVRational time_base{0, 1};
    mutable std::mutex lock;
    PacketRing ring;  // guarded by `lock`

    StreamRing() = default;
    StreamRing(ff::CodecParametersPtr params, AVRational time_base, int64_t window);
    // Moves only rings that no other thread sees yet (while the store is being built).
    StreamRing(StreamRing&& other) noexcept;
    StreamRing& operator=(StreamRing&&) = delete;
    ~StreamRing();
};

// The backlog of one recording. Shared through std::shared_ptr by the recorder, the video
// thread, the audio mix thread and every running save.
struct PacketStore {
    std::vector<StreamRing> audio;  // one per audio track, in track order
    StreamRing video;

    PacketStore() = default;
    PacketStore(std::vector<StreamRing> audio, StreamRing video);
    PacketStore(PacketStore&&) = default;
    // Releases the video ring first, then the audio rings in order.
    ~PacketStore();
};

// Windows, in the ring's time base: backlog seconds for video, 4 s more for audio so that a
// clip's audio never starts after its video.
int64_t video_window(uint32_t backlog_seconds, AVRational time_base);
int64_t audio_window(uint32_t backlog_seconds, AVRational time_base);

StreamRing new_video_ring(ff::CodecParametersPtr params, AVRational time_base,
                          const Config& config);
StreamRing new_audio_ring(ff::CodecParametersPtr params, AVRational time_base,
                          const Config& config);

// Appends and trims, under the ring's lock. A null packet is ignored.
void push_packet(StreamRing& ring, ff::PacketPtr packet);
// The locked part: appends, then drops the leading packets before the last keyframe whose
// pts is at or before (newest pts - window).
void push_and_trim(PacketRing& ring, Packet packet);

// Handles to the ring's packets, front to back, copied under its lock.
std::vector<Packet> snapshot(const StreamRing& ring);
// The snapshot of each audio ring in track order, each ring locked alone.
std::vector<std::vector<Packet>> snapshot_audio(const PacketStore& store);

int64_t ring_bytes(const StreamRing& ring);
int64_t stored_bytes(const PacketStore& store);

// The sinks handed to the encoders; each keeps the store alive while it exists.
ff::PacketSink video_packet_sink(std::shared_ptr<PacketStore> store);
ff::PacketSink audio_packet_sink(std::shared_ptr<PacketStore> store, size_t track);

// Shared with the readers of the store.
bool is_key(const AVPacket& p);
// a - b, held at the int64 range instead of overflowing.
int64_t saturating_sub(int64_t a, int64_t b);
// seconds x den / num, truncating; a time base without a numerator keeps no time.
int64_t seconds_in(uint64_t seconds, AVRational tb);

}  // namespace morvish
