#pragma once
// The background instance and the test modes for clips and sounds.
#include <string>
#include <vector>

#include "error.hpp"

namespace morvish {

// Runs the background instance with the configuration file at `config_path`.
Status run_app(const std::string& config_path);
// `--clip [seconds] [config] [sound]`.
Status clip_test(const std::vector<std::string>& words);
// `--sound [bonus]`.
Status sound_test(const std::vector<std::string>& words);

}  // namespace morvish
