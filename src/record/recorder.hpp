#pragma once
// The running recording as the controller sees it: start, failure check and stop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "record/frame_pacing.hpp"

namespace morvish {

struct PacketStore;

// A named worker whose end can be seen without waiting for it.
struct WorkerThread {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;

    bool has_finished() const { return finished->load(std::memory_order_acquire); }
};

// Starts `body` on a thread called `name`. The finished flag is set when the body returns
// or ends abnormally; an exception ends only this thread. The error is the system's.
Result<WorkerThread> spawn_worker(std::string name, std::function<void()> body);

// The video half of a recording: an opened encoder and the body of thread "video" that
// feeds it. The recorder builds the store's video ring from the encoder.
class VideoSide {
  public:
    virtual ~VideoSide() = default;
    virtual const AVCodecContext* encoder_context() const = 0;
    // Runs on thread "video" until `stop`, or until the first failure, which goes into
    // `failure` ("video: {}") and, for a DisplayChanged, `display_changed`.
    virtual void run(std::shared_ptr<PacketStore> store, StopFlag stop, StopFlag display_changed,
                     std::shared_ptr<FailureSlot> failure, int64_t start, uint32_t fps) = 0;
};

using VideoSideStarter = std::function<Result<std::unique_ptr<VideoSide>>(const Config&)>;

// The GPU video side: the VAAPI pipeline of the screen capture; a raised `quit` abandons it.
Result<std::unique_ptr<VideoSide>> start_gpu_video_side(const Config& config,
                                                        const CancelHandle& quit = nullptr);

class Recorder {
  public:
    std::vector<WorkerThread> threads;  // "video", the "audio capture" threads, "audio mix"
    std::shared_ptr<PacketStore> store;
    StopFlag stop;
    StopFlag display_changed;
    std::shared_ptr<FailureSlot> failure;
    // The start instant in monotonic ticks: video slot 0 begins here.
    int64_t start = 0;

    Recorder() = default;
    Recorder(Recorder&&) noexcept = default;
    Recorder& operator=(Recorder&& other) noexcept;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Stops the workers and waits for them.
    ~Recorder();
};

// One video frame period before `start`, in ticks.
int64_t audio_start_instant(int64_t start, uint32_t fps);

// A raised `quit` abandons the start (kStartAbandonedText): no worker is started after it.
Result<Recorder> start_pipeline(const Config& config, const CancelHandle& quit = nullptr);
// The same with another video side (the tests' software stand-in for the GPU).
Result<Recorder> start_pipeline_with(const Config& config, const VideoSideStarter& video,
                                     const CancelHandle& quit = nullptr);

// The stored failure text, else "a recording thread has ended" when a worker has finished,
// else nothing. Never blocks.
std::optional<std::string> pipeline_failure(const Recorder& recorder);

// Sets the stop flag, joins the workers in start order and lets go of the shared parts.
void stop_recorder(Recorder& recorder);

}  // namespace morvish
