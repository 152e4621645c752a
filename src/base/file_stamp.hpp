#pragma once
// Which version of a file a path names, for watching it.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace morvish {

// What tells one version of a file from another: a file renamed into place, or a link that now
// names another file, is another version even with the same time and size.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_seconds = 0;
    int64_t mtime_nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp_of(const struct stat& st);
// The stamp of the file a path names (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

}  // namespace morvish
