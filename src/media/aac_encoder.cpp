/*
 * Opens FFmpeg's AAC encoder for stereo planar float at kAacSampleRate and encodes interleaved
 * stereo blocks into packets. open_aac_encoder must run first, because the encoder's frame buffer
 * is sized from the frame_size the opened codec reports. encode_audio reuses that single frame on
 * each call: it clamps the samples, splits them into left and right planes, sends the frame, and
 * passes every ready packet to the sink. silent_aac_frame opens an encoder that matches a stream's
 * parameters, encodes silence until the first packet appears, and returns that packet retimed to
 * zero.
 */
#include "media/aac_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "media/ff_status.hpp"

namespace morvish::ff {

Result<AacEncoder> open_aac_encoder(uint32_t bit_rate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return Error("the AAC encoder is not in this FFmpeg build");

    AacEncoder enc;
    enc.context.reset(avcodec_alloc_context3(codec));
    enc.frame.reset(av_frame_alloc());
    if (!enc.context || !enc.frame)
        return Error("allocation of the AAC encoder failed");

    AVCodecContext* c = enc.context.get();
    c->sample_rate = kAacSampleRate;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->time_base = AVRational{1, kAacSampleRate};
    c->bit_rate = static_cast<int64_t>(bit_rate);
    // With this flag the codec headers go into the context's extradata instead of into each
    // packet.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_channel_layout_default(&c->ch_layout, 2);
    TRY(check_av(avcodec_open2(c, codec, nullptr), "open aac"));

    AVFrame* f = enc.frame.get();
    f->format = AV_SAMPLE_FMT_FLTP;
    // frame_size is only known once avcodec_open2 has run, which is why the frame is set up after
    // the open.
    f->nb_samples = c->frame_size;
    f->sample_rate = c->sample_rate;
    TRY(check_av(av_channel_layout_copy(&f->ch_layout, &c->ch_layout), "av_channel_layout_copy"));
    TRY(check_av(av_frame_get_buffer(f, 0), "av_frame_get_buffer"));
    return enc;
}

namespace {

// Comparisons with NaN are false, so a NaN stays NaN.
inline float clamp_unit(float v) {
    if (v < -1.0f)
        return -1.0f;
    if (v > 1.0f)
        return 1.0f;
    return v;
}

}  // namespace

Status encode_audio(AacEncoder& encoder, int64_t pts, std::span<const float> samples,
                    const PacketSink& sink) {
    AVCodecContext* c = encoder.context.get();
    AVFrame* f = encoder.frame.get();
    // With a frame_size of 1024, the span must hold exactly 2048 floats, interleaved as L,R,L,R.
    const size_t frames = static_cast<size_t>(c->frame_size);
    if (samples.size() != 2 * frames) {
        return Error::format("an audio block holds {} floats, the encoder takes {}", samples.size(),
                             2 * frames);
    }
    // The encoder may still hold references to the buffers of the last frame sent, so they must be
    // made writable before this call overwrites them.
    TRY(check_av(av_frame_make_writable(f), "av_frame_make_writable"));
    auto* left = reinterpret_cast<float*>(f->data[0]);
    auto* right = reinterpret_cast<float*>(f->data[1]);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = clamp_unit(samples[2 * i]);
        right[i] = clamp_unit(samples[2 * i + 1]);
    }
    f->pts = pts;
    TRY(check_av(avcodec_send_frame(c, f), "avcodec_send_frame"));
    // One send can yield zero, one or several packets; EAGAIN (more input needed) and EOF both end
    // the drain as success.
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet)
            return Error("av_packet_alloc failed");
        int r = avcodec_receive_packet(c, packet.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return {};
        TRY(check_av(r, "avcodec_receive_packet"));
        sink(std::move(packet));
    }
}

Result<PacketPtr> silent_aac_frame(const AVCodecParameters& params) {
    if (params.codec_id != AV_CODEC_ID_AAC || params.sample_rate != kAacSampleRate ||
        params.ch_layout.nb_channels != 2) {
        return Error("no silent frame for this audio stream");
    }
    // A stream without a bit rate falls back to 128000.
    const uint32_t bit_rate = params.bit_rate > 0 ? static_cast<uint32_t>(params.bit_rate) : 128000;
    AacEncoder encoder = TRY(open_aac_encoder(bit_rate));
    PacketPtr first;
    // Only the first packet is kept; any later packets are dropped when the sink call returns.
    PacketSink keep_first = [&](PacketPtr p) {
        if (!first)
            first = std::move(p);
    };
    const std::vector<float> zeros(2 * static_cast<size_t>(encoder.frame_size()), 0.0f);
    // The encoder holds a frame or two back before its first packet.
    for (int64_t block = 0; !first && block < 8; ++block) {
        TRY(encode_audio(encoder, block * encoder.frame_size(), zeros, keep_first));
    }
    if (!first)
        return Error("the AAC encoder gave no packet");
    // The packet is retimed as one frame of audio starting at zero, wherever the encoder placed
    // it.
    first->pts = 0;
    first->dts = 0;
    first->duration = encoder.frame_size();
    return first;
}

}  // namespace morvish::ff
