#pragma once
// The ScreenCast portal session with its restore token.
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

// Asks the portal for one monitor (restoring the stored choice when it can).
// Blocks the calling thread for the whole exchange, dialog included.
Result<PortalSession> open_screen_cast(bool cursor);
// The same, abandoned (after dismissing the pending request) as soon as
// `cancel_fd` becomes readable: a stop must not wait for the user's answer.
Result<PortalSession> open_screen_cast(bool cursor, int cancel_fd);

// Closes the session and waits for the call; every outcome is dropped.
void close_portal_session(std::shared_ptr<ScreenCastPortal> portal,
                          std::shared_ptr<PortalSessionHandle> session);

// The configuration folder joined with "screencast-token"; creates nothing.
std::string token_path();

// Deletes the restore-token file, so that the portal asks for a monitor again.
void forget_screen_cast_token();

}  // namespace morvish
