/*
 * Builds a video side that captures the screen through a screen cast, converts the newest frame on
 * the CPU with swscale into YUV420P at the recording's output size, and encodes it with libx264.
 * soft_video_side returns a starter that opens the cast first, derives the output size from the
 * cast's format, then opens an encoder for that size. SoftVideoSide owns the capture and the
 * encoder, builds a scaler per run, feeds a frame-source closure to run_video_worker and stops the
 * cast after the worker returns. configure_test_portal separately points the test portal at one
 * node.
 */
#include "support/soft_video.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include <sdbus-c++/sdbus-c++.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "capture/portal_session.hpp"
#include "capture/screen_capture.hpp"
#include "capture/video_stream.hpp"
#include "media/ff_status.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/filter_graph.hpp"
#include "record/gpu_device.hpp"
#include "record/video_pipeline.hpp"

namespace morvish::test {

// The proxy and bus live only for this call; Reset runs before Configure, so only the node differs
// from the backend's defaults afterwards.
void configure_test_portal(uint32_t node) {
    auto bus = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*bus, "org.freedesktop.impl.portal.desktop.morvish",
                                    "/org/morvish/TestPortal");
    proxy->callMethod("Reset").onInterface("org.morvish.TestPortal");
    std::map<std::string, sdbus::Variant> options{{"node", sdbus::Variant(node)}};
    proxy->callMethod("Configure").onInterface("org.morvish.TestPortal").withArguments(options);
}

namespace {

// Lets a unique_ptr own a SwsContext and release it with sws_freeContext.
struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// Maps one captured frame's first plane and converts it to the encoder's size and format.
Result<ff::FramePtr> convert_frame(const CapturedFrame& frame, const CaptureFormat& format,
                                   SwsContext* sws, int out_w, int out_h) {
    // Only plane 0 is mapped and fed to swscale; at() throws std::out_of_range when the frame
    // carries no planes.
    const DmaBufPlane& plane = frame.planes().at(0);
    // The mapping covers map_size bytes from the start of the buffer, the pixels begin
    // plane.offset bytes into it, and it stays mapped only until the scale is done.
    void* map = mmap(nullptr, plane.map_size, PROT_READ, MAP_SHARED, plane.fd, 0);
    if (map == MAP_FAILED)
        return Error("mmap of a captured frame failed");
    ff::FramePtr out(av_frame_alloc());
    out->format = AV_PIX_FMT_YUV420P;
    out->width = out_w;
    out->height = out_h;
    // The error is held rather than returned at once, so the munmap below runs on both paths.
    Status st;
    if (av_frame_get_buffer(out.get(), 0) < 0) {
        st = Error("av_frame_get_buffer failed");
    } else {
        const uint8_t* src[4] = {static_cast<const uint8_t*>(map) + plane.offset, nullptr, nullptr,
                                 nullptr};
        // A single source plane with its stride; the unused entries stay null and zero.
        int src_stride[4] = {plane.stride, 0, 0, 0};
        // The whole source height is scaled as one slice starting at row 0, straight into the
        // newly allocated planes of out.
        sws_scale(sws, src, src_stride, 0, static_cast<int>(format.height), out->data,
                  out->linesize);
    }
    munmap(map, plane.map_size);
    if (!st)
        return std::move(st).error();
    return out;
}

// Owns one capture and one x264 encoder for a run; size_ is the output size the encoder was opened
// with, and the scaler targets it.
class SoftVideoSide final : public VideoSide {
  public:
    SoftVideoSide(ScreenCapture capture, ff::VideoEncoder encoder, OutputSize size)
        : capture_(std::move(capture)), encoder_(std::move(encoder)), size_(size) {}

    const AVCodecContext* encoder_context() const override { return encoder_.context.get(); }

    void run(std::shared_ptr<PacketStore> store, StopFlag stop, StopFlag display_changed,
             std::shared_ptr<FailureSlot> failure, int64_t start, uint32_t fps) override {
        // f is the format at cast start; later frames are compared against it because the scaler
        // below is built for it.
        const CaptureFormat& f = capture_.format;
        // Built once per run, from the capture's size and pixel format to the output size in
        // YUV420P with bilinear filtering; the closure borrows it, so it must outlive the worker
        // call.
        std::unique_ptr<SwsContext, SwsDeleter> sws(
            sws_getContext(static_cast<int>(f.width), static_cast<int>(f.height),
                           static_cast<AVPixelFormat>(f.pix_fmt), static_cast<int>(size_.width),
                           static_cast<int>(size_.height), AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                           nullptr, nullptr, nullptr));
        // The shape of next_frame: the flags first, then the newest frame, of the format read.
        FrameSource source = [&]() -> Result<ff::FramePtr> {
            // Both flags are checked before a frame is taken, so the run ends with a
            // display-changed error as soon as either is set.
            if (capture_.ended->load())
                return display_changed_error(kCastEndedText);
            if (capture_.format_changed->load())
                return display_changed_error(kFormatChangedText);
            FrameHandle frame = capture_.latest_frame();
            // With no frame yet, a success holding an empty FramePtr is returned.
            if (!frame)
                return ff::FramePtr();
            // A frame whose format no longer equals f would not fit the scaler, so it is reported
            // as a format change.
            if (frame->format() != f)
                return display_changed_error(kFormatChangedText);
            return convert_frame(*frame, f, sws.get(), static_cast<int>(size_.width),
                                 static_cast<int>(size_.height));
        };
        {
            // The sink lives in an inner scope, so it is destroyed when run_video_worker returns
            // and before stop_screen_cast runs.
            ff::PacketSink sink = video_packet_sink(std::move(store));
            run_video_worker(source, encoder_, fps, start, *stop, sink, *display_changed, *failure);
        }
        stop_screen_cast(capture_);
    }

  private:
    ScreenCapture capture_;
    ff::VideoEncoder encoder_;
    OutputSize size_;
};

// Fails with an error when this FFmpeg build has no libx264 or when avcodec_open2 fails.
Result<ff::VideoEncoder> open_x264(const Config& config, OutputSize size) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return Error("libx264 is not in this FFmpeg build");
    ff::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = static_cast<int>(size.width);
    ctx->height = static_cast<int>(size.height);
    // One tick per frame: at 30 fps the time base is 1/30 and the frame rate 30/1.
    ctx->time_base = AVRational{1, static_cast<int>(config.video.fps)};
    ctx->framerate = AVRational{static_cast<int>(config.video.fps), 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Without B-frames packets leave the encoder in presentation order, with no reordering delay.
    ctx->max_b_frames = 0;
    ctx->gop_size = static_cast<int>(config.video.fps);  // a keyframe every second
    // bitrate_mbit is widened before the multiply; 8 gives 8,000,000 bit/s, also used as the
    // maximum rate and as a buffer of one second of data.
    ctx->bit_rate = static_cast<int64_t>(config.video.bitrate_mbit) * 1'000'000;
    ctx->rc_max_rate = ctx->bit_rate;
    ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate);
    // Puts the codec headers in the context's extradata instead of repeating them in the stream.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->thread_count = 1;
    AVDictionary* opts = nullptr;
    // ultrafast keeps the per-frame cost low, and zerolatency stops x264 from holding frames back
    // for lookahead.
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    int status = avcodec_open2(ctx.get(), codec, &opts);
    // Freed whether or not the open succeeded; any options libx264 did not take remain in it until
    // here.
    av_dict_free(&opts);
    TRY(ff::check_av(status, "open libx264"));
    return ff::VideoEncoder("libx264", std::move(ctx), nullptr);
}

}  // namespace

VideoSideStarter soft_video_side(SoftVideoOptions options) {
    return [options](const Config& config) -> Result<std::unique_ptr<VideoSide>> {
        // The cast starts first because the output size depends on the format it reports;
        // options.start_timeout is passed through to start_screen_cast.
        ScreenCapture capture = TRY(start_screen_cast(config.video.cursor, options.start_timeout));
        OutputSize size = recording_output_size(config, capture.format);
        ff::VideoEncoder encoder = TRY(open_x264(config, size));
        return std::unique_ptr<VideoSide>(
            std::make_unique<SoftVideoSide>(std::move(capture), std::move(encoder), size));
    };
}

}  // namespace morvish::test
