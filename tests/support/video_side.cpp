#include "support/video_side.hpp"

namespace morvish::test {

VideoSideStarter recorder_test_video_side() {
    return start_gpu_video_side;
}

}  // namespace morvish::test
