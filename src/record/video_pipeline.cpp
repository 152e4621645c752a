/*
 * Builds and tears down the video half of a recording. start_video_pipeline opens the GPU, starts
 * the screen cast, builds the filter graph at the output size and opens the encoder on it. It
 * returns early with the error at any step, and the parts already built are released by their own
 * destructors. The GPU handle is closed once the graph and encoder hold their own device
 * references.
 */
#include "record/video_pipeline.hpp"

#include <utility>

#include "base/logging.hpp"
#include "capture/screen_capture.hpp"
#include "record/gpu_device.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::pipeline::linux";

}  // namespace

namespace {
uint32_t even_at_least_two(uint32_t v) {
    // 0, 1 and 2 become 2; 3 becomes 2 because the low bit is cleared; 1921 becomes 1920.
    return v < 3 ? 2 : v & ~1u;
}
}  // namespace

OutputSize recording_output_size(const Config& config, const CaptureFormat& format) {
    uint32_t w = config.video.width != 0 ? config.video.width : format.width;
    uint32_t h = config.video.width != 0 ? config.video.height : format.height;
    return {even_at_least_two(w), even_at_least_two(h)};
}

OutputSize record_output_size(const CaptureFormat& format) {
    // 2561x1441 becomes 2560x1440; a width of 1 becomes 0.
    return {format.width & ~1u, format.height & ~1u};
}

VideoPipeline::VideoPipeline(ScreenCapture c, FilterGraph g, ff::VideoEncoder e)
    : capture(std::move(c)), graph(std::move(g)), encoder(std::move(e)) {}

VideoPipeline::~VideoPipeline() {
    // The order is capture stopped, then the graph and its frames context freed, then the encoder
    // drained and freed.
    close_video_pipeline(*this);
    ff::close_video_encoder(encoder);
}

void close_video_pipeline(VideoPipeline& pipeline) {
    if (pipeline.capture.latest)
        stop_screen_cast(pipeline.capture);
    pipeline.graph.graph.reset();
    pipeline.graph.frames.reset();
}

Result<VideoPipeline> start_video_pipeline(const Config& config, const CancelHandle& quit) {
    GpuDevice gpu = TRY(open_gpu());
    ScreenCapture capture = TRY(start_screen_cast(config.video.cursor, quit));
    const CaptureFormat format = capture.format;
    const OutputSize size = recording_output_size(config, format);
    FilterGraph graph = TRY(build_filter_graph(gpu, format, size.width, size.height));
    // Mbit/s becomes bit/s after widening to 64 bits: 50 becomes 50,000,000.
    ff::EncoderSettings settings{
        static_cast<uint64_t>(config.video.bitrate_mbit) * 1'000'000,
        size.width,
        size.height,
        config.video.fps,
    };
    ff::VideoEncoder encoder = TRY(open_encoder_on_graph(graph, settings, config.video.codec));
    // The quit may have come while the encoder opened: no recording is announced after it.
    if (is_cancelled(quit))
        return Error(kStartAbandonedText);
    LOG_INFO(kTarget, "recording {}x{} at {}x{}, {} fps, {} Mbit/s, {} on {}, backlog {} s",
             format.width, format.height, size.width, size.height, config.video.fps,
             config.video.bitrate_mbit, encoder.name, gpu.path, config.backlog.seconds);
    // The graph's frames context and the encoder hold FFmpeg's own device references.
    close_gpu_device(gpu);
    return VideoPipeline(std::move(capture), std::move(graph), std::move(encoder));
}

}  // namespace morvish
