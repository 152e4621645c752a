#pragma once
// The tray menu of the default configuration as an outline: one line per item, "---" for a
// separator, "[x] " or "[ ] " before a check item, " >" after a submenu's label and its
// children indented by two spaces. The menu model and the menu a tray host reads over the bus
// must both come out as this.
#include <string>
#include <vector>

namespace morvish::test {

inline std::string default_menu_outline(const std::vector<std::string>& devices = {}) {
    std::string device_items;
    for (const std::string& d : devices) device_items += "  [ ] " + d + "\n";
    return "Save clip\n"
           "Save last 30 seconds\n"
           "Open clip folder\n"
           "---\n"
           "Backlog length >\n"
           "  [ ] 30 seconds\n  [ ] 1 minute\n  [x] 2 minutes\n"
           "  [ ] 3 minutes\n  [ ] 4 minutes\n  [ ] 5 minutes\n"
           "Short clip length >\n"
           "  [ ] 10 seconds\n  [ ] 15 seconds\n  [x] 30 seconds\n  [ ] 45 seconds\n  [ ] 1 "
           "minute\n"
           "Quality >\n"
           "  [ ] 5 Mbit/s\n  [ ] 10 Mbit/s\n  [ ] 15 Mbit/s\n  [x] 20 Mbit/s\n"
           "  [ ] 25 Mbit/s\n  [ ] 30 Mbit/s\n"
           "Resolution >\n"
           "  [x] Monitor size\n  [ ] 3840x2160\n  [ ] 2560x1440\n  [ ] 1920x1080\n  [ ] 1280x720\n"
           "Frame rate >\n"
           "  [ ] 30 fps\n  [x] 60 fps\n  [ ] 120 fps\n"
           "Choose monitor\u2026\n"
           "Microphone >\n"
           "  [ ] Off\n  [x] Default device\n  ---\n" +
           device_items +
           "  ---\n"
           "  Noise reduction >\n"
           "    [ ] Off\n    [x] Low\n    [ ] Medium\n    [ ] High\n    [ ] Maximum\n"
           "[ ] Start at login\n"
           "---\n"
           "Open configuration\n"
           "Reload configuration\n"
           "Restore default configuration\n"
           "---\n"
           "Quit\n";
}

}  // namespace morvish::test
