// The background instance's autostart entry when its program file changes while it runs, as a
// package upgrade or removal does: the real binary, run from a copy of its own, applying a
// change of its configuration file afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "support/controller_support.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string entry_for(const std::string& program) {
    return "[Desktop Entry]\nType=Application\nName=morvish\nComment=Instant replay recorder\n"
           "Exec=\"" +
           program + "\"\nTerminal=false\n";
}

// Logged by each apply after the autostart entry is synced, when the key was changed.
std::string hint_for(const std::string& key) {
    return "[INFO] hotkeys.save (" + key +
           ") is not used on Linux: bind a key to `morvish save`, for example `bind = ALT, F10, "
           "exec, morvish save` in Hyprland";
}

struct Running {
    Home home;
    std::string program;
    std::unique_ptr<Instance> instance;
};

TEST(AutostartEntry, NamesAProgramThatExistsAfterItsFileChanged) {
    struct Case {
        const char* name;
        const char* file;  // the running copy's name
        // What happens to the file while it runs, and the warning of the next apply (empty:
        // none). The entry goes on naming the path.
        void (*change)(const std::string& program);
        std::string (*warning)(const Running& run);
    };
    const auto no_warning = [](const Running&) { return std::string(); };
    const Case cases[] = {
        // A new file under a new name moved over it: the path names the new program.
        {"upgraded", "morvish",
         [](const std::string& program) {
             fs::copy_file(program, program + ".new");
             fs::rename(program + ".new", program);
         },
         no_warning},
        // Nothing to start at that path: the entry that names it is kept, with a warning.
        {"removed", "morvish", [](const std::string& program) { fs::remove(program); },
         [](const Running& r) {
             return "[WARN] start at sign-in: " + r.home.autostart() +
                    " stays as it is: the running program was removed from " + r.program +
                    ": No such file or directory (os error 2)";
         }},
        // A file without execute permission in its place is no program either.
        {"replaced by a file that is no program", "morvish",
         [](const std::string& program) {
             write_file(program + ".new", "#!/bin/sh\n");
             fs::permissions(program + ".new", fs::perms(0644));
             fs::rename(program + ".new", program);
         },
         [](const Running& r) {
             return "[WARN] start at sign-in: " + r.home.autostart() +
                    " stays as it is: the running program was removed and " + r.program +
                    " is not a program";
         }},
        // A program whose own name ends as the kernel marks a deleted one.
        {"named as if deleted", "morvish (deleted)", [](const std::string&) {}, no_warning},
    };

    // All instances run side by side: each waits on its file watch.
    std::vector<std::unique_ptr<Running>> runs;
    for (const Case& c : cases) {
        auto r = std::make_unique<Running>();
        r->program = r->home.dir.file(c.file);
        fs::copy_file(morvish_binary(), r->program);
        r->home.write_config({{"general", "start_with_windows", "true"}});
        ScopedEnv binary("MORVISH_BINARY", r->program);
        r->instance = std::make_unique<Instance>(std::vector<std::string>{}, r->home.env(),
                                                 r->home.dir.file("stderr"));
        runs.push_back(std::move(r));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Running& r = *runs[i];
        ASSERT_TRUE(r.home.wait_line(hint_for("Alt+F10"), 15s)) << read_file(r.home.log());
        EXPECT_EQ(read_file(r.home.autostart()), entry_for(r.program));
        cases[i].change(r.program);
        // A setting that keeps the recording as it is, and a hint logged after the sync.
        r.home.write_config({{"general", "start_with_windows", "true"},
                             {"notify", "volume", "40"},
                             {"hotkeys", "save", toml_string("Alt+F7")}});
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Running& r = *runs[i];
        ASSERT_TRUE(r.home.wait_line(hint_for("Alt+F7"), 10s)) << read_file(r.home.log());
        EXPECT_EQ(read_file(r.home.autostart()), entry_for(r.program));
        std::vector<std::string> warnings;
        for (const std::string& line : r.home.lines()) {
            if (line.find("start at sign-in") != std::string::npos)
                warnings.push_back(line);
        }
        const std::string warning = cases[i].warning(r);
        EXPECT_EQ(warnings,
                  warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning});
        EXPECT_TRUE(r.instance->running());
    }
}

}  // namespace
