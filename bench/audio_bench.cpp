// The audio path's cost: system audio and microphone captured from the test session's
// PipeWire, mixed into one track and encoded as AAC at 192 kbit/s, for a stretch of real time
// (30 s, or MORVISH_BENCH_AUDIO_SECONDS), without and with noise reduction. Sound is played
// into both sinks by pw-play processes, so the process's CPU time is the audio path's own.
// Also the denoiser alone per second of audio, and the mixer per block.
// Run inside a session: tests/env/session start DIR N; source DIR/env; ./audio_bench
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>
#include <filesystem>
#include <map>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <thread>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/capture_stream.hpp"
#include "audio/devices.hpp"
#include "audio/mix.hpp"
#include "audio/positioning.hpp"
#include "audio/sources.hpp"
#include "media/ff_status.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/frame_pacing.hpp"
#include "support/cpu_load.hpp"
#include "support/support.hpp"

extern char** environ;

namespace morvish {
namespace {

int bench_seconds() {
    const char* s = std::getenv("MORVISH_BENCH_AUDIO_SECONDS");
    return s ? std::max(1, std::atoi(s)) : 30;
}

// A player process of our own, ended by its id.
class Player {
  public:
    Player(const std::string& file, const std::string& target) {
        std::vector<std::string> args{"pw-play", "--target", target, file};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pw-play", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Player() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Speech over low noise for the microphone, a chord for system audio; `seconds` long.
void make_sounds(const test::TempDir& dir, int seconds) {
    std::string s = std::to_string(seconds + 2);
    std::string script =
        "set -e; cd " + dir.path() +
        "; espeak-ng -s 150 --stdout 'Recording the last two minutes of the screen, so that "
        "nothing is lost. Save the clip now, and keep playing.' | sox -t wav - -r 48000 -c 2 "
        "speech.wav; sox speech.wav voice.wav repeat " +
        std::to_string(seconds / 5 + 1) + "; sox -n -r 48000 -c 2 bed.wav synth " + s +
        " pinknoise vol 0.02"
        "; sox -m voice.wav bed.wav mic.wav trim 0 " +
        s + "; sox -n -r 48000 -c 2 system.wav synth " + s + " sine 220 sine 330 vol 0.3";
    test::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(120);
    auto r = test::run_process({"bash", "-c", script}, opts);
    if (r.exit_code != 0)
        std::fprintf(stderr, "making the sounds failed: %s\n", r.err.c_str());
}

// CPU seconds of each thread of this process but the calling one, by thread id with its
// name, from the scheduler's exact run time. PipeWire's own threads carry the name of the
// thread that made them.
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    const std::string self = std::to_string(gettid());
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = e.path().filename().string();
        if (tid == self)
            continue;
        std::string name = test::read_file(e.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        std::istringstream run(test::read_file(e.path().string() + "/schedstat"));
        double ns = 0;
        run >> ns;
        out[name + " " + tid] = ns / 1e9;
    }
    return out;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A suppressor that keeps count of its own processor time.
class TimedSuppressor final : public NoiseSuppressor {
  public:
    TimedSuppressor(std::unique_ptr<NoiseSuppressor> inner, std::atomic<int64_t>& ns)
        : inner_(std::move(inner)), ns_(ns) {}
    float process_frame(std::span<const float, kSuppressorFrame> in,
                        std::span<float, kSuppressorFrame> out) override {
        const double t0 = thread_cpu_seconds();
        float p = inner_->process_frame(in, out);
        ns_.fetch_add(int64_t((thread_cpu_seconds() - t0) * 1e9), std::memory_order_relaxed);
        return p;
    }

  private:
    std::unique_ptr<NoiseSuppressor> inner_;
    std::atomic<int64_t>& ns_;
};

// Arguments: the microphone's noise reduction; 1 to mix and encode, 0 for a store without
// audio rings, where the mix thread neither mixes nor encodes (the AAC encoder's share is
// the difference). Measured over the stretch after a second of start-up, so connecting to
// the daemon and loading its modules (a one-time cost) is not in the figure.
void BM_AudioPath(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    const auto level = NoiseReduction(state.range(0));
    const bool encode = state.range(1) != 0;
    const int seconds = bench_seconds();
    test::TempDir dir;
    make_sounds(dir, seconds + 1);
    Player system_sound(dir.file("system.wav"), "morvish_test_sink");
    Player mic_sound(dir.file("mic.wav"), "morvish_mic_input");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    double cpu = 0, suppressor = 0;
    size_t packets = 0;
    for (auto _ : state) {
        Audio audio;
        audio.mic_device = "test microphone";
        audio.mic_noise_reduction = level;
        auto sources = make_audio_sources(audio);
        auto tracks = make_audio_tracks(sources, audio);
        if (!tracks) {
            state.SkipWithError(tracks.error().to_string().c_str());
            return;
        }
        std::vector<StreamRing> rings;
        for (auto& t : *tracks) {
            auto p = ff::codec_parameters_from_encoder(t.encoder.context.get());
            if (encode)
                rings.push_back(new_audio_ring(std::move(p->parameters), p->time_base, Config()));
        }
        auto store = std::make_shared<PacketStore>(std::move(rings), StreamRing());
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto failure = std::make_shared<FailureSlot>();
        const int64_t audio_start = monotonic_ticks();
        std::atomic<int64_t> suppressor_ns{0};
        CaptureOptions options;
        options.suppressors = [&]() -> Result<std::unique_ptr<NoiseSuppressor>> {
            auto inner = TRY(new_noise_suppressor());
            return std::unique_ptr<NoiseSuppressor>(
                std::make_unique<TimedSuppressor>(std::move(inner), suppressor_ns));
        };

        std::vector<std::thread> threads;
        for (auto& s : sources) {
            threads.emplace_back([&, kind = s.kind, ring = s.ring] {
                pthread_setname_np(pthread_self(), "audio capture");
                capture_audio(kind, ring, audio_start, *stop, options);
            });
        }
        threads.emplace_back(audio_mix_thread, std::move(*tracks), store, stop, failure,
                             audio_start, std::cref(real_mix_clock()));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto first = thread_cpu();
        const int64_t suppressor_first = suppressor_ns.load();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto last = thread_cpu();
        suppressor += double(suppressor_ns.load() - suppressor_first) / 1e9;
        for (const auto& [name, secs] : last) {
            auto was = first.find(name);
            const double used = secs - (was == first.end() ? 0.0 : was->second);
            cpu += used;
            std::fprintf(stderr, "  thread %-24s %8.1f ms CPU\n", name.c_str(), used * 1000);
        }
        stop->store(true);
        wake_audio_captures(*stop);
        for (auto& t : threads) t.join();
        if (encode)
            packets += snapshot(store->audio[0]).size();
        if (auto f = failure->get())
            state.SkipWithError(f->c_str());
    }
    const double audio_seconds = double(seconds) * double(state.iterations());
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / audio_seconds;
    state.counters["suppressor_percent"] = 100.0 * suppressor / audio_seconds;
    state.counters["without_suppressor_percent"] = 100.0 * (cpu - suppressor) / audio_seconds;
    state.counters["packets_per_s"] = double(packets) / (audio_seconds + state.iterations());
}
BENCHMARK(BM_AudioPath)
    ->Args({int(NoiseReduction::Off), 1})
    ->Args({int(NoiseReduction::Off), 0})
    ->Args({int(NoiseReduction::Medium), 1})
    ->Args({int(NoiseReduction::Medium), 0})
    ->ArgNames({"noise_reduction", "encode"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// How far the computed first frame of each buffer lies from the end of the one before it, on
// the session's daemon: the output's monitor and the virtual microphone, idle (argument 0)
// and with every core busy (1). A deviation of more than half a buffer is a lost or repeated
// cycle, counted apart; the rest is the positions' jitter.
void BM_PositionJitter(benchmark::State& state) {
    std::optional<test::CpuLoad> load;
    if (state.range(0))
        load.emplace(std::max(1u, std::thread::hardware_concurrency()));  // every core
    const char* env = std::getenv("MORVISH_BENCH_JITTER_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 20;
    struct Seen {
        std::vector<std::pair<int64_t, size_t>> buffers;
    };
    for (auto _ : state) {
        const SourceKind kinds[] = {SourceKind::system(),
                                    SourceKind::microphone("test microphone", NoiseReduction::Off)};
        std::array<Seen, 2> seen;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        const int64_t audio_start = monotonic_ticks();
        std::vector<std::thread> threads;
        for (size_t i = 0; i < 2; ++i) {
            seen[i].buffers.reserve(size_t(seconds) * 100);
            threads.emplace_back([&, i] {
                CaptureOptions options;
                options.on_buffer = [&b = seen[i].buffers](int64_t pos, size_t frames) {
                    b.emplace_back(pos, frames);
                };
                capture_audio(kinds[i], new_source_ring(1.0f), audio_start, *stop, options);
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop->store(true);
        wake_audio_captures(*stop);
        for (auto& t : threads) t.join();
        const char* names[] = {"monitor", "microphone"};
        for (size_t i = 0; i < 2; ++i) {
            const auto& b = seen[i].buffers;
            int64_t worst = 0, jumps = 0, off = 0, worst_jump = 0;
            std::map<int64_t, int64_t> histogram;
            std::string jump_list;
            for (size_t k = 6; k < b.size(); ++k) {  // past the stream's first buffers
                int64_t d = b[k].first - (b[k - 1].first + int64_t(b[k - 1].second));
                if (std::abs(d) > int64_t(b[k - 1].second) / 2) {
                    ++jumps;
                    worst_jump = std::max(worst_jump, std::abs(d));
                    jump_list += fmt::format(" {:+}@{}", d, k);
                    continue;
                }
                ++histogram[d];
                off += d != 0;
                worst = std::max(worst, std::abs(d));
            }
            std::string h;
            for (auto [d, n] : histogram) h += fmt::format(" {:+}:{}", d, n);
            std::fprintf(stderr,
                         "  %s: %zu buffers, jitter at most %ld frames, %ld off,%s; %ld cycles "
                         "lost or repeated (at most %ld frames)%s\n",
                         names[i], b.size(), long(worst), long(off), h.c_str(), long(jumps),
                         long(worst_jump), jump_list.c_str());
            state.counters[std::string(names[i]) + "_jitter_frames"] = double(worst);
            state.counters[std::string(names[i]) + "_jumps"] = double(jumps);
        }
    }
}
BENCHMARK(BM_PositionJitter)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("loaded")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The denoiser and gate alone: one second of a microphone in 1024-frame buffers.
void BM_DenoiseOneSecond(benchmark::State& state) {
    auto d =
        make_denoiser(SourceKind::microphone("", NoiseReduction::Medium), new_noise_suppressor);
    std::vector<float> buffer(2'048);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.1f * std::sin(float(i) * 0.01f);
    int64_t pos = 0;
    for (auto _ : state) {
        for (int b = 0; b < 47; ++b, pos += 1'024) {
            benchmark::DoNotOptimize(denoise(**d, buffer.data(), 1'024, pos));
        }
    }
    state.counters["cpu_percent_of_core"] = benchmark::Counter(
        0.01, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DenoiseOneSecond)->Unit(benchmark::kMillisecond);

// One 1024-frame block through the AAC encoder at 192 kbit/s.
void BM_EncodeBlock(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    auto enc = ff::open_aac_encoder(192'000);
    std::vector<float> block(2'048);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.2f * std::sin(float(i) * 0.03f);
    int64_t pts = 0;
    ff::PacketSink sink = [](ff::PacketPtr p) { benchmark::DoNotOptimize(p.get()); };
    for (auto _ : state) {
        (void)ff::encode_audio(*enc, pts, block, sink);
        pts += 1'024;
    }
    // A track encodes 46.875 blocks per second of audio: percent = 100 x 46.875 x the time
    // of one block, that is the inverse of (iterations / time) x (1 / 4687.5).
    state.counters["cpu_percent_of_core"] =
        benchmark::Counter(1.0 / (100.0 * 46.875), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeBlock);

// The controller's once-a-second listing: a whole PipeWire connection and one registry pass.
void BM_ListMicrophones(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(list_microphones());
}
BENCHMARK(BM_ListMicrophones)->Unit(benchmark::kMillisecond);

// One block of a mixed track of two rings (the lock, the copy and the adds).
void BM_MixBlock(benchmark::State& state) {
    auto a = new_source_ring(1.0f), b = new_source_ring(0.5f);
    std::vector<float> block(2'048), fill(2'048, 0.25f);
    int64_t pos = 0;
    for (auto _ : state) {
        push_samples(a->ring, pos, fill);
        push_samples(b->ring, pos, fill);
        mix_block({a, b}, pos, block);
        pos += 1'024;
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_MixBlock);

}  // namespace
}  // namespace morvish

BENCHMARK_MAIN();
