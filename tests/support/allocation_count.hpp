#pragma once
// Counts the program's own allocations: a program that compiles allocation_count.cpp in gets
// operator new and delete replaced by counting ones. FFmpeg's allocations go through
// av_malloc and are not counted.
#include <cstdint>

namespace morvish::test {

// The number of calls of operator new so far, in all threads.
uint64_t allocations_so_far();

}  // namespace morvish::test
