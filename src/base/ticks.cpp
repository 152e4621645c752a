/*
 * Converts between timespecs and 100 ns ticks; the remainder goes through floor_div, so that for
 * -1 tick tv_sec is -1 and tv_nsec is 999999900.
 */
#include "base/ticks.hpp"

namespace morvish {

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

int64_t ticks_from_timespec(const timespec& ts) {
    // Nanoseconds below 100 are dropped.
    return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

timespec timespec_from_ticks(int64_t ticks) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(floor_div(ticks, kTicksPerSecond));
    ts.tv_nsec =
        static_cast<long>((ticks - floor_div(ticks, kTicksPerSecond) * kTicksPerSecond) * 100);
    return ts;
}

int64_t monotonic_ticks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ticks_from_timespec(ts);
}

}  // namespace morvish
