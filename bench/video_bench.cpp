// What the video thread spends per frame before the GPU takes over: one DRM frame
// descriptor with its owner buffer and holder, the DRM PRIME input frame, and the
// release that hands the captured buffer back to the capture loop.
#include <benchmark/benchmark.h>

#include "record/filter_graph.hpp"
#include "record/gpu_device.hpp"
#include "record/video_pipeline.hpp"
#include "support/video_support.hpp"

using namespace morvish;

namespace {

const CaptureFormat kFormat{0x0100000000000002ull, 2560, 1440, 0x34325258, AV_PIX_FMT_BGR0};

void BM_DescriptorAndRelease(benchmark::State& state) {
    morvish::test::FakeCaptureLoop loop;
    FrameHandle frame = loop.frame(morvish::test::planes(1), 1);
    for (auto _ : state) {
        auto owner = make_drm_descriptor(frame, kFormat);
        benchmark::DoNotOptimize(owner->get()->data);
    }
    frame.reset();
    loop.returned();
}
BENCHMARK(BM_DescriptorAndRelease);

// A graph whose GPU filters are replaced by a pass-through, on a fake DRM device, fed with a
// new captured frame each time so that the last release sends the buffer back through the
// capture loop channel, drained as the capture thread would.
struct PassThroughGraph {
    morvish::test::FakeDrmDevice device;
    morvish::test::FakeCaptureLoop loop;
    Result<FilterGraph> graph = build_filter_graph_on(device.get(), kFormat, "null");
    uintptr_t id = 0;

    // False, with the benchmark marked failed, when the graph could not be built.
    bool ready(benchmark::State& state) {
        if (!graph.ok())
            state.SkipWithError(graph.error().to_string().c_str());
        return graph.ok();
    }
    FrameHandle next_frame() { return loop.frame(morvish::test::planes(1), ++id); }
};

void BM_InputFrameAndHandBack(benchmark::State& state) {
    PassThroughGraph g;
    if (!g.ready(state))
        return;
    for (auto _ : state) {
        auto owner = make_drm_descriptor(g.next_frame(), kFormat);
        auto input = drm_input_frame(*g.graph, std::move(owner).value());
        benchmark::DoNotOptimize(input->get());
        input->reset();
        benchmark::DoNotOptimize(g.loop.returned());
    }
}
BENCHMARK(BM_InputFrameAndHandBack);

// The whole of filter_frame: buffer source, graph scheduling and buffer sink included.
void BM_FilterFramePassThrough(benchmark::State& state) {
    PassThroughGraph g;
    if (!g.ready(state))
        return;
    for (auto _ : state) {
        auto out = filter_frame(*g.graph, g.next_frame());
        benchmark::DoNotOptimize(out->get());
        out->reset();
        benchmark::DoNotOptimize(g.loop.returned());
    }
}
BENCHMARK(BM_FilterFramePassThrough);

}  // namespace
