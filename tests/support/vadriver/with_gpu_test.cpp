// env/with-gpu from outside: inside, an AMD render node and the driver's variables; after it,
// nothing of that on the machine (its /dev is shared with everyone).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/support.hpp"

using namespace morvish::test;

namespace {

std::string with_gpu() {
    const char* p = std::getenv("MORVISH_WITH_GPU");
    return p ? p : "";
}

TEST(WithGpu, GivesARenderNodeAndLeavesNothingBehind) {
    ASSERT_FALSE(with_gpu().empty());
    const bool had_dri = std::filesystem::exists("/dev/dri");
    ProcessResult r = run_process(
        {with_gpu(), "sh", "-c",
         "cat /sys/class/drm/renderD128/device/vendor; test -f /dev/dri/renderD128 && echo node; "
         "echo \"$LIBVA_DRIVER_NAME\"; touch /dev/dri/left-behind && echo written; "
         "test -c /dev/null && echo null"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0x1002\nnode\nmorvish_test\nwritten\nnull\n");
    EXPECT_FALSE(std::filesystem::exists("/dev/dri/left-behind"));
    EXPECT_FALSE(std::filesystem::exists("/dev/dri/renderD128") && !had_dri);
    EXPECT_EQ(std::filesystem::exists("/dev/dri"), had_dri);
    EXPECT_FALSE(std::filesystem::exists("/sys/class/drm/renderD128/device/vendor") &&
                 read_file("/sys/class/drm/renderD128/device/vendor") == "0x1002\n" && !had_dri);
}

}  // namespace
