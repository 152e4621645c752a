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

// The one handler of a test program, made on the first call. Make that call while static
// objects are made (`const bool made = (program_folder_handler(), true);` at namespace scope),
// so that the handler is in place before any thread reads the environment.
FolderHandler& program_folder_handler();

}  // namespace morvish::test
