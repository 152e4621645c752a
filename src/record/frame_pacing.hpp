#pragma once
// Frame pacing: the video thread wakes at fixed frame slots of the monotonic clock,
// takes the newest captured frame through the filter graph, stamps it with its slot
// number and encodes it, skipping the slots it woke too late for.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/failure_slot.hpp"
#include "base/ticks.hpp"
#include "capture/screen_capture.hpp"
#include "media/ff_owners.hpp"
#include "record/filter_graph.hpp"
#include "record/video_encoder.hpp"
#include "record/video_pipeline.hpp"

namespace morvish {

struct PacketStore;

// Slot k begins at start + floor(k x 10,000,000 / fps).
int64_t slot_start(int64_t start, int64_t slot, uint32_t fps);
// The first slot that does not begin before `now` (0 when now is before start).
int64_t first_slot(int64_t now, int64_t start, uint32_t fps);
// The slot that is current at `now`.
int64_t current_slot(int64_t now, int64_t start, uint32_t fps);

// Where the pacing loop reads the time and sleeps; tests give a clock of their own.
struct PaceClock {
    std::function<int64_t()> now;
    // Returns at or after the absolute instant.
    std::function<void(int64_t)> sleep_until;
};
// CLOCK_MONOTONIC with absolute sleeps, resumed after EINTR.
const PaceClock& monotonic_clock();

// The failure that asks the controller to restart the recording at once. Recognised
// by the error itself, not by one of its causes.
inline constexpr const char* kCastEndedText = "the screen cast has ended";
// Any change of the captured format, not only of its size; the text is the one users know.
inline constexpr const char* kFormatChangedText = "the size of the monitor has changed";
Error display_changed_error(const char* text);
bool is_display_changed(const Error& error);

// For each slot: a frame to encode, nullptr (no frame yet), or an error.
using FrameSource = std::function<Result<ff::FramePtr>()>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Paces, encodes and flushes until `stop` is seen after a slot; returns the first
// error without flushing.
Status pace_frames(const FrameSource& source, ff::VideoEncoder& encoder, uint32_t fps,
                   int64_t start, const std::atomic<bool>& stop, const ff::PacketSink& sink,
                   const PaceClock& clock = monotonic_clock());

// One slot's frame of a recording: the newest captured frame through the graph.
Result<ff::FramePtr> next_frame(const ScreenCapture& capture, FilterGraph& graph);

// Runs the loop and reports its end: the display-changed flag tells whether the
// error was a DisplayChanged, the failure slot gets "video: {}".
void run_video_worker(const FrameSource& source, ff::VideoEncoder& encoder, uint32_t fps,
                      int64_t start, const std::atomic<bool>& stop, const ff::PacketSink& sink,
                      std::atomic<bool>& display_changed, FailureSlot& failure,
                      const PaceClock& clock = monotonic_clock());

// The body of thread "video": owns the pipeline and its share of the store.
void video_thread(VideoPipeline pipeline, std::shared_ptr<PacketStore> store, StopFlag stop,
                  StopFlag display_changed, std::shared_ptr<FailureSlot> failure, int64_t start,
                  uint32_t fps);

// The slots without a packet between the first and the last packet of a list.
int64_t skipped_frames(const std::vector<ff::PacketPtr>& packets);

}  // namespace morvish
