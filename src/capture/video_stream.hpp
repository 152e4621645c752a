#pragma once
// The PipeWire video stream of a screen cast: the DMA-BUF frames and their formats, the
// channel into the capture thread's loop, and the body of thread "capture".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

struct pw_buffer;
struct spa_pod;

namespace morvish {

// ---------------------------------------------------------------------------
// Frames and formats

// The dma-buf a block lies in. A multi-planar buffer comes as one descriptor per block,
// all of the same dma-buf: the file's device and inode tell that apart from separate
// buffers. Zero when unknown.
struct DmaBufId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const DmaBufId&) const = default;
};

// One data block of a captured buffer. The descriptor is the frame's own duplicate.
struct DmaBufPlane {
    int32_t fd = -1;
    uint32_t offset = 0;
    int32_t stride = 0;
    // Bytes from the start of `fd` that cover the whole block (map offset plus
    // its maximum size): what a reader maps to reach the pixels.
    uint64_t map_size = 0;
    DmaBufId dmabuf;
};

// The negotiated frame format.
struct CaptureFormat {
    uint64_t modifier = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fourcc = 0;   // four ASCII characters in memory order, "XR24" and so on
    int32_t pix_fmt = -1;  // AVPixelFormat

    bool operator==(const CaptureFormat&) const = default;
};

// The four characters of a fourcc as text.
std::string fourcc_text(uint32_t fourcc);

// ---------------------------------------------------------------------------
// Capture loop channel: any thread to the capture thread's PipeWire loop.

// `generation` tells a buffer apart from a later one at the same address: the
// stream reuses its buffer slots when it renegotiates.
struct ReturnBuffer {
    pw_buffer* buffer = nullptr;
    uint64_t generation = 0;
};
struct StopLoop {};
using LoopMessage = std::variant<ReturnBuffer, StopLoop>;

namespace detail {
struct LoopChannelState;
}

class LoopSender {
  public:
    LoopSender() = default;
    explicit LoopSender(std::shared_ptr<detail::LoopChannelState> s) : s_(std::move(s)) {}
    // Never fails: a message sent after the loop has ended stays queued unread.
    void send(LoopMessage message) const;
    bool valid() const { return s_ != nullptr; }

  private:
    std::shared_ptr<detail::LoopChannelState> s_;
};

class LoopReceiver {
  public:
    LoopReceiver() = default;
    explicit LoopReceiver(std::shared_ptr<detail::LoopChannelState> s) : s_(std::move(s)) {}
    // The pipe's read end, watched by the capture loop.
    int read_fd() const;
    // Under the queue lock: reads the wake-up byte and hands every queued
    // message, oldest first, to `handle`.
    template <typename F>
    void drain(F&& handle);

  private:
    std::shared_ptr<detail::LoopChannelState> s_;
};

namespace detail {
struct LoopChannelState {
    std::mutex mutex;
    std::deque<LoopMessage> queue;
    UniqueFd read_end;
    UniqueFd write_end;
};
void read_wake_byte(int fd);
}  // namespace detail

template <typename F>
void LoopReceiver::drain(F&& handle) {
    std::lock_guard lock(s_->mutex);
    detail::read_wake_byte(s_->read_end.get());
    while (!s_->queue.empty()) {
        LoopMessage m = std::move(s_->queue.front());
        s_->queue.pop_front();
        handle(m);
    }
}

// A pipe with close-on-exec on both ends and an empty queue.
Result<std::pair<LoopSender, LoopReceiver>> make_loop_channel();

// One accepted frame of the stream: PipeWire's buffer plus each block's
// descriptor, offset and stride, never copied or mapped, and the format it was
// negotiated with. Always held through a shared handle; the last holder to let go
// hands the buffer back to the capture thread, the only thread that may queue it to
// the stream.
class CapturedFrame {
  public:
    // `owned`: descriptors the frame closes when it goes; the capture gives each frame its own
    // duplicates of the planes' descriptors, since PipeWire closes a removed buffer's at once.
    CapturedFrame(std::vector<DmaBufPlane> planes, LoopSender loop_sender, pw_buffer* buffer,
                  uint64_t generation = 0, const CaptureFormat& format = {},
                  std::vector<UniqueFd> owned = {});
    // release_frame: the buffer goes back through the channel.
    ~CapturedFrame();
    CapturedFrame(const CapturedFrame&) = delete;
    CapturedFrame& operator=(const CapturedFrame&) = delete;

    const std::vector<DmaBufPlane>& planes() const { return planes_; }
    pw_buffer* buffer() const { return buffer_; }
    uint64_t generation() const { return generation_; }
    // The negotiated format when the frame arrived: what its planes must be read as.
    const CaptureFormat& format() const { return format_; }

  private:
    std::vector<DmaBufPlane> planes_;
    LoopSender loop_sender_;
    pw_buffer* buffer_;
    uint64_t generation_;
    CaptureFormat format_;
    std::vector<UniqueFd> owned_;
};

using FrameHandle = std::shared_ptr<const CapturedFrame>;

// The newest accepted frame, behind its lock.
struct LatestSlot {
    std::mutex mutex;
    FrameHandle frame;
};

// ---------------------------------------------------------------------------
// The accepted frame formats, in offer order.
struct FrameFormat {
    uint32_t spa_format;  // enum spa_video_format
    uint32_t fourcc;
    int32_t pix_fmt;  // AVPixelFormat
};
// The entry for an SPA video format, or none when the stream refuses it.
std::optional<FrameFormat> frame_format_for(uint32_t spa_format);
// "VideoFormat::NV12", "VideoFormat::Unknown" for 0, "Unsupported" without an SPA name.
std::string video_format_name(uint32_t spa_format);

namespace detail {
// What thread "capture" shares with the handle of its screen capture.
struct CaptureShared {
    std::shared_ptr<LatestSlot> latest;
    std::shared_ptr<std::atomic<bool>> format_changed;
    std::shared_ptr<std::atomic<bool>> ended;
    LoopSender loop_sender;
};
// Where thread "capture" reports the first frame format, or why the start failed.
using StartSender = Sender<Result<CaptureFormat>>;
// The body of thread "capture": the portal exchange, then the stream until it ends or is
// stopped. A raised `quit` ends the start where it stands.
void capture_thread(StartSender start, CaptureShared shared, LoopReceiver receiver, bool cursor,
                    CancelHandle quit);

// Counts of the capture thread's buffer traffic, for tests that check that
// every dequeued buffer goes back exactly once.
struct BufferCounts {
    std::atomic<uint64_t> dequeued{0};
    std::atomic<uint64_t> queued{0};           // handed back to the stream
    std::atomic<uint64_t> dropped_removed{0};  // returned after its buffer was removed
    std::atomic<uint64_t> double_queued{0};    // a buffer queued while not dequeued: a fault
    std::atomic<uint64_t> published{0};        // frames put in the latest-frame slot
};
// Installs (or, with nullptr, removes) the counters; set before the start.
void set_buffer_counts(BufferCounts* counts);

// The frame format of a negotiated Format parameter, or the error the start reports.
Result<CaptureFormat> capture_format_from_pod(const spa_pod* format);
// Whether a Format's modifier is still a choice flagged DONT_FIXATE: the producer has yet
// to pick one, and a fixated Format follows.
bool modifier_undecided(const spa_pod* format);
// "BGRx as DMA-BUF (modifiers 0x0, 0xffffffffffffff)", "BGRA/BGRx in shared memory": what
// one EnumFormat of a producer offers.
std::string describe_offer(const spa_pod* enum_format);
// Whether any of the producer's EnumFormats has a format in common with ours, as PipeWire
// matches them when it links the two.
bool offers_match(const std::vector<const spa_pod*>& offers, const spa_pod* ours);
}  // namespace detail

}  // namespace morvish
