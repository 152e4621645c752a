// Autostart entry and the resident memory readout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/desktop_tools.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::file_exists;
using morvish::test::ProcessOptions;
using morvish::test::read_file;
using morvish::test::run_process;
using morvish::test::ScopedEnv;
using morvish::test::TempDir;
using morvish::test::wait_until;
using morvish::test::write_file;
using morvish::test::write_script;

namespace {

// Reads the /proc/self/exe link, so the expected Exec line names this test binary, which is the
// executable the synced entry is expected to name.
std::string own_executable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The exe text goes between the quotes unchanged, so callers pass it already escaped, as the
// escaping table below does.
std::string entry_for(const std::string& exe) {
    return "[Desktop Entry]\nType=Application\nName=morvish\nComment=Instant replay recorder\n"
           "Exec=\"" +
           exe + "\"\nTerminal=false\n";
}

// Gives -1 when stat fails, so a missing file never matches the 1000 that set_old_mtime stores.
time_t mtime_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

void set_old_mtime(const std::string& path) {
    // Both access and modification time go to second 1000 after the epoch, which a fresh write
    // cannot produce, so a 1000 read back later proves the file was not rewritten.
    timeval times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

}  // namespace

TEST(AutostartEntry, WrittenKeptRewrittenRemoved) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    std::string path = config.file("autostart/morvish.desktop");
    // XDG_CONFIG_HOME alone decides the place: $XDG_CONFIG_HOME/autostart/morvish.desktop.
    ASSERT_EQ(autostart_entry_path(), path);

    ASSERT_TRUE(sync_autostart_entry(true).ok());
    EXPECT_EQ(read_file(path), entry_for(own_executable()));

    // Same text: the file is not written again.
    set_old_mtime(path);
    ASSERT_TRUE(sync_autostart_entry(true).ok());
    // The entry already holds the current text, so a second enable must leave the file alone.
    EXPECT_EQ(mtime_of(path), 1000);

    // The executable has moved since the entry was written.
    write_file(path, entry_for("/old/place/morvish"));
    set_old_mtime(path);
    // The entry still names the old path, so the text differs and the file must be written again.
    ASSERT_TRUE(sync_autostart_entry(true).ok());
    EXPECT_EQ(read_file(path), entry_for(own_executable()));
    EXPECT_NE(mtime_of(path), 1000);

    ASSERT_TRUE(sync_autostart_entry(false).ok());
    EXPECT_FALSE(file_exists(path));
    // Disabling removes only the entry; the autostart folder stays.
    EXPECT_TRUE(std::filesystem::is_directory(config.file("autostart")));
    // A second disable, with the entry already gone, still succeeds.
    ASSERT_TRUE(sync_autostart_entry(false).ok());
}

TEST(AutostartEntry, FolderFromHomeAndFailures) {
    TempDir home;
    // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to $HOME/.config.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv h("HOME", home.path());
    std::string path = home.file(".config/autostart/morvish.desktop");
    EXPECT_EQ(autostart_entry_path(), path);

    // Disabling with no entry creates nothing.
    ASSERT_TRUE(sync_autostart_entry(false).ok());
    // Not even the .config folder may be created on the way.
    EXPECT_FALSE(file_exists(home.file(".config")));

    // A folder where the entry belongs cannot be written or removed.
    std::filesystem::create_directories(path);
    auto written = sync_autostart_entry(true);
    ASSERT_FALSE(written.ok());
    // The error text joins the action and path with the OS message and errno, here EISDIR (21).
    EXPECT_EQ(written.error().to_string(),
              fmt::format("write {}: Is a directory (os error 21)", path));
    // Removal fails on the directory too; the directory is not deleted.
    auto removed = sync_autostart_entry(false);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().to_string(),
              fmt::format("remove {}: Is a directory (os error 21)", path));

    // A file where the autostart folder belongs.
    std::filesystem::remove_all(home.file(".config"));
    std::filesystem::create_directories(home.file(".config"));
    // An empty regular file now sits where the autostart folder must be created.
    write_file(home.file(".config/autostart"), "");
    auto no_folder = sync_autostart_entry(true);
    ASSERT_FALSE(no_folder.ok());
    // Only message() is compared, which pins the "create <folder>" part and not the OS text after
    // it.
    EXPECT_EQ(no_folder.error().message(),
              fmt::format("create {}", home.file(".config/autostart")));
}

TEST(AutostartEntry, ExecEscaping) {
    struct Case {
        std::string exe, exec;
    };
    // Inside the quotes, a double quote, backtick, dollar or backslash gets a backslash, and the
    // entry's string escaping then doubles every backslash. For a double quote that gives
    // backslash, backslash, quote, written in C++ as "\\\\\"". "%" doubles as the field code
    // escape, a newline is written as the two characters \n, and the invalid UTF-8 byte 0xff
    // becomes the replacement character U+FFFD (EF BF BD).
    const Case cases[] = {
        {"/usr/bin/morvish", "/usr/bin/morvish"},
        {"/opt/my apps/morvish", "/opt/my apps/morvish"},
        {"/a\"b", "/a\\\\\"b"},
        {"/a`b", "/a\\\\`b"},
        {"/a$b", "/a\\\\$b"},
        {"/a\\b", "/a\\\\\\\\b"},
        {"/100%/m", "/100%%/m"},
        {"/a\nb", "/a\\nb"},
        {"/a\xff"
         "b",
         "/a\xef\xbf\xbd"
         "b"},
    };
    for (const auto& c : cases) {
        // Streaming c.exe names the failing case in the message.
        EXPECT_EQ(autostart_entry_text(c.exe), entry_for(c.exec)) << c.exe;
    }
}

// A desktop launcher that follows the Desktop Entry rules (GLib's) runs exactly the program
// at an awkward path. (GLib looks for the program before it turns "%%" into "%", so a "%"
// cannot be shown this way; the table above holds that rule.)
TEST(AutostartEntry, LauncherRunsTheProgramAtAnAwkwardPath) {
    TempDir base;
    // The folder name holds a double quote, $HOME, backticks and a backslash, which are the
    // characters the escaping must protect; no "%", for the reason given above.
    std::string folder = base.file("we\"ird $HOME `id` \\x dir");
    std::filesystem::create_directories(folder);
    std::string program = folder + "/morvish";
    std::string marker = base.file("ran");
    // The script writes its own $0 to the marker, so the marker shows the exact path the launcher
    // ran.
    write_script(program, "echo \"$0\" > " + marker + "\n");
    std::string entry = base.file("morvish.desktop");
    write_file(entry, autostart_entry_text(program));

    // Gio.DesktopAppInfo parses the entry the way GLib does; python exits nonzero if the entry
    // cannot be read or the launch raises.
    auto r = run_process({"/usr/bin/python3", "-c",
                          "import sys\n"
                          "from gi.repository import Gio\n"
                          "app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
                          "assert app is not None, 'entry not readable'\n"
                          "app.launch([], None)\n",
                          entry});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The launch returns before the child runs, so the test waits for the marker to appear, then
    // for its whole line, since the file may exist before echo has finished writing.
    ASSERT_TRUE(wait_until([&] { return file_exists(marker); }, 10s));
    ASSERT_TRUE(wait_until([&] { return read_file(marker) == program + "\n"; }, 2s))
        << read_file(marker);
}

TEST(ResidentMemory, FromTheRssAnonLine) {
    struct Case {
        const char* status;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {"Name:\tmorvish\nVmRSS:\t  999999 kB\nRssAnon:\t    123456 kB\nRssFile: 1 kB\n",
         126418944},
        {"RssAnon:  +5 kB\r\n", 5120},
        {"RssAnon: 7", 7168},
        {"RssAnon: 0 kB\nRssAnon: 9 kB\n", 0},
        {"VmRSS: 100 kB\n", std::nullopt},
        {"RssAnon: abc kB\n", std::nullopt},
        {"RssAnon: -5 kB\n", std::nullopt},
        {"RssAnon:\n", std::nullopt},
        {"RssAnon:12 kB\n", std::nullopt},  // the second word is the unit
        {"RssAnon: 18446744073709551615 kB\n", std::nullopt},
        {" RssAnon: 5 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rss_anon_from_status(c.status), c.bytes) << c.status;
}

TEST(ResidentMemory, FollowsTheProcess) {
    auto before = resident_memory();
    ASSERT_TRUE(before.has_value());
    EXPECT_GT(*before, 0u);
    std::vector<char> block(64 << 20);
    // Writing one byte in each 4096-byte page makes every page resident, so the 64 MiB counts as
    // anonymous memory. The check allows 4 MiB of slack.
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
    auto after = resident_memory();
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after, *before + (60u << 20));
    // Reading block after the second measure keeps it in use until then.
    EXPECT_EQ(block[4096], 1);
}
