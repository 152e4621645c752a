#pragma once
// The GPU side of a recording on Linux: the AMD render node with its DRM and VAAPI
// devices, the filter graph that maps captured DMA-BUF frames to NV12 VAAPI surfaces
// of the output size, and the set-up of the whole video pipeline.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/hwcontext_drm.h>
}

#include "../config.hpp"
#include "../error.hpp"
#include "../ff/ptr.hpp"
#include "../ff/venc.hpp"
#include "../linux/capture.hpp"

namespace morvish {

inline constexpr uint32_t kAmdVendor = 0x1002;
inline constexpr const char* kSysDrm = "/sys/class/drm";
inline constexpr const char* kDevDri = "/dev/dri";

struct RenderNode {
    std::string path;  // /dev/dri/renderD128 and so on
    uint32_t vendor = 0;
    bool operator==(const RenderNode&) const = default;
};

// The opened GPU. Members go in reverse order: the VAAPI device first, then DRM.
struct GpuDevice {
    std::string path;  // lossy UTF-8 text of the node's path
    ff::BufferRefPtr drm;
    ff::BufferRefPtr vaapi;
};

// The vendor id of a sysfs vendor file's text: "0x1002", "1002", "0x0x1002".
std::optional<uint32_t> parse_vendor(std::string_view text);
// A "renderD" entry of the DRM class folder `sysfs_root`; nothing when its vendor
// file cannot be read or parsed.
std::optional<RenderNode> probe_render_node(const std::string& sysfs_root, const std::string& name);
// Any entry: render nodes are probed, card and connector entries give nothing.
std::optional<RenderNode> render_node_entry(const std::string& sysfs_root, const std::string& name);
// Every probed render node under `sysfs_root`, sorted by path, then vendor. A folder
// that cannot be listed counts as empty.
std::vector<RenderNode> list_render_nodes(const std::string& sysfs_root);
// "{path} ({vendor:#06x})".
std::string describe_gpu(const RenderNode& node);
// Passes a chosen node through, else the error that lists what was probed.
Result<RenderNode> no_amd_gpu_error(std::optional<RenderNode> chosen,
                                    const std::vector<RenderNode>& nodes);
// The first AMD node under `sysfs_root`.
Result<RenderNode> find_amd_render_node(const std::string& sysfs_root);

// Opens the AMD GPU's render node as a DRM device and derives VAAPI from it.
Result<GpuDevice> open_gpu();
void close_gpu_device(GpuDevice& gpu);

// ---------------------------------------------------------------------------
// Filter graph

struct FilterGraph {
    ff::FilterGraphPtr graph;
    AVFilterContext* source = nullptr;  // "in", owned by graph
    AVFilterContext* sink = nullptr;    // "out", owned by graph
    ff::BufferRefPtr frames;            // DRM frames context of the captured frames
    CaptureFormat format;

    FilterGraph() = default;
    FilterGraph(FilterGraph&&) noexcept = default;
    FilterGraph& operator=(FilterGraph&&) noexcept = default;  // graph first, then frames
    ~FilterGraph();
};

// The filters between the buffer source and sink.
std::string graph_description(uint32_t width, uint32_t height);

// Builds the graph on the GPU's DRM device for frames of `format`, scaled to the
// output size (even numbers).
Result<FilterGraph> build_filter_graph(const GpuDevice& gpu, const CaptureFormat& format,
                                       uint32_t width, uint32_t height);
// The same on a DRM device reference with the filters between source and sink given;
// `filter_device` (the VAAPI device) becomes the device of every one of those filters.
Result<FilterGraph> build_filter_graph_on(AVBufferRef* drm_device, const CaptureFormat& format,
                                          const std::string& description,
                                          AVBufferRef* filter_device = nullptr);

// Fills a descriptor for `frame`: at most the first four planes, one layer, one object per
// dma-buf that the planes lie in.
void fill_drm_descriptor(AVDRMFrameDescriptor& desc, const CapturedFrame& frame,
                         const CaptureFormat& format);
// The descriptor of `frame` inside a buffer that holds the captured frame until
// FFmpeg lets go of it. The handle is consumed (released at once on failure). A frame
// whose planes lie in several dma-bufs is refused: FFmpeg cannot map it.
Result<ff::BufferRefPtr> make_drm_descriptor(FrameHandle frame, const CaptureFormat& format);
// FFmpeg's free callback of that buffer.
void release_drm_descriptor(void* opaque, uint8_t* data);
// The DRM PRIME input frame for the graph around a descriptor buffer.
Result<ff::FramePtr> drm_input_frame(const FilterGraph& graph, ff::BufferRefPtr owner);

// Pushes one captured frame through the graph; returns the scaled VAAPI surface.
Result<ff::FramePtr> filter_frame(FilterGraph& graph, FrameHandle frame);

// Opens the encoder on the frames context of the graph's sink.
Result<ff::VideoEncoder> open_encoder_on_graph(const FilterGraph& graph,
                                               const ff::EncoderSettings& settings, Codec codec);

// ---------------------------------------------------------------------------
// Video pipeline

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
Result<VideoPipeline> start_video_pipeline(const Config& config);
// Stops the capture and frees the graph; the encoder stays.
void close_video_pipeline(VideoPipeline& pipeline);

}  // namespace morvish
