// A whole recording in the test session (real screen capture from the test producer, real
// audio capture, mixing and AAC, the real packet store), with libx264 standing in for the GPU
// encoder: the process's anonymous memory against the bytes the backlog holds, and the
// processor time of everything but the software encoder per second of recording.
//
// Run it inside a session (tests/env/session start <dir> <display>; source <dir>/env).
// MORVISH_BENCH_SECONDS (default 150: the allocator's free space settles about a minute after
// the backlog is full) is the recording's length, MORVISH_BENCH_SIZE (default
// 640x360, where this stand-in keeps 60 fps on one core) the screen's size, and
// MORVISH_BENCH_PICTURE=still a screen that hardly changes (small packets between each frame's
// freed blocks) in place of fresh noise in every frame.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/recorder.hpp"
#include "support/soft_video.hpp"
#include "support/support.hpp"

// The software stand-in's own work, timed on the thread that does it. The bench links with
// --wrap for these, so the calls from the library and the stand-in land here.
namespace {

std::atomic<int64_t> g_x264_ns{0};
std::atomic<int64_t> g_sws_ns{0};

int64_t thread_cpu_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool is_x264(const AVCodecContext* c) {
    return c && c->codec && c->codec->name && std::string_view(c->codec->name) == "libx264";
}

}  // namespace

extern "C" {
int __real_avcodec_send_frame(AVCodecContext* c, const AVFrame* f);
int __real_avcodec_receive_packet(AVCodecContext* c, AVPacket* p);
int __real_sws_scale(SwsContext* c, const uint8_t* const src[], const int src_stride[], int y,
                     int h, uint8_t* const dst[], const int dst_stride[]);

int __wrap_avcodec_send_frame(AVCodecContext* c, const AVFrame* f) {
    if (!is_x264(c))
        return __real_avcodec_send_frame(c, f);
    const int64_t t0 = thread_cpu_ns();
    const int r = __real_avcodec_send_frame(c, f);
    g_x264_ns.fetch_add(thread_cpu_ns() - t0, std::memory_order_relaxed);
    return r;
}

int __wrap_avcodec_receive_packet(AVCodecContext* c, AVPacket* p) {
    if (!is_x264(c))
        return __real_avcodec_receive_packet(c, p);
    const int64_t t0 = thread_cpu_ns();
    const int r = __real_avcodec_receive_packet(c, p);
    g_x264_ns.fetch_add(thread_cpu_ns() - t0, std::memory_order_relaxed);
    return r;
}

int __wrap_sws_scale(SwsContext* c, const uint8_t* const src[], const int src_stride[], int y,
                     int h, uint8_t* const dst[], const int dst_stride[]) {
    const int64_t t0 = thread_cpu_ns();
    const int r = __real_sws_scale(c, src, src_stride, y, h, dst, dst_stride);
    g_sws_ns.fetch_add(thread_cpu_ns() - t0, std::memory_order_relaxed);
    return r;
}
}

namespace morvish {
namespace {

using namespace std::chrono_literals;

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t rss_anon_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stoll(line.substr(8)) * 1024;
    }
    return -1;
}

double process_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// Processor seconds of each live thread, summed by name.
std::map<std::string, double> thread_cpu_seconds() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i >= 14)
                ticks += std::stod(field);
        }
        out[name] += ticks / tick;
    }
    closedir(dir);
    return out;
}

struct Heap {
    int64_t in_use = 0;    // handed out by malloc, mmapped chunks included
    int64_t retained = 0;  // free but still held in the arenas
};

Heap heap_now() {
    const struct mallinfo2 m = mallinfo2();
    return {static_cast<int64_t>(m.uordblks + m.hblkhd), static_cast<int64_t>(m.fordblks)};
}

// What the store's packets take from the heap, counted block by block.
struct StoreFootprint {
    int64_t packets = 0;
    int64_t payload = 0;     // AVPacket::size, what stored_bytes counts
    int64_t data_block = 0;  // the blocks that hold the payloads (padding and alignment included)
    int64_t headers = 0;     // AVPacket, AVBufferRef, AVBuffer and the handle's record
};

void add_footprint(StoreFootprint& f, const std::vector<Packet>& packets) {
    // The packet's share of its ring's record block.
    constexpr int64_t kRecordShare = static_cast<int64_t>(sizeof(PacketBlock) / kRecordsPerBlock);
    for (const Packet& p : packets) {
        ++f.packets;
        f.payload += p->size;
        f.headers += static_cast<int64_t>(malloc_usable_size(const_cast<AVPacket*>(p.get())));
        f.headers += kRecordShare;
        if (p->buf) {
            f.data_block += static_cast<int64_t>(malloc_usable_size(p->buf->data));
            f.headers += static_cast<int64_t>(malloc_usable_size(p->buf));
            f.headers += static_cast<int64_t>(malloc_usable_size(p->buf->buffer));
        }
    }
}

StoreFootprint store_footprint(const PacketStore& store) {
    StoreFootprint f;
    add_footprint(f, snapshot(store.video));
    for (const auto& packets : snapshot_audio(store)) add_footprint(f, packets);
    return f;
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

double mb(int64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// A 60 s backlog at 20 Mbit/s and 60 fps with the default audio (output and microphone,
// one mixed AAC track), recorded for longer than the backlog so that trimming runs. With the
// argument 1 the heap is handed back once a second (malloc_trim), and each of those calls is
// timed: what a trim at every tick of the background instance would cost.
void BM_RecorderBacklog(benchmark::State& state) {
    const bool trim_each_second = state.range(0) != 0;
    if (!std::getenv("PIPEWIRE_RUNTIME_DIR") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("no test session: source <session dir>/env first");
        return;
    }
    av_log_set_level(AV_LOG_ERROR);
    const int seconds = std::stoi(env_or("MORVISH_BENCH_SECONDS", "150"));
    const std::string size = env_or("MORVISH_BENCH_SIZE", "640x360");
    const bool still_picture = env_or("MORVISH_BENCH_PICTURE", "noise") != "noise";
    constexpr int kCpuFrom = 5;  // the start's one-off work stays out of the per-second figure
    if (seconds <= kCpuFrom) {
        state.SkipWithError("MORVISH_BENCH_SECONDS must be above 5");
        return;
    }

    test::TempDir home;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", home.path());
    Config config = default_config();
    config.backlog.seconds = 60;
    config.video.fps = 60;
    config.video.bitrate_mbit = 20;

    for (auto _ : state) {
        std::vector<std::string> picture = {"--size", size, "--rate", "60"};
        if (!still_picture)
            picture.push_back("--noise");
        test::Producer producer(picture);
        test::configure_test_portal(producer.node());
        const int64_t rss_before = rss_anon_bytes();
        Result<Recorder> started = start_pipeline_with(config, test::soft_video_side());
        if (!started) {
            state.SkipWithError(started.error().to_string().c_str());
            return;
        }
        Recorder recorder = std::move(started).value();
        const auto t0 = std::chrono::steady_clock::now();

        double cpu_from = 0, wall_from = 0;
        int64_t x264_from = 0, sws_from = 0;
        std::map<std::string, double> threads_from;
        int64_t rss_early = 0, rss_peak = 0, footprint_early = 0;
        int64_t trim_ns = 0, trim_cpu_ns = 0, trim_max_ns = 0, trims = 0;
        for (int s = 1; s <= seconds; ++s) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
            if (auto failure = pipeline_failure(recorder)) {
                state.SkipWithError(failure->c_str());
                return;
            }
            if (trim_each_second) {
                const int64_t cpu_before = thread_cpu_ns();
                const auto before = std::chrono::steady_clock::now();
                malloc_trim(0);
                const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - before)
                                       .count();
                // The first minute fills the backlog; the full one is what a tick meets.
                if (s > 60) {
                    trim_ns += ns;
                    trim_cpu_ns += thread_cpu_ns() - cpu_before;
                    trim_max_ns = std::max(trim_max_ns, ns);
                    ++trims;
                }
            }
            const int64_t rss = rss_anon_bytes();
            rss_peak = std::max(rss_peak, rss);
            if (s == 2) {
                rss_early = rss;
                const StoreFootprint e = store_footprint(*recorder.store);
                footprint_early = e.data_block + e.headers;
            }
            if (s == kCpuFrom) {
                cpu_from = process_cpu_seconds();
                wall_from =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                x264_from = g_x264_ns.load();
                sws_from = g_sws_ns.load();
                threads_from = thread_cpu_seconds();
            }
            if (s % 5 == 0) {
                const Heap h = heap_now();
                std::fprintf(stderr,
                             "t=%3ds RssAnon %7.1f MB  store %7.1f MB  video packets %5zu  heap "
                             "in use %7.1f MB  free in arenas %6.1f MB\n",
                             s, mb(rss), mb(stored_bytes(*recorder.store)),
                             snapshot(recorder.store->video).size(), mb(h.in_use), mb(h.retained));
            }
        }
        const double cpu = process_cpu_seconds() - cpu_from;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() -
            wall_from;
        const double x264 = static_cast<double>(g_x264_ns.load() - x264_from) / 1e9;
        const double sws = static_cast<double>(g_sws_ns.load() - sws_from) / 1e9;
        const std::map<std::string, double> threads_to = thread_cpu_seconds();

        const int64_t rss = rss_anon_bytes();
        const int64_t stored = stored_bytes(*recorder.store);
        const StoreFootprint f = store_footprint(*recorder.store);
        const Heap heap = heap_now();
        const double stored_seconds = [&] {
            const std::vector<Packet> v = snapshot(recorder.store->video);
            return v.empty() ? 0.0
                             : static_cast<double>(v.back()->pts - v.front()->pts + 1) *
                                   av_q2d(recorder.store->video.time_base);
        }();

        std::fprintf(stderr, "per thread, processor ms per second of recording:\n");
        for (const auto& [name, to] : threads_to) {
            const auto from = threads_from.find(name);
            const double used = to - (from == threads_from.end() ? 0.0 : from->second);
            if (used > 0)
                std::fprintf(stderr, "  %-16s %7.1f\n", name.c_str(), 1000.0 * used / wall);
        }

        state.counters["RssAnon_MB"] = mb(rss);
        state.counters["RssAnon_peak_MB"] = mb(rss_peak);
        state.counters["RssAnon_start_MB"] = mb(rss_before);
        state.counters["RssAnon_at_2s_MB"] = mb(rss_early);
        state.counters["store_MB"] = mb(stored);
        state.counters["store_s"] = stored_seconds;
        state.counters["store_Mbit_s"] = 8.0 * mb(stored) / stored_seconds;
        state.counters["RssAnon_per_store"] =
            static_cast<double>(rss) / static_cast<double>(stored);
        // Everything in RssAnon but the store's own blocks, early and at the end: its growth is
        // what the allocator keeps beyond the packets.
        const int64_t footprint = f.data_block + f.headers;
        state.counters["rest_at_2s_MB"] = mb(rss_early - footprint_early);
        state.counters["rest_MB"] = mb(rss - footprint);
        state.counters["packets"] = static_cast<double>(f.packets);
        state.counters["data_blocks_MB"] = mb(f.data_block);
        state.counters["headers_MB"] = mb(f.headers);
        state.counters["heap_in_use_MB"] = mb(heap.in_use);
        state.counters["heap_free_MB"] = mb(heap.retained);
        if (trims > 0) {
            state.counters["trim_us_mean"] = static_cast<double>(trim_ns) / 1e3 / trims;
            state.counters["trim_us_max"] = static_cast<double>(trim_max_ns) / 1e3;
            state.counters["trim_cpu_us_mean"] = static_cast<double>(trim_cpu_ns) / 1e3 / trims;
        }
        state.counters["cpu_ms_s"] = 1000.0 * cpu / wall;
        state.counters["x264_ms_s"] = 1000.0 * x264 / wall;
        state.counters["sws_ms_s"] = 1000.0 * sws / wall;
        state.counters["not_x264_ms_s"] = 1000.0 * (cpu - x264) / wall;
        state.counters["not_stand_in_ms_s"] = 1000.0 * (cpu - x264 - sws) / wall;
        // How much of the free space in the arenas the allocator could hand back if asked.
        malloc_trim(0);
        state.counters["RssAnon_after_malloc_trim_MB"] = mb(rss_anon_bytes());
        stop_recorder(recorder);
    }
}
BENCHMARK(BM_RecorderBacklog)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace morvish

BENCHMARK_MAIN();
