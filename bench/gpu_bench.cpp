// The video thread's work per frame along the real VAAPI road (screen capture from the test
// producer, hwmap, scale_vaapi, h264_vaapi) on the tests' software VA driver, with the
// driver's own work (its import, conversion, scaling and libx264 encode, timed inside the
// driver on the calling thread) taken apart: what is left is what our code and FFmpeg's
// VAAPI layers cost per frame, as on a GPU.
//
// Run it inside a session and under the driver:
//   tests/env/session start <dir> <display>; source <dir>/env
//   tests/env/with-gpu build/test/bench/gpu_bench
// MORVISH_BENCH_SIZE (default 1920x1080) is the screen's size; frames are paced at 60 fps.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "record/filter_graph.hpp"
#include "record/frame_pacing.hpp"
#include "record/gpu_device.hpp"
#include "record/video_pipeline.hpp"
#include "support/producer.hpp"
#include "support/soft_video.hpp"

using namespace morvish;

namespace {

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

using DriverClock = int64_t (*)();

DriverClock driver_clock() {
    const char* dir = std::getenv("LIBVA_DRIVERS_PATH");
    std::string path = std::string(dir ? dir : ".") + "/morvish_test_drv_video.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle ? reinterpret_cast<DriverClock>(dlsym(handle, "morvish_test_va_driver_cpu_ns"))
                  : nullptr;
}

void BM_VideoFrameOnTheRoad(benchmark::State& state) {
    const char* size_env = std::getenv("MORVISH_BENCH_SIZE");
    const std::string size = size_env ? size_env : "1920x1080";
    unsigned w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%ux%u", &w, &h) != 2) {
        state.SkipWithError("MORVISH_BENCH_SIZE is not WxH");
        return;
    }
    test::Producer producer({"--size", size, "--rate", "60"});
    test::configure_test_portal(producer.node());
    auto gpu = open_gpu();
    if (!gpu.ok()) {
        state.SkipWithError(
            ("run it under tests/env/with-gpu: " + gpu.error().to_string()).c_str());
        return;
    }
    auto capture = start_screen_cast(true);
    if (!capture.ok()) {
        state.SkipWithError(capture.error().to_string().c_str());
        return;
    }
    auto graph = build_filter_graph(*gpu, capture->format, w, h);
    if (!graph.ok()) {
        state.SkipWithError(graph.error().to_string().c_str());
        return;
    }
    auto encoder = open_encoder_on_graph(*graph, {30'000'000, w, h, 60}, Codec::Auto);
    if (!encoder.ok()) {
        state.SkipWithError(encoder.error().to_string().c_str());
        return;
    }
    DriverClock driver = driver_clock();
    if (!driver) {
        state.SkipWithError("the software VA driver is not loaded");
        return;
    }
    const ff::PacketSink sink = [](ff::PacketPtr) {};
    int64_t frames = 0, cpu = 0, in_driver = 0;
    auto slot = std::chrono::steady_clock::now();
    for (auto _ : state) {
        slot += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(slot);
        const int64_t c0 = thread_cpu_ns(), d0 = driver();
        auto frame = next_frame(*capture, *graph);
        if (!frame.ok()) {
            state.SkipWithError(frame.error().to_string().c_str());
            return;
        }
        if (*frame) {
            (*frame)->pts = frames;
            if (auto s = ff::encode_video(*encoder, frame->get(), sink); !s.ok()) {
                state.SkipWithError(s.error().to_string().c_str());
                return;
            }
            ++frames;
        }
        frame->reset();
        cpu += thread_cpu_ns() - c0;
        in_driver += driver() - d0;
    }
    const double n = frames ? static_cast<double>(frames) : 1.0;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["cpu_ms_per_frame"] = static_cast<double>(cpu) / 1e6 / n;
    state.counters["driver_ms_per_frame"] = static_cast<double>(in_driver) / 1e6 / n;
    state.counters["outside_driver_ms_per_frame"] = static_cast<double>(cpu - in_driver) / 1e6 / n;
}

BENCHMARK(BM_VideoFrameOnTheRoad)->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
