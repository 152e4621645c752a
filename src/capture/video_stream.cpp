#include "capture/video_stream.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

#include "base/channel.hpp"
#include "base/logging.hpp"
#include "capture/portal_session.hpp"
#include "config/config.hpp"
#include "media/pipewire_init.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::linux::capture";

using detail::CaptureShared;
using detail::StartSender;

}  // namespace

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
                             pw_buffer* buffer, uint64_t generation, const CaptureFormat& format,
                             std::vector<UniqueFd> owned)
    : planes_(std::move(planes)),
      loop_sender_(std::move(loop_sender)),
      buffer_(buffer),
      generation_(generation),
      format_(format),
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
    std::shared_ptr<std::atomic<bool>> format_changed;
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
    std::optional<Error> failure;        // ends the start
    spa_source** quit_source = nullptr;  // the quit watch of the start, until the first report
};

void stop_watching_quit(StreamState& s) {
    if (s.quit_source && *s.quit_source) {
        pw_loop_destroy_source(pw_main_loop_get_loop(s.loop), *s.quit_source);
        *s.quit_source = nullptr;
    }
}

void on_quit(void* data, int, uint32_t) {
    auto& s = *static_cast<StreamState*>(data);
    stop_watching_quit(s);
    if (s.reported)
        return;
    s.failure = Error(kStartAbandonedText);
    pw_main_loop_quit(s.loop);
}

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
        stop_watching_quit(s);
        (void)s.start.send(format);
    } else if (!(format == s.last_format)) {
        s.format_changed->store(true);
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
                                                 generation, s.last_format, std::move(owned));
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

// The PipeWire side of one screen cast, torn down in a fixed order.
struct PipeWireSide {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_source* channel_source = nullptr;
    spa_source* quit_source = nullptr;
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
        if (quit_source)
            pw_loop_destroy_source(pw_main_loop_get_loop(loop), quit_source);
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
                  StartSender start, const CancelHandle& quit) {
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
    state.format_changed = shared.format_changed;
    state.loop_sender = shared.loop_sender;
    state.latest = shared.latest;
    state.receiver = &receiver;

    pw.channel_source = pw_loop_add_io(pw_main_loop_get_loop(pw.loop), receiver.read_fd(),
                                       SPA_IO_IN, false, on_loop_message, &state);
    if (!pw.channel_source)
        return pipewire_errno();
    pw_stream_add_listener(pw.stream, &pw.listener, &kStreamEvents, &state);
    pw.listening = true;
    if (quit) {
        // Until the first format is reported, a quit ends the start at once; the watch goes
        // with the report, as the recording's own stop takes over from there.
        pw.quit_source = pw_loop_add_io(pw_main_loop_get_loop(pw.loop), quit->fd(), SPA_IO_IN,
                                        false, on_quit, &state);
        if (!pw.quit_source)
            return pipewire_errno();
        state.quit_source = &pw.quit_source;
    }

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
                       StartSender start, const CancelHandle& quit) {
    if (is_cancelled(quit))
        return Error(kStartAbandonedText);
    PortalSession portal =
        TRY(open_screen_cast(cursor, PortalCancel{receiver.read_fd(), cancel_fd(quit)}));
    Status result = run_stream(portal, shared, receiver, std::move(start), quit);
    close_portal_session(std::move(portal.portal), std::move(portal.session));
    return result;
}

}  // namespace

void detail::capture_thread(detail::StartSender start, detail::CaptureShared shared,
                            LoopReceiver receiver, bool cursor, CancelHandle quit) {
    pthread_setname_np(pthread_self(), "capture");
    Status result = run_screen_cast(cursor, shared, receiver, start, quit);
    if (!result)
        (void)start.send(std::move(result).error());
}

void detail::set_buffer_counts(BufferCounts* counts) {
    g_counts.store(counts, std::memory_order_release);
}

}  // namespace morvish
