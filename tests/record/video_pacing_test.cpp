// Frame pacing on the 100 ns monotonic clock, with an injected clock for exact slots and
// the real one on a real thread.
#include <thread>

#include <gtest/gtest.h>

#include "media/ff_status.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/frame_pacing.hpp"
#include "support/support.hpp"
#include "support/video_support.hpp"

using namespace morvish;

namespace {

constexpr int64_t kStart = 1'000'000'000;  // an arbitrary instant, in ticks

// A clock that jumps to each deadline, or later when the test says so.
struct FakeClock {
    int64_t now = kStart;
    std::vector<int64_t> deadlines;
    // Ticks added after each wake; the default of zero makes every sleep land exactly on its
    // deadline.
    std::function<int64_t(int64_t)> lateness = [](int64_t) { return 0; };
    // Both lambdas capture this, so the FakeClock must outlive the PaceClock it hands out. A sleep
    // never moves time backward: a deadline already past leaves now where it is, plus any
    // lateness, and the deadline is still recorded.
    PaceClock clock() {
        return {[this] { return now; },
                [this](int64_t d) {
                    deadlines.push_back(d);
                    now = std::max(now, d) + lateness(d);
                }};
    }
};

// Gathers every packet a sink receives, in arrival order; the sink captures this, so the Collected
// must outlive it.
struct Collected {
    std::vector<ff::PacketPtr> packets;
    ff::PacketSink sink() {
        return [this](ff::PacketPtr p) { packets.push_back(std::move(p)); };
    }
    std::vector<int64_t> pts() const {
        std::vector<int64_t> out;
        for (const auto& p : packets) out.push_back(p->pts);
        return out;
    }
};

// Frames from a given call on; calls are counted, and one call may set the stop flag.
struct Source {
    // Counts every call, including those that return no frame, so call indices start at 0.
    int calls = 0;
    int first_frame_call = 0;
    // At -1 it never matches, since call indices are never negative; once set, stop must point at
    // a live flag.
    int stop_at_call = -1;
    std::atomic<bool>* stop = nullptr;
    FrameSource source() {
        return [this]() -> Result<ff::FramePtr> {
            int call = calls++;
            // The flag is set before the frame is returned, so the slot in progress still yields
            // its frame.
            if (call == stop_at_call)
                stop->store(true);
            // An empty frame pointer is a successful result with no frame: pace_frames encodes
            // nothing for that slot.
            if (call < first_frame_call)
                return ff::FramePtr();
            return morvish::test::synthetic_frame(64, 48, call);
        };
    }
};

// Every test encoder is libx264 at 64 by 48, the size of the synthetic frames.
ff::VideoEncoder x264(uint32_t fps = 60) {
    return morvish::test::open_software_encoder("libx264", 64, 48, fps);
}

}  // namespace

TEST(SlotArithmetic, SlotsTicksAndSleepDeadlines) {
    // slot_start scales the whole slot index before dividing: 2 * 10'000'000 / 60 = 333'333, where
    // adding the rounded period twice would give 333'332, so rounding never builds up over a long
    // recording.
    EXPECT_EQ(slot_start(0, 0, 60), 0);
    EXPECT_EQ(slot_start(0, 1, 60), 166'666);
    EXPECT_EQ(slot_start(0, 2, 60), 333'333);
    EXPECT_EQ(slot_start(0, 3, 60), 500'000);
    // 144 slots at 144 fps are exactly one second, 10'000'000 ticks of 100 ns past the start.
    EXPECT_EQ(slot_start(kStart, 144, 144), kStart + 10'000'000);
    // The first slot that does not begin before now.
    EXPECT_EQ(first_slot(kStart, kStart, 60), 0);
    // An instant before the start clamps to slot 0 rather than a negative slot.
    EXPECT_EQ(first_slot(kStart - 5, kStart, 60), 0);
    // first_slot rounds up against the exact period of 166'666.67 ticks: one tick past the start
    // is already past slot 0, and 166'666 is still before slot 1's exact start, so both give 1,
    // while 166'667 is past it and gives 2.
    EXPECT_EQ(first_slot(kStart + 1, kStart, 60), 1);
    EXPECT_EQ(first_slot(kStart + 166'666, kStart, 60), 1);
    EXPECT_EQ(first_slot(kStart + 166'667, kStart, 60), 2);
    // current_slot rounds down against the same exact period, so 166'666 ticks in is still slot 0
    // even though slot_start for slot 1 truncates to 166'666.
    EXPECT_EQ(current_slot(kStart + 166'666, kStart, 60), 0);
    EXPECT_EQ(current_slot(kStart + 166'667, kStart, 60), 1);
    // Rounding goes toward minus infinity, not toward zero, so one tick before the start is slot
    // -1.
    EXPECT_EQ(current_slot(kStart - 1, kStart, 60), -1);

    timespec ts{1234, 567'890'199};
    // 1234 s is 12'340'000'000 ticks and 567'890'199 ns is 5'678'901 ticks; the last 99 ns are
    // below one tick and are dropped.
    EXPECT_EQ(ticks_from_timespec(ts), 12'345'678'901);
    timespec back = timespec_from_ticks(12'345'678'901);
    EXPECT_EQ(back.tv_sec, 1234);
    EXPECT_EQ(back.tv_nsec, 567'890'100);
    timespec neg = timespec_from_ticks(-1);
    // -1 tick is -100 ns, written as -1 s plus 999'999'900 ns so that tv_nsec stays within 0 to
    // 999'999'999.
    EXPECT_EQ(neg.tv_sec, -1);
    EXPECT_EQ(neg.tv_nsec, 999'999'900);
}

// Frames are stamped with their slot index, not a running count: the first frame, from call 3,
// gets pts 3.
TEST(PaceFrames, FirstFrameCarriesItsSlotAndLateWakeUpsSkip) {
    ff::VideoEncoder enc = x264();
    std::atomic<bool> stop{false};
    FakeClock clock;
    // Slot 5 is woken 2.5 periods late.
    clock.lateness = [](int64_t d) { return d == slot_start(kStart, 5, 60) ? 416'666 : 0; };
    Source src;
    src.first_frame_call = 3;  // no captured frame for slots 0 to 2
    src.stop_at_call = 7;
    src.stop = &stop;
    Collected out;
    ASSERT_TRUE(pace_frames(src.source(), enc, 60, kStart, stop, out.sink(), clock.clock()).ok());
    // After the late wake the loop is in slot 7, so call 5's frame gets pts 7 and slots 5 and 6
    // get no packet: those two gaps are the skipped count.
    EXPECT_EQ(out.pts(), (std::vector<int64_t>{3, 4, 7, 8, 9}));
    EXPECT_EQ(skipped_frames(out.packets), 2);
    std::vector<int64_t> expected;
    // Slot 0's deadline is kStart itself and is still slept on; slot 7 has no sleep because the
    // late wake already lands inside it.
    for (int64_t slot : {0, 1, 2, 3, 4, 5, 8, 9}) expected.push_back(slot_start(kStart, slot, 60));
    EXPECT_EQ(clock.deadlines, expected);
    // Call 7, the one that sets the flag, still yields pts 9.
    EXPECT_EQ(src.calls, 8);  // the stopping slot was finished, then nothing more
}

TEST(PaceFrames, StartInThePastBeginsAtTheNextSlot) {
    ff::VideoEncoder enc = x264(30);
    std::atomic<bool> stop{false};
    FakeClock clock;
    // Slot 30 at 30 fps begins exactly 10'000'000 ticks after the start; one tick later first_slot
    // rounds up to 31, so the slot under way is not recorded.
    clock.now = kStart + 10'000'000 + 1;  // just after slot 30 began
    Source src;
    src.stop_at_call = 1;
    src.stop = &stop;
    Collected out;
    ASSERT_TRUE(pace_frames(src.source(), enc, 30, kStart, stop, out.sink(), clock.clock()).ok());
    EXPECT_EQ(out.pts(), (std::vector<int64_t>{31, 32}));
    EXPECT_EQ(clock.deadlines.front(), slot_start(kStart, 31, 30));
}

TEST(PaceFrames, StopBeforeTheLoopOnlyFlushes) {
    ff::VideoEncoder enc = x264();
    // The flag is checked before the first slot, so neither the source nor the clock is touched.
    std::atomic<bool> stop{true};
    FakeClock clock;
    Source src;
    Collected out;
    ASSERT_TRUE(pace_frames(src.source(), enc, 60, kStart, stop, out.sink(), clock.clock()).ok());
    EXPECT_EQ(src.calls, 0);
    EXPECT_TRUE(clock.deadlines.empty());
    EXPECT_TRUE(out.packets.empty());
    // Flushed: the encoder takes no more frames.
    ff::FramePtr f = morvish::test::synthetic_frame(64, 48, 0);
    // After the end-of-stream frame FFmpeg refuses further frames, so this failing send shows the
    // flush happened.
    EXPECT_FALSE(ff::encode_video(enc, f.get(), out.sink()).ok());
}

TEST(PaceFrames, ErrorsEndTheLoopWithoutAFlush) {
    {
        ff::VideoEncoder enc = x264();
        std::atomic<bool> stop{false};
        FakeClock clock;
        Source src;
        FrameSource inner = src.source();
        FrameSource failing = [&]() -> Result<ff::FramePtr> {
            // The check runs before the inner source, so calls 0 to 3 yield frames for slots 0 to
            // 3 and the fifth call fails.
            if (src.calls == 4)
                return Error("av_buffersink_get_frame: boom (-1)");
            return inner();
        };
        Collected out;
        auto r = pace_frames(failing, enc, 60, kStart, stop, out.sink(), clock.clock());
        ASSERT_FALSE(r.ok());
        // The source's error comes back unchanged, with no prefix.
        EXPECT_EQ(r.error().to_string(), "av_buffersink_get_frame: boom (-1)");
        // libx264 still holds the four frames: nothing was flushed out of it.
        EXPECT_TRUE(out.packets.empty());
        // A source error leaves the encoder unmarked; only an encoder error marks it, as the
        // second block shows.
        EXPECT_FALSE(enc.failed);
        EXPECT_TRUE(ff::encode_video(enc, nullptr, out.sink()).ok());
        EXPECT_EQ(out.packets.size(), 4u);
    }
    {
        ff::VideoEncoder enc = x264();
        // Flushing before the loop makes the first frame pace_frames sends fail inside the
        // encoder.
        ASSERT_TRUE(ff::encode_video(enc, nullptr, [](ff::PacketPtr) {}).ok());
        std::atomic<bool> stop{false};
        FakeClock clock;
        Source src;
        Collected out;
        auto r = pace_frames(src.source(), enc, 60, kStart, stop, out.sink(), clock.clock());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "avcodec_send_frame: End of file (-541478725)");
        // An encoder error marks the encoder failed, and the loop stops after its single source
        // call.
        EXPECT_TRUE(enc.failed);
        EXPECT_EQ(src.calls, 1);
    }
}

TEST(VideoWorker, DisplayChangedFlagAndFailureText) {
    struct Case {
        Error error;
        bool display_changed;
        std::string text;
    };
    const Case cases[] = {
        {display_changed_error(kCastEndedText), true, "video: the screen cast has ended"},
        {display_changed_error(kFormatChangedText), true,
         "video: the size of the monitor has changed"},
        {Error("av_buffersink_get_frame: boom (-1)"), false,
         "video: av_buffersink_get_frame: boom (-1)"},
        // Only the error itself counts, not a cause of it.
        {Error(kCastEndedText).context("outer"), false, "video: outer: the screen cast has ended"},
    };
    for (const Case& c : cases) {
        ff::VideoEncoder enc = x264();
        std::atomic<bool> stop{false};
        // The flag starts opposite to the expected value, so each case shows the worker writes it
        // both ways: true for a display change, false for any other error.
        std::atomic<bool> changed{!c.display_changed};
        FailureSlot failure;
        FakeClock clock;
        // Every call fails at once, so the worker ends in its first slot; c is captured by
        // reference and lives for the whole iteration.
        FrameSource source = [&]() -> Result<ff::FramePtr> { return c.error; };
        Collected out;
        run_video_worker(source, enc, 60, kStart, stop, out.sink(), changed, failure,
                         clock.clock());
        EXPECT_EQ(changed.load(), c.display_changed) << c.text;
        // The worker puts "video: " in front of the error's text.
        EXPECT_EQ(failure.get(), c.text);
        // The first failure of any worker wins.
        run_video_worker(source, enc, 60, kStart, stop, out.sink(), changed, failure,
                         clock.clock());
        // set reports false while a failure is held and leaves the stored text as it was.
        EXPECT_FALSE(failure.set("audio: later"));
        EXPECT_EQ(failure.get(), c.text);
    }
    // A normal stop reports nothing.
    ff::VideoEncoder enc = x264();
    // With stop set before the loop the worker only flushes and returns no error, so nothing is
    // stored.
    std::atomic<bool> stop{true};
    std::atomic<bool> changed{false};
    FailureSlot failure;
    FakeClock clock;
    Collected out;
    run_video_worker(Source().source(), enc, 60, kStart, stop, out.sink(), changed, failure,
                     clock.clock());
    EXPECT_FALSE(changed.load());
    EXPECT_EQ(failure.get(), std::nullopt);
}

namespace {

// Builds a store with no audio rings and one video ring whose codec parameters and time base come
// from the encoder that will fill it.
std::shared_ptr<PacketStore> store_for(const ff::VideoEncoder& enc) {
    auto params = ff::codec_parameters_from_encoder(enc.context.get());
    EXPECT_TRUE(params.ok());
    StreamRing video(std::move(params->parameters), params->time_base, 120 * 60);
    return std::make_shared<PacketStore>(std::vector<StreamRing>{}, std::move(video));
}

}  // namespace

TEST(VideoThread, RealClockOnItsOwnThreadIntoTheStore) {
    // At 240 fps a slot is about 41'667 ticks, so 12 frames take roughly 50 ms of real time.
    ff::VideoEncoder enc = x264(240);
    auto store = store_for(enc);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> changed{false};
    FailureSlot failure;
    std::atomic<int> frames{0};
    // One frame per call, so after the join frames equals the number of frames handed to the
    // encoder.
    FrameSource source = [&]() -> Result<ff::FramePtr> {
        return morvish::test::synthetic_frame(64, 48, frames++);
    };
    const int64_t start = monotonic_ticks();
    // The sink is built before the thread starts and moved into it; everything else is borrowed
    // and outlives the thread because it is joined below.
    std::thread video([&, sink = video_packet_sink(store)] {
        // No clock is passed, so the worker paces on the real monotonic clock from start.
        run_video_worker(source, enc, 240, start, *stop, sink, changed, failure);
    });
    ASSERT_TRUE(
        morvish::test::wait_until([&] { return frames.load() >= 12; }, std::chrono::seconds(10)));
    // Setting stop only ends the loop; the join then waits for the flush, so every packet is in
    // the store before the snapshot.
    stop->store(true);
    video.join();
    EXPECT_EQ(failure.get(), std::nullopt);
    std::vector<Packet> packets = snapshot(store->video);
    // Every encoded frame came out (the flush ran), in slot order, one slot long.
    ASSERT_EQ(static_cast<int>(packets.size()), frames.load());
    for (size_t k = 1; k < packets.size(); ++k) {
        // With the real clock slots may be skipped, so only rising order and a duration of one
        // slot are checked.
        EXPECT_GT(packets[k]->pts, packets[k - 1]->pts);
        EXPECT_EQ(packets[k]->duration, 1);
    }
    // The loop never ran ahead of the clock.
    EXPECT_LE(slot_start(start, packets.back()->pts, 240), monotonic_ticks());
}

TEST(VideoThread, EndedCastEndsTheThreadAndReleasesItsPipeline) {
    morvish::test::FakeCaptureLoop loop;
    VideoPipeline pipeline;
    pipeline.capture.latest = std::make_shared<LatestSlot>();
    // With format_changed already set, the worker ends with the monitor-size failure checked
    // below.
    pipeline.capture.format_changed = std::make_shared<std::atomic<bool>>(true);
    pipeline.capture.ended = std::make_shared<std::atomic<bool>>(false);
    pipeline.capture.loop_sender = loop.sender();
    // The frame tagged 9 sits in the latest slot and must be handed back to the loop when the
    // thread ends.
    pipeline.capture.latest->frame = loop.frame(morvish::test::planes(1), 9);
    pipeline.encoder = x264();
    auto store = store_for(pipeline.encoder);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto changed = std::make_shared<std::atomic<bool>>(false);
    auto failure = std::make_shared<FailureSlot>();
    // The pipeline is moved in and the shared handles are copied, so the counts below show whether
    // the thread let go of its copies.
    std::thread video(video_thread, std::move(pipeline), store, stop, changed, failure,
                      monotonic_ticks(), 60);
    video.join();
    EXPECT_TRUE(changed->load());
    EXPECT_EQ(failure->get(), "video: the size of the monitor has changed");
    // Its handles are gone, the capture was stopped and its frame handed back.
    EXPECT_EQ(store.use_count(), 1);
    EXPECT_EQ(stop.use_count(), 1);
    EXPECT_EQ(failure.use_count(), 1);
    EXPECT_EQ(loop.returned(), std::vector<uintptr_t>{9});
}
