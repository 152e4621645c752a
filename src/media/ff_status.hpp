#pragma once
// The FFmpeg result check and the bridge of FFmpeg's log into the program's logger.
#include <cstdarg>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "media/ff_owners.hpp"

namespace morvish::ff {

// A negative FFmpeg status becomes "{step}: {text} ({code})".
Result<int> check_av(int code, std::string_view step);

struct EncoderParameters {
    CodecParametersPtr parameters;
    AVRational time_base{0, 1};
};
// The stream parameters and time base of an opened encoder.
Result<EncoderParameters> codec_parameters_from_encoder(const AVCodecContext* context);

// Passed to av_log_set_callback: warnings and errors become "ffmpeg: {}" Info lines.
void ffmpeg_log_callback(void* avcl, int level, const char* fmt, va_list vl);

// Sets FFmpeg's level to warning and installs the callback.
void install_ffmpeg_log();

}  // namespace morvish::ff
