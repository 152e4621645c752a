#pragma once
// The handle of a screen capture, through which the recording engine samples the newest
// frame.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "capture/video_stream.hpp"

namespace morvish {

// How long the starter waits for the first frame format: enough for the user to
// answer the portal's monitor dialog.
inline constexpr std::chrono::milliseconds kScreenCastStartTimeout{125'000};

// The handle of a running screen capture. Dropping it stops the capture: the
// PipeWire loop quits, the stream and the portal session are torn down and
// thread "capture" is joined.
class ScreenCapture {
  public:
    std::shared_ptr<LatestSlot> latest;
    std::shared_ptr<std::atomic<bool>> format_changed;  // a later format differs; never reset
    std::shared_ptr<std::atomic<bool>> ended;  // the stream failed or went away; never reset
    LoopSender loop_sender;
    CaptureFormat format;  // of the first negotiated frames
    std::thread thread;    // "capture"; joined on drop

    ScreenCapture() = default;
    ScreenCapture(ScreenCapture&&) noexcept = default;
    ScreenCapture& operator=(ScreenCapture&& other) noexcept;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;
    ~ScreenCapture();

    FrameHandle latest_frame() const;
};

// Starts thread "capture" and waits for the first frame format. A raised `quit` abandons the
// start wherever it is: the capture is stopped and the error is kStartAbandonedText.
Result<ScreenCapture> start_screen_cast(bool cursor, const CancelHandle& quit = nullptr);
// The same with the wait for the first format given (tests shorten it).
Result<ScreenCapture> start_screen_cast(bool cursor, std::chrono::milliseconds start_timeout,
                                        const CancelHandle& quit = nullptr);

// A new handle to the newest frame, or none before the first one.
FrameHandle latest_frame(const ScreenCapture& capture);

// Runs the drop of the handle early: empties the slot, stops the loop, joins
// the thread. Safe to call twice.
void stop_screen_cast(ScreenCapture& capture);

}  // namespace morvish
