// The process's logger at its end: threads that still run while exit() destroys the static
// objects may log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/logging.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

std::atomic<bool> g_log_now{false};
std::atomic<bool> g_logged{false};

// Registered before the logger exists, so it runs after the static objects have gone.
void log_after_the_statics() {
    g_log_now = true;
    for (int i = 0; i < 5000 && !g_logged; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Logging, AThreadMayLogWhileTheProcessEnds) {
    test::TempDir dir;
    const std::string log = dir.file("morvish.log");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atexit(log_after_the_statics);
        init_logging(log);
        std::thread([] {
            while (!g_log_now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            LOG_WARN("morvish::test", "a late line");
            g_logged = true;
        }).detach();
        LOG_INFO("morvish::test", "before the end");
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = test::read_file(log);
    EXPECT_NE(text.find("[INFO] before the end\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[WARN] a late line\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvish
