/*
 * Starts and stops a screen capture that runs on its own thread. start_screen_cast builds the
 * state shared with thread "capture" (the newest-frame slot, two flags and the loop channel),
 * starts the thread, then blocks until the thread sends the first frame format or an error. The
 * handle keeps shared pointers to that state, and latest_frame copies the slot's frame under its
 * mutex. Stopping empties the slot, posts StopLoop and joins the thread; both the destructor and
 * move assignment run it.
 */
#include "capture/screen_capture.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.hpp"

namespace morvish {

// The current capture is stopped and its thread joined first, because move-assigning onto a
// joinable std::thread would call std::terminate.
ScreenCapture& ScreenCapture::operator=(ScreenCapture&& other) noexcept {
    if (this != &other) {
        stop_screen_cast(*this);
        latest = std::move(other.latest);
        format_changed = std::move(other.format_changed);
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

Result<ScreenCapture> start_screen_cast(bool cursor, const CancelHandle& quit) {
    return start_screen_cast(cursor, kScreenCastStartTimeout, quit);
}

Result<ScreenCapture> start_screen_cast(bool cursor, std::chrono::milliseconds start_timeout,
                                        const CancelHandle& quit) {
    if (is_cancelled(quit))
        return Error(kStartAbandonedText);
    detail::CaptureShared shared;
    shared.latest = std::make_shared<LatestSlot>();
    shared.format_changed = std::make_shared<std::atomic<bool>>(false);
    shared.ended = std::make_shared<std::atomic<bool>>(false);
    auto [loop_sender, loop_receiver] = TRY(make_loop_channel());
    shared.loop_sender = loop_sender;
    auto [start_sender, start_receiver] = make_channel<Result<CaptureFormat>>();

    ScreenCapture capture;
    try {
        capture.thread = std::thread(detail::capture_thread, std::move(start_sender), shared,
                                     std::move(loop_receiver), cursor, quit);
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    }
    capture.latest = shared.latest;
    capture.format_changed = shared.format_changed;
    capture.ended = shared.ended;
    capture.loop_sender = loop_sender;

    // Any return from here on drops `capture`, whose destructor sends StopLoop and joins the
    // thread, so a timeout or a failed start leaves no thread running.
    auto answer = start_receiver.recv_timeout(start_timeout);
    if (!answer)
        return std::move(answer).error().context("the screen cast did not start");
    if (!answer->ok())
        return std::move(*answer).error();
    // A quit that came with the format: nothing may start on it.
    if (is_cancelled(quit))
        return Error(kStartAbandonedText);
    capture.format = answer->value();
    return capture;
}

FrameHandle latest_frame(const ScreenCapture& capture) {
    if (!capture.latest)
        return nullptr;
    std::lock_guard lock(capture.latest->mutex);
    return capture.latest->frame;
}

// The frame is released under the slot's mutex before the join. A second call finds the thread no
// longer joinable and skips the join.
void stop_screen_cast(ScreenCapture& capture) {
    if (capture.latest) {
        std::lock_guard lock(capture.latest->mutex);
        capture.latest->frame.reset();
    }
    capture.loop_sender.send(StopLoop{});
    if (capture.thread.joinable())
        capture.thread.join();
}

}  // namespace morvish
