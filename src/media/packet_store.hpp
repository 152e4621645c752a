#pragma once
// The backlog in memory (one keyframe-aligned ring of encoded packets per stream) and the
// writing of clips from it.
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

#include "app.hpp"
#include "config.hpp"
#include "error.hpp"
#include "ff/ptr.hpp"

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

// What a save thread is given.
struct SaveJob {
    AppSender reply;
    std::string path;
    bool short_clip = false;
    uint32_t short_seconds = 0;
    std::shared_ptr<PacketStore> store;
};

// One stream of a clip while it is written: the packets still to write, oldest first, the
// offset taken off their timestamps and their time base. Cursor 0 is the video.
struct StreamCursor {
    std::span<const Packet> packets;
    int64_t offset = 0;
    AVRational time_base{0, 1};
};

// The cursor whose next packet comes first in clip time; ties go to the earlier cursor (the
// video, then the lower track). Nothing when every cursor is used up.
std::optional<size_t> next_cursor(std::span<const StreamCursor> cursors);

// The wait before the audio rings are copied, so that audio catches up with the video end.
inline constexpr std::chrono::nanoseconds kAudioSettle = std::chrono::milliseconds(300);

// The body of a save thread: writes the clip and sends SaveDone on the job's channel (dropped
// when the controller is gone).
void save_thread(SaveJob job);

// Writes the backlog (or, for a short clip, its last `short_seconds` from a keyframe) to an
// MP4 file at `path`, creating its folder. Returns the clip's length in seconds. Any failure
// after the file was opened removes it.
Result<double> write_clip(const PacketStore& store, const std::string& path, bool short_clip,
                          uint32_t short_seconds,
                          std::chrono::nanoseconds audio_wait = kAudioSettle);

// A free path in `folder` for a clip named by `pattern` (strftime-style, local time of `now`;
// an empty or invalid pattern falls back to the default one): "name.mp4", else "name (2).mp4",
// "name (3).mp4", ...
std::string clip_file_name(const std::string& folder, std::string_view pattern, std::time_t now);
// Each \ / : * ? " < > | and control character becomes "_".
std::string sanitize_file_name(std::string_view text);

inline constexpr const char* kDefaultClipPattern = "morvish_%Y-%m-%d_%H-%M-%S";
inline constexpr const char* kNoKeyframeText = "the backlog holds no keyframe yet";

}  // namespace morvish
