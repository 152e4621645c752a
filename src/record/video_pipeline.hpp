#pragma once
// The video pipeline of a recording: the screen capture, the filter graph and the encoder
// that its video thread owns.
#include <cstdint>

#include "base/error.hpp"
#include "capture/screen_capture.hpp"
#include "config/config.hpp"
#include "record/filter_graph.hpp"
#include "record/video_encoder.hpp"

namespace morvish {

struct OutputSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const OutputSize&) const = default;
};
// A recording: the configured size (or the captured one when 0), each value below 3
// raised to 2, any other rounded down to even.
OutputSize recording_output_size(const Config& config, const CaptureFormat& format);
// The timed test recording: the captured size rounded down to even, no lower bound.
OutputSize record_output_size(const CaptureFormat& format);

// Everything a recording's video thread owns. Dropping it stops the capture, then
// frees the graph, then closes the encoder.
struct VideoPipeline {
    ScreenCapture capture;
    FilterGraph graph;
    ff::VideoEncoder encoder;

    VideoPipeline() = default;
    VideoPipeline(ScreenCapture c, FilterGraph g, ff::VideoEncoder e);
    VideoPipeline(VideoPipeline&&) noexcept = default;
    VideoPipeline& operator=(VideoPipeline&&) = delete;
    ~VideoPipeline();
};

// Opens the GPU, starts the screen cast, builds the graph and opens the encoder.
Result<VideoPipeline> start_video_pipeline(const Config& config,
                                           const CancelHandle& quit = nullptr);
// Stops the capture and frees the graph; the encoder stays.
void close_video_pipeline(VideoPipeline& pipeline);

}  // namespace morvish
