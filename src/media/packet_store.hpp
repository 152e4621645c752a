#pragma once
// The backlog in memory: one keyframe-aligned ring of encoded packets per stream.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "media/ff_owners.hpp"

namespace morvish {

// Where the records of a ring's packets live: blocks of records that the ring carves in
// arrival order and that go once their last record is released. Packets leave a ring in the
// order they came, so a block lives about as long as the backlog holds its packets, and an
// append allocates nothing but a block now and then. A block stays under 1 KiB: the heap
// serves that size from its caches, where a larger request would first merge every small
// chunk freed since (the packets that trimming frees).
inline constexpr uint32_t kRecordsPerBlock = 40;
struct PacketBlock;

// One packet and the count of the handles to it.
struct PacketRecord {
    ff::PacketPtr packet;
    std::atomic<uint32_t> holders{0};
    PacketBlock* block = nullptr;  // null for a record made on its own
};

struct PacketBlock {
    // Records not yet released, plus one while the ring still carves from the block; unused
    // records are counted as released when the ring lets go of the block.
    std::atomic<uint32_t> live{kRecordsPerBlock + 1};
    uint32_t used = 0;  // carved so far; only the ring, under its lock, touches it
    std::array<PacketRecord, kRecordsPerBlock> records;
};
static_assert(sizeof(PacketBlock) < 1000);

// Frees the record's packet, and its block once that has no live record left.
void free_packet_record(PacketRecord* record) noexcept;

// A shared handle to one encoded packet, with an atomic count of its holders; the last one
// frees it with av_packet_free. The data is immutable once in a ring, so holders read it
// without a lock.
class Packet {
  public:
    Packet() = default;
    Packet(std::nullptr_t) {}
    // Takes over a record whose count already includes this handle.
    explicit Packet(PacketRecord* record) noexcept
        : record_(record), packet_(record->packet.get()) {}
    Packet(const Packet& other) noexcept : record_(other.record_), packet_(other.packet_) {
        hold();
    }
    Packet(Packet&& other) noexcept
        : record_(std::exchange(other.record_, nullptr)),
          packet_(std::exchange(other.packet_, nullptr)) {}
    Packet& operator=(const Packet& other) noexcept {
        Packet copy(other);
        swap(copy);
        return *this;
    }
    Packet& operator=(Packet&& other) noexcept {
        Packet moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Packet() { reset(); }

    void reset() noexcept {
        if (record_ && record_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            free_packet_record(record_);
        record_ = nullptr;
        packet_ = nullptr;
    }
    // The packet is reached without going through the record, which only trimming and
    // releases touch: a trim's walk then reads one cold line per packet, not two.
    const AVPacket* get() const noexcept { return packet_; }
    const AVPacket& operator*() const noexcept { return *packet_; }
    const AVPacket* operator->() const noexcept { return packet_; }
    explicit operator bool() const noexcept { return record_ != nullptr; }
    uint32_t use_count() const noexcept {
        return record_ ? record_->holders.load(std::memory_order_relaxed) : 0;
    }
    friend bool operator==(const Packet& a, const Packet& b) noexcept {
        return a.record_ == b.record_;
    }

  private:
    void hold() const noexcept {
        if (record_)
            record_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    void swap(Packet& other) noexcept {
        std::swap(record_, other.record_);
        std::swap(packet_, other.packet_);
    }
    PacketRecord* record_ = nullptr;
    const AVPacket* packet_ = nullptr;
};

// Wraps an owned packet into a handle of its own, outside any ring (null stays null).
Packet make_packet(ff::PacketPtr packet);

// Hands out the records of a ring's packets from its current block.
class RecordCarver {
  public:
    RecordCarver() = default;
    RecordCarver(RecordCarver&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    RecordCarver& operator=(RecordCarver&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~RecordCarver() { let_go(); }

    // A handle to a new record holding `packet`.
    Packet carve(ff::PacketPtr packet);

  private:
    void let_go() noexcept;
    PacketBlock* block_ = nullptr;
};

// The ring's queue: handles in a circular buffer that doubles when full, so that appending
// and trimming allocate nothing once the ring has reached its size.
class PacketQueue {
  public:
    PacketQueue() = default;
    PacketQueue(PacketQueue&& other) noexcept
        : slots_(std::move(other.slots_)),
          head_(std::exchange(other.head_, 0)),
          count_(std::exchange(other.count_, 0)) {}
    PacketQueue& operator=(PacketQueue&&) = delete;

    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Position i from the front.
    const Packet& operator[](size_t i) const noexcept {
        return slots_[(head_ + i) & (slots_.size() - 1)];
    }
    const Packet& front() const noexcept { return (*this)[0]; }
    const Packet& back() const noexcept { return (*this)[count_ - 1]; }

    void push_back(Packet packet);
    // Removes and releases the first n handles.
    void pop_front(size_t n) noexcept;
    void clear() noexcept { pop_front(count_); }

    class const_iterator {
      public:
        using value_type = Packet;
        using difference_type = std::ptrdiff_t;
        using reference = const Packet&;
        using pointer = const Packet*;
        using iterator_category = std::forward_iterator_tag;
        const_iterator() = default;
        const_iterator(const PacketQueue* q, size_t i) : queue_(q), index_(i) {}
        const Packet& operator*() const noexcept { return (*queue_)[index_]; }
        const Packet* operator->() const noexcept { return &(*queue_)[index_]; }
        const_iterator& operator++() noexcept {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& o) const noexcept { return index_ == o.index_; }

      private:
        const PacketQueue* queue_ = nullptr;
        size_t index_ = 0;
    };
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, count_}; }

  private:
    std::vector<Packet> slots_;  // a power of two long, or empty
    size_t head_ = 0;
    size_t count_ = 0;
};

// The part of a ring behind its lock.
struct PacketRing {
    PacketQueue packets;  // arrival order, oldest first
    int64_t window = 0;   // time kept behind the newest packet, in the ring's time base
    // Trim bookkeeping: the leading packets already found at or before `walked_cutoff`.
    size_t walked = 0;
    int64_t walked_cutoff = INT64_MIN;
    RecordCarver records;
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
// The locked part: wraps and appends the packet, then drops the leading packets before the
// last keyframe whose pts is at or before (newest pts - window).
void push_and_trim(PacketRing& ring, ff::PacketPtr packet);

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
