/*
 * Reads whole files as UTF-8 text, replaces files through write_file, creates folder chains and
 * splits paths for messages. Reading returns a variant holding either the text or an IoFailure
 * whose not_found flag separates a missing file from other OS errors. Writing and folder creation
 * return an error message, or nothing on success.
 */
#include "config/text_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace morvish {

// Only ENOENT sets not_found, so a permission or I/O error is never taken for an absent file.
IoFailure os_failure(int err) {
    return IoFailure{err == ENOENT, os_error_text(err)};
}

// The whole file as UTF-8 text.
std::variant<std::string, IoFailure> read_text_file(const std::string& path,
                                                    std::optional<FileStamp>* stamp) {
    std::string data;
    std::optional<FileStamp> read;
    const int err = read_file(path, data, read);
    // The stamp is handed back before the error check, so the caller gets whatever read_file
    // recorded even when the read then fails.
    if (stamp)
        *stamp = read;
    if (err)
        return os_failure(err);
    // Bytes that were read without error but are not valid UTF-8 fail with not_found false.
    if (!is_valid_utf8(data))
        return IoFailure{false, "stream did not contain valid UTF-8"};
    return data;
}

// Replaces the file's text; what each way of writing promises is said at write_file.
std::optional<std::string> write_text_file(const std::string& path, std::string_view text,
                                           FileStamp* written) {
    if (int err = write_file(path, text, written))
        return os_error_text(err);
    return std::nullopt;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 less the umask.
std::optional<std::string> create_dir_all(const std::string& dir) {
    // An empty path or a folder that already exists succeeds without any system call.
    if (dir.empty() || is_directory(dir))
        return std::nullopt;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts one past pos, so a leading slash never ends a prefix; for "/a/b" the
        // prefixes are "/a" and then "/a/b", and for "a/b" they are "a" and "a/b".
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty() || prefix == "/")
            continue;
        if (::mkdir(prefix.c_str(), 0777) == 0)
            continue;
        const int err = errno;
        // EEXIST is accepted only when the path really is a folder; an existing plain file with
        // that name stops the walk with its error.
        if (err == EEXIST && is_directory(prefix))
            continue;
        return os_error_text(err);
    }
    return std::nullopt;
}

std::string parent_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // For "a/b/c" the result is "a/b", for "/x" it is "/", and for "x" with no slash it is empty.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string path_text(const std::string& path) {
    return utf8_lossy(path);
}

}  // namespace morvish
