#pragma once
// The control of the session's ScreenCast test backend (tests/env/portal/screencast-backend.py).
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "support/support.hpp"

namespace morvish::test {

// The session's ScreenCast test backend (tests/env/portal).
class TestPortal {
  public:
    TestPortal()
        : connection_(sdbus::createSessionBusConnection()),
          proxy_(sdbus::createProxy(*connection_, "org.freedesktop.impl.portal.desktop.morvish",
                                    "/org/morvish/TestPortal")) {
        reset();
    }
    ~TestPortal() {
        try {
            reset();
        } catch (const sdbus::Error&) {
        }
    }
    // Once an earlier exchange's Close has arrived (it is sent without waiting), the call
    // list starts anew.
    void reset() {
        wait_no_sessions();
        proxy_->callMethod("Reset").onInterface(kIface);
    }
    bool wait_no_sessions(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        return test::wait_until([&] { return sessions().empty(); }, timeout);
    }
    void configure(const std::map<std::string, sdbus::Variant>& options) {
        proxy_->callMethod("Configure").onInterface(kIface).withArguments(options);
    }
    // The calls the frontend made, oldest first.
    std::vector<sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>> calls() {
        std::vector<sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>> out;
        proxy_->callMethod("Calls").onInterface(kIface).storeResultsTo(out);
        return out;
    }

    // How many calls of that name the frontend made.
    size_t count(const std::string& name) {
        size_t n = 0;
        for (const auto& call : calls()) n += std::get<0>(call) == name;
        return n;
    }

    // The sessions the backend holds open now.
    std::vector<sdbus::ObjectPath> sessions() {
        std::vector<sdbus::ObjectPath> out;
        proxy_->callMethod("Sessions").onInterface(kIface).storeResultsTo(out);
        return out;
    }

  private:
    static constexpr const char* kIface = "org.morvish.TestPortal";
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace morvish::test
