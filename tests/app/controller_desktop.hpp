#pragma once
// Desktop peers for the end-to-end tests of the background instance: dunst and xfce4-panel on
// the session bus, the folders of one instance, and its tray item as the host sees it.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "config/config.hpp"
#include "support/support.hpp"

namespace morvish::test {

// dunst and the panel for the whole test program; such programs run alone.
class DesktopPeers : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;
};

// The folders of one instance, with its default configuration path in use.
struct Home {
    TempDir dir;
    std::string config_dir() const { return dir.path() + "/config/morvish"; }
    std::string config() const { return config_dir() + "/config.toml"; }
    std::string log() const { return config_dir() + "/morvish.log"; }
    std::string socket() const { return dir.path() + "/run/morvish.sock"; }
    std::string autostart() const { return dir.path() + "/config/autostart/morvish.desktop"; }
    std::map<std::string, std::string> env() const;
    ProcessOptions options() const;
    // Writes the template with the edits applied.
    void write_config(const std::vector<ConfigEdit>& edits) const;
    // The log file's lines without their time stamps.
    std::vector<std::string> lines() const;
    size_t count(const std::string& line) const;
    // Waits until `line` has appeared `n` times.
    bool wait_line(const std::string& line, std::chrono::milliseconds timeout, size_t n = 1) const;
    // The paths of the "saved {} s to {}" lines, oldest first.
    std::vector<std::string> saved_paths() const;
};

// A node of a dbusmenu layout: its id, its properties and its children.
using MenuLayout =
    sdbus::Struct<int32_t, std::map<std::string, sdbus::Variant>, std::vector<sdbus::Variant>>;

// Reads the whole layout and follows the labels, submenus first; nullopt when a label is not
// there. A failed call is the caller's to handle (sdbus::Error).
std::optional<MenuLayout> find_menu_item(sdbus::IProxy& menu,
                                         const std::vector<std::string>& labels);

// The tray item of one instance, reached through its well-known name.
class TrayClient {
  public:
    explicit TrayClient(pid_t pid, int counter = 1);
    ~TrayClient();
    bool wait_registered(std::chrono::milliseconds timeout);
    std::string tooltip();
    // Clicks the item reached through the labels, submenus first.
    void click(const std::vector<std::string>& path);
    // Whether that item shows its check mark (false when there is no such item).
    bool ticked(const std::vector<std::string>& path);

  private:
    std::string name_;
    std::unique_ptr<sdbus::IConnection> conn_;
};

}  // namespace morvish::test
