#pragma once
// The timed test recording of `--record`: the screen for a number of seconds, straight
// into one MP4 file, with no audio, no configuration file and no backlog.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "media/ff_owners.hpp"
#include "media/ff_status.hpp"
#include "record/frame_pacing.hpp"
#include "record/video_encoder.hpp"

namespace morvish {

inline constexpr uint32_t kRecordFps = 60;
inline constexpr uint64_t kRecordBitRate = 30'000'000;

Status record_mode(Codec codec, uint64_t seconds, const std::string& file);

// Sleeps whole seconds, then sets the flag.
void record_timer(StopFlag stop, uint64_t seconds);
// Starts the timer on an unnamed thread that is not waited for.
void start_record_timer(StopFlag stop, uint64_t seconds);

// The sink of the test recording: keeps every packet in delivery order.
void collect_packet(std::vector<ff::PacketPtr>& packets, ff::PacketPtr packet);

// One-stream MP4 of the packets, shifted so that the first one is at 0.
Status write_recording(const std::string& path, const ff::EncoderParameters& params,
                       const std::vector<ff::PacketPtr>& packets);

// "{encoder}: {n} frames, {skipped} skipped, {bytes} bytes -> {path}\n"
std::string record_summary(const std::string& encoder, const std::vector<ff::PacketPtr>& packets,
                           const std::string& path);

// Paces and encodes at 60 fps from the clock's now until `stop`, writes the file and
// prints the summary line to `out`.
Status record_frames(const FrameSource& source, ff::VideoEncoder& encoder,
                     const ff::EncoderParameters& params, const std::atomic<bool>& stop,
                     const std::string& path, std::FILE* out,
                     const PaceClock& clock = monotonic_clock());

}  // namespace morvish
