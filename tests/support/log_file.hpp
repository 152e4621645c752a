#pragma once
// The process's log in one file for the whole test program: threads of earlier tests may still
// log, so the file is never switched; each capture sees what was written since it began.
#include <chrono>
#include <cstddef>
#include <string>

namespace morvish::test {

class FileLogCapture {
  public:
    FileLogCapture();

    std::string text() const;
    // How many times `needle` stands in the text.
    size_t count(const std::string& needle) const;
    // Waits until `needle` stands in the text.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The log file; the first call points the process's logger at it.
    static const std::string& path();

  private:
    size_t start_;
};

}  // namespace morvish::test
