#pragma once
// The program's own fsync, for tests that need a save to stand inside its last sync: while a
// hook is set, every fsync of a regular file by this process runs the hook first, then syncs.
// The test program that lists held_fsync.cpp among its sources has it in place of the C
// library's.
#include <functional>

namespace morvish::test {

class FsyncHook {
  public:
    explicit FsyncHook(std::function<void()> hook);
    ~FsyncHook();
    FsyncHook(const FsyncHook&) = delete;
    FsyncHook& operator=(const FsyncHook&) = delete;

  private:
    std::function<void()> hook_;
};

}  // namespace morvish::test
