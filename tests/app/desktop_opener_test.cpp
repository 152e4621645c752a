// The opener: gio first, xdg-open when gio cannot be started, every child reaped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/desktop_tools.hpp"
#include "base/logging.hpp"
#include "support/folder_handler.hpp"
#include "support/log_file.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::file_exists;
using morvish::test::FileLogCapture;
using morvish::test::program_folder_handler;
using morvish::test::read_file;
using morvish::test::TempDir;
using morvish::test::wait_until;
using morvish::test::write_script;

namespace {

// Set once, before any thread exists (reaper threads read the environment when they start
// children): openers come only from `bin`, and folders open with the test handler.
struct OpenerEnvironment {
    TempDir bin;
    std::string& opened = program_folder_handler().opened;
    OpenerEnvironment() { setenv("PATH", bin.path().c_str(), 1); }
};
OpenerEnvironment& opener_environment() {
    static OpenerEnvironment e;
    return e;
}
const bool environment_set = (opener_environment(), true);

// Stand-ins for gio and xdg-open that note how they were called.
class Openers : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* p : {"gio", "xdg-open"}) std::filesystem::remove(env.bin.file(p));
    }
    void add(const std::string& name) {
        write_script(env.bin.file(name), "echo \"$(basename $0) $*\" >> " + calls + "\n");
    }
    std::string calls_made() const { return file_exists(calls) ? read_file(calls) : ""; }

    OpenerEnvironment& env = opener_environment();
    FileLogCapture log;
    TempDir work;
    std::string calls = work.file("calls");
};

// Zombie children of this process.
int zombies() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string pid, comm, state, ppid;
        if (!(stat >> pid >> comm >> state >> ppid))
            continue;
        if (state == "Z" && ppid == std::to_string(::getpid()))
            ++n;
    }
    return n;
}

}  // namespace

TEST_F(Openers, GioFirstThenXdgOpen) {
    std::string target = work.file("clips");
    add("gio");
    add("xdg-open");
    EXPECT_TRUE(open_path(target));
    ASSERT_TRUE(wait_until([&] { return !calls_made().empty(); }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls_made(), "gio open " + target + "\n");

    std::filesystem::remove(env.bin.file("gio"));
    std::filesystem::remove(calls);
    EXPECT_TRUE(open_path(target));
    ASSERT_TRUE(wait_until([&] { return !calls_made().empty(); }, 5s));
    EXPECT_EQ(calls_made(), "xdg-open " + target + "\n");

    // Every opener is reaped.
    EXPECT_TRUE(wait_until([] { return zombies() == 0; }, 5s));
}

// A file manager started from here must not keep what this process holds (a screen cast's
// connection, the render node) after the recording has let go of it.
TEST_F(Openers, TheOpenerGetsTheStandardDescriptorsOnly) {
    const std::string listing = work.file("fds");
    write_script(env.bin.file("gio"), morvish::test::descriptor_probe(listing));
    morvish::test::InheritedDescriptor handed(work.file("handed-down"));
    EXPECT_TRUE(open_path(work.file("clips")));
    ASSERT_TRUE(wait_until([&] { return file_exists(listing); }, 5s));
    auto fds = morvish::test::probed_descriptors(listing);
    EXPECT_EQ(morvish::test::descriptor_numbers(fds), (std::vector<int>{0, 1, 2}))
        << morvish::test::descriptor_lines(fds);
}

TEST_F(Openers, NoOpenerIsAWarning) {
    std::string target = work.file("clips");
    EXPECT_FALSE(open_path(target));
    EXPECT_NE(log.text().find(
                  fmt::format("[WARN] open {}: xdg-open: No such file or directory\n", target)),
              std::string::npos)
        << log.text();
}

// The real gio with a handler for folders made of a desktop file and a mimeapps.list.
TEST_F(Openers, GioOpensAFolderWithTheDesktopsHandler) {
    std::filesystem::create_symlink("/usr/bin/gio", env.bin.file("gio"));
    std::filesystem::remove(env.opened);
    std::string folder = work.file("clip folder");
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(open_path(folder));
    ASSERT_TRUE(wait_until([&] { return file_exists(env.opened); }, 10s));
    EXPECT_TRUE(wait_until([&] { return read_file(env.opened) == folder + "\n"; }, 2s))
        << read_file(env.opened);
    EXPECT_TRUE(wait_until([] { return zombies() == 0; }, 5s));
}
