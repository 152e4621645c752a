/*
 * Opens a VAAPI video encoder on a given hardware frames context and feeds it frames.
 * open_video_encoder builds candidate names from the codec choice and the backends. It tries each
 * through open_candidate, which configures a context, attaches the frames context and opens it
 * with a VBR option, and returns the first that opens. encode_video sends one frame and passes
 * every ready packet to a sink. A failure marks the encoder failed, so close_video_encoder skips
 * the final drain before freeing the context and the frames reference.
 */
#include "record/video_encoder.hpp"

#include <optional>
#include <utility>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "base/logging.hpp"
#include "media/ff_status.hpp"

namespace morvish::ff {
namespace {

constexpr const char* kTarget = "morvish::ff::venc";

struct DictDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using DictPtr = std::unique_ptr<AVDictionary, DictDeleter>;

// A time base of 1/fps makes each pts step one frame. At 60 fps the GOP is 120 frames, a key frame
// every two seconds. The rate buffer holds one second of the target rate, e.g. 30,000,000 bits at
// 30 Mbit/s. The global header flag puts the codec headers in the context's extradata.
void configure_context(AVCodecContext* c, const EncoderSettings& s) {
    const int fps = static_cast<int>(s.fps);
    c->width = static_cast<int>(s.width);
    c->height = static_cast<int>(s.height);
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->bit_rate = static_cast<int64_t>(s.bit_rate);
    c->rc_max_rate = static_cast<int64_t>(s.bit_rate);
    c->rc_buffer_size = static_cast<int>(s.bit_rate);
    c->gop_size = 2 * fps;
    c->max_b_frames = 0;
    c->pix_fmt = AV_PIX_FMT_VAAPI;
    c->sw_pix_fmt = AV_PIX_FMT_NV12;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// Every candidate is a VAAPI encoder; VBR keeps the rate capped by rc_max_rate.
Status open_with_options(AVCodecContext* context, const AVCodec* codec, const std::string& name) {
    AVDictionary* raw = nullptr;
    av_dict_set(&raw, "rc_mode", "VBR", 0);
    // avcodec_open2 replaces the dictionary with the options it did not take.
    int status = avcodec_open2(context, codec, &raw);
    // Owning the returned dictionary frees it on every path. Each entry left is an option the
    // encoder did not take; it is logged before the open status is checked.
    DictPtr options(raw);
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(options.get(), "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        LOG_WARN(kTarget, "{}: option {} was not accepted", name, entry->key);
    }
    options.reset();
    TRY(check_av(status, fmt::format("open {}", name)));
    return {};
}

struct CandidateOutcome {
    std::optional<VideoEncoder> encoder;
    std::optional<Error> fatal;  // ends the whole call
    std::optional<Error> error;  // this candidate only
};

CandidateOutcome open_candidate(const std::string& name, const AVBufferRef* frames,
                                const EncoderSettings& settings) {
    CandidateOutcome out;
    // This reference becomes the encoder's frames member, and the context gets a second one below.
    // A failed av_buffer_ref ends the whole search, while a missing or unopenable encoder only
    // moves on to the next name.
    BufferRefPtr own(av_buffer_ref(frames));
    if (!own) {
        out.fatal = Error("av_buffer_ref failed");
        return out;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
        out.error = missing_encoder_error(name);
        return out;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        out.error = Error("avcodec_alloc_context3 failed");
        return out;
    }
    configure_context(context.get(), settings);
    context->hw_frames_ctx = av_buffer_ref(frames);
    if (!context->hw_frames_ctx) {
        out.fatal = Error("av_buffer_ref failed");
        return out;
    }
    Status opened = open_with_options(context.get(), codec, name);
    if (!opened.ok()) {
        out.error = std::move(opened).error();
        return out;
    }
    out.encoder.emplace(name, std::move(context), std::move(own));
    return out;
}

}  // namespace

VideoEncoder::VideoEncoder(std::string n, CodecContextPtr c, BufferRefPtr f)
    : name(std::move(n)), context(std::move(c)), frames(std::move(f)) {}

// The encoder being replaced is drained and freed first. The failed flag travels with the context,
// so a failed encoder is not drained after the move.
VideoEncoder& VideoEncoder::operator=(VideoEncoder&& other) noexcept {
    if (this != &other) {
        close_video_encoder(*this);
        name = std::move(other.name);
        context = std::move(other.context);
        frames = std::move(other.frames);
        failed = other.failed;
    }
    return *this;
}

VideoEncoder::~VideoEncoder() {
    close_video_encoder(*this);
}

uint64_t macroblocks(uint32_t width, uint32_t height) {
    // Partial blocks round up: 1920x1080 gives 120 columns and (1080+15)/16 = 68 rows, 8160
    // macroblocks.
    uint64_t columns = (static_cast<uint64_t>(width) + 15) / 16;
    uint64_t rows = (static_cast<uint64_t>(height) + 15) / 16;
    return columns * rows;
}

bool h264_fits(uint32_t width, uint32_t height, uint32_t fps) {
    uint64_t mb = macroblocks(width, height);
    // Both limits must hold. 3840x2160 at 60 fps is 32,400 blocks and 1,944,000 per second, which
    // fits; 7680x2160 is 64,800 blocks, over the frame limit.
    return mb <= kH264MaxMacroblocks && mb * fps <= kH264MaxMacroblockRate;
}

std::vector<std::string_view> candidate_codecs(Codec codec, const EncoderSettings& s) {
    switch (codec) {
        case Codec::H264:
            return {"h264"};
        case Codec::Hevc:
            return {"hevc"};
        case Codec::Av1:
            return {"av1"};
        case Codec::Auto:
            break;
    }
    // Auto puts AV1 first and drops H.264 when the size or rate exceeds its level limits. An
    // explicit codec gets only that one.
    if (h264_fits(s.width, s.height, s.fps))
        return {"av1", "h264", "hevc"};
    return {"av1", "hevc"};
}

std::vector<std::string> encoder_candidates(const std::vector<std::string_view>& backends,
                                            const std::vector<std::string_view>& codecs) {
    std::vector<std::string> names;
    for (std::string_view backend : backends) {
        // Backends form the outer loop, so with the single vaapi backend Auto gives av1_vaapi,
        // h264_vaapi, hevc_vaapi.
        for (std::string_view codec : codecs) names.push_back(fmt::format("{}_{}", codec, backend));
    }
    return names;
}

Error missing_encoder_error(std::string_view name) {
    return Error(fmt::format("encoder {} is not in this FFmpeg build", name));
}

Result<VideoEncoder> open_video_encoder(const AVBufferRef* frames, const EncoderSettings& settings,
                                        Codec codec) {
    std::vector<std::string> names =
        encoder_candidates(kBackends, candidate_codecs(codec, settings));
    for (const std::string& name : names) {
        CandidateOutcome outcome = open_candidate(name, frames, settings);
        // A fatal outcome stops the search; a plain error is logged and the next name is tried.
        if (outcome.fatal)
            return std::move(*outcome.fatal);
        if (outcome.encoder)
            return std::move(*outcome.encoder);
        LOG_INFO(kTarget, "{}", outcome.error->to_string());
    }
    // The final error lists every name tried, joined by commas, e.g. "tried av1_vaapi,
    // hevc_vaapi".
    std::string tried;
    for (const std::string& name : names) {
        if (!tried.empty())
            tried += ", ";
        tried += name;
    }
    return Error(fmt::format("no usable hardware encoder, tried {}", tried));
}

Status encode_video(VideoEncoder& encoder, const AVFrame* frame, const PacketSink& sink) {
    auto run = [&]() -> Status {
        TRY(check_av(avcodec_send_frame(encoder.context.get(), frame), "avcodec_send_frame"));
        for (;;) {
            PacketPtr packet(av_packet_alloc());
            if (!packet)
                return Error("av_packet_alloc failed");
            int status = avcodec_receive_packet(encoder.context.get(), packet.get());
            // EAGAIN means the encoder wants another frame, and EOF means a flush is complete.
            // Both end this call successfully, and the unused packet is freed on return.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return {};
            TRY(check_av(status, "avcodec_receive_packet"));
            // Software and some hardware encoders leave it 0; the muxer needs one slot.
            if (packet->duration == 0)
                packet->duration = 1;
            sink(std::move(packet));
        }
    };
    Status result = run();
    // Any error, whether from sending or receiving, marks the encoder failed for good.
    if (!result.ok())
        encoder.failed = true;
    return result;
}

void close_video_encoder(VideoEncoder& encoder) {
    if (encoder.context && !encoder.failed) {
        if (avcodec_send_frame(encoder.context.get(), nullptr) < 0) {
            // Already flushed by the pacing loop: closing only frees.
            encoder.failed = true;
        } else {
            // The drain discards packets until the first receive error, EOF included, or until a
            // packet cannot be allocated.
            for (;;) {
                PacketPtr packet(av_packet_alloc());
                if (!packet)
                    break;
                if (avcodec_receive_packet(encoder.context.get(), packet.get()) < 0)
                    break;
            }
        }
    }
    // An encoder reset this way has no context, so closing it again, as the destructor does after
    // an explicit close, only clears empty members.
    encoder.context.reset();
    encoder.frames.reset();
    encoder.name.clear();
}

}  // namespace morvish::ff
