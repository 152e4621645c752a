#include "media/packet_store.hpp"

#include <algorithm>
#include <limits>

namespace morvish {

bool is_key(const AVPacket& p) {
    return (p.flags & AV_PKT_FLAG_KEY) != 0;
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return r;
}

// seconds x den / num, truncating; a time base without a numerator keeps no time.
int64_t seconds_in(uint64_t seconds, AVRational tb) {
    if (tb.num == 0)
        return 0;
    return static_cast<int64_t>(seconds) * tb.den / tb.num;
}

namespace {

void release_packet(const AVPacket* packet) {
    auto* p = const_cast<AVPacket*>(packet);
    av_packet_free(&p);
}

}  // namespace

Packet make_packet(ff::PacketPtr packet) {
    if (!packet)
        return nullptr;
    return Packet(packet.release(), release_packet);
}

StreamRing::StreamRing(ff::CodecParametersPtr p, AVRational tb, int64_t window)
    : params(std::move(p)), time_base(tb) {
    ring.window = window;
}

StreamRing::StreamRing(StreamRing&& other) noexcept
    : params(std::move(other.params)), time_base(other.time_base), ring(std::move(other.ring)) {}

StreamRing::~StreamRing() {
    // Handles first, then the parameters, as the ring's release does.
    ring.packets.clear();
    params.reset();
}

PacketStore::PacketStore(std::vector<StreamRing> a, StreamRing v)
    : audio(std::move(a)), video(std::move(v)) {}

PacketStore::~PacketStore() {
    {
        std::lock_guard lock(video.lock);
        video.ring.packets.clear();
    }
    video.params.reset();
    for (StreamRing& r : audio) {
        {
            std::lock_guard lock(r.lock);
            r.ring.packets.clear();
        }
        r.params.reset();
    }
}

int64_t video_window(uint32_t backlog_seconds, AVRational time_base) {
    return seconds_in(backlog_seconds, time_base);
}

int64_t audio_window(uint32_t backlog_seconds, AVRational time_base) {
    // The sum is an unsigned 32-bit number, as the configuration's field is.
    const uint32_t seconds = backlog_seconds + 4u;
    return seconds_in(seconds, time_base);
}

StreamRing new_video_ring(ff::CodecParametersPtr params, AVRational time_base,
                          const Config& config) {
    return StreamRing(std::move(params), time_base,
                      video_window(config.backlog.seconds, time_base));
}

StreamRing new_audio_ring(ff::CodecParametersPtr params, AVRational time_base,
                          const Config& config) {
    return StreamRing(std::move(params), time_base,
                      audio_window(config.backlog.seconds, time_base));
}

void push_and_trim(PacketRing& ring, Packet packet) {
    const int64_t cutoff = saturating_sub(packet->pts, ring.window);
    ring.packets.push_back(std::move(packet));

    // The walk from the front stops at the first packet newer than the cut-off. Cut-offs only
    // grow while pts grows, so the packets already walked at the last push are at or before
    // this cut-off too: carry on from there instead of walking them again.
    if (cutoff < ring.walked_cutoff) {
        ring.walked = 0;
    }
    ring.walked_cutoff = cutoff;
    size_t i = ring.walked;
    // The last keyframe among the packets walked before was made the front then.
    size_t k = 0;
    const size_t n = ring.packets.size();
    while (i < n) {
        const AVPacket& p = *ring.packets[i];
        if (p.pts > cutoff)
            break;
        if (is_key(p))
            k = i;
        ++i;
    }
    if (k > 0)
        ring.packets.erase(ring.packets.begin(), ring.packets.begin() + k);
    ring.walked = i - k;
}

void push_packet(StreamRing& ring, ff::PacketPtr packet) {
    Packet handle = make_packet(std::move(packet));
    if (!handle)
        return;
    std::lock_guard lock(ring.lock);
    push_and_trim(ring.ring, std::move(handle));
}

std::vector<Packet> snapshot(const StreamRing& ring) {
    std::vector<Packet> out;
    std::lock_guard lock(ring.lock);
    out.reserve(ring.ring.packets.size());
    out.assign(ring.ring.packets.begin(), ring.ring.packets.end());
    return out;
}

std::vector<std::vector<Packet>> snapshot_audio(const PacketStore& store) {
    std::vector<std::vector<Packet>> out;
    out.reserve(store.audio.size());
    for (const StreamRing& r : store.audio) out.push_back(snapshot(r));
    return out;
}

int64_t ring_bytes(const StreamRing& ring) {
    int64_t sum = 0;
    std::lock_guard lock(ring.lock);
    for (const Packet& p : ring.ring.packets) sum += static_cast<int64_t>(p->size);
    return sum;
}

int64_t stored_bytes(const PacketStore& store) {
    int64_t sum = ring_bytes(store.video);
    for (const StreamRing& r : store.audio) sum += ring_bytes(r);
    return sum;
}

ff::PacketSink video_packet_sink(std::shared_ptr<PacketStore> store) {
    return [store = std::move(store)](ff::PacketPtr packet) {
        push_packet(store->video, std::move(packet));
    };
}

ff::PacketSink audio_packet_sink(std::shared_ptr<PacketStore> store, size_t track) {
    return [store = std::move(store), track](ff::PacketPtr packet) {
        // A track without a ring has nowhere to go; the packet is freed here.
        if (track < store->audio.size())
            push_packet(store->audio[track], std::move(packet));
    };
}

}  // namespace morvish
