/*
 * Each deleter hands the address of its own copy of the pointer to FFmpeg's matching free or unref
 * call, which releases the object and nulls that copy. The unique_ptr aliases built on them give
 * each FFmpeg object one owner that frees it when dropped or reset.
 */
#pragma once
// Single owners for FFmpeg objects.
#include <cstdint>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace morvish::ff {

struct CodecContextDeleter {
    // avcodec_free_context closes the codec as well as freeing the context, so no separate close
    // call has to come first.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    // av_packet_free drops the packet's reference to its data before freeing the struct itself.
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct FilterGraphDeleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct DictionaryDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;

// Receives each encoded packet and takes ownership of it (video and audio encoders alike).
using PacketSink = std::function<void(PacketPtr)>;

}  // namespace morvish::ff
