#pragma once
// What the capture streams and the device listing share of PipeWire: its one-time set-up,
// its error texts, owners of its objects and a connection to the default daemon.
#include <pipewire/pipewire.h>

#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "media/pipewire_init.hpp"

namespace morvish::pipewire_glue {

// PipeWire's own text for a failed call: the errno of a NULL return, else "Creation failed".
Error creation_error();
Error result_error(int res);

struct MainLoopDeleter {
    void operator()(pw_main_loop* l) const { pw_main_loop_destroy(l); }
};
struct ContextDeleter {
    void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreDeleter {
    void operator()(pw_core* c) const { pw_core_disconnect(c); }
};
struct StreamDeleter {
    void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};
struct PropertiesDeleter {
    void operator()(pw_properties* p) const { pw_properties_free(p); }
};
using MainLoopPtr = std::unique_ptr<pw_main_loop, MainLoopDeleter>;
using ContextPtr = std::unique_ptr<pw_context, ContextDeleter>;
using CorePtr = std::unique_ptr<pw_core, CoreDeleter>;
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;
using PropertiesPtr = std::unique_ptr<pw_properties, PropertiesDeleter>;

// A main loop, a context on it and a core connected to the default daemon; torn down core
// first, then context, then loop.
struct Connection {
    MainLoopPtr loop;
    ContextPtr context;
    CorePtr core;

    ~Connection() {
        core.reset();
        context.reset();
        loop.reset();
    }
};

// pw_context_new looks the user name up with getpwuid, whose static buffer two threads must
// not share: the capture threads and the controller's listing create contexts one at a time.
extern std::mutex context_creation;

// Connects all three; the first failure is returned.
Status connect_daemon(Connection& c);

}  // namespace morvish::pipewire_glue
