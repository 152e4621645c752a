// Clips written from a filled backlog with real encoders, read back with libavformat; the
// failures of a save; clip file names; save threads and the completion they report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "app/messages.hpp"
#include "media/ff_status.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "support/aac_decode.hpp"
#include "support/fat_folder.hpp"
#include "support/held_fsync.hpp"
#include "support/save_support.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using test::EncodedStream;
using test::ProbedFile;
using test::ProbedPacket;
using test::ProbedStream;

constexpr int kFps = 10;
constexpr uint32_t kBacklog = 40;

class Clip : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_ERROR);
        // 50.5 s with a keyframe every 2 s, and a tone for the whole recording and more.
        long_h264_ = new EncodedStream(test::encode_video("libx264", kFps, 505, 2 * kFps));
        h265_ = new EncodedStream(test::encode_video("libx265", kFps, 40, 2 * kFps));
        av1_ = new EncodedStream(test::encode_video("libsvtav1", kFps, 40, 2 * kFps));
        tone_ = new EncodedStream(test::encode_tone(53 * 48000 / 1024));
    }
    static void TearDownTestSuite() {
        delete long_h264_;
        delete h265_;
        delete av1_;
        delete tone_;
    }

    // The first `frames` video packets (all when 0) with `tracks` copies of the tone, which
    // runs on 0.3 s past the video as the mix thread's would when the save looks.
    static std::shared_ptr<PacketStore> store_of(const EncodedStream& video, int tracks,
                                                 size_t frames = 0) {
        EncodedStream prefix = copy_of(video, frames ? static_cast<int64_t>(frames) : INT64_MAX);
        const int64_t video_end = prefix.packets.back()->pts + prefix.packets.back()->duration;
        const EncodedStream audio_part =
            copy_of(*tone_, av_rescale_q(video_end, video.time_base, tone_->time_base) + 14400);
        std::vector<const EncodedStream*> audio(static_cast<size_t>(tracks), &audio_part);
        return test::make_store(prefix, audio, kBacklog);
    }

    // The packets of `s` stamped before `end`.
    static EncodedStream copy_of(const EncodedStream& s, int64_t end) {
        EncodedStream out;
        out.params = test::copy_params(s.params.get());
        out.time_base = s.time_base;
        for (const auto& p : s.packets) {
            if (p->pts < end)
                out.packets.push_back(test::clone_packet(*p));
        }
        return out;
    }

    test::TempDir dir_;
    static EncodedStream* long_h264_;
    static EncodedStream* h265_;
    static EncodedStream* av1_;
    static EncodedStream* tone_;
};
EncodedStream* Clip::long_h264_;
EncodedStream* Clip::h265_;
EncodedStream* Clip::av1_;
EncodedStream* Clip::tone_;

// What every clip must be: streams in order, index first, video from a keyframe at 0 lasting
// the clip's length, each audio track cut to the same span.
void expect_clip(const ProbedFile& f, const std::string& path, AVCodecID video_codec, size_t tracks,
                 double seconds, size_t video_packets) {
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.streams.size(), 1 + tracks);
    EXPECT_TRUE(test::index_before_media(path));
    const ProbedStream& v = f.streams[0];
    EXPECT_EQ(v.codec, video_codec);
    ASSERT_EQ(v.packets.size(), video_packets);
    EXPECT_EQ(v.packets.front().pts, 0);
    EXPECT_TRUE(v.packets.front().key);
    EXPECT_NEAR(v.span_seconds(), seconds, 1e-6);
    for (size_t t = 1; t <= tracks; ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        const ProbedStream& a = f.streams[t];
        EXPECT_EQ(a.codec, AV_CODEC_ID_AAC);
        EXPECT_EQ(a.sample_rate, 48000);
        EXPECT_EQ(a.channels, 2);
        ASSERT_FALSE(a.packets.empty());
        // The recording's audio covers the clip: playback starts on its first sample.
        EXPECT_EQ(a.start_seconds(), 0.0);
        const ProbedPacket& last = a.packets.back();
        EXPECT_LT(static_cast<double>(last.pts) * av_q2d(a.time_base), seconds);
        EXPECT_GE(
            static_cast<double>(last.pts + last.duration) * av_q2d(a.time_base) + 1024.0 / 48000,
            seconds);
    }
}

TEST_F(Clip, FullClipsForEachCodecAndTrackCount) {
    struct Case {
        const char* name;
        const EncodedStream* video;
        AVCodecID codec;
        int tracks;
    };
    const std::vector<Case> cases = {
        {"h264 silent", long_h264_, AV_CODEC_ID_H264, 0},
        {"h264 one track", long_h264_, AV_CODEC_ID_H264, 1},
        {"h264 two tracks", long_h264_, AV_CODEC_ID_H264, 2},
        {"hevc two tracks", h265_, AV_CODEC_ID_HEVC, 2},
        {"av1 one track", av1_, AV_CODEC_ID_AV1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = store_of(*c.video, c.tracks);
        const std::vector<Packet> ring = snapshot(store->video);
        ASSERT_TRUE(ring.front()->flags & AV_PKT_FLAG_KEY);
        const int64_t start = ring.front()->pts;  // the oldest keyframe
        const int64_t end = ring.back()->pts + ring.back()->duration;

        const std::string path = dir_.file(std::string(c.name) + ".mp4");
        Result<double> seconds = write_clip(*store, path, false, 30, std::chrono::nanoseconds(0));
        ASSERT_TRUE(seconds) << seconds.error().to_string();
        EXPECT_DOUBLE_EQ(*seconds, static_cast<double>(end - start) / kFps);
        const ProbedFile f = test::probe_file(path);
        expect_clip(f, path, c.codec, static_cast<size_t>(c.tracks), *seconds, ring.size());
        if (c.codec == AV_CODEC_ID_HEVC) {
            EXPECT_EQ(test::fourcc(f.streams[0].tag), "hvc1");
        }
    }
    // The long recording's ring started trimming: it holds 40 to 42 s, from a keyframe.
    auto store = store_of(*long_h264_, 0);
    EXPECT_EQ(snapshot(store->video).front()->pts, 100);
}

TEST_F(Clip, ShortClipsStartAtTheLastKeyframeBeforeTheLimit) {
    struct Case {
        const char* name;
        size_t frames;  // recorded so far
        uint32_t short_seconds;
        int64_t first_slot;  // expected start
        double seconds;
    };
    const std::vector<Case> cases = {
        // end 505, limit 205: the keyframe at 200.
        {"30 s of 40.5", 0, 30, 200, 30.5},
        // end 500, limit 200, exactly on a keyframe.
        {"limit on a keyframe", 500, 30, 200, 30.0},
        // Longer than the backlog: the same as the whole backlog.
        {"longer than the backlog", 0, 60, 100, 40.5},
        {"short after a short recording", 95, 30, 0, 9.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = store_of(*long_h264_, 1, c.frames);
        const std::string path = dir_.file(std::string(c.name) + ".mp4");
        Result<double> seconds =
            write_clip(*store, path, true, c.short_seconds, std::chrono::nanoseconds(0));
        ASSERT_TRUE(seconds) << seconds.error().to_string();
        EXPECT_DOUBLE_EQ(*seconds, c.seconds);
        const std::vector<Packet> ring = snapshot(store->video);
        const int64_t last = ring.back()->pts;
        const ProbedFile f = test::probe_file(path);
        expect_clip(f, path, AV_CODEC_ID_H264, 1, c.seconds,
                    static_cast<size_t>(last - c.first_slot + 1));
    }
    // A 30 s short clip from a backlog with a keyframe every 2 s lasts 30 s to under 32 s,
    // wherever the recording ends.
    for (size_t frames : {400u, 413u, 419u, 420u, 505u}) {
        auto store = store_of(*long_h264_, 0, frames);
        Result<double> s = write_clip(*store, dir_.file("s.mp4"), true, 30, {});
        ASSERT_TRUE(s);
        EXPECT_GE(*s, 30.0) << frames;
        EXPECT_LT(*s, 32.0) << frames;
    }
}

TEST_F(Clip, AudioTracksWithoutPacketsAreStillPresent) {
    Config config;
    config.backlog.seconds = kBacklog;
    // Track 0 never got a packet; track 1 has packets, all of them after the clip's end.
    EncodedStream late = test::encode_tone(4, 48000 * 100);
    std::vector<StreamRing> audio;
    audio.push_back(
        new_audio_ring(test::copy_params(tone_->params.get()), tone_->time_base, config));
    audio.push_back(new_audio_ring(test::copy_params(late.params.get()), late.time_base, config));
    PacketStore store(std::move(audio), new_video_ring(test::copy_params(h265_->params.get()),
                                                       h265_->time_base, config));
    for (const auto& p : h265_->packets) push_packet(store.video, test::clone_packet(*p));
    for (const auto& p : late.packets) push_packet(store.audio[1], test::clone_packet(*p));
    ASSERT_FALSE(snapshot(store.audio[1]).empty());

    const std::string path = dir_.file("silent tracks.mp4");
    Result<double> seconds = write_clip(store, path, false, 30, {});
    ASSERT_TRUE(seconds) << seconds.error().to_string();
    const ProbedFile f = test::probe_file(path);
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.streams.size(), 3u);
    EXPECT_EQ(f.streams[0].codec, AV_CODEC_ID_HEVC);
    EXPECT_EQ(f.streams[1].codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(f.streams[2].codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(f.streams[0].packets.size(), h265_->packets.size());
    // The muxer leaves out a track without samples, so each holds one frame of silence at 0.
    for (size_t t : {1u, 2u}) {
        ASSERT_EQ(f.streams[t].packets.size(), 1u) << t;
        EXPECT_EQ(f.streams[t].packets[0].pts, 0);
        EXPECT_NEAR(f.streams[t].span_seconds(), 1024.0 / 48000, 1e-9);
    }
}

// A tone that begins at sample `onset` of the frame clock, after another one: what comes
// before the clip also reaches into its first frame when decoded.
float tone_from(int64_t onset, int64_t n) {
    if (n < onset)
        return static_cast<float>(0.25 *
                                  std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 48000));
    return static_cast<float>(0.5 *
                              std::sin(2 * M_PI * 440.0 * static_cast<double>(n - onset) / 48000));
}

// The audio of a clip plays from the clip's start exactly, decoded as the recording decodes:
// the packet that holds the start is written with the one before it, and the edit list skips
// both up to the start. A track that begins after the clip's start is put there to the sample.
// The video's timing is not touched.
TEST_F(Clip, AudioStartsOnTheExactSample) {
    // 4 s of video with keyframes at 0 and 2 s; a short clip of 2 s starts at 2 s, sample 96000.
    const EncodedStream video = test::encode_video("libx264", kFps, 40, 2 * kFps);
    struct Case {
        const char* name;
        int64_t first_block;  // the pts of the first block the encoder got
        bool short_clip;
        int64_t onset;                       // where the tone begins, on the frame clock
        std::vector<test::EditEntry> edits;  // the audio track's; durations checked apart
        int64_t first_played;                // clip time of the first sample played
    };
    const std::vector<Case> cases = {
        // Frames at ... 95424, 96448: the frame at 95424 holds the start, 94400 primes it.
        {"next frame 448 after the start", 192, true, 96000, {{0, 96000 - 94400}}, 0},
        // Frames at ... 95296, 96320.
        {"next frame 320 after the start", 64, true, 96000, {{0, 96000 - 94272}}, 0},
        {"a frame on the start", 768, true, 96000, {{0, 1024}}, 0},
        // The encoder's first packet (its delay) comes 448 or 320 samples into the clip.
        {"track begins 448 into the clip", 448 + 1024, false, 448 + 1024, {{448, -1}, {0, 0}}, 448},
        {"track begins 320 into the clip", 320 + 1024, false, 320 + 1024, {{320, -1}, {0, 0}}, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int blocks = static_cast<int>((4 * 48000 + 14400 - c.first_block) / 1024 + 2);
        const EncodedStream tone = test::encode_signal(
            blocks, c.first_block, 192000, [&](int64_t n) { return tone_from(c.onset, n); });
        auto store = test::make_store(video, {&tone}, kBacklog);
        const std::string path = dir_.file(std::string(c.name) + ".mp4");
        Result<double> seconds = write_clip(*store, path, c.short_clip, 2, {});
        ASSERT_TRUE(seconds) << seconds.error().to_string();
        const int64_t a_start = c.short_clip ? 96000 : 0;

        const test::MovieEdits movie = test::read_edit_lists(path);
        EXPECT_EQ(movie.timescale, 48000u);
        ASSERT_EQ(movie.tracks.size(), 2u);
        // The video: one edit from its start, exactly its length.
        ASSERT_EQ(movie.tracks[0].edits.size(), 1u);
        EXPECT_EQ(movie.tracks[0].edits[0].media_time, 0);
        EXPECT_EQ(movie.tracks[0].edits[0].duration, static_cast<int64_t>(*seconds * 48000));
        const std::vector<test::EditEntry>& edits = movie.tracks[1].edits;
        EXPECT_EQ(movie.tracks[1].timescale, 48000u);
        ASSERT_EQ(edits.size(), c.edits.size());
        for (size_t e = 0; e < edits.size(); ++e) {
            EXPECT_EQ(edits[e].media_time, c.edits[e].media_time) << e;
            if (c.edits[e].media_time == -1) {
                EXPECT_EQ(edits[e].duration, c.edits[e].duration) << e;
            }
        }

        const ProbedFile f = test::probe_file(path);
        ASSERT_EQ(f.error, "");
        ASSERT_EQ(f.streams.size(), 2u);
        const ProbedStream& v = f.streams[0];
        ASSERT_EQ(v.packets.size(), c.short_clip ? 20u : 40u);
        for (size_t k = 0; k < v.packets.size(); ++k) {
            EXPECT_NEAR(static_cast<double>(v.packets[k].pts) * av_q2d(v.time_base), k / 10.0,
                        1e-9);
        }
        EXPECT_DOUBLE_EQ(v.span_seconds(), *seconds);
        EXPECT_DOUBLE_EQ(f.streams[1].start_seconds(), c.first_played / 48000.0);

        // Played as a player plays it, against what the whole recording decodes to and
        // against the tone itself.
        const test::DecodedAudio played = test::decode_audio_stream(path, 1);
        ASSERT_EQ(played.error, "");
        EXPECT_EQ(played.first, c.first_played);
        const std::vector<float> recording = test::decode_left(store->audio[0]);
        ASSERT_GE(played.left.size(), 4096u);
        double worst_decode = 0, worst_tone = 0;
        for (size_t i = 0; i < 4096; ++i) {
            const int64_t n = a_start + c.first_played + static_cast<int64_t>(i);
            worst_decode =
                std::max(worst_decode, std::abs(double(played.left[i]) - recording.at(size_t(n))));
            if (n >= c.onset) {  // before it, a late track plays the encoder's delay
                worst_tone =
                    std::max(worst_tone, std::abs(double(played.left[i]) - tone_from(c.onset, n)));
            }
        }
        // The same samples as the recording's own decoding, so the tone from its first sample,
        // within what the codec itself changes.
        EXPECT_LT(worst_decode, 1e-5);
        EXPECT_LT(worst_tone, 0.02);
    }
}

TEST(ClipInterleave, EarliestFirstTiesToTheVideoThenTheLowerTrack) {
    std::vector<Packet> v, a1, a2;
    auto add = [](std::vector<Packet>& to, int64_t pts) {
        to.push_back(make_packet(test::fake_packet(pts, true)));
    };
    add(v, 110);     // 1 s after its offset at 1/10
    add(a1, 52800);  // 1 s after its offset at 1/48000
    add(a2, 52800);
    const AVRational tv{1, 10}, ta{1, 48000};
    auto cursors = [&](size_t vn, size_t a1n, size_t a2n, int64_t a1_offset = 4800) {
        return std::vector<StreamCursor>{{std::span<const Packet>(v).first(vn), 100, tv},
                                         {std::span<const Packet>(a1).first(a1n), a1_offset, ta},
                                         {std::span<const Packet>(a2).first(a2n), 4800, ta}};
    };
    struct Case {
        const char* name;
        std::vector<StreamCursor> cursors;
        std::optional<size_t> chosen;
    };
    const std::vector<Case> cases = {
        {"equal times: video first", cursors(1, 1, 1), 0},
        {"equal audio times: lower track", cursors(0, 1, 1), 1},
        {"earlier audio wins", cursors(1, 1, 1, 4801), 1},
        {"later lower track loses", cursors(0, 1, 1, 4799), 2},
        {"only one left", cursors(0, 0, 1), 2},
        {"nothing left", cursors(0, 0, 0), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(next_cursor(c.cursors), c.chosen) << c.name;
}

TEST_F(Clip, RefusedSavesLeaveNothing) {
    Config config;
    config.backlog.seconds = kBacklog;
    const std::string folder = dir_.file("new/folder");
    auto empty_store = [&] {
        return PacketStore({}, new_video_ring(test::copy_params(long_h264_->params.get()),
                                              long_h264_->time_base, config));
    };
    // Right after the start: no packet yet.
    PacketStore empty = empty_store();
    // Only the middle of a GOP arrived: no keyframe.
    PacketStore keyless = empty_store();
    for (size_t i = 1; i < 10; ++i)
        push_packet(keyless.video, test::clone_packet(*long_h264_->packets[i]));
    ASSERT_EQ(snapshot(keyless.video).size(), 9u);

    for (PacketStore* s : {&empty, &keyless}) {
        Result<double> r = write_clip(*s, folder + "/clip.mp4", false, 30, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "the backlog holds no keyframe yet");
    }
    auto store = store_of(*h265_, 1);
    Result<double> bad = write_clip(*store, folder + "/\xc3\x28.mp4", false, 30, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "path is not valid Unicode");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("new")));

    // A folder that cannot be made: a file stands in its way.
    test::write_file(dir_.file("plain"), "x");
    Result<double> blocked = write_clip(*store, dir_.file("plain/sub/clip.mp4"), false, 30, {});
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().to_string().find("(os error "), std::string::npos)
        << blocked.error().to_string();
    EXPECT_TRUE(blocked.error().causes().empty());
}

// Whatever stands at the clip's path, also an entry that cannot be opened, stays: the clip
// takes the next free name by the naming rule.
TEST_F(Clip, TakenNamesAreNeverReplaced) {
    auto store = store_of(*h265_, 1);
    const std::string link = dir_.file("taken.mp4");
    std::filesystem::create_symlink(dir_.file("missing/folder/target.mp4"), link);
    test::write_file(dir_.file("taken (2).mp4"), "mine");
    Result<SavedClip> r = save_clip(*store, {link, false, 30, {}, nullptr});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->path, dir_.file("taken (3).mp4"));
    EXPECT_EQ(test::probe_file(r->path).error, "");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::read_file(dir_.file("taken (2).mp4")), "mine");

    // From a numbered name on, the numbers after it; a name that only looks numbered is a name.
    test::write_file(dir_.file("x (7).mp4"), "");
    test::write_file(dir_.file("y (07).mp4"), "");
    struct Case {
        const char* asked;
        const char* got;
    };
    for (const Case& c : {Case{"x (7).mp4", "x (8).mp4"}, Case{"y (07).mp4", "y (07) (2).mp4"}}) {
        Result<SavedClip> n = save_clip(*store, {dir_.file(c.asked), false, 30, {}, nullptr});
        ASSERT_TRUE(n) << n.error().to_string();
        EXPECT_EQ(n->path, dir_.file(c.got));
    }
}

// While a clip is written the folder holds no file under a clip's name, only a hidden one of
// the save's own; a save stopped part-way leaves nothing.
TEST_F(Clip, UnfinishedClipsStayUnderATemporaryName) {
    auto store = store_of(*long_h264_, 2);
    const std::string path = dir_.file("whole.mp4");
    const std::string part = dir_.file(".whole.mp4." + std::to_string(getpid()) + ".part");
    std::vector<std::string> seen;
    Result<SavedClip> stopped = Error("not tried");
    // On a loaded machine the watcher may not run before a save ends; such a save is
    // removed and the next one tried.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        seen.clear();
        std::thread watcher([&] {
            while (!done) {
                for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
                    seen.push_back(e.path().filename().string());
                std::error_code ec;
                const uintmax_t size = std::filesystem::file_size(part, ec);
                if (!ec && size > 0)
                    stop = true;
            }
        });
        stopped = save_clip(*store, {path, false, 30, {}, &stop});
        done = true;
        watcher.join();
        if (!stopped)
            break;
        std::filesystem::remove(stopped->path);
    }
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "the save was stopped");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    ASSERT_FALSE(seen.empty());
    for (const std::string& name : seen) EXPECT_EQ(dir_.file(name), part);

    Result<SavedClip> saved = save_clip(*store, {path, false, 30, {}, nullptr});
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(test::probe_file(path).error, "");
    EXPECT_FALSE(std::filesystem::exists(part));
}

// At start the instance removes every temporary clip that no save holds, whatever pid its
// name carries (pids come round again: 1 and our own are alive), and nothing else. A clip
// that another process is still writing stays until that process ends.
TEST_F(Clip, LeftoversNobodyWritesAreRemoved) {
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    const std::string dead = std::to_string(ended);
    const std::vector<std::string> removed = {".clip.mp4." + dead + ".part",
                                              ".a b (2).mp4." + dead + ".part",
                                              ".clip.mp4.1.part",
                                              ".clip.mp4." + std::to_string(getpid()) + ".part",
                                              ".clip.mp4." + std::to_string(getppid()) + ".part",
                                              ".cut~3.mp4.1.part"};
    const std::vector<std::string> kept = {
        "clip.mp4." + dead + ".part",   // not hidden
        ".clip.mkv." + dead + ".part",  // not a clip
        ".clip.mp4.x" + dead + ".part", ".clip.mp4..part", ".clip.mp4." + dead, "clip.mp4"};
    for (const auto& n : removed) test::write_file(dir_.file(n), "x");
    for (const auto& n : kept) test::write_file(dir_.file(n), "x");
    // Named like ours but not a file of ours: left alone.
    std::filesystem::create_directory(dir_.file(".folder.mp4.1.part"));
    std::filesystem::create_symlink(dir_.file("clip.mp4"), dir_.file(".link.mp4.1.part"));

    // A save in a child process, held inside its last sync with the whole clip written.
    auto store = store_of(*h265_, 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        test::FsyncHook hold([&] {
            (void)!write(fds[1], "s", 1);
            for (;;) pause();
        });
        (void)save_clip(*store, {dir_.file("busy.mp4"), false, 30, {}, nullptr});
        _exit(1);
    }
    close(fds[1]);
    char c = 0;
    const bool held = read(fds[0], &c, 1) == 1;
    close(fds[0]);
    const std::string busy = dir_.file(".busy.mp4." + std::to_string(writer) + ".part");
    if (held) {
        EXPECT_TRUE(test::file_exists(busy));
        remove_stale_clip_parts(dir_.path());
        EXPECT_TRUE(test::file_exists(busy)) << "a running save's file was removed";
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ASSERT_TRUE(held) << "the save never reached its sync";

    // Its writer has ended: now it is a leftover like the others.
    remove_stale_clip_parts(dir_.path());
    EXPECT_FALSE(test::file_exists(busy));
    for (const auto& n : removed) EXPECT_FALSE(test::file_exists(dir_.file(n))) << n;
    for (const auto& n : kept) EXPECT_TRUE(test::file_exists(dir_.file(n))) << n;
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file(".folder.mp4.1.part")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.file(".link.mp4.1.part")));
    remove_stale_clip_parts(dir_.file("missing"));  // no folder yet: nothing to do
}

// A stop that comes while the whole clip is being synced (the save no longer looks at it
// there) keeps the clip: it gets its name and is reported saved.
TEST_F(Clip, StopDuringTheLastSyncKeepsTheClip) {
    auto store = store_of(*h265_, 1);
    const std::string path = dir_.file("kept.mp4");
    std::atomic<bool> stop{false};
    int synced = 0;
    Result<SavedClip> r = Error("not tried");
    {
        test::FsyncHook hook([&] {
            ++synced;
            stop = true;
        });
        r = save_clip(*store, {path, false, 30, {}, &stop});
    }
    EXPECT_EQ(synced, 1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->path, path);
    EXPECT_DOUBLE_EQ(r->seconds, 4.0);
    EXPECT_EQ(test::probe_file(path).error, "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Every name the folder takes can be saved, also one within a few bytes of its limit: the
// temporary name is cut short there, before a character and never inside one.
TEST_F(Clip, NamesUpToTheFolderLimitAreSaved) {
    auto store = store_of(*h265_, 1);
    std::string cjk;
    for (int i = 0; i < 83; ++i) cjk += "\xe5\xbd\xb1";  // a three-byte character
    const std::vector<std::string> names = {
        std::string(245, 'a'),  // 249 bytes with ".mp4"
        std::string(251, 'b'),  // 255: the limit itself
        cjk,                    // 253
        "x" + cjk.substr(3),    // the cut falls on each byte of a character in turn
        "xy" + cjk.substr(3),
    };
    for (const std::string& stem : names) {
        const std::string path = dir_.file(stem + ".mp4");
        Result<double> r = write_clip(*store, path, false, 30, {});
        ASSERT_TRUE(r) << stem.size() << " bytes: " << r.error().to_string();
        EXPECT_EQ(test::probe_file(path).error, "") << stem.size();
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              static_cast<long>(names.size()));
}

// A name that fits alone but not with its number, or not even alone, still gives a whole clip
// at each save: the stem is cut before a character to what the folder's limit leaves, both for
// the name chosen before the save and for the next one the save takes when its name was taken
// meanwhile. Nothing but the clips is left.
TEST_F(Clip, NamesTooLongForTheFolderAreCutToFit) {
    auto store = store_of(*h265_, 1);
    std::string cjk, emoji;
    for (int i = 0; i < 83; ++i) cjk += "\xe5\xbd\xb1";        // 249 bytes, 253 with ".mp4"
    for (int i = 0; i < 62; ++i) emoji += "\xf0\x9f\x8e\xac";  // 248 bytes, 252 with ".mp4"
    struct Case {
        std::string stem;
        size_t alone;     // bytes of the stem kept without a number
        size_t numbered;  // and with " (2)" or " (3)"
    };
    const Case cases[] = {
        {std::string(251, 'a'), 251, 247},
        {cjk, 249, 246},
        {emoji, 248, 244},
        {std::string(252, 'b'), 251, 247},  // one byte more than the folder takes
    };
    constexpr std::time_t kNow = 1709622489;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stem.size()) + " bytes");
        test::TempDir folder;
        const auto file = [&](size_t bytes, std::string_view number) {
            return folder.file(c.stem.substr(0, bytes) + std::string(number) + ".mp4");
        };
        const std::vector<std::string> expected = {file(c.alone, ""), file(c.numbered, " (2)"),
                                                   file(c.numbered, " (3)")};
        // Two saves by the names the controller asks for.
        for (size_t i = 0; i < 2; ++i) {
            const std::string path = clip_file_name(folder.path(), c.stem, kNow);
            EXPECT_EQ(path, expected[i]);
            Result<SavedClip> r = save_clip(*store, {path, false, 30, {}, nullptr});
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->path, expected[i]);
        }
        // One asked for by the whole name, which is taken (or too long, and then taken).
        Result<SavedClip> r =
            save_clip(*store, {folder.file(c.stem + ".mp4"), false, 30, {}, nullptr});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->path, expected[2]);

        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(folder.path()))
            found.push_back(e.path().string());
        std::sort(found.begin(), found.end());
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(found, sorted);
        for (const std::string& path : found) {
            SCOPED_TRACE(path);
            expect_clip(test::probe_file(path), path, AV_CODEC_ID_HEVC, 1, 4.0, 40);
            EXPECT_EQ(test::decode_audio_stream(path, 1).error, "");
        }
    }
    // A name too long alone, written to as it is: one clip under the name cut to the limit.
    const std::string over = dir_.file(std::string(252, 'c') + ".mp4");
    Result<SavedClip> r = save_clip(*store, {over, false, 30, {}, nullptr});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->path, dir_.file(std::string(251, 'c') + ".mp4"));
    expect_clip(test::probe_file(r->path), r->path, AV_CODEC_ID_HEVC, 1, 4.0, 40);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// FAT and exFAT report a name limit of 1530 bytes (255 characters of up to six bytes) but take
// no more than 255: a pattern longer than that still saves, each time, under a name cut to 255
// bytes, its temporary one included.
TEST_F(Clip, LongNamesSaveOnFoldersThatOverstateTheirLimit) {
    test::FatFolder fat;
    ASSERT_EQ(fat.error(), "");
    ASSERT_EQ(::pathconf(fat.path().c_str(), _PC_NAME_MAX), 1530);
    errno = 0;
    EXPECT_EQ(::open(fat.file(std::string(256, 'n')).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666),
              -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    auto store = store_of(*h265_, 1);
    const std::string pattern(300, 'a');
    const std::vector<std::string> expected = {fat.file(std::string(251, 'a') + ".mp4"),
                                               fat.file(std::string(247, 'a') + " (2).mp4")};
    for (const std::string& want : expected) {
        const std::string path = clip_file_name(fat.path(), pattern, 1709622489);
        EXPECT_EQ(path, want);
        Result<SavedClip> r = save_clip(*store, {path, false, 30, {}, nullptr});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->path, want);
        expect_clip(test::probe_file(r->path), r->path, AV_CODEC_ID_HEVC, 1, 4.0, 40);
    }
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(fat.path()))
        found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(found, sorted);
}

TEST_F(Clip, MissingFoldersAreCreatedWithTheirParents) {
    auto store = store_of(*h265_, 2);
    const std::string path = dir_.file("a/b/c/clip.mp4");
    Result<double> r = write_clip(*store, path, false, 30, {});
    ASSERT_TRUE(r) << r.error().to_string();
    expect_clip(test::probe_file(path), path, AV_CODEC_ID_HEVC, 2, 4.0, 40);
    EXPECT_EQ(
        std::filesystem::status(dir_.file("a/b")).permissions() & std::filesystem::perms::owner_all,
        std::filesystem::perms::owner_all);
}

// A disk that fills up part-way: the writer's error comes back and no file is left.
TEST_F(Clip, FailedWriteRemovesThePartialFile) {
    auto store = store_of(*long_h264_, 2);
    const std::string path = dir_.file("full disk.mp4");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        struct rlimit limit {
            64 * 1024, 64 * 1024
        };
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
        Result<double> r = write_clip(*store, path, false, 30, {});
        const std::string text = r ? "saved" : r.error().to_string();
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(text.rfind("av_interleaved_write_frame: File too large (", 0) == 0 ||
                text.rfind("av_write_trailer: File too large (", 0) == 0)
        << text;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// ---------------------------------------------------------------------------------------------

class ClipName : public ::testing::Test {
  protected:
    void SetUp() override { tzset(); }
    void TearDown() override {
        utc_.reset();
        tzset();
    }
    std::unique_ptr<test::ScopedEnv> utc_ = std::make_unique<test::ScopedEnv>("TZ", "UTC");
    test::TempDir dir_;
    // 2024-03-05 07:08:09 UTC
    static constexpr std::time_t kNow = 1709622489;
};

TEST_F(ClipName, FormatsSanitisesAndFallsBack) {
    struct Case {
        const char* pattern;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"morvish_%Y-%m-%d_%H-%M-%S", "morvish_2024-03-05_07-08-09.mp4"},
        {"%Y/%m/%d", "2024_03_05.mp4"},
        {"%H:%M clip?", "07_08 clip_.mp4"},
        {"", "morvish_2024-03-05_07-08-09.mp4"},
        {"clip %Q", "morvish_2024-03-05_07-08-09.mp4"},
        {"trailing %", "morvish_2024-03-05_07-08-09.mp4"},
        {"Aufnahme für %A", "Aufnahme für Tuesday.mp4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clip_file_name(dir_.path(), c.pattern, kNow), dir_.file(c.name)) << c.pattern;
    }
}

TEST_F(ClipName, NumbersNamesThatExist) {
    EXPECT_EQ(clip_file_name(dir_.path(), "clip", kNow), dir_.file("clip.mp4"));
    test::write_file(dir_.file("clip.mp4"), "");
    EXPECT_EQ(clip_file_name(dir_.path(), "clip", kNow), dir_.file("clip (2).mp4"));
    std::filesystem::create_directory(dir_.file("clip (2).mp4"));  // any kind of entry counts
    EXPECT_EQ(clip_file_name(dir_.path(), "clip", kNow), dir_.file("clip (3).mp4"));
    // Links are followed: one to an existing file is taken, a dangling one is free.
    std::filesystem::create_symlink(dir_.file("clip.mp4"), dir_.file("clip (3).mp4"));
    std::filesystem::create_symlink(dir_.file("gone"), dir_.file("clip (4).mp4"));
    EXPECT_EQ(clip_file_name(dir_.path(), "clip", kNow), dir_.file("clip (4).mp4"));
    // A folder that does not exist yet has no names taken.
    EXPECT_EQ(clip_file_name(dir_.file("later"), "clip", kNow), dir_.file("later/clip.mp4"));
}

TEST(SanitizeFileName, ReplacesReservedAndControlCharacters) {
    using namespace std::string_literals;
    EXPECT_EQ(sanitize_file_name(R"(a\b/c:d*e?f"g<h>i|j)"), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(sanitize_file_name("x\0y\x1fz\x7f!"s), "x_y_z_!");
    // C1 controls are characters U+0080 to U+009F: one "_" each; U+00A0 and others stay.
    EXPECT_EQ(sanitize_file_name("\xc2\x80|\xc2\x9f|\xc2\xa0|é|🎬"), "____\xc2\xa0_é_🎬");
    EXPECT_EQ(sanitize_file_name(""), "");
}

// ---------------------------------------------------------------------------------------------

TEST_F(Clip, SaveThreadReportsItsResult) {
    auto [sender, receiver] = make_app_channel();
    auto store = store_of(*h265_, 1);
    const std::string path = dir_.file("thread.mp4");
    std::thread(save_thread, SaveJob{save_done_sender(sender), path, false, 30, store, nullptr})
        .join();
    std::thread(save_thread, SaveJob{save_done_sender(sender), dir_.file("none.mp4"), true, 30,
                                     std::make_shared<PacketStore>(), nullptr})
        .join();

    auto first = receiver.recv_timeout(std::chrono::seconds(5));
    ASSERT_TRUE(first);
    auto* done = first->get_if<AppMessage::SaveDone>();
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->result) << done->result.error().to_string();
    EXPECT_EQ(done->result->path, path);
    EXPECT_DOUBLE_EQ(done->result->seconds, 4.0);
    EXPECT_EQ(test::probe_file(path).error, "");

    auto second = receiver.recv_timeout(std::chrono::seconds(5));
    ASSERT_TRUE(second);
    auto* failed = second->get_if<AppMessage::SaveDone>();
    ASSERT_NE(failed, nullptr);
    ASSERT_FALSE(failed->result);
    EXPECT_EQ(failed->result.error().to_string(), "the backlog holds no keyframe yet");

    // The controller has gone: the save still ends normally and lets go of the store.
    receiver.close();
    std::weak_ptr<PacketStore> weak = store;
    std::thread t(save_thread, SaveJob{save_done_sender(sender), dir_.file("late.mp4"), false, 30,
                                       std::move(store), nullptr});
    t.join();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(test::file_exists(dir_.file("late.mp4")));
}

}  // namespace
}  // namespace morvish
