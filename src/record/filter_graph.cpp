/*
 * Turns captured DMA-BUF frames into VAAPI NV12 surfaces through an FFmpeg filter graph, and opens
 * the video encoder on what the graph produces. build_filter_graph_on makes a DRM_PRIME frames
 * context, a buffer source tied to it, the parsed filter chain and a buffer sink, then configures
 * them; the resulting FilterGraph owns the graph and the frames context. For each frame,
 * filter_frame wraps the captured frame in a DRM descriptor buffer, builds an input AVFrame around
 * it, pushes it and pulls exactly one frame out. The captured frame belongs to the descriptor
 * buffer's free callback, so it lives until FFmpeg drops the last reference, including the
 * opaque_ref carried onto the scaled output. open_encoder_on_graph needs a configured graph, since
 * it reads the sink's hardware frames context.
 */
#include "record/filter_graph.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include "base/fd.hpp"
#include "media/ff_status.hpp"

namespace morvish {
namespace {

// Holds the captured frame for as long as FFmpeg holds the descriptor.
struct DescriptorHolder {
    // Held only so that its lifetime follows the descriptor buffer; it is destroyed in
    // release_drm_descriptor.
    FrameHandle frame;
};

}  // namespace

// Drops the graph before the frames context, the same order the builder keeps on every failure
// path.
FilterGraph::~FilterGraph() {
    graph.reset();
    frames.reset();
}

// For 1920x1080 the chain reads
// "hwmap,scale_vaapi=w=1920:h=1080:format=nv12:out_range=tv:out_color_matrix=bt709": DRM frames
// are mapped to VAAPI, then scaled and converted to limited-range BT.709 NV12.
std::string graph_description(uint32_t width, uint32_t height) {
    return fmt::format(
        "hwmap,scale_vaapi=w={}:h={}:format=nv12:out_range=tv:"
        "out_color_matrix=bt709",
        width, height);
}

// Input frames come from the GPU's DRM device; the filters run on its VAAPI device.
Result<FilterGraph> build_filter_graph(const GpuDevice& gpu, const CaptureFormat& format,
                                       uint32_t width, uint32_t height) {
    // hwmap maps onto the GPU's own VAAPI device: with derive_device it would open a
    // second VA display beside the one the encoder then runs on.
    return build_filter_graph_on(gpu.drm.get(), format, graph_description(width, height),
                                 gpu.vaapi.get());
}

// Builds source, then the parsed description, then sink; the source takes DRM_PRIME frames at the
// capture size. A non-null filter_device is referenced by every filter except source and sink
// before configuration.
Result<FilterGraph> build_filter_graph_on(AVBufferRef* drm_device, const CaptureFormat& format,
                                          const std::string& description,
                                          AVBufferRef* filter_device) {
    // Declared first so that on failure the graph goes before the frames context.
    ff::BufferRefPtr frames(av_hwframe_ctx_alloc(drm_device));
    if (!frames)
        return Error("av_hwframe_ctx_alloc failed");
    ff::FilterGraphPtr graph(avfilter_graph_alloc());
    if (!graph)
        return Error("avfilter_graph_alloc failed");
    auto release = [&] {
        graph.reset();
        frames.reset();
    };

    // The frames context describes the captured buffers: DRM_PRIME surfaces holding format.pix_fmt
    // at the capture size. It is initialised before the buffer source is pointed at it.
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    fc->format = AV_PIX_FMT_DRM_PRIME;
    fc->sw_format = static_cast<AVPixelFormat>(format.pix_fmt);
    fc->width = static_cast<int>(format.width);
    fc->height = static_cast<int>(format.height);
    if (auto r = ff::check_av(av_hwframe_ctx_init(frames.get()), "DRM frames context"); !r.ok()) {
        release();
        return std::move(r).error();
    }

    AVFilterContext* source =
        avfilter_graph_alloc_filter(graph.get(), avfilter_get_by_name("buffer"), "in");
    if (!source) {
        release();
        return Error("no buffer source filter");
    }
    AVBufferSrcParameters* params = av_buffersrc_parameters_alloc();
    if (!params) {
        release();
        return Error("av_buffersrc_parameters_alloc failed");
    }
    params->format = AV_PIX_FMT_DRM_PRIME;
    params->time_base = AVRational{1, 1};
    params->width = static_cast<int>(format.width);
    params->height = static_cast<int>(format.height);
    params->hw_frames_ctx = frames.get();  // buffersrc takes its own reference
    int set = av_buffersrc_parameters_set(source, params);
    // The parameters are freed whatever the set call returned, before its result is checked, so no
    // failure path leaks them.
    av_free(params);
    if (auto r = ff::check_av(set, "av_buffersrc_parameters_set"); !r.ok()) {
        release();
        return std::move(r).error();
    }
    // The source is allocated and initialised in two steps, so that its parameters, hw_frames_ctx
    // included, are in place before init.
    if (auto r = ff::check_av(avfilter_init_dict(source, nullptr), "init the buffer source");
        !r.ok()) {
        release();
        return std::move(r).error();
    }

    AVFilterContext* sink = nullptr;
    if (auto r =
            ff::check_av(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"),
                                                      "out", nullptr, nullptr, graph.get()),
                         "create the buffer sink");
        !r.ok()) {
        release();
        return std::move(r).error();
    }

    // For avfilter_graph_parse_ptr, `outputs` is the source's open output labelled "in" and
    // `inputs` the sink's open input labelled "out", so the description is linked between them.
    // parsed starts as ENOMEM, so a failed allocation reports as one.
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    int parsed = AVERROR(ENOMEM);
    if (outputs && inputs) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source;
        outputs->pad_idx = 0;
        outputs->next = nullptr;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
        if (outputs->name && inputs->name) {
            parsed = avfilter_graph_parse_ptr(graph.get(), description.c_str(), &inputs, &outputs,
                                              nullptr);
        }
    }
    // Freed on every path, also after a successful parse, which leaves in them whatever it did not
    // link.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (auto r = ff::check_av(parsed, "parse the filter graph"); !r.ok()) {
        release();
        return std::move(r).error();
    }
    // Each filter the description created gets a reference of its own to filter_device; this has
    // to happen before avfilter_graph_config.
    if (filter_device) {
        for (unsigned i = 0; i < graph->nb_filters; ++i) {
            AVFilterContext* filter = graph->filters[i];
            if (filter == source || filter == sink)
                continue;
            filter->hw_device_ctx = av_buffer_ref(filter_device);
            if (!filter->hw_device_ctx) {
                release();
                return Error("av_buffer_ref failed");
            }
        }
    }
    if (auto r =
            ff::check_av(avfilter_graph_config(graph.get(), nullptr), "configure the filter graph");
        !r.ok()) {
        release();
        return std::move(r).error();
    }

    // Ownership moves into the result only on success; source and sink are raw pointers that stay
    // valid only while graph lives.
    FilterGraph out;
    out.graph = std::move(graph);
    out.source = source;
    out.sink = sink;
    out.frames = std::move(frames);
    out.format = format;
    return out;
}

// Fills one layer with at most AV_DRM_MAX_PLANES planes, and drops any beyond that. NV12 exported
// as one dma-buf for both planes gives one object; two unrelated buffers give two objects.
void fill_drm_descriptor(AVDRMFrameDescriptor& desc, const CapturedFrame& frame,
                         const CaptureFormat& format) {
    const std::vector<DmaBufPlane>& planes = frame.planes();
    const int n = static_cast<int>(std::min<size_t>(planes.size(), AV_DRM_MAX_PLANES));
    DmaBufId ids[AV_DRM_MAX_PLANES];
    desc.nb_objects = 0;
    desc.nb_layers = 1;
    AVDRMLayerDescriptor& layer = desc.layers[0];
    layer.format = format.fourcc;
    layer.nb_planes = n;
    for (int i = 0; i < n; ++i) {
        const DmaBufPlane& plane = planes[static_cast<size_t>(i)];
        // Blocks of one dma-buf (a multi-planar buffer exported plane by plane) are one
        // object; a block whose buffer is unknown gets an object of its own.
        int object = -1;
        // A plane with an empty DmaBufId never matches an earlier object, so it always opens a new
        // one.
        for (int j = 0; j < desc.nb_objects && plane.dmabuf != DmaBufId{}; ++j)
            if (ids[j] == plane.dmabuf)
                object = j;
        if (object < 0) {
            object = desc.nb_objects++;
            ids[object] = plane.dmabuf;
            desc.objects[object].fd = plane.fd;
            desc.objects[object].size = 0;
            // Every object takes the format's single modifier; size is left at 0.
            desc.objects[object].format_modifier = format.modifier;
        }
        layer.planes[i].object_index = object;
        layer.planes[i].offset = static_cast<ptrdiff_t>(plane.offset);
        // The stride is taken as uint32_t first, so its value is read as unsigned before it widens
        // to ptrdiff_t.
        layer.planes[i].pitch = static_cast<ptrdiff_t>(static_cast<uint32_t>(plane.stride));
    }
}

// The free callback given to av_buffer_create: opaque is the DescriptorHolder and data the
// descriptor, both released when the buffer's last reference goes.
void release_drm_descriptor(void* opaque, uint8_t* data) {
    try {
        // The last release of the captured frame hands its buffer back to the capture loop.
        std::unique_ptr<DescriptorHolder> holder(static_cast<DescriptorHolder*>(opaque));
        holder.reset();
        av_free(data);
    } catch (...) {
        // Nothing may unwind into FFmpeg.
        std::abort();
    }
}

// The returned buffer owns the descriptor and the captured frame; on each error path the frame is
// destroyed along with this function's argument or the holder.
Result<ff::BufferRefPtr> make_drm_descriptor(FrameHandle frame, const CaptureFormat& format) {
    auto* desc = static_cast<AVDRMFrameDescriptor*>(av_mallocz(sizeof(AVDRMFrameDescriptor)));
    if (!desc)
        return Error("av_mallocz failed");  // `frame` goes with this scope
    fill_drm_descriptor(*desc, *frame, format);
    if (desc->nb_objects > 1) {
        // FFmpeg maps only frames of one DRM object to VAAPI, and fails the others in the
        // graph with a bare "Invalid argument".
        const int objects = desc->nb_objects;
        av_free(desc);
        return Error::format(
            "the frame's planes lie in {} separate DMA-BUFs, and FFmpeg maps only frames "
            "made from one",
            objects);
    }
    // Until av_buffer_create succeeds, the unique_ptr owns the holder. If it fails, the callback
    // never runs, so holder and descriptor are freed here.
    auto holder = std::make_unique<DescriptorHolder>(DescriptorHolder{std::move(frame)});
    AVBufferRef* owner = av_buffer_create(reinterpret_cast<uint8_t*>(desc), sizeof(*desc),
                                          release_drm_descriptor, holder.get(), 0);
    if (!owner) {
        holder.reset();
        av_free(desc);
        return Error("av_buffer_create failed");
    }
    holder.release();  // now owned by the buffer's free callback
    return ff::BufferRefPtr(owner);
}

// data[0] points at the descriptor and buf[0] takes over owner's reference, so freeing the frame
// can free the descriptor and captured frame. On a later error, FramePtr frees that reference.
Result<ff::FramePtr> drm_input_frame(const FilterGraph& graph, ff::BufferRefPtr owner) {
    ff::FramePtr frame(av_frame_alloc());
    if (!frame)
        return Error("av_frame_alloc failed");
    frame->data[0] = owner->data;
    frame->buf[0] = owner.release();
    frame->format = AV_PIX_FMT_DRM_PRIME;
    frame->width = static_cast<int>(graph.format.width);
    frame->height = static_cast<int>(graph.format.height);
    // The frame refers to the graph's own frames context, the one the buffer source was configured
    // with.
    frame->hw_frames_ctx = av_buffer_ref(graph.frames.get());
    if (!frame->hw_frames_ctx)
        return Error("av_buffer_ref failed");
    // Filters copy opaque_ref to what they produce: the scaled surface keeps the
    // descriptor, and with it the compositor's buffer, until the encoder frees it.
    frame->opaque_ref = av_buffer_ref(frame->buf[0]);
    if (!frame->opaque_ref)
        return Error("av_buffer_ref failed");
    return frame;
}

// Each call wraps, pushes and pulls. input is reset straight after the push, so this function
// holds no reference afterwards; the output's opaque_ref keeps the captured frame alive until that
// output is freed.
Result<ff::FramePtr> filter_frame(FilterGraph& graph, FrameHandle frame) {
    ff::BufferRefPtr owner = TRY(make_drm_descriptor(std::move(frame), graph.format));
    ff::FramePtr input = TRY(drm_input_frame(graph, std::move(owner)));
    int pushed = av_buffersrc_add_frame_flags(graph.source, input.get(), 0);
    input.reset();
    TRY(ff::check_av(pushed, "av_buffersrc_add_frame"));
    ff::FramePtr output(av_frame_alloc());
    if (!output)
        return Error("av_frame_alloc failed");
    // Exactly one frame comes out per frame pushed; EAGAIN is a fault too.
    TRY(ff::check_av(av_buffersink_get_frame(graph.sink, output.get()), "av_buffersink_get_frame"));
    return output;
}

Result<ff::VideoEncoder> open_encoder_on_graph(const FilterGraph& graph,
                                               const ff::EncoderSettings& settings, Codec codec) {
    // Read from the sink after configuration; frames is a reference of this function's own,
    // released when it returns.
    AVBufferRef* sink_frames = av_buffersink_get_hw_frames_ctx(graph.sink);
    if (!sink_frames)
        return Error("the filter graph has no hardware frames");
    ff::BufferRefPtr frames(av_buffer_ref(sink_frames));
    if (!frames)
        return Error("av_buffer_ref failed");
    return ff::open_video_encoder(frames.get(), settings, codec);
}

}  // namespace morvish
