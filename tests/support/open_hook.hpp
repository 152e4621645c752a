#pragma once
// The program's own open, for tests that need another writer to land between a reader's open of
// a file and what it does next: while a hook is set, the first successful open of its path by
// this process runs the hook, once the file is open. The test program that lists open_hook.cpp
// among its sources has it in place of the C library's.
#include <functional>
#include <string>

namespace morvish::test {

class OpenHook {
  public:
    OpenHook(std::string path, std::function<void()> after_open);
    ~OpenHook();
    OpenHook(const OpenHook&) = delete;
    OpenHook& operator=(const OpenHook&) = delete;

    const std::string& path() const { return path_; }
    void run() { after_open_(); }

  private:
    std::string path_;
    std::function<void()> after_open_;
};

}  // namespace morvish::test
