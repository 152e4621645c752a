#include "record/frame_pacing.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "media/packet_store.hpp"

namespace morvish {
namespace {

void sleep_until_ticks(int64_t deadline) {
    timespec ts = timespec_from_ticks(deadline);
    // Any other result than EINTR is ignored: the loop reads the clock anyway.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

int64_t slot_start(int64_t start, int64_t slot, uint32_t fps) {
    return start + floor_div(slot * kTicksPerSecond, static_cast<int64_t>(fps));
}

int64_t first_slot(int64_t now, int64_t start, uint32_t fps) {
    int64_t elapsed = std::max<int64_t>(0, now - start);
    return (elapsed * static_cast<int64_t>(fps) + kTicksPerSecond - 1) / kTicksPerSecond;
}

int64_t current_slot(int64_t now, int64_t start, uint32_t fps) {
    return floor_div((now - start) * static_cast<int64_t>(fps), kTicksPerSecond);
}

const PaceClock& monotonic_clock() {
    static const PaceClock clock{monotonic_ticks, sleep_until_ticks};
    return clock;
}

Error display_changed_error(const char* text) {
    return Error(text);
}

bool is_display_changed(const Error& error) {
    // The kind is the error itself: a cause with that text does not count.
    if (error.chain().size() != 1)
        return false;
    return error.message() == kCastEndedText || error.message() == kFormatChangedText;
}

Status pace_frames(const FrameSource& source, ff::VideoEncoder& encoder, uint32_t fps,
                   int64_t start, const std::atomic<bool>& stop, const ff::PacketSink& sink,
                   const PaceClock& clock) {
    int64_t now = clock.now();
    if (stop.load())
        return ff::encode_video(encoder, nullptr, sink);
    int64_t i = first_slot(now, start, fps);
    for (;;) {
        // Absolute deadlines from the start: a late wake-up never shifts later slots.
        clock.sleep_until(slot_start(start, i, fps));
        int64_t slot = std::max(i, current_slot(clock.now(), start, fps));
        Result<ff::FramePtr> got = source();
        if (!got.ok())
            return std::move(got).error();
        if (ff::FramePtr frame = std::move(got).value()) {
            frame->pts = slot;
            Status encoded = ff::encode_video(encoder, frame.get(), sink);
            frame.reset();
            if (!encoded.ok())
                return encoded;
        }
        i = slot + 1;
        // Read once per slot, after its work: a slot that has begun is finished.
        if (stop.load())
            break;
    }
    return ff::encode_video(encoder, nullptr, sink);
}

Result<ff::FramePtr> next_frame(const ScreenCapture& capture, FilterGraph& graph) {
    if (capture.ended->load())
        return display_changed_error(kCastEndedText);
    if (capture.format_changed->load())
        return display_changed_error(kFormatChangedText);
    FrameHandle frame = latest_frame(capture);
    if (!frame)
        return ff::FramePtr();
    // The flag may be set just after it was read: a frame of another format than the graph
    // was built for (size, layout or pixels) is that change, and must not be described to
    // the GPU as the old one.
    if (frame->format() != graph.format)
        return display_changed_error(kFormatChangedText);
    return filter_frame(graph, std::move(frame));
}

void run_video_worker(const FrameSource& source, ff::VideoEncoder& encoder, uint32_t fps,
                      int64_t start, const std::atomic<bool>& stop, const ff::PacketSink& sink,
                      std::atomic<bool>& display_changed, FailureSlot& failure,
                      const PaceClock& clock) {
    Status result = pace_frames(source, encoder, fps, start, stop, sink, clock);
    if (result.ok())
        return;
    display_changed.store(is_display_changed(result.error()));
    failure.set(fmt::format("video: {}", result.error().to_string()));
}

void video_thread(VideoPipeline pipeline, std::shared_ptr<PacketStore> store, StopFlag stop,
                  StopFlag display_changed, std::shared_ptr<FailureSlot> failure, int64_t start,
                  uint32_t fps) {
    pthread_setname_np(pthread_self(), "video");
    {
        ff::PacketSink sink = video_packet_sink(std::move(store));
        FrameSource source = [&pipeline] { return next_frame(pipeline.capture, pipeline.graph); };
        run_video_worker(source, pipeline.encoder, fps, start, *stop, sink, *display_changed,
                         *failure);
    }
    // The store's handle went with the sink; then the capture, the graph, the encoder.
    close_video_pipeline(pipeline);
    ff::close_video_encoder(pipeline.encoder);
    stop.reset();
    display_changed.reset();
    failure.reset();
}

int64_t skipped_frames(const std::vector<ff::PacketPtr>& packets) {
    int64_t skipped = 0;
    for (size_t k = 1; k < packets.size(); ++k) {
        skipped += packets[k]->pts - packets[k - 1]->pts - 1;
    }
    return skipped;
}

}  // namespace morvish
