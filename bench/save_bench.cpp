// The backlog's cost: appending with trimming against freeing alone, writing a clip against copying
// a file of its size, and the store's memory beyond the packets' own bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>

#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "support/allocation_count.hpp"
#include "support/save_support.hpp"
#include "support/support.hpp"

namespace morvish {
namespace {

constexpr int kFps = 60;
constexpr int kGop = 120;  // a keyframe every 2 s

ff::PacketPtr payload_packet(int64_t pts, bool key, int size, int64_t duration) {
    ff::PacketPtr p = test::fake_packet(pts, key, size, duration);
    // One Annex B NAL unit, as a hardware H.264 encoder delivers it; no start code inside.
    p->data[2] = 0;
    p->data[3] = 1;
    p->data[4] = key ? 0x65 : 0x41;
    for (int i = 5; i < size; ++i) p->data[i] = static_cast<uint8_t>((i * 7) | 1);
    return p;
}

double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// push_packet with trimming on a full 600 s ring at 60 fps, side by side with the part of a
// push that is FFmpeg's: freeing packets as old as the ring's oldest, which a trim does once
// per push on average. The two alternate batch by batch, each timed in this thread's CPU
// time, so that the load of the machine weighs on both alike.
void BM_PushPacketAgainstFreeBaseline(benchmark::State& state) {
    constexpr int kBatch = 2000;
    const int64_t window = 600 * kFps;
    StreamRing ring(nullptr, AVRational{1, kFps}, window);
    std::deque<ff::PacketPtr> aged;
    int64_t pts = 0;
    for (; pts < window + kGop; ++pts) {
        push_packet(ring, test::fake_packet(pts, pts % kGop == 0, 1));
        aged.push_back(test::fake_packet(pts, true, 1));
    }
    // Small batches, so that new packets are still in cache as an encoder's would be; the old
    // ones that trimming frees are long cold, as in a recording.
    std::vector<ff::PacketPtr> batch;
    batch.reserve(kBatch);
    uint64_t pushes = 0, news = 0;
    double push_cpu = 0, free_cpu = 0;
    bool push_first = true;
    for (auto _ : state) {
        batch.clear();
        for (int i = 0; i < kBatch; ++i)
            batch.push_back(test::fake_packet(pts + i, (pts + i) % kGop == 0, 1));
        for (int i = 0; i < kBatch; ++i) aged.push_back(test::fake_packet(pts + i, true, 1));
        pts += kBatch;
        // Whichever runs second finds the heap as the first left it: take turns.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == push_first) {
                const uint64_t before = test::allocations_so_far();
                const double t0 = thread_cpu_seconds();
                for (ff::PacketPtr& p : batch) push_packet(ring, std::move(p));
                benchmark::DoNotOptimize(ring.ring.packets.size());
                push_cpu += thread_cpu_seconds() - t0;
                news += test::allocations_so_far() - before;
            } else {
                const double t0 = thread_cpu_seconds();
                for (int i = 0; i < kBatch; ++i) aged.pop_front();
                free_cpu += thread_cpu_seconds() - t0;
            }
        }
        push_first = !push_first;
        pushes += kBatch;
    }
    state.counters["push_per_s"] = static_cast<double>(pushes) / push_cpu;
    state.counters["free_per_s"] = static_cast<double>(pushes) / free_cpu;
    state.counters["push_vs_free"] = push_cpu / free_cpu;
    state.counters["new_per_push"] = static_cast<double>(news) / static_cast<double>(pushes);
}
BENCHMARK(BM_PushPacketAgainstFreeBaseline)->Unit(benchmark::kMillisecond)->Iterations(2000);

size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A 120 s backlog at 20 Mbit/s and 60 fps with one 192 kbit/s AAC track.
struct Backlog {
    std::shared_ptr<PacketStore> store;
    int64_t overhead_bytes = 0;
};

Backlog fill_backlog(const test::EncodedStream& h264, const test::EncodedStream& tone) {
    Config config;
    config.backlog.seconds = 120;
    const size_t heap_before = heap_in_use();
    std::vector<StreamRing> audio;
    audio.push_back(new_audio_ring(test::copy_params(tone.params.get()), tone.time_base, config));
    auto store = std::make_shared<PacketStore>(
        std::move(audio),
        new_video_ring(test::copy_params(h264.params.get()), h264.time_base, config));
    const int video_bytes = 20'000'000 / 8 / kFps;
    const int64_t slots = 120 * kFps + kGop;
    for (int64_t k = 0; k < slots; ++k) {
        push_packet(store->video, payload_packet(k, k % kGop == 0, video_bytes, 1));
    }
    // Audio from one video frame before the start to the end, as the mix thread stamps it.
    const int64_t audio_end = slots * 48000 / kFps;
    size_t i = 0;
    for (int64_t pts = -1024; pts < audio_end; pts += 1024, i = (i + 1) % tone.packets.size()) {
        ff::PacketPtr p = test::clone_packet(*tone.packets[i]);
        p->pts = p->dts = pts;
        push_packet(store->audio[0], std::move(p));
    }
    const int64_t stored = stored_bytes(*store);
    const int64_t heap = static_cast<int64_t>(heap_in_use() - heap_before);
    return {std::move(store), heap - stored};
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// write_clip of the whole backlog, flushed to disk as every save is, against `cp` of a file of
// the same size on the same disk followed by `sync` of the copy.
void BM_WriteClipAgainstCopy(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    const test::EncodedStream h264 = test::encode_video("libx264", kFps, 1, kGop);
    const test::EncodedStream tone = test::encode_tone(8, 0, 192000);
    Backlog backlog = fill_backlog(h264, tone);
    const int64_t stored = stored_bytes(*backlog.store);
    const char* base = std::getenv("MORVISH_BENCH_DIR");
    std::filesystem::path dir = base ? base : std::filesystem::current_path();
    dir /= "save_bench.tmp";
    std::filesystem::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    const std::string source = (dir / "source.bin").string();
    const std::string copy = (dir / "copy.bin").string();

    test::ProcessOptions slow;
    slow.timeout = std::chrono::milliseconds(120000);
    double write_total = 0, copy_total = 0;
    for (auto _ : state) {
        std::filesystem::remove(clip);
        auto t0 = std::chrono::steady_clock::now();
        Result<double> r = write_clip(*backlog.store, clip, false, 30, std::chrono::nanoseconds(0));
        const double write_s = seconds_since(t0);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
        state.PauseTiming();
        const auto size = std::filesystem::file_size(clip);
        if (!std::filesystem::exists(source) || std::filesystem::file_size(source) != size) {
            test::run_process(
                {"sh", "-c",
                 "head -c " + std::to_string(size) + " /dev/urandom > '" + source + "'"},
                slow);
        }
        std::filesystem::remove(copy);
        state.ResumeTiming();
        auto t1 = std::chrono::steady_clock::now();
        test::ProcessResult cp = test::run_process(
            {"sh", "-c", "cp '" + source + "' '" + copy + "' && sync '" + copy + "'"}, slow);
        const double copy_s = seconds_since(t1);
        if (cp.exit_code != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        write_total += write_s;
        copy_total += copy_s;
        state.counters["clip_MB"] = static_cast<double>(size) / 1e6;
        state.counters["clip_s"] = *r;
    }
    state.counters["write_clip_s"] = write_total / static_cast<double>(state.iterations());
    state.counters["cp_sync_s"] = copy_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = write_total / copy_total;
    state.counters["stored_MB"] = static_cast<double>(stored) / 1e6;
    state.counters["overhead_pct"] =
        100.0 * static_cast<double>(backlog.overhead_bytes) / static_cast<double>(stored);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteClipAgainstCopy)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
}  // namespace morvish

BENCHMARK_MAIN();
