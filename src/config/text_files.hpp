#pragma once
// The configuration's own file operations: whole UTF-8 texts read and replaced, and folders
// made.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/file_stamp.hpp"

namespace morvish {

struct IoFailure {
    bool not_found = false;
    std::string text;
};

IoFailure os_failure(int err);

// The whole file as UTF-8 text; `stamp`, when given, gets the version read (none when the file
// could not be opened).
std::variant<std::string, IoFailure> read_text_file(const std::string& path,
                                                    std::optional<FileStamp>* stamp = nullptr);
// Replaces the file's text; what each way of writing promises is said at write_file.
std::optional<std::string> write_text_file(const std::string& path, std::string_view text,
                                           FileStamp* written = nullptr);
bool is_directory(const std::string& path);
// mkdir -p with mode 0777 less the umask.
std::optional<std::string> create_dir_all(const std::string& dir);
std::string parent_folder(const std::string& path);
// A path as messages show it.
std::string path_text(const std::string& path);

}  // namespace morvish
