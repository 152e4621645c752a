/*
 * Tests time_pattern_is_valid and format_local_time. They check which strftime-style patterns are
 * accepted, the output at one fixed instant with TZ pinned, and that a very long pattern is not
 * truncated.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/time_pattern.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

TEST(TimePattern, ValidAndInvalidPatterns) {
    struct Case {
        std::string pattern;
        bool valid;
    };
    // Flags and the E/O modifiers pass only before conversions they allow. A lone or trailing %, a
    // width, a doubled flag, or a NUL or non-ASCII byte after % is refused.
    const Case cases[] = {
        {"morvish_%Y-%m-%d_%H-%M-%S", true},
        {"", true},
        {"plain text: a/b\\c*?", true},
        {"%Y/%m/%d", true},
        {"%%", true},
        {"100%% at %H:%M", true},
        {"%-d.%_m.%0e %^a %#Z", true},
        {"%Ey %EC %Od %OS", true},
        {"%k %l %P %s %n%t", true},
        {"%", false},
        {"clip_%", false},
        {"%%%", false},
        {"%q", false},
        {"%Q", false},
        {"%10Y", false},
        {"%-", false},
        {"%E", false},
        {"%Ed", false},
        {"%OY", false},
        {"%--d", false},
        {"%+", false},
        {std::string("%\0Y", 3), false},
        {"%é", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_pattern_is_valid(c.pattern), c.valid) << "pattern: " << c.pattern;
    }
}

TEST(TimePattern, FormatsInLocalTime) {
    test::ScopedEnv tz("TZ", "UTC0");
    // tzset makes the C library re-read TZ after ScopedEnv changed it.
    tzset();
    // 2024-02-29 13:05:09 UTC
    const std::time_t when = 1709211909;
    EXPECT_EQ(format_local_time("morvish_%Y-%m-%d_%H-%M-%S", when), "morvish_2024-02-29_13-05-09");
    EXPECT_EQ(format_local_time("100%% %Y/%m", when), "100% 2024/02");
    EXPECT_EQ(format_local_time("", when), "");
    // The embedded NUL survives, so the result is 6 bytes: "a", NUL, "2024".
    EXPECT_EQ(format_local_time(std::string("a\0%Y", 4), when), std::string("a\0"
                                                                            "2024",
                                                                            6));
    {
        test::ScopedEnv tz2("TZ", "IST-5:30");
        tzset();
        // The POSIX sign is inverted, so the offset is +5:30 and 13:05 UTC becomes 18:35.
        EXPECT_EQ(format_local_time("%H:%M %z", when), "18:35 +0530");
    }
    // Re-reads TZ once the inner ScopedEnv has restored UTC0.
    tzset();
}

TEST(TimePattern, EveryValidConversionFormats) {
    // A long pattern of every conversion must not be cut short by the buffer.
    std::string pattern;
    for (char c : std::string_view("aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ%")) {
        pattern += "[%";
        pattern += c;
        pattern += ']';
    }
    std::string big;
    for (int i = 0; i < 50; ++i) big += pattern;
    ASSERT_TRUE(time_pattern_is_valid(big));
    const std::string out = format_local_time(big, 1709211909);
    // Every copy formats the same instant identically, so any truncation would fall short of
    // exactly 50 times one copy.
    EXPECT_EQ(out.size(), 50 * format_local_time(pattern, 1709211909).size());
    EXPECT_EQ(out.front(), '[');
    EXPECT_EQ(out.back(), ']');
}

}  // namespace
}  // namespace morvish
