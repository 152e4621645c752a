// The portal exchange against the real xdg-desktop-portal frontend with the
// session's ScreenCast test backend: the SelectSources options as they leave
// the process, the restore-token file, and the answers' error paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "capture/portal_session.hpp"
#include "capture/screen_capture.hpp"
#include "capture/video_stream.hpp"
#include "capture_common.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using namespace test;

constexpr uint32_t kNode = 4242;

// The options dictionary of every SelectSources call on the bus, as dbus-monitor
// shows it: entries in order, each "key" -> "type value".
class SelectSourcesMonitor {
  public:
    SelectSourcesMonitor()
        : child_({"dbus-monitor", "--session",
                  "type='method_call',interface='org.freedesktop.portal.ScreenCast',"
                  "member='SelectSources'"}) {
        // A monitor drops its name once it listens.
        if (!child_.wait_line("signal", 5s, 1))
            throw std::runtime_error("dbus-monitor");
    }
    using Options = std::vector<std::pair<std::string, std::string>>;
    std::vector<Options> calls() {
        // The call is printed once its last entry has been followed by the closing bracket.
        child_.wait_line("   ]", 2s);
        child_.terminate();
        std::vector<Options> out;
        auto lines = child_.all_lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("method call", 0) == 0) {
                out.emplace_back();
                continue;
            }
            if (out.empty() || lines[i].find("dict entry(") == std::string::npos)
                continue;
            if (i + 2 >= lines.size())
                break;
            std::string key = trim(lines[i + 1]);
            std::string value = trim(lines[i + 2]);
            if (key.rfind("string \"", 0) == 0)
                key = key.substr(8, key.size() - 9);
            if (value.rfind("variant", 0) == 0)
                value = trim(value.substr(7));
            out.back().emplace_back(key, value);
        }
        return out;
    }

  private:
    static std::string trim(const std::string& s) {
        auto b = s.find_first_not_of(' ');
        return b == std::string::npos ? "" : s.substr(b);
    }
    Child child_;
};

// The paths of the portal Session.Close calls on the bus, as dbus-monitor prints them.
class SessionCloseMonitor {
  public:
    SessionCloseMonitor()
        : child_({"dbus-monitor", "--session",
                  "type='method_call',interface='org.freedesktop.portal.Session',member='Close'"}) {
        if (!child_.wait_line("signal", 5s, 1))
            throw std::runtime_error("dbus-monitor");
    }
    ~SessionCloseMonitor() { child_.terminate(); }
    bool saw_close_of(const std::string& path) {
        const std::string wanted = " path=" + path + ";";
        return wait_until(
            [&] {
                for (const auto& line : child_.lines())
                    if (line.rfind("method call", 0) == 0 && line.find(wanted) != std::string::npos)
                        return true;
                return false;
            },
            2s);
    }

  private:
    Child child_;
};

class PortalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogRecords::get().clear();
        portal_.configure({{"node", sdbus::Variant(kNode)}});
    }
    std::string token_file() const { return dir_.path() + "/config/morvish/screencast-token"; }
    void put_token(const std::string& text) {
        ::mkdir((dir_.path() + "/config").c_str(), 0777);
        ::mkdir((dir_.path() + "/config/morvish").c_str(), 0777);
        write_file(token_file(), text);
    }
    // The session is closed again so that the frontend forgets it.
    Result<uint32_t> open_once(bool cursor = false) {
        auto session = open_screen_cast(cursor);
        if (!session)
            return std::move(session).error();
        EXPECT_GE(::fcntl(session->fd.get(), F_GETFD), 0) << "the PipeWire remote is not open";
        uint32_t node = session->node;
        close_portal_session(std::move(session->portal), std::move(session->session));
        // The Close goes out without waiting for the portal: the next exchange must not see
        // it arrive.
        EXPECT_TRUE(portal_.wait_no_sessions());
        return node;
    }
    std::vector<std::string> call_names() {
        std::vector<std::string> out;
        for (auto& c : portal_.calls()) out.push_back(std::get<0>(c));
        return out;
    }

    TempDir dir_;
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
    TestPortal portal_;
};

TEST_F(PortalTest, SelectSourcesCarriesTheListedOptionsInOrder) {
    const std::string uuid = "0b8ed8d2-8cf5-4a40-8f4c-0e3c5a4d3b9e";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        bool folder;                      // a folder in the file's place
        bool cursor;
        std::optional<std::string> sent;  // the restore_token value, nullopt: absent
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, false, std::nullopt},
        {"cursor embedded", std::nullopt, false, true, std::nullopt},
        {"token with line end", uuid + "\r\n", false, false, "\"" + uuid + "\""},
        {"token in Unicode white space", "\u3000\t" + uuid + " \u2029", false, false,
         "\"" + uuid + "\""},
        // No token at all: the portal refuses an empty one (not a UUID).
        {"only white space", " \n\t", false, false, std::nullopt},
        {"not UTF-8", "\xff\xfe" + uuid, false, false, std::nullopt},
        {"a folder", std::nullopt, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::rmdir(token_file().c_str());
        ::unlink(token_file().c_str());
        if (c.file)
            put_token(*c.file);
        if (c.folder) {
            put_token("");
            ::unlink(token_file().c_str());
            ASSERT_EQ(::mkdir(token_file().c_str(), 0777), 0);
        }
        portal_.configure({{"persist", sdbus::Variant(false)}});
        SelectSourcesMonitor monitor;
        auto opened = open_once(c.cursor);
        EXPECT_TRUE(opened.ok()) << opened.error().to_string();
        auto calls = monitor.calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& options = calls[0];
        std::vector<std::string> keys;
        for (auto& [k, v] : options) keys.push_back(k);
        std::vector<std::string> expected_keys = {"handle_token", "types", "multiple",
                                                  "cursor_mode"};
        if (c.sent)
            expected_keys.push_back("restore_token");
        expected_keys.push_back("persist_mode");
        ASSERT_EQ(keys, expected_keys);
        EXPECT_EQ(options[0].second.rfind("string \"", 0), 0u) << options[0].second;
        EXPECT_EQ(options[1].second, "uint32 1");
        EXPECT_EQ(options[2].second, "boolean false");
        EXPECT_EQ(options[3].second, c.cursor ? "uint32 2" : "uint32 1");
        if (c.sent) {
            EXPECT_EQ(options[4].second, "string " + *c.sent);
        }
        EXPECT_EQ(options.back().second, "uint32 2");
    }
    // Unreadable files are absent without a word.
    for (const auto& r : LogRecords::get().all())
        EXPECT_NE(r.level, spdlog::level::warn) << r.message;
}

TEST_F(PortalTest, TheRestoreTokenIsKeptAndSentAgain) {
    // The configuration folder does not exist yet: it is made for the token.
    ASSERT_TRUE(open_once().ok());
    std::string token = read_file(token_file());
    ASSERT_EQ(token.size(), 36u) << "a UUID without a line end: " << token;

    portal_.reset();
    portal_.configure({{"node", sdbus::Variant(kNode)}});
    ASSERT_TRUE(open_once().ok());
    // The frontend found the stored choice by the token and hands out the same one.
    EXPECT_EQ(read_file(token_file()), token);
    bool restored = false;
    for (auto& call : portal_.calls())
        if (std::get<0>(call) == "SelectSources")
            restored = std::get<1>(call).count("restore_data") == 1;
    EXPECT_TRUE(restored);

    // An answer without a token leaves the file as it was.
    portal_.configure({{"persist", sdbus::Variant(false)}});
    ASSERT_TRUE(open_once().ok());
    EXPECT_EQ(read_file(token_file()), token);

    forget_screen_cast_token();
    EXPECT_FALSE(file_exists(token_file()));
    forget_screen_cast_token();
    EXPECT_TRUE(LogRecords::get().messages().size() == 3u) << "only the three Info lines";
}

TEST_F(PortalTest, RefusedAnswersAreErrorsAndLeaveTheTokenAlone) {
    const std::string earlier = "5f0c7a52-3c4e-4d8a-9b0e-6a8f1d2c3b4a";
    struct Case {
        const char* mode;
        const char* error;
    };
    const Case cases[] = {
        {"cancel", "the screen cast was not allowed: Portal request was cancelled"},
        {"fail",
         "the screen cast was not allowed: Portal request didn't succeed with no information"},
        {"no_streams", "the portal returned no monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        put_token(earlier);
        portal_.configure({{"mode", sdbus::Variant(std::string(c.mode))}});
        auto r = open_once();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
        // The frontend issues a token for an answer without streams too; it is not kept.
        EXPECT_EQ(read_file(token_file()), earlier);
    }
    EXPECT_TRUE(LogRecords::get().messages().empty());

    ::unlink(token_file().c_str());
    portal_.configure({{"mode", sdbus::Variant(std::string("no_streams"))}});
    EXPECT_FALSE(open_once().ok());
    EXPECT_FALSE(file_exists(token_file()));
}

TEST_F(PortalTest, ARefusedTokenIsDeletedAndTheRequestMadeOnceMoreWithout) {
    struct Case {
        const char* name;
        bool persist;  // the answer carries a new token
    };
    for (const Case c : {Case{"new token", true}, Case{"no new token", false}}) {
        SCOPED_TRACE(c.name);
        LogRecords::get().clear();
        portal_.reset();
        portal_.configure(
            {{"node", sdbus::Variant(kNode)}, {"persist", sdbus::Variant(c.persist)}});
        put_token("not-a-uuid");
        SelectSourcesMonitor monitor;
        auto r = open_once();
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r, kNode);
        // The frontend refused the first call itself; the second went without the token.
        auto calls = monitor.calls();
        ASSERT_EQ(calls.size(), 2u);
        bool second_has_token = false;
        for (auto& [k, v] : calls[1]) second_has_token |= k == "restore_token";
        EXPECT_FALSE(second_has_token);
        EXPECT_EQ(call_names(),
                  (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "Close"}));
        if (c.persist)
            EXPECT_EQ(read_file(token_file()).size(), 36u);
        else
            EXPECT_FALSE(file_exists(token_file()));
        EXPECT_TRUE(LogRecords::get().has(
            "the portal refused the stored screen-cast choice, asking again: Portal request "
            "failed: org.freedesktop.portal.Error.InvalidArgument: Restore token is not a valid "
            "UUID string"));
    }
}

TEST_F(PortalTest, TheTokenOutlivesAFailedRemote) {
    // The backend closes the session right after its answer: OpenPipeWireRemote fails.
    portal_.configure({{"mode", sdbus::Variant(std::string("close_session"))}});
    auto r = open_once();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("Invalid session"), std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(read_file(token_file()).size(), 36u);
}

// However opening fails once a session exists, that session is closed: one left open keeps
// the compositor casting, its indicator lit, for as long as the process runs.
TEST_F(PortalTest, EveryFailedOpenClosesItsSession) {
    struct Case {
        const char* name;
        const char* mode;
        std::string error;
        bool ended_by_backend = false;  // the backend ends the session itself
        bool stopped = false;           // the caller gives up while the dialog is open
    };
    const Case cases[] = {
        {"sources refused", "refuse_sources",
         "org.freedesktop.DBus.Error.AccessDenied: Invalid session"},
        {"cancelled", "cancel", "the screen cast was not allowed: Portal request was cancelled"},
        {"ended", "fail",
         "the screen cast was not allowed: Portal request didn't succeed with no information"},
        {"no monitor", "no_streams", "the portal returned no monitor"},
        {"no PipeWire remote", "close_session",
         "org.freedesktop.DBus.Error.AccessDenied: Invalid session", true},
        {"stopped during the dialog", "ok", "Portal request didn't receive a response", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal_.reset();
        portal_.configure({{"node", sdbus::Variant(kNode)},
                           {"mode", sdbus::Variant(std::string(c.mode))},
                           {"delay", sdbus::Variant(c.stopped ? 5.0 : 0.0)}});
        SessionCloseMonitor monitor;
        Result<PortalSession> opened = Error("not opened");
        if (c.stopped) {
            int stop[2];
            ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
            std::thread stopper([&] {
                wait_until([&] { return call_names().size() == 3; }, 5s);
                // The backend has the Start; the frontend's answer to ours (the request's
                // handle) may still be on its way, and a stop before it cuts the call, not
                // the dialog. The dialog stays open for 5 s.
                std::this_thread::sleep_for(300ms);
                (void)!::write(stop[1], "x", 1);
            });
            opened = open_screen_cast(false, PortalCancel{stop[0]});
            stopper.join();
            ::close(stop[0]);
            ::close(stop[1]);
        } else {
            opened = open_screen_cast(false);
        }
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().to_string(), c.error);

        auto calls = portal_.calls();
        ASSERT_FALSE(calls.empty());
        ASSERT_EQ(std::get<0>(calls[0]), "CreateSession");
        const auto session = std::get<1>(calls[0]).at("session_handle").get<sdbus::ObjectPath>();
        // We asked for the Close ourselves, whatever the frontend or backend did already...
        EXPECT_TRUE(monitor.saw_close_of(session));
        // ...and the backend holds the session no more.
        EXPECT_TRUE(wait_until(
            [&] {
                auto open = portal_.sessions();
                return std::find(open.begin(), open.end(), session) == open.end();
            },
            2s));
        bool closed = false;
        for (auto& call : portal_.calls())
            closed |= std::get<0>(call) == "Close" &&
                      std::get<1>(call).at("session_handle").get<sdbus::ObjectPath>() == session;
        EXPECT_NE(closed, c.ended_by_backend);
    }
}

TEST_F(PortalTest, AnUnwritableTokenFileIsOnlyAWarning) {
    put_token("");
    ::unlink(token_file().c_str());
    ASSERT_EQ(::mkdir(token_file().c_str(), 0777), 0);
    ASSERT_TRUE(open_once().ok());
    auto messages = LogRecords::get().messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), token_file() + ": Is a directory"),
              messages.end());
    ::rmdir(token_file().c_str());
}

TEST_F(PortalTest, TheInfoLineNamesTheFirstStreamAndItsSize) {
    struct Case {
        const char* mode;
        std::string line;
    };
    const Case cases[] = {
        {"ok", "screen cast of node 4242, size Some((2560, 1440))"},
        {"no_size", "screen cast of node 4242, size None"},
        {"several", "screen cast of node 4242, size Some((2560, 1440))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        LogRecords::get().clear();
        portal_.configure({{"mode", sdbus::Variant(std::string(c.mode))},
                           {"width", sdbus::Variant(int32_t{2560})},
                           {"height", sdbus::Variant(int32_t{1440})}});
        auto r = open_once();
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r, kNode);
        EXPECT_EQ(LogRecords::get().messages(), std::vector<std::string>{c.line});
    }
}

TEST_F(PortalTest, ClosingTheSessionReachesTheBackend) {
    auto session = open_screen_cast(true);
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    EXPECT_EQ(call_names(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start"}));
    close_portal_session(std::move(session->portal), std::move(session->session));
    EXPECT_TRUE(wait_until([&] { return call_names().size() == 4; }, 2s));
    EXPECT_EQ(call_names().back(), "Close");
}

}  // namespace
}  // namespace morvish
