#pragma once
// A folder that answers as the kernel's FAT (vfat) driver does in what a save touches: it
// reports a name limit of 1530 bytes (255 characters of up to six bytes each), refuses to create
// or rename to a name longer than 255 bytes (ENAMETOOLONG), finds no file under such a name
// (ENOENT) and has no hard or symbolic links (EPERM). FAT counts its 255 in characters; for
// ASCII names that is the same. exFAT reports and refuses alike.
//
// This machine's kernel has no vfat, and the FUSE tools for FAT and exFAT report 255, so a FUSE
// file system of the test process itself mirrors a backing folder. It is mounted in a private
// mount namespace that the process's main thread enters at the first use (this needs root), so
// nothing is left mounted when the process ends, however it ends.
#include <memory>
#include <string>

#include "support/support.hpp"

namespace morvish::test {

class FatFolder {
  public:
    FatFolder();
    ~FatFolder();
    FatFolder(const FatFolder&) = delete;
    FatFolder& operator=(const FatFolder&) = delete;

    // Empty once the folder is mounted; else why it is not.
    const std::string& error() const { return error_; }
    const std::string& path() const { return mount_.path(); }
    std::string file(const std::string& name) const { return mount_.file(name); }

    struct Mount;

  private:
    TempDir backing_;
    TempDir mount_;
    std::string error_;
    std::unique_ptr<Mount> mounted_;
};

}  // namespace morvish::test
