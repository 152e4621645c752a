/*
 * Runs PipeWire's process-wide pw_init exactly once, however many threads call init_pipewire.
 */
#include "media/pipewire_init.hpp"

#include <pipewire/pipewire.h>

#include <mutex>

namespace morvish {

void init_pipewire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace morvish
