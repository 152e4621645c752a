/*
 * Decodes the AAC packets of a ring with FFmpeg's decoder and places each decoded left-channel
 * sample at its frame's pts, so index k of the result is frame k of the stream clock.
 */
#include "support/aac_decode.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/ff_owners.hpp"

namespace morvish::test {

std::vector<float> decode_left(const StreamRing& ring) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    ff::CodecContextPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), ring.params.get());
    dec->pkt_timebase = AVRational{1, 48'000};
    EXPECT_EQ(avcodec_open2(dec.get(), codec, nullptr), 0);
    std::vector<float> out;
    ff::FramePtr frame(av_frame_alloc());
    for (const auto& p : snapshot(ring)) {
        ff::PacketPtr copy(av_packet_clone(p.get()));
        EXPECT_EQ(avcodec_send_packet(dec.get(), copy.get()), 0);
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            // Plane 0 holds the left channel; reading it as floats relies on the decoder producing
            // planar float samples.
            const auto* left = reinterpret_cast<const float*>(frame->data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                int64_t k = frame->pts + i;
                // Samples with a negative pts come before frame 0 and are dropped.
                if (k < 0)
                    continue;
                // Growing with zeros leaves gaps silent; a first frame at pts 1024 leaves
                // out[0..1023] at 0.
                if (size_t(k) >= out.size())
                    out.resize(size_t(k) + 1, 0.0f);
                out[size_t(k)] = left[i];
            }
        }
    }
    return out;
}

}  // namespace morvish::test
