/*
 * Wraps start_gpu_video_side in a starter that passes each config along with the quit handle it
 * captured.
 */
#include "support/video_side.hpp"

namespace morvish::test {

VideoSideStarter recorder_test_video_side(CancelHandle quit) {
    return [quit](const Config& config) { return start_gpu_video_side(config, quit); };
}

}  // namespace morvish::test
