/*
 * All captures share one log file, and each reads only what was written after the file's size at
 * its creation.
 */
#include "support/log_file.hpp"

#include "base/logging.hpp"
#include "support/support.hpp"

namespace morvish::test {

// path() runs first, so the logger writes to the file before the starting size is read.
FileLogCapture::FileLogCapture() : start_(read_file(path()).size()) {}

std::string FileLogCapture::text() const {
    return read_file(path()).substr(start_);
}

size_t FileLogCapture::count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    // Stepping one byte past each hit counts overlapping matches: "aa" in "aaa" gives 2.
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
}

bool FileLogCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return text().find(needle) != std::string::npos; }, timeout);
}

const std::string& FileLogCapture::path() {
    static TempDir dir;
    static const std::string file = [] {
        std::string f = dir.file("test.log");
        init_logging(f);
        return f;
    }();
    return file;
}

}  // namespace morvish::test
