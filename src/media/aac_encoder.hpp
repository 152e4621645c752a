#pragma once
// FFmpeg's AAC encoder for one audio track: 48 kHz stereo, fed interleaved float blocks.
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "media/ff_owners.hpp"

namespace morvish::ff {

inline constexpr int kAacSampleRate = 48000;

// One opened encoder with its reusable input frame. Dropping it frees the frame, then the
// context, without flushing: samples still inside the encoder are lost.
struct AacEncoder {
    CodecContextPtr context;
    FramePtr frame;

    // Sample frames per block (1024 for FFmpeg's native encoder).
    int frame_size() const { return context->frame_size; }
};

// Opens the encoder at `bit_rate` bit/s.
Result<AacEncoder> open_aac_encoder(uint32_t bit_rate);

// Encodes one block of exactly 2 x frame_size interleaved stereo floats stamped `pts` (sample
// frames at 48 kHz). Samples are clamped to [-1, 1]. Every packet that comes out goes to `sink`.
Status encode_audio(AacEncoder& encoder, int64_t pts, std::span<const float> samples,
                    const PacketSink& sink);

// One AAC frame of silence for a stream with these parameters (48 kHz stereo AAC), stamped 0
// with its duration. FFmpeg's MP4 muxer leaves a track without samples out of the file, so a
// clip's audio track that has nothing to write gets this one to keep its place.
Result<PacketPtr> silent_aac_frame(const AVCodecParameters& params);

}  // namespace morvish::ff
