#include "capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <unordered_map>

#include <sdbus-c++/sdbus-c++.h>

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>
#include <spa/utils/result.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
}

#include "../channel.hpp"
#include "../config.hpp"
#include "../logging.hpp"
#include "../textutil.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::linux::capture";

// ===========================================================================
// Portal client

constexpr const char* kPortalDest = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastIface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr const char* kPortalErrorPrefix = "org.freedesktop.portal.Error.";

constexpr const char* kCancelledText = "Portal request was cancelled";
constexpr const char* kOtherEndText = "Portal request didn't succeed with no information";
constexpr const char* kNoResponseText = "Portal request didn't receive a response";

using VariantMap = std::map<std::string, sdbus::Variant>;

Error dbus_error(const sdbus::Error& e) {
    if (e.getName().rfind(kPortalErrorPrefix, 0) == 0)
        return Error::format("Portal request failed: {}: {}", e.getName(), e.getMessage());
    if (e.getMessage().empty())
        return Error(e.getName());
    return Error::format("{}: {}", e.getName(), e.getMessage());
}

// The process's session-bus connection for portal sessions. sd-bus is not
// thread-safe, so one thread at a time uses it; signals are dispatched by the
// thread that waits for them.
struct PortalBus {
    std::mutex mutex;
    std::unique_ptr<sdbus::IConnection> connection;
    std::string sender_element;  // unique name without ":" and with "." as "_"
};

Result<std::shared_ptr<PortalBus>> portal_bus() {
    static std::mutex once;
    static std::shared_ptr<PortalBus> bus;
    std::lock_guard lock(once);
    if (bus)
        return bus;
    auto b = std::make_shared<PortalBus>();
    try {
        b->connection = sdbus::createSessionBusConnection();
        std::string unique = b->connection->getUniqueName();
        if (!unique.empty() && unique[0] == ':')
            unique.erase(0, 1);
        std::replace(unique.begin(), unique.end(), '.', '_');
        b->sender_element = unique;
    } catch (const sdbus::Error& e) {
        return dbus_error(e);
    }
    bus = b;
    return bus;
}

std::string fresh_token() {
    static std::atomic<uint64_t> counter{0};
    return fmt::format("morvish{}", counter.fetch_add(1) + 1);
}

struct Response {
    uint32_t code = 2;
    VariantMap results;
};

void append_entry(sdbus::MethodCall& call, const std::string& key, const sdbus::Variant& value) {
    call.openDictEntry("sv");
    call << key << value;
    call.closeDictEntry();
}

}  // namespace

class ScreenCastPortal {
  public:
    ScreenCastPortal(std::shared_ptr<PortalBus> bus, std::unique_ptr<sdbus::IProxy> proxy,
                     std::string owner, uint32_t version)
        : bus_(std::move(bus)),
          proxy_(std::move(proxy)),
          owner_(std::move(owner)),
          version_(version) {}
    ~ScreenCastPortal() {
        std::lock_guard lock(bus_->mutex);
        proxy_.reset();
    }
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    uint32_t version() const { return version_; }
    PortalBus& bus() { return *bus_; }
    const std::shared_ptr<PortalBus>& bus_handle() const { return bus_; }

    // Sends one request and waits for its Response. The signal is subscribed
    // before the call goes out, so that no answer can slip past.
    Result<Response> request(const std::string& method, const std::string& token,
                             const std::function<void(sdbus::MethodCall&)>& append_args,
                             int cancel_fd);

    // A plain method call under the bus lock; sdbus-c++ errors become Errors.
    template <typename F>
    auto call(F&& f) -> Result<decltype(f(std::declval<sdbus::IProxy&>()))> {
        std::lock_guard lock(bus_->mutex);
        try {
            if constexpr (std::is_void_v<decltype(f(*proxy_))>) {
                f(*proxy_);
                return {};
            } else {
                return f(*proxy_);
            }
        } catch (const sdbus::Error& e) {
            return dbus_error(e);
        }
    }

  private:
    std::shared_ptr<PortalBus> bus_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::string owner_;  // the portal's unique name: only it may answer
    uint32_t version_;
};

class PortalSessionHandle {
  public:
    PortalSessionHandle(std::shared_ptr<PortalBus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Runs the session's Close to completion; the outcome is the caller's to drop.
    Status close() {
        std::lock_guard lock(bus_->mutex);
        try {
            auto proxy = sdbus::createProxy(*bus_->connection, kPortalDest, path_);
            auto call = proxy->createMethodCall(kSessionIface, "Close");
            proxy->callMethod(call);
        } catch (const sdbus::Error& e) {
            return dbus_error(e);
        }
        return {};
    }

  private:
    std::shared_ptr<PortalBus> bus_;
    std::string path_;
};

namespace {

std::string object_path(PortalBus& bus, const char* kind, const std::string& token) {
    return fmt::format("/org/freedesktop/portal/desktop/{}/{}/{}", kind, bus.sender_element, token);
}

struct PendingResponse {
    bool arrived = false;
    std::optional<Error> unreadable;
    Response response;
};

sdbus::Slot subscribe_response(PortalBus& bus, const std::string& path, const std::string& owner,
                               const std::shared_ptr<PendingResponse>& pending) {
    std::string rule = fmt::format("type='signal',interface='{}',member='Response',path='{}'",
                                   kRequestIface, path);
    if (!owner.empty())
        rule += fmt::format(",sender='{}'", owner);
    return bus.connection->addMatch(rule, [pending, owner](sdbus::Message& msg) {
        if (pending->arrived)
            return;
        // The broker filters by sender already; this guards a connection without one.
        if (!owner.empty() && msg.getSender() != owner)
            return;
        pending->arrived = true;
        try {
            msg >> pending->response.code >> pending->response.results;
        } catch (const sdbus::Error& e) {
            pending->unreadable = dbus_error(e);
        }
    });
}

bool readable(int fd) {
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Dismisses a request whose answer nobody waits for any more (closes its dialog).
void close_request(PortalBus& bus, const std::string& path) {
    try {
        auto proxy = sdbus::createProxy(*bus.connection, kPortalDest, path);
        auto call = proxy->createMethodCall(kRequestIface, "Close");
        call.dontExpectReply();
        proxy->callMethod(call);
    } catch (const sdbus::Error&) {
    }
}

}  // namespace

Result<Response> ScreenCastPortal::request(
    const std::string& method, const std::string& token,
    const std::function<void(sdbus::MethodCall&)>& append_args, int cancel_fd) {
    auto pending = std::make_shared<PendingResponse>();
    std::string path = object_path(*bus_, "request", token);
    std::vector<sdbus::Slot> slots;
    {
        std::lock_guard lock(bus_->mutex);
        try {
            slots.push_back(subscribe_response(*bus_, path, owner_, pending));
            auto call = proxy_->createMethodCall(kScreenCastIface, method);
            append_args(call);
            auto reply = proxy_->callMethod(call);
            sdbus::ObjectPath handle;
            reply >> handle;
            // Older portals choose the path themselves; listen there as well.
            if (handle != path) {
                slots.push_back(subscribe_response(*bus_, handle, owner_, pending));
                path = handle;
            }
        } catch (const sdbus::Error& e) {
            slots.clear();
            return dbus_error(e);
        }
    }
    for (;;) {
        sdbus::IConnection::PollData poll_data{};
        {
            std::lock_guard lock(bus_->mutex);
            try {
                while (bus_->connection->processPendingRequest()) {
                }
                if (!pending->arrived)
                    poll_data = bus_->connection->getEventLoopPollData();
            } catch (const sdbus::Error&) {
                slots.clear();
                return Error(kNoResponseText);
            }
            if (pending->arrived) {
                slots.clear();
                if (pending->unreadable)
                    return *pending->unreadable;
                return std::move(pending->response);
            }
        }
        // Another thread may dispatch our signal meanwhile: wake up now and then to look.
        pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {cancel_fd, POLLIN, 0}};
        ::poll(fds, cancel_fd >= 0 ? 2 : 1, 200);
        if (readable(cancel_fd)) {
            std::lock_guard lock(bus_->mutex);
            close_request(*bus_, path);
            slots.clear();
            return Error(kNoResponseText);
        }
    }
}

namespace {

Error response_error(uint32_t code) {
    return Error(code == 1 ? kCancelledText : kOtherEndText);
}

Result<std::shared_ptr<ScreenCastPortal>> open_portal_handle() {
    auto bus = TRY(portal_bus());
    std::lock_guard lock(bus->mutex);
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
        proxy = sdbus::createProxy(*bus->connection, kPortalDest, kPortalPath);
    } catch (const sdbus::Error& e) {
        return dbus_error(e);
    }
    uint32_t version = 1;
    try {
        sdbus::Variant v;
        proxy->callMethod("Get")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string(kScreenCastIface), std::string("version"))
            .storeResultsTo(v);
        version = v.get<uint32_t>();
    } catch (const sdbus::Error& e) {
        if (e.getMessage().find(kScreenCastIface) != std::string::npos)
            return Error::format("A portal frontend implementing `{}` was not found",
                                 kScreenCastIface);
    }
    std::string owner;
    try {
        auto dbus =
            sdbus::createProxy(*bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        dbus->callMethod("GetNameOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kPortalDest))
            .storeResultsTo(owner);
    } catch (const sdbus::Error&) {
        // Not running yet: the first request starts it, and then answers come unfiltered.
    }
    return std::make_shared<ScreenCastPortal>(bus, std::move(proxy), std::move(owner), version);
}

std::optional<std::string> read_token() {
    auto text = read_whole_file(token_path());
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    return trim_unicode_space(*text);
}

void make_dirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/')
            ::mkdir(path.substr(0, pos).c_str(), 0777);
    }
}

void save_token(const std::string& token) {
    std::string path = token_path();
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    if (int err = write_file(path, token))
        LOG_WARN(kTarget, "{}: {}", path, std::strerror(err));
}

using StreamEntry = sdbus::Struct<uint32_t, VariantMap>;

std::string size_text(const VariantMap& props) {
    auto it = props.find("size");
    if (it == props.end() || !it->second.containsValueOfType<sdbus::Struct<int32_t, int32_t>>())
        return "None";
    auto size = it->second.get<sdbus::Struct<int32_t, int32_t>>();
    return fmt::format("Some(({}, {}))", std::get<0>(size), std::get<1>(size));
}

}  // namespace

Result<PortalSession> open_screen_cast(bool cursor) {
    return open_screen_cast(cursor, -1);
}

namespace {

// The portal's answer to a restore token it will not take (xdg-desktop-portal checks that
// it is a UUID before it looks it up).
bool token_refused(const Error& error) {
    std::string text = error.to_string();
    if (text.rfind("Portal request failed: org.freedesktop.portal.Error.InvalidArgument: ", 0) != 0)
        return false;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("token") != std::string::npos;
}

}  // namespace

Result<PortalSession> open_screen_cast(bool cursor, int cancel_fd) {
    std::optional<std::string> token = read_token();
    // A blank file holds no token: the portal refuses an empty one like any other non-UUID.
    if (token && token->empty())
        token.reset();

    auto portal = TRY_CTX("the screen cast portal is not available", open_portal_handle());
    PortalBus& bus = portal->bus();

    std::string session_token = fresh_token();
    std::string session_path = object_path(bus, "session", session_token);
    {
        std::string handle_token = fresh_token();
        auto answer = TRY(portal->request(
            "CreateSession", handle_token,
            [&](sdbus::MethodCall& call) {
                call.openContainer("{sv}");
                append_entry(call, "handle_token", sdbus::Variant(handle_token));
                append_entry(call, "session_handle_token", sdbus::Variant(session_token));
                call.closeContainer();
            },
            cancel_fd));
        if (answer.code != 0)
            return response_error(answer.code);
    }
    auto session = std::make_shared<PortalSessionHandle>(portal->bus_handle(), session_path);

    auto select_sources = [&]() -> Status {
        std::string handle_token = fresh_token();
        TRY(portal->request(
            "SelectSources", handle_token,
            [&](sdbus::MethodCall& call) {
                call << sdbus::ObjectPath(session_path);
                call.openContainer("{sv}");
                append_entry(call, "handle_token", sdbus::Variant(handle_token));
                append_entry(call, "types", sdbus::Variant(uint32_t{1}));
                append_entry(call, "multiple", sdbus::Variant(false));
                append_entry(call, "cursor_mode", sdbus::Variant(uint32_t{cursor ? 2u : 1u}));
                if (token)
                    append_entry(call, "restore_token", sdbus::Variant(*token));
                append_entry(call, "persist_mode", sdbus::Variant(uint32_t{2}));
                call.closeContainer();
            },
            cancel_fd));
        return {};
    };
    if (Status selected = select_sources(); !selected.ok()) {
        // A stored token the portal will never take would block every start until the user
        // chose "Choose monitor…": it goes, and the portal is asked once more without it.
        if (!token || !token_refused(selected.error()))
            return std::move(selected).error();
        LOG_WARN(kTarget, "the portal refused the stored screen-cast choice, asking again: {}",
                 selected.error().to_string());
        forget_screen_cast_token();
        token.reset();
        TRY(select_sources());
    }

    Response started;
    {
        std::string handle_token = fresh_token();
        started = TRY(portal->request(
            "Start", handle_token,
            [&](sdbus::MethodCall& call) {
                call << sdbus::ObjectPath(session_path) << std::string();
                call.openContainer("{sv}");
                append_entry(call, "handle_token", sdbus::Variant(handle_token));
                call.closeContainer();
            },
            cancel_fd));
        if (started.code != 0)
            return response_error(started.code).context("the screen cast was not allowed");
    }

    std::vector<StreamEntry> streams;
    std::optional<std::string> new_token;
    try {
        if (auto it = started.results.find("streams"); it != started.results.end())
            streams = it->second.get<std::vector<StreamEntry>>();
        if (auto it = started.results.find("restore_token"); it != started.results.end())
            new_token = it->second.get<std::string>();
    } catch (const sdbus::Error& e) {
        return dbus_error(e);
    }
    if (streams.empty())
        return Error("the portal returned no monitor");
    uint32_t node = std::get<0>(streams.front());
    LOG_INFO(kTarget, "screen cast of node {}, size {}", node,
             size_text(std::get<1>(streams.front())));

    if (new_token)
        save_token(*new_token);

    UniqueFd fd = TRY(portal->call([&](sdbus::IProxy& proxy) {
        sdbus::UnixFd remote;
        proxy.callMethod("OpenPipeWireRemote")
            .onInterface(kScreenCastIface)
            .withArguments(sdbus::ObjectPath(session_path), VariantMap{})
            .storeResultsTo(remote);
        return UniqueFd(remote.release());
    }));

    return PortalSession{std::move(portal), std::move(session), std::move(fd), node};
}

void close_portal_session(std::shared_ptr<ScreenCastPortal> portal,
                          std::shared_ptr<PortalSessionHandle> session) {
    if (session)
        (void)session->close();
    session.reset();
    portal.reset();
}

std::string token_path() {
    return join_path(config_dir(), "screencast-token");
}

void forget_screen_cast_token() {
    ::unlink(token_path().c_str());
}

// ===========================================================================
// Capture loop channel and frames

void detail::read_wake_byte(int fd) {
    char byte;
    (void)!::read(fd, &byte, 1);
}

void LoopSender::send(LoopMessage message) const {
    if (!s_)
        return;
    std::lock_guard lock(s_->mutex);
    if (s_->queue.empty()) {
        char byte = 1;
        (void)!::write(s_->write_end.get(), &byte, 1);
    }
    s_->queue.push_back(std::move(message));
}

int LoopReceiver::read_fd() const {
    return s_ ? s_->read_end.get() : -1;
}

Result<std::pair<LoopSender, LoopReceiver>> make_loop_channel() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return Error(std::strerror(errno));
    auto s = std::make_shared<detail::LoopChannelState>();
    s->read_end.reset(fds[0]);
    s->write_end.reset(fds[1]);
    return std::pair{LoopSender(s), LoopReceiver(s)};
}

CapturedFrame::CapturedFrame(std::vector<DmaBufPlane> planes, LoopSender loop_sender,
                             pw_buffer* buffer, uint64_t generation, uint32_t width,
                             uint32_t height, std::vector<UniqueFd> owned)
    : planes_(std::move(planes)),
      loop_sender_(std::move(loop_sender)),
      buffer_(buffer),
      generation_(generation),
      width_(width),
      height_(height),
      owned_(std::move(owned)) {}

// release_frame
CapturedFrame::~CapturedFrame() {
    loop_sender_.send(ReturnBuffer{buffer_, generation_});
}

std::string fourcc_text(uint32_t fourcc) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return s;
}

// ===========================================================================
// Formats

namespace {

constexpr uint32_t fourcc(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
           uint32_t(uint8_t(c[3])) << 24;
}

constexpr FrameFormat kFrameFormats[] = {
    {SPA_VIDEO_FORMAT_BGRx, fourcc("XR24"), AV_PIX_FMT_BGR0},
    {SPA_VIDEO_FORMAT_BGRA, fourcc("AR24"), AV_PIX_FMT_BGRA},
    {SPA_VIDEO_FORMAT_RGBx, fourcc("XB24"), AV_PIX_FMT_RGB0},
    {SPA_VIDEO_FORMAT_RGBA, fourcc("AB24"), AV_PIX_FMT_RGBA},
    {SPA_VIDEO_FORMAT_xRGB_210LE, fourcc("XR30"), AV_PIX_FMT_X2RGB10LE},
    {SPA_VIDEO_FORMAT_xBGR_210LE, fourcc("XB30"), AV_PIX_FMT_X2BGR10LE},
};

bool ten_bit(const FrameFormat& f) {
    return f.spa_format == SPA_VIDEO_FORMAT_xRGB_210LE ||
           f.spa_format == SPA_VIDEO_FORMAT_xBGR_210LE;
}

// Whether the running FFmpeg can map the format from DRM PRIME to VAAPI. FFmpeg exposes
// no way to ask: its DRM-to-VAAPI table in hwcontext_vaapi.c is static. FFmpeg 5.1's
// (libavutil 57) has no 10-bit RGB entry, so every such frame would fail with "DRM
// format not supported by VAAPI."; the two 10-bit formats are offered only by a later
// libavutil.
bool ffmpeg_maps(const FrameFormat& f) {
    static const bool ten_bit_mapped = AV_VERSION_MAJOR(avutil_version()) > 57;
    return !ten_bit(f) || ten_bit_mapped;
}

// The modifiers a frame may arrive with: linear, and the compositor's implicit layout,
// which the GPU import takes as the compositor allocated it.
constexpr uint64_t kModLinear = 0;
constexpr uint64_t kModInvalid = 0x00ffffffffffffffull;  // DRM_FORMAT_MOD_INVALID

}  // namespace

std::optional<FrameFormat> frame_format_for(uint32_t spa_format) {
    for (const auto& f : kFrameFormats)
        if (f.spa_format == spa_format && ffmpeg_maps(f))
            return f;
    return std::nullopt;
}

std::string video_format_name(uint32_t spa_format) {
    if (spa_format == SPA_VIDEO_FORMAT_UNKNOWN)
        return "VideoFormat::Unknown";
    const char* name = spa_debug_type_find_short_name(spa_type_video_format, spa_format);
    if (name == nullptr)
        return "Unsupported";
    return fmt::format("VideoFormat::{}", name);
}

bool detail::modifier_undecided(const spa_pod* format) {
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, SPA_FORMAT_VIDEO_modifier);
    if (prop == nullptr || !(prop->flags & SPA_POD_PROP_FLAG_DONT_FIXATE))
        return false;
    return prop->value.type == SPA_TYPE_Choice &&
           SPA_POD_CHOICE_TYPE(&prop->value) != SPA_CHOICE_None;
}

namespace {

// The values of a property, the default entry of an Enum left out (it repeats one).
template <typename T>
std::vector<T> prop_values(const spa_pod_prop* prop, uint32_t type) {
    std::vector<T> out;
    if (prop == nullptr)
        return out;
    uint32_t n = 0, choice = 0;
    const spa_pod* v = spa_pod_get_values(&prop->value, &n, &choice);
    if (v->type != type || v->size != sizeof(T))
        return out;
    const auto* all = static_cast<const T*>(SPA_POD_BODY_CONST(v));
    for (uint32_t i = (choice == SPA_CHOICE_Enum && n > 1) ? 1 : 0; i < n; ++i)
        out.push_back(all[i]);
    return out;
}

}  // namespace

std::string detail::describe_offer(const spa_pod* enum_format) {
    std::string formats;
    for (uint32_t id : prop_values<uint32_t>(
             spa_pod_find_prop(enum_format, nullptr, SPA_FORMAT_VIDEO_format), SPA_TYPE_Id)) {
        const char* name = spa_debug_type_find_short_name(spa_type_video_format, id);
        formats += formats.empty() ? "" : "/";
        formats += name ? std::string(name) : std::to_string(id);
    }
    if (formats.empty()) {
        auto subtype = prop_values<uint32_t>(
            spa_pod_find_prop(enum_format, nullptr, SPA_FORMAT_mediaSubtype), SPA_TYPE_Id);
        const char* name = subtype.empty()
                               ? nullptr
                               : spa_debug_type_find_short_name(spa_type_media_subtype, subtype[0]);
        formats = name ? name : "an unknown format";
    }
    const spa_pod_prop* modifier =
        spa_pod_find_prop(enum_format, nullptr, SPA_FORMAT_VIDEO_modifier);
    if (modifier == nullptr)
        return formats + " in shared memory";
    std::string modifiers;
    auto values = prop_values<int64_t>(modifier, SPA_TYPE_Long);
    for (int64_t m : values)
        modifiers +=
            fmt::format("{}{:#x}", modifiers.empty() ? "" : ", ", static_cast<uint64_t>(m));
    return fmt::format("{} as DMA-BUF ({} {})", formats,
                       values.size() == 1 ? "modifier" : "modifiers", modifiers);
}

bool detail::offers_match(const std::vector<const spa_pod*>& offers, const spa_pod* ours) {
    for (const spa_pod* offer : offers) {
        std::vector<uint8_t> buf(2 * (SPA_POD_SIZE(offer) + SPA_POD_SIZE(ours)) + 1024);
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buf.data(), static_cast<uint32_t>(buf.size()));
        spa_pod* result = nullptr;
        // The producer's EnumFormat filtered by ours, as PipeWire links them.
        if (spa_pod_filter(&b, &result, offer, ours) >= 0)
            return true;
    }
    return false;
}

Result<CaptureFormat> detail::capture_format_from_pod(const spa_pod* format) {
    uint32_t media_type = 0, media_subtype = 0;
    if (int res = spa_format_parse(format, &media_type, &media_subtype); res < 0)
        return Error(spa_strerror(res));
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw)
        return Error("the screen cast is not raw video");
    spa_video_info_raw info{};
    if (int res = spa_format_video_raw_parse(format, &info); res < 0)
        return Error(spa_strerror(res));
    // Read as a number: a peer may send a value outside the enumeration.
    uint32_t video_format;
    static_assert(sizeof(video_format) == sizeof(info.format));
    std::memcpy(&video_format, &info.format, sizeof(video_format));
    auto entry = frame_format_for(video_format);
    if (!entry)
        return Error::format("unexpected frame format {}", video_format_name(video_format));
    return CaptureFormat{info.modifier, info.size.width, info.size.height, entry->fourcc,
                         entry->pix_fmt};
}

namespace {

std::atomic<detail::BufferCounts*> g_counts{nullptr};

void count(std::atomic<uint64_t> detail::BufferCounts::*field) {
    if (auto* c = g_counts.load(std::memory_order_acquire))
        (c->*field).fetch_add(1);
}

// ===========================================================================
// The video stream on thread "capture"

// POD bytes in a growable buffer, kept as long as PipeWire may read them.
class PodBytes {
  public:
    template <typename Build>
    static PodBytes serialize(Build&& build) {
        PodBytes bytes;
        bytes.data_.resize(1024);
        for (;;) {
            spa_pod_builder b{};
            spa_pod_builder_init(&b, bytes.data_.data(), static_cast<uint32_t>(bytes.data_.size()));
            const spa_pod* pod = build(&b);
            if (pod != nullptr && b.state.offset <= bytes.data_.size()) {
                bytes.data_.resize(b.state.offset);
                return bytes;
            }
            if (bytes.data_.size() > (1u << 20)) {
                LOG_ERROR(kTarget, "screen cast: a stream parameter does not serialize");
                std::abort();
            }
            bytes.data_.resize(bytes.data_.size() * 2);
        }
    }
    static PodBytes copy(const spa_pod* pod) {
        PodBytes bytes;
        const auto* raw = reinterpret_cast<const uint8_t*>(pod);
        bytes.data_.assign(raw, raw + SPA_POD_SIZE(pod));
        return bytes;
    }
    const spa_pod* pod() const { return reinterpret_cast<const spa_pod*>(data_.data()); }

  private:
    std::vector<uint8_t> data_;
};

const spa_pod* build_enum_format(spa_pod_builder* b) {
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);

    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(b, kFrameFormats[0].spa_format);
    for (const auto& f : kFrameFormats)
        if (ffmpeg_maps(f))
            spa_pod_builder_id(b, f.spa_format);
    spa_pod_builder_pop(b, &choice);

    // Linear, or the compositor's implicit modifier (GNOME 42-45 offer only that one).
    // DONT_FIXATE survives the link only when both sides set it; without it PipeWire
    // decides the modifier itself, and a producer that picks from a list (GNOME 46+,
    // KDE, wlroots) is never asked and allocates a layout we would import wrongly.
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier,
                         SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_long(b, static_cast<int64_t>(kModLinear));
    spa_pod_builder_long(b, static_cast<int64_t>(kModLinear));
    spa_pod_builder_long(b, static_cast<int64_t>(kModInvalid));
    spa_pod_builder_pop(b, &choice);

    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(b, 1920, 1080);
    spa_pod_builder_rectangle(b, 1, 1);
    spa_pod_builder_rectangle(b, 16384, 16384);
    spa_pod_builder_pop(b, &choice);

    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(b, 60, 1);
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_fraction(b, 1000, 1);
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* build_buffers(spa_pod_builder* b) {
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(b, 6);
    spa_pod_builder_int(b, 4);
    spa_pod_builder_int(b, 16);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_int(b, 1 << SPA_DATA_DmaBuf);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

using StartSender = Sender<Result<CaptureFormat>>;

// A buffer the stream has added, told apart from a later one at the same address.
struct LiveBuffer {
    uint64_t generation = 0;
    bool held = false;  // dequeued by us and not yet queued back
};

struct StreamState {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    // on_state_changed
    std::shared_ptr<std::atomic<bool>> ended;
    bool paused = false;
    // on_param_changed
    bool reported = false;
    CaptureFormat last_format{};
    StartSender start;
    std::shared_ptr<std::atomic<bool>> changed;
    // on_process, on_add_buffer, on_remove_buffer
    LoopSender loop_sender;
    std::shared_ptr<LatestSlot> latest;
    std::unordered_map<pw_buffer*, LiveBuffer> live_buffers;
    uint64_t next_generation = 0;
    // on_loop_message
    LoopReceiver* receiver = nullptr;
    bool stopping = false;  // StopLoop seen: the slot, emptied by the stop, stays empty
    // The producer's node, read once before the link: what it offers and whether its port
    // already has a format (then PipeWire hands that on as it is).
    const spa_pod* enum_format = nullptr;  // ours
    int offers_seq = 0;
    bool node_seen = false;
    bool node_has_format = false;
    std::vector<PodBytes> offers;
    std::optional<Error> failure;  // ends the start
};

void queue_back(StreamState& s, pw_buffer* buffer) {
    auto it = s.live_buffers.find(buffer);
    if (it == s.live_buffers.end() || !it->second.held) {
        count(&detail::BufferCounts::double_queued);
        return;
    }
    it->second.held = false;
    count(&detail::BufferCounts::queued);
    pw_stream_queue_buffer(s.stream, buffer);
}

void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto& s = *static_cast<StreamState*>(data);
    if (state == PW_STREAM_STATE_ERROR)
        LOG_ERROR(kTarget, "screen cast: {}", error ? error : "");
    if (state == PW_STREAM_STATE_PAUSED && old == PW_STREAM_STATE_STREAMING) {
        s.paused = true;
        LOG_INFO(kTarget, "screen cast paused");
    }
    if (state == PW_STREAM_STATE_STREAMING && s.paused) {
        s.paused = false;
        LOG_INFO(kTarget, "screen cast resumed");
    }
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        s.ended->store(true);
        pw_main_loop_quit(s.loop);
    }
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto& s = *static_cast<StreamState*>(data);
    if (id != SPA_PARAM_Format || param == nullptr)
        return;
    // Still a list: the producer chooses one and announces it, and its fixated Format
    // follows. Only that one counts, so that the choice neither starts the recording on
    // a guess nor reads as a change.
    if (detail::modifier_undecided(param)) {
        LOG_DEBUG(kTarget, "screen cast: waiting for the producer to choose a modifier");
        return;
    }
    auto parsed = detail::capture_format_from_pod(param);
    if (!parsed) {
        (void)s.start.send(std::move(parsed).error());
        return;
    }
    const CaptureFormat& format = *parsed;
    if (!s.reported) {
        LOG_INFO(kTarget, "frames {}x{}, fourcc {}, modifier {:#x}", format.width, format.height,
                 fourcc_text(format.fourcc), format.modifier);
        (void)s.start.send(format);
    } else if (!(format == s.last_format)) {
        s.changed->store(true);
    }
    s.last_format = format;
    s.reported = true;

    PodBytes buffers = PodBytes::serialize(build_buffers);
    const spa_pod* params[] = {buffers.pod()};
    if (int res = pw_stream_update_params(s.stream, params, 1); res < 0)
        LOG_ERROR(kTarget, "screen cast buffers: {}", spa_strerror(res));
}

// Only DMA-BUF blocks. Their chunk size says nothing (PipeWire lets producers leave it 0),
// but a CORRUPTED chunk marks a buffer without a new picture (a cursor-only update or a
// failed copy).
bool acceptable(const spa_buffer* b) {
    if (b == nullptr || b->n_datas == 0)
        return false;
    for (uint32_t i = 0; i < b->n_datas; ++i) {
        const spa_data& d = b->datas[i];
        if (d.type != SPA_DATA_DmaBuf || d.chunk == nullptr ||
            (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            return false;
    }
    return true;
}

// The frame of an accepted buffer, with descriptors of its own; none when one cannot be had.
FrameHandle make_frame(StreamState& s, pw_buffer* buffer, uint64_t generation) {
    // A frame may outlive its buffer (a renegotiation or the end of the cast removes buffers
    // that the video thread still reads), so it carries descriptors of its own.
    std::vector<DmaBufPlane> planes;
    std::vector<UniqueFd> owned;
    planes.reserve(buffer->buffer->n_datas);
    owned.reserve(buffer->buffer->n_datas);
    for (uint32_t i = 0; i < buffer->buffer->n_datas; ++i) {
        const spa_data& d = buffer->buffer->datas[i];
        UniqueFd fd(::fcntl(static_cast<int>(d.fd), F_DUPFD_CLOEXEC, 0));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            LOG_DEBUG(kTarget, "screen cast: a frame was dropped: {}", std::strerror(errno));
            return nullptr;
        }
        planes.push_back(DmaBufPlane{
            fd.get(), d.chunk->offset, d.chunk->stride, uint64_t{d.mapoffset} + d.maxsize,
            DmaBufId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}});
        owned.push_back(std::move(fd));
    }
    return std::make_shared<const CapturedFrame>(std::move(planes), s.loop_sender, buffer,
                                                 generation, s.last_format.width,
                                                 s.last_format.height, std::move(owned));
}

// Takes every waiting buffer and publishes the newest picture among them; the older
// ones go back at once, so that a backlog never turns into a lasting delay.
void on_process(void* data) {
    auto& s = *static_cast<StreamState*>(data);
    pw_buffer* newest = nullptr;
    uint64_t newest_generation = 0;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream)) {
        count(&detail::BufferCounts::dequeued);
        auto live = s.live_buffers.find(buffer);
        if (live == s.live_buffers.end()) {
            // Never added: nothing to track it by, give it straight back.
            count(&detail::BufferCounts::queued);
            pw_stream_queue_buffer(s.stream, buffer);
            continue;
        }
        live->second.held = true;
        // The loop may still dispatch a frame in the iteration that handled StopLoop.
        if (s.stopping || !acceptable(buffer->buffer)) {
            queue_back(s, buffer);
            continue;
        }
        if (newest != nullptr)
            queue_back(s, newest);
        newest = buffer;
        newest_generation = live->second.generation;
    }
    if (newest == nullptr)
        return;
    FrameHandle frame = make_frame(s, newest, newest_generation);
    if (!frame) {
        queue_back(s, newest);
        return;
    }
    count(&detail::BufferCounts::published);
    std::lock_guard lock(s.latest->mutex);
    // The replaced frame goes out inside the lock; its release takes only the queue lock.
    s.latest->frame = std::move(frame);
}

void on_add_buffer(void* data, pw_buffer* buffer) {
    auto& s = *static_cast<StreamState*>(data);
    s.live_buffers[buffer] = LiveBuffer{++s.next_generation, false};
}

void on_remove_buffer(void* data, pw_buffer* buffer) {
    auto& s = *static_cast<StreamState*>(data);
    s.live_buffers.erase(buffer);
    std::lock_guard lock(s.latest->mutex);
    s.latest->frame.reset();
}

void on_loop_message(void* data, int, uint32_t) {
    auto& s = *static_cast<StreamState*>(data);
    s.receiver->drain([&](LoopMessage& m) {
        if (std::holds_alternative<StopLoop>(m)) {
            s.stopping = true;
            pw_main_loop_quit(s.loop);
            return;
        }
        auto& r = std::get<ReturnBuffer>(m);
        auto it = s.live_buffers.find(r.buffer);
        if (it == s.live_buffers.end() || it->second.generation != r.generation) {
            count(&detail::BufferCounts::dropped_removed);
            LOG_DEBUG(kTarget, "screen cast: a frame of a removed buffer was dropped");
            return;
        }
        queue_back(s, r.buffer);
    });
}

// After a stop: a frame published between the stop's emptying of the slot and
// its StopLoop would stay in the slot; it goes back like any other.
void hand_back_last_frame(StreamState& s) {
    FrameHandle last;
    {
        std::lock_guard lock(s.latest->mutex);
        last = std::move(s.latest->frame);
    }
    last.reset();
    on_loop_message(&s, s.receiver->read_fd(), SPA_IO_IN);
}

// The producer's node, read before the link: a producer whose offers have nothing in
// common with ours makes PipeWire fail the link ("no more input formats"), and the stream
// then either goes unconnected or waits in paused for good. Either way no format would
// ever come, so the start ends here at once with what was offered.
void on_node_info(void* data, const pw_node_info*) {
    static_cast<StreamState*>(data)->node_seen = true;
}

void on_node_param(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto& s = *static_cast<StreamState*>(data);
    if (param == nullptr)
        return;
    if (id == SPA_PARAM_EnumFormat)
        s.offers.push_back(PodBytes::copy(param));
    else if (id == SPA_PARAM_Format)
        s.node_has_format = true;
}

Error no_common_format(const StreamState& s) {
    std::string offered;
    for (const PodBytes& offer : s.offers)
        offered += (offered.empty() ? "" : ", ") + detail::describe_offer(offer.pod());
    return Error::format("no common format was found: the screen cast offers {}; morvish takes {}",
                         offered.empty() ? "nothing" : offered,
                         detail::describe_offer(s.enum_format));
}

void on_core_done(void* data, uint32_t id, int seq) {
    auto& s = *static_cast<StreamState*>(data);
    if (id != PW_ID_CORE || s.offers_seq == 0 || seq != s.offers_seq)
        return;
    s.offers_seq = 0;
    // Not read (no such node), or a port with a format already: PipeWire hands that one on
    // as it is, and the format handler judges it.
    if (!s.node_seen || s.node_has_format || s.reported)
        return;
    std::vector<const spa_pod*> offers;
    for (const PodBytes& offer : s.offers) offers.push_back(offer.pod());
    if (detail::offers_match(offers, s.enum_format))
        return;
    Error error = no_common_format(s);
    LOG_ERROR(kTarget, "screen cast: {}", error.to_string());
    s.failure = std::move(error);
    pw_main_loop_quit(s.loop);
}

const pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = on_node_info;
    e.param = on_node_param;
    return e;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_core_done;
    return e;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.add_buffer = on_add_buffer;
    e.remove_buffer = on_remove_buffer;
    e.process = on_process;
    return e;
}();

Error pipewire_error(int res) {
    return Error(spa_strerror(res));
}
Error pipewire_errno() {
    return Error(errno != 0 ? std::strerror(errno) : "Creation failed");
}

void init_pipewire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct CaptureShared {
    std::shared_ptr<LatestSlot> latest;
    std::shared_ptr<std::atomic<bool>> changed;
    std::shared_ptr<std::atomic<bool>> ended;
    LoopSender loop_sender;
};

// The PipeWire side of one screen cast, torn down in a fixed order.
struct PipeWireSide {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_source* channel_source = nullptr;
    spa_hook listener{};
    bool listening = false;
    pw_registry* registry = nullptr;
    pw_node* node = nullptr;  // the producer's
    spa_hook node_listener{};
    spa_hook core_listener{};
    bool core_listening = false;
    std::optional<PodBytes> enum_format;

    ~PipeWireSide() {
        if (node) {
            spa_hook_remove(&node_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
        }
        if (registry)
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        if (core_listening)
            spa_hook_remove(&core_listener);
        enum_format.reset();
        if (listening)
            spa_hook_remove(&listener);
        if (channel_source)
            pw_loop_destroy_source(pw_main_loop_get_loop(loop), channel_source);
        if (stream)
            pw_stream_destroy(stream);
        if (core)
            pw_core_disconnect(core);
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_main_loop_destroy(loop);
    }
};

Status run_stream(PortalSession& portal, CaptureShared& shared, LoopReceiver& receiver,
                  StartSender start) {
    init_pipewire();
    StreamState state;  // outlives every PipeWire object that calls into it
    PipeWireSide pw;
    {
        UniqueFd fd = std::move(portal.fd);
        errno = 0;
        pw.loop = pw_main_loop_new(nullptr);
        if (!pw.loop)
            return pipewire_errno();
        errno = 0;
        pw.context = pw_context_new(pw_main_loop_get_loop(pw.loop), nullptr, 0);
        if (!pw.context)
            return pipewire_errno();
        errno = 0;
        pw.core = pw_context_connect_fd(pw.context, fd.release(), nullptr, 0);
        if (!pw.core)
            return pipewire_errno();
    }
    errno = 0;
    pw.stream = pw_stream_new(pw.core, "morvish",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!pw.stream)
        return pipewire_errno();

    state.loop = pw.loop;
    state.stream = pw.stream;
    state.ended = shared.ended;
    state.start = std::move(start);
    state.changed = shared.changed;
    state.loop_sender = shared.loop_sender;
    state.latest = shared.latest;
    state.receiver = &receiver;

    pw.channel_source = pw_loop_add_io(pw_main_loop_get_loop(pw.loop), receiver.read_fd(),
                                       SPA_IO_IN, false, on_loop_message, &state);
    if (!pw.channel_source)
        return pipewire_errno();
    pw_stream_add_listener(pw.stream, &pw.listener, &kStreamEvents, &state);
    pw.listening = true;

    pw.enum_format = PodBytes::serialize(build_enum_format);
    state.enum_format = pw.enum_format->pod();
    // What the producer offers, known before the link can fail: the server answers the
    // sync after both reads and before anything that the stream's link brings.
    pw_core_add_listener(pw.core, &pw.core_listener, &kCoreEvents, &state);
    pw.core_listening = true;
    errno = 0;
    pw.registry = pw_core_get_registry(pw.core, PW_VERSION_REGISTRY, 0);
    if (!pw.registry)
        return pipewire_errno();
    errno = 0;
    pw.node = static_cast<pw_node*>(
        pw_registry_bind(pw.registry, portal.node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!pw.node)
        return pipewire_errno();
    pw_node_add_listener(pw.node, &pw.node_listener, &kNodeEvents, &state);
    pw_node_enum_params(pw.node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    pw_node_enum_params(pw.node, 0, SPA_PARAM_Format, 0, UINT32_MAX, nullptr);
    state.offers_seq = pw_core_sync(pw.core, PW_ID_CORE, 0);

    const spa_pod* params[] = {pw.enum_format->pod()};
    // Without DONT_RECONNECT a stream whose node goes away waits in paused for a
    // new link forever, and the end of the cast would never be noticed.
    auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DONT_RECONNECT);
    if (int res = pw_stream_connect(pw.stream, PW_DIRECTION_INPUT, portal.node, flags, params, 1);
        res < 0)
        return pipewire_error(res);

    pw_main_loop_run(pw.loop);
    if (state.stopping)
        hand_back_last_frame(state);
    if (state.failure)
        return std::move(*state.failure);
    return {};
}

// run_screen_cast: the portal exchange, then the stream until it ends or is stopped.
Status run_screen_cast(bool cursor, CaptureShared& shared, LoopReceiver& receiver,
                       StartSender start) {
    PortalSession portal = TRY(open_screen_cast(cursor, receiver.read_fd()));
    Status result = run_stream(portal, shared, receiver, std::move(start));
    close_portal_session(std::move(portal.portal), std::move(portal.session));
    return result;
}

void capture_thread(StartSender start, CaptureShared shared, LoopReceiver receiver, bool cursor) {
    pthread_setname_np(pthread_self(), "capture");
    Status result = run_screen_cast(cursor, shared, receiver, start);
    if (!result)
        (void)start.send(std::move(result).error());
}

}  // namespace

// ===========================================================================
// The handle

ScreenCapture& ScreenCapture::operator=(ScreenCapture&& other) noexcept {
    if (this != &other) {
        stop_screen_cast(*this);
        latest = std::move(other.latest);
        changed = std::move(other.changed);
        ended = std::move(other.ended);
        loop_sender = std::move(other.loop_sender);
        format = other.format;
        thread = std::move(other.thread);
    }
    return *this;
}

ScreenCapture::~ScreenCapture() {
    stop_screen_cast(*this);
}

FrameHandle ScreenCapture::latest_frame() const {
    return morvish::latest_frame(*this);
}

Result<ScreenCapture> start_screen_cast(bool cursor) {
    return start_screen_cast(cursor, kScreenCastStartTimeout);
}

Result<ScreenCapture> start_screen_cast(bool cursor, std::chrono::milliseconds start_timeout) {
    CaptureShared shared;
    shared.latest = std::make_shared<LatestSlot>();
    shared.changed = std::make_shared<std::atomic<bool>>(false);
    shared.ended = std::make_shared<std::atomic<bool>>(false);
    auto [loop_sender, loop_receiver] = TRY(make_loop_channel());
    shared.loop_sender = loop_sender;
    auto [start_sender, start_receiver] = make_channel<Result<CaptureFormat>>();

    ScreenCapture capture;
    try {
        capture.thread = std::thread(capture_thread, std::move(start_sender), shared,
                                     std::move(loop_receiver), cursor);
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    }
    capture.latest = shared.latest;
    capture.changed = shared.changed;
    capture.ended = shared.ended;
    capture.loop_sender = loop_sender;

    auto answer = start_receiver.recv_timeout(start_timeout);
    if (!answer)
        return std::move(answer).error().context("the screen cast did not start");
    if (!answer->ok())
        return std::move(*answer).error();
    capture.format = answer->value();
    return capture;
}

FrameHandle latest_frame(const ScreenCapture& capture) {
    if (!capture.latest)
        return nullptr;
    std::lock_guard lock(capture.latest->mutex);
    return capture.latest->frame;
}

void stop_screen_cast(ScreenCapture& capture) {
    if (capture.latest) {
        std::lock_guard lock(capture.latest->mutex);
        capture.latest->frame.reset();
    }
    capture.loop_sender.send(StopLoop{});
    if (capture.thread.joinable())
        capture.thread.join();
}

void detail::set_buffer_counts(BufferCounts* counts) {
    g_counts.store(counts, std::memory_order_release);
}

}  // namespace morvish
