/*
 * Starts a recording as worker threads that share one packet store, stop flag, display-changed
 * flag and failure slot. The video side is started first, then the audio sources and tracks. The
 * store is built next from the encoders' codec parameters, and only after that are the video,
 * audio capture and audio mix threads spawned. Each thread runs through spawn_worker, which sets a
 * shared flag once the body and what it captured are gone; pipeline_failure reads those flags and
 * the failure slot. stop_recorder sets the stop flag, wakes the audio captures and joins every
 * thread before dropping the shared state. Both the destructor and move assignment go through it.
 */
#include "record/recorder.hpp"

#include <pthread.h>

#include <system_error>

#include "audio/capture_stream.hpp"
#include "audio/mix.hpp"
#include "audio/sources.hpp"
#include "media/ff_status.hpp"
#include "media/packet_store.hpp"
#include "record/filter_graph.hpp"

namespace morvish {

namespace {

// Reported by pipeline_failure when a thread has finished without leaving a failure text.
constexpr const char* kThreadEnded = "a recording thread has ended";

// Thread names are at most 15 bytes on Linux.
void name_this_thread(const std::string& name) {
    // substr counts bytes, so only the first 15 bytes of a longer name are kept; "audio capture"
    // (13 bytes) fits whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// build_store reads encoder_context while the pipeline is still held here, before any thread is
// spawned. run then moves the pipeline into video_thread, which owns it from there on.
class GpuVideoSide final : public VideoSide {
  public:
    explicit GpuVideoSide(VideoPipeline pipeline) : pipeline_(std::move(pipeline)) {}
    const AVCodecContext* encoder_context() const override {
        return pipeline_.encoder.context.get();
    }
    void run(std::shared_ptr<PacketStore> store, StopFlag stop, StopFlag display_changed,
             std::shared_ptr<FailureSlot> failure, int64_t start, uint32_t fps) override {
        video_thread(std::move(pipeline_), std::move(store), std::move(stop),
                     std::move(display_changed), std::move(failure), start, fps);
    }

  private:
    VideoPipeline pipeline_;
};

Result<std::shared_ptr<PacketStore>> build_store(const Config& config, const VideoSide& video,
                                                 const std::vector<AudioTrack>& tracks) {
    // The store has one video ring and one ring per track, in track order. The first encoder whose
    // parameters cannot be read fails the whole store.
    ff::EncoderParameters vp = TRY(ff::codec_parameters_from_encoder(video.encoder_context()));
    StreamRing video_ring = new_video_ring(std::move(vp.parameters), vp.time_base, config);
    std::vector<StreamRing> audio_rings;
    for (const auto& track : tracks) {
        ff::EncoderParameters ap =
            TRY(ff::codec_parameters_from_encoder(track.encoder.context.get()));
        audio_rings.push_back(new_audio_ring(std::move(ap.parameters), ap.time_base, config));
    }
    return std::make_shared<PacketStore>(std::move(audio_rings), std::move(video_ring));
}

}  // namespace

Result<WorkerThread> spawn_worker(std::string name, std::function<void()> body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([name, finished, body = std::move(body)]() mutable {
            name_this_thread(name);
            try {
                body();
            } catch (...) {
                // Ends only this thread; the controller sees it as a finished worker.
            }
            // Stored with release order after the body is dropped, so a thread seen as finished no
            // longer holds anything the body captured.
            body = nullptr;  // what the body held goes before the thread counts as ended
            finished->store(true, std::memory_order_release);
        });
        return WorkerThread{std::move(name), std::move(t), std::move(finished)};
    } catch (const std::system_error& e) {
        // std::thread throws system_error when no thread can be created. The error is turned into
        // its message plus the numeric code.
        return Error(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
    }
}

Result<std::unique_ptr<VideoSide>> start_gpu_video_side(const Config& config,
                                                        const CancelHandle& quit) {
    VideoPipeline pipeline = TRY(start_video_pipeline(config, quit));
    return std::unique_ptr<VideoSide>(std::make_unique<GpuVideoSide>(std::move(pipeline)));
}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        // This recorder's own threads are stopped and joined before its fields are overwritten.
        stop_recorder(*this);
        threads = std::move(other.threads);
        store = std::move(other.store);
        stop = std::move(other.stop);
        display_changed = std::move(other.display_changed);
        failure = std::move(other.failure);
        start = other.start;
    }
    return *this;
}

Recorder::~Recorder() {
    // With no stop flag (never started, or moved from), this only joins whatever threads are held
    // and clears the rest.
    stop_recorder(*this);
}

int64_t audio_start_instant(int64_t start, uint32_t fps) {
    // Audio starts one frame before video, in the 10,000,000-per-second ticks. At 30 fps,
    // 10,000,000 / 30 truncates to 333,333, so audio_start is start − 333,333; at 60 fps it is
    // start − 166,666.
    return start - static_cast<int64_t>(10'000'000u / fps);
}

Result<Recorder> start_pipeline(const Config& config, const CancelHandle& quit) {
    return start_pipeline_with(
        config, [quit](const Config& c) { return start_gpu_video_side(c, quit); }, quit);
}

Result<Recorder> start_pipeline_with(const Config& config, const VideoSideStarter& start_video,
                                     const CancelHandle& quit) {
    // Declared first so that a failure below releases the audio parts before the video side.
    std::unique_ptr<VideoSide> video = TRY(start_video(config));
    // The video side is released as `video` leaves scope.
    if (is_cancelled(quit))
        return Error(kStartAbandonedText);
    // Taken after the video side is up, so video setup time is not part of the recording. Both the
    // frame slots and the audio start count from here.
    int64_t start = monotonic_ticks();
    std::vector<AudioSource> sources = make_audio_sources(config.audio);
    std::vector<AudioTrack> tracks = TRY(make_audio_tracks(sources, config.audio));
    std::shared_ptr<PacketStore> store = TRY(build_store(config, *video, tracks));
    if (is_cancelled(quit))
        return Error(kStartAbandonedText);

    Recorder recorder;
    recorder.store = store;
    recorder.stop = std::make_shared<std::atomic<bool>>(false);
    recorder.display_changed = std::make_shared<std::atomic<bool>>(false);
    recorder.failure = std::make_shared<FailureSlot>();
    recorder.start = start;
    uint32_t fps = config.video.fps;
    int64_t audio_start = audio_start_instant(start, fps);

    // std::function needs a copyable body, so the unique_ptr becomes a shared_ptr. side.reset()
    // drops the video side inside the thread, before spawn_worker marks it finished.
    auto video_body = [side = std::shared_ptr<VideoSide>(std::move(video)), store,
                       stop = recorder.stop, changed = recorder.display_changed,
                       failure = recorder.failure, start, fps]() mutable {
        side->run(std::move(store), std::move(stop), std::move(changed), std::move(failure), start,
                  fps);
        side.reset();
    };
    // On failure, the recorder goes out of scope with no threads; its destructor only clears the
    // shared state.
    WorkerThread video_thread_handle = TRY(spawn_worker("video", std::move(video_body)));
    recorder.threads.push_back(std::move(video_thread_handle));

    // Capture threads are kept aside until every thread has started. On a later failure, they are
    // detached rather than joined.
    std::vector<WorkerThread> capture_threads;
    for (auto& source : sources) {
        // Each capture thread gets copies of its source's kind and ring and of the stop flag.
        auto body = [kind = source.kind, ring = source.ring, audio_start,
                     stop = recorder.stop]() mutable {
            audio_capture_thread(std::move(kind), std::move(ring), audio_start, std::move(stop));
        };
        auto started = spawn_worker("audio capture", std::move(body));
        if (!started) {
            // Started captures end by themselves when they see the stop flag.
            for (auto& t : capture_threads) t.thread.detach();
            return std::move(started).error();  // the recorder's drop stops the video thread
        }
        capture_threads.push_back(std::move(started).value());
    }
    if (!tracks.empty()) {
        // std::function wants a copyable body: the move-only tracks ride in a shared box.
        auto boxed = std::make_shared<std::vector<AudioTrack>>(std::move(tracks));
        auto body = [boxed, store, stop = recorder.stop, failure = recorder.failure,
                     audio_start]() mutable {
            // Moving the tracks out and dropping the box leaves the thread as their only owner.
            std::vector<AudioTrack> own = std::move(*boxed);
            boxed.reset();
            audio_mix_thread(std::move(own), std::move(store), std::move(stop), std::move(failure),
                             audio_start);
        };
        auto started = spawn_worker("audio mix", std::move(body));
        if (!started) {
            for (auto& t : capture_threads) t.thread.detach();
            return std::move(started).error();
        }
        // recorder.threads ends up as video, captures, then mix; stop_recorder joins them in that
        // order.
        for (auto& t : capture_threads) recorder.threads.push_back(std::move(t));
        recorder.threads.push_back(std::move(started).value());
    } else {
        for (auto& t : capture_threads) recorder.threads.push_back(std::move(t));
    }
    return recorder;
}

std::optional<std::string> pipeline_failure(const Recorder& recorder) {
    // A stored failure text wins. Otherwise any finished thread counts, even one that ended
    // without an error.
    if (recorder.failure) {
        if (auto text = recorder.failure->get())
            return text;
    }
    for (const auto& t : recorder.threads) {
        if (t.has_finished())
            return std::string(kThreadEnded);
    }
    return std::nullopt;
}

void stop_recorder(Recorder& recorder) {
    if (recorder.stop) {
        // The flag is set before the joins because every worker keeps running until it sees it.
        // The audio captures are woken so they notice it as well.
        recorder.stop->store(true);
        wake_audio_captures(*recorder.stop);
    }
    for (auto& t : recorder.threads) {
        if (t.thread.joinable())
            t.thread.join();
    }
    // Dropping everything after the joins makes a second call, as from the destructor after an
    // explicit stop, do nothing more.
    recorder.threads.clear();
    recorder.store.reset();
    recorder.stop.reset();
    recorder.display_changed.reset();
    recorder.failure.reset();
}

}  // namespace morvish
