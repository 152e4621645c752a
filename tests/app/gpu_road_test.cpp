// The main road with the shipped GPU video side, on the software VA driver (this test runs
// under env/with-gpu): the background instance records from the test producer and real
// PipeWire audio and saves through `morvish save`; and the offset between sound and picture
// measured through that road, with a tone played as a new painted frame goes out.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "config/config.hpp"
#include "controller_desktop.hpp"
#include "media/ff_owners.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/recorder.hpp"
#include "support/audio_support.hpp"
#include "support/controller_support.hpp"
#include "support/producer.hpp"
#include "support/save_support.hpp"
#include "support/soft_video.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;

namespace {

const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new DesktopPeers);

// The painted counter (producer --paint: 16 cells of 32x32 from row 32).
int read_counter(const AVFrame* f) {
    int value = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (f->data[0][48 * f->linesize[0] + bit * 32 + 16] > 128)
            value |= 1 << bit;
    }
    return value;
}

struct ShownFrame {
    double seconds;  // clip time, video start = 0
    int counter;
};

// Every frame that the packets of `next` (null at the end) decode to, in order, with their
// seconds counted from pts `zero`.
std::vector<ShownFrame> decode_frames(const AVCodecParameters* params, AVRational time_base,
                                      int64_t zero, const std::function<const AVPacket*()>& next) {
    std::vector<ShownFrame> out;
    const AVCodec* dec = avcodec_find_decoder(params->codec_id);
    ff::CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), params);
    ctx->pkt_timebase = time_base;
    avcodec_open2(ctx.get(), dec, nullptr);
    ff::FramePtr frame(av_frame_alloc());
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            out.push_back(
                {static_cast<double>(frame->best_effort_timestamp - zero) * av_q2d(time_base),
                 frame->width >= 512 && frame->height >= 64 ? read_counter(frame.get()) : -1});
            av_frame_unref(frame.get());
        }
    };
    while (const AVPacket* p = next()) {
        avcodec_send_packet(ctx.get(), p);
        drain();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return out;
}

// Every frame the clip's video decodes to, in order.
std::vector<ShownFrame> decode_video(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return {};
    avformat_find_stream_info(fmt, nullptr);
    AVStream* st = fmt->streams[0];
    ff::PacketPtr pkt(av_packet_alloc());
    std::vector<ShownFrame> out = decode_frames(
        st->codecpar, st->time_base, st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time,
        [&]() -> const AVPacket* {
            av_packet_unref(pkt.get());
            while (av_read_frame(fmt, pkt.get()) >= 0) {
                if (pkt->stream_index == 0)
                    return pkt.get();
                av_packet_unref(pkt.get());
            }
            return nullptr;
        });
    avformat_close_input(&fmt);
    return out;
}

// Every frame the recording's video ring decodes to, in order, at the seconds of its slot.
std::vector<ShownFrame> decode_stored(const StreamRing& ring) {
    const std::vector<Packet> packets = snapshot(ring);
    size_t i = 0;
    return decode_frames(ring.params.get(), ring.time_base, 0, [&]() -> const AVPacket* {
        return i < packets.size() ? packets[i++].get() : nullptr;
    });
}

// When the frames first show the frame with `counter`, and how long after the frame before it.
struct Showing {
    double seconds, after;
};
std::optional<Showing> frame_showing(const std::vector<ShownFrame>& frames, int counter) {
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].counter == counter)
            return Showing{frames[i].seconds, frames[i].seconds - frames[i - 1].seconds};
    }
    return std::nullopt;
}

// Clip seconds at which audio stream `index` first reaches `level`.
std::optional<double> tone_onset(const std::string& path, int index, float level) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    avformat_find_stream_info(fmt, nullptr);
    AVStream* vs = fmt->streams[0];
    AVStream* as = fmt->streams[index];
    const AVCodec* dec = avcodec_find_decoder(as->codecpar->codec_id);
    ff::CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), as->codecpar);
    ctx->pkt_timebase = as->time_base;
    avcodec_open2(ctx.get(), dec, nullptr);
    const double video_zero =
        vs->start_time == AV_NOPTS_VALUE ? 0 : vs->start_time * av_q2d(vs->time_base);
    std::optional<double> onset;
    ff::PacketPtr pkt(av_packet_alloc());
    ff::FramePtr frame(av_frame_alloc());
    while (!onset && av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == index) {
            avcodec_send_packet(ctx.get(), pkt.get());
            while (!onset && avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
                const double t0 = frame->best_effort_timestamp * av_q2d(as->time_base) - video_zero;
                const float* left = reinterpret_cast<const float*>(frame->extended_data[0]);
                for (int i = 0; i < frame->nb_samples; ++i) {
                    if (std::fabs(left[i]) >= level) {
                        onset = t0 + i / 48000.0;
                        break;
                    }
                }
                av_frame_unref(frame.get());
            }
        }
        av_packet_unref(pkt.get());
    }
    avformat_close_input(&fmt);
    return onset;
}

TEST(GpuRoad, SoundMeetsThePaintedFrame) {
    TempDir home;
    ScopedEnv config_home("XDG_CONFIG_HOME", home.path());
    Producer producer({"--size", "640x360", "--rate", "60", "--paint"});
    configure_test_portal(producer.node());
    PwClient speaker;
    ASSERT_TRUE(speaker.connected());
    ASSERT_TRUE(speaker.start_player("morvish_test_sink"));

    Config c = default_config();
    c.video.fps = 60;
    c.video.bitrate_mbit = 8;
    c.backlog.seconds = 10;
    c.audio.system = true;
    c.audio.mic = false;
    // The shipped GPU side: the VAAPI road on the software driver.
    auto r = start_pipeline(c);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::this_thread::sleep_for(2s);

    // The picture stands still, then one new frame goes out as the tone starts.
    producer.command("hold");
    std::this_thread::sleep_for(500ms);
    producer.command("step");
    auto sent = producer.child().wait_line("sent ", 2s);
    ASSERT_TRUE(sent);
    unsigned sent_counter = 0;
    long long sent_at = 0;
    ASSERT_EQ(std::sscanf(sent->c_str(), "sent %u %lld", &sent_counter, &sent_at), 2) << *sent;
    const int counter = static_cast<int>(sent_counter & 0xffff);
    auto tone_at = speaker.play_tone(14'400, 0.5f);
    ASSERT_TRUE(tone_at);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pipeline_failure(*r), std::nullopt);

    std::string clip = home.file("clip.mp4");
    auto written = write_clip(*r->store, clip, false, 30);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    auto probed = probe_file(clip);
    ASSERT_EQ(probed.streams.size(), 2u);
    EXPECT_EQ(probed.streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(probed.streams[1].codec, AV_CODEC_ID_AAC);

    auto seen = frame_showing(decode_video(clip), counter);
    auto heard = tone_onset(clip, 1, 0.25f);
    // The clip counts from its first keyframe; the recording's own ring tells the slot of the
    // new frame, whose beginning is an instant of the clock that the tone was timed on.
    auto stamped = frame_showing(decode_stored(r->store->video), counter);
    ASSERT_TRUE(seen) << "the clip never shows frame " << counter;
    ASSERT_TRUE(heard) << "the clip's sound has no tone";
    ASSERT_TRUE(stamped) << "the recording's ring never shows frame " << counter;
    const double period = 1.0 / 60;
    const int64_t slot = std::llround(stamped->seconds * 60);
    const int64_t slot_at = r->start + slot * 10'000'000 / 60;
    const double waited = static_cast<double>(slot_at - sent_at) / 1e7;
    // What was apart in the world is as far apart in the clip, but for the frame's wait for
    // its slot: the sound is placed to the sample, one period after the picture's clock. The
    // margin is the 2 ms by which a buffer may follow on the ring's end instead of its own
    // position, and as much again; sound a frame early or late is a whole period off.
    const double offset = (*heard - seen->seconds) - static_cast<double>(*tone_at - sent_at) / 1e7;
    const double lag = offset + waited;
    RecordProperty("av_offset_ms", std::to_string(offset * 1000));
    std::printf(
        "sound against picture: %+.1f ms, the frame %.1f ms in wait for slot %lld, %.1f ms "
        "after the one before; sound %+.2f ms from one period after its slot\n",
        offset * 1000, waited * 1000, static_cast<long long>(slot), seen->after * 1000,
        (lag - period) * 1000);
    EXPECT_NEAR(lag, period, 0.004);
    // The new frame goes into the next slot the video thread wakes for: up to one period
    // after it was sent, or more when the thread, busy encoding, skipped slots just then, as
    // the step in the clip's timestamps shows; with a margin for delivery on a loaded
    // machine, and for a thread that woke late into the slot before.
    EXPECT_GT(waited, -0.002);
    EXPECT_LT(waited, seen->after + 0.008);
}

// A recording is never smaller than 2x2: a 1x1 screen records at 2x2 along the whole road.
TEST(GpuRoad, OnePixelScreenRecordsAtTwoByTwo) {
    TempDir home;
    ScopedEnv config_home("XDG_CONFIG_HOME", home.path());
    Producer producer({"--size", "1x1", "--rate", "60"});
    configure_test_portal(producer.node());
    Config c = default_config();
    c.audio.system = false;
    c.audio.mic = false;
    auto r = start_pipeline(c);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pipeline_failure(*r), std::nullopt);
    std::string clip = home.file("clip.mp4");
    ASSERT_TRUE(write_clip(*r->store, clip, false, 30).ok());
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, clip.c_str(), nullptr, nullptr), 0);
    avformat_find_stream_info(fmt, nullptr);
    EXPECT_EQ(fmt->streams[0]->codecpar->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(fmt->streams[0]->codecpar->width, 2);
    EXPECT_EQ(fmt->streams[0]->codecpar->height, 2);
    avformat_close_input(&fmt);
}

// An import that fails during the recording ends the video thread with its error: the
// recorder reports it, and it is not a display change (the controller backs off and retries).
TEST(GpuRoad, FailedImportEndsTheRecording) {
    TempDir home;
    ScopedEnv config_home("XDG_CONFIG_HOME", home.path());
    ScopedEnv fail("MORVISH_VA_FAIL", std::string("import:30"));
    Producer producer({"--size", "640x360", "--rate", "60"});
    configure_test_portal(producer.node());
    Config c = default_config();
    c.audio.system = false;
    c.audio.mic = false;
    auto r = start_pipeline(c);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(wait_until([&] { return pipeline_failure(*r).has_value(); }, 10s));
    EXPECT_EQ(pipeline_failure(*r)->rfind("video: av_buffersink_get_frame: ", 0), 0u)
        << *pipeline_failure(*r);
    EXPECT_FALSE(r->display_changed->load());
}

TEST(GpuRoad, BackgroundInstanceSavesClips) {
    Producer producer({"--size", "640x360", "--rate", "60"});
    configure_test_portal(producer.node());
    Home h;
    h.write_config({{"video", "bitrate_mbit", "4"},
                    {"backlog", "seconds", "10"},
                    {"backlog", "short_clip_length", "5"},
                    {"audio", "mic", "false"},
                    {"notify", "sound", "false"},
                    {"output", "dir", toml_string(h.dir.file("clips"))}});
    Instance instance({}, h.env(), h.dir.file("stderr"));
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& l : h.lines()) {
                if (l.find("[INFO] recording 640x360 at 640x360, 60 fps, 4 Mbit/s, h264_vaapi on "
                           "/dev/dri/renderD128") == 0)
                    return true;
            }
            return false;
        },
        20s))
        << read_file(h.log()) << read_file(h.dir.file("stderr"));
    std::this_thread::sleep_for(8500ms);

    EXPECT_EQ(run_process({morvish_binary(), "save"}, h.options()).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return h.saved_paths().size() == 1; }, 10s)) << read_file(h.log());
    EXPECT_EQ(run_process({morvish_binary(), "save", "short"}, h.options()).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return h.saved_paths().size() == 2; }, 10s)) << read_file(h.log());

    const std::vector<double> least = {8.0, 5.0};
    for (size_t i = 0; i < 2; ++i) {
        ProbedFile f = probe_file(h.saved_paths()[i]);
        EXPECT_EQ(f.error, "");
        ASSERT_EQ(f.streams.size(), 2u);
        EXPECT_EQ(f.streams[0].codec, AV_CODEC_ID_H264);
        EXPECT_EQ(f.streams[1].codec, AV_CODEC_ID_AAC);
        EXPECT_GE(f.streams[0].span_seconds(), least[i]);
        // A clip starts on a real IDR picture: every packet decodes to a frame.
        EXPECT_EQ(decode_video(h.saved_paths()[i]).size(), f.streams[0].packets.size());
        if (i == 1) {
            // From the last keyframe at or before its end less 5 s: the next one lies past
            // that. The encoder's interval counts frames, which a busy machine that skips
            // slots stretches in time, so no fixed length bounds the clip.
            if (auto next = next_keyframe_slot(f.streams[0], 60)) {
                EXPECT_GT(*next, std::llround(f.streams[0].span_seconds() * 60) - 5 * 60);
            }
        }
    }
    for (const auto& l : h.lines()) EXPECT_NE(l.rfind("[ERROR]", 0), 0u) << l;
}

// --clip with output.filename at the folder's limit (255 bytes with ".mp4") twice, then one byte
// past it: each run saves a whole clip, under a name cut to fit when it or its number does not,
// and says so; nothing else is left in the folder.
TEST(GpuRoad, ClipNamesAreCutToTheFolderLimit) {
    Producer producer({"--size", "320x180", "--rate", "30"});
    configure_test_portal(producer.node());
    Home h;
    const std::string clips = h.dir.file("clips");
    const std::string fits(251, 'a');
    const std::string over(252, 'b');
    for (const std::string* name : {&fits, &fits, &over}) {
        h.write_config({{"video", "bitrate_mbit", "2"},
                        {"backlog", "seconds", "10"},
                        {"audio", "mic", "false"},
                        {"output", "dir", toml_string(clips)},
                        {"output", "filename", toml_string(*name)}});
        ProcessResult r = run_process({morvish_binary(), "--clip", "1", h.config()}, h.options());
        ASSERT_EQ(r.exit_code, 0) << r.err << read_file(h.log());
    }
    const std::string numbered = fits.substr(0, 247) + " (2).mp4";
    const std::string cut = over.substr(0, 251) + ".mp4";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(clips))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {fits + ".mp4", numbered, cut};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const std::string& name : names) {
        ProbedFile f = probe_file(clips + "/" + name);
        ASSERT_EQ(f.error, "") << name;
        ASSERT_EQ(f.streams.size(), 2u) << name;
        EXPECT_GT(f.streams[0].packets.size(), 0u) << name;
        EXPECT_EQ(decode_video(clips + "/" + name).size(), f.streams[0].packets.size()) << name;
    }
    const std::string warning =
        "[WARN] output.filename makes a name too long for the clip folder (255 bytes at most); "
        "shortened to ";
    EXPECT_EQ(h.count(warning + numbered), 1u) << read_file(h.log());
    EXPECT_EQ(h.count(warning + cut), 1u) << read_file(h.log());
}

// ---------------------------------------------------------------------------------------------
// A save cut short: the instance killed at points of a large save, or asked to end by SIGTERM.

namespace fs = std::filesystem;

// Entries of the clip folder and their sizes.
std::map<std::string, uintmax_t> folder_sizes(const std::string& dir) {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code size_ec;
        const uintmax_t size = fs::file_size(e.path(), size_ec);
        out[e.path().filename().string()] = size_ec ? 0 : size;
    }
    return out;
}

// Every file named as a clip opens and decodes to as many pictures as it has packets. A clip
// that decoded whole at an earlier check (`whole`: names and sizes) is only read again: it
// must have kept its size and its packets.
void expect_clips_whole(const std::string& dir, const std::string& when,
                        std::map<std::string, uintmax_t>& whole) {
    for (const auto& [name, size] : folder_sizes(dir)) {
        if (!name.ends_with(".mp4"))
            continue;
        const std::string path = dir + "/" + name;
        ProbedFile f = probe_file(path);
        EXPECT_EQ(f.error, "") << when << ": " << name << ", " << size << " bytes";
        if (!f.error.empty() || f.streams.empty())
            continue;
        if (auto seen = whole.find(name); seen != whole.end()) {
            EXPECT_EQ(seen->second, size) << when << ": " << name << " changed";
            continue;
        }
        const size_t pictures = decode_video(path).size();
        EXPECT_EQ(pictures, f.streams[0].packets.size()) << when << ": " << name;
        if (pictures == f.streams[0].packets.size())
            whole[name] = size;
    }
}

struct BigSaves {
    std::unique_ptr<Producer> producer;
    Home home;
    std::string clips = home.dir.file("clips");

    BigSaves() {
        home.write_config({{"video", "bitrate_mbit", "40"},
                           {"backlog", "seconds", "12"},
                           {"audio", "mic", "false"},
                           {"notify", "sound", "false"},
                           {"output", "dir", toml_string(clips)}});
    }

    // An instance that has recorded `seconds` of its backlog (12 s: all of it).
    // Each on a screen cast stream of its own, as a compositor gives every cast session: the
    // buffers that a killed instance held never go back to the stream it was reading.
    std::unique_ptr<Instance> start(size_t n, std::chrono::milliseconds seconds = 12500ms) {
        producer.reset();
        producer = std::make_unique<Producer>(
            std::vector<std::string>{"--size", "640x360", "--rate", "60", "--noise"});
        configure_test_portal(producer->node());
        auto instance = std::make_unique<Instance>(std::vector<std::string>{}, home.env(),
                                                   home.dir.file("stderr"));
        EXPECT_TRUE(
            home.wait_line("[INFO] system audio: recording the default output device", 20s, n))
            << read_file(home.log());
        std::this_thread::sleep_for(seconds);
        return instance;
    }

    // Asks for a save, then waits until `ready` holds for the folder (checked every ms). On a
    // busy machine the video side may still be starting; while the instance answers that its
    // backlog holds no keyframe yet, it is asked again.
    bool save_until(const std::function<bool(const std::map<std::string, uintmax_t>&)>& ready,
                    std::chrono::milliseconds timeout = 20s) {
        const std::string refusal = std::string("[ERROR] save: ") + kNoKeyframeText;
        const auto ask = [&] {
            return std::make_unique<Instance>(std::vector<std::string>{"save"}, home.env(),
                                              home.dir.file("client.err"));
        };
        size_t refused = home.count(refusal);
        auto client = ask();
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (ready(folder_sizes(clips)))
                return true;
            if (!client->running()) {
                if (const size_t now = home.count(refusal); now > refused) {
                    refused = now;
                    std::this_thread::sleep_for(500ms);
                    client = ask();
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

// The size of the one entry that is not a finished clip of before, or 0.
uintmax_t new_entry_size(const std::map<std::string, uintmax_t>& now,
                         const std::set<std::string>& before) {
    for (const auto& [name, size] : now) {
        if (!before.count(name))
            return size;
    }
    return 0;
}

TEST(GpuRoad, ClipsAreWholeOrAbsentWhateverEndsTheInstance) {
    BigSaves b;
    std::map<std::string, uintmax_t> decoded;
    // A save that runs its course, for the size of one; then one that SIGTERM interrupts.
    auto first = b.start(1);
    ASSERT_TRUE(b.save_until([](const auto& f) {
        return std::any_of(f.begin(), f.end(),
                           [](const auto& e) { return e.first.ends_with(".mp4"); });
    }));
    ASSERT_TRUE(wait_until([&] { return !b.home.saved_paths().empty(); }, 20s))
        << read_file(b.home.log());
    const std::string whole = b.home.saved_paths().back();
    const uintmax_t size = fs::file_size(whole);
    ASSERT_GT(size, 4u << 20) << "a save this small ends before the points below";
    expect_clips_whole(b.clips, "a save", decoded);

    std::set<std::string> before;
    for (const auto& [name, s] : folder_sizes(b.clips)) before.insert(name);
    ASSERT_TRUE(b.save_until([&](const auto& f) { return new_entry_size(f, before) > size / 4; }));
    kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(40s), std::optional<int>(0)) << read_file(b.home.dir.file("stderr"));
    EXPECT_EQ(b.home.saved_paths().size(), 2u) << read_file(b.home.log());
    EXPECT_EQ(folder_sizes(b.clips).size(), 2u);
    expect_clips_whole(b.clips, "SIGTERM", decoded);
    EXPECT_FALSE(fs::exists(b.home.socket()));

    // kill -9 at points of the save: the first bytes, the middle, the moment the clip has its
    // name (before the folder is synced).
    struct Point {
        const char* name;
        std::function<bool(const std::map<std::string, uintmax_t>&, const std::set<std::string>&)>
            reached;
    };
    const std::vector<Point> points = {
        {"header", [](const auto& f, const auto& before) { return f.size() > before.size(); }},
        // Past the header, well into the packets, and not yet named. No share of the first
        // clip's size would do: a busy processor skips frames, and the clip has fewer bytes.
        {"middle",
         [](const auto& f, const auto& before) {
             for (const auto& [name, s] : f) {
                 if (!before.count(name) && name.ends_with(".part") && s >= (1u << 20))
                     return true;
             }
             return false;
         }},
        {"named", [](const auto& f, const auto& before) {
             for (const auto& [name, s] : f) {
                 if (name.ends_with(".mp4") && !before.count(name))
                     return true;
             }
             return false;
         }}};
    for (size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i].name);
        // Two thirds of the backlog: the save still passes the middle of the first one.
        auto instance = b.start(2 + i, 8500ms);
        // The next instance has cleared what the killed one left unfinished.
        for (const auto& [name, s] : folder_sizes(b.clips))
            EXPECT_TRUE(name.ends_with(".mp4")) << name;
        before.clear();
        for (const auto& [name, s] : folder_sizes(b.clips)) before.insert(name);
        EXPECT_TRUE(b.save_until([&](const auto& f) { return points[i].reached(f, before); }))
            << read_file(b.home.log()) << read_file(b.home.dir.file("client.err"));
        kill(instance->pid(), SIGKILL);
        instance->wait(5s);
        expect_clips_whole(b.clips, points[i].name, decoded);
    }
}

}  // namespace
