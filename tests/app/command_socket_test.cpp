// The command socket: server thread, client, socket folder rules, and the real binary as
// the client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/command_socket.hpp"
#include "base/logging.hpp"
#include "support/controller_support.hpp"
#include "support/log_file.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::FileLogCapture;
using morvish::test::Instance;
using morvish::test::ProcessOptions;
using morvish::test::ProcessResult;
using morvish::test::read_file;
using morvish::test::run_process;
using morvish::test::ScopedEnv;
using morvish::test::TempDir;
using morvish::test::wait_until;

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
        file = std::move(started->file);
    }

    FileLogCapture log;
    TempDir runtime;
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path()};
    AppReceiver rx;
    std::string path;
    BoundSocketFile file;  // removes the socket file before the folder goes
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
}

TEST_F(CommandServer, LongLinesAreRefusedAndEchoedInPart) {
    // A line of 256 bytes, its line feed included, is read whole; anything longer is an
    // unknown command, of which only the start comes back.
    const std::string blanks(251, ' ');
    const std::string x64(64, 'x');
    const std::string e_acute = "\xc3\xa9";  // two bytes
    struct Case {
        std::string sent;
        std::vector<bool> saves;
        std::string reply;
    };
    const Case cases[] = {
        {"save" + blanks + "\n", {false}, "ok\n"},
        {"save" + blanks + " \n", {}, "unknown command \"save...\"\n"},
        {std::string(255, 'y') + "\n", {}, "unknown command \"" + std::string(255, 'y') + "\"\n"},
        {std::string(20000, 'x') + "\n", {}, "unknown command \"" + x64 + "...\"\n"},
        {std::string(20000, 'x'), {}, "unknown command \"" + x64 + "...\"\n"},
        // The echo never cuts a character in two.
        {std::string(63, 'x') + e_acute + std::string(300, 'x'),
         {},
         "unknown command \"" + std::string(63, 'x') + "...\"\n"},
        {"save short" + std::string(300, 'x'),
         {},
         "unknown command \"save short" + std::string(54, 'x') + "...\"\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talk(path, c.sent), c.reply) << c.sent.substr(0, 80);
        EXPECT_EQ(drain_saves(rx), c.saves) << c.sent.substr(0, 80);
    }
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

TEST_F(CommandServer, IdleClientsHoldUpNobody) {
    // Idle clients beside each other, one of them connected a second before the rest.
    auto first_at = std::chrono::steady_clock::now();
    int first_idle = connect_raw(path);
    ASSERT_GE(first_idle, 0);
    std::this_thread::sleep_for(1s);
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) {
        idle.push_back(connect_raw(path));
        ASSERT_GE(idle.back(), 0);
    }
    for (const char* request : {"save short", "save"}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(send_command(request).ok()) << request;
        // Far below the 2 s for which an idle client could hold a server that serves one at
        // a time, whatever a sanitizer or a busy machine adds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << request;
    }
    EXPECT_EQ(drain_saves(rx), (std::vector<bool>{true, false}));

    // Each is closed without a reply 2 s after it connected: the first one while the others
    // still wait.
    EXPECT_EQ(read_to_end(first_idle, 3s), "");
    EXPECT_GE(std::chrono::steady_clock::now() - first_at, 1900ms);
    pollfd later{idle.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&later, 1, 0), 0);
    for (int fd : idle) EXPECT_EQ(read_to_end(fd, 3s), "");
    EXPECT_GE(std::chrono::steady_clock::now() - first_at, 2900ms);
    for (int fd : idle) ::close(fd);
    ::close(first_idle);
    EXPECT_TRUE(log.wait_for("[WARN] command socket: read the request: timed out after 2 s\n"));
}

TEST_F(CommandServer, RequestThatCompletesLateIsNotActedOn) {
    // A byte now and then: the line is whole only after the 2 s of its connection.
    int slow = connect_raw(path);
    ASSERT_GE(slow, 0);
    for (const char* part : {"s", "a", "v", "e\n"}) {
        (void)!::send(slow, part, 1 + (part[1] == '\n'), MSG_NOSIGNAL);
        std::this_thread::sleep_for(700ms);
    }
    EXPECT_EQ(read_to_end(slow, 1s), "");
    ::close(slow);
    EXPECT_TRUE(drain_saves(rx).empty());
}

TEST_F(CommandServer, MoreClientsThanItServesAtOnce) {
    // Past 128 at once, the client that has waited longest is let go.
    std::vector<int> idle;
    for (int i = 0; i < 140; ++i) {
        idle.push_back(connect_raw(path));
        ASSERT_GE(idle.back(), 0);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(send_command("save").ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(drain_saves(rx), std::vector<bool>{false});
    EXPECT_EQ(read_to_end(idle.front(), 500ms), "");
    EXPECT_EQ(read_to_end(idle.back(), 100ms), "<no end>");
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(log.wait_for(
        "[WARN] command socket: too many clients at once, dropped the one waiting longest\n"));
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

TEST_F(CommandServer, RequestsAreRefusedAloudOnceTheControllerTakesNoMore) {
    // First the end's channel, which takes only save results, then none at all.
    const std::function<void()> stages[] = {
        [&] {
            rx.admit_only(
                [](const AppMessage& m) { return m.get_if<AppMessage::SaveDone>() != nullptr; });
        },
        [&] { rx.close(); },
    };
    for (const auto& stage : stages) {
        stage();
        EXPECT_EQ(talk(path, "save short\n"), "morvish is quitting\n");
        auto r = send_command("save");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "morvish is quitting");
        // Still a request it does not know, whatever the controller does.
        EXPECT_EQ(talk(path, "SAVE\n"), "unknown command \"SAVE\"\n");
    }
    // An ordinary end, not a fault.
    EXPECT_TRUE(log.wait_for("[INFO] command socket: \"save\" refused: morvish is quitting\n"));
}

TEST_F(CommandServer, RemovesOnlyTheFileItBound) {
    // An instance started after this one gave up the path has bound a file of its own there.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    leave_stale_socket(path);
    struct stat later {};
    ASSERT_EQ(::lstat(path.c_str(), &later), 0);
    file.remove();
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, later.st_ino);

    // Its own file it removes, once.
    auto [tx, other_rx] = make_app_channel();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto again = start_command_server(tx);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    ASSERT_EQ(::lstat(path.c_str(), &now), 0);
    again->file.remove();
    EXPECT_NE(::lstat(path.c_str(), &now), 0);
    leave_stale_socket(path);
    again->file.remove();
    EXPECT_EQ(::lstat(path.c_str(), &now), 0);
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
    // Closed unread: the client sees its connection reset or no reply, never "ok", and says
    // which.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const size_t error = r.err.find("\nError: ");
    ASSERT_NE(error, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(error), "\nError: \n");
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

namespace {

// Reads up to a line feed or the end of the stream, for at most 2 s.
void read_to_end_of_line(int fd) {
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (c != '\n' && ::poll(&p, 1, 2000) == 1 && ::recv(fd, &c, 1, 0) == 1) {
    }
}

// A listener at `path` that answers `reply` ("ok" unless told otherwise) to every connection,
// as another user's program could.
class PlantedServer {
  public:
    explicit PlantedServer(const std::string& path, std::string reply = "ok\n")
        : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)), reply_(std::move(reply)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                 ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1)
                    continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    continue;
                ++connections;
                read_to_end_of_line(c);
                (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~PlantedServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }

    std::atomic<int> connections{0};

  private:
    int fd_;
    const std::string reply_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs `argv` with the folder `tmp` bound over /tmp in a private mount namespace: the fallback
// folder of this user's id is then the test's own, whatever other programs keep in /tmp. A
// checkout under /tmp (the program, the sanitizers' suppression files) stays where it was.
ProcessResult run_with_private_tmp(const std::string& tmp, std::vector<std::string> argv,
                                   const ProcessOptions& options) {
    const char* env_dir = std::getenv("MORVISH_TEST_ENV_DIR");
    const std::string checkout =
        env_dir ? std::filesystem::weakly_canonical(std::string(env_dir) + "/../..").string()
                : std::string();
    std::vector<std::string> wrapped{
        "unshare",
        "-m",
        "--propagation",
        "private",
        "sh",
        "-c",
        "r=\"$1\"; shift; case \"$r\" in /tmp/*) mkdir -p \"$0${r#/tmp}\" && "
        "mount --bind \"$r\" \"$0${r#/tmp}\" || exit 99;; esac; "
        "mount --rbind \"$0\" /tmp && exec \"$@\"",
        tmp,
        checkout};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return run_process(wrapped, options);
}

}  // namespace

// A fallback folder that others can write to may hold their socket: neither the client nor
// the background instance trusts what answers there.
TEST(PrivateSocketFolder, OneOthersCanWriteToIsRefusedByClientAndInstance) {
    TempDir tmp;
    const std::string name = fmt::format("morvish-{}", ::getuid());
    const std::string dir = tmp.file(name);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    PlantedServer planted(dir + "/morvish.sock");
    ASSERT_TRUE(planted.bound());
    ProcessOptions o;
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
    o.env["HOME"] = "/tmp";
    o.env["XDG_CONFIG_HOME"] = "/tmp/config";
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/tmp/no-bus";
    o.env["PIPEWIRE_RUNTIME_DIR"] = "/tmp/no-pipewire";
    o.timeout = 20s;

    struct Case {
        mode_t mode;
        bool refused;
    };
    for (const Case c : {Case{0777, true}, Case{0730, true}, Case{0702, true}, Case{0755, false},
                         Case{0700, false}}) {
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        int before = planted.connections;
        auto client =
            run_with_private_tmp(tmp.path(), {morvish::test::morvish_binary(), "save"}, o);
        auto instance = run_with_private_tmp(tmp.path(), {morvish::test::morvish_binary()}, o);
        SCOPED_TRACE(fmt::format("mode {:o}", c.mode));
        if (c.refused) {
            std::string refused = fmt::format(
                "\nError: refusing to use /tmp/{}: other users can write to it (mode "
                "{:o})\n",
                name, c.mode);
            EXPECT_EQ(client.exit_code, 1);
            EXPECT_TRUE(ends_with(client.err, refused)) << client.err;
            EXPECT_EQ(instance.exit_code, 1);
            EXPECT_TRUE(ends_with(instance.err, refused)) << instance.err;
            EXPECT_EQ(planted.connections, before);
        } else {
            // Only its owner can write there: what answers is this user's own instance.
            EXPECT_EQ(client.exit_code, 0) << client.err;
            EXPECT_EQ(instance.exit_code, 0) << instance.err;
            EXPECT_EQ(planted.connections, before + 2);
        }
    }
}

// A server that reads the request and closes without a word (one that ends, or refuses the
// client's user): the client's error still says what happened.
TEST(CommandClient, NoReplyIsAnErrorThatSaysSo) {
    TempDir runtime;
    ScopedEnv e("XDG_RUNTIME_DIR", runtime.path());
    const std::string path = runtime.file("morvish.sock");
    for (const char* reply : {"", " \r\n"}) {
        PlantedServer silent(path, reply);
        ASSERT_TRUE(silent.bound());
        auto r = send_command("save");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("no reply from {}: the connection was closed", path));
        EXPECT_EQ(silent.connections, 1);
        std::filesystem::remove(path);
    }
}

namespace {

constexpr uid_t kNobody = 65534;

// A listener of another user (uid 65534) at `path`, in a process of its own that answers "ok"
// to every request, as that user's program could. Stopping it leaves its socket file behind.
class StrangerServer {
  public:
    explicit StrangerServer(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the test program has other threads.
            ::close(ready[0]);
            int fd = -1;
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
                (fd = ::socket(AF_UNIX, SOCK_STREAM, 0)) < 0 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
                ::listen(fd, 16) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                read_to_end_of_line(c);
                (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
                ::close(c);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~StrangerServer() { stop(); }
    StrangerServer(const StrangerServer&) = delete;
    StrangerServer& operator=(const StrangerServer&) = delete;

    bool ready() const { return ready_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace

// A runtime folder that everyone can write to: another user's socket there, served or left
// behind, is neither answered to, nor taken for a running instance, nor replaced.
TEST(StrangerSocket, IsRefusedByClientAndInstanceAndLeftInPlace) {
    TempDir run, home;
    ASSERT_EQ(::chmod(run.path().c_str(), 01777), 0);
    const std::string path = run.file("morvish.sock");
    StrangerServer stranger(path);
    ASSERT_TRUE(stranger.ready());
    struct stat planted {};
    ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
    ASSERT_EQ(planted.st_uid, kNobody);
    ProcessOptions o;
    o.env["XDG_RUNTIME_DIR"] = run.path();
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = home.file("config");
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.file("no-bus");
    o.env["PIPEWIRE_RUNTIME_DIR"] = home.file("no-pipewire");
    // An instance that took the path over would run on.
    o.timeout = 10s;

    const std::string served = fmt::format("refusing to use {}: it is served by user 65534", path);
    const std::string left = fmt::format("refusing to use {}: it belongs to user 65534", path);
    struct Case {
        const char* what;
        bool listening;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"morvish save, served", true, {"save"}, served},
        {"an instance's start, served", true, {}, served},
        {"an instance's start, left behind", false, {}, left},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.listening)
            stranger.stop();
        std::vector<std::string> argv{morvish::test::morvish_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv, o);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(ends_with(r.err, "\nError: " + c.error + "\n")) << r.err;
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, planted.st_ino);
        EXPECT_EQ(now.st_uid, kNobody);
    }
}

namespace {

// The background instance as the real binary, without a bus, PipeWire or a GPU: its recorder
// fails to start, which leaves its command socket to the test.
class BinaryInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home.file("run"));
        instance = std::make_unique<Instance>(
            std::vector<std::string>{},
            std::map<std::string, std::string>{
                {"HOME", home.path()},
                {"XDG_CONFIG_HOME", home.file("config")},
                {"XDG_RUNTIME_DIR", home.file("run")},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.file("no-bus")},
                {"PIPEWIRE_RUNTIME_DIR", home.file("no-pipewire")}},
            home.file("stderr"));
        ASSERT_TRUE(wait_until(
            [&] {
                int fd = connect_raw(path);
                if (fd < 0)
                    return false;
                ::close(fd);
                return true;
            },
            10s))
            << read_file(home.file("stderr"));
    }

    // The saves that the controller acted on (none can record here).
    size_t saves_acted_on() const {
        std::string log = read_file(home.file("config/morvish/morvish.log"));
        size_t n = 0;
        for (size_t at = 0; (at = log.find("no clip saved", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    uint64_t rss_anon() const {
        std::ifstream status(fmt::format("/proc/{}/status", instance->pid()));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("RssAnon:", 0) == 0)
                return std::stoull(line.substr(8)) * 1024;
        }
        return 0;
    }

    TempDir home;
    std::string path = home.file("run/morvish.sock");
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", home.file("run")};
    std::unique_ptr<Instance> instance;
};

// Sends `bytes` of one unending line until the server stops reading; returns what it sent.
size_t send_line_of(int fd, size_t bytes) {
    std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    while (sent < bytes) {
        ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

}  // namespace

TEST_F(BinaryInstance, SaveIsAnsweredWhateverOtherClientsDo) {
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) {
        idle.push_back(connect_raw(path));
        ASSERT_GE(idle.back(), 0);
    }
    // A client that sends a 1 MiB line and never reads its reply.
    int stuck = connect_raw(path);
    ASSERT_GE(stuck, 0);
    std::thread writer([&] { send_line_of(stuck, 1 << 20); });
    // One that sends a byte now and then.
    int trickle = connect_raw(path);
    ASSERT_GE(trickle, 0);
    std::this_thread::sleep_for(100ms);

    std::vector<std::chrono::nanoseconds> took;
    for (int i = 0; i < 20; ++i) {
        (void)!::send(trickle, "s", 1, MSG_NOSIGNAL);
        auto start = std::chrono::steady_clock::now();
        Status r = send_command(i % 2 ? "save short" : "save");
        took.push_back(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took.back(), 200ms);
    // The client program, start-up included.
    ProcessOptions o;
    o.env["XDG_RUNTIME_DIR"] = home.file("run");
    o.env["XDG_CONFIG_HOME"] = home.file("client-config");
    auto start = std::chrono::steady_clock::now();
    auto client = run_process({morvish::test::morvish_binary(), "save"}, o);
    auto process = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_LT(process, 2s);
    auto us = [](std::chrono::nanoseconds d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    RecordProperty("save_round_trip_median_us", us(took[took.size() / 2]));
    RecordProperty("save_round_trip_slowest_us", us(took.back()));
    RecordProperty("save_client_process_us", us(process));
    EXPECT_TRUE(wait_until([&] { return saves_acted_on() == 21; }, 5s)) << saves_acted_on();

    writer.join();
    for (int fd : idle) ::close(fd);
    ::close(stuck);
    ::close(trickle);
    EXPECT_TRUE(instance->running());
}

TEST_F(BinaryInstance, HundredMebibyteLineCostsNoMemory) {
    std::this_thread::sleep_for(300ms);
    uint64_t before = rss_anon();
    ASSERT_GT(before, 0u);
    int fd = connect_raw(path);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    size_t sent = 0;
    std::thread writer([&] {
        sent = send_line_of(fd, size_t(100) << 20);
        done = true;
    });
    uint64_t peak = before;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < end) {
        peak = std::max(peak, rss_anon());
        std::this_thread::sleep_for(2ms);
    }
    writer.join();
    for (int i = 0; i < 50; ++i) {
        peak = std::max(peak, rss_anon());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(peak - before, 1u << 20) << before << " to " << peak;
    RecordProperty("rss_anon_growth_bytes", std::to_string(peak - before));
    // The server stopped reading long before the end, and said why.
    EXPECT_LT(sent, size_t(100) << 20);
    EXPECT_EQ(read_to_end(fd, 2s), "unknown command \"" + std::string(64, 'x') + "...\"\n");
    ::close(fd);
    EXPECT_TRUE(send_command("save").ok());
}

TEST_F(BinaryInstance, RequestOfAClientThatClosedAtOnceIsServed) {
    // Scripts write the line and close without reading the reply. With the instance stopped,
    // each request and its end of stream are there together when it next reads.
    ASSERT_EQ(::kill(instance->pid(), SIGSTOP), 0);
    for (const char* request : {"save\n", "save", "save short\n"}) {
        int fd = connect_raw(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request, std::strlen(request), MSG_NOSIGNAL),
                  static_cast<ssize_t>(std::strlen(request)));
        ::close(fd);
    }
    ASSERT_EQ(::kill(instance->pid(), SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return saves_acted_on() == 3; }, 5s)) << saves_acted_on();
    // Still answering the ones that wait.
    EXPECT_TRUE(send_command("save").ok());
    EXPECT_TRUE(wait_until([&] { return saves_acted_on() == 4; }, 5s)) << saves_acted_on();
    EXPECT_TRUE(instance->running());
    // A reply nobody reads is no fault of the instance's: nothing about it is a warning.
    const std::string log = read_file(home.file("config/morvish/morvish.log"));
    EXPECT_EQ(log.find("[WARN] command socket"), std::string::npos) << log;
}
