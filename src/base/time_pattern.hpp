#pragma once
// strftime-style date and time patterns: a strict check and the local-time formatter.
#include <ctime>
#include <string>
#include <string_view>

namespace morvish {

// True when every item of the pattern is literal text or a conversion from our set
// (POSIX conversions, the GNU k/l/P/s ones, the E/O modifiers where POSIX defines them and
// one optional GNU flag of "-_0^#"). A "%" at the end, an unknown conversion and a field width
// are invalid. Every valid pattern formats without failure through format_local_time.
bool time_pattern_is_valid(std::string_view pattern);

// The pattern formatted with the local time of `when`. Meant for valid patterns; the result
// may be empty (for example "%Z" where the zone has no name). Never throws.
std::string format_local_time(std::string_view pattern, std::time_t when);

}  // namespace morvish
