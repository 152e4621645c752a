#include "audio/pipewire_connection.hpp"

#include <spa/utils/result.h>

#include <cerrno>

namespace morvish::pipewire_glue {

// PipeWire's own text for a failed call: the errno of a NULL return, else "Creation failed".
Error creation_error() {
    return Error(errno != 0 ? spa_strerror(-errno) : "Creation failed");
}
Error result_error(int res) {
    return Error(spa_strerror(res));
}

std::mutex context_creation;

Status connect_daemon(Connection& c) {
    errno = 0;
    c.loop.reset(pw_main_loop_new(nullptr));
    if (!c.loop)
        return creation_error();
    errno = 0;
    {
        std::lock_guard lock(context_creation);
        c.context.reset(pw_context_new(pw_main_loop_get_loop(c.loop.get()), nullptr, 0));
    }
    if (!c.context)
        return creation_error();
    errno = 0;
    c.core.reset(pw_context_connect(c.context.get(), nullptr, 0));
    if (!c.core)
        return creation_error();
    return {};
}

}  // namespace morvish::pipewire_glue
