// The real binary with its settings kept as users keep them: a dotfile that is a link whose
// target a checkout takes away for a while, new files that a killed write left beside it, a
// file that its owner locked, and a file mounted over its name as containers do. Without a
// GPU every recorder start fails, which changes nothing here; no desktop peers are needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "support/controller_support.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An older file: the template's newer entries are missing from it.
const std::string kOlderFile = "[video]\nfps = 30\n";
const std::string kAdded = "[INFO] configuration: new entries added to ";

bool is_link(const std::string& path) {
    return fs::is_symlink(fs::symlink_status(path));
}

}  // namespace

// The configuration is a link into the user's dotfiles. A checkout takes the target away for
// longer than the watch waits, then puts it back: the link stays, the defaults written
// meanwhile went to the target it names, and the user's file is read again. What a killed
// write left beside the target goes at the start; a write still under way (another process's,
// here held by a lock) keeps its file.
TEST(SettingsFiles, ALinkedFileStaysALinkAndLeftoversGo) {
    Home h;
    const std::string dotfiles = h.dir.file("dotfiles");
    const std::string target = dotfiles + "/config.toml";
    fs::create_directories(dotfiles);
    fs::create_directories(h.config_dir());
    const std::string user_text = set_config_key(CONFIG_TEMPLATE, "video", "fps", "30");
    write_file(target, user_text);
    fs::create_symlink("../../dotfiles/config.toml", h.config());
    const std::string ended = dotfiles + "/.config.toml.4242-0-1a2b3c";
    const std::string ended_token = h.config_dir() + "/.screencast-token.4242-1-ff";
    const std::string running = dotfiles + "/.config.toml.4243-0-77";
    write_file(ended, "[video]\nfps =");
    write_file(ended_token, "");
    LockedFile writing(running);
    ASSERT_TRUE(writing.locked());

    Instance instance({}, h.env(), h.dir.file("stderr"));
    // The log names each as the path reached through the link.
    const auto removed = [&] {
        std::vector<std::string> names;
        for (const auto& line : h.lines())
            if (auto holes = scan(line, "[INFO] removed {}, left by a write that did not end"))
                names.push_back(fs::path((*holes)[0]).filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> expected = {fs::path(ended).filename(),
                                               fs::path(ended_token).filename()};
    EXPECT_TRUE(wait_until([&] { return removed() == expected; }, 15s)) << read_file(h.log());
    EXPECT_FALSE(file_exists(ended));
    EXPECT_FALSE(file_exists(ended_token));
    EXPECT_TRUE(file_exists(running));

    // The first apply has read the user's file.
    ASSERT_TRUE(
        h.wait_line("[ERROR] recording could not be started: morvish on Linux supports "
                    "AMD GPUs only, found: none",
                    15s))
        << read_file(h.log());

    const std::string away = dotfiles + "/config.toml.away";
    fs::rename(target, away);
    // Two ticks find it gone; the apply then writes the defaults. A busy machine under a
    // sanitizer takes a while for that.
    ASSERT_TRUE(h.wait_line("[INFO] the configuration file has changed", 15s))
        << read_file(h.log());
    EXPECT_TRUE(wait_until([&] { return read_file(target) == CONFIG_TEMPLATE; }, 10s));
    EXPECT_TRUE(is_link(h.config()));
    fs::rename(away, target);
    ASSERT_TRUE(h.wait_line("[INFO] the configuration file has changed", 15s, 2))
        << read_file(h.log());
    EXPECT_TRUE(is_link(h.config()));
    EXPECT_EQ(fs::read_symlink(h.config()), "../../dotfiles/config.toml");
    EXPECT_EQ(read_file(target), user_text);
}

// As a user, not root: a file that its owner locked (chmod a-w) keeps its text and its mode,
// though the folder would take a new file in its place; the start says the entries were not
// added. No bus and no PipeWire reach this user, which the instance runs without.
TEST(SettingsFiles, AFileItsOwnerLockedIsLeftAsItIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the instance as another user";
    Home h;
    fs::create_directories(h.config_dir());
    fs::create_directories(h.dir.file("run"));
    write_file(h.config(), kOlderFile);
    for (const auto& entry : fs::recursive_directory_iterator(h.dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(h.dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(h.config().c_str(), 0444), 0);
    auto env = h.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + h.dir.file("run/no-bus");
    env["PIPEWIRE_RUNTIME_DIR"] = h.dir.file("run");
    Instance instance({}, env, h.dir.file("stderr"),
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_TRUE(h.wait_line(
        "[WARN] configuration: new entries not added: Permission denied (os error 13)", 15s))
        << read_file(h.log()) << read_file(h.dir.file("stderr"));
    EXPECT_EQ(h.count(kAdded + h.config()), 0u);
    EXPECT_EQ(read_file(h.config()), kOlderFile);
    struct stat st {};
    ASSERT_EQ(::stat(h.config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// In a container the file is mounted over its name: no rename replaces it, so the start's new
// entries are written where it is. The mount lives in the instance's own mount namespace.
TEST(SettingsFiles, AFileMountedOverItsNameTakesTheNewEntries) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount";
    Home h;
    fs::create_directories(h.config_dir());
    const std::string kept = h.dir.file("kept.toml");
    write_file(kept, kOlderFile);
    write_file(h.config(), "");
    Instance instance(
        {}, h.env(), h.dir.file("stderr"),
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", kept, h.config()});
    EXPECT_TRUE(h.wait_line(kAdded + h.config(), 15s))
        << read_file(h.log()) << read_file(h.dir.file("stderr"));
    const std::string text = read_file(kept);
    EXPECT_NE(text.find("[notify]"), std::string::npos) << text;
    Result<Config> read = parse_config(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(read->video.fps, 30u);
}
