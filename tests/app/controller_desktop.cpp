/*
 * Helpers for end-to-end tests of a running instance. Peer programs under the test environment's
 * peers folder are started and stopped through a small runner, and any failure comes back as text
 * so assertions can print it. Each instance gets its own temporary home, and its configuration,
 * log and socket paths are all derived from that home. Log lines have their time stamps removed so
 * tests can compare them exactly. The tray item is reached over one session-bus connection: poll
 * the bus until the item's name has an owner, then read its tooltip, or walk its menu layout by
 * label to click an entry or read its check mark.
 */
#include "controller_desktop.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/controller_support.hpp"

namespace morvish::test {
namespace {

// Throws when the variable is unset or empty, so a run without its environment fails at the first
// peer call instead of running a path that starts with "/peers/".
std::string env_or_die(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string(name) + " is not set");
    return v;
}

// Runs the peer's control program with the command and a per-peer folder under the session folder.
// It returns "" on exit code 0 and otherwise "name command: stderr", so an ASSERT_EQ against ""
// prints the cause.
std::string peer(const std::string& name, const std::string& command) {
    auto r = run_process({env_or_die("MORVISH_TEST_ENV_DIR") + "/peers/" + name, command,
                          env_or_die("MORVISH_SESSION_DIR") + "/app-" + name});
    return r.exit_code == 0 ? "" : name + " " + command + ": " + r.err;
}

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using Tip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

}  // namespace

// The assertion ends SetUp at the first failure, so the panel is not started when dunst could not
// be.
void DesktopPeers::SetUp() {
    ASSERT_EQ(peer("dunst", "start"), "");
    ASSERT_EQ(peer("panel", "start"), "");
}

// Stops in the reverse order of SetUp and ignores the results, so a peer that never started does
// not fail the teardown.
void DesktopPeers::TearDown() {
    peer("panel", "stop");
    peer("dunst", "stop");
}

// All three variables point into this instance's temporary folder; the config, autostart and
// socket paths in the header only match if the instance derives its paths from these.
std::map<std::string, std::string> Home::env() const {
    return {{"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"HOME", dir.path()},
            {"XDG_RUNTIME_DIR", dir.path() + "/run"}};
}

ProcessOptions Home::options() const {
    ProcessOptions o;
    for (auto& [k, v] : env()) o.env[k] = v;
    return o;
}

void Home::write_config(const std::vector<ConfigEdit>& edits) const {
    std::filesystem::create_directories(config_dir());
    write_file(config(), set_config_keys(CONFIG_TEMPLATE, edits));
}

std::vector<std::string> Home::lines() const {
    std::vector<std::string> out;
    // Time stamps are stripped so tests can compare whole lines with exact text.
    for (auto& l : file_lines(log())) out.push_back(without_time(l));
    return out;
}

// Re-reads the log file on every call and counts exact, whole-line matches only.
size_t Home::count(const std::string& line) const {
    auto l = lines();
    return std::count(l.begin(), l.end(), line);
}

// The count includes lines written before the call, so waiting for a line that appeared once
// earlier needs n = 2.
bool Home::wait_line(const std::string& line, std::chrono::milliseconds timeout, size_t n) const {
    return wait_until([&] { return count(line) >= n; }, timeout);
}

std::vector<std::string> Home::saved_paths() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        // Lines that do not match the pattern are skipped; hole 1 is the path, hole 0 the seconds.
        if (auto holes = scan(l, "[INFO] saved {} s to {}"))
            out.push_back((*holes)[1]);
    }
    return out;
}

// The name is built from the pid and counter, for example pid 4242 and counter 1 give
// "org.kde.StatusNotifierItem-4242-1". The one connection opened here serves every proxy this
// object creates.
TrayClient::TrayClient(pid_t pid, int counter)
    : name_(fmt::format("org.kde.StatusNotifierItem-{}-{}", pid, counter)),
      conn_(sdbus::createSessionBusConnection()) {}

TrayClient::~TrayClient() = default;

bool TrayClient::wait_registered(std::chrono::milliseconds timeout) {
    auto bus = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Asks the bus daemon again on each poll; it returns false on timeout, and a failed call
    // throws sdbus::Error out of the wait.
    return wait_until(
        [&] {
            bool has = false;
            bus->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name_)
                .storeResultsTo(has);
            return has;
        },
        timeout);
}

std::string TrayClient::tooltip() {
    auto item = sdbus::createProxy(*conn_, name_, "/StatusNotifierItem");
    // The tooltip structure is an icon name, pixmaps and two strings; the method returns the first
    // of the two strings, field 2.
    Tip tip = item->getProperty("ToolTip").onInterface("org.kde.StatusNotifierItem").get<Tip>();
    return std::get<2>(tip);
}

std::optional<MenuLayout> find_menu_item(sdbus::IProxy& menu,
                                         const std::vector<std::string>& labels) {
    uint32_t revision = 0;
    MenuLayout node;
    // Parent 0 with depth -1 asks for the whole tree in one call, and the empty list asks for all
    // properties; the revision is read but not used.
    menu.callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(int32_t{0}, int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, node);
    // Each label descends one level: the first child whose "label" equals it exactly becomes the
    // node. With no labels, the root itself is returned.
    for (const auto& label : labels) {
        bool hit = false;
        for (const auto& child : std::get<2>(node)) {
            MenuLayout c = child.get<MenuLayout>();
            auto props = std::get<1>(c);
            if (props.count("label") && props["label"].get<std::string>() == label) {
                node = c;
                hit = true;
                break;
            }
        }
        if (!hit)
            return std::nullopt;
    }
    return node;
}

void TrayClient::click(const std::vector<std::string>& path) {
    auto menu = sdbus::createProxy(*conn_, name_, "/MenuBar");
    std::optional<MenuLayout> item = find_menu_item(*menu, path);
    // On failure ASSERT_TRUE returns from click, so no Event is sent.
    ASSERT_TRUE(item) << "no menu item " << path.back();
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::get<0>(*item), std::string("clicked"), sdbus::Variant(int32_t{0}),
                       uint32_t{0});
}

bool TrayClient::ticked(const std::vector<std::string>& path) {
    auto menu = sdbus::createProxy(*conn_, name_, "/MenuBar");
    std::optional<MenuLayout> item = find_menu_item(*menu, path);
    if (!item)
        return false;
    auto props = std::get<1>(*item);
    // A missing toggle-state counts as not ticked; only the value 1 counts as ticked.
    return props.count("toggle-state") && props["toggle-state"].get<int32_t>() == 1;
}

}  // namespace morvish::test
