#pragma once
// The PipeWire side of audio: one capture stream per source on a thread of its own, and the
// listing of the audio sources (microphones) that PipeWire knows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "audio/capture/capture.hpp"
#include "error.hpp"

struct pw_main_loop;
struct pw_core;

namespace morvish {

struct AudioDevice {
    std::string name;         // node.name; the capture's target.object
    std::string description;  // node.description, else the name
    bool operator==(const AudioDevice&) const = default;
};

// The Audio/Source nodes of the registry, in announcement order. Runs `loop` (which must not
// be running) until the daemon has announced every existing global.
Result<std::vector<AudioDevice>> list_audio_devices(pw_main_loop* loop, pw_core* core);

// The descriptions of the audio sources, in announcement order, over one connection and
// registry that the calling thread keeps between calls and the daemon's events keep current;
// empty on any failure (the next call connects again).
std::vector<std::string> list_microphones();

// The first device whose lowercased description contains the lowercased text.
const AudioDevice* find_capture_device(const std::vector<AudioDevice>& devices,
                                       std::string_view text);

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
