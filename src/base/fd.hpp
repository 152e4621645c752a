#pragma once
// File descriptors: one owner for each, the read and write loops that every caller of
// read(2) and write(2) needs (short counts, EINTR), and the texts of the failures they return.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/file_stamp.hpp"

namespace morvish {

// A file descriptor with one owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up to a new owner.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// The loops below return 0, or the errno of the call that stopped them.

// Writes every byte, resuming after short writes and EINTR.
int write_all(int fd, const void* data, size_t size);
// The same through send(2) on a socket, with MSG_NOSIGNAL: a peer that has gone fails the
// call with EPIPE instead of ending the process with SIGPIPE.
int send_all(int fd, const void* data, size_t size);
// Appends everything up to the end of the stream to `out`, resuming after EINTR.
int read_all(int fd, std::string& out);
// The whole file into `out`; the errno is open's or read's.
int read_file(const std::string& path, std::string& out);
// The same, with the stamp of the very file that was read, taken before its text (none when
// the file could not be opened).
int read_file(const std::string& path, std::string& out, std::optional<FileStamp>& stamp);
// The whole file; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);
// Replaces the file's content by the text, as an open for writing with truncation would, but
// without ever leaving a part: a file this process may not write (its owner locked it) fails
// with EACCES and stays as it is; a link is followed, also to a target that is missing, which
// is then created (the link itself is never replaced); a new file gets 0666 less the umask.
// Two ways, with what each promises:
// - Normally the text goes to a new file beside the target, locked while it is written,
//   flushed, renamed over the old one (mode and owner kept) and the folder synced: whatever
//   fails or ends the process, the file holds the old text or the new one, never a mix, and no
//   new file is left beside it but one that remove_write_leftovers takes away.
// - A file that cannot be replaced that way (other hard links, a folder that takes no new file,
//   an owner that cannot be kept, not a plain file, a mount point of its own) is written in
//   place, and only when the text is sure to fit: its space reserved, or where the file system
//   cannot reserve, its free space enough for the growth with a margin. Else it fails (ENOSPC,
//   EFBIG) with the old text whole. An input or output error or the process's end part way can
//   still leave a mix.
// EINTR from close(2) is no failure: the descriptor is closed all the same. `written`, when
// given, gets the version of the file that this write made (a look at the path afterwards could
// see another writer's).
int write_file(const std::string& path, std::string_view text, FileStamp* written = nullptr);
// A new file with the text and the mode in place of the one at the path: the text goes to a
// new file beside it, flushed, and is renamed over the path only once it is whole, then the
// folder is synced. On any failure the new file is removed and whatever was at the path stays
// as it was. A link at the path is replaced, not followed.
int replace_file(const std::string& path, std::string_view text, mode_t mode);
// The same with the failure as the log shows it: "File too large (os error 27)".
Status write_whole_file(const std::string& path, std::string_view text);
// Removes the new files that writes of the file at `path` (links followed, as write_file
// follows them) left beside it when their process ended part way. A write still under way, in
// this process or another, holds its file's lock and keeps it; the process id in a name says
// nothing, since ids come round again. Returns the paths removed.
std::vector<std::string> remove_write_leftovers(const std::string& path);
// Whether the descriptor is still the file at `path` (nobody removed or replaced it meanwhile).
bool still_named(int fd, const std::string& path);
// A file this process has just created (O_EXCL) that is to be told from a leftover by its lock:
// locks it, and says whether it is still its own. A cleanup may have taken it for a leftover
// before it was locked: it holds the lock then, or has removed the file. A file system without
// locks still counts as locked; only its leftovers are not told from files in use.
bool lock_new_file(int fd, const std::string& path);
// Removes the regular file at `path` (not a link) unless a process holds its lock, as each
// writer holds its new file's; true when removed.
bool remove_unlocked_file(const std::string& path);

// The system's text for an errno, e.g. "No such file or directory".
Error os_error(int code);
// The same with the number, as the log shows it: "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace morvish
