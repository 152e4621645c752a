#pragma once
// Small text helpers shared by the modules: lossy UTF-8 decoding and Unicode trimming.
#include <string>
#include <string_view>

namespace morvish {

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space characters from the ends of a valid UTF-8 text.
std::string trim_unicode_space(std::string_view text);
std::string trim_end_unicode_space(std::string_view text);

}  // namespace morvish
