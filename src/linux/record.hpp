#pragma once
// The timed test recording of `--record`.
#include <cstdint>
#include <string>

#include "../config.hpp"
#include "../error.hpp"

namespace morvish {

Status record_mode(Codec codec, uint64_t seconds, const std::string& file);

}  // namespace morvish
