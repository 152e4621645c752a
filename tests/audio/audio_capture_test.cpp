// Audio capture against the test session's PipeWire daemon: the output monitor, the virtual
// microphone chosen by description, a chosen microphone that goes and comes back, the device
// listing, and stopping.
#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture_stream.hpp"
#include "audio/devices.hpp"
#include "record/frame_pacing.hpp"
#include "support/audio_support.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using namespace std::chrono_literals;

// The stop flag with its wake-up ends a capture at once; tearing down its PipeWire
// connection (and joining the context's data thread) takes a few ms, a loaded machine more.
constexpr auto kPromptStop = 200ms * test::kSlowdown;
using test::copy_ring;
using test::first_loud_frame;
using test::LogRecorder;
using test::PwClient;

constexpr const char* kCapture = "morvish::audio::capture";

// One capture thread for the length of a test.
class Capture {
  public:
    Capture(SourceKind kind, int64_t audio_start, CaptureOptions options = {})
        : ring_(new_source_ring(1.0f)),
          thread_([this, kind = std::move(kind), audio_start, options] {
              capture_audio(kind, ring_, audio_start, stop_, options);
          }) {}
    ~Capture() { stop(); }
    // Sets the stop flag (and wakes the capture, unless told not to) and returns how long the
    // thread took to end.
    std::chrono::milliseconds stop(bool wake = true) {
        auto t0 = std::chrono::steady_clock::now();
        stop_.store(true);
        if (wake)
            wake_audio_captures(stop_);
        if (thread_.joinable())
            thread_.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
    }
    const SharedSourceRing& ring() const { return ring_; }
    // The frame just after the ring's last sample.
    int64_t end() const {
        std::lock_guard lock(ring_->mutex);
        return ring_->ring.pos + int64_t(ring_->ring.samples.size() / 2);
    }

  private:
    SharedSourceRing ring_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool has_line(const LogRecorder& log, const std::string& level, const std::string& text) {
    for (const auto& t : log.texts(level)) {
        if (t == text)
            return true;
    }
    return false;
}

// The target.object of this program's capture stream named `stream_name`, from pw-dump.
std::string stream_target(const std::string& stream_name) {
    std::string script =
        "import json,sys\n"
        "for o in json.load(sys.stdin):\n"
        "  p=((o.get('info') or {}).get('props') or {})\n"
        "  if p.get('media.class')=='Stream/Input/Audio' and "
        "p.get('application.name')=='morvish' and p.get('media.name')==sys.argv[1]:\n"
        "    print(p.get('target.object','(none)'))\n";
    auto dump = test::run_process({"pw-dump"});
    test::ProcessOptions opts;
    opts.stdin_data = dump.out;
    auto r = test::run_process({"python3", "-c", script, stream_name}, opts);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// Offsets (frames) of tones in a fresh capture of system audio from the frames of the
// instants they were played.
std::vector<int64_t> tone_offsets(int tones) {
    LogRecorder log;
    const int64_t audio_start = monotonic_ticks();
    Capture capture(SourceKind::system(), audio_start);
    EXPECT_TRUE(test::wait_until(
        [&] { return has_line(log, "INFO", "system audio: recording the default output device"); },
        3s));
    PwClient client;
    EXPECT_TRUE(client.start_player("morvish_test_sink"));
    // The first buffers of a new stream are silent; let both settle.
    EXPECT_TRUE(test::wait_until([&] { return capture.end() > 24'000; }, 3s));
    std::this_thread::sleep_for(200ms);

    std::vector<int64_t> offsets;
    for (int round = 0; round < tones; ++round) {
        auto played = client.play_tone(4'800);
        if (!played)
            break;
        const int64_t expected = frame_index(*played, audio_start);
        EXPECT_TRUE(test::wait_until([&] { return capture.end() > expected + 9'600; }, 3s));
        // Tones lie 700 ms apart: the search window holds this one only.
        auto onset = first_loud_frame(copy_ring(capture.ring()), expected - 14'400);
        if (!onset)
            break;
        offsets.push_back(*onset - expected);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_LT(capture.stop(), kPromptStop);
    EXPECT_TRUE(log.texts("WARN").empty());
    return offsets;
}

TEST(AudioCapture, SystemAudioToneLandsAtTheFrameOfItsPlayTime) {
    // Within the positions' jitter allowance: a cycle that the graph drops on a loaded
    // machine leaves what follows in place, but one that swallows a tone's onset moves it;
    // a capture that is placed wrongly misses in every attempt. A tone that the player did not
    // start, or that a busy graph never carried, spoils only its attempt: a capture that
    // loses tones loses them in every attempt.
    std::string seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto offsets = tone_offsets(3);
        bool within = offsets.size() == 3u;
        if (!within)
            seen += std::to_string(offsets.size()) + " of 3 tones found: ";
        for (int64_t o : offsets) {
            within = within && std::abs(o) <= 2 * kPushJitterFrames;  // 4 ms
            seen += std::to_string(o) + " ";
        }
        if (within)
            return;
        seen += "| ";
    }
    ADD_FAILURE() << "tone onsets minus play frames, per attempt: " << seen;
}

// What the jitter allowance of a push rests on: on the daemon, the computed first frame of
// each buffer of the output's monitor and of the virtual microphone follows the previous
// buffer's end within it, or lies whole cycles later when the graph dropped some.
TEST(AudioCapture, ConsecutiveBuffersFollowEachOtherWithinTheJitter) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<int64_t, size_t>> buffers;
    };
    Seen seen[2];
    auto options = [](Seen& s) {
        CaptureOptions o;
        o.on_buffer = [&s](int64_t pos, size_t frames) {
            std::lock_guard lock(s.mutex);
            s.buffers.emplace_back(pos, frames);
        };
        return o;
    };
    const int64_t audio_start = monotonic_ticks();
    {
        Capture system(SourceKind::system(), audio_start, options(seen[0]));
        Capture mic(SourceKind::microphone("test microphone", NoiseReduction::Off), audio_start,
                    options(seen[1]));
        std::this_thread::sleep_for(2s);
        // The sanitizers slow the streams' set-up, which the 2 s include.
        test::wait_until(
            [&] {
                return std::all_of(std::begin(seen), std::end(seen), [](Seen& s) {
                    std::lock_guard lock(s.mutex);
                    return s.buffers.size() > 40;
                });
            },
            2s * (test::kSlowdown - 1));
    }
    for (auto& s : seen) {
        std::lock_guard lock(s.mutex);
        ASSERT_GT(s.buffers.size(), 40u);
        std::string off;
        for (size_t k = 6; k < s.buffers.size(); ++k) {  // past the stream's first buffers
            const auto [prev, frames] = s.buffers[k - 1];
            const int64_t d = s.buffers[k].first - (prev + int64_t(frames));
            const int64_t cycles = (d + int64_t(frames) / 2) / int64_t(frames);
            if (std::abs(d - cycles * int64_t(frames)) > kPushJitterFrames || cycles < 0)
                off += std::to_string(d) + " ";
        }
        EXPECT_EQ(off, "");
    }
}

TEST(AudioCapture, MicrophoneIsChosenByPartOfItsDescriptionInAnyCase) {
    PwClient client;
    ASSERT_TRUE(client.connected());
    // A second source whose description also holds "test microphone", announced later.
    ASSERT_TRUE(client.create_node({{"factory.name", "support.null-audio-sink"},
                                    {"node.name", "mv_second_mic"},
                                    {"node.description", "Morvish Test Microphone Two"},
                                    {"media.class", "Audio/Source/Virtual"},
                                    {"audio.position", "[ FL FR ]"}}));
    client.sync();

    struct Case {
        const char* text;
        const char* description;
        const char* target;
    };
    for (const Case& c : {Case{"TEST microphone", "Morvish Test Microphone", "morvish_test_mic"},
                          Case{"microphone TWO", "Morvish Test Microphone Two", "mv_second_mic"}}) {
        SCOPED_TRACE(c.text);
        LogRecorder log;
        Capture capture(SourceKind::microphone(c.text, NoiseReduction::Off), monotonic_ticks());
        ASSERT_TRUE(test::wait_until(
            [&] {
                return has_line(log, "INFO", std::string("microphone: recording ") + c.description);
            },
            3s));
        EXPECT_TRUE(test::wait_until([&] { return stream_target("microphone") == c.target; }, 2s))
            << stream_target("microphone");
        EXPECT_TRUE(log.texts("WARN").empty());
    }
}

TEST(AudioCapture, VirtualMicrophoneDeliversWhatIsPlayedIntoIt) {
    LogRecorder log;
    const int64_t audio_start = monotonic_ticks();
    Capture capture(SourceKind::microphone("", NoiseReduction::Off), audio_start);
    ASSERT_TRUE(test::wait_until(
        [&] { return has_line(log, "INFO", "microphone: recording the default device"); }, 3s));
    EXPECT_TRUE(test::wait_until([&] { return stream_target("microphone") == "(none)"; }, 2s));
    PwClient client;
    ASSERT_TRUE(client.start_player("morvish_mic_input"));
    ASSERT_TRUE(test::wait_until([&] { return capture.end() > 24'000; }, 3s));
    auto played = client.play_tone(4'800);
    ASSERT_TRUE(played);
    const int64_t expected = frame_index(*played, audio_start);
    ASSERT_TRUE(test::wait_until([&] { return capture.end() > expected + 9'600; }, 3s));
    auto onset = first_loud_frame(copy_ring(capture.ring()), expected - 24'000);
    ASSERT_TRUE(onset);
    // The loopback behind the virtual microphone forwards within the cycle it is played in,
    // while a capture takes each buffer to end when its cycle begins: one cycle early.
    EXPECT_NEAR(double(*onset), double(expected), 2'400.0) << (*onset - expected);
}

// Amplitude of the `hz` part of the left channel over `n` frames from frame `from` (a whole
// number of the tones' periods, so that the two tones below do not leak into each other).
double tone_amplitude(const test::RingCopy& r, int64_t from, int64_t n, double hz) {
    double re = 0.0, im = 0.0;
    for (int64_t k = 0; k < n; ++k) {
        const double v = r.samples[size_t(2 * (from - r.pos + k))];
        const double phase = 2.0 * M_PI * hz * double(k) / 48'000.0;
        re += v * std::cos(phase);
        im += v * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

// The newest `frames` frames of a ring (all of it when it holds fewer), copied under its lock.
test::RingCopy newest(const SharedSourceRing& ring, int64_t frames) {
    std::lock_guard lock(ring->mutex);
    const auto& q = ring->ring.samples;
    const size_t n = std::min(q.size(), size_t(2 * frames));
    test::RingCopy c{ring->ring.pos + int64_t((q.size() - n) / 2), {}};
    c.samples.reserve(n);
    for (size_t i = q.size() - n; i < q.size(); ++i) c.samples.push_back(q[i]);
    return c;
}

// A chosen microphone that is unplugged and plugged back: while it is away its track is
// silent, not the default microphone, and once it is back under the same name it is recorded
// again.
TEST(AudioCapture, ChosenMicrophoneThatComesBackIsRecordedAgainAndNoOtherMeanwhile) {
    constexpr double kHeadsetHz = 660.0, kDefaultHz = 1'320.0;
    constexpr int64_t kWindow = 4'800;  // 100 ms: 66 and 132 periods
    LogRecorder log;
    PwClient default_mic;
    ASSERT_TRUE(default_mic.start_player("morvish_mic_input"));
    ASSERT_TRUE(default_mic.play_tone(std::numeric_limits<int64_t>::max(), 0.5f, 2000, kDefaultHz));
    auto headset = std::make_unique<PwClient>();
    ASSERT_TRUE(headset->start_tone_source("mv_usb_headset", "USB Headset Microphone", kHeadsetHz));
    headset->sync();

    const int64_t audio_start = monotonic_ticks();
    Capture capture(SourceKind::microphone("usb headset", NoiseReduction::Off), audio_start);
    // The newest 100 ms lie after frame `after` and carry the headset's tone, and only that.
    auto hears_headset = [&](int64_t after) {
        return [&, after] {
            auto r = newest(capture.ring(), kWindow);
            const int64_t from = r.pos + int64_t(r.samples.size() / 2) - kWindow;
            return from >= std::max(r.pos, after) &&
                   tone_amplitude(r, from, kWindow, kHeadsetHz) > 0.3 &&
                   tone_amplitude(r, from, kWindow, kDefaultHz) < 0.05;
        };
    };
    ASSERT_TRUE(test::wait_until(hears_headset(0), 3s * test::kSlowdown));

    headset.reset();  // unplugged
    const int64_t gone_at = capture.end();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return has_line(log, "WARN",
                            "microphone: no capture device with \"usb headset\" in its name");
        },
        1s * (test::kSlowdown - 1)))
        << testing::PrintToString(log.texts("WARN"));
    headset = std::make_unique<PwClient>();  // plugged back, the same device again
    ASSERT_TRUE(headset->start_tone_source("mv_usb_headset", "USB Headset Microphone", kHeadsetHz));
    const bool back = test::wait_until(hears_headset(frame_index(monotonic_ticks(), audio_start)),
                                       4s * test::kSlowdown);
    EXPECT_TRUE(back) << "the headset's tone did not come back";

    // From the unplugging to where the headset is heard again (or to the end): no window
    // carries the default microphone's tone, and the time away is silence.
    auto r = copy_ring(capture.ring());
    const int64_t end = r.pos + int64_t(r.samples.size() / 2);
    const int64_t from = std::max(gone_at, r.pos);  // the ring keeps 10 s
    int64_t stop_at = end;
    for (int64_t at = from; at + kWindow <= end; at += kWindow) {
        if (tone_amplitude(r, at, kWindow, kHeadsetHz) > 0.3) {
            stop_at = at;
            break;
        }
    }
    int64_t default_heard = 0, first_heard = -1;
    for (int64_t at = from; at + kWindow <= stop_at; at += kWindow) {
        if (tone_amplitude(r, at, kWindow, kDefaultHz) > 0.05) {
            ++default_heard;
            if (first_heard < 0)
                first_heard = (at - gone_at) / 48;
        }
    }
    EXPECT_EQ(default_heard, 0) << "windows of 100 ms that carry the default microphone, the first "
                                << first_heard << " ms after the unplugging";
    if (back) {
        auto silent = test::first_silent_run(r, from, 2 * 48'000);
        EXPECT_TRUE(silent && *silent < from + 24'000)
            << "no silence of 2 s within 0.5 s of the unplugging";
    }
}

TEST(AudioCapture, UnmatchedDeviceWarnsOnceAndStopEndsTheRetryWait) {
    LogRecorder log;
    CaptureOptions options;
    options.retry_wait = 150ms;
    Capture capture(SourceKind::microphone("Nonexistent Thing", NoiseReduction::Low),
                    monotonic_ticks(), options);
    const std::string expected =
        "microphone: no capture device with \"Nonexistent Thing\" in its name";
    ASSERT_TRUE(test::wait_until([&] { return !log.texts("WARN").empty(); }, 3s));
    std::this_thread::sleep_for(700ms);  // several more attempts
    EXPECT_EQ(log.texts("WARN", kCapture), std::vector<std::string>{expected});
    EXPECT_TRUE(log.texts("INFO").empty());
    EXPECT_LT(capture.stop(), kPromptStop);
}

TEST(AudioCapture, StopDuringTheTwoSecondWaitEndsTheThreadAtOnce) {
    LogRecorder log;
    Capture capture(SourceKind::microphone("Nonexistent Thing", NoiseReduction::Off),
                    monotonic_ticks());
    ASSERT_TRUE(test::wait_until([&] { return !log.texts("WARN").empty(); }, 3s));
    std::this_thread::sleep_for(300ms);
    // Nothing of PipeWire is left to tear down during the wait.
    EXPECT_LT(capture.stop(), 100ms * test::kSlowdown);
}

// A flag set without its wake-up is still seen, by the slow look that backs the wake-up,
// both while streaming and during the retry wait.
TEST(AudioCapture, StopWithoutTheWakeUpIsSeenWithinAQuarterSecond) {
    LogRecorder log;
    Capture waiting(SourceKind::microphone("Nonexistent Thing", NoiseReduction::Off),
                    monotonic_ticks());
    Capture streaming(SourceKind::system(), monotonic_ticks());
    ASSERT_TRUE(test::wait_until([&] { return !log.texts("WARN").empty(); }, 3s));
    ASSERT_TRUE(test::wait_until([&] { return streaming.end() > 4'800; }, 3s));
    for (Capture* c : {&waiting, &streaming}) {
        const auto took = c->stop(false);
        EXPECT_LT(took, 250ms + kPromptStop);
    }
}

// A connection for calling list_audio_devices directly.
struct Connection {
    Connection() {
        pw_init(nullptr, nullptr);
        loop = pw_main_loop_new(nullptr);
        context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
        core = pw_context_connect(context, nullptr, 0);
    }
    ~Connection() {
        if (core)
            pw_core_disconnect(core);
        pw_context_destroy(context);
        pw_main_loop_destroy(loop);
    }
    pw_main_loop* loop;
    pw_context* context;
    pw_core* core;
};

TEST(AudioDevices, OnlyAudioSourcesInAnnouncementOrderWithDescriptionFallback) {
    PwClient client;
    ASSERT_TRUE(client.connected());
    using Props = std::map<std::string, std::string>;
    const Props base{{"factory.name", "support.null-audio-sink"}, {"audio.position", "[ FL FR ]"}};
    auto node = [&](Props extra) {
        Props p = base;
        p.insert(extra.begin(), extra.end());
        ASSERT_TRUE(client.create_node(p));
        client.sync();  // one at a time, so that the announcement order is known
    };
    node({{"node.name", "mv_list_a"}, {"media.class", "Audio/Source/Virtual"}});
    node({{"node.name", "mv_list_sink"},
          {"node.description", "Not A Source"},
          {"media.class", "Audio/Sink"}});
    node({{"node.name", "mv_list_short"}, {"media.class", "Audio/Sourc"}});
    node({{"node.name", "mv_list_b"},
          {"node.description", "Same Name"},
          {"media.class", "Audio/Source"}});
    node({{"node.name", "mv_list_c"},
          {"node.description", "Same Name"},
          {"media.class", "Audio/Source"}});
    node({{"media.class", "Audio/Source"}});

    Connection conn;
    ASSERT_NE(conn.core, nullptr);
    auto devices = list_audio_devices(conn.loop, conn.core);
    ASSERT_TRUE(devices) << devices.error().to_string();
    const std::vector<AudioDevice> expected{
        {"morvish_test_mic", "Morvish Test Microphone"},
        {"mv_list_a", "mv_list_a"},
        {"mv_list_b", "Same Name"},
        {"mv_list_c", "Same Name"},
        {"", ""},
    };
    EXPECT_EQ(*devices, expected);
    // The loop can list again once the first listing has ended.
    auto again = list_audio_devices(conn.loop, conn.core);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, expected);

    std::vector<std::string> names;
    for (const auto& d : expected) names.push_back(d.description);
    EXPECT_EQ(list_microphones(), names);
}

// Counts the clients the daemon announces, over a connection of the test's own; `settle`
// takes in everything the daemon did before it (one registry pass closed by a sync).
struct ClientWatch {
    ClientWatch() {
        registry = pw_core_get_registry(conn.core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, uint32_t, uint32_t, const char* type, uint32_t,
                          const spa_dict*) {
                if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0)
                    ++*static_cast<int*>(data);
            };
            return e;
        }();
        pw_registry_add_listener(registry, &hook, &events, &clients);
    }
    ~ClientWatch() {
        spa_hook_remove(&hook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    // The descriptions of a fresh registry pass.
    std::vector<std::string> settle() {
        std::vector<std::string> names;
        auto devices = list_audio_devices(conn.loop, conn.core);
        if (devices) {
            for (const auto& d : *devices) names.push_back(d.description);
        }
        return names;
    }
    Connection conn;
    pw_registry* registry = nullptr;
    spa_hook hook{};
    int clients = 0;
};

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(AudioDevices, MicrophoneListFollowsTheRegistryOverOneKeptConnection) {
    ClientWatch watch;
    ASSERT_NE(watch.conn.core, nullptr);
    (void)list_microphones();
    watch.settle();
    const int clients_before = watch.clients;

    std::vector<std::string> listed, fresh;
    auto same_as_fresh = [&](const std::string& name, bool present) {
        return test::wait_until(
            [&] {
                listed = list_microphones();
                fresh = watch.settle();
                return listed == fresh && contains(listed, name) == present;
            },
            3s);
    };
    {
        PwClient client;
        ASSERT_TRUE(client.connected());
        auto source = [&](const std::string& name, const std::string& description) {
            ASSERT_TRUE(client.create_node({{"factory.name", "support.null-audio-sink"},
                                            {"audio.position", "[ FL FR ]"},
                                            {"node.name", name},
                                            {"node.description", description},
                                            {"media.class", "Audio/Source/Virtual"}}));
            client.sync();
        };
        // Sources that appear go to the end, in the order of a fresh pass.
        source("mv_kept_a", "Kept A");
        EXPECT_TRUE(same_as_fresh("Kept A", true)) << testing::PrintToString(listed);
        source("mv_kept_b", "Kept B");
        EXPECT_TRUE(same_as_fresh("Kept B", true)) << testing::PrintToString(listed);
        ASSERT_GE(listed.size(), 2u);
        EXPECT_EQ(listed[listed.size() - 2], "Kept A");
        EXPECT_EQ(listed.back(), "Kept B");
    }
    // The client went, and its sources with it.
    EXPECT_TRUE(same_as_fresh("Kept A", false)) << testing::PrintToString(listed);
    EXPECT_FALSE(contains(listed, "Kept B"));
    for (int i = 0; i < 5; ++i) (void)list_microphones();
    watch.settle();
    // The test's own client is the only new one: the listing never connected again.
    EXPECT_EQ(watch.clients, clients_before + 1);
}

}  // namespace
}  // namespace morvish
