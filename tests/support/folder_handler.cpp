/*
 * Writes a desktop entry whose Exec script appends its first argument to `opened`, makes it the
 * inode/directory default in mimeapps.list, and points both XDG variables at those folders.
 */
#include "support/folder_handler.hpp"

#include <cstdlib>
#include <filesystem>

namespace morvish::test {

FolderHandler::FolderHandler() {
    std::string handler = work.file("handler");
    write_script(handler, "echo \"$1\" >> " + opened + "\n");
    std::filesystem::create_directories(data.file("applications"));
    write_file(data.file("applications/morvish-test-opener.desktop"),
               "[Desktop Entry]\nType=Application\nName=Test Opener\nExec=" + handler +
                   " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
    write_file(config.file("mimeapps.list"),
               "[Default Applications]\ninode/directory=morvish-test-opener.desktop\n");
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
}

FolderHandler& program_folder_handler() {
    // A function-local static is made once, thread-safely, on the first call.
    static FolderHandler handler;
    return handler;
}

}  // namespace morvish::test
