/*
 * Builds FileStamps from stat data: file_stamp_of copies the device, inode, size and modification
 * time, and file_stamp stats a path, following links, giving none when stat fails.
 */
#include "base/file_stamp.hpp"

namespace morvish {

FileStamp file_stamp_of(const struct stat& st) {
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return file_stamp_of(st);
}

}  // namespace morvish
