// The noise suppressor on webrtc-audio-processing (the 0.3 API): its noise suppression
// alone, at 48 kHz mono in 10 ms frames; its speech probability is the voice probability.
// All use of the library stays in this file.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

#include "audio/positioning.hpp"

namespace morvish {
namespace {

class WebRtcSuppressor final : public NoiseSuppressor {
  public:
    explicit WebRtcSuppressor(std::unique_ptr<webrtc::AudioProcessing> apm)
        : apm_(std::move(apm)) {}

    float process_frame(std::span<const float, kSuppressorFrame> in,
                        std::span<float, kSuppressorFrame> out) override {
        for (size_t i = 0; i < kSuppressorFrame; ++i) buf_[i] = in[i] * 0x1p-15f;
        const float* src[] = {buf_.data()};
        float* dst[] = {buf_.data()};
        if (apm_->ProcessStream(src, config_, config_, dst) != webrtc::AudioProcessing::kNoError) {
            // Never expected with a fixed format; let the voice through rather than mute it.
            std::copy(in.begin(), in.end(), out.begin());
            return 1.0f;
        }
        for (size_t i = 0; i < kSuppressorFrame; ++i) out[i] = buf_[i] * 32768.0f;
        return std::clamp(apm_->noise_suppression()->speech_probability(), 0.0f, 1.0f);
    }

  private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig config_{48000, 1};
    std::array<float, kSuppressorFrame> buf_{};
};

}  // namespace

// This suppressor's speech probability averages about 0.8 on voiced speech, less with noise
// under it, and 0.01 on steady noise: gates at 0.8 and 0.95 would mute most of a voice over
// noise. These keep nearly all of a voice open at every level while noise stays closed.
const GateThresholds kGateThresholds{0.5f, 0.6f, 0.7f};

Result<std::unique_ptr<NoiseSuppressor>> new_noise_suppressor() {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (!apm)
        return Error("creating the noise suppressor failed");
    auto* ns = apm->noise_suppression();
    if (ns->set_level(webrtc::NoiseSuppression::kHigh) != webrtc::AudioProcessing::kNoError ||
        ns->Enable(true) != webrtc::AudioProcessing::kNoError) {
        return Error("enabling noise suppression failed");
    }
    return std::unique_ptr<NoiseSuppressor>(std::make_unique<WebRtcSuppressor>(std::move(apm)));
}

}  // namespace morvish
