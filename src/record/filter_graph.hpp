#pragma once
// The filter graph that maps captured DMA-BUF frames to NV12 VAAPI surfaces of the output
// size.
#include <cstdint>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/hwcontext_drm.h>
}

#include "base/error.hpp"
#include "capture/video_stream.hpp"
#include "config/config.hpp"
#include "media/ff_owners.hpp"
#include "record/gpu_device.hpp"
#include "record/video_encoder.hpp"

namespace morvish {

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

}  // namespace morvish
