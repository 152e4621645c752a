#pragma once
// The PipeWire capture streams of audio: one per source, each on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/positioning.hpp"
#include "audio/sources.hpp"
#include "base/error.hpp"

namespace morvish {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct CaptureOptions {
    SuppressorFactory suppressors = new_noise_suppressor;
    std::chrono::milliseconds retry_wait{2000};
    PositionObserver on_buffer;  // called for every buffer, on the stream's data thread
};

// The body of a thread "audio capture": captures the source into its ring until `stop`.
void audio_capture_thread(SourceKind kind, SharedSourceRing ring, int64_t audio_start,
                          StopFlag stop);

// Wakes the captures that wait on `stop` so that they see it set at once; call it after setting
// the flag. A flag set without it is still seen, within a quarter of a second.
void wake_audio_captures(const std::atomic<bool>& stop);

// Connects, captures, and tries again after any failure, until the stop flag is set.
void capture_audio(const SourceKind& kind, const SharedSourceRing& ring, int64_t audio_start,
                   const std::atomic<bool>& stop, const CaptureOptions& options = {});

}  // namespace morvish
