// The real binary's menu and files under conditions a user meets: a microphone that appears
// between the host's read of the menu and its click, a disk that fills during an edit or a
// restore of the defaults, a talkative folder lookup, and a configuration path that names a
// folder. In the test session with dunst and xfce4-panel; without a GPU every recorder start
// fails, which changes nothing here.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "support/audio_support.hpp"
#include "support/controller_support.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new DesktopPeers);

// The instance's menu as a host reads it: ids now, clicks later.
class Menu {
  public:
    explicit Menu(pid_t pid)
        : conn_(sdbus::createSessionBusConnection()),
          menu_(sdbus::createProxy(*conn_, fmt::format("org.kde.StatusNotifierItem-{}-1", pid),
                                   "/MenuBar")) {}

    // The id of the item reached through the labels; -1 when there is none.
    int32_t id(const std::vector<std::string>& path) {
        try {
            std::optional<MenuLayout> item = find_menu_item(*menu_, path);
            return item ? std::get<0>(*item) : -1;
        } catch (const sdbus::Error&) {
            return -1;
        }
    }

    // Whether the instance took the click (an id that is no longer in the menu is refused).
    bool click(int32_t id) {
        try {
            menu_->callMethod("Event")
                .onInterface("com.canonical.dbusmenu")
                .withArguments(id, std::string("clicked"), sdbus::Variant(int32_t{0}), uint32_t{0});
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    }

  private:
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IProxy> menu_;
};

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Writes past 2100 bytes fail with "File too large", as a full disk would fail them with "No
// space left on device"; the instance itself ignores the signal that would end it.
const std::vector<std::string> kBelowSizeLimit = {"prlimit", "--fsize=2100", "--"};

// Whether the instance has come up and reported its first recorder start (no GPU here).
bool first_start_failed(const Home& h, DunstReader& dunst) {
    if (!h.wait_line("[ERROR] recording could not be started: morvish on Linux supports AMD GPUs "
                     "only, found: none",
                     15s))
        return false;
    dunst.wait_for(1, 5s);
    return true;
}

}  // namespace

TEST(BinaryMenu, AClickWithTheIdsOfAnOlderLayoutReachesTheItemTheUserSaw) {
    Home h;
    h.write_config({});
    const std::string written = read_file(h.config());
    Instance instance({}, h.env(), h.dir.file("stderr"));
    Menu menu(instance.pid());
    ASSERT_TRUE(wait_until(
        [&] {
            return menu.id({"Microphone", "Morvish Test Microphone"}) > 0;
        },
        10s));
    // The host has read the menu: these are the ids it will click with.
    const int32_t login = menu.id({"Start at login"});
    ASSERT_GT(login, 0);

    std::optional<PwClient> pw(std::in_place);
    ASSERT_TRUE(pw->connected());
    // A source announced before the test microphone's place in the list would be ideal, but
    // any new source adds items before "Start at login".
    ASSERT_TRUE(pw->create_node({{"factory.name", "support.null-audio-sink"},
                                 {"audio.position", "[ FL FR ]"},
                                 {"node.name", "mv_menu_source"},
                                 {"node.description", "Menu Test Source"},
                                 {"media.class", "Audio/Source/Virtual"}}));
    pw->sync();
    ASSERT_TRUE(wait_until([&] { return menu.id({"Microphone", "Menu Test Source"}) > 0; }, 5s));
    const int32_t source = menu.id({"Microphone", "Menu Test Source"});

    ASSERT_TRUE(menu.click(login));
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
            text = read_file(h.config());
            return text.find("start_with_windows = true") != std::string::npos;
        },
        5s))
        << text;
    EXPECT_EQ(text, set_config_key(written, "general", "start_with_windows", "true"));
    EXPECT_TRUE(wait_until([&] { return file_exists(h.autostart()); }, 5s));

    // The source goes; a click on its item, sent for the layout before, does nothing.
    pw.reset();
    ASSERT_TRUE(wait_until([&] { return menu.id({"Microphone", "Menu Test Source"}) < 0; }, 5s));
    EXPECT_FALSE(menu.click(source));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(read_file(h.config()), text);
}

TEST(BinaryFiles, AnEditThatFailsAtAFileSizeLimitLeavesTheFileWhole) {
    DunstReader dunst;
    dunst.take();
    Home h;
    h.write_config({});
    const std::string written = read_file(h.config());
    ASSERT_GT(written.size(), 2100u);
    // The log stays below the limit.
    Instance instance({}, h.env(), h.dir.file("stderr"), kBelowSizeLimit);
    ASSERT_TRUE(first_start_failed(h, dunst)) << read_file(h.log());
    Menu menu(instance.pid());
    int32_t login = -1;
    ASSERT_TRUE(wait_until([&] { return (login = menu.id({"Start at login"})) > 0; }, 5s));
    ASSERT_TRUE(menu.click(login));
    EXPECT_TRUE(h.wait_line("[ERROR] configuration not written: File too large (os error 27)", 5s))
        << read_file(h.log());
    // The apply that follows tries the recorder again, which is notified as well.
    const auto notices = dunst.wait_for(2, 5s);
    EXPECT_NE(
        std::find(notices.begin(), notices.end(),
                  Notice{"The setting could not be saved", "Open morvish.log for the cause."}),
        notices.end());
    EXPECT_EQ(read_file(h.config()), written);
    EXPECT_EQ(folder_entries(h.config_dir()),
              (std::vector<std::string>{"config.toml", "morvish.log"}));
    EXPECT_FALSE(file_exists(h.autostart()));
}

// "Restore default configuration" replaces the user's file only once its copy is kept: a
// backup path that takes no file, then a template that does not fit below the file-size
// limit, each leave the file as it was and say so.
TEST(BinaryFiles, ARestoreThatCannotKeepTheFileOrWriteTheDefaultsLeavesItAndSaysSo) {
    DunstReader dunst;
    dunst.take();
    Home h;
    fs::create_directories(h.config_dir());
    write_file(h.config(), "# mine\n[video]\nfps = 30\n");
    const std::string backup = h.config() + ".bak";
    fs::create_directory(backup);
    Instance instance({}, h.env(), h.dir.file("stderr"), kBelowSizeLimit);
    ASSERT_TRUE(first_start_failed(h, dunst)) << read_file(h.log());
    // The new entries are in, still below the limit.
    const std::string mine = read_file(h.config());
    ASSERT_LT(mine.size(), 2100u);
    Menu menu(instance.pid());
    int32_t restore = -1;
    ASSERT_TRUE(
        wait_until([&] { return (restore = menu.id({"Restore default configuration"})) > 0; }, 5s));

    ASSERT_TRUE(menu.click(restore));
    EXPECT_TRUE(h.wait_line("[ERROR] restore default configuration: copy to " + backup +
                                ": Is a directory (os error 21)",
                            5s))
        << read_file(h.log());
    EXPECT_EQ(dunst.wait_for(1, 5s),
              (std::vector<Notice>{{"The default configuration was not restored",
                                    "The current one could not be kept as config.toml.bak. Open "
                                    "morvish.log for the cause."}}));
    EXPECT_EQ(read_file(h.config()), mine);

    // The copy is made now; the template (2217 bytes) is past the limit.
    fs::remove(backup);
    ASSERT_TRUE(menu.click(restore));
    EXPECT_TRUE(
        h.wait_line("[ERROR] restore default configuration: File too large (os error 27)", 5s))
        << read_file(h.log());
    EXPECT_EQ(dunst.wait_for(1, 5s),
              (std::vector<Notice>{
                  {"The configuration could not be replaced", "Open morvish.log for the cause."}}));
    EXPECT_EQ(read_file(h.config()), mine);
    EXPECT_EQ(read_file(backup), mine);
    EXPECT_EQ(folder_entries(h.config_dir()),
              (std::vector<std::string>{"config.toml", "config.toml.bak", "morvish.log"}));
}

TEST(BinaryFiles, ATalkativeFolderLookupDoesNotHoldTheController) {
    Home h;
    h.write_config({});
    // xdg-user-dir floods its standard error around the answer; the openers do nothing.
    const std::string bin = h.dir.file("bin");
    fs::create_directories(bin);
    write_script(bin + "/xdg-user-dir",
                 "head -c 1048576 /dev/zero >&2\necho \"$HOME/vids\"\n"
                 "head -c 1048576 /dev/zero >&2\n");
    write_script(bin + "/gio", "exit 0\n");
    write_script(bin + "/xdg-open", "exit 0\n");
    auto env = h.env();
    env["PATH"] = bin + ":" + std::getenv("PATH");
    Instance instance({}, env, h.dir.file("stderr"));
    Menu menu(instance.pid());
    int32_t open = -1;
    ASSERT_TRUE(wait_until([&] { return (open = menu.id({"Open clip folder"})) > 0; }, 10s));
    ASSERT_TRUE(menu.click(open));
    EXPECT_TRUE(wait_until([&] { return fs::is_directory(h.dir.file("vids/morvish")); }, 5s));
    // The controller goes on: a save request is answered and handled.
    ProcessOptions o = h.options();
    o.timeout = 5s;
    auto r = run_process({morvish_binary(), "save"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(h.wait_line("[WARN] no clip saved: recording is not running", 5s));
}

// The instance blocks SIGINT and SIGTERM for its signal thread and ignores SIGPIPE and SIGXFSZ;
// what it starts (the folder lookup at start-up, the openers, and whatever an opener starts in
// turn) begins with no signal blocked or ignored. Without `gio` on the path, `xdg-open` opens.
TEST(BinaryFiles, ChildrenStartWithEverySignalAtItsDefault) {
    Home h;
    h.write_config({});
    const std::string bin = h.dir.file("bin");
    fs::create_directories(bin);
    const std::string lookup = h.dir.file("lookup.sig"), opener = h.dir.file("xdg-open.sig"),
                      gio = h.dir.file("gio.sig");
    write_signal_probe(bin + "/xdg-user-dir", lookup, "print ENVIRON[\"HOME\"] \"/vids\"");
    write_signal_probe(bin + "/xdg-open", opener);
    auto env = h.env();
    env["PATH"] = bin;
    Instance instance({}, env, h.dir.file("stderr"));
    const std::vector<std::string> none;
    ASSERT_TRUE(wait_until([&] { return file_exists(lookup); }, 10s)) << read_file(h.log());
    EXPECT_EQ(probed_signals(lookup), none);

    Menu menu(instance.pid());
    int32_t folder = -1, config = -1;
    ASSERT_TRUE(wait_until([&] { return (folder = menu.id({"Open clip folder"})) > 0; }, 10s));
    ASSERT_TRUE(menu.click(folder));
    ASSERT_TRUE(wait_until([&] { return file_exists(opener); }, 5s)) << read_file(h.log());
    EXPECT_EQ(probed_signals(opener), none);

    write_signal_probe(bin + "/gio", gio);
    ASSERT_TRUE((config = menu.id({"Open configuration"})) > 0);
    ASSERT_TRUE(menu.click(config));
    ASSERT_TRUE(wait_until([&] { return file_exists(gio); }, 5s)) << read_file(h.log());
    EXPECT_EQ(probed_signals(gio), none);
}

TEST(BinaryFiles, AConfigurationPathThatNamesAFolderIsReportedOnceAndCreatesNothing) {
    DunstReader dunst;
    dunst.take();
    Home h;
    const std::string path = h.dir.file("myconf/");
    Instance instance({path}, h.env(), h.dir.file("stderr"));
    const std::string warning = "[WARN] configuration: " + path + ": Is a directory (os error 21)";
    ASSERT_TRUE(h.wait_line(warning, 10s)) << read_file(h.log());
    // Three more ticks: the file watch sees the same missing file and applies nothing again.
    std::this_thread::sleep_for(3500ms);
    size_t reports = 0;
    for (const auto& l : h.lines()) reports += l.find("Is a directory") != std::string::npos;
    EXPECT_EQ(reports, 1u) << read_file(h.log());
    EXPECT_FALSE(fs::exists(h.dir.file("myconf")));
    size_t invalid = 0;
    for (const auto& n : dunst.take())
        invalid += n.summary == "The configuration contains invalid entries";
    EXPECT_EQ(invalid, 1u);
}
