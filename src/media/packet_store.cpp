/*
 * Holds each stream's recent encoded packets in a ring behind its own mutex. Encoder sinks append
 * through push_packet, each append trims the front back to a keyframe, and snapshots copy handles
 * out for readers. Handles count their holders on a record carved from a shared block: the last
 * handle frees the packet, and a block goes once its last record and the carver's hold are both
 * released.
 */
#include "media/packet_store.hpp"

#include <limits>

namespace morvish {

bool is_key(const AVPacket& p) {
    return (p.flags & AV_PKT_FLAG_KEY) != 0;
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    // A difference overflows downward only when b is positive: INT64_MIN + 5 minus 10 gives
    // INT64_MIN, and INT64_MAX minus -1 gives INT64_MAX.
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

void free_packet_record(PacketRecord* record) noexcept {
    record->packet.reset();
    // A carved record stays inside its block: only the thread whose decrement takes the block's
    // live count to zero deletes it, together with all its records.
    if (PacketBlock* block = record->block) {
        if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1)
            std::unique_ptr<PacketBlock> last(block);
        return;
    }
    std::unique_ptr<PacketRecord> alone(record);
}

Packet make_packet(ff::PacketPtr packet) {
    if (!packet)
        return nullptr;
    auto record = std::make_unique<PacketRecord>();
    record->packet = std::move(packet);
    record->holders.store(1, std::memory_order_relaxed);
    return Packet(record.release());
}

Packet RecordCarver::carve(ff::PacketPtr packet) {
    // With no block yet, or all 40 records carved, the old block loses the carver's hold and a
    // fresh one starts.
    if (!block_ || block_->used == kRecordsPerBlock) {
        let_go();
        block_ = std::make_unique<PacketBlock>().release();
    }
    PacketRecord& record = block_->records[block_->used++];
    record.packet = std::move(packet);
    record.block = block_;
    record.holders.store(1, std::memory_order_relaxed);
    return Packet(&record);
}

void RecordCarver::let_go() noexcept {
    PacketBlock* block = std::exchange(block_, nullptr);
    if (!block)
        return;
    // The records never carved, and the carver's own hold.
    const uint32_t unused = kRecordsPerBlock - block->used + 1;
    if (block->live.fetch_sub(unused, std::memory_order_acq_rel) == unused)
        std::unique_ptr<PacketBlock> last(block);
}

void PacketQueue::push_back(Packet packet) {
    if (count_ == slots_.size()) {
        // Growing from 0 to 64 and then doubling keeps the size a power of two, so the mask works
        // as a modulo; handles move front first, unwrapping the ring to start at 0.
        std::vector<Packet> grown(slots_.empty() ? 64 : 2 * slots_.size());
        for (size_t i = 0; i < count_; ++i)
            grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(packet);
    ++count_;
}

// n must not exceed the count; each reset may free a packet or its block.
void PacketQueue::pop_front(size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        slots_[head_].reset();
        head_ = (head_ + 1) & (slots_.size() - 1);
    }
    count_ -= n;
}

StreamRing::StreamRing(ff::CodecParametersPtr p, AVRational tb, int64_t window)
    : params(std::move(p)), time_base(tb) {
    ring.window = window;
}

StreamRing::StreamRing(StreamRing&& other) noexcept
    : params(std::move(other.params)), time_base(other.time_base), ring(std::move(other.ring)) {}

// The carver inside the ring lets go of its block only afterwards, when the members are destroyed.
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

void push_and_trim(PacketRing& ring, ff::PacketPtr packet) {
    // Saturation keeps a pts of AV_NOPTS_VALUE (INT64_MIN) at INT64_MIN instead of wrapping to a
    // huge cut-off.
    const int64_t cutoff = saturating_sub(packet->pts, ring.window);
    ring.packets.push_back(ring.records.carve(std::move(packet)));

    // The walk from the front stops at the first packet newer than the cut-off. Cut-offs only
    // grow while pts grows, so the packets already walked at the last push are at or before
    // this cut-off too: carry on from there instead of walking them again.
    if (cutoff < ring.walked_cutoff) {
        // A smaller cut-off means pts went backwards, so the walk starts again at the front.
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
    ring.packets.pop_front(k);
    ring.walked = i - k;
}

void push_packet(StreamRing& ring, ff::PacketPtr packet) {
    if (!packet)
        return;
    std::lock_guard lock(ring.lock);
    push_and_trim(ring.ring, std::move(packet));
}

std::vector<Packet> snapshot(const StreamRing& ring) {
    std::vector<Packet> out;
    std::lock_guard lock(ring.lock);
    const PacketQueue& packets = ring.ring.packets;
    out.reserve(packets.size());
    // Each copy adds a holder, so the snapshot keeps its packets alive after later trims.
    for (size_t i = 0; i < packets.size(); ++i) out.push_back(packets[i]);
    return out;
}

std::vector<std::vector<Packet>> snapshot_audio(const PacketStore& store) {
    std::vector<std::vector<Packet>> out;
    out.reserve(store.audio.size());
    // The rings are locked one after another, so the track snapshots need not come from the same
    // instant.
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
