#pragma once
// The command socket: the server thread "ipc" of the background instance, and the client
// behind `morvish save`. One request line, one reply line per connection.
#include <sys/types.h>

#include <string>

#include "app/controller.hpp"
#include "base/error.hpp"

namespace morvish {

// "morvish.sock" in $XDG_RUNTIME_DIR when set and not empty, else in "/tmp/morvish-{uid}".
std::string socket_path();

// The socket file this instance bound, removed when it goes. The path may by then name the
// socket of an instance started later (this one had already given it up): the file is known
// by its device and inode, and any other file at the path is left alone.
class BoundSocketFile {
  public:
    BoundSocketFile() = default;
    BoundSocketFile(std::string path, dev_t device, ino_t inode);
    BoundSocketFile(BoundSocketFile&& other) noexcept;
    BoundSocketFile& operator=(BoundSocketFile&& other) noexcept;
    BoundSocketFile(const BoundSocketFile&) = delete;
    BoundSocketFile& operator=(const BoundSocketFile&) = delete;
    ~BoundSocketFile() { remove(); }

    // Removes the file if it is still the one bound (failures ignored); later calls do nothing.
    void remove();

  private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool owned_ = false;
};

// What start_command_server found.
struct CommandServerStart {
    // True when an instance already answers on the socket; nothing was started then.
    bool another_instance = false;
    // The socket path; the server listens there unless another instance runs.
    std::string path;
    // The file bound there; empty when another instance runs.
    BoundSocketFile file;
};

// Probes the socket, replaces a stale file, binds and starts the thread "ipc", which puts
// `AppMessage::Save` on the channel for each request. The thread lives until the process ends.
// It serves every client at once, each within 2 s for its request line and 2 s for its reply;
// a peer of another user is closed unread, and a request the channel no longer takes (the
// instance is quitting) is answered "morvish is quitting". A socket of another user, served or
// left behind, is an error: it is neither taken for a running instance nor replaced.
Result<CommandServerStart> start_command_server(AppSender sender);

// Sends one request ("save" or "save short") and waits for the reply; "ok" is success, any
// other reply is the error's message. A server of another user is refused unasked.
Status send_command(const std::string& request);

// The fallback folder under /tmp can be made by anyone first: it is created with mode 0700
// and refused unless it is a real folder owned by this user that no one else can write to.
Status prepare_private_socket_folder(const std::string& dir);

}  // namespace morvish
