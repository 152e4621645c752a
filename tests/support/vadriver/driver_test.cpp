// The software VA driver itself, through libva as FFmpeg reaches it (this test runs under
// env/with-gpu): a DMA-BUF import in both descriptor forms the capture may hand over (one
// object of one plane; one object with several planes), converted to NV12 with the matrix and
// range each Mesa version applies. The road's other tests rest on these pixels being right.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>
#include <va/va_drmcommon.h>
#include <va/va_vpp.h>

#include <cstring>
#include <vector>

#include "support/support.hpp"

namespace {

constexpr int kW = 64, kH = 32;
constexpr uint32_t kXR24 = 'X' | 'R' << 8 | '2' << 16 | '4' << 24;

struct Nv12Pixel {
    int y, u, v;
};

struct Case {
    const char* name;
    const char* mesa;
    uint8_t range;  // VA_SOURCE_RANGE_*: what the caller asks for the output
    int planes;     // described planes in the one object
    uint8_t r, g, b;
    Nv12Pixel expect;
};

class Display {
  public:
    explicit Display(const char* mesa) : env_("MORVISH_VA_MESA", std::string(mesa)) {
        fd_ = open("/dev/dri/renderD128", O_RDWR);
        dpy_ = vaGetDisplayDRM(fd_);
        int major = 0, minor = 0;
        ok_ = dpy_ && vaInitialize(dpy_, &major, &minor) == VA_STATUS_SUCCESS;
    }
    ~Display() {
        if (ok_)
            vaTerminate(dpy_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    VADisplay get() const { return dpy_; }

  private:
    morvish::test::ScopedEnv env_;
    int fd_ = -1;
    VADisplay dpy_ = nullptr;
    bool ok_ = false;
};

// One BGRx frame of a single colour in a memfd; with two planes the second block (another
// colour) lies behind the first in the same file, as when one dma-buf carries both.
int frame_memfd(uint8_t r, uint8_t g, uint8_t b) {
    int fd = memfd_create("frame", MFD_CLOEXEC);
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4 * 2);
    for (size_t i = 0; i < px.size() / 2; i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 0xff;
    }
    std::memset(px.data() + px.size() / 2, 0x80, px.size() / 2);
    EXPECT_EQ(write(fd, px.data(), px.size()), static_cast<ssize_t>(px.size()));
    return fd;
}

class DriverConversion : public ::testing::TestWithParam<Case> {};

TEST_P(DriverConversion, ImportsAndConvertsToNv12) {
    const Case& c = GetParam();
    Display d(c.mesa);
    ASSERT_TRUE(d.ok());
    VADisplay dpy = d.get();

    VAConfigID config;
    ASSERT_EQ(vaCreateConfig(dpy, VAProfileNone, VAEntrypointVideoProc, nullptr, 0, &config),
              VA_STATUS_SUCCESS);
    VASurfaceAttrib out_attrs[2] = {};
    out_attrs[0].type = VASurfaceAttribPixelFormat;
    out_attrs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
    out_attrs[0].value.type = VAGenericValueTypeInteger;
    out_attrs[0].value.value.i = VA_FOURCC_NV12;
    out_attrs[1].type = VASurfaceAttribMemoryType;
    out_attrs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
    out_attrs[1].value.type = VAGenericValueTypeInteger;
    out_attrs[1].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_VA;
    VASurfaceID out;
    ASSERT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, kW, kH, &out, 1, out_attrs, 2),
              VA_STATUS_SUCCESS);
    VAContextID ctx;
    ASSERT_EQ(vaCreateContext(dpy, config, kW, kH, VA_PROGRESSIVE, &out, 1, &ctx),
              VA_STATUS_SUCCESS);

    // The import, as FFmpeg's map from DRM describes it: the object's size 0, modifier linear.
    const int fd = frame_memfd(c.r, c.g, c.b);
    VADRMPRIMESurfaceDescriptor desc{};
    desc.fourcc = VA_FOURCC_BGRX;
    desc.width = kW;
    desc.height = kH;
    desc.num_objects = 1;
    desc.objects[0] = {fd, 0, 0};
    desc.num_layers = 1;
    desc.layers[0].drm_format = kXR24;
    desc.layers[0].num_planes = static_cast<uint32_t>(c.planes);
    for (int p = 0; p < c.planes; ++p) {
        desc.layers[0].object_index[p] = 0;
        desc.layers[0].offset[p] = static_cast<uint32_t>(p * kW * kH * 4);
        desc.layers[0].pitch[p] = kW * 4;
    }
    VASurfaceAttrib in_attrs[2] = {};
    in_attrs[0].type = VASurfaceAttribMemoryType;
    in_attrs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
    in_attrs[0].value.type = VAGenericValueTypeInteger;
    in_attrs[0].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2;
    in_attrs[1].type = VASurfaceAttribExternalBufferDescriptor;
    in_attrs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
    in_attrs[1].value.type = VAGenericValueTypePointer;
    in_attrs[1].value.value.p = &desc;
    VASurfaceID in;
    ASSERT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_RGB32, kW, kH, &in, 1, in_attrs, 2),
              VA_STATUS_SUCCESS);
    close(fd);  // the import holds its own mapping

    VAProcPipelineParameterBuffer params{};
    params.surface = in;
    params.output_background_color = 0xff000000;
    params.output_color_properties.color_range = c.range;
    VABufferID buf;
    ASSERT_EQ(vaCreateBuffer(dpy, ctx, VAProcPipelineParameterBufferType, sizeof(params), 1,
                             &params, &buf),
              VA_STATUS_SUCCESS);
    ASSERT_EQ(vaBeginPicture(dpy, ctx, out), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaRenderPicture(dpy, ctx, &buf, 1), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaEndPicture(dpy, ctx), VA_STATUS_SUCCESS);
    vaDestroyBuffer(dpy, buf);
    ASSERT_EQ(vaSyncSurface(dpy, out), VA_STATUS_SUCCESS);

    VAImage img;
    ASSERT_EQ(vaDeriveImage(dpy, out, &img), VA_STATUS_SUCCESS);
    void* map = nullptr;
    ASSERT_EQ(vaMapBuffer(dpy, img.buf, &map), VA_STATUS_SUCCESS);
    const auto* bytes = static_cast<const uint8_t*>(map);
    // The middle of the picture, away from any scaling edge.
    const uint8_t* y = bytes + img.offsets[0] + (kH / 2) * img.pitches[0] + kW / 2;
    const uint8_t* uv = bytes + img.offsets[1] + (kH / 4) * img.pitches[1] + kW / 2;
    EXPECT_NEAR(y[0], c.expect.y, 1);
    EXPECT_NEAR(uv[0], c.expect.u, 1);
    EXPECT_NEAR(uv[1], c.expect.v, 1);
    vaUnmapBuffer(dpy, img.buf);
    vaDestroyImage(dpy, img.image_id);

    vaDestroySurfaces(dpy, &in, 1);
    vaDestroyContext(dpy, ctx);
    vaDestroySurfaces(dpy, &out, 1);
    vaDestroyConfig(dpy, config);
}

// BT.709: red is Y 63, Cb 102, Cr 240 in limited range and Y 54, Cb 99, Cr 255 in full range
// (BT.601 would give Y 81 / 76). Mesa 22.3 converts to limited range whatever is asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverConversion,
    ::testing::Values(
        Case{"one_plane_mesa22", "22", VA_SOURCE_RANGE_REDUCED, 1, 255, 0, 0, {63, 102, 240}},
        Case{"two_planes_mesa22", "22", VA_SOURCE_RANGE_REDUCED, 2, 255, 0, 0, {63, 102, 240}},
        Case{"full_asked_mesa22", "22", VA_SOURCE_RANGE_FULL, 1, 255, 0, 0, {63, 102, 240}},
        Case{"full_asked_mesa25", "25", VA_SOURCE_RANGE_FULL, 1, 255, 0, 0, {54, 99, 255}},
        Case{"white_mesa25", "25", VA_SOURCE_RANGE_REDUCED, 2, 255, 255, 255, {235, 128, 128}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
