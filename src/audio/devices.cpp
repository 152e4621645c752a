#include "audio/devices.hpp"

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "audio/pipewire_connection.hpp"
#include "audio/positioning.hpp"

namespace morvish {
namespace {

using namespace pipewire_glue;

// The device a registry global stands for: a node with properties whose media.class begins
// with "Audio/Source" (a longer class with that beginning too); nothing for any other global.
std::optional<AudioDevice> audio_source_of(const char* type, const spa_dict* props) {
    if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
        return std::nullopt;
    const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!cls || std::strncmp(cls, "Audio/Source", 12) != 0)
        return std::nullopt;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* desc = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    AudioDevice device;
    device.name = name ? name : "";
    device.description = desc ? desc : device.name;
    return device;
}

// Runs `loop` until something quits it, or for `wait` at the most: a daemon that accepts the
// connection but never answers (stopped, or hung) would otherwise hold the caller for ever.
// A readable `stop_fd` (a raised cancel token) ends the run too. True when the time ran out.
bool run_loop_for(pw_main_loop* loop, std::chrono::milliseconds wait, int stop_fd = -1) {
    struct Expiry {
        pw_main_loop* loop;
        bool expired = false;
    } expiry{loop};
    pw_loop* l = pw_main_loop_get_loop(loop);
    spa_source* timer = pw_loop_add_timer(
        l,
        [](void* data, uint64_t) {
            auto* e = static_cast<Expiry*>(data);
            e->expired = true;
            pw_main_loop_quit(e->loop);
        },
        &expiry);
    if (timer) {
        const auto ns = std::chrono::nanoseconds(wait).count();
        timespec value{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        pw_loop_update_timer(l, timer, &value, nullptr, false);
    }
    spa_source* stop = nullptr;
    if (stop_fd >= 0) {
        // Level-triggered on a descriptor that stays readable: the loop is quit at once.
        stop = pw_loop_add_io(
            l, stop_fd, SPA_IO_IN, false,
            [](void* data, int, uint32_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); },
            loop);
    }
    pw_main_loop_run(loop);
    if (stop)
        pw_loop_destroy_source(l, stop);
    if (timer)
        pw_loop_destroy_source(l, timer);
    return expiry.expired;
}

Error no_answer() {
    return Error::format(
        "the PipeWire daemon did not answer within {} s",
        std::chrono::duration_cast<std::chrono::seconds>(kDaemonAnswerWait).count());
}

struct Listing {
    pw_main_loop* loop = nullptr;
    std::vector<AudioDevice> devices;
    int sync_seq = 0;
    bool done = false;
    std::optional<std::string> error;
};

void on_registry_global(void* data, uint32_t, uint32_t, const char* type, uint32_t,
                        const spa_dict* props) {
    if (auto device = audio_source_of(type, props))
        static_cast<Listing*>(data)->devices.push_back(std::move(*device));
}

void on_core_done(void* data, uint32_t id, int seq) {
    auto* listing = static_cast<Listing*>(data);
    if (id == PW_ID_CORE && seq == listing->sync_seq) {
        listing->done = true;
        pw_main_loop_quit(listing->loop);
    }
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
    const bool expired = run_loop_for(loop, kDaemonAnswerWait);
    spa_hook_remove(&core_listener);
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (listing.error)
        return Error(*listing.error);
    if (expired)
        return no_answer();
    if (!listing.done)
        return Error("the device listing was stopped");
    return std::move(listing.devices);
}

namespace {

// The controller asks for the microphones every second. A fresh connection each time would
// wake the daemon and the session manager for every call (the manager checks each new client),
// so each calling thread keeps one connection and one registry, which the daemon updates by
// its events. The connection belongs to the thread that asks: its loop runs only inside the
// calls, to take in the events that arrived since the last one. Only a new connection waits
// for the daemon, for its first pass and at most kDaemonAnswerWait: a daemon that has not
// answered by then leaves the connection pending, and later calls look at it without waiting
// (so a stopped daemon costs the controller one bounded wait, not one per tick).
class MicrophoneRegistry {
  public:
    MicrophoneRegistry() = default;
    MicrophoneRegistry(const MicrophoneRegistry&) = delete;
    MicrophoneRegistry& operator=(const MicrophoneRegistry&) = delete;
    ~MicrophoneRegistry() {
        disconnect();
        context_.reset();
        loop_.reset();
    }

    // The descriptions in announcement order; empty when the daemon cannot be reached.
    std::vector<std::string> descriptions(const CancelHandle& quit) {
        if (core_) {
            take_events();
            // A daemon that went away: the next one may already answer.
            if (broken_)
                disconnect();
        }
        if (!core_ && !is_cancelled(quit))
            connect(quit);
        if (!synced_)
            return {};
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) out.push_back(e.device.description);
        return out;
    }

  private:
    struct Entry {
        uint32_t id = 0;
        AudioDevice device;
    };

    static void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                          const spa_dict* props) {
        if (auto device = audio_source_of(type, props))
            static_cast<MicrophoneRegistry*>(data)->entries_.push_back({id, std::move(*device)});
    }

    static void on_global_remove(void* data, uint32_t id) {
        auto* self = static_cast<MicrophoneRegistry*>(data);
        std::erase_if(self->entries_, [id](const Entry& e) { return e.id == id; });
    }

    static void on_done(void* data, uint32_t id, int seq) {
        auto* self = static_cast<MicrophoneRegistry*>(data);
        if (id == PW_ID_CORE && seq == self->sync_seq_) {
            self->synced_ = true;
            pw_main_loop_quit(self->loop_.get());
        }
    }

    static void on_error(void* data, uint32_t id, int, int, const char*) {
        auto* self = static_cast<MicrophoneRegistry*>(data);
        if (id != PW_ID_CORE)
            return;
        self->broken_ = true;
        pw_main_loop_quit(self->loop_.get());
    }

    bool make_context() {
        init_pipewire();
        if (!loop_)
            loop_.reset(pw_main_loop_new(nullptr));
        if (loop_ && !context_) {
            std::lock_guard lock(context_creation);
            context_.reset(pw_context_new(pw_main_loop_get_loop(loop_.get()), nullptr, 0));
        }
        return context_ != nullptr;
    }

    // Connects and takes one whole registry pass, closed by a core sync; waits for it at most
    // kDaemonAnswerWait, after which the pass goes on in later calls.
    void connect(const CancelHandle& quit) {
        if (!make_context())
            return;
        core_.reset(pw_context_connect(context_.get(), nullptr, 0));
        if (!core_)
            return;
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = on_done;
            e.error = on_error;
            return e;
        }();
        static const pw_registry_events registry_events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = on_global;
            e.global_remove = on_global_remove;
            return e;
        }();
        pw_core_add_listener(core_.get(), &core_listener_, &core_events, this);
        registry_ = pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0);
        if (!registry_) {
            disconnect();
            return;
        }
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
        sync_seq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
        if (sync_seq_ < 0) {
            disconnect();
            return;
        }
        run_loop_for(loop_.get(), kDaemonAnswerWait, cancel_fd(quit));
        if (broken_)
            disconnect();
    }

    // Dispatches what the daemon has sent since the last call, without waiting for more.
    void take_events() {
        pw_loop* loop = pw_main_loop_get_loop(loop_.get());
        pw_loop_enter(loop);
        while (!broken_ && pw_loop_iterate(loop, 0) > 0) {
        }
        pw_loop_leave(loop);
    }

    void disconnect() {
        if (registry_) {
            spa_hook_remove(&registry_listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&core_listener_);
            core_.reset();
        }
        registry_listener_ = {};
        core_listener_ = {};
        entries_.clear();
        broken_ = false;
        synced_ = false;
        sync_seq_ = 0;
    }

    MainLoopPtr loop_;
    ContextPtr context_;
    CorePtr core_;
    pw_registry* registry_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    std::vector<Entry> entries_;
    int sync_seq_ = 0;
    bool synced_ = false;
    bool broken_ = false;
};

}  // namespace

std::vector<std::string> list_microphones(const CancelHandle& quit) {
    thread_local MicrophoneRegistry registry;
    return registry.descriptions(quit);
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
