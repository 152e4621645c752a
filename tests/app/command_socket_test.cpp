// The command socket: server thread, client, socket folder rules, and the real binary as
// the client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <random>
#include <thread>

#include "app/command_socket.hpp"
#include "base/logging.hpp"
#include "support/log_file.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::FileLogCapture;
using morvish::test::ProcessOptions;
using morvish::test::read_file;
using morvish::test::run_process;
using morvish::test::ScopedEnv;
using morvish::test::TempDir;

namespace {

int connect_raw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, or gives up after `timeout`.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return out + "<no end>";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// One connection: writes the bytes, ends its side, returns everything the server sent.
std::string talk(const std::string& path, const std::string& bytes) {
    int fd = connect_raw(path);
    if (fd < 0)
        return "<no connection>";
    if (!bytes.empty())
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

// Binds a socket file without listening: what a crashed instance leaves behind.
void leave_stale_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

std::vector<bool> drain_saves(AppReceiver& rx) {
    std::vector<bool> saves;
    while (auto m = rx.try_recv()) {
        auto* save = m->get_if<AppMessage::Save>();
        EXPECT_NE(save, nullptr) << "only Save messages are expected";
        if (save)
            saves.push_back(save->short_clip);
    }
    return saves;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A uid that no other test run is likely to use at the same moment.
uid_t foreign_uid() {
    return 61000 + static_cast<uid_t>(::getpid() % 3000);
}

std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
    std::vector<std::string> out{"setpriv", fmt::format("--reuid={}", uid),
                                 fmt::format("--regid={}", uid), "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

class CommandServer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto [tx, receiver] = make_app_channel();
        rx = std::move(receiver);
        auto started = start_command_server(std::move(tx));
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        ASSERT_FALSE(started->another_instance);
        path = started->path;
    }

    FileLogCapture log;
    TempDir runtime;
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path()};
    AppReceiver rx;
    std::string path;
};

}  // namespace

TEST(SocketPath, FromRuntimeFolderElseTmp) {
    std::string tmp = fmt::format("/tmp/morvish-{}/morvish.sock", ::getuid());
    {
        ScopedEnv e("XDG_RUNTIME_DIR", "/run/user/77");
        EXPECT_EQ(socket_path(), "/run/user/77/morvish.sock");
    }
    {
        ScopedEnv e("XDG_RUNTIME_DIR", "");
        EXPECT_EQ(socket_path(), tmp);
    }
    {
        ScopedEnv e("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(socket_path(), tmp);
    }
}

TEST_F(CommandServer, RequestLinesAndReplies) {
    struct Case {
        std::string sent;
        std::vector<bool> saves;  // short flags of the Save messages it causes
        std::string reply;
    };
    const Case cases[] = {
        {"save\n", {false}, "ok\n"},
        {"save short\n", {true}, "ok\n"},
        {"save\r\n", {false}, "ok\n"},
        {"  save \t\n", {false}, "ok\n"},
        {"save", {false}, "ok\n"},  // no line feed, end of stream
        {"save\nsave short\n", {false}, "ok\n"},
        {"SAVE\n", {}, "unknown command \"SAVE\"\n"},
        {"save long\n", {}, "unknown command \"save long\"\n"},
        {"save  short\n", {}, "unknown command \"save  short\"\n"},
        {" \n", {}, "unknown command \"\"\n"},
        {"sa\xffve\n", {}, ""},  // not UTF-8: no reply
        {"", {}, ""},            // closed at once: no reply
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talk(path, c.sent), c.reply) << c.sent;
        EXPECT_EQ(drain_saves(rx), c.saves) << c.sent;
    }
    EXPECT_TRUE(
        log.wait_for("[WARN] command socket: read the request: stream did not contain "
                     "valid UTF-8\n"));
    // Lines longer than the read buffer are read whole.
    std::string long_line(20000, 'x');
    EXPECT_EQ(talk(path, long_line + "\n"), "unknown command \"" + long_line + "\"\n");
}

TEST_F(CommandServer, ClientResults) {
    EXPECT_TRUE(send_command("save").ok());
    EXPECT_TRUE(send_command("save short").ok());
    EXPECT_EQ(drain_saves(rx), (std::vector<bool>{false, true}));

    auto unknown = send_command("SAVE");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().to_string(), "unknown command \"SAVE\"");
    EXPECT_TRUE(drain_saves(rx).empty());
}

TEST_F(CommandServer, ServedByThreadNamedIpc) {
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (read_file(task.path().string() + "/comm") == "ipc\n")
            found = true;
    }
    EXPECT_TRUE(found);
}

TEST_F(CommandServer, SilentClientIsDroppedAfterTwoSeconds) {
    int silent = connect_raw(path);
    ASSERT_GE(silent, 0);
    auto start = std::chrono::steady_clock::now();
    // Queued behind the silent one, served once it is dropped.
    EXPECT_EQ(talk(path, "save short\n"), "ok\n");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LE(waited, 4s);
    EXPECT_EQ(read_to_end(silent, 1s), "");  // closed without a reply
    ::close(silent);
    EXPECT_EQ(drain_saves(rx), std::vector<bool>{true});
    EXPECT_TRUE(log.wait_for("[WARN] command socket: read the request: timed out after 2 s\n"));
}

TEST_F(CommandServer, StaysAnsweringAfterGarbageAndConcurrentClients) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 1000; ++i) {
        // '#' first, so that no random line can be a request.
        std::string line = "#";
        int len = std::uniform_int_distribution<int>(0, 300)(rng);
        for (int k = 0; k < len; ++k) line += static_cast<char>(rng() & 0xff);
        std::string reply = talk(path, line);
        ASSERT_TRUE(reply.empty() || reply.rfind("unknown command \"#", 0) == 0) << reply;
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            if (send_command(i % 2 ? "save short" : "save").ok())
                ++ok;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 50);
    auto saves = drain_saves(rx);
    EXPECT_EQ(saves.size(), 50u);
    EXPECT_EQ(std::count(saves.begin(), saves.end(), true), 25);
}

TEST_F(CommandServer, NoReplyOnceTheControllerHasGone) {
    rx.close();
    auto r = send_command("save");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "");
    EXPECT_TRUE(log.wait_for("[WARN] command socket: sending on a closed channel\n"));
}

TEST_F(CommandServer, SecondStartFindsTheRunningInstance) {
    auto [tx, other_rx] = make_app_channel();
    auto second = start_command_server(tx);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_TRUE(second->another_instance);
    EXPECT_EQ(second->path, path);
    // The probe left the first server untouched.
    EXPECT_TRUE(send_command("save").ok());
    EXPECT_EQ(drain_saves(rx), std::vector<bool>{false});
    EXPECT_FALSE(other_rx.try_recv().has_value());
}

TEST_F(CommandServer, PeerOfAnotherUserGetsNothing) {
    // Let the other user reach the socket at all, so that only the server's check stops it.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    TempDir config;
    ::chmod(config.path().c_str(), 0777);
    uid_t uid = foreign_uid();
    ProcessOptions o;
    o.env["XDG_CONFIG_HOME"] = config.path();
    auto r = run_process(as_user(uid, {morvish::test::morvish_binary(), "save"}), o);
    // Closed unread: the client sees its connection reset or an empty reply, never "ok".
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("\nError: "), std::string::npos) << r.err;
    EXPECT_TRUE(
        log.wait_for(fmt::format("[WARN] command socket: refused a connection of user {}\n", uid)));
    EXPECT_TRUE(drain_saves(rx).empty());
    // The own user is still served.
    EXPECT_TRUE(send_command("save").ok());
}

TEST_F(CommandServer, BinaryHandsItsRequestOver) {
    TempDir config;
    ProcessOptions o;
    o.env["XDG_CONFIG_HOME"] = config.path();
    auto r = run_process({morvish::test::morvish_binary(), "save", "short", "extra"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(drain_saves(rx), std::vector<bool>{true});
}

TEST(CommandServerStart, StaleSocketFileIsReplaced) {
    FileLogCapture log;
    TempDir runtime, config;
    ScopedEnv e("XDG_RUNTIME_DIR", runtime.path());
    std::string path = runtime.file("morvish.sock");
    leave_stale_socket(path);

    ProcessOptions o;
    o.env["XDG_CONFIG_HOME"] = config.path();
    o.env["XDG_RUNTIME_DIR"] = runtime.path();
    for (const char* state : {"stale file", "no file"}) {
        auto r = run_process({morvish::test::morvish_binary(), "save"}, o);
        EXPECT_EQ(r.exit_code, 1) << state;
        EXPECT_TRUE(ends_with(r.err, "\nError: morvish is not running\n")) << state << r.err;
        std::filesystem::remove(path);
    }
    leave_stale_socket(path);

    auto [tx, rx] = make_app_channel();
    auto started = start_command_server(tx);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    EXPECT_FALSE(started->another_instance);
    EXPECT_TRUE(send_command("save").ok());
    EXPECT_EQ(drain_saves(rx), std::vector<bool>{false});
}

TEST(CommandServerStart, FolderIsCreatedAndBindFailureNamesThePath) {
    TempDir base;
    {
        std::string nested = base.file("a/b/c");
        ScopedEnv e("XDG_RUNTIME_DIR", nested);
        auto [tx, rx] = make_app_channel();
        auto started = start_command_server(tx);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        EXPECT_EQ(started->path, nested + "/morvish.sock");
        EXPECT_TRUE(send_command("save short").ok());
    }
    {
        // Beyond what a Unix socket address holds.
        std::string deep = base.file(std::string(120, 'd'));
        ScopedEnv e("XDG_RUNTIME_DIR", deep);
        auto [tx, rx] = make_app_channel();
        auto started = start_command_server(tx);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().to_string(),
                  fmt::format("listen on {}/morvish.sock: File name too long", deep));
        auto sent = send_command("save");
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().to_string(),
                  fmt::format("connect to {}/morvish.sock: File name too long", deep));
    }
}

TEST(PrivateSocketFolder, OnlyAFolderOfThisUser) {
    TempDir base;
    std::string own = base.file("own");
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);

    std::string missing = base.file("missing");
    ASSERT_TRUE(prepare_private_socket_folder(missing).ok());
    struct stat st {};
    ASSERT_EQ(::lstat(missing.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(prepare_private_socket_folder(own).ok());

    std::string link = base.file("link");
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    std::string file = base.file("file");
    morvish::test::write_file(file, "");
    std::string foreign = base.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), foreign_uid(), foreign_uid()), 0);
    for (const auto& bad : {link, file, foreign}) {
        auto r = prepare_private_socket_folder(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("refusing to use {}: it is not a folder owned by this user", bad));
    }
}

// The real fallback folder, for a user whose /tmp/morvish-{uid} the test controls.
TEST(PrivateSocketFolder, ClientRefusesAPlantedTmpFolder) {
    uid_t uid = foreign_uid();
    std::string dir = fmt::format("/tmp/morvish-{}", uid);
    std::filesystem::remove_all(dir);
    TempDir target, config;
    ::chmod(config.path().c_str(), 0777);
    ProcessOptions o;
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
    o.env["XDG_CONFIG_HOME"] = config.path();
    auto save = [&] {
        return run_process(as_user(uid, {morvish::test::morvish_binary(), "save"}), o);
    };

    auto absent = save();
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_TRUE(ends_with(absent.err, "\nError: morvish is not running\n")) << absent.err;

    ASSERT_EQ(::symlink(target.path().c_str(), dir.c_str()), 0);
    auto planted_link = save();
    std::filesystem::remove(dir);
    morvish::test::write_file(dir, "");
    auto planted_file = save();
    std::filesystem::remove(dir);

    std::string refused =
        fmt::format("\nError: refusing to use {}: it is not a folder owned by this user\n", dir);
    EXPECT_EQ(planted_link.exit_code, 1);
    EXPECT_TRUE(ends_with(planted_link.err, refused)) << planted_link.err;
    EXPECT_EQ(planted_file.exit_code, 1);
    EXPECT_TRUE(ends_with(planted_file.err, refused)) << planted_file.err;
}
