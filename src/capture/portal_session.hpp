#pragma once
// The ScreenCast portal session with its restore token.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace morvish {

class ScreenCastPortal;     // the ScreenCast interface handle of the portal client
class PortalSessionHandle;  // the portal's session object; closed when its handle goes

// What the portal granted: the session, the PipeWire remote and the monitor's node.
struct PortalSession {
    std::shared_ptr<ScreenCastPortal> portal;
    std::shared_ptr<PortalSessionHandle> session;
    UniqueFd fd;
    uint32_t node = 0;
};

// What abandons a portal exchange as soon as it becomes readable (-1: nothing): the capture
// loop's wake-up (a stop) and the process's quit.
struct PortalCancel {
    int stop_fd = -1;
    int quit_fd = -1;
};

// Asks the portal for one monitor (restoring the stored choice when it can). Blocks the
// calling thread for the whole exchange, dialog included, unless `cancel` fires: then the
// pending request is dismissed and the session closed, without waiting for the user.
Result<PortalSession> open_screen_cast(bool cursor, PortalCancel cancel = {});

// Sends the session's Close without waiting for its answer; every outcome is dropped.
void close_portal_session(std::shared_ptr<ScreenCastPortal> portal,
                          std::shared_ptr<PortalSessionHandle> session);

// How long each plain call of the exchange waits for its reply (0: the D-Bus default of
// 25 s). Tests shorten it.
void set_portal_call_timeout(std::chrono::microseconds timeout);

// The configuration folder joined with "screencast-token"; creates nothing.
std::string token_path();

// Deletes the restore-token file, so that the portal asks for a monitor again.
void forget_screen_cast_token();

}  // namespace morvish
