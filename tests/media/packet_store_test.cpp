// The packet store: trimming, snapshots, sinks and sizes.
#include <gtest/gtest.h>

#include <deque>
#include <cstdlib>
#include <random>

#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "support/allocation_count.hpp"
#include "support/save_support.hpp"

namespace morvish {
namespace {

using test::fake_packet;

struct Push {
    int64_t pts;
    bool key;
};

std::vector<int64_t> ring_pts(const StreamRing& ring) {
    std::vector<int64_t> out;
    for (const Packet& p : snapshot(ring)) out.push_back(p->pts);
    return out;
}

StreamRing ring_with_window(int64_t window) {
    return StreamRing(nullptr, AVRational{1, 1}, window);
}

std::vector<Push> keys_every(int64_t from, int64_t to, int64_t step, int64_t every) {
    std::vector<Push> out;
    for (int64_t pts = from; pts <= to; pts += step)
        out.push_back({pts, (pts - from) % every == 0});
    return out;
}

std::vector<int64_t> range(int64_t from, int64_t to, int64_t step = 1) {
    std::vector<int64_t> out;
    for (int64_t v = from; v <= to; v += step) out.push_back(v);
    return out;
}

struct TrimCase {
    const char* name;
    int64_t window;
    std::vector<Push> pushes;
    std::vector<int64_t> kept;
};

TEST(PacketStore, TrimRules) {
    const std::vector<TrimCase> cases = {
        // Cut-off 20: the keyframe at 20 is the last one at or before it.
        {"window from the keyframe front", 10, keys_every(0, 30, 1, 5), range(20, 30)},
        // Cut-off 19: the front stays at the keyframe 15, before the cut-off.
        {"keyframe before the cut-off stays", 10, keys_every(0, 29, 1, 5), range(15, 29)},
        {"pts equal to the cut-off", 10, keys_every(0, 20, 1, 10), range(10, 20)},
        {"pts one below the cut-off", 10, keys_every(0, 19, 1, 10), range(0, 19)},
        {"no keyframe yet keeps everything",
         2,
         {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false}},
         range(0, 5)},
        // Old non-key packets stay until the keyframe 3 reaches the cut-off...
        {"older packets wait for a keyframe",
         3,
         {{0, false}, {1, false}, {2, false}, {3, true}, {4, false}, {5, false}},
         range(0, 5)},
        // ... and then go at once.
        {"first keyframe at the cut-off drops all before it",
         3,
         {{0, false}, {1, false}, {2, false}, {3, true}, {4, false}, {5, false}, {6, false}},
         range(3, 6)},
        // AAC: every packet is a keyframe; the encoder's first packet comes at -1024.
        // Cut-off 4096 - 2500 = 1596: the last packet at or before it is 1024.
        {"all-key audio ring", 2500, keys_every(-1024, 4096, 1024, 1), range(1024, 4096, 1024)},
        {"all-key audio ring, cut-off on a packet", 2048, keys_every(-1024, 4096, 1024, 1),
         range(2048, 4096, 1024)},
        {"window 0 keeps the newest keyframe on", 0, keys_every(0, 7, 1, 3), range(6, 7)},
    };
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRing ring = ring_with_window(c.window);
        for (const Push& p : c.pushes) push_packet(ring, fake_packet(p.pts, p.key));
        EXPECT_EQ(ring_pts(ring), c.kept);
    }
}

TEST(PacketStore, WindowsFromBacklogSeconds) {
    Config config;
    config.backlog.seconds = 120;
    StreamRing video = new_video_ring(nullptr, AVRational{1, 60}, config);
    StreamRing audio = new_audio_ring(nullptr, AVRational{1, 48000}, config);
    EXPECT_EQ(video.ring.window, 7200);
    // Audio keeps 4 s more, so a clip's audio can start with its video.
    EXPECT_EQ(audio.ring.window, 124 * 48000);
    EXPECT_EQ(video_window(10, AVRational{1001, 30000}), 299);  // truncates toward zero
    EXPECT_EQ(audio_window(600, AVRational{1, 48000}), 604 * 48000);
}

// A 120 s ring at 60 fps with a keyframe every 2 s holds 7200 to 7319 slots once full, and
// always starts at the last keyframe at or before newest - 7200.
TEST(PacketStore, FullVideoRingStaysInItsWindow) {
    StreamRing ring = ring_with_window(7200);
    for (int64_t pts = 0; pts < 20000; ++pts) {
        push_packet(ring, fake_packet(pts, pts % 120 == 0));
        std::lock_guard lock(ring.lock);
        const AVPacket& front = *ring.ring.packets.front();
        const int64_t cutoff = pts - 7200;
        if (cutoff < 0) {
            ASSERT_EQ(front.pts, 0);
            continue;
        }
        ASSERT_TRUE(front.flags & AV_PKT_FLAG_KEY);
        ASSERT_EQ(front.pts, cutoff / 120 * 120) << "at " << pts;
        ASSERT_GE(pts - front.pts, 7200);
        ASSERT_LE(pts - front.pts, 7319);
    }
}

// The straightforward walk from the front over the whole queue, as the rule is stated.
void reference_push(std::deque<Push>& q, int64_t window, Push p) {
    const int64_t cutoff = p.pts - window;
    q.push_back(p);
    size_t k = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        if (q[i].pts > cutoff)
            break;
        if (q[i].key)
            k = i;
    }
    q.erase(q.begin(), q.begin() + static_cast<ptrdiff_t>(k));
}

// The ring resumes its walk where the last push stopped; it must keep exactly what the full
// walk keeps, also when timestamps jump back or repeat.
TEST(PacketStore, TrimMatchesTheFullWalk) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const int64_t window = std::uniform_int_distribution<int64_t>(0, 40)(rng);
        const int key_every = std::uniform_int_distribution<int>(1, 15)(rng);
        StreamRing ring = ring_with_window(window);
        std::deque<Push> reference;
        int64_t pts = std::uniform_int_distribution<int64_t>(-50, 50)(rng);
        for (int i = 0; i < 400; ++i) {
            const int r = std::uniform_int_distribution<int>(0, 99)(rng);
            if (r < 3) {
                pts -= std::uniform_int_distribution<int64_t>(1, 60)(rng);  // jumps back
            } else if (r < 6) {
                // repeats
            } else {
                pts += std::uniform_int_distribution<int64_t>(1, 3)(rng);
            }
            const bool key = std::uniform_int_distribution<int>(0, key_every - 1)(rng) == 0;
            push_packet(ring, fake_packet(pts, key));
            reference_push(reference, window, {pts, key});
            std::vector<int64_t> expected;
            for (const Push& p : reference) expected.push_back(p.pts);
            ASSERT_EQ(ring_pts(ring), expected) << "round " << round << " push " << i;
        }
    }
}

TEST(PacketStore, SnapshotOutlivesTrimming) {
    StreamRing ring = ring_with_window(4);
    for (int64_t pts = 0; pts < 5; ++pts) {
        ff::PacketPtr p = fake_packet(pts, true, 64);
        std::fill(p->data, p->data + 64, static_cast<uint8_t>(0xA0 + pts));
        push_packet(ring, std::move(p));
    }
    std::vector<Packet> snap = snapshot(ring);
    ASSERT_EQ(snap.size(), 5u);
    // Far enough for the storage of the first packets to have gone, were they not held.
    for (int64_t pts = 5; pts < 400; ++pts) push_packet(ring, fake_packet(pts, true, 64));
    EXPECT_EQ(ring_pts(ring).front(), 395);
    for (size_t i = 0; i < snap.size(); ++i) {
        EXPECT_EQ(snap[i].use_count(), 1) << "the ring let go of it";
        EXPECT_EQ(snap[i]->pts, static_cast<int64_t>(i));
        for (int b = 0; b < 64; ++b) ASSERT_EQ(snap[i]->data[b], 0xA0 + i);
    }
    // A snapshot holds handles to the same packets, not copies.
    std::vector<Packet> again = snapshot(ring);
    EXPECT_EQ(again.front().get(), snapshot(ring).front().get());
}

// A full ring appends and trims without allocating per packet; its storage grows rarely.
TEST(PacketStore, AppendsAllocateRarely) {
    StreamRing ring = ring_with_window(3000);
    int64_t pts = 0;
    for (; pts < 8000; ++pts) push_packet(ring, fake_packet(pts, pts % 120 == 0));
    std::vector<ff::PacketPtr> batch;
    batch.reserve(8000);
    for (int i = 0; i < 8000; ++i) batch.push_back(fake_packet(pts + i, (pts + i) % 120 == 0));
    const uint64_t before = test::allocations_so_far();
    for (ff::PacketPtr& p : batch) push_packet(ring, std::move(p));
    const uint64_t news = test::allocations_so_far() - before;
    EXPECT_LE(news * 20, batch.size()) << news << " allocations for " << batch.size() << " pushes";
    EXPECT_EQ(ring_pts(ring).front(), (pts + 8000 - 1 - 3000) / 120 * 120);
}

TEST(PacketStore, SinksSizesAndAudioSnapshots) {
    Config config;
    config.backlog.seconds = 10;
    std::vector<StreamRing> audio;
    audio.push_back(new_audio_ring(nullptr, AVRational{1, 48000}, config));
    audio.push_back(new_audio_ring(nullptr, AVRational{1, 48000}, config));
    auto store = std::make_shared<PacketStore>(std::move(audio),
                                               new_video_ring(nullptr, AVRational{1, 60}, config));
    EXPECT_EQ(stored_bytes(*store), 0);
    EXPECT_EQ(snapshot_audio(*store), (std::vector<std::vector<Packet>>{{}, {}}));

    ff::PacketSink video = video_packet_sink(store);
    ff::PacketSink second = audio_packet_sink(store, 1);
    ff::PacketSink missing = audio_packet_sink(store, 2);
    std::weak_ptr<PacketStore> weak = store;
    store.reset();  // the sinks keep the store
    video(fake_packet(0, true, 1000));
    video(fake_packet(1, false, 200));
    second(fake_packet(-1024, true, 30));
    missing(fake_packet(0, true, 5));  // freed, nowhere to go
    video(nullptr);

    auto held = weak.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(ring_bytes(held->video), 1200);
    EXPECT_EQ(ring_bytes(held->audio[0]), 0);
    EXPECT_EQ(ring_bytes(held->audio[1]), 30);
    EXPECT_EQ(stored_bytes(*held), 1230);
    auto snaps = snapshot_audio(*held);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_TRUE(snaps[0].empty());
    ASSERT_EQ(snaps[1].size(), 1u);
    EXPECT_EQ(snaps[1][0]->pts, -1024);

    PacketStore silent({}, new_video_ring(nullptr, AVRational{1, 30}, config));
    EXPECT_TRUE(snapshot_audio(silent).empty());
    EXPECT_EQ(stored_bytes(silent), 0);
}

}  // namespace
}  // namespace morvish
