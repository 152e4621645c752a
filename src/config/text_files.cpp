#include "config/text_files.hpp"


#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <type_traits>
#include <variant>

#include <toml++/toml.h>

#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/time_pattern.hpp"

namespace morvish {

IoFailure os_failure(int err) {
    return IoFailure{err == ENOENT, os_error_text(err)};
}

// The whole file as UTF-8 text.
std::variant<std::string, IoFailure> read_text_file(const std::string& path) {
    std::string data;
    if (int err = read_file(path, data))
        return os_failure(err);
    if (!is_valid_utf8(data))
        return IoFailure{false, "stream did not contain valid UTF-8"};
    return data;
}

// Creates or truncates the file and writes the whole text.
std::optional<std::string> write_text_file(const std::string& path, std::string_view text) {
    if (int err = write_file(path, text))
        return os_error_text(err);
    return std::nullopt;
}

// Replaces the file's text without ever leaving it half written: the text goes to a
// temporary file beside the target, which is then renamed over it. A symbolic link is
// followed, so a linked configuration stays linked; the file's mode is kept.
std::optional<std::string> replace_text_file(const std::string& path, std::string_view text) {
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = folder + "." + base + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    // A folder that takes no new file: the file itself is all there is to write.
    if (!fd.valid())
        return write_text_file(path, text);
    struct stat st {};
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    auto fail = [&](int err) -> std::optional<std::string> {
        fd.reset();
        ::unlink(temp.c_str());
        return os_error_text(err);
    };
    if (::fchmod(fd.get(), mode) != 0)
        return fail(errno);
    if (int err = write_all(fd.get(), text.data(), text.size()))
        return fail(err);
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(errno);
    return std::nullopt;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 less the umask.
std::optional<std::string> create_dir_all(const std::string& dir) {
    if (dir.empty() || is_directory(dir))
        return std::nullopt;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty() || prefix == "/")
            continue;
        if (::mkdir(prefix.c_str(), 0777) == 0)
            continue;
        const int err = errno;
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
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string path_text(const std::string& path) {
    return utf8_lossy(path);
}

}  // namespace morvish
