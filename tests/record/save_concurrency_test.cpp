// Encoders' sinks pushing into the store while save threads snapshot and write clips.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/messages.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "support/save_support.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using test::EncodedStream;

// Re-stamps the packets of `s` (one GOP) in a loop, as an encoder that never stops would.
// Recording time runs five times faster than the clock, the same for both streams.
void produce(const EncodedStream& s, const ff::PacketSink& sink, int64_t step,
             std::chrono::microseconds period, const std::atomic<bool>& stop,
             std::atomic<int64_t>& pushed) {
    // The loop restamps every clone from the first packet's pts, so the timeline keeps rising
    // while i wraps back to the GOP's first packet.
    int64_t pts = s.packets.front()->pts;
    for (size_t i = 0; !stop.load(std::memory_order_relaxed); i = (i + 1) % s.packets.size()) {
        ff::PacketPtr p = test::clone_packet(*s.packets[i]);
        // pts and dts move together by `step` per packet, 1 for a video frame and 1024 for an
        // audio packet, so the clone's own stamps never reach the store.
        p->pts = p->dts = pts;
        pts += step;
        sink(std::move(p));
        pushed.fetch_add(1, std::memory_order_relaxed);
        // For video the period is 1'000'000 / 30 = 33,333 µs, so each push waits about 6,666 µs
        // and thirty frames go in within roughly 0.2 s.
        std::this_thread::sleep_for(period / 5);
    }
}

// The two producers and six saves share one store, and the saves run while packets keep arriving,
// so each snapshot is taken from rings that are changing.
TEST(SaveConcurrency, ProducersAndSavesShareTheStore) {
    av_log_set_level(AV_LOG_ERROR);
    const int fps = 30;
    // One GOP: the loop restarts at its keyframe.
    const EncodedStream video = test::encode_video("libx264", fps, 30, 30);
    const EncodedStream tone = test::encode_tone(40);

    Config config;
    config.backlog.seconds = 10;
    std::vector<StreamRing> audio;
    audio.push_back(new_audio_ring(test::copy_params(tone.params.get()), tone.time_base, config));
    auto store = std::make_shared<PacketStore>(
        std::move(audio),
        new_video_ring(test::copy_params(video.params.get()), video.time_base, config));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> video_pushed{0}, audio_pushed{0};
    std::thread video_thread(produce, std::cref(video), video_packet_sink(store), 1,
                             std::chrono::microseconds(1'000'000 / fps), std::cref(stop),
                             std::ref(video_pushed));
    // 1024'000'000 / 48000 = 21,333 µs, the span of 1024 samples at 48 kHz, which matches the
    // audio step of 1024.
    std::thread audio_thread(produce, std::cref(tone), audio_packet_sink(store, 0), 1024,
                             std::chrono::microseconds(1024'000'000 / 48000), std::cref(stop),
                             std::ref(audio_pushed));
    // The saves start only once more than 30 video packets, one full pass of the GOP, have been
    // pushed.
    ASSERT_TRUE(
        test::wait_until([&] { return video_pushed.load() > 30; }, std::chrono::seconds(20)));

    test::TempDir dir;
    auto [sender, receiver] = make_app_channel();
    std::vector<std::string> paths;
    std::vector<std::thread> saves;
    // There are three rounds of two concurrent saves, and the two saves of a round differ only in
    // the k == 1 field. Joining at the end of each round keeps at most two saves in flight.
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 2; ++k) {
            const std::string path = dir.file(fmt::format("clip-{}-{}.mp4", round, k));
            paths.push_back(path);
            saves.emplace_back(save_thread,
                               SaveJob{save_done_sender(sender), path, k == 1, 2, store, nullptr});
        }
        // The byte count reads every ring while they change.
        EXPECT_GT(stored_bytes(*store), 0);
        for (auto& t : saves) t.join();
        saves.clear();
    }
    // The producers stop only after every save has been joined, so each save ran against a store
    // that was still being written.
    stop = true;
    video_thread.join();
    audio_thread.join();

    // One SaveDone message is expected per clip. Only the count and success are checked, so the
    // order in which they arrive does not matter.
    for (size_t i = 0; i < paths.size(); ++i) {
        auto message = receiver.recv_timeout(std::chrono::seconds(5));
        ASSERT_TRUE(message);
        auto* done = message->get_if<AppMessage::SaveDone>();
        ASSERT_NE(done, nullptr);
        ASSERT_TRUE(done->result) << done->result.error().to_string();
        EXPECT_GT(done->result->seconds, 0.0);
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Each clip must probe without error and have two streams, with the video stream opening
        // on a key packet.
        const test::ProbedFile f = test::probe_file(path);
        ASSERT_EQ(f.error, "");
        ASSERT_EQ(f.streams.size(), 2u);
        EXPECT_FALSE(f.streams[0].packets.empty());
        EXPECT_TRUE(f.streams[0].packets.front().key);
        EXPECT_FALSE(f.streams[1].packets.empty());
        EXPECT_TRUE(test::index_before_media(path));
    }
}

}  // namespace
}  // namespace morvish
