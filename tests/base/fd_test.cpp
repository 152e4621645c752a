// The descriptor owner and the whole-buffer loops on real pipes, sockets and files: short
// writes and EINTR from a signal that interrupts a blocked write, a peer that has gone, and
// the errnos of missing files.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "support/held_fsync.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using namespace std::chrono_literals;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhereverItMoves) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd write_end(fds[1]);
    int raw = fds[0];
    {
        UniqueFd a(raw);
        UniqueFd b = std::move(a);
        EXPECT_FALSE(a.valid());
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
    int released = UniqueFd(::dup(fds[1])).release();
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

// Signals without SA_RESTART cut a blocked write short or fail it with EINTR; the loops must
// go on where they stopped.
TEST(WriteAll, ResumesAfterSignalsAndShortWrites) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    std::string sent(4 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);

    std::atomic<bool> done{false};
    int write_result = -1;
    std::thread writer([&] {
        write_result = write_all(write_end.get(), sent.data(), sent.size());
        write_end.reset();
        done = true;
    });
    std::thread interrupter([&, target = writer.native_handle()] {
        while (!done) {
            ::pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(200us);
        }
    });
    std::string received;
    int read_result = read_all(read_end.get(), received);
    // The writer's handle stays valid for the interrupter until the interrupter has ended.
    interrupter.join();
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(write_result, 0);
    EXPECT_EQ(read_result, 0);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST(SendAll, PeerThatHasGoneIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd ours(fds[0]);
    ::close(fds[1]);
    const std::string text = "save\n";
    EXPECT_EQ(send_all(ours.get(), text.data(), text.size()), EPIPE);
    EXPECT_EQ(os_error(EPIPE).to_string(), "Broken pipe");
}

TEST(Files, WholeTextRoundTripAndErrnos) {
    test::TempDir dir;
    const std::string path = dir.file("a.txt");
    std::string text;
    EXPECT_EQ(read_file(path, text), ENOENT);
    EXPECT_EQ(read_whole_file(path), std::nullopt);

    std::string big(100000, 'x');
    ASSERT_EQ(write_file(path, "first, longer text"), 0);
    ASSERT_EQ(write_file(path, big), 0);  // truncates what was there
    EXPECT_EQ(read_whole_file(path), big);

    EXPECT_EQ(write_file(dir.file("missing/a.txt"), "x"), ENOENT);
    EXPECT_EQ(write_file(dir.path(), "x"), EISDIR);
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// A write that fails part way (here at a file-size limit, as on a full disk) leaves the old
// text whole, through the new file renamed over it and through the in-place path alike.
TEST(Files, AFailedWriteLeavesTheOldTextWholeAndNoFileBeside) {
    test::TempDir dir;
    const std::string path = dir.file("config.toml");
    const std::string old_text(3000, 'o');
    test::write_file(path, old_text);
    ::chmod(path.c_str(), 0640);
    const std::string new_text(5000, 'n');
    auto limited_write = [&](const std::string& target) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::_Exit(write_file(target, new_text) == EFBIG ? 0 : 1);
    };
    EXPECT_EXIT(limited_write(path), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::read_file(path), old_text);
    // A second name for the file keeps it from being replaced: it is written in place.
    ASSERT_EQ(::link(path.c_str(), dir.file("link.toml").c_str()), 0);
    EXPECT_EXIT(limited_write(dir.file("link.toml")), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::read_file(path), old_text);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);

    // Without the limit both succeed; the mode stays, and the link still shares the file.
    ASSERT_EQ(write_file(path, new_text), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(test::read_file(dir.file("link.toml")), new_text);
    ASSERT_EQ(write_file(dir.file("link.toml"), "short\n"), 0);
    EXPECT_EQ(test::read_file(path), "short\n");
    EXPECT_EQ(write_file(dir.file("x/"), "x"), EISDIR);

    // The owner stays too (only root can give a file to another user; CI runs as root).
    if (::geteuid() == 0) {
        const std::string other = dir.file("other.toml");
        test::write_file(other, "old\n");
        ASSERT_EQ(::chown(other.c_str(), 12345, 12346), 0);
        ASSERT_EQ(write_file(other, "new\n"), 0);
        ASSERT_EQ(::stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 12346u);
        EXPECT_EQ(test::read_file(other), "new\n");
    }
}

// ext2 cannot reserve space (as ZFS before 2.2, NFSv3 and many FUSE file systems cannot), so a
// file that must be written in place is written only when the file system has room for the
// text; on a full disk or past a size limit it fails before a byte of the old text changes.
// The image is mounted in a private mount namespace of the child, and goes with it.
TEST(Files, InPlaceWithoutReservedSpaceKeepsTheOldTextWhenTheTextWouldNotFit) {
    test::TempDir dir;
    const std::string image = dir.file("disk.img");
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    test::write_file(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
    ASSERT_EQ(std::system(("mkfs.ext2 -q -F " + image + " >/dev/null 2>&1").c_str()), 0);

    auto body = [&] {
        auto check = [](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "failed: %s (%s)\n", what, std::strerror(errno));
                std::_Exit(1);
            }
        };
        check(::unshare(CLONE_NEWNS) == 0, "unshare");
        check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
        check(std::system(("mount -o loop " + image + " " + mnt).c_str()) == 0, "mount");
        const std::string path = mnt + "/config.toml";
        const std::string link = mnt + "/link.toml";
        const std::string old_text(64 << 10, 'o');
        test::write_file(path, old_text);
        check(::link(path.c_str(), link.c_str()) == 0, "link");
        {
            UniqueFd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            check(::fallocate(probe.get(), 0, 0, 1) != 0 && errno == EOPNOTSUPP,
                  "the file system cannot reserve space");
        }
        // The rest of the disk taken, the reserve for root included.
        const std::string filler = mnt + "/filler";
        {
            UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            const std::string block(1 << 16, 'f');
            while (write_all(fd.get(), block.data(), block.size()) == 0) {
            }
            check(errno == ENOSPC, "disk filled");
        }
        const std::string new_text(128 << 10, 'n');
        check(write_file(link, new_text) == ENOSPC, "no room: ENOSPC");
        check(test::read_file(path) == old_text, "no room: the old text is whole");

        // With room the text is written where it is, and both names keep sharing it.
        check(::unlink(filler.c_str()) == 0, "filler removed");
        check(write_file(link, new_text) == 0, "room: written");
        check(test::read_file(path) == new_text, "room: both names hold the new text");

        // Past the process's file-size limit it fails the same way.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{160 << 10, 160 << 10};
        check(::setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
        check(write_file(link, std::string(200 << 10, 'l')) == EFBIG, "limit: EFBIG");
        check(test::read_file(path) == new_text, "limit: the text is whole");
        std::_Exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// The files as users keep them: a dotfile that is a link, to a target that a checkout takes
// away for a moment, through another link, or into a loop; the link is never replaced.
TEST(Files, ALinkIsWrittenThroughAlsoToAMissingTarget) {
    test::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("dotfiles"));
    fs::create_directories(dir.file("home"));
    const std::string target = dir.file("dotfiles/config.toml");
    const std::string link = dir.file("home/config.toml");
    test::write_file(target, "old\n");
    fs::create_symlink("../dotfiles/config.toml", link);
    const auto still_a_link = [&] { return fs::is_symlink(fs::symlink_status(link)); };

    ASSERT_EQ(write_file(link, "one\n"), 0);
    EXPECT_TRUE(still_a_link());
    EXPECT_EQ(test::read_file(target), "one\n");

    fs::remove(target);
    ASSERT_EQ(write_file(link, "two\n"), 0);
    EXPECT_TRUE(still_a_link());
    EXPECT_EQ(test::read_file(target), "two\n");

    const std::string second = dir.file("second.toml");
    fs::create_symlink("home/config.toml", second);
    ASSERT_EQ(write_file(second, "three\n"), 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(second)));
    EXPECT_EQ(test::read_file(target), "three\n");

    // A target in a folder that is missing is not made: the write fails as an open would.
    const std::string lost = dir.file("lost.toml");
    fs::create_symlink("gone/config.toml", lost);
    EXPECT_EQ(write_file(lost, "x"), ENOENT);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lost)));

    fs::create_symlink("loop-b", dir.file("loop-a"));
    fs::create_symlink("loop-a", dir.file("loop-b"));
    EXPECT_EQ(write_file(dir.file("loop-a"), "x"), ELOOP);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file("loop-a"))));
}

// A user who locks the file (chmod a-w) keeps it as it is, though the folder would take a new
// file in its place. Root may write any file, so the writer runs as another user.
TEST(Files, AFileItsOwnerMayNotWriteStaysAsItIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    test::TempDir dir;
    const uid_t nobody = 65534;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    const std::string locked = dir.file("config.toml");
    const std::string open = dir.file("screencast-token");
    test::write_file(locked, "[video]\nfps = 60\n");
    test::write_file(open, "old");
    ASSERT_EQ(::chown(locked.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(open.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    auto as_nobody = [&] {
        if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
            std::_Exit(2);
        if (write_file(locked, "fps = 30\n") != EACCES)
            std::_Exit(3);
        std::_Exit(write_file(open, "new") == 0 ? 0 : 4);
    };
    EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::read_file(locked), "[video]\nfps = 60\n");
    EXPECT_EQ(test::read_file(open), "new");
    struct stat st {};
    ASSERT_EQ(::stat(locked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

// In a container, or a home set up anew at each boot, the file is mounted over its name, and
// no rename can replace it: it is written where it is. The mount is made in a private mount
// namespace of the child, and goes with it.
TEST(Files, AFileMountedOverItsNameIsWrittenInPlace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount";
    test::TempDir dir;
    const std::string source = dir.file("kept.toml");
    const std::string path = dir.file("config.toml");
    test::write_file(source, "old\n");
    test::write_file(path, "");
    auto body = [&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            std::_Exit(2);
        if (write_file(path, "new, and longer\n") != 0)
            std::_Exit(3);
        std::_Exit(test::read_file(path) == "new, and longer\n" ? 0 : 4);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::read_file(source), "new, and longer\n");
}

// What a killed write leaves beside the file goes at the next start; a write still under way
// (here held in its sync, or another process's) keeps its file by its lock.
TEST(Files, LeftoversOfEndedWritesGoAndRunningOnesStay) {
    test::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("dotfiles"));
    const std::string path = dir.file("config.toml");
    fs::create_symlink("dotfiles/config.toml", path);
    test::write_file(dir.file("dotfiles/config.toml"), "old\n");
    const std::string ended = dir.file("dotfiles/.config.toml.4242-0-1a2b3c");
    const std::string held = dir.file("dotfiles/.config.toml.4243-7-ff");
    const std::vector<std::string> others = {
        dir.file("dotfiles/.config.toml.swp"), dir.file("dotfiles/.config.toml.bak.1-0-a"),
        dir.file("dotfiles/.config.toml.1-0-xyz"), dir.file(".config.toml.4242-0-1a")};
    for (const auto& f : others) test::write_file(f, "");
    test::write_file(ended, "half a tex");
    test::write_file(held, "half a tex");

    std::optional<test::LockedFile> holder(std::in_place, held);
    ASSERT_TRUE(holder->locked());

    // A write of this process stands in its sync meanwhile.
    std::promise<void> in_sync, go_on;
    std::shared_future<void> resume = go_on.get_future().share();
    int written = -1;
    std::thread writer;
    {
        bool first = true;
        test::FsyncHook hook([&] {
            if (std::exchange(first, false)) {
                in_sync.set_value();
                resume.wait();
            }
        });
        writer = std::thread([&] { written = write_file(path, "new\n"); });
        in_sync.get_future().wait();
        EXPECT_EQ(remove_write_leftovers(path), std::vector<std::string>{ended});
        go_on.set_value();
        writer.join();
    }
    holder.reset();

    EXPECT_EQ(written, 0);
    EXPECT_EQ(test::read_file(path), "new\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_FALSE(test::file_exists(ended));
    EXPECT_TRUE(test::file_exists(held));
    for (const auto& f : others) EXPECT_TRUE(test::file_exists(f)) << f;
    // Once its holder has gone, it is a leftover like any other.
    EXPECT_EQ(remove_write_leftovers(path), std::vector<std::string>{held});
}

}  // namespace
}  // namespace morvish
