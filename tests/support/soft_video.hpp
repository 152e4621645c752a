#pragma once
// The software stand-in for the GPU video side, for tests only: the real screen capture
// against the test portal backend and test producer, each memfd frame mapped, converted
// and scaled with swscale, and encoded with libx264 through the same VideoEncoder, pacing
// loop and packet sink as the VAAPI side.
#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "config/config.hpp"
#include "record/recorder.hpp"
#include "support/producer.hpp"

namespace morvish::test {

// Tells the test portal backend which node to grant (its other settings back to defaults).
void configure_test_portal(uint32_t node);

struct SoftVideoOptions {
    std::chrono::milliseconds start_timeout{20000};
};

// A VideoSideStarter for start_pipeline_with.
VideoSideStarter soft_video_side(SoftVideoOptions options = {});

}  // namespace morvish::test
