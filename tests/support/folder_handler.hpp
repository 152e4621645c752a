#pragma once
// Folders opened through the desktop's handler lookup go to a test handler that notes each path
// it was given, one a line, in `opened`. It is chosen through XDG_DATA_HOME and
// XDG_CONFIG_HOME, so make one before any thread exists: openers started from other threads
// read the environment.
#include <string>

#include "support/support.hpp"

namespace morvish::test {

struct FolderHandler {
    FolderHandler();
    FolderHandler(const FolderHandler&) = delete;
    FolderHandler& operator=(const FolderHandler&) = delete;

    TempDir data, config, work;
    std::string opened = work.file("opened");
};

}  // namespace morvish::test
