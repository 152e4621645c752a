#pragma once
// The test modes of the command line: a clip after a timed recording, and the sounds.
#include <string>
#include <vector>

#include "app/controller.hpp"
#include "base/error.hpp"

namespace morvish {

// `--clip [seconds] [config] [sound]`.
Status clip_test(const std::vector<std::string>& words);
// `--clip` with a recorder of the caller's choice.
Status clip_test_with(const std::vector<std::string>& words, const RecorderStart& start_recorder);
// `--sound [bonus]`.
Status sound_test(const std::vector<std::string>& words);

}  // namespace morvish
