#pragma once
// Which sanitizer the tests were built with: GCC names it with its own macros, clang through
// __has_feature.

namespace morvish::test {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVISH_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define MORVISH_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define MORVISH_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVISH_TEST_ASAN 1
#endif

#if defined(MORVISH_TEST_TSAN)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#if defined(MORVISH_TEST_ASAN)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
inline constexpr bool kAnySanitizer = kAddressSanitizer || kThreadSanitizer;

}  // namespace morvish::test
