/*
 * Checks that Error chains contexts with the outermost first. to_string joins the levels with ":
 * ", and report lists a single cause plainly but numbers several from 0. TRY_CTX adds its text
 * only to the errors it passes up, and TRY passes them up unchanged.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

using morvish::Error;
using morvish::Result;

TEST(Error, OneLineWithCauses) {
    Error e = Error("inner").context("middle").context("outer");
    EXPECT_EQ(e.to_string(), "outer: middle: inner");
    EXPECT_EQ(e.message(), "outer");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "inner"}));
}

TEST(Error, ReportLayouts) {
    struct Case {
        Error error;
        const char* report;
    };
    const Case cases[] = {
        {Error("morvish is not running"), "Error: morvish is not running\n"},
        {Error("no such file").context("listen on /x"),
         "Error: listen on /x\n\nCaused by:\n    no such file\n"},
        {Error("c").context("b").context("a").context("top"),
         "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

namespace {
Result<int> half(int v) {
    if (v % 2)
        return Error::format("{} is odd", v);
    return v / 2;
}
Result<int> quarter(int v) {
    // For quarter(6), 6 halves to 3, then the second half fails with "3 is odd", which TRY passes
    // up without context.
    int h = TRY_CTX("halve once", half(v));
    return TRY(half(h));
}
}  // namespace

TEST(Error, TryPropagatesWithContext) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().to_string(), "3 is odd");
    EXPECT_EQ(quarter(5).error().to_string(), "halve once: 5 is odd");
}
