#pragma once
// The video side of the end-to-end recorder tests, chosen in one place: the shipped GPU side,
// which these tests reach through env/with-gpu and the software VA driver.
#include "record/recorder.hpp"

namespace morvish::test {

VideoSideStarter recorder_test_video_side(CancelHandle quit = nullptr);

}  // namespace morvish::test
