// Captured frames described as DRM PRIME frames, pushed through a real FFmpeg graph on a
// DRM device without a GPU, and handed back to the capture loop exactly once.
#include <thread>

#include <gtest/gtest.h>

#include "record/filter_graph.hpp"
#include "record/frame_pacing.hpp"
#include "record/gpu_device.hpp"
#include "record/video_pipeline.hpp"
#include "support/video_support.hpp"

using namespace morvish;
using morvish::test::FakeCaptureLoop;
using morvish::test::FakeDrmDevice;
using morvish::test::planes;

namespace {

const CaptureFormat kFormat = morvish::test::kFakeFrameFormat;

// The owner buffer's data is the AVDRMFrameDescriptor itself, and its size is checked to be
// exactly one descriptor.
const AVDRMFrameDescriptor& descriptor_of(const AVBufferRef* owner) {
    return *reinterpret_cast<const AVDRMFrameDescriptor*>(owner->data);
}

// A graph like the recording's, with FFmpeg's pass-through filter where the GPU's
// mapping and scaling would be.
FilterGraph passthrough_graph(const FakeDrmDevice& device, const std::string& filters = "null") {
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    auto graph = build_filter_graph_on(device.get(), kFormat, filters);
    EXPECT_TRUE(graph.ok()) << graph.error().to_string();
    return std::move(graph).value();
}

}  // namespace

TEST(FilterGraphText, Description) {
    // No derive_device: the graph's filters are given the GPU's one VAAPI device.
    EXPECT_EQ(graph_description(2, 2),
              "hwmap,scale_vaapi=w=2:h=2:format=nv12:out_range=tv:out_color_matrix=bt709");
    EXPECT_EQ(graph_description(2560, 1440),
              "hwmap,scale_vaapi=w=2560:h=1440:format=nv12:out_range=tv:out_color_matrix=bt709");
}

TEST(DrmDescriptor, PlanesOfOneDmaBufAreOneObjectAndAtMostFourAreDescribed) {
    FakeCaptureLoop loop;
    // n = 5 checks the cut at four planes, the most a descriptor layer holds.
    for (int n : {1, 2, 4, 5}) {
        SCOPED_TRACE(n);
        auto planes_in = planes(n);
        // Read as an unsigned 32-bit value, -7680 becomes 4294967296 - 7680 = 4,294,959,616, which
        // is the pitch expected for plane 0.
        planes_in[0].stride = -7680;  // taken as an unsigned 32-bit value
        auto owner = make_drm_descriptor(loop.frame(planes_in, 1), kFormat);
        ASSERT_TRUE(owner.ok()) << owner.error().to_string();
        const AVDRMFrameDescriptor& d = descriptor_of(owner->get());
        EXPECT_EQ((*owner)->size, sizeof(AVDRMFrameDescriptor));
        const int used = std::min(n, 4);
        EXPECT_EQ(d.nb_objects, 1);
        // The planes from planes(n) share one DMA-BUF, so there is a single object carrying the
        // first plane's fd 100, with size 0.
        EXPECT_EQ(d.objects[0].fd, 100);
        EXPECT_EQ(d.objects[0].size, 0u);
        EXPECT_EQ(d.objects[0].format_modifier, kFormat.modifier);
        EXPECT_EQ(d.nb_layers, 1);
        EXPECT_EQ(d.layers[0].format, kFormat.fourcc);
        EXPECT_EQ(d.layers[0].nb_planes, used);
        for (int i = 0; i < used; ++i) {
            EXPECT_EQ(d.layers[0].planes[i].object_index, 0);
            EXPECT_EQ(d.layers[0].planes[i].offset, 1000 * i);
            // The expected offsets and pitches, 1000 * i and 7680 + i, are the values planes()
            // puts in each plane.
            EXPECT_EQ(d.layers[0].planes[i].pitch, i == 0 ? 4294967296 - 7680 : 7680 + i);
        }
        // Nothing beyond the described planes is filled in.
        for (int i = 1; i < 4; ++i) EXPECT_EQ(d.objects[i].fd, 0);
        for (int i = used; i < 4; ++i) EXPECT_EQ(d.layers[0].planes[i].pitch, 0);
        EXPECT_EQ(d.layers[1].nb_planes, 0);
        // The owner holds the frame, so buffer 1 goes back to the loop only when the owner is
        // released.
        EXPECT_TRUE(loop.returned().empty());
        owner->reset();
        EXPECT_EQ(loop.returned(), std::vector<uintptr_t>{1});
    }
}

TEST(DrmDescriptor, ObjectsFollowTheDmaBufsThePlanesLieIn) {
    FakeCaptureLoop loop;
    struct Case {
        const char* name;
        std::vector<DmaBufId> ids;
        std::vector<int> objects;  // each plane's object index
    };
    // Planes whose ids match share an object, and the case names describe what each pairing stands
    // for. Default-constructed ids are never merged: two unknown planes give two objects.
    const Case cases[] = {
        {"one buffer", {{9, 5}, {9, 5}, {9, 5}}, {0, 0, 0}},
        {"two buffers", {{9, 5}, {9, 6}, {9, 5}}, {0, 1, 0}},
        {"same inode, other device", {{9, 5}, {8, 5}}, {0, 1}},
        {"unknown buffers", {{}, {}}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DmaBufPlane> in = planes(static_cast<int>(c.ids.size()));
        for (size_t i = 0; i < in.size(); ++i) in[i].dmabuf = c.ids[i];
        AVDRMFrameDescriptor d{};
        FrameHandle frame = loop.frame(in, 1);
        // This fills a caller's zeroed descriptor without taking a reference. Resetting the frame
        // and calling returned() afterwards leaves the loop empty for the next case.
        fill_drm_descriptor(d, *frame, kFormat);
        int objects = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const int o = d.layers[0].planes[i].object_index;
            EXPECT_EQ(o, c.objects[i]) << i;
            objects = std::max(objects, o + 1);
            // Each object is the descriptor of its first plane.
            EXPECT_EQ(d.objects[o].fd, in[static_cast<size_t>(c.objects[i])].fd);
        }
        // nb_objects equals the highest index used plus one, so objects are numbered densely in
        // the order their first plane appears.
        EXPECT_EQ(d.nb_objects, objects);
        frame.reset();
        loop.returned();
    }
}

TEST(DrmDescriptor, PlanesInSeveralDmaBufsAreRefusedAndTheFrameGoesBack) {
    FakeCaptureLoop loop;
    // planes(2, true) places the planes in separate DMA-BUFs. The refusal still hands frame 4 back
    // to the loop.
    auto owner = make_drm_descriptor(loop.frame(planes(2, true), 4), kFormat);
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(owner.error().to_string(),
              "the frame's planes lie in 2 separate DMA-BUFs, and FFmpeg maps only frames made "
              "from one");
    EXPECT_EQ(loop.returned(), std::vector<uintptr_t>{4});
}

// Each descriptor keeps its own reference to the frame. Buffer 42 returns only after the handle
// and both descriptors are gone.
TEST(DrmDescriptor, TwoDescriptorsOfOneFrameReturnItsBufferOnceAfterBoth) {
    FakeCaptureLoop loop;
    FrameHandle frame = loop.frame(planes(1), 42);
    auto first = make_drm_descriptor(frame, kFormat);
    auto second = make_drm_descriptor(frame, kFormat);
    ASSERT_TRUE(first.ok() && second.ok());
    frame.reset();  // the capture slot lets go
    EXPECT_TRUE(loop.returned().empty());
    first->reset();
    EXPECT_TRUE(loop.returned().empty());
    second->reset();
    EXPECT_EQ(loop.returned(), std::vector<uintptr_t>{42});
    // The second call is empty, showing that returned() drains what it reports and each id is
    // reported once.
    EXPECT_TRUE(loop.returned().empty());
}

TEST(FilterGraphRun, FrameThroughTheGraphHoldsTheCapturedBufferUntilFreed) {
    FakeDrmDevice device;
    FakeCaptureLoop loop;
    FilterGraph graph = passthrough_graph(device);
    FrameHandle frame = loop.frame(planes(2), 7);
    auto out1 = filter_frame(graph, frame);
    ASSERT_TRUE(out1.ok()) << out1.error().to_string();
    // Filtering the same handle twice mirrors the slot still holding the frame when the next tick
    // comes.
    auto out2 = filter_frame(graph, frame);  // the slot still has the same frame
    ASSERT_TRUE(out2.ok()) << out2.error().to_string();
    frame.reset();

    const AVFrame* f = out1->get();
    EXPECT_EQ(f->format, AV_PIX_FMT_DRM_PRIME);
    EXPECT_EQ(f->width, 1920);
    EXPECT_EQ(f->height, 1080);
    ASSERT_NE(f->hw_frames_ctx, nullptr);
    // The output shares the graph's frames context, and its opaque_ref is the descriptor buffer,
    // so the output keeps the capture alive.
    EXPECT_EQ(f->hw_frames_ctx->data, graph.frames->data);
    ASSERT_NE(f->opaque_ref, nullptr);
    EXPECT_EQ(f->opaque_ref->data, f->data[0]);
    const auto* d = reinterpret_cast<const AVDRMFrameDescriptor*>(f->data[0]);
    EXPECT_EQ(d->nb_objects, 1);
    EXPECT_EQ(d->layers[0].nb_planes, 2);
    // 7681 is plane 1's 7680 + 1 from planes(2).
    EXPECT_EQ(d->layers[0].planes[1].pitch, 7681);

    // A frame made from the output (what scale_vaapi does) keeps the descriptor too.
    ff::FramePtr props(av_frame_alloc());
    // av_frame_copy_props also references opaque_ref. The props-only frame therefore still holds
    // buffer 7 after both outputs are reset.
    ASSERT_GE(av_frame_copy_props(props.get(), out1->get()), 0);
    out1->reset();
    out2->reset();
    EXPECT_TRUE(loop.returned().empty());
    props.reset();
    EXPECT_EQ(loop.returned(), std::vector<uintptr_t>{7});
}

TEST(FilterGraphRun, NoFrameOutOfTheSinkIsAnErrorAndReleasesTheFrame) {
    FakeDrmDevice device;
    FakeCaptureLoop loop;
    // select=0 drops every frame, so the sink reports EAGAIN as an error. Frame 3 is still handed
    // back.
    FilterGraph graph = passthrough_graph(device, "select=0");
    auto out = filter_frame(graph, loop.frame(planes(1), 3));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(),
              "av_buffersink_get_frame: Resource temporarily unavailable (-11)");
    EXPECT_EQ(loop.returned(), std::vector<uintptr_t>{3});
}

TEST(FilterGraphRun, ReleasedOnAnotherThread) {
    FakeDrmDevice device;
    FakeCaptureLoop loop;
    FilterGraph graph = passthrough_graph(device);
    std::vector<ff::FramePtr> frames;
    // Twenty frames are filtered and held, then all freed at once on another thread.
    for (uintptr_t id = 1; id <= 20; ++id) {
        auto out = filter_frame(graph, loop.frame(planes(1), id));
        ASSERT_TRUE(out.ok());
        frames.push_back(std::move(out).value());
    }
    // The encoder may free surfaces on a thread of its own; the loop reads the
    // channel on the capture thread.
    std::thread freer([&] { frames.clear(); });
    std::vector<uintptr_t> got;
    // The test polls returned() until all twenty ids have arrived, whichever thread freed them.
    while (got.size() < 20) {
        for (uintptr_t id : loop.returned()) got.push_back(id);
    }
    freer.join();
    // The ids are sorted because the freeing thread sets the order, and the check is only that ids
    // 1 to 20 each arrive once.
    std::sort(got.begin(), got.end());
    for (uintptr_t id = 1; id <= 20; ++id) EXPECT_EQ(got[id - 1], id);
}

TEST(FilterGraphBuild, TheFiltersRunOnTheDeviceGiven) {
    FakeDrmDevice device;
    FakeDrmDevice vaapi;  // stands for the GPU's VAAPI device: any device reference will do
    // The fourth argument is the device given to the filters. Both "null" filters get it as
    // hw_device_ctx, while the buffer source and sink get none.
    auto graph = build_filter_graph_on(device.get(), kFormat, "null,null", vaapi.get());
    ASSERT_TRUE(graph.ok()) << graph.error().to_string();
    int given = 0;
    for (unsigned i = 0; i < graph->graph->nb_filters; ++i) {
        const AVFilterContext* f = graph->graph->filters[i];
        if (f == graph->source || f == graph->sink) {
            EXPECT_EQ(f->hw_device_ctx, nullptr);
            continue;
        }
        ASSERT_NE(f->hw_device_ctx, nullptr) << f->name;
        EXPECT_EQ(f->hw_device_ctx->data, vaapi.get()->data) << f->name;
        ++given;
    }
    EXPECT_EQ(given, 2);
}

TEST(FilterGraphBuild, VaapiMappingFailsWithoutAGpuAndLeavesNothing) {
    FakeDrmDevice device;
    // The real description parses but fails at configure without a GPU. An unknown filter fails at
    // parse.
    auto graph = build_filter_graph_on(device.get(), kFormat, graph_description(1280, 720));
    ASSERT_FALSE(graph.ok());
    EXPECT_EQ(graph.error().to_string(), "configure the filter graph: Invalid argument (-22)");
    auto bad = build_filter_graph_on(device.get(), kFormat, "no_such_filter");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().to_string().starts_with("parse the filter graph: "))
        << bad.error().to_string();
    CaptureFormat odd = kFormat;
    odd.pix_fmt = AV_PIX_FMT_NONE;
    odd.width = 0;
    // A format with no pixel format and zero width fails earlier, when the DRM frames context is
    // made.
    auto frames = build_filter_graph_on(device.get(), odd, "null");
    ASSERT_FALSE(frames.ok());
    EXPECT_TRUE(frames.error().to_string().starts_with("DRM frames context: "))
        << frames.error().to_string();
}

TEST(NextFrame, FlagsBeforeFramesAndTheSameFrameAgain) {
    FakeDrmDevice device;
    FakeCaptureLoop loop;
    FilterGraph graph = passthrough_graph(device);
    ScreenCapture capture;
    capture.latest = std::make_shared<LatestSlot>();
    capture.format_changed = std::make_shared<std::atomic<bool>>(false);
    capture.ended = std::make_shared<std::atomic<bool>>(false);
    capture.loop_sender = loop.sender();
    capture.format = kFormat;

    // An empty slot is not an error: the result is success with a null frame.
    auto none = next_frame(capture, graph);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->get(), nullptr);

    capture.latest->frame = loop.frame(planes(1), 5);
    auto a = next_frame(capture, graph);
    auto b = next_frame(capture, graph);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_NE(a->get(), nullptr);
    ASSERT_NE(b->get(), nullptr);
    // Two calls on the same slot frame give two separate descriptors, each holding the frame.
    // Freeing both does not return it while the slot still has it.
    EXPECT_NE(a->get()->data[0], b->get()->data[0]);  // a descriptor each
    a->reset();
    b->reset();
    EXPECT_TRUE(loop.returned().empty());  // the slot still holds it

    // A frame of another format before the flag is set: the change, never a frame described
    // to the GPU with the graph's format.
    const std::pair<const char*, CaptureFormat> formats[] = {
        {"width", {kFormat.modifier, 1280, 1080, kFormat.fourcc, kFormat.pix_fmt}},
        {"height", {kFormat.modifier, 1920, 1200, kFormat.fourcc, kFormat.pix_fmt}},
        {"modifier", {0, 1920, 1080, kFormat.fourcc, kFormat.pix_fmt}},
        {"format", {kFormat.modifier, 1920, 1080, 0x34325241 /* AR24 */, AV_PIX_FMT_BGRA}},
    };
    for (const auto& [what, format] : formats) {
        SCOPED_TRACE(what);
        // Each new assignment releases the slot's previous frame, and a failed next_frame leaves
        // the refused frame in the slot. Five is released first, then each 6 as it is replaced,
        // including by the final 5, which gives {5, 6, 6, 6, 6}.
        capture.latest->frame = loop.frame(planes(1), 6, format);
        auto next = next_frame(capture, graph);
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.error().to_string(), "the size of the monitor has changed");
        EXPECT_TRUE(is_display_changed(next.error()));
    }
    capture.latest->frame = loop.frame(planes(1), 5);
    EXPECT_EQ(loop.returned(), (std::vector<uintptr_t>{5, 6, 6, 6, 6}));

    // The flag is reported even though the slot now holds a frame of the graph's own format.
    capture.format_changed->store(true);
    auto changed = next_frame(capture, graph);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().to_string(), "the size of the monitor has changed");
    EXPECT_TRUE(is_display_changed(changed.error()));
    // format_changed is still set here, yet the ended text comes out, so the ended flag is checked
    // first.
    capture.ended->store(true);
    auto ended = next_frame(capture, graph);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().to_string(), "the screen cast has ended");
    EXPECT_TRUE(is_display_changed(ended.error()));

    // Stopping the cast releases the frame still in the slot, buffer 5.
    stop_screen_cast(capture);
    EXPECT_EQ(loop.returned(), std::vector<uintptr_t>{5});
}
