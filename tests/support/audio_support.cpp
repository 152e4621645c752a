/*
 * Builds test helpers around spdlog, PipeWire and source rings. LogRecorder swaps in a default
 * logger whose sink stores every line and puts the previous logger back when it is destroyed.
 * PwClient owns a thread loop, a context and a core connection, and does its calls under the loop
 * lock. Its one output stream (Player) renders audio in the realtime process callback, steered
 * through atomics that play_tone or start_tone_source set from the test thread. copy_ring takes a
 * snapshot of a stereo interleaved ring, and the two scanners search that snapshot, where pos is
 * the frame index of its first sample.
 */
#include "audio_support.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace morvish::test {

// ---- LogRecorder ----

class LogRecorder::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // base_sink holds mutex_ while it calls sink_it_, so taking the copy under the same mutex
    // never sees a line half appended.
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    // err, warn and info map to their names; every other level, critical included, is recorded as
    // DEBUG.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        LogLine line;
        switch (msg.level) {
            case spdlog::level::err:
                line.level = "ERROR";
                break;
            case spdlog::level::warn:
                line.level = "WARN";
                break;
            case spdlog::level::info:
                line.level = "INFO";
                break;
            default:
                line.level = "DEBUG";
                break;
        }
        // The file name is empty when the log call carried no source location.
        line.target = msg.source.filename ? msg.source.filename : "";
        line.text.assign(msg.payload.data(), msg.payload.size());
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

// The previous logger is kept so the destructor can restore it; the info level drops debug and
// trace lines before they reach the sink.
LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("morvish-test", sink_);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

LogRecorder::~LogRecorder() {
    spdlog::set_default_logger(previous_);
}

std::vector<LogLine> LogRecorder::lines() const {
    return sink_->lines();
}

// An empty target matches lines from any file.
std::vector<std::string> LogRecorder::texts(const std::string& level,
                                            const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        if (l.level == level && (target.empty() || l.target == target))
            out.push_back(l.text);
    }
    return out;
}

// ---- PwClient ----

struct PwClient::Player {
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // The test thread stores a request and the data thread takes it with exchange, so each request
    // starts one tone.
    std::atomic<int64_t> request{0};     // frames of tone asked for
    // A value of 0 means the start of the tone is not yet known; play_tone polls until it is no
    // longer 0.
    std::atomic<int64_t> started_at{0};  // instant of the tone's first frame, once known
    int64_t left = 0;                    // data thread only
    int64_t index = 0;
    // amplitude and hz are the data thread's copies for the tone now playing, while next_amplitude
    // and next_hz wait for the next request.
    float amplitude = 0.5f;
    double hz = 1000.0;
    std::atomic<float> next_amplitude{0.5f};
    std::atomic<double> next_hz{1000.0};
};

namespace {

// Fills one dequeued buffer with interleaved stereo F32 frames: the tone while frames of it
// remain, and silence after that.
void on_player_process(void* data) {
    auto* p = static_cast<PwClient::Player*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
    if (!b)
        return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    if (!out) {
        pw_stream_queue_buffer(p->stream, b);
        return;
    }
    // One frame takes 8 bytes, two channels of 4 bytes each. A maxsize of 8192 gives 1024 frames,
    // and a smaller requested count of 512 cuts that to 512.
    uint64_t frames = d.maxsize / 8;
    if (b->requested > 0 && b->requested < frames)
        frames = b->requested;
    // A new request restarts the tone from index 0, even when an earlier tone is still playing.
    if (int64_t req = p->request.exchange(0); req > 0) {
        pw_time t{};
        pw_stream_get_time_n(p->stream, &t, sizeof(t));
        // This converts the stream delay from rate units into 100 ns ticks. A delay of 1024 at
        // rate 1/48000 gives 1024·10,000,000/48000 = 213333 ticks. t.now is in nanoseconds, so
        // dividing it by 100 puts it in the same unit.
        int64_t delay =
            t.rate.denom ? t.delay * int64_t(t.rate.num) * 10'000'000 / int64_t(t.rate.denom) : 0;
        p->left = req;
        p->index = 0;
        p->amplitude = p->next_amplitude.load();
        p->hz = p->next_hz.load();
        p->started_at.store(t.now / 100 + delay);
    }
    for (uint64_t i = 0; i < frames; ++i) {
        float v = 0.0f;
        if (p->left > 0) {
            // The phase comes from the frame index, so the sine stays continuous across buffers;
            // 48000 is the rate the stream was connected at.
            v = p->amplitude * std::sin(2.0 * M_PI * p->hz * double(p->index) / 48000.0);
            ++p->index;
            --p->left;
        }
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    // The chunk tells the daemon how many bytes of the buffer are valid.
    d.chunk->offset = 0;
    d.chunk->stride = 8;
    d.chunk->size = uint32_t(frames * 8);
    pw_stream_queue_buffer(p->stream, b);
}

}  // namespace

// The loop thread is running before the connect, so the connect is done under the loop lock. core_
// stays null if the connect fails, and every other method checks for that.
PwClient::PwClient() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("audio-test", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    pw_thread_loop_unlock(loop_);
}

// Under the lock, the stream's listener is removed before its stream is destroyed, then the node
// proxies and the core go. The loop is stopped before the context and the loop are destroyed.
PwClient::~PwClient() {
    pw_thread_loop_lock(loop_);
    if (player_) {
        spa_hook_remove(&player_->listener);
        pw_stream_destroy(player_->stream);
    }
    for (auto* n : nodes_) pw_proxy_destroy(n);
    if (core_)
        pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

// The properties are freed right after the create call. The proxy is kept in nodes_, so the node
// lasts until the destructor.
bool PwClient::create_node(const std::map<std::string, std::string>& props) {
    if (!core_)
        return false;
    pw_thread_loop_lock(loop_);
    pw_properties* p = pw_properties_new(nullptr, nullptr);
    for (const auto& [k, v] : props) pw_properties_set(p, k.c_str(), v.c_str());
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &p->dict, 0));
    pw_properties_free(p);
    if (proxy)
        nodes_.push_back(proxy);
    pw_thread_loop_unlock(loop_);
    return proxy != nullptr;
}

namespace {
// Shared between sync() and the done callback, which runs on the loop thread.
struct SyncWait {
    pw_thread_loop* loop;
    int seq;
    bool done = false;
};
// Only the core's done event carrying the sequence number that pw_core_sync returned ends the
// wait.
void on_sync_done(void* data, uint32_t id, int seq) {
    auto* w = static_cast<SyncWait*>(data);
    if (id == PW_ID_CORE && seq == w->seq) {
        w->done = true;
        pw_thread_loop_signal(w->loop, false);
    }
}
}  // namespace

// Holding the loop lock stops the loop thread from handling done before wait.seq is set.
// pw_thread_loop_wait releases the lock while it sleeps, so the callback can then run.
void PwClient::sync() {
    if (!core_)
        return;
    // The hook keeps a pointer to this table, so it is static and outlives every listener.
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = on_sync_done;
        return e;
    }();
    pw_thread_loop_lock(loop_);
    SyncWait wait{loop_, 0};
    spa_hook hook{};
    pw_core_add_listener(core_, &hook, &events, &wait);
    wait.seq = pw_core_sync(core_, PW_ID_CORE, 0);
    while (!wait.done) pw_thread_loop_wait(loop_);
    spa_hook_remove(&hook);
    pw_thread_loop_unlock(loop_);
}

// The latency of 1024/48000 asks for cycles of 1024 frames.
bool PwClient::start_player(const std::string& target) {
    return start_stream(pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                          "Playback", PW_KEY_TARGET_OBJECT, target.c_str(),
                                          PW_KEY_NODE_LATENCY, "1024/48000", nullptr),
                        "morvish test tone");
}

bool PwClient::start_tone_source(const std::string& name, const std::string& description,
                                 double hz) {
    // A stream of the source class is a node that captures link to, as a loopback's source
    // side is; the suspend time-out of 0 keeps WirePlumber's suspend timers off it.
    if (!start_stream(
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source",
                              PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
                              description.c_str(), PW_KEY_NODE_LATENCY, "1024/48000",
                              "session.suspend-timeout-seconds", "0", nullptr),
            description))
        return false;
    // It plays once a capture links to it: no wait for its first frame here.
    player_->next_hz.store(hz);
    // A request this large is counted down one frame at a time, so the tone does not run out while
    // the client lives.
    player_->request.store(std::numeric_limits<int64_t>::max());
    return true;
}

// The properties are always taken: they are freed on the refusal path and given to pw_stream_new
// otherwise. A second stream on the same client is refused.
bool PwClient::start_stream(pw_properties* props, const std::string& stream_name) {
    if (!core_ || player_) {
        pw_properties_free(props);
        return false;
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = on_player_process;
        return e;
    }();
    pw_thread_loop_lock(loop_);
    player_ = std::make_unique<Player>();
    player_->stream = pw_stream_new(core_, stream_name.c_str(), props);
    pw_stream_add_listener(player_->stream, &player_->listener, &events, player_.get());
    // The builder writes the EnumFormat pod into this stack buffer, which only has to live through
    // pw_stream_connect.
    uint8_t buffer[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32_LE;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    // Stereo F32 at 48000 matches the 8-byte frames and the 48000 that on_player_process assumes.
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // MAP_BUFFERS makes d.data a usable pointer, and RT_PROCESS runs on_player_process on the data
    // thread.
    int res = pw_stream_connect(
        player_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    pw_thread_loop_unlock(loop_);
    return res >= 0;
}

// next_amplitude and next_hz are stored before request, so the data thread sees them once it takes
// the request. started_at is cleared first so an older instant is not returned. On timeout the
// request stays pending and may still play later.
std::optional<int64_t> PwClient::play_tone(int64_t frames, float amplitude, int timeout_ms,
                                           double hz) {
    if (!player_)
        return std::nullopt;
    player_->started_at.store(0);
    player_->next_amplitude.store(amplitude);
    player_->next_hz.store(hz);
    player_->request.store(frames);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (int64_t t = player_->started_at.load(); t != 0)
            return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// ---- Rings ----

RingCopy copy_ring(const SharedSourceRing& ring) {
    // The ring's mutex keeps pos and samples consistent with each other.
    std::lock_guard lock(ring->mutex);
    return {ring->ring.pos, ring->ring.samples.to_vector()};
}

// A search starts at k = from − pos, clamped to 0. With pos 1000 and from 1200, k starts at 200,
// and the result pos + k is again a frame index.
std::optional<int64_t> first_loud_frame(const RingCopy& ring, int64_t from, float level) {
    int64_t frames = int64_t(ring.samples.size() / 2);
    for (int64_t k = std::max<int64_t>(0, from - ring.pos); k < frames; ++k) {
        if (std::fabs(ring.samples[2 * k]) > level || std::fabs(ring.samples[2 * k + 1]) > level)
            return ring.pos + k;
    }
    return std::nullopt;
}

// run counts consecutive frames whose samples both equal exactly 0.0f. When it reaches frames at
// index k, the run began at k − frames + 1; for frames 3 and silence at k = 5, 6, 7 the result is
// pos + 5.
std::optional<int64_t> first_silent_run(const RingCopy& ring, int64_t from, int64_t frames) {
    int64_t total = int64_t(ring.samples.size() / 2);
    int64_t run = 0;
    for (int64_t k = std::max<int64_t>(0, from - ring.pos); k < total; ++k) {
        bool silent = ring.samples[2 * k] == 0.0f && ring.samples[2 * k + 1] == 0.0f;
        run = silent ? run + 1 : 0;
        if (run == frames)
            return ring.pos + k - frames + 1;
    }
    return std::nullopt;
}

}  // namespace morvish::test
