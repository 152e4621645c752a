// Audio capture while the PipeWire daemon is away, comes up, and restarts under a running
// recording (as a suspend and resume does). Runs a private session of its own, so that the
// shared test session never sees its daemon go.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "audio/capture_stream.hpp"
#include "audio/devices.hpp"
#include "audio/mix.hpp"
#include "media/ff_status.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/frame_pacing.hpp"
#include "support/aac_decode.hpp"
#include "support/audio_support.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

using namespace std::chrono_literals;
using morvish::test::decode_left;

// The stop flag with its wake-up ends a capture at once; tearing down its PipeWire
// connection (and joining the context's data thread) takes a few ms, a loaded machine more.
constexpr auto kPromptStop = 200ms * test::kSlowdown;
using test::LogRecorder;
using test::PwClient;

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

// The private session: its folder, and the environment that points PipeWire clients at it.
class PrivateSession : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = "/tmp/mvr-" + std::to_string(getpid());
        std::filesystem::remove_all(dir_);
        // Clients of this process look for the daemon here from now on; no PipeWire
        // thread runs yet.
        setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("PIPEWIRE_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
    }
    static void TearDownTestSuite() {
        session("stop");
        std::filesystem::remove_all(dir_);
    }

    static std::string env_dir() {
        const char* e = std::getenv("MORVISH_TEST_ENV_DIR");
        return e ? e : "";
    }
    static test::ProcessResult session(const std::string& cmd) {
        test::ProcessOptions opts;
        opts.timeout = 60s;
        std::vector<std::string> argv{env_dir() + "/session", cmd, dir_};
        if (cmd == "start")
            argv.push_back(std::to_string(900 + getpid() % 100));
        return test::run_process(argv, opts);
    }
    static bool session_running() { return test::file_exists(dir_ + "/run/pipewire-0"); }
    // Starts the session unless an earlier test did.
    static ::testing::AssertionResult session_up() {
        if (session_running())
            return ::testing::AssertionSuccess();
        auto started = session("start");
        if (started.exit_code == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << started.err;
    }

    // Stops this session's PipeWire and WirePlumber and starts them again, as the session
    // script does, keeping its list of processes to stop current.
    static test::ProcessResult restart_daemon() {
        std::string script = R"(
            set -euo pipefail
            dir=$1; here=$2
            export XDG_RUNTIME_DIR=$dir/run PIPEWIRE_RUNTIME_DIR=$dir/run
            export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
            export XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
            export XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache
            for name in wireplumber pipewire; do
                pid=$(awk -v n="$name" '$2 == n {print $1}' "$dir/pids")
                kill -TERM "$pid"
                while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
            done
            grep -v -E ' (pipewire|wireplumber)$' "$dir/pids" > "$dir/pids.new" || true
            mv "$dir/pids.new" "$dir/pids"
            track() { echo "$1 $2" >> "$dir/pids"; }
            wait_for() {
                local what=$1 tries=$2; shift 2
                for _ in $(seq 1 "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
                echo "$what did not become ready" >&2; return 1
            }
            source "$here/services/20-pipewire.sh"
        )";
        test::ProcessOptions opts;
        opts.timeout = 30s;
        return test::run_process({"bash", "-c", script, "restart", dir_, env_dir()}, opts);
    }

    static inline std::string dir_;
};

bool has_line(const LogRecorder& log, const std::string& level, const std::string& text) {
    for (const auto& t : log.texts(level)) {
        if (t == text)
            return true;
    }
    return false;
}

struct CaptureThread {
    CaptureThread(SourceKind kind, SharedSourceRing ring, int64_t audio_start)
        : stop(std::make_shared<std::atomic<bool>>(false)),
          thread(audio_capture_thread, std::move(kind), std::move(ring), audio_start, stop) {}
    ~CaptureThread() { finish(); }
    std::chrono::milliseconds finish() {
        auto t0 = std::chrono::steady_clock::now();
        stop->store(true);
        wake_audio_captures(*stop);
        if (thread.joinable())
            thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
    }
    StopFlag stop;
    std::thread thread;
};

TEST_F(PrivateSession, WithoutDaemonNothingIsListedAndCaptureWaitsQuietlyUntilItAnswers) {
    ASSERT_FALSE(session_running());
    {
        LogRecorder log;
        EXPECT_TRUE(list_microphones().empty());  // the first one also loads PipeWire
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(list_microphones().empty());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms * test::kSlowdown);
        EXPECT_TRUE(log.lines().empty());
    }

    LogRecorder log;
    CaptureThread capture(SourceKind::system(), new_source_ring(1.0f), monotonic_ticks());
    ASSERT_TRUE(test::wait_until([&] { return !log.texts("WARN").empty(); }, 1s));
    const auto warnings = log.texts("WARN", "morvish::audio::capture");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("system audio: ", 0), 0u) << warnings[0];
    std::this_thread::sleep_for(2'500ms);  // at least one more attempt, silently
    EXPECT_EQ(log.lines().size(), 1u);

    auto started = session("start");
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto ready = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until(
        [&] { return has_line(log, "INFO", "system audio: recording the default output device"); },
        3s));
    // The next attempt after the daemon came up: within one retry period.
    EXPECT_LT(std::chrono::steady_clock::now() - ready, 2'000ms + 150ms * test::kSlowdown);
    EXPECT_EQ(log.texts("WARN").size(), 1u);
    EXPECT_LT(capture.finish(), kPromptStop);
}

// A 1 kHz burst's onset in a decoded track, searched from `from`.
std::optional<int64_t> onset(const std::vector<float>& s, int64_t from, int64_t to) {
    for (int64_t k = std::max<int64_t>(from, 0); k < std::min<int64_t>(to, int64_t(s.size()));
         ++k) {
        if (std::fabs(s[size_t(k)]) > 0.05f)
            return k;
    }
    return std::nullopt;
}

// What one run of the restart gives: empty `missed` when every placement was exact.
struct RestartRun {
    std::string missed;
    std::string figures;
};

// True once each stream's newest line is its recording line and nothing new came for 600 ms
// (WirePlumber may still refuse a stream that connects while it sets the daemon up).
bool settled(const LogRecorder& log, const std::vector<std::string>& lines, size_t want_each) {
    auto snapshot = log.lines();
    for (const auto& line : lines) {
        std::string prefix = line.substr(0, line.find(':') + 1);
        size_t seen = 0;
        std::string last;
        for (const auto& l : snapshot) {
            if (l.text.rfind(prefix, 0) != 0)
                continue;
            last = l.text;
            seen += l.text == line;
        }
        if (seen < want_each || last != line)
            return false;
    }
    std::this_thread::sleep_for(600ms);
    return log.lines().size() == snapshot.size();
}

RestartRun restart_run(const std::function<test::ProcessResult()>& restart) {
    RestartRun run;
    LogRecorder log;
    // A mixed track of system audio and microphone, mixed and encoded as in a recording.
    auto system = new_source_ring(1.0f);
    auto mic = new_source_ring(1.0f);
    auto enc = ff::open_aac_encoder(192'000);
    EXPECT_TRUE(enc);
    if (!enc)
        return run;
    auto params = ff::codec_parameters_from_encoder(enc->context.get());
    std::vector<StreamRing> rings;
    rings.push_back(new_audio_ring(std::move(params->parameters), params->time_base, Config()));
    auto store = std::make_shared<PacketStore>(std::move(rings), StreamRing());
    std::vector<AudioTrack> tracks;
    tracks.push_back({{system, mic}, std::move(*enc)});

    const int64_t audio_start = monotonic_ticks();
    CaptureThread sys_capture(SourceKind::system(), system, audio_start);
    CaptureThread mic_capture(SourceKind::microphone("test microphone", NoiseReduction::Off), mic,
                              audio_start);
    auto mix_stop = std::make_shared<std::atomic<bool>>(false);
    auto failure = std::make_shared<FailureSlot>();
    std::thread mix(audio_mix_thread, std::move(tracks), store, mix_stop, failure, audio_start,
                    std::cref(real_mix_clock()));
    struct Joiner {
        StopFlag stop;
        std::thread& thread;
        ~Joiner() {
            stop->store(true);
            if (thread.joinable())
                thread.join();
        }
    } mix_joiner{mix_stop, mix};
    auto all_lines = [&] {
        std::string t;
        for (const auto& l : log.lines()) t += l.level + " " + l.text + "\n";
        return t;
    };

    const std::vector<std::string> recording{"system audio: recording the default output device",
                                             "microphone: recording Morvish Test Microphone"};
    EXPECT_TRUE(test::wait_until([&] { return settled(log, recording, 1); }, 4s)) << all_lines();

    // System audio at t, the microphone 300 ms later; returns their frames.
    auto play_pair = [&](int64_t& sys_at, int64_t& mic_at) {
        PwClient a, b;
        EXPECT_TRUE(a.start_player("morvish_test_sink"));
        EXPECT_TRUE(b.start_player("morvish_mic_input"));
        std::this_thread::sleep_for(300ms);
        auto t1 = a.play_tone(2'400);
        std::this_thread::sleep_for(300ms);
        auto t2 = b.play_tone(2'400);
        EXPECT_TRUE(t1 && t2);
        sys_at = t1 ? frame_index(*t1, audio_start) : 0;
        mic_at = t2 ? frame_index(*t2, audio_start) : 0;
        std::this_thread::sleep_for(200ms);
    };
    int64_t sys1 = 0, mic1 = 0, sys2 = 0, mic2 = 0;
    play_pair(sys1, mic1);

    auto restarted = restart();
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    auto ready = std::chrono::steady_clock::now();
    // Back by itself: within one retry period, or two when WirePlumber refused it once.
    EXPECT_TRUE(test::wait_until([&] { return settled(log, recording, 2); }, 6s)) << all_lines();
    const auto back_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - ready - 600ms);
    if (back_after > 2'000ms + 300ms * test::kSlowdown)
        run.missed += "slow to come back; ";

    play_pair(sys2, mic2);
    std::this_thread::sleep_for(400ms);  // past the mix's lag
    mix_stop->store(true);
    mix.join();  // before the rings it mixes stop filling
    EXPECT_LT(sys_capture.finish(), kPromptStop);
    EXPECT_LT(mic_capture.finish(), kPromptStop);
    EXPECT_FALSE(failure->get());

    auto track = decode_left(store->audio[0]);
    auto found = [&](int64_t at) { return onset(track, at - 4'800, at + 4'800); };
    auto s1 = found(sys1), m1 = found(mic1), s2 = found(sys2), m2 = found(mic2);
    EXPECT_TRUE(s1 && m1 && s2 && m2) << sys1 << " " << mic1 << " " << sys2 << " " << mic2 << "\n"
                                      << all_lines();
    if (!(s1 && m1 && s2 && m2))
        return run;
    // System audio lands where it was played, before and after the restart, and the
    // microphone keeps its place relative to system audio.
    const int64_t rel1 = (*m1 - mic1) - (*s1 - sys1), rel2 = (*m2 - mic2) - (*s2 - sys2);
    if (std::abs(*s1 - sys1) > 960 || std::abs(*s2 - sys2) > 960)
        run.missed += "system off; ";
    if (std::abs(rel2 - rel1) > 96)
        run.missed += "microphone moved; ";
    run.figures =
        fmt::format("onsets minus play frames: system {}, {}; microphone {}, {}; back after {} ms",
                    *s1 - sys1, *s2 - sys2, *m1 - mic1, *m2 - mic2, back_after.count());
    return run;
}

TEST_F(PrivateSession, RestartedDaemonIsRecapturedAndBothSourcesStayInPlace) {
    ASSERT_TRUE(session_up());
    // The private daemon runs without real-time priority: on a loaded machine its graph can
    // drop a cycle, which moves what follows by one cycle within the capture's slack. A
    // capture that misplaces samples misses in every run.
    std::string seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
        RestartRun run = restart_run(restart_daemon);
        if (HasFailure())
            return;
        std::printf("%s\n", run.figures.c_str());
        if (run.missed.empty())
            return;
        seen += run.missed + run.figures + " | ";
    }
    ADD_FAILURE() << seen;
}

TEST_F(PrivateSession, KeptMicrophoneListingConnectsAgainAfterTheDaemonRestarts) {
    ASSERT_TRUE(session_up());
    const std::vector<std::string> mic = {"Morvish Test Microphone"};
    ASSERT_TRUE(test::wait_until([&] { return list_microphones() == mic; }, 3s));
    auto restarted = restart_daemon();
    ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    // The new daemon's sources, not the ones the old connection knew.
    PwClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.create_node({{"factory.name", "support.null-audio-sink"},
                                    {"audio.position", "[ FL FR ]"},
                                    {"node.name", "mv_after_restart"},
                                    {"media.class", "Audio/Source/Virtual"}}));
    client.sync();
    const std::vector<std::string> both = {"Morvish Test Microphone", "mv_after_restart"};
    std::vector<std::string> listed;
    EXPECT_TRUE(test::wait_until([&] { return (listed = list_microphones()) == both; }, 3s))
        << testing::PrintToString(listed);
}

// A daemon that accepts connections but answers nothing (stopped, as a hung daemon is): a
// listing waits for it a bounded time, and a stop reaches a capture that is listing.
TEST_F(PrivateSession, StoppedDaemonHoldsNeitherTheListingNorAStop) {
    ASSERT_TRUE(session_up());
    const std::vector<std::string> mic = {"Morvish Test Microphone"};
    ASSERT_TRUE(test::wait_until([&] { return list_microphones() == mic; }, 3s));
    test::PausedProcess daemon(test::session_daemon_pid(dir_, "pipewire"));
    ASSERT_TRUE(daemon.paused());
    const auto bound = kDaemonAnswerWait + 500ms * test::kSlowdown;

    // The connection kept from before still gives its list, without waiting.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(list_microphones(), mic);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms * test::kSlowdown);

    // A new one (another thread's) waits once, within the bound, then not again.
    std::atomic<int> calls{0};
    std::atomic<bool> resumed{false};
    std::vector<std::string> first, second, after;
    std::chrono::steady_clock::duration first_took{}, second_took{};
    std::thread lister([&] {
        auto t = std::chrono::steady_clock::now();
        first = list_microphones();
        first_took = std::chrono::steady_clock::now() - t;
        ++calls;
        t = std::chrono::steady_clock::now();
        second = list_microphones();
        second_took = std::chrono::steady_clock::now() - t;
        ++calls;
        while (!resumed.load()) std::this_thread::sleep_for(10ms);
        // The pending connection completes once the daemon answers.
        test::wait_until([&] { return (after = list_microphones()) == mic; }, 3s);
    });
    const bool listed = test::wait_until([&] { return calls.load() == 2; }, bound + 1s);
    EXPECT_TRUE(listed) << "list_microphones has not returned with the daemon stopped";

    // A capture stopped while it lists its device ends at once and logs nothing...
    LogRecorder log;
    auto ended_within = [&](std::chrono::milliseconds linger, std::chrono::milliseconds limit) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::atomic<bool> done{false};
        std::thread t([&, stop] {
            audio_capture_thread(SourceKind::microphone("test microphone", NoiseReduction::Off),
                                 new_source_ring(1.0f), monotonic_ticks(), stop);
            done = true;
        });
        std::this_thread::sleep_for(linger);
        auto asked = std::chrono::steady_clock::now();
        stop->store(true);
        wake_audio_captures(*stop);
        bool prompt = test::wait_until([&] { return done.load(); }, limit);
        auto took = std::chrono::steady_clock::now() - asked;
        if (!prompt)
            daemon.resume();  // lets a capture that still waits for the daemon go
        t.join();
        return prompt ? std::optional<std::chrono::steady_clock::duration>(took) : std::nullopt;
    };
    auto took = ended_within(300ms, kPromptStop);
    EXPECT_TRUE(took) << "the capture did not see its stop while listing";
    EXPECT_TRUE(log.lines().empty());

    // ... and one left alone gives up on the listing after the bound, with a warning.
    if (daemon.paused()) {
        took = ended_within(kDaemonAnswerWait + 300ms * test::kSlowdown, kPromptStop);
        EXPECT_TRUE(took);
        EXPECT_EQ(
            log.texts("WARN", "morvish::audio::capture"),
            std::vector<std::string>{"microphone: the PipeWire daemon did not answer within 2 s"});
    }

    daemon.resume();
    resumed = true;
    lister.join();
    if (listed) {
        EXPECT_TRUE(first.empty());
        EXPECT_LT(first_took, bound);
        EXPECT_TRUE(second.empty());
        EXPECT_LT(second_took, 100ms * test::kSlowdown);
    }
    EXPECT_EQ(after, mic);
}

}  // namespace
}  // namespace morvish
