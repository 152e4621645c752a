#pragma once
// Test stand-ins for what needs a GPU: a software encoder opened into a VideoEncoder,
// synthetic frames, a DRM device on a descriptor that is no DRM node, and captured
// frames whose hand-back is counted on a real capture loop channel.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include "capture/portal_session.hpp"
#include "capture/screen_capture.hpp"
#include "capture/video_stream.hpp"
#include "record/video_encoder.hpp"
#include "support/encoder_open.hpp"

namespace morvish::test {

// libx264 (or another software encoder) set up as the pipeline sets up VAAPI:
// constant rate 1/fps, no B-frames, global header; one thread so that the
// sanitizers see every access. libx264's default look-ahead keeps frames inside
// the encoder, as a hardware encoder may.
inline ff::VideoEncoder open_software_encoder(const std::string& name, uint32_t width,
                                              uint32_t height, uint32_t fps,
                                              const std::map<std::string, std::string>& opts = {}) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    EXPECT_NE(codec, nullptr) << name;
    if (!codec)
        return {};
    ff::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = static_cast<int>(width);
    ctx->height = static_cast<int>(height);
    ctx->time_base = AVRational{1, static_cast<int>(fps)};
    ctx->framerate = AVRational{static_cast<int>(fps), 1};
    ctx->gop_size = static_cast<int>(2 * fps);
    ctx->max_b_frames = 0;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* dict = nullptr;
    for (const auto& [k, v] : opts) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
    int status = open_encoder(ctx.get(), codec, &dict);
    av_dict_free(&dict);
    EXPECT_GE(status, 0) << name;
    if (status < 0)
        return {};
    return ff::VideoEncoder(name, std::move(ctx), nullptr);
}

// A grey frame with a moving bar, so that frames differ.
inline ff::FramePtr synthetic_frame(int width, int height, int index) {
    ff::FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    for (int p = 0; p < 3; ++p) {
        int h = p == 0 ? height : height / 2;
        for (int y = 0; y < h; ++y) {
            memset(f->data[p] + y * f->linesize[p], 128, static_cast<size_t>(f->linesize[p]));
        }
    }
    int x = (index * 4) % width;
    for (int y = 0; y < height; ++y) f->data[0][y * f->linesize[0] + x] = 235;
    return f;
}

// An AV_HWDEVICE_TYPE_DRM device set up by hand on /dev/null: FFmpeg takes it, a
// VAAPI derivation or encoder does not.
class FakeDrmDevice {
  public:
    FakeDrmDevice() {
        fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ref_.reset(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_DRM));
        auto* dev = reinterpret_cast<AVHWDeviceContext*>(ref_->data);
        static_cast<AVDRMDeviceContext*>(dev->hwctx)->fd = fd_;
        EXPECT_EQ(av_hwdevice_ctx_init(ref_.get()), 0);
    }
    ~FakeDrmDevice() {
        ref_.reset();
        ::close(fd_);
    }
    AVBufferRef* get() const { return ref_.get(); }

    // A DRM PRIME frames context of the given size, as the filter graph makes it.
    ff::BufferRefPtr frames(int width, int height) const {
        ff::BufferRefPtr f(av_hwframe_ctx_alloc(ref_.get()));
        auto* fc = reinterpret_cast<AVHWFramesContext*>(f->data);
        fc->format = AV_PIX_FMT_DRM_PRIME;
        fc->sw_format = AV_PIX_FMT_BGR0;
        fc->width = width;
        fc->height = height;
        EXPECT_EQ(av_hwframe_ctx_init(f.get()), 0);
        return f;
    }

  private:
    int fd_ = -1;
    ff::BufferRefPtr ref_;
};

// The capture side of frame hand-back: frames made here go back through a real
// capture loop channel, where the test counts them.
// The format of the frames FakeCaptureLoop makes unless told otherwise: 1920x1080 XR24 with a
// tiled modifier.
inline const CaptureFormat kFakeFrameFormat{0x0100000000000002ull, 1920, 1080,
                                            0x34325258 /* XR24 */, AV_PIX_FMT_BGR0};

class FakeCaptureLoop {
  public:
    FakeCaptureLoop() {
        auto ch = make_loop_channel();
        EXPECT_TRUE(ch.ok());
        sender_ = ch->first;
        receiver_ = ch->second;
    }
    FrameHandle frame(std::vector<DmaBufPlane> planes, uintptr_t buffer_id,
                      const CaptureFormat& format = kFakeFrameFormat) {
        return std::make_shared<const CapturedFrame>(
            std::move(planes), sender_, reinterpret_cast<pw_buffer*>(buffer_id), 0, format);
    }
    // The buffers handed back since the last call, in order.
    std::vector<uintptr_t> returned() {
        std::vector<uintptr_t> out;
        receiver_.drain([&](const LoopMessage& m) {
            if (auto* r = std::get_if<ReturnBuffer>(&m)) {
                out.push_back(reinterpret_cast<uintptr_t>(r->buffer));
            }
        });
        return out;
    }
    const LoopSender& sender() const { return sender_; }

  private:
    LoopSender sender_;
    LoopReceiver receiver_;
};

// n planes of one dma-buf, each through a descriptor of its own, as a multi-planar
// buffer is exported; `separate`: each plane in a dma-buf of its own.
inline std::vector<DmaBufPlane> planes(int n, bool separate = false) {
    std::vector<DmaBufPlane> out;
    for (int i = 0; i < n; ++i) {
        const uint64_t inode = separate ? 500 + static_cast<uint64_t>(i) : 500;
        out.push_back(
            DmaBufPlane{100 + i, static_cast<uint32_t>(1000 * i), 7680 + i, 0, DmaBufId{9, inode}});
    }
    return out;
}

}  // namespace morvish::test
