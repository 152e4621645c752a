#pragma once
// The tray service: a StatusNotifierItem with its com.canonical.dbusmenu menu, served on the
// session bus from a thread of its own.
#include <memory>
#include <string>
#include <vector>

#include "app/tray_menu.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace morvish {

namespace tray_detail {
struct TrayCore;
}

// Refers to a running tray service without keeping it alive: once the service has ended, every
// operation through the handle does nothing. Used from the main thread only.
class TrayHandle {
  public:
    TrayHandle() = default;
    explicit TrayHandle(std::weak_ptr<tray_detail::TrayCore> core, std::string bus_name);

    // The well-known name the item holds on the session bus.
    const std::string& bus_name() const { return bus_name_; }
    // False once the service's loop has ended (shut down, or the bus went away).
    bool running() const;

    // Asks the loop to end and waits until it has; nothing to do when it already ended.
    void shutdown();

    std::shared_ptr<tray_detail::TrayCore> core() const { return core_.lock(); }

  private:
    std::weak_ptr<tray_detail::TrayCore> core_;
    std::string bus_name_;
};

// Sets the service up on the calling thread (bus connection, name, objects, registration with
// the StatusNotifierWatcher), then runs its loop on a detached thread of its own. The errors are
// "D-Bus connection error: {}", "failed to register to the StatusNotifierWatcher: {}" and
// "no StatusNotifierHost exists".
Result<TrayHandle> start_tray_service(TrayState state);

// Each replaces part of the state under the service's lock and wakes the loop, which announces
// what changed to the host; none waits for the loop. No effect once the service has ended.
void update_tray_tooltip(const TrayHandle& tray, std::string text);
void update_tray_recording(const TrayHandle& tray, bool recording);
void update_tray_config(const TrayHandle& tray, Config config, std::vector<std::string> devices);

}  // namespace morvish
