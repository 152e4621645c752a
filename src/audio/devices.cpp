#include "audio/devices.hpp"

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "audio/pipewire_connection.hpp"
#include "audio/positioning.hpp"

namespace morvish {
namespace {

using namespace pipewire_glue;

struct Listing {
    pw_main_loop* loop = nullptr;
    std::vector<AudioDevice> devices;
    int sync_seq = 0;
    std::optional<std::string> error;
};

void on_registry_global(void* data, uint32_t, uint32_t, const char* type, uint32_t,
                        const spa_dict* props) {
    auto* listing = static_cast<Listing*>(data);
    if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
        return;
    const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!cls || std::strncmp(cls, "Audio/Source", 12) != 0)
        return;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* desc = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    AudioDevice device;
    device.name = name ? name : "";
    device.description = desc ? desc : device.name;
    listing->devices.push_back(std::move(device));
}

void on_core_done(void* data, uint32_t id, int seq) {
    auto* listing = static_cast<Listing*>(data);
    if (id == PW_ID_CORE && seq == listing->sync_seq)
        pw_main_loop_quit(listing->loop);
}

// A daemon that goes away before answering the sync would leave the loop running forever.
void on_listing_core_error(void* data, uint32_t id, int, int res, const char* message) {
    auto* listing = static_cast<Listing*>(data);
    if (id != PW_ID_CORE)
        return;
    listing->error = message && *message ? message : spa_strerror(res);
    pw_main_loop_quit(listing->loop);
}

}  // namespace

Result<std::vector<AudioDevice>> list_audio_devices(pw_main_loop* loop, pw_core* core) {
    Listing listing;
    listing.loop = loop;
    errno = 0;
    auto* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (!registry)
        return creation_error();

    static const pw_registry_events registry_events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = on_registry_global;
        return e;
    }();
    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = on_core_done;
        e.error = on_listing_core_error;
        return e;
    }();

    spa_hook registry_listener{};
    spa_hook core_listener{};
    pw_registry_add_listener(registry, &registry_listener, &registry_events, &listing);
    int seq = pw_core_sync(core, PW_ID_CORE, 0);
    if (seq < 0) {
        spa_hook_remove(&registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        return result_error(seq);
    }
    listing.sync_seq = seq;
    pw_core_add_listener(core, &core_listener, &core_events, &listing);
    pw_main_loop_run(loop);
    spa_hook_remove(&core_listener);
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (listing.error)
        return Error(*listing.error);
    return std::move(listing.devices);
}

namespace {

// The controller lists the microphones every second. A context of its own for each calling
// thread, kept between calls, spares it loading PipeWire's modules anew each time (some
// 20 ms of processor time per call); each call still makes and drops its own connection.
struct ListingContext {
    MainLoopPtr loop;
    ContextPtr context;
    ~ListingContext() {
        context.reset();
        loop.reset();
    }
};

ListingContext* listing_context() {
    thread_local ListingContext lc;
    if (!lc.loop)
        lc.loop.reset(pw_main_loop_new(nullptr));
    if (lc.loop && !lc.context) {
        std::lock_guard lock(context_creation);
        lc.context.reset(pw_context_new(pw_main_loop_get_loop(lc.loop.get()), nullptr, 0));
    }
    return lc.context ? &lc : nullptr;
}

}  // namespace

std::vector<std::string> list_microphones() {
    init_pipewire();
    ListingContext* lc = listing_context();
    if (!lc)
        return {};
    CorePtr core(pw_context_connect(lc->context.get(), nullptr, 0));
    if (!core)
        return {};
    auto devices = list_audio_devices(lc->loop.get(), core.get());
    if (!devices)
        return {};
    std::vector<std::string> names;
    names.reserve(devices->size());
    for (auto& d : *devices) names.push_back(std::move(d.description));
    return names;
}

const AudioDevice* find_capture_device(const std::vector<AudioDevice>& devices,
                                       std::string_view text) {
    std::string wanted = lowercase_text(text);
    for (const auto& d : devices) {
        if (lowercase_text(d.description).find(wanted) != std::string::npos)
            return &d;
    }
    return nullptr;
}

}  // namespace morvish
