#pragma once
// The monotonic tick clock that the video and audio halves of a recording share: instants of
// CLOCK_MONOTONIC in ticks of 100 ns.
#include <time.h>

#include <cstdint>

namespace morvish {

inline constexpr int64_t kTicksPerSecond = 10'000'000;

int64_t ticks_from_timespec(const timespec& ts);
// The remainder is taken non-negative, so that instants before 0 stay valid.
timespec timespec_from_ticks(int64_t ticks);
int64_t monotonic_ticks();

// Division rounded toward negative infinity.
int64_t floor_div(int64_t a, int64_t b);

}  // namespace morvish
