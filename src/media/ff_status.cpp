/*
 * Turns FFmpeg's negative return codes into errors carrying FFmpeg's own message, and copies an
 * opened encoder's stream parameters with its time base. It also routes FFmpeg's log into the
 * program's logger, where install_ffmpeg_log sets the level that the callback filters on.
 */
#include "media/ff_status.hpp"

#include <array>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "base/logging.hpp"
#include "base/text.hpp"

namespace morvish::ff {

Result<int> check_av(int code, std::string_view step) {
    if (code >= 0)
        return code;
    // Zero-filled, so the string_view ends at the first NUL whatever av_strerror wrote.
    std::array<char, 128> buf{};
    av_strerror(code, buf.data(), buf.size());
    std::string text = utf8_lossy(std::string_view(buf.data()));
    return Error(fmt::format("{}: {} ({})", step, text, code));
}

Result<EncoderParameters> codec_parameters_from_encoder(const AVCodecContext* context) {
    CodecParametersPtr params(avcodec_parameters_alloc());
    if (!params)
        return Error("avcodec_parameters_alloc failed");
    // AVCodecParameters has no time base field, so it travels beside the parameters.
    AVRational tb = context->time_base;
    TRY(check_av(avcodec_parameters_from_context(params.get(), context),
                 "avcodec_parameters_from_context"));
    return EncoderParameters{std::move(params), tb};
}

void ffmpeg_log_callback(void* avcl, int level, const char* fmt, va_list vl) {
    // FFmpeg hands every level to a custom callback; the filter is ours.
    if (level > av_log_get_level())
        return;
    try {
        std::array<char, 1024> buf{};
        int print_prefix = 1;
        va_list copy;
        // The copy leaves vl untouched for whoever passed it, since formatting consumes the list
        // it is given.
        va_copy(copy, vl);
        av_log_format_line2(avcl, level, fmt, copy, buf.data(), static_cast<int>(buf.size()),
                            &print_prefix);
        va_end(copy);
        std::string text = trim_end_unicode_space(utf8_lossy(std::string_view(buf.data())));
        if (text.empty())
            return;
        LOG_INFO("morvish::ff::log", "ffmpeg: {}", text);
    } catch (...) {
        // Nothing may unwind into FFmpeg.
        std::abort();
    }
}

void install_ffmpeg_log() {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(ffmpeg_log_callback);
}

}  // namespace morvish::ff
