#pragma once
// The video encoder: AV1, H.264 or HEVC on the GPU through VAAPI, constant frame rate,
// capped variable bit rate, no B-frames, BT.709 limited range.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "media/ff_owners.hpp"

namespace morvish::ff {

struct EncoderSettings {
    uint64_t bit_rate = 0;  // bits per second
    uint32_t width = 0;     // already even
    uint32_t height = 0;
    uint32_t fps = 1;  // at least 1
};

// One opened encoder, used by a single thread. Dropping it drains the encoder
// (unless an encode failed) and frees it; nothing drained reaches a sink.
struct VideoEncoder {
    std::string name;  // the FFmpeg encoder that opened, e.g. h264_vaapi
    CodecContextPtr context;
    BufferRefPtr frames;  // the hardware frames context it encodes from
    bool failed = false;  // set by any failed encode_video, never cleared

    VideoEncoder() = default;
    VideoEncoder(std::string name, CodecContextPtr context, BufferRefPtr frames);
    VideoEncoder(VideoEncoder&&) noexcept = default;
    VideoEncoder& operator=(VideoEncoder&& other) noexcept;
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;
    ~VideoEncoder();
};

// The frame-size and macroblock-rate limits of H.264 level 5.2.
inline constexpr uint64_t kH264MaxMacroblocks = 36'864;
inline constexpr uint64_t kH264MaxMacroblockRate = 2'073'600;

// Macroblocks of 16x16 pixels covering the frame, partial ones included.
uint64_t macroblocks(uint32_t width, uint32_t height);
bool h264_fits(uint32_t width, uint32_t height, uint32_t fps);

// The codecs to try for the configured one, in order of preference.
std::vector<std::string_view> candidate_codecs(Codec codec, const EncoderSettings& settings);
// "{codec}_{backend}" for each backend, then each codec in order.
std::vector<std::string> encoder_candidates(const std::vector<std::string_view>& backends,
                                            const std::vector<std::string_view>& codecs);
inline const std::vector<std::string_view> kBackends{"vaapi"};

Error missing_encoder_error(std::string_view name);

// Opens the first candidate encoder that FFmpeg has and that accepts the frames
// context; the caller keeps its own reference to `frames`.
Result<VideoEncoder> open_video_encoder(const AVBufferRef* frames, const EncoderSettings& settings,
                                        Codec codec);

// Sends one frame (nullptr: the end of the stream) and hands every packet that
// comes out to `sink`. The frame stays the caller's.
Status encode_video(VideoEncoder& encoder, const AVFrame* frame, const PacketSink& sink);

// Drains (unless failed) and frees; what the destructor runs.
void close_video_encoder(VideoEncoder& encoder);

}  // namespace morvish::ff
