#include "audio/capture_stream.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/buffers.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "audio/devices.hpp"
#include "audio/pipewire_connection.hpp"
#include "base/logging.hpp"
#include "base/ticks.hpp"

namespace morvish {
namespace {

constexpr const char* kCaptureTarget = "morvish::audio::capture";
constexpr const char* kLinuxTarget = "morvish::audio::capture::linux";
// Buffers asked of the stream: with PipeWire's default of two, a capture thread that is one
// cycle late loses a buffer; these carry it over 150 ms or more of delay.
constexpr size_t kCaptureBuffers = 8;
constexpr size_t kMaxBuffers = 32;  // the most a stream can be given

using namespace pipewire_glue;

}  // namespace

// ---- Stop wake-ups ----

namespace {

// A capture waits on its stop flag through an eventfd that wake_audio_captures writes, so a
// waiting capture costs no wake-ups of its own. Slots and their descriptors live as long as
// the process and are reused without a lock: a waker that races with a slot's reuse only
// wakes a capture whose own flag is clear, and that capture goes back to waiting.
struct StopSlot {
    std::atomic<const std::atomic<bool>*> flag{nullptr};
    std::atomic<int> fd{-1};
};
constexpr size_t kStopSlots = 16;
std::array<StopSlot, kStopSlots> stop_slots;

void drain_eventfd(int fd) {
    eventfd_t count = 0;
    (void)eventfd_read(fd, &count);
}

// A capture thread's slot for its whole life. Without one (all taken, or no eventfd) the
// capture looks at the flag every 10 ms instead.
class StopWait {
  public:
    explicit StopWait(const std::atomic<bool>& stop) {
        for (auto& slot : stop_slots) {
            const std::atomic<bool>* expected = nullptr;
            if (!slot.flag.compare_exchange_strong(expected, &stop))
                continue;
            if (slot.fd.load() < 0)
                slot.fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            if (slot.fd.load() < 0) {
                slot.flag.store(nullptr);
                return;
            }
            drain_eventfd(slot.fd.load());  // a late wake-up meant for the slot's last holder
            slot_ = &slot;
            return;
        }
    }
    ~StopWait() {
        if (slot_)
            slot_->flag.store(nullptr);
    }
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

    int fd() const { return slot_ ? slot_->fd.load() : -1; }

  private:
    StopSlot* slot_ = nullptr;
};

// With a wake-up in place, the timer is only a safety net for a flag set without one.
constexpr std::chrono::milliseconds kStopPoll{10};
constexpr std::chrono::milliseconds kStopSafetyPoll{250};

}  // namespace

void wake_audio_captures(const std::atomic<bool>& stop) {
    for (auto& slot : stop_slots) {
        if (slot.flag.load() != &stop)
            continue;
        if (int fd = slot.fd.load(); fd >= 0)
            (void)eventfd_write(fd, 1);
    }
}

// ---- Capture ----

namespace {

struct CaptureHandlers {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    const std::vector<uint8_t>* buffers = nullptr;  // the Buffers parameter
    std::optional<std::string> error;
    ProcessingState processing;
};

void on_audio_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* h = static_cast<CaptureHandlers*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        h->error = error ? error : "stream error";
        pw_main_loop_quit(h->loop);
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        pw_main_loop_quit(h->loop);
    }
}

// Once a format is agreed, asks for more buffers than PipeWire's default. A failure leaves
// the default in place, which still records.
void on_audio_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* h = static_cast<CaptureHandlers*>(data);
    if (id != SPA_PARAM_Format || !param || !h->buffers)
        return;
    const spa_pod* params[] = {reinterpret_cast<const spa_pod*>(h->buffers->data())};
    pw_stream_update_params(h->stream, params, 1);
}

std::optional<StreamTiming> stream_timing(pw_stream* stream) {
    pw_time time{};
    if (pw_stream_get_time_n(stream, &time, sizeof(time)) < 0)
        return std::nullopt;
    return StreamTiming{time.now, time.delay, time.rate.num, time.rate.denom};
}

// The samples of one buffer: the first block's chunk, never read past its mapped size.
struct BufferSamples {
    const float* samples = nullptr;
    size_t frames = 0;
};

BufferSamples buffer_samples(const pw_buffer* buffer) {
    const spa_buffer* buf = buffer->buffer;
    if (buf->n_datas == 0 || !buf->datas[0].data || !buf->datas[0].chunk)
        return {};
    const spa_data& d = buf->datas[0];
    // A chunk normally starts at the block's beginning; one that does not is read where it
    // lies.
    uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    return {reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset), size / 8};
}

// Runs on the connection's data thread (made by this capture thread, and named after it) in
// the graph's cycle: handing each buffer on to the capture thread's loop would cost a second
// wake-up per cycle. It touches only the processing state, which nothing else uses while the
// stream runs, and the ring under its lock, held by the mix for one block's copy at most.
// Takes every buffer that is waiting, not only one: when this thread was late for a cycle
// or two, the older buffers are still here, and the stream's timing belongs to the newest.
// The newest ends where the timing says; the ones before it lie back to back before it.
void on_audio_process(void* data) {
    auto* h = static_cast<CaptureHandlers*>(data);
    std::array<pw_buffer*, kMaxBuffers> waiting{};
    size_t count = 0;
    while (count < waiting.size()) {
        pw_buffer* b = pw_stream_dequeue_buffer(h->stream);
        if (!b)
            break;
        waiting[count++] = b;
    }
    if (count == 0)
        return;
    const auto timing = stream_timing(h->stream);
    const int64_t clock_now = monotonic_ticks();
    std::array<BufferSamples, kMaxBuffers> parts{};
    int64_t later = 0;  // frames in the buffers after the current one
    for (size_t i = 0; i < count; ++i) {
        parts[i] = buffer_samples(waiting[i]);
        later += int64_t(parts[i].frames);
    }
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].frames > 0) {
            int64_t t = capture_instant(timing, later, clock_now);
            process_samples(h->processing, parts[i].samples, parts[i].frames, t);
            later -= int64_t(parts[i].frames);
        }
        pw_stream_queue_buffer(h->stream, waiting[i]);
    }
}

struct StopCheck {
    pw_main_loop* loop;
    const std::atomic<bool>* stop;
};

void check_stop(void* data, uint64_t) {
    auto* c = static_cast<StopCheck*>(data);
    if (c->stop->load())
        pw_main_loop_quit(c->loop);
}

void on_stop_event(void* data, int fd, uint32_t) {
    drain_eventfd(fd);
    check_stop(data, 0);
}

std::vector<uint8_t> buffers_bytes() {
    uint8_t buffer[256];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(int(kCaptureBuffers), int(kCaptureBuffers), int(kMaxBuffers))));
    const auto* bytes = reinterpret_cast<const uint8_t*>(pod);
    return {bytes, bytes + SPA_POD_SIZE(pod)};
}

std::vector<uint8_t> enum_format_bytes() {
    uint8_t buffer[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32_LE;
    info.flags = 0;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* pod = spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pod);
    return {bytes, bytes + SPA_POD_SIZE(pod)};
}

int no_op(spa_loop*, bool, uint32_t, const void*, size_t, void*) {
    return 0;
}

// Everything of one attempt; torn down in the order the capture needs (timer first, loop
// last), also when the attempt failed half-way.
class Attempt {
  public:
    ~Attempt() {
        if (stream_) {
            // The process handler runs on the data thread: stop the stream, then let a call
            // in progress return before the state it uses goes.
            pw_stream_disconnect(stream_.get());
            if (pw_data_loop* data = pw_context_get_data_loop(conn_.context.get()))
                pw_data_loop_invoke(data, no_op, 0, nullptr, 0, true, nullptr);
        }
        if (timer_)
            pw_loop_destroy_source(pw_main_loop_get_loop(conn_.loop.get()), timer_);
        if (wake_)
            pw_loop_destroy_source(pw_main_loop_get_loop(conn_.loop.get()), wake_);
        format_.clear();
        buffers_.clear();
        if (listening_)
            spa_hook_remove(&listener_);
        handlers_.reset();
        stream_.reset();
        device_text_.clear();
    }

    Status run(const SourceKind& kind, const SharedSourceRing& ring, int64_t audio_start,
               const std::atomic<bool>& stop, int stop_fd, const CaptureOptions& options);

  private:
    Connection conn_;
    std::string stream_name_;
    std::string device_text_;
    StreamPtr stream_;
    std::unique_ptr<CaptureHandlers> handlers_;
    spa_hook listener_{};
    bool listening_ = false;
    std::vector<uint8_t> format_;
    std::vector<uint8_t> buffers_;
    StopCheck stop_check_{};
    spa_source* timer_ = nullptr;
    spa_source* wake_ = nullptr;  // the stop flag's eventfd, not owned
};

Status Attempt::run(const SourceKind& kind, const SharedSourceRing& ring, int64_t audio_start,
                    const std::atomic<bool>& stop, int stop_fd, const CaptureOptions& options) {
    stream_name_ = kind.is_system() ? "system audio" : "microphone";
    TRY(connect_daemon(conn_).context(stream_name_));
    pw_main_loop* loop = conn_.loop.get();
    // The stop check comes first: the device listing below runs this loop too, and a stop
    // must reach it there as well.
    stop_check_ = {loop, &stop};
    pw_loop* l = pw_main_loop_get_loop(loop);
    errno = 0;
    timer_ = pw_loop_add_timer(l, check_stop, &stop_check_);
    if (!timer_)
        return creation_error().context(stream_name_);
    auto poll_every = kStopPoll;
    if (stop_fd >= 0) {
        errno = 0;
        wake_ = pw_loop_add_io(l, stop_fd, SPA_IO_IN, false, on_stop_event, &stop_check_);
        if (wake_)
            poll_every = kStopSafetyPoll;
    }
    timespec period{0, long(std::chrono::nanoseconds(poll_every).count())};
    int res = pw_loop_update_timer(l, timer_, &period, &period, false);
    if (res < 0)
        return result_error(res).context(stream_name_);

    PropertiesPtr props(pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                          "Capture", PW_KEY_APP_NAME, "morvish", nullptr));
    if (!props)
        return creation_error().context(stream_name_);
    device_text_ = "the default device";
    if (kind.is_system()) {
        pw_properties_set(props.get(), PW_KEY_STREAM_CAPTURE_SINK, "true");
        device_text_ = "the default output device";
    } else if (!kind.mic()->device.empty()) {
        auto listed = list_audio_devices(loop, conn_.core.get());
        if (!listed && stop.load())
            return {};  // stopped while listing: no failure of the source
        const auto devices = TRY(std::move(listed).context(stream_name_));
        const AudioDevice* device = find_capture_device(devices, kind.mic()->device);
        if (!device) {
            return Error::format("no capture device with \"{}\" in its name", kind.mic()->device)
                .context(stream_name_);
        }
        pw_properties_set(props.get(), PW_KEY_TARGET_OBJECT, device->name.c_str());
        // The chosen device or none: WirePlumber would move the stream to the default input
        // when the device goes, and keep it there once the device is back. Not moved, the
        // stream ends with the device (WirePlumber destroys its node) and a later attempt
        // finds the device again.
        pw_properties_set(props.get(), PW_KEY_NODE_DONT_RECONNECT, "true");
        device_text_ = device->description;
    }

    errno = 0;
    stream_.reset(pw_stream_new(conn_.core.get(), stream_name_.c_str(), props.release()));
    if (!stream_)
        return creation_error().context(stream_name_);

    handlers_ = std::make_unique<CaptureHandlers>();
    handlers_->loop = loop;
    handlers_->stream = stream_.get();
    handlers_->processing.ring = ring;
    handlers_->processing.audio_start = audio_start;
    if (options.on_buffer)
        handlers_->processing.observer = &options.on_buffer;
    handlers_->processing.denoiser =
        TRY(make_denoiser(kind, options.suppressors).context(stream_name_));

    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = on_audio_state_changed;
        e.process = on_audio_process;
        e.param_changed = on_audio_param_changed;
        return e;
    }();
    pw_stream_add_listener(stream_.get(), &listener_, &events, handlers_.get());
    listening_ = true;

    format_ = enum_format_bytes();
    buffers_ = buffers_bytes();
    handlers_->buffers = &buffers_;
    const spa_pod* params[] = {reinterpret_cast<const spa_pod*>(format_.data())};
    res = pw_stream_connect(
        stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (res < 0)
        return result_error(res).context(stream_name_);

    LOG_INFO(kLinuxTarget, "{}: recording {}", stream_name_, device_text_);

    pw_main_loop_run(loop);
    if (handlers_->error)
        return Error(*handlers_->error).context(stream_name_);
    return {};
}

// Waits up to `wait`, less once the stop flag is set: woken through the stop flag's eventfd
// when there is one, else looking at the flag every 10 ms.
void retry_wait(const std::atomic<bool>& stop, int stop_fd, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    const auto step = stop_fd >= 0 ? kStopSafetyPoll : kStopPoll;
    while (!stop.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        const auto nap = std::min(left, step);
        if (stop_fd >= 0) {
            pollfd p{stop_fd, POLLIN, 0};
            if (poll(&p, 1, int(nap.count())) > 0)
                drain_eventfd(stop_fd);
        } else {
            timespec ts{0, long(std::chrono::nanoseconds(nap).count())};
            nanosleep(&ts, nullptr);
        }
    }
}

}  // namespace

void capture_audio(const SourceKind& kind, const SharedSourceRing& ring, int64_t audio_start,
                   const std::atomic<bool>& stop, const CaptureOptions& options) {
    init_pipewire();
    std::string last_warning;
    const StopWait stop_wait(stop);
    while (!stop.load()) {
        Status outcome = [&] {
            Attempt attempt;
            return attempt.run(kind, ring, audio_start, stop, stop_wait.fd(), options);
        }();
        if (!outcome) {
            std::string text = outcome.error().to_string();
            if (text != last_warning) {
                LOG_WARN(kCaptureTarget, "{}", text);
                last_warning = std::move(text);
            }
            retry_wait(stop, stop_wait.fd(), options.retry_wait);
        }
    }
}

void audio_capture_thread(SourceKind kind, SharedSourceRing ring, int64_t audio_start,
                          StopFlag stop) {
    pthread_setname_np(pthread_self(), "audio capture");
    capture_audio(kind, ring, audio_start, *stop);
    stop.reset();
}

}  // namespace morvish
