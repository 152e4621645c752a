// morvish_test_drv_video.so: a VA-API driver for the tests that does a GPU's work in software,
// so that the shipped VAAPI road (DRM PRIME import in hwmap, scale_vaapi, h264_vaapi and
// hevc_vaapi) runs on machines without a GPU. It answers what Mesa's radeonsi answers on a
// current AMD GPU, so that FFmpeg 5.1 takes the paths it takes there. Sources cited below:
//   M22 = Mesa 22.3.6 src/gallium/frontends/va/ (Debian 12), M25 = Mesa 25.0.7 (Debian 13),
//   FF = FFmpeg 5.1 libavcodec/vaapi_encode*.c, libavutil/hwcontext_vaapi.c,
//   libavfilter/vaapi_vpp.c, VA = libva 2.17 va/va.c.
//
// Environment (read at vaInitialize):
//   MORVISH_VA_MESA=22|25    which radeonsi to answer as (default 22: Debian 12's).
//   MORVISH_VA_REFUSE=h264,hevc   vaCreateConfig refuses those encode profiles.
//   MORVISH_VA_FAIL=import[:N]|vpp[:N]   the DRM PRIME import, or the VPP EndPicture, fails
//                            after N successful calls (default 0) in this process.
//   MORVISH_VA_TIMES=<file>  each conversion and encode picture is appended to the file when
//                            the driver terminates, one line each:
//                              convert|encode <tid> <start> <end>
//                            <start> and <end> on CLOCK_MONOTONIC, in ns.
//
// Pixels: imported frames are memfds (the test producer's DMA-BUF stand-ins), mapped and read
// through offset, pitch and fourcc; VPP conversion and scaling is swscale; each encode picture
// is coded by libx264 / libx265 through libavcodec with the picture type FFmpeg asked for.
//
// morvish_test_va_driver_cpu_ns() returns the thread CPU time spent inside this driver's entry
// points, so that a benchmark can tell the driver's software work from its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <va/va_backend.h>
#include <va/va_backend_vpp.h>
#include <va/va_drmcommon.h>
#include <va/va_enc_h264.h>
#include <va/va_enc_hevc.h>
#include <va/va_vpp.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// Running total of thread CPU time, in nanoseconds, spent inside this driver's entry points. It is
// process-wide, so every thread and every driver instance adds to it, and
// morvish_test_va_driver_cpu_ns() reads it.
std::atomic<int64_t> g_cpu_ns{0};
// Counts DRM PRIME import attempts while an import failure is configured. It is process-wide, so
// it keeps counting across vaTerminate and a later vaInitialize in the same process.
std::atomic<int> g_import_calls{0};
// Counts VPP EndPicture attempts while a VPP failure is configured; like the import counter it
// lives for the whole process, not for one Driver.
std::atomic<int> g_vpp_calls{0};

// Reads the calling thread's CPU clock, which advances only while the thread runs, so time spent
// asleep (for instance waiting on the driver mutex) adds nothing.
int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Folds seconds and nanoseconds into one count: 2 s and 500 ns give 2,000,000,500.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Counts the time of one entry point into g_cpu_ns.
struct Timed {
    // Sampled when the guard is constructed. Entry points declare it first, so it is destroyed
    // last, after the lock_guard, and the count spans the whole body.
    int64_t start = thread_cpu_ns();
    // Relaxed ordering is enough because the counter is only ever summed and read as a total,
    // never used to order other memory.
    ~Timed() { g_cpu_ns.fetch_add(thread_cpu_ns() - start, std::memory_order_relaxed); }
};

// Wall-clock-like time used only for the MORVISH_VA_TIMES records, so that start and end of
// pictures on different threads can be compared.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One record per EndPicture when MORVISH_VA_TIMES is set, later written out by
// Driver::write_pictures.
struct Picture {
    // True for an encode picture, false for a VPP conversion; selects the word "encode" or
    // "convert" in the output line.
    bool encode;
    // Kernel thread id of the thread that ran EndPicture, from gettid().
    long tid;
    int64_t start, end;
};

// Which radeonsi release the driver answers as; every version-dependent answer below branches on
// this.
enum class Mesa { M22, M25 };

// Settings read once from the environment at driver init; changing the environment afterwards has
// no effect on a running driver.
struct Behaviour {
    Mesa mesa = Mesa::M22;
    bool refuse_h264 = false;
    bool refuse_hevc = false;
    // -1 means imports never fail; N >= 0 means the first N import attempts succeed and every
    // later one fails.
    int fail_import_after = -1;
    int fail_vpp_after = -1;
    // Empty means no timing records are kept or written.
    std::string times_path;
};

// Parses the MORVISH_VA_* variables into a Behaviour. Unknown values fall back to the defaults, so
// a wrong spelling silently gives the Mesa 22 behaviour with no refusals or failures.
Behaviour read_behaviour() {
    Behaviour b;
    // Only the exact string "25" selects Mesa 25; "25.0" or any other value keeps the default.
    if (const char* m = getenv("MORVISH_VA_MESA"); m && std::string(m) == "25")
        b.mesa = Mesa::M25;
    if (const char* r = getenv("MORVISH_VA_REFUSE")) {
        std::string s = r;
        // Matching is by substring, so "h264,hevc", "hevc h264" or even "noh264" all refuse H.264;
        // the separator is not checked.
        b.refuse_h264 = s.find("h264") != std::string::npos;
        b.refuse_hevc = s.find("hevc") != std::string::npos;
    }
    // Format is "<what>[:N]". For "vpp:3" the colon is at index 3, N is 3 and what is "vpp", so
    // three VPP pictures succeed and the fourth fails.
    if (const char* f = getenv("MORVISH_VA_FAIL")) {
        std::string s = f;
        size_t colon = s.find(':');
        // With no colon N is 0, so the very first call fails; atoi also yields 0 for a non-number
        // after the colon.
        int n = colon == std::string::npos ? 0 : atoi(s.c_str() + colon + 1);
        // substr(0, npos) returns the whole string when there is no colon, so "import" alone
        // selects the import failure. Any other word leaves both failure counters at -1.
        std::string what = s.substr(0, colon);
        if (what == "import")
            b.fail_import_after = n;
        else if (what == "vpp")
            b.fail_vpp_after = n;
    }
    // The path is stored as given; the file is only opened, in append mode, when the driver is
    // destroyed.
    if (const char* t = getenv("MORVISH_VA_TIMES"))
        b.times_path = t;
    return b;
}

// True for the three H.264 profiles this driver lists; every other profile it accepts is HEVC
// Main, so callers treat "not H.264" as HEVC.
bool is_h264(VAProfile p) {
    return p == VAProfileH264ConstrainedBaseline || p == VAProfileH264Main ||
           p == VAProfileH264High;
}

// What CreateConfig records for a config ID and what later calls look up by that ID.
struct Config {
    VAProfile profile;
    VAEntrypoint entrypoint;
    // Set from a VAConfigAttribRateControl attribute in CreateConfig; stays CQP when the caller
    // passes none.
    uint32_t rate_control = VA_RC_CQP;
    // The packed-header bits the caller asked for, already checked against what attribute_value
    // offered.
    uint32_t packed_headers = 0;
};

// Pixel storage for one VA surface: either its own vector or a read-only memfd mapping, never
// both. Plane layout is described by pitch and offset for up to three planes.
struct Surface {
    int width = 0, height = 0;
    // Defaults to NV12; CreateSurfaces2 overwrites it from attributes or from the import
    // descriptor.
    uint32_t fourcc = VA_FOURCC_NV12;
    // Own storage (NV12 or packed RGB) ...
    std::vector<uint8_t> storage;
    // ... or an imported memfd, mapped read-only.
    uint8_t* map = nullptr;
    // Length passed to mmap, needed again for munmap and for bounds checks in check_layout.
    size_t map_size = 0;
    // Bytes per row of each plane. Own NV12 storage uses planes 0 and 1, packed RGB only plane 0.
    uint32_t pitch[3]{};
    // Byte offset of each plane from base(). For own NV12 storage plane 1 starts right after the
    // luma rows.
    uint32_t offset[3]{};
    VAImageID derived = VA_INVALID_ID;

    // Only an imported mapping is released here; own storage goes with the vector.
    ~Surface() {
        if (map)
            munmap(map, map_size);
    }
    // Mapped memory takes precedence, so every reader and writer goes through base() and does not
    // need to know which kind of surface it has.
    uint8_t* base() { return map ? map : storage.data(); }
    // Byte size of whichever storage base() points into.
    size_t size() const { return map ? map_size : storage.size(); }
};

// One VA buffer of any type. Ordinary buffers hold their bytes in data, coded buffers hold encoder
// output in coded with segments pointing into it, and derived-image buffers hold nothing and alias
// a surface.
struct Buffer {
    VABufferType type;
    // Size of one element as passed to vaCreateBuffer; data holds size × elements bytes.
    unsigned int size = 0;  // one element
    // Element count; BufferSetNumElements changes it and resizes data to match.
    unsigned int elements = 1;
    // Parameter bytes copied in at CreateBuffer and read at EndPicture; for an image buffer, the
    // image's pixel bytes.
    std::vector<uint8_t> data;
    // A coded buffer: the segments FFmpeg reads after vaMapBuffer.
    std::vector<VACodedBufferSegment> segments;
    // The bitstream of the last picture coded into this buffer. run_encode clears and refills it,
    // so pointers in segments are only valid until the next picture that uses the buffer.
    std::vector<uint8_t> coded;
    // An image buffer over a surface's own storage (vaDeriveImage).
    VASurfaceID alias = VA_INVALID_ID;
};

// One libavcodec encoder per encode context, opened at the first picture by open_encoder and freed
// with the context.
struct Encoder {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Counts pictures sent, used as each frame's pts so libavcodec sees strictly increasing
    // timestamps.
    int64_t pictures = 0;
    // Scratch for HEVC only: NV12's interleaved chroma is split into a U plane and then a V plane
    // here each picture. 1920x1080 needs 960 × 540 × 2 = 1,036,800 bytes.
    std::vector<uint8_t> planar;  // U then V, for libx265
    // The av_*_free calls take pointers to the members and accept null members, so a partly opened
    // Encoder is released correctly as well.
    ~Encoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
};

// State of one VA context across pictures: BeginPicture sets target and clears rendered,
// RenderPicture appends to rendered, and EndPicture does the work and clears rendered again.
struct Context {
    VAConfigID config;
    int width, height;
    // The surfaces passed to vaCreateContext, copied and kept; the picture's actual target comes
    // from BeginPicture.
    std::vector<VASurfaceID> targets;
    // Surface named by the last BeginPicture: the VPP output, or the encoder's input picture.
    VASurfaceID target = VA_INVALID_ID;
    // Buffer IDs queued by RenderPicture since BeginPicture. They are looked up in Driver::buffers
    // at EndPicture, so buffer contents are read there, not when rendered.
    std::vector<VABufferID> rendered;
    // Null until the first encode picture; created by open_encoder with the sequence values
    // gathered from that picture's buffers.
    std::unique_ptr<Encoder> encoder;
    // The last sequence-level values FFmpeg sent (they come on IDR only).
    uint32_t fps_num = 0, fps_den = 1;
    // Peak bit rate, percentage of the peak aimed at, and HRD buffer size. Zero peak or buffer
    // makes open_encoder use its own defaults.
    uint32_t bits_per_second = 0, target_percentage = 100, hrd_buffer = 0;
    int level_idc = 0;
    // H.264 coding tools FFmpeg's picture buffer asks for: the stream's profile follows them
    // (libx264 writes the lowest profile its tools need, whatever profile is asked).
    bool cabac = false, transform_8x8 = false;
};

// Holds the VAImage returned to the caller, so DestroyImage can find its buffer ID and copy_image
// its layout.
struct Image {
    VAImage image;
};

// Identifies one swscale configuration: source format and region size, destination size and output
// range. The destination format is always NV12, so it is not part of the key.
struct ScaleKey {
    int src_fmt, sw, sh, dw, dh, full_range;
    // Lexicographic ordering through std::tie, as std::map needs for its keys.
    bool operator<(const ScaleKey& o) const {
        return std::tie(src_fmt, sw, sh, dw, dh, full_range) <
               std::tie(o.src_fmt, o.sw, o.sh, o.dw, o.dh, o.full_range);
    }
};

// All state of one VA display, stored in pDriverData from init until vaTerminate. One mutex
// serialises every entry point that touches the maps, and all IDs come from one counter.
struct Driver {
    // Held by every entry point that reads or changes the maps below; the encode and VPP work in
    // EndPicture runs under it too, so pictures on different contexts never overlap.
    std::mutex mutex;
    Behaviour behaviour;
    // Shared by configs, surfaces, contexts, buffers and images, so an ID is unique across all
    // kinds. Starting at 1 keeps 0 from ever being handed out.
    uint32_t next_id = 1;
    // Each map owns its objects; erasing an entry destroys the object, which for surfaces also
    // unmaps an imported memfd.
    std::map<VAGenericID, Config> configs;
    std::map<VAGenericID, std::unique_ptr<Surface>> surfaces;
    std::map<VAGenericID, std::unique_ptr<Context>> contexts;
    std::map<VAGenericID, std::unique_ptr<Buffer>> buffers;
    std::map<VAGenericID, Image> images;
    // swscale contexts cached by ScaleKey, so a recording at a fixed size builds one once and
    // reuses it for every picture. Freed in ~Driver.
    std::map<ScaleKey, SwsContext*> scalers;
    // FFmpeg passes vaQueryVideoProcPipelineCaps an uninitialised structure; the colour
    // standard lists point here (as Mesa's point into its own driver data).
    VAProcColorStandardType standards[2] = {VAProcColorStandardBT601, VAProcColorStandardBT709};
    // Kept in memory and written at the end, so that no file write falls between pictures.
    std::vector<Picture> pictures;

    // Runs from Terminate. Timing records are written here, once, rather than per picture.
    ~Driver() {
        for (auto& [key, sws] : scalers) sws_freeContext(sws);
        write_pictures();
    }
    // Appends one line per recorded picture. Does nothing when no path was set, nothing was
    // recorded, or the file cannot be opened.
    void write_pictures() {
        if (behaviour.times_path.empty() || pictures.empty())
            return;
        // "a" appends, so several driver instances or processes can write to one file; the glibc
        // "e" flag opens it close-on-exec.
        std::FILE* f = std::fopen(behaviour.times_path.c_str(), "ae");
        if (!f)
            return;
        for (const Picture& p : pictures) {
            std::fprintf(f, "%s %ld %" PRId64 " %" PRId64 "\n", p.encode ? "encode" : "convert",
                         p.tid, p.start, p.end);
        }
        std::fclose(f);
    }
    // Callers hold the mutex, so the plain increment is not racing.
    uint32_t new_id() { return next_id++; }
};

// Recovers the Driver that __vaDriverInit_1_17 stored in the libva context.
Driver* drv(VADriverContextP ctx) {
    return static_cast<Driver*>(ctx->pDriverData);
}

// --------------------------------------------------------------------------------------------
// Capabilities

// Profiles (M22/M25 config.c vlVaQueryConfigProfiles): the encodable ones of radeonsi on a VCN
// GPU with Debian's codec build, VideoProc's VAProfileNone last.
const VAProfile kProfiles[] = {VAProfileH264ConstrainedBaseline, VAProfileH264Main,
                               VAProfileH264High, VAProfileHEVCMain, VAProfileNone};

// Image formats (M22 image.c formats[], 14 entries; M25 adds more that FFmpeg does not use here).
const VAImageFormat kImageFormats[] = {
    {VA_FOURCC_NV12, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_P010, VA_LSB_FIRST, 24, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_P016, VA_LSB_FIRST, 24, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_I420, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_YV12, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_YUY2, VA_LSB_FIRST, 16, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_UYVY, VA_LSB_FIRST, 16, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_Y800, VA_LSB_FIRST, 8, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_BGRA, VA_LSB_FIRST, 32, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, {}},
    {VA_FOURCC_RGBA, VA_LSB_FIRST, 32, 32, 0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000, {}},
    {VA_FOURCC_ARGB, VA_LSB_FIRST, 32, 32, 0x0000ff00, 0x00ff0000, 0xff000000, 0x000000ff, {}},
    {VA_FOURCC_BGRX, VA_LSB_FIRST, 32, 24, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, {}},
    {VA_FOURCC_RGBX, VA_LSB_FIRST, 32, 24, 0x000000ff, 0x0000ff00, 0x00ff0000, 0, {}},
    {VA_FOURCC_XRGB, VA_LSB_FIRST, 32, 24, 0x0000ff00, 0x00ff0000, 0xff000000, 0, {}},
};
// 14, the count of kImageFormats; also reported as max_image_formats so libva sizes the caller's
// list to fit QueryImageFormats.
constexpr int kMaxImageFormats = sizeof(kImageFormats) / sizeof(kImageFormats[0]);

// The value radeonsi gives one config attribute (M22/M25 config.c vlVaGetConfigAttributes).
uint32_t attribute_value(const Behaviour& b, VAProfile profile, VAEntrypoint entry,
                         VAConfigAttribType type) {
    // Returns the value for one attribute type; anything not handled is VA_ATTRIB_NOT_SUPPORTED,
    // which callers such as CreateConfig compare against.
    const bool m25 = b.mesa == Mesa::M25;
    // VPP advertises only its render-target formats: 8- and 10-bit 4:2:0 and 32-bit RGB.
    if (entry == VAEntrypointVideoProc) {
        if (type == VAConfigAttribRTFormat)
            return VA_RT_FORMAT_YUV420 | VA_RT_FORMAT_YUV420_10 | VA_RT_FORMAT_RGB32;
        return VA_ATTRIB_NOT_SUPPORTED;
    }
    // Only VideoProc and EncSlice exist here; any other entrypoint supports no attributes at all.
    if (entry != VAEntrypointEncSlice)
        return VA_ATTRIB_NOT_SUPPORTED;
    const bool h264 = is_h264(profile);
    switch (type) {
        case VAConfigAttribRTFormat:
            return VA_RT_FORMAT_YUV420;
        case VAConfigAttribRateControl:
            return VA_RC_CQP | VA_RC_CBR | VA_RC_VBR;
        case VAConfigAttribEncMaxRefFrames:
            // M25 on VCN3+: H.264 one reference in each list; M22 and HEVC: one.
            return m25 && h264 ? 0x10001 : 1;
        // CreateConfig calls back into this case to know which packed headers the caller may ask
        // for, so changing it also changes what CreateConfig accepts.
        case VAConfigAttribEncPackedHeaders:
            // M22: none for H.264 (the driver writes its own SPS/PPS), SEQUENCE for HEVC;
            // M25: all five bits (picture_h264_enc.c / picture_hevc_enc.c).
            if (m25)
                return VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE |
                       VA_ENC_PACKED_HEADER_SLICE | VA_ENC_PACKED_HEADER_MISC |
                       VA_ENC_PACKED_HEADER_RAW_DATA;
            // Under Mesa 22 an H.264 caller therefore gets 0 and must leave headers to the driver,
            // and an HEVC caller may send only the sequence header.
            return h264 ? 0 : VA_ENC_PACKED_HEADER_SEQUENCE;
        case VAConfigAttribEncMaxSlices:
            return 128;
        case VAConfigAttribEncSliceStructure:
            // Two different bit sets: arbitrary macroblocks plus equal rows for Mesa 25,
            // power-of-two rows plus equal rows for Mesa 22.
            return m25 ? VA_ENC_SLICE_STRUCTURE_ARBITRARY_MACROBLOCKS |
                             VA_ENC_SLICE_STRUCTURE_EQUAL_ROWS
                       : VA_ENC_SLICE_STRUCTURE_POWER_OF_TWO_ROWS |
                             VA_ENC_SLICE_STRUCTURE_EQUAL_ROWS;
        case VAConfigAttribEncQualityRange:
            return 32;
        case VAConfigAttribMaxFrameSize:
            return 1;
        case VAConfigAttribEncROI: {
            // Only Mesa 25 advertises ROI; under Mesa 22 the attribute reads as unsupported.
            if (!m25)
                return VA_ATTRIB_NOT_SUPPORTED;
            // The union lets the bit fields be filled by name and returned as the packed 32-bit
            // value.
            VAConfigAttribValEncROI roi{};
            roi.bits.num_roi_regions = 32;
            roi.bits.roi_rc_qp_delta_support = 1;
            // Packs 32 regions with QP-delta control into the attribute word.
            return roi.value;
        }
        case VAConfigAttribEncHEVCFeatures: {
            // The HEVC feature word is meaningless for H.264 profiles.
            if (h264)
                return VA_ATTRIB_NOT_SUPPORTED;
            VAConfigAttribValEncHEVCFeatures f{};
            // Features common to both Mesa versions; Mesa 25 adds two more below.
            f.bits.amp = VA_FEATURE_SUPPORTED;
            f.bits.strong_intra_smoothing = VA_FEATURE_SUPPORTED;
            f.bits.constrained_intra_pred = VA_FEATURE_SUPPORTED;
            f.bits.deblocking_filter_disable = VA_FEATURE_SUPPORTED;
            f.bits.sao = VA_FEATURE_SUPPORTED;
            if (m25) {
                f.bits.cu_qp_delta = VA_FEATURE_SUPPORTED;
                f.bits.transform_skip = VA_FEATURE_SUPPORTED;
            }
            // Fields left zero in f{} read as not supported.
            return f.value;
        }
        case VAConfigAttribEncHEVCBlockSizes: {
            if (h264)
                return VA_ATTRIB_NOT_SUPPORTED;
            // CTB 64, min CB 8, TB 4-32, hierarchy depth 0: FFmpeg aligns surfaces to 8.
            VAConfigAttribValEncHEVCBlockSizes s{};
            // Values are stored minus an offset: 3 + 3 = 6, and 2^6 = 64 for the largest CTB. Max
            // and min CTB are equal, so the CTB is fixed at 64, matching the libx265 ctu=64
            // setting in open_encoder.
            s.bits.log2_max_coding_tree_block_size_minus3 = 3;
            s.bits.log2_min_coding_tree_block_size_minus3 = 3;
            s.bits.log2_min_luma_coding_block_size_minus3 = 0;
            s.bits.log2_max_luma_transform_block_size_minus2 = 3;
            s.bits.log2_min_luma_transform_block_size_minus2 = 0;
            return s.value;
        }
        case VAConfigAttribEncIntraRefresh:
            // Only Mesa 25 advertises intra refresh, by row, by column and on P frames.
            return m25 ? (VA_ENC_INTRA_REFRESH_ROLLING_ROW | VA_ENC_INTRA_REFRESH_ROLLING_COLUMN |
                          VA_ENC_INTRA_REFRESH_P_FRAME)
                       : VA_ATTRIB_NOT_SUPPORTED;
        // Attributes not named above read as unsupported for encode configs under both versions.
        default:
            // PredictionDirection, EncQuantization, ... (radeonsi: not supported).
            return VA_ATTRIB_NOT_SUPPORTED;
    }
}

// --------------------------------------------------------------------------------------------
// Pixels

AVPixelFormat pix_fmt_of(uint32_t fourcc) {
    // Maps the formats this driver can read or write through swscale; AV_PIX_FMT_NONE marks any
    // other fourcc as unusable, which check_layout, CreateSurfaces2, run_vpp and make_image all
    // test.
    switch (fourcc) {
        case VA_FOURCC_NV12:
            return AV_PIX_FMT_NV12;
        case VA_FOURCC_BGRA:
            return AV_PIX_FMT_BGRA;
        case VA_FOURCC_BGRX:
            // BGRX has an unused fourth byte, so it maps to BGR0 rather than BGRA; the same holds
            // for the other X formats.
            return AV_PIX_FMT_BGR0;
        case VA_FOURCC_RGBA:
            return AV_PIX_FMT_RGBA;
        case VA_FOURCC_RGBX:
            return AV_PIX_FMT_RGB0;
        case VA_FOURCC_ARGB:
            return AV_PIX_FMT_ARGB;
        case VA_FOURCC_XRGB:
            return AV_PIX_FMT_0RGB;
        case VA_FOURCC_ABGR:
            return AV_PIX_FMT_ABGR;
        case VA_FOURCC_XBGR:
            return AV_PIX_FMT_0BGR;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// DRM fourccs (drm_fourcc.h) of the layers FFmpeg describes, as VA fourccs.
uint32_t va_fourcc_of_drm(uint32_t drm) {
    // Builds a fourcc with the first character in the low byte, the way drm_fourcc.h does, so the
    // result compares directly with a DRM format code.
    auto code = [](char a, char b, char c, char d) {
        return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
               static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24;
    };
    // A DRM format names a 32-bit word from its high byte down while a VA fourcc names bytes in
    // memory order, so DRM XR24 is VA BGRX and the rest follow the same reversal.
    if (drm == code('X', 'R', '2', '4'))
        return VA_FOURCC_BGRX;
    if (drm == code('A', 'R', '2', '4'))
        return VA_FOURCC_BGRA;
    if (drm == code('X', 'B', '2', '4'))
        return VA_FOURCC_RGBX;
    if (drm == code('A', 'B', '2', '4'))
        return VA_FOURCC_RGBA;
    if (drm == code('N', 'V', '1', '2'))
        return VA_FOURCC_NV12;
    // 0 for any other DRM format; pix_fmt_of(0) is AV_PIX_FMT_NONE, so check_layout then refuses
    // the import.
    return 0;
}

// Lays out a surface created in VA memory: NV12 gets two planes with a padded pitch, every other
// fourcc one packed plane of 4 bytes per pixel.
void alloc_storage(Surface& s) {
    if (s.fourcc == VA_FOURCC_NV12) {
        // Rounds the width up to a multiple of 64: 1366 becomes 1408, 1920 stays 1920.
        const uint32_t pitch = (static_cast<uint32_t>(s.width) + 63) & ~63u;
        // Rounds the height up to even so both chroma rows of a pair exist: 1081 becomes 1082.
        const uint32_t rows = (static_cast<uint32_t>(s.height) + 1) & ~1u;
        s.pitch[0] = s.pitch[1] = pitch;
        s.offset[0] = 0;
        // Chroma starts after the luma rows; at 1920x1080 that is 1920 × 1080 = 2,073,600 bytes
        // in.
        s.offset[1] = pitch * rows;
        // Luma plus half as much chroma: 1920 × 1080 × 3 / 2 = 3,110,400 bytes, zero-filled.
        s.storage.assign(static_cast<size_t>(pitch) * rows * 3 / 2, 0);
    } else {
        // Packed RGB has no padding: 1920 wide gives a pitch of 7680 bytes.
        s.pitch[0] = static_cast<uint32_t>(s.width) * 4;
        s.storage.assign(static_cast<size_t>(s.pitch[0]) * static_cast<uint32_t>(s.height), 0);
    }
}

// --------------------------------------------------------------------------------------------
// Entry points

VAStatus Terminate(VADriverContextP ctx) {
    // Destroys everything the driver owns, including open encoders and cached scalers, and writes
    // the timing file.
    delete drv(ctx);
    // Cleared so any later use of this context cannot reach the freed Driver through pDriverData.
    ctx->pDriverData = nullptr;
    return VA_STATUS_SUCCESS;
}

// Writes all five entries of kProfiles; libva sizes the list from max_profiles, which is set to
// the same count at init.
VAStatus QueryConfigProfiles(VADriverContextP, VAProfile* list, int* num) {
    Timed t;
    *num = 0;
    // VAProfileNone is included last, which is how a caller finds the VideoProc entrypoint.
    for (VAProfile p : kProfiles) list[(*num)++] = p;
    return VA_STATUS_SUCCESS;
}

// Answers one entrypoint per profile: VideoProc for VAProfileNone, EncSlice for each listed encode
// profile.
VAStatus QueryConfigEntrypoints(VADriverContextP, VAProfile profile, VAEntrypoint* list, int* num) {
    Timed t;
    *num = 0;
    // VAProfileNone is only ever paired with video processing.
    if (profile == VAProfileNone) {
        list[(*num)++] = VAEntrypointVideoProc;
        return VA_STATUS_SUCCESS;
    }
    // kProfiles also contains VAProfileNone, but that case has already returned above.
    for (VAProfile p : kProfiles) {
        if (p == profile) {
            // radeonsi lists VLD before EncSlice (config.c); decoding is not ours to do, and
            // FFmpeg's encoders take the first listed encode entrypoint anyway.
            list[(*num)++] = VAEntrypointEncSlice;
            // Stops after the first match so only one entrypoint is reported.
            return VA_STATUS_SUCCESS;
        }
    }
    // Profiles outside kProfiles, such as HEVC Main10, are refused.
    return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
}

// Fills each requested attribute in place; a type the driver does not know gets
// VA_ATTRIB_NOT_SUPPORTED rather than an error.
VAStatus GetConfigAttributes(VADriverContextP ctx, VAProfile profile, VAEntrypoint entry,
                             VAConfigAttrib* list, int num) {
    Timed t;
    // No lock is taken because this reads only the behaviour, which is fixed at init.
    for (int i = 0; i < num; ++i)
        list[i].value = attribute_value(drv(ctx)->behaviour, profile, entry, list[i].type);
    return VA_STATUS_SUCCESS;
}

// Validates a profile and entrypoint pair and the caller's attributes, then records a Config under
// a fresh ID. Any refusal returns before an ID is taken.
VAStatus CreateConfig(VADriverContextP ctx, VAProfile profile, VAEntrypoint entry,
                      VAConfigAttrib* attribs, int num, VAConfigID* id) {
    Timed t;
    Driver* d = drv(ctx);
    // Locked because the configs map and the ID counter are shared with every other entry point.
    std::lock_guard lock(d->mutex);
    const Behaviour& b = d->behaviour;
    // rate_control and packed_headers keep their defaults unless an attribute below sets them.
    Config c{profile, entry};
    // A VPP config takes no attributes; whatever the caller passes is ignored.
    if (entry == VAEntrypointVideoProc) {
        if (profile != VAProfileNone)
            return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    } else if (entry == VAEntrypointEncSlice) {
        // Accepts only encode profiles from kProfiles; VAProfileNone with EncSlice is refused.
        bool known = false;
        // Checks every entry rather than stopping early; with five entries this is the same as a
        // search.
        for (VAProfile p : kProfiles) known = known || (p == profile && p != VAProfileNone);
        if (!known)
            return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
        // MORVISH_VA_REFUSE makes the encode profile fail here even though QueryConfigProfiles
        // still lists it, so the caller finds out only when it tries to create the config.
        if ((is_h264(profile) && b.refuse_h264) || (profile == VAProfileHEVCMain && b.refuse_hevc))
            return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
        // Attribute types not handled below, such as slice structure or quality, are accepted and
        // ignored.
        for (int i = 0; i < num; ++i) {
            const uint32_t v = attribs[i].value;
            // A value must be exactly one of the three modes; a combination such as CBR | VBR is
            // refused.
            if (attribs[i].type == VAConfigAttribRateControl) {
                if (v != VA_RC_CQP && v != VA_RC_CBR && v != VA_RC_VBR)
                    return VA_STATUS_ERROR_INVALID_VALUE;
                // The last RateControl attribute in the list wins.
                c.rate_control = v;
            } else if (attribs[i].type == VAConfigAttribEncPackedHeaders) {
                // M22 (config.c vlVaCreateConfig): more than SEQUENCE, or any for H.264, is
                // INVALID_VALUE; M25 takes any subset of what it offered.
                const uint32_t offered =
                    attribute_value(b, profile, entry, VAConfigAttribEncPackedHeaders);
                // The first test refuses bits beyond what was offered. The second is the Mesa 22
                // rule: SEQUENCE has the value 1, so any larger value is refused, e.g. SEQUENCE |
                // PICTURE for HEVC.
                if ((v & ~offered) != 0 || (b.mesa == Mesa::M22 && v > 1))
                    return VA_STATUS_ERROR_INVALID_VALUE;
                // Stored as given; 0 is allowed under both versions.
                c.packed_headers = v;
            } else if (attribs[i].type == VAConfigAttribRTFormat) {
                // Any format set that includes YUV420 is accepted, even with other bits present.
                if ((v & VA_RT_FORMAT_YUV420) == 0)
                    return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
            }
        }
    } else {
        // Decode and every other entrypoint are refused.
        return VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT;
    }
    *id = d->new_id();
    // Only reached once every check above has passed.
    d->configs[*id] = c;
    return VA_STATUS_SUCCESS;
}

// Erase returns the number removed, so an unknown ID gives INVALID_CONFIG. Contexts made from the
// config are not checked.
VAStatus DestroyConfig(VADriverContextP ctx, VAConfigID id) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    // Contexts still holding this ID afterwards would look it up with operator[] in later calls.
    return d->configs.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_CONFIG;
}

// Reports the stored profile and entrypoint but always exactly one attribute, RTFormat = YUV420,
// for VPP and encode configs alike.
VAStatus QueryConfigAttributes(VADriverContextP ctx, VAConfigID id, VAProfile* profile,
                               VAEntrypoint* entry, VAConfigAttrib* list, int* num) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto it = d->configs.find(id);
    if (it == d->configs.end())
        return VA_STATUS_ERROR_INVALID_CONFIG;
    *profile = it->second.profile;
    *entry = it->second.entrypoint;
    // max_attributes is 1 at init, so libva's list has room for exactly this one entry.
    list[0].type = VAConfigAttribRTFormat;
    list[0].value = VA_RT_FORMAT_YUV420;
    *num = 1;
    return VA_STATUS_SUCCESS;
}

// Surface attributes (M22 surface.c vlVaQuerySurfaceAttributes; M25 the same file).
VAStatus QuerySurfaceAttributes(VADriverContextP ctx, VAConfigID id, VASurfaceAttrib* list,
                                unsigned int* num) {
    // Builds the attribute list for a config in out, then follows the usual two-call pattern: a
    // null list asks for the count, a short list gets the count and MAX_NUM_EXCEEDED.
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto it = d->configs.find(id);
    if (it == d->configs.end())
        return VA_STATUS_ERROR_INVALID_CONFIG;
    const Config& c = it->second;
    const bool m25 = d->behaviour.mesa == Mesa::M25;
    // Collected first so the same code yields both the count and the contents. VPP gives 11
    // entries; encode gives 7 under either version (Mesa 22: 3 formats + 4, Mesa 25: 1 format +
    // 6).
    std::vector<VASurfaceAttrib> out;
    // Adds one integer-valued attribute with the given flags.
    auto add = [&](VASurfaceAttribType type, uint32_t flags, int value) {
        VASurfaceAttrib a{};
        a.type = type;
        a.flags = flags;
        a.value.type = VAGenericValueTypeInteger;
        a.value.value.i = value;
        out.push_back(a);
    };
    // Pixel formats and memory types may be both read and set by the caller.
    const uint32_t rw = VA_SURFACE_ATTRIB_GETTABLE | VA_SURFACE_ATTRIB_SETTABLE;
    // VPP surfaces may be RGB or YUV, since they are both the input and the output of conversion.
    if (c.entrypoint == VAEntrypointVideoProc) {
        for (uint32_t f : {VA_FOURCC_BGRA, VA_FOURCC_RGBA, VA_FOURCC_BGRX, VA_FOURCC_RGBX,
                           VA_FOURCC_NV12, VA_FOURCC_P010, VA_FOURCC_P016})
            add(VASurfaceAttribPixelFormat, rw, static_cast<int>(f));
    } else {
        // Encode input is NV12; Mesa 25 drops the 10- and 16-bit formats from this list.
        add(VASurfaceAttribPixelFormat, rw, VA_FOURCC_NV12);
        if (!m25) {
            add(VASurfaceAttribPixelFormat, rw, VA_FOURCC_P010);
            add(VASurfaceAttribPixelFormat, rw, VA_FOURCC_P016);
        }
    }
    // Plain VA memory plus both DRM PRIME import forms that CreateSurfaces2 handles.
    uint32_t mem = VA_SURFACE_ATTRIB_MEM_TYPE_VA | VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME |
                   VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2;
    // The bit is set as a raw value because the libva headers built against do not define the
    // name.
    if (m25)
        mem |= 0x80000000;  // VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_3 (libva 2.21; not in 2.17)
    // The bit set is passed through an int; the high bit simply makes it negative in value.i.
    add(VASurfaceAttribMemoryType, rw, static_cast<int>(mem));
    {
        // Built by hand because its value is a pointer: the caller sets the descriptor, the driver
        // offers no value of its own.
        VASurfaceAttrib a{};
        a.type = VASurfaceAttribExternalBufferDescriptor;
        // Settable only, so a caller reading attributes gets a null pointer.
        a.flags = VA_SURFACE_ATTRIB_SETTABLE;
        a.value.type = VAGenericValueTypePointer;
        out.push_back(a);
    }
    // VPP allows surfaces up to 16384 on each side.
    if (c.entrypoint == VAEntrypointVideoProc) {
        add(VASurfaceAttribMaxWidth, VA_SURFACE_ATTRIB_GETTABLE, 16384);
        add(VASurfaceAttribMaxHeight, VA_SURFACE_ATTRIB_GETTABLE, 16384);
    } else {
        // Max: the kernel's caps, else the fallback 4096x2304 (M22); M25 adds a minimum.
        add(VASurfaceAttribMaxWidth, VA_SURFACE_ATTRIB_GETTABLE, 4096);
        // The encode maximum is the fixed fallback, since there is no kernel here to ask.
        add(VASurfaceAttribMaxHeight, VA_SURFACE_ATTRIB_GETTABLE, 2304);
        // Only Mesa 25 reports a minimum; HEVC's minimum width of 130 differs from H.264's 128.
        if (m25) {
            add(VASurfaceAttribMinWidth, VA_SURFACE_ATTRIB_GETTABLE,
                c.profile == VAProfileHEVCMain ? 130 : 128);
            add(VASurfaceAttribMinHeight, VA_SURFACE_ATTRIB_GETTABLE, 128);
        }
    }
    // Count query: list is null and only the number of entries is returned.
    if (!list) {
        *num = static_cast<unsigned int>(out.size());
        return VA_STATUS_SUCCESS;
    }
    // Reports the needed count even on failure, so the caller can allocate and call again.
    if (*num < out.size()) {
        *num = static_cast<unsigned int>(out.size());
        return VA_STATUS_ERROR_MAX_NUM_EXCEEDED;
    }
    // Copies whole structs; the pointer attribute carries a null pointer value.
    std::memcpy(list, out.data(), out.size() * sizeof(VASurfaceAttrib));
    *num = static_cast<unsigned int>(out.size());
    return VA_STATUS_SUCCESS;
}

// Returns the size a DRM PRIME object claims, or when that is zero, the actual length of the file
// behind the descriptor.
size_t fd_size(int fd, size_t given) {
    // A non-zero size from the descriptor is trusted and used as the mapping length.
    if (given != 0)
        return given;
    // FFmpeg's descriptor carries size 0 (our road: the frame's object size is unknown);
    // a memfd knows its own.
    off_t end = lseek(fd, 0, SEEK_END);
    // lseek fails with -1 on a descriptor that cannot seek and gives 0 on an empty file; both
    // become size 0, which import_prime refuses.
    return end > 0 ? static_cast<size_t>(end) : 0;
}

// Maps a PRIME descriptor read-only into the surface. The descriptor is not closed or kept: the
// mapping stays valid on its own until ~Surface unmaps it.
VAStatus import_prime(Driver* d, Surface& s, int fd, size_t size) {
    // The counter is only advanced while a failure is configured. With N = 2, attempts 0 and 1
    // pass and attempt 2 and all later ones fail, including ones that would have failed anyway.
    if (d->behaviour.fail_import_after >= 0 &&
        g_import_calls.fetch_add(1) >= d->behaviour.fail_import_after)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // Resolves a zero size from the descriptor to the file's real length.
    size = fd_size(fd, size);
    if (size == 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // MAP_SHARED so the surface sees the producer's current pixels; PROT_READ because nothing here
    // writes into imported frames.
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // Set only after mmap succeeds, so a failed import leaves map null and the Surface destructor
    // does nothing.
    s.map = static_cast<uint8_t*>(p);
    s.map_size = size;
    return VA_STATUS_SUCCESS;
}

// Runs after import, once pitch, offset and fourcc are known, to refuse a layout the conversion
// could not read.
VAStatus check_layout(const Surface& s) {
    // Every plane row the conversion reads must lie inside the mapping.
    const uint64_t rows = static_cast<uint64_t>(s.height);
    // Luma end: offset plus pitch times rows. For 1920x1080 BGRX at offset 0 that is 7680 × 1080 =
    // 8,294,400 bytes, which the mapping must at least cover.
    uint64_t end = s.offset[0] + s.pitch[0] * rows;
    // NV12 also needs its chroma plane, (rows + 1) / 2 rows from offset[1]; the larger end of the
    // two planes is checked.
    if (s.fourcc == VA_FOURCC_NV12)
        end = std::max(end, s.offset[1] + s.pitch[1] * ((rows + 1) / 2));
    // Also refuses an unknown fourcc and a zero pitch, which would make every row read the same
    // bytes.
    if (pix_fmt_of(s.fourcc) == AV_PIX_FMT_NONE || s.pitch[0] == 0 || end > s.map_size)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    return VA_STATUS_SUCCESS;
}

// Creates count surfaces either in driver memory or, for count 1, by importing a DRM PRIME object.
// All surfaces are built first and IDs assigned only when every one succeeded, so a failure
// registers nothing.
VAStatus CreateSurfaces2(VADriverContextP ctx, unsigned int format, unsigned int width,
                         unsigned int height, VASurfaceID* ids, unsigned int count,
                         VASurfaceAttrib* attribs, unsigned int num_attribs) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    // Without a MemoryType attribute the surfaces live in driver memory.
    uint32_t memtype = VA_SURFACE_ATTRIB_MEM_TYPE_VA;
    // The RT format picks the default fourcc; a PixelFormat attribute below overrides it.
    uint32_t fourcc = format == VA_RT_FORMAT_RGB32 ? VA_FOURCC_BGRX : VA_FOURCC_NV12;
    void* descriptor = nullptr;
    // Only settable attributes are read; gettable ones passed back by a caller are ignored.
    for (unsigned int i = 0; i < num_attribs; ++i) {
        const VASurfaceAttrib& a = attribs[i];
        // Later attributes of the same type override earlier ones.
        if (!(a.flags & VA_SURFACE_ATTRIB_SETTABLE))
            continue;
        if (a.type == VASurfaceAttribPixelFormat)
            fourcc = static_cast<uint32_t>(a.value.value.i);
        else if (a.type == VASurfaceAttribMemoryType)
            memtype = static_cast<uint32_t>(a.value.value.i);
        else if (a.type == VASurfaceAttribExternalBufferDescriptor)
            descriptor = a.value.value.p;
    }
    // Checked after the attributes are read; only 4:2:0 and 32-bit RGB targets are created.
    if (format != VA_RT_FORMAT_YUV420 && format != VA_RT_FORMAT_RGB32)
        return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;

    // On any early return the surfaces made so far are destroyed with this vector, unmapping any
    // import.
    std::vector<std::unique_ptr<Surface>> made;
    // Each surface starts with the requested size and fourcc; the import branches replace both
    // from their descriptors.
    for (unsigned int n = 0; n < count; ++n) {
        auto s = std::make_unique<Surface>();
        s->width = static_cast<int>(width);
        s->height = static_cast<int>(height);
        s->fourcc = fourcc;
        // The form FFmpeg's DRM mapping uses.
        if (memtype == VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2) {
            // FFmpeg vaapi_map_from_drm: one object, layers with DRM fourccs. Both our forms
            // arrive here: one layer of one plane, or one object with several planes.
            auto* desc = static_cast<VADRMPRIMESurfaceDescriptor*>(descriptor);
            // Exactly one surface and one object with one to three layers; anything else is
            // refused before mapping.
            if (!desc || count != 1 || desc->num_objects != 1 || desc->num_layers < 1 ||
                desc->num_layers > 3)
                return VA_STATUS_ERROR_INVALID_PARAMETER;
            // The descriptor's own fourcc is a VA fourcc and wins; when it is zero, the first
            // layer's DRM format is translated.
            s->fourcc = desc->fourcc ? desc->fourcc : va_fourcc_of_drm(desc->layers[0].drm_format);
            s->width = static_cast<int>(desc->width);
            s->height = static_cast<int>(desc->height);
            // Planes are numbered across layers, so one layer with two planes and two layers with
            // one plane each both give plane 0 and plane 1.
            uint32_t plane = 0;
            // Plane count is capped at 3, the size of pitch and offset; extra planes are dropped.
            for (uint32_t l = 0; l < desc->num_layers; ++l) {
                // Both plane and p advance together; the cap on plane ends the inner loop for all
                // later layers too.
                for (uint32_t p = 0; p < desc->layers[l].num_planes && plane < 3; ++p, ++plane) {
                    s->offset[plane] = desc->layers[l].offset[p];
                    s->pitch[plane] = desc->layers[l].pitch[p];
                }
            }
            // The size passed may be 0, in which case fd_size reads the memfd's own length.
            if (VAStatus st = import_prime(d, *s, desc->objects[0].fd, desc->objects[0].size);
                st != VA_STATUS_SUCCESS)
                return st;
            // Layout is checked only after mapping, because it is compared with the mapped size.
            if (VAStatus st = check_layout(*s); st != VA_STATUS_SUCCESS)
                return st;
        } else if (memtype == VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME) {
            // The older form, for modifiers FFmpeg cannot pass (VASurfaceAttribExternalBuffers).
            auto* ext = static_cast<VASurfaceAttribExternalBuffers*>(descriptor);
            // The older form carries a single buffer handle, refused unless there is exactly one
            // buffer and one surface.
            if (!ext || count != 1 || ext->num_buffers != 1)
                return VA_STATUS_ERROR_INVALID_PARAMETER;
            // Here the pixel format is a VA fourcc directly; no DRM translation is needed.
            s->fourcc = ext->pixel_format;
            s->width = static_cast<int>(ext->width);
            s->height = static_cast<int>(ext->height);
            // At most three planes are copied, as for the newer form.
            for (uint32_t p = 0; p < ext->num_planes && p < 3; ++p) {
                s->offset[p] = ext->offsets[p];
                s->pitch[p] = ext->pitches[p];
            }
            // The buffer handle is an unsigned integer field holding the file descriptor, cast
            // back to int.
            if (VAStatus st =
                    import_prime(d, *s, static_cast<int>(ext->buffers[0]), ext->data_size);
                st != VA_STATUS_SUCCESS)
                return st;
            if (VAStatus st = check_layout(*s); st != VA_STATUS_SUCCESS)
                return st;
        } else if (memtype == VA_SURFACE_ATTRIB_MEM_TYPE_VA) {
            // Driver-memory surfaces must be in a format swscale and the encoder can use; P010 and
            // P016, though advertised, are refused here.
            if (pix_fmt_of(fourcc) == AV_PIX_FMT_NONE)
                return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
            // Gives the surface zeroed storage with a padded NV12 or packed RGB layout.
            alloc_storage(*s);
        } else {
            return VA_STATUS_ERROR_UNSUPPORTED_MEMORY_TYPE;
        }
        // Any other memory type returned above, so only fully built surfaces reach this list.
        made.push_back(std::move(s));
    }
    // Reached only after all surfaces were built; IDs are consecutive values of the shared
    // counter.
    for (unsigned int n = 0; n < count; ++n) {
        ids[n] = d->new_id();
        d->surfaces[ids[n]] = std::move(made[n]);
    }
    return VA_STATUS_SUCCESS;
}

// The older entry without attributes: always driver memory, with the fourcc chosen from format.
VAStatus CreateSurfaces(VADriverContextP ctx, int width, int height, int format, int count,
                        VASurfaceID* ids) {
    return CreateSurfaces2(ctx, static_cast<unsigned>(format), static_cast<unsigned>(width),
                           static_cast<unsigned>(height), ids, static_cast<unsigned>(count),
                           nullptr, 0);
}

// Destroys surfaces in order and stops at the first unknown ID; those before it stay destroyed.
VAStatus DestroySurfaces(VADriverContextP ctx, VASurfaceID* ids, int count) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    // Erasing destroys the Surface, so an imported memfd mapping is released here.
    for (int i = 0; i < count; ++i) {
        if (!d->surfaces.erase(ids[i]))
            return VA_STATUS_ERROR_INVALID_SURFACE;
    }
    return VA_STATUS_SUCCESS;
}

// Records the config, size and target list of a new context. The flag argument is ignored and the
// size is only kept, not used for the work.
VAStatus CreateContext(VADriverContextP ctx, VAConfigID config, int width, int height, int,
                       VASurfaceID* targets, int num_targets, VAContextID* id) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    // Only the config ID is checked; targets are copied without checking they exist.
    if (!d->configs.count(config))
        return VA_STATUS_ERROR_INVALID_CONFIG;
    auto c = std::make_unique<Context>();
    c->config = config;
    c->width = width;
    c->height = height;
    // Copies the caller's array, so it may be freed after the call.
    c->targets.assign(targets, targets + num_targets);
    *id = d->new_id();
    d->contexts[*id] = std::move(c);
    return VA_STATUS_SUCCESS;
}

// Destroying a context also frees its encoder, closing libx264 or libx265.
VAStatus DestroyContext(VADriverContextP ctx, VAContextID id) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    return d->contexts.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_CONTEXT;
}

// Buffers are not tied to a context; the context argument is ignored and any context may render
// any buffer.
VAStatus CreateBuffer(VADriverContextP ctx, VAContextID, VABufferType type, unsigned int size,
                      unsigned int elements, void* data, VABufferID* id) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto b = std::make_unique<Buffer>();
    b->type = type;
    b->size = size;
    b->elements = elements;
    // Coded buffers are filled by run_encode; every other type keeps a zeroed copy of size ×
    // elements bytes.
    if (type != VAEncCodedBufferType) {
        // Zero-filled so a buffer created without data reads as all zeros.
        b->data.assign(static_cast<size_t>(size) * elements, 0);
        // Copies exactly size × elements bytes from the caller.
        if (data)
            std::memcpy(b->data.data(), data, b->data.size());
    } else {
        // Reserves the caller's size as capacity only; coded stays empty until a picture is
        // encoded.
        b->coded.reserve(size);
    }
    *id = d->new_id();
    d->buffers[*id] = std::move(b);
    return VA_STATUS_SUCCESS;
}

// Changes the element count after creation; the data vector is resized to match.
VAStatus BufferSetNumElements(VADriverContextP ctx, VABufferID id, unsigned int elements) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto it = d->buffers.find(id);
    if (it == d->buffers.end())
        return VA_STATUS_ERROR_INVALID_BUFFER;
    it->second->elements = elements;
    // Existing bytes up to the new size are kept and any added bytes are zero.
    it->second->data.resize(static_cast<size_t>(it->second->size) * elements);
    return VA_STATUS_SUCCESS;
}

// Returns a pointer into driver-owned memory that stays valid until the buffer, or for an alias
// the surface, changes or is destroyed; there is no copy.
VAStatus MapBuffer(VADriverContextP ctx, VABufferID id, void** out) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto it = d->buffers.find(id);
    if (it == d->buffers.end())
        return VA_STATUS_ERROR_INVALID_BUFFER;
    Buffer& b = *it->second;
    // For a coded buffer the caller receives the head of the segment list run_encode built.
    if (b.type == VAEncCodedBufferType) {
        // Mapping before any encode gives a single zeroed segment, so the caller always gets a
        // valid list.
        if (b.segments.empty())
            b.segments.push_back(VACodedBufferSegment{});
        *out = b.segments.data();
    } else if (b.alias != VA_INVALID_ID) {
        // A derived image maps straight onto the surface's memory, so the caller's writes land in
        // the surface itself.
        auto s = d->surfaces.find(b.alias);
        if (s == d->surfaces.end())
            return VA_STATUS_ERROR_INVALID_SURFACE;
        *out = s->second->base();
    } else {
        *out = b.data.data();
    }
    return VA_STATUS_SUCCESS;
}

// Nothing to do: MapBuffer handed out the stored memory itself, not a copy.
VAStatus UnmapBuffer(VADriverContextP, VABufferID) {
    return VA_STATUS_SUCCESS;
}

// Destroying an image's buffer here leaves the image entry in place; DestroyImage erases both.
VAStatus DestroyBuffer(VADriverContextP ctx, VABufferID id) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    return d->buffers.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
}

// Starts a picture: checks the context and target, then resets the list of rendered buffers.
VAStatus BeginPicture(VADriverContextP ctx, VAContextID context, VASurfaceID target) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto c = d->contexts.find(context);
    if (c == d->contexts.end())
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    auto s = d->surfaces.find(target);
    if (s == d->surfaces.end())
        return VA_STATUS_ERROR_INVALID_SURFACE;
    // M22 postproc.c: a VPP target must be one of the formats it renders.
    if (d->configs[c->second->config].entrypoint == VAEntrypointVideoProc &&
        s->second->fourcc != VA_FOURCC_NV12 && s->second->fourcc != VA_FOURCC_BGRA &&
        s->second->fourcc != VA_FOURCC_RGBA && s->second->fourcc != VA_FOURCC_BGRX &&
        s->second->fourcc != VA_FOURCC_RGBX)
        return VA_STATUS_ERROR_UNIMPLEMENTED;
    // Remembered until the next BeginPicture; EndPicture reads it for either kind of work.
    c->second->target = target;
    // Drops any buffers left from a picture that was begun but never ended.
    c->second->rendered.clear();
    return VA_STATUS_SUCCESS;
}

// Only queues buffer IDs; the work and the reading of their contents wait for EndPicture.
VAStatus RenderPicture(VADriverContextP ctx, VAContextID context, VABufferID* ids, int num) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto c = d->contexts.find(context);
    if (c == d->contexts.end())
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    // An unknown ID returns an error, but the IDs before it are already queued.
    for (int i = 0; i < num; ++i) {
        if (!d->buffers.count(ids[i]))
            return VA_STATUS_ERROR_INVALID_BUFFER;
        // Order is kept: run_vpp uses the last pipeline buffer, rendered_of the first buffer of
        // each type.
        c->second->rendered.push_back(ids[i]);
    }
    return VA_STATUS_SUCCESS;
}

// Returns the cached swscale context for the key, creating one on first use. The context is owned
// by the Driver and must not be freed by the caller.
SwsContext* scaler(Driver* d, const ScaleKey& key) {
    auto it = d->scalers.find(key);
    if (it != d->scalers.end())
        return it->second;
    // Output is always NV12; BILINEAR is used for scaling in either direction.
    SwsContext* sws =
        sws_getContext(key.sw, key.sh, static_cast<AVPixelFormat>(key.src_fmt), key.dw, key.dh,
                       AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return nullptr;
    // NV12 input is YUV; every other accepted source format is RGB.
    const int src_yuv = key.src_fmt == AV_PIX_FMT_NV12;
    // BT.709 both ways (M22 vl_compositor.c set_rgb_to_yuv_layer, M25 postproc.c); RGB in is
    // full range; the output range is the one asked (M22: always limited).
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Arguments are source coefficients, source range, destination coefficients, destination
    // range, then brightness 0, contrast and saturation at 1 << 16, i.e. 1.0 in 16.16 fixed point,
    // so the picture is left unchanged apart from the colour conversion.
    sws_setColorspaceDetails(sws, bt709, src_yuv ? 0 : 1, bt709, key.full_range, 0, 1 << 16,
                             1 << 16);
    // Cached only on success; a failed create is retried on the next picture.
    d->scalers[key] = sws;
    return sws;
}

// Does one VPP picture: crops the pipeline buffer's input region, converts and scales it with
// swscale into the NV12 target, all in the caller's thread before returning.
VAStatus run_vpp(Driver* d, Context& c) {
    // Like the import counter: with N = 0 the very first VPP picture fails.
    if (d->behaviour.fail_vpp_after >= 0 && g_vpp_calls.fetch_add(1) >= d->behaviour.fail_vpp_after)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // Only the last pipeline parameter buffer rendered counts, since the loop keeps overwriting p.
    const VAProcPipelineParameterBuffer* p = nullptr;
    // A buffer too small to hold the structure is passed over rather than read.
    for (VABufferID id : c.rendered) {
        Buffer& b = *d->buffers[id];
        if (b.type == VAProcPipelineParameterBufferType &&
            b.data.size() >= sizeof(VAProcPipelineParameterBuffer))
            p = reinterpret_cast<const VAProcPipelineParameterBuffer*>(b.data.data());
    }
    if (!p)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    // The input surface comes from the pipeline buffer, the output from BeginPicture.
    auto in = d->surfaces.find(p->surface);
    auto out = d->surfaces.find(c.target);
    if (in == d->surfaces.end() || out == d->surfaces.end())
        return VA_STATUS_ERROR_INVALID_SURFACE;
    Surface& src = *in->second;
    Surface& dst = *out->second;
    // BeginPicture accepts RGB targets as well, but conversion only writes NV12.
    if (dst.fourcc != VA_FOURCC_NV12)
        return VA_STATUS_ERROR_UNIMPLEMENTED;
    // With no region the whole input surface is converted.
    int x = 0, y = 0, w = src.width, h = src.height;
    // The region is a pointer inside the pipeline buffer's caller-supplied data, dereferenced
    // here.
    if (p->surface_region) {
        x = p->surface_region->x;
        y = p->surface_region->y;
        w = p->surface_region->width;
        h = p->surface_region->height;
    }
    // Output range defaults to limited; only Mesa 25 honours a request for full range.
    int full = 0;
    // A full-range request under Mesa 22 still gives limited range.
    if (d->behaviour.mesa == Mesa::M25 &&
        p->output_color_properties.color_range == VA_SOURCE_RANGE_FULL)
        full = 1;
    // The region must lie inside the source: on a 1920x1080 source, x = 100 with w = 1840 passes,
    // x = 100 with w = 1900 is refused.
    const AVPixelFormat fmt = pix_fmt_of(src.fourcc);
    if (fmt == AV_PIX_FMT_NONE || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > src.width ||
        y + h > src.height)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // The scaler stretches the cropped region to the whole target.
    SwsContext* sws = scaler(d, {fmt, w, h, dst.width, dst.height, full});
    if (!sws)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    const uint8_t* sp[4] = {};
    int ss[4] = {};
    // Each plane pointer is moved to the region's top-left corner so swscale reads only the
    // cropped rows.
    if (fmt == AV_PIX_FMT_NV12) {
        // Luma has one byte per pixel, so x is a byte offset.
        sp[0] = src.base() + src.offset[0] + static_cast<size_t>(y) * src.pitch[0] + x;
        // NV12 chroma rows cover two source rows and hold U,V byte pairs, so the row is y / 2 and
        // the byte offset is x rounded down to even: x = 101 gives byte 100.
        sp[1] = src.base() + src.offset[1] + static_cast<size_t>(y / 2) * src.pitch[1] + (x & ~1);
        ss[0] = static_cast<int>(src.pitch[0]);
        ss[1] = static_cast<int>(src.pitch[1]);
    } else {
        // Packed RGB has four bytes per pixel, so x = 10 starts 40 bytes into the row.
        sp[0] = src.base() + src.offset[0] + static_cast<size_t>(y) * src.pitch[0] + 4 * x;
        ss[0] = static_cast<int>(src.pitch[0]);
    }
    // Output planes start at the target's own offsets, so a padded pitch is respected.
    uint8_t* dp[4] = {dst.base() + dst.offset[0], dst.base() + dst.offset[1], nullptr, nullptr};
    int ds[4] = {static_cast<int>(dst.pitch[0]), static_cast<int>(dst.pitch[1]), 0, 0};
    // Converts the h rows of the region at once; the return value, the number of rows written, is
    // not checked.
    sws_scale(sws, sp, ss, 0, h, dp, ds);
    return VA_STATUS_SUCCESS;
}

// Finds the first rendered buffer of the given type, or null if the picture has none, e.g. no
// sequence buffer on a non-IDR picture.
Buffer* rendered_of(Driver* d, Context& c, VABufferType type) {
    for (VABufferID id : c.rendered) {
        Buffer& b = *d->buffers[id];
        if (b.type == type)
            return &b;
    }
    return nullptr;
}

// Sequence-level values from the misc buffers FFmpeg sends on IDR (FF vaapi_encode.c
// vaapi_encode_init_rate_control / _init_frame_rate): the frame rate is num | den << 16, the
// rate control's bits_per_second is the peak and target_percentage the share aimed at.
void read_misc(Driver* d, Context& c) {
    // Values persist in the context, so later pictures without misc buffers keep the last ones.
    for (VABufferID id : c.rendered) {
        Buffer& b = *d->buffers[id];
        // A buffer too short to hold the misc type word is skipped.
        if (b.type != VAEncMiscParameterBufferType || b.data.size() < sizeof(uint32_t))
            continue;
        auto* misc = reinterpret_cast<VAEncMiscParameterBuffer*>(b.data.data());
        // The payload follows the type word; only frame rate, rate control and HRD are read, other
        // misc types are ignored.
        if (misc->type == VAEncMiscParameterTypeFrameRate) {
            auto* fr = reinterpret_cast<VAEncMiscParameterFrameRate*>(misc->data);
            // The low 16 bits are the numerator and the high 16 the denominator: 65596 gives 60 /
            // 1.
            c.fps_num = fr->framerate & 0xffff;
            c.fps_den = fr->framerate >> 16;
            // A zero denominator is read as 1, so 60 alone means 60 fps.
            if (c.fps_den == 0)
                c.fps_den = 1;
        } else if (misc->type == VAEncMiscParameterTypeRateControl) {
            auto* rc = reinterpret_cast<VAEncMiscParameterRateControl*>(misc->data);
            c.bits_per_second = rc->bits_per_second;
            // A target of 0 is read as 100 percent of the peak.
            c.target_percentage = rc->target_percentage ? rc->target_percentage : 100;
        } else if (misc->type == VAEncMiscParameterTypeHRD) {
            auto* hrd = reinterpret_cast<VAEncMiscParameterHRD*>(misc->data);
            // Kept as given; open_encoder uses the peak bit rate when this stays 0.
            c.hrd_buffer = hrd->buffer_size;
        }
    }
}

// Maps the VA H.264 profile to libx264's profile name; anything else, including High, becomes
// "high".
const char* x264_profile(VAProfile p) {
    switch (p) {
        case VAProfileH264ConstrainedBaseline:
            return "baseline";
        case VAProfileH264Main:
            return "main";
        default:
            return "high";
    }
}

// Opens libx264 / libx265 for this context at the first picture, with the values of FFmpeg's
// sequence buffers. Only forced pictures are IDR (FF libx264.c / libx265.c forced-idr),
// no B-frames, one reference, no lookahead: one packet out per picture in, like the GPU.
// Without GLOBAL_HEADER both repeat their parameter sets on every IDR, which is what
// radeonsi writes (M22 radeon_vcn_enc_1_2.c radeon_enc_headers_*: AUD, then SPS/PPS on IDR).
VAStatus open_encoder(const Config& cfg, Context& c, int width, int height) {
    // Sequence values are read from the context as they stood when the first picture arrived;
    // later changes do not reopen the encoder.
    const bool h264 = is_h264(cfg.profile);
    // Requires a libavcodec built with libx264 or libx265; without one the picture fails with
    // UNSUPPORTED_PROFILE.
    const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    // Returning here or below frees whatever was allocated through e's destructor.
    if (!codec)
        return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    // Owned locally until open succeeds, so a failure leaves c.encoder null and the next picture
    // tries again.
    auto e = std::make_unique<Encoder>();
    e->codec = avcodec_alloc_context3(codec);
    e->frame = av_frame_alloc();
    e->packet = av_packet_alloc();
    // Any one allocation failing is reported the same way.
    if (!e->codec || !e->frame || !e->packet)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    AVCodecContext* cc = e->codec;
    cc->width = width;
    cc->height = height;
    // libx265 takes planar 4:2:0 only: its chroma is split from NV12 per picture.
    cc->pix_fmt = h264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    // 60 fps when no frame-rate buffer has been seen.
    const int num = c.fps_num ? static_cast<int>(c.fps_num) : 60;
    const int den = static_cast<int>(c.fps_den);
    // The time base is the inverse of the frame rate, 1/60 at 60 fps, so pts counts frames one per
    // tick.
    cc->time_base = AVRational{den, num};
    cc->framerate = AVRational{num, den};
    // A 30,000,000 bit/s peak is assumed when no rate-control buffer arrived.
    const int64_t peak = c.bits_per_second ? c.bits_per_second : 30'000'000;
    // The average aimed at is the peak times the percentage: 20,000,000 at 90 percent gives
    // 18,000,000.
    cc->bit_rate = peak * c.target_percentage / 100;
    cc->rc_max_rate = peak;
    // The HRD buffer size is used when sent, otherwise one second's worth of the peak.
    cc->rc_buffer_size = c.hrd_buffer ? static_cast<int>(c.hrd_buffer) : static_cast<int>(peak);
    // No B-frames, so every frame sent produces its packet in order and run_encode can collect it
    // right away.
    cc->max_b_frames = 0;
    cc->refs = 1;
    cc->thread_count = 1;  // all of the driver's work on the caller's thread, where it is timed
    cc->color_primaries = AVCOL_PRI_BT709;
    cc->color_trc = AVCOL_TRC_BT709;
    cc->colorspace = AVCOL_SPC_BT709;
    // Limited range BT.709 is written into the stream, matching the NV12 input VPP produces under
    // Mesa 22.
    cc->color_range = AVCOL_RANGE_MPEG;
    AVDictionary* opts = nullptr;
    // zerolatency turns off lookahead and frame delay, so avcodec_receive_packet has the packet
    // right after the frame.
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    // Makes a frame sent as AV_PICTURE_TYPE_I an IDR, which run_encode does for FFmpeg's IDR
    // pictures.
    av_dict_set(&opts, "forced-idr", "1", 0);
    if (h264) {
        // A GOP too long to ever end, so the encoder starts no IDR of its own and only forced
        // pictures are IDR.
        cc->gop_size = 1 << 30;
        av_dict_set(&opts, "profile", x264_profile(cfg.profile), 0);
        // A level from the sequence buffer is passed on; with none, libx264 picks its own.
        if (c.level_idc > 0)
            av_dict_set_int(&opts, "level", c.level_idc, 0);
        // scenecut=0 stops scene-change keyframes; aud=1 writes an access unit delimiter before
        // each picture.
        std::string params = "scenecut=0:aud=1";
        params += c.cabac ? ":cabac=1" : ":cabac=0";
        params += c.transform_8x8 ? ":8x8dct=1" : ":8x8dct=0";
        av_dict_set(&opts, "x264-params", params.c_str(), 0);
    } else {
        // -1 here and keyint=-1 below give libx265 the same unbounded GOP as libx264.
        cc->gop_size = -1;
        av_dict_set(&opts, "profile", "main", 0);
        // CTB 64 and min CB 8 as advertised (EncHEVCBlockSizes): the coded size of FFmpeg's SPS.
        std::string params =
            "keyint=-1:scenecut=0:aud=1:ctu=64:min-cu-size=8:pools=none:frame-threads=1:"
            "log-level=error";
        // HEVC's general_level_idc is 30 times the level, so 93 becomes "3.1" (93 / 30 = 3, 93 %
        // 30 / 3 = 1) and 123 becomes "4.1".
        if (c.level_idc > 0) {
            params += ":level-idc=" + std::to_string(c.level_idc / 30) + "." +
                      std::to_string(c.level_idc % 30 / 3);
        }
        av_dict_set(&opts, "x265-params", params.c_str(), 0);
    }
    // avcodec_open2 removes the options it used from opts; the remainder is freed below either
    // way.
    int r = avcodec_open2(cc, codec, &opts);
    av_dict_free(&opts);
    if (r < 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // The chroma scratch is sized once, for the encoder's fixed picture size.
    if (!h264) {
        e->planar.resize(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2) * 2);
    }
    c.encoder = std::move(e);
    return VA_STATUS_SUCCESS;
}

// Splits Annex B bytes at start codes: [begin, end) of each NAL unit with its start code.
std::vector<std::pair<size_t, size_t>> nal_units(const uint8_t* p, size_t n) {
    // Offsets where each start code begins, counting a leading zero byte when there is one.
    std::vector<size_t> starts;
    // Scans every 3-byte window; a stream shorter than 3 bytes gives no units.
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            // A zero byte before 00 00 01 belongs to a 4-byte start code: for 00 00 00 01 the
            // match is at 1 and the unit starts at 0.
            starts.push_back(i > 0 && p[i - 1] == 0 ? i - 1 : i);
            // Skips past the matched 00 00 01 so its own bytes are not matched again.
            i += 2;
        }
    }
    std::vector<std::pair<size_t, size_t>> out;
    // Each unit ends where the next begins; the last one runs to the end of the data.
    for (size_t k = 0; k < starts.size(); ++k)
        out.emplace_back(starts[k], k + 1 < starts.size() ? starts[k + 1] : n);
    return out;
}

// Encodes one picture: reads FFmpeg's sequence, picture and slice buffers, opens the encoder on
// the first picture, sends the target surface as one frame, collects the packet into the coded
// buffer and splits it into segments.
VAStatus run_encode(Driver* d, Context& c) {
    const Config& cfg = d->configs[c.config];
    const bool h264 = is_h264(cfg.profile);
    VABufferID coded_id = VA_INVALID_ID;
    // Set from the picture buffer; picks whether the frame is forced to IDR.
    bool idr = false;
    if (h264) {
        // The sequence buffer comes only with IDR pictures; otherwise the last level read is kept.
        if (Buffer* seq = rendered_of(d, c, VAEncSequenceParameterBufferType))
            c.level_idc =
                reinterpret_cast<VAEncSequenceParameterBufferH264*>(seq->data.data())->level_idc;
        Buffer* pic = rendered_of(d, c, VAEncPictureParameterBufferType);
        if (!pic)
            return VA_STATUS_ERROR_INVALID_BUFFER;
        auto* pp = reinterpret_cast<VAEncPictureParameterBufferH264*>(pic->data.data());
        // The picture buffer names which coded buffer receives this picture's bitstream.
        coded_id = pp->coded_buf;
        // Copied from a one-bit field, so it is true exactly when FFmpeg asked for an IDR.
        idr = pp->pic_fields.bits.idr_pic_flag;
        // Refreshed each picture but used only at the first, when open_encoder chooses libx264's
        // CABAC and 8x8 transform settings.
        c.cabac = pp->pic_fields.bits.entropy_coding_mode_flag;
        c.transform_8x8 = pp->pic_fields.bits.transform_8x8_mode_flag;
    } else {
        if (Buffer* seq = rendered_of(d, c, VAEncSequenceParameterBufferType))
            c.level_idc = reinterpret_cast<VAEncSequenceParameterBufferHEVC*>(seq->data.data())
                              ->general_level_idc;
        Buffer* pic = rendered_of(d, c, VAEncPictureParameterBufferType);
        if (!pic)
            return VA_STATUS_ERROR_INVALID_BUFFER;
        auto* pp = reinterpret_cast<VAEncPictureParameterBufferHEVC*>(pic->data.data());
        coded_id = pp->coded_buf;
        idr = pp->pic_fields.bits.idr_pic_flag;
    }
    // B pictures would need reordering that libx264 / libx265 do on their own; our road asks
    // for none (no B-frames), so a B slice is refused rather than coded wrongly as P.
    if (Buffer* slice = rendered_of(d, c, VAEncSliceParameterBufferType)) {
        // Only the first slice parameter buffer is checked.
        const int type =
            h264 ? reinterpret_cast<VAEncSliceParameterBufferH264*>(slice->data.data())->slice_type
                 : reinterpret_cast<VAEncSliceParameterBufferHEVC*>(slice->data.data())->slice_type;
        // In H.264 slice_type 1 and 6 are B (both 1 modulo 5); in HEVC 0 is B, and the other HEVC
        // values are below 5 so the modulo leaves them as they are.
        if (type % 5 == (h264 ? 1 : 0))
            return VA_STATUS_ERROR_UNIMPLEMENTED;
    }
    // Done before opening the encoder, so the first picture's frame rate and rate control reach
    // open_encoder.
    read_misc(d, c);
    auto cb = d->buffers.find(coded_id);
    auto in = d->surfaces.find(c.target);
    if (cb == d->buffers.end() || cb->second->type != VAEncCodedBufferType)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    if (in == d->surfaces.end() || in->second->fourcc != VA_FOURCC_NV12)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    Surface& src = *in->second;
    // The input is the VPP output at the recording's size; the context is at the aligned size
    // (FF vaapi_encode_init_*: 16 for H.264, the min CB for HEVC).
    if (!c.encoder) {
        // The encoder is sized from the input surface, not from the context.
        if (VAStatus st = open_encoder(cfg, c, src.width, src.height); st != VA_STATUS_SUCCESS)
            return st;
    }
    Encoder& e = *c.encoder;
    // Every later picture must match the size the encoder was opened with.
    if (src.width != e.codec->width || src.height != e.codec->height)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    AVFrame* f = e.frame;
    f->format = e.codec->pix_fmt;
    f->width = src.width;
    f->height = src.height;
    // The frame points straight into the surface, so luma is never copied.
    f->data[0] = src.base() + src.offset[0];
    f->linesize[0] = static_cast<int>(src.pitch[0]);
    if (h264) {
        f->data[1] = src.base() + src.offset[1];
        f->linesize[1] = static_cast<int>(src.pitch[1]);
    } else {
        // Chroma plane size rounds up: a 1081-row picture has 541 chroma rows.
        const int cw = (src.width + 1) / 2, ch = (src.height + 1) / 2;
        uint8_t* u = e.planar.data();
        uint8_t* v = u + static_cast<size_t>(cw) * ch;
        // Each NV12 chroma row holds U,V pairs; even bytes go to U and odd bytes to V.
        for (int r = 0; r < ch; ++r) {
            const uint8_t* row = src.base() + src.offset[1] + static_cast<size_t>(r) * src.pitch[1];
            for (int x = 0; x < cw; ++x) {
                u[r * cw + x] = row[2 * x];
                v[r * cw + x] = row[2 * x + 1];
            }
        }
        f->data[1] = u;
        f->data[2] = v;
        f->linesize[1] = f->linesize[2] = cw;
    }
    // Counting from 0 in frames, which the time base makes one tick each.
    f->pts = e.pictures++;
    // IDR is forced as I; every other picture asks for P, and with no B-frames libx264 or libx265
    // code it as P.
    f->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
    f->key_frame = idr;
    // With zerolatency and no B-frames the packet for this frame is ready without waiting for more
    // frames.
    if (avcodec_send_frame(e.codec, f) < 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    Buffer& out = *cb->second;
    // The previous picture's bytes are dropped, so segments from an earlier map of this buffer no
    // longer point at valid data.
    out.coded.clear();
    // Drains every packet the encoder has ready; with these settings that is one per picture.
    for (;;) {
        int r = avcodec_receive_packet(e.codec, e.packet);
        // EAGAIN means nothing more is ready for this frame, which ends a normal picture.
        if (r == AVERROR(EAGAIN))
            break;
        // Any other error, end of stream included, fails the picture.
        if (r < 0)
            return VA_STATUS_ERROR_OPERATION_FAILED;
        out.coded.insert(out.coded.end(), e.packet->data, e.packet->data + e.packet->size);
        av_packet_unref(e.packet);
    }
    // Segments (FF vaapi_encode_output sums them): M22 one; M25 one per header NAL with
    // SINGLE_NALU, then the slice data (radeon_vcn_enc.c radeon_vcn_enc_encode_headers).
    out.segments.clear();
    // A segment points into out.coded, which is not appended to after this point, so the pointers
    // stay valid until the buffer's next picture.
    auto segment = [&](size_t begin, size_t end, uint32_t status) {
        VACodedBufferSegment s{};
        s.size = static_cast<uint32_t>(end - begin);
        s.status = status;
        s.buf = out.coded.data() + begin;
        out.segments.push_back(s);
    };
    // Mesa 25 gives each leading header NAL its own segment and the rest of the picture as one
    // final segment.
    if (d->behaviour.mesa == Mesa::M25) {
        // Starts at the end so that a picture made only of headers produces no slice segment.
        size_t slices = out.coded.size();
        // Walks the NAL units in order and stops at the first one that is not a header.
        for (auto [b, en] : nal_units(out.coded.data(), out.coded.size())) {
            // Skips the start code, 3 or 4 bytes, to reach the NAL header byte.
            size_t h = b + (out.coded[b + 2] == 1 ? 3 : 4);
            if (h >= en)
                continue;
            // H.264 keeps the NAL type in the low 5 bits of the first header byte, HEVC in bits 1
            // to 6.
            const int type = h264 ? out.coded[h] & 0x1f : (out.coded[h] >> 1) & 0x3f;
            // H.264 types 6 to 9 are SEI, SPS, PPS and AUD; HEVC types 32 to 40 are VPS through
            // suffix SEI.
            const bool header = h264 ? (type >= 6 && type <= 9) : (type >= 32 && type <= 40);
            if (!header) {
                // Everything from this unit to the end goes into one segment.
                slices = b;
                break;
            }
            // One segment per header unit, marked as a single NAL.
            segment(b, en, VA_CODED_BUF_STATUS_SINGLE_NALU);
        }
        // Only when a non-header unit was found; the slice data and anything after it form the
        // last segment.
        if (slices < out.coded.size())
            segment(slices, out.coded.size(), 26);  // the status carries the average QP
    } else {
        // Mesa 22 returns the whole picture in one segment with status 0.
        segment(0, out.coded.size(), 0);
    }
    // An empty packet still yields one zero-sized segment, so MapBuffer returns a valid list.
    if (out.segments.empty())
        segment(0, 0, 0);
    // Links segments only now that the vector no longer grows, since a reallocation would leave
    // earlier next pointers dangling.
    for (size_t i = 0; i + 1 < out.segments.size(); ++i)
        out.segments[i].next = &out.segments[i + 1];
    return VA_STATUS_SUCCESS;
}

// Runs the picture's work, VPP or encode by the config's entrypoint, then forgets its rendered
// buffers whether or not the work succeeded.
VAStatus EndPicture(VADriverContextP ctx, VAContextID context) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto c = d->contexts.find(context);
    if (c == d->contexts.end())
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    Context& cx = *c->second;
    // Monotonic stamps are only taken when timing records are wanted.
    const bool times = !d->behaviour.times_path.empty();
    const int64_t start = times ? monotonic_ns() : 0;
    // The work is done here, synchronously: vaSyncSurface has nothing left to wait for.
    const bool vpp = d->configs[cx.config].entrypoint == VAEntrypointVideoProc;
    // Runs under the driver mutex, so pictures from all contexts and threads are done one at a
    // time.
    VAStatus st = vpp ? run_vpp(d, cx) : run_encode(d, cx);
    // Cleared even on failure, so a failed picture's buffers are not carried into the next
    // BeginPicture.
    cx.rendered.clear();
    // A record is kept for failed pictures too, with the time spent until the failure.
    if (times)
        d->pictures.push_back({!vpp, static_cast<long>(gettid()), start, monotonic_ns()});
    return st;
}

// Work finished inside EndPicture, so the only check is that the surface exists.
VAStatus SyncSurface(VADriverContextP ctx, VASurfaceID id) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    return d->surfaces.count(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_SURFACE;
}

// FFmpeg probes vaSyncBuffer(VA_INVALID_ID, 0) at open: anything but UNIMPLEMENTED makes the
// encoder asynchronous (two pictures in flight, FF vaapi_encode.c). M22 buffer.c answers
// TIMEDOUT to the probe on VCN and UNIMPLEMENTED to finite waits; M25 INVALID_BUFFER.
VAStatus SyncBuffer(VADriverContextP ctx, VABufferID id, uint64_t timeout) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    // Separates the Mesa 22 answers from Mesa 25's, per the comment above.
    const bool m22 = d->behaviour.mesa == Mesa::M22;
    // Unknown buffer: under Mesa 22 a zero timeout is the probe and gets TIMEDOUT, any other
    // timeout INVALID_BUFFER; Mesa 25 always answers INVALID_BUFFER.
    if (!d->buffers.count(id))
        return m22 && timeout == 0 ? VA_STATUS_ERROR_TIMEDOUT : VA_STATUS_ERROR_INVALID_BUFFER;
    // Under Mesa 22 a known buffer with a finite wait is UNIMPLEMENTED; only an infinite wait
    // succeeds.
    if (m22 && timeout != VA_TIMEOUT_INFINITE)
        return VA_STATUS_ERROR_UNIMPLEMENTED;
    // Coded data is already complete after EndPicture, so a wait that is allowed returns at once.
    return VA_STATUS_SUCCESS;
}

// Every existing surface is reported ready, since no work is ever left pending.
VAStatus QuerySurfaceStatus(VADriverContextP ctx, VASurfaceID id, VASurfaceStatus* status) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    if (!d->surfaces.count(id))
        return VA_STATUS_ERROR_INVALID_SURFACE;
    *status = VASurfaceReady;
    return VA_STATUS_SUCCESS;
}

// libva allocates the list from max_image_formats, which is set to the same count at init.
VAStatus QueryImageFormats(VADriverContextP, VAImageFormat* list, int* num) {
    Timed t;
    // Copies all 14 formats, including ones CreateImage then refuses, such as P010 and YUY2.
    std::memcpy(list, kImageFormats, sizeof(kImageFormats));
    *num = kMaxImageFormats;
    return VA_STATUS_SUCCESS;
}

// Creates an image and its buffer, either over a surface's own storage (alias set) or with fresh
// storage. Called with the mutex held by CreateImage or DeriveImage.
VAStatus make_image(Driver* d, const VAImageFormat& format, int width, int height,
                    VASurfaceID alias, VAImage* image) {
    const Surface* s = nullptr;
    // Callers pass only surfaces known to exist; DeriveImage has just looked this one up.
    if (alias != VA_INVALID_ID)
        s = d->surfaces[alias].get();
    VAImage img{};
    img.format = format;
    img.width = static_cast<uint16_t>(width);
    img.height = static_cast<uint16_t>(height);
    // NV12 images have two planes; the chroma plane is half as tall as luma.
    if (format.fourcc == VA_FOURCC_NV12) {
        img.num_planes = 2;
        // An aliased image uses the surface's padded pitch; a fresh image uses the width rounded
        // up to even: 1366 stays 1366, 1365 becomes 1366.
        img.pitches[0] = img.pitches[1] = s ? s->pitch[0] : static_cast<uint32_t>(width + 1) & ~1u;
        // Fresh image: chroma starts after the luma rows rounded up to even; 1920x1080 gives 1920
        // × 1080 = 2,073,600.
        img.offsets[1] =
            s ? s->offset[1] : img.pitches[0] * (static_cast<uint32_t>(height + 1) & ~1u);
        // A fresh 1920x1080 image is 2,073,600 + 1920 × 540 = 3,110,400 bytes; an aliased one is
        // as large as the surface storage.
        img.data_size =
            s ? static_cast<uint32_t>(s->storage.size())
              : img.offsets[1] + img.pitches[1] * static_cast<uint32_t>((height + 1) / 2);
    } else if (pix_fmt_of(format.fourcc) != AV_PIX_FMT_NONE) {
        // Any other format pix_fmt_of knows is packed, 4 bytes per pixel with no padding.
        img.num_planes = 1;
        img.pitches[0] = static_cast<uint32_t>(width) * 4;
        img.data_size = img.pitches[0] * static_cast<uint32_t>(height);
    } else {
        return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
    }
    auto b = std::make_unique<Buffer>();
    b->type = VAImageBufferType;
    // One element of the whole image size; the element count stays 1.
    b->size = img.data_size;
    // An aliased image gets no bytes of its own; MapBuffer returns the surface's memory instead.
    if (alias == VA_INVALID_ID)
        b->data.assign(img.data_size, 0);
    // Tells MapBuffer and copy_image that this buffer is a view of the surface.
    b->alias = alias;
    // The buffer ID and image ID come from the shared counter, so they differ from each other and
    // from every other object.
    img.buf = d->new_id();
    d->buffers[img.buf] = std::move(b);
    // The image keeps the buffer ID so DestroyImage can remove both.
    img.image_id = d->new_id();
    d->images[img.image_id] = Image{img};
    *image = img;
    return VA_STATUS_SUCCESS;
}

// Creates an image with storage of its own, for GetImage and PutImage to copy through.
VAStatus CreateImage(VADriverContextP ctx, VAImageFormat* format, int width, int height,
                     VAImage* image) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    return make_image(d, *format, width, height, VA_INVALID_ID, image);
}

// Only on our own NV12 surfaces: what FFmpeg's frames-init probe asks (FF vaapi_frames_init).
VAStatus DeriveImage(VADriverContextP ctx, VASurfaceID surface, VAImage* image) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto s = d->surfaces.find(surface);
    if (s == d->surfaces.end())
        return VA_STATUS_ERROR_INVALID_SURFACE;
    // Only driver-memory NV12 surfaces can be derived; imported ones are read-only mappings and
    // other formats are refused.
    if (s->second->map || s->second->fourcc != VA_FOURCC_NV12)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // kImageFormats[0] is the NV12 entry.
    return make_image(d, kImageFormats[0], s->second->width, s->second->height, surface, image);
}

// Removes the image and its buffer together; the surface behind an aliased image is left alone.
VAStatus DestroyImage(VADriverContextP ctx, VAImageID id) {
    Timed t;
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto it = d->images.find(id);
    if (it == d->images.end())
        return VA_STATUS_ERROR_INVALID_IMAGE;
    // Erasing by ID is harmless if the buffer was already destroyed through DestroyBuffer.
    d->buffers.erase(it->second.image.buf);
    d->images.erase(it);
    return VA_STATUS_SUCCESS;
}

// Copies between an NV12 surface and an NV12 image of the same size (hwdownload / hwupload).
VAStatus copy_image(VADriverContextP ctx, VASurfaceID surface, VAImageID image, bool to_image) {
    // Not timed itself; GetImage and PutImage time the call. The coordinates they receive are
    // ignored and the whole surface is copied.
    Driver* d = drv(ctx);
    std::lock_guard lock(d->mutex);
    auto s = d->surfaces.find(surface);
    auto i = d->images.find(image);
    if (s == d->surfaces.end())
        return VA_STATUS_ERROR_INVALID_SURFACE;
    if (i == d->images.end())
        return VA_STATUS_ERROR_INVALID_IMAGE;
    Surface& sf = *s->second;
    VAImage& img = i->second.image;
    // Both must be NV12 of the same size. Writing into an imported surface is refused because its
    // mapping is read-only.
    if (sf.fourcc != VA_FOURCC_NV12 || img.format.fourcc != VA_FOURCC_NV12 ||
        img.width != sf.width || img.height != sf.height || (!to_image && sf.map))
        return VA_STATUS_ERROR_UNIMPLEMENTED;
    // The image's buffer is looked up by ID each time, since the image only records that ID.
    Buffer& b = *d->buffers[img.buf];
    // A derived image already is the surface's memory, so there is nothing to copy.
    if (b.alias != VA_INVALID_ID)
        return VA_STATUS_SUCCESS;
    // Plane 0 is luma; plane 1 is interleaved chroma at half the rows.
    for (int plane = 0; plane < 2; ++plane) {
        // Chroma has (height + 1) / 2 rows: 1081 rows of luma give 541 rows of chroma.
        const int rows = plane == 0 ? sf.height : (sf.height + 1) / 2;
        for (int r = 0; r < rows; ++r) {
            uint8_t* sp = sf.base() + sf.offset[plane] + static_cast<size_t>(r) * sf.pitch[plane];
            uint8_t* ip =
                b.data.data() + img.offsets[plane] + static_cast<size_t>(r) * img.pitches[plane];
            // Each row copies width bytes, which for NV12 chroma is width / 2 U,V pairs. Row
            // padding beyond the width is left untouched.
            if (to_image)
                std::memcpy(ip, sp, static_cast<size_t>(sf.width));
            else
                std::memcpy(sp, ip, static_cast<size_t>(sf.width));
        }
    }
    return VA_STATUS_SUCCESS;
}

// vaGetImage: surface into image. The rectangle arguments are ignored.
VAStatus GetImage(VADriverContextP ctx, VASurfaceID surface, int, int, unsigned int, unsigned int,
                  VAImageID image) {
    Timed t;
    return copy_image(ctx, surface, image, true);
}

// vaPutImage: image into surface. Both rectangles are ignored.
VAStatus PutImage(VADriverContextP ctx, VASurfaceID surface, VAImageID image, int, int,
                  unsigned int, unsigned int, int, int, unsigned int, unsigned int) {
    Timed t;
    return copy_image(ctx, surface, image, false);
}

// No VPP filters are offered, so FFmpeg's scale_vaapi runs with no filter buffers.
VAStatus QueryVideoProcFilters(VADriverContextP, VAContextID, VAProcFilterType*,
                               unsigned int* num) {
    *num = 0;
    return VA_STATUS_SUCCESS;
}

// Any filter type asked about is unsupported, consistent with the empty list above.
VAStatus QueryVideoProcFilterCaps(VADriverContextP, VAContextID, VAProcFilterType, void*,
                                  unsigned int* num) {
    *num = 0;
    return VA_STATUS_ERROR_UNSUPPORTED_FILTER;
}

// M22 vlVaQueryVideoProcPipelineCaps lists BT.601 both ways, M25 BT.601 and BT.709. Every
// field is written: FFmpeg's structure arrives uninitialised.
VAStatus QueryVideoProcPipelineCaps(VADriverContextP ctx, VAContextID, VABufferID*, unsigned int,
                                    VAProcPipelineCaps* caps) {
    Timed t;
    Driver* d = drv(ctx);
    // Cleared first so that every field not set below reads as zero.
    std::memset(caps, 0, sizeof(*caps));
    // Mesa 22 lists one standard and Mesa 25 two; both lists read from the front of the same
    // array.
    const uint32_t n = d->behaviour.mesa == Mesa::M25 ? 2 : 1;
    // Points into the Driver, which outlives any caller's use of these caps until vaTerminate.
    caps->input_color_standards = d->standards;
    caps->num_input_color_standards = n;
    caps->output_color_standards = d->standards;
    caps->num_output_color_standards = n;
    // Only no rotation is offered.
    caps->rotation_flags = 1u << VA_ROTATION_NONE;
    caps->mirror_flags = VA_MIRROR_NONE;
    return VA_STATUS_SUCCESS;
}

// Slots that libva requires filled (VA va_openDriver checks them) but our road never uses.
template <typename... A>
VAStatus unimplemented(A...) {
    // One instantiation per vtable slot, so each pointer has exactly the slot's signature.
    return VA_STATUS_ERROR_UNIMPLEMENTED;
}

// No subpicture formats, although max_subpic_formats is 1 at init.
VAStatus QuerySubpictureFormats(VADriverContextP, VAImageFormat*, unsigned int*,
                                unsigned int* num) {
    *num = 0;
    return VA_STATUS_SUCCESS;
}

// No display attributes, although max_display_attributes is 1 at init.
VAStatus QueryDisplayAttributes(VADriverContextP, VADisplayAttribute*, int* num) {
    *num = 0;
    return VA_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Exported from the shared object so a benchmark can look it up with dlsym and read the total.
__attribute__((visibility("default"))) int64_t morvish_test_va_driver_cpu_ns() {
    // The sum over every thread and every driver instance in the process since it was loaded.
    return g_cpu_ns.load(std::memory_order_relaxed);
}

// libva finds the driver through this versioned init symbol.
__attribute__((visibility("default"))) VAStatus __vaDriverInit_1_17(VADriverContextP ctx) {
    // nothrow so an allocation failure becomes a VA status instead of an exception crossing into C
    // code.
    auto* d = new (std::nothrow) Driver;
    if (!d)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // The environment is read once here, so later changes need a new vaInitialize.
    d->behaviour = read_behaviour();
    ctx->pDriverData = d;
    // Reports the libva version compiled against.
    ctx->version_major = VA_MAJOR_VERSION;
    ctx->version_minor = VA_MINOR_VERSION;
    // radeonsi's counts (M22/M25 context.c vlVaDriverInit): 2 entrypoints, 1 attribute,
    // 1 subpicture format; profiles and image formats are ours.
    ctx->max_profiles = sizeof(kProfiles) / sizeof(kProfiles[0]);
    // libva sizes caller lists from these counts, so they must cover what the query functions
    // write.
    ctx->max_entrypoints = 2;
    ctx->max_attributes = 1;
    ctx->max_image_formats = kMaxImageFormats;
    ctx->max_subpic_formats = 1;
    ctx->max_display_attributes = 1;
    // radeonsi says "Mesa Gallium driver <version> for <GPU>"; FFmpeg keys quirks on other
    // vendors' strings only (hwcontext_vaapi.c), so this one takes the default path like Mesa.
    ctx->str_vendor = d->behaviour.mesa == Mesa::M25
                          ? "Mesa Gallium driver 25.0.7 for morvish test software GPU"
                          : "Mesa Gallium driver 22.3.6 for morvish test software GPU";

    // Every slot is filled, since libva checks them after this returns.
    VADriverVTable* v = ctx->vtable;
    v->vaTerminate = Terminate;
    v->vaQueryConfigProfiles = QueryConfigProfiles;
    v->vaQueryConfigEntrypoints = QueryConfigEntrypoints;
    v->vaQueryConfigAttributes = QueryConfigAttributes;
    v->vaCreateConfig = CreateConfig;
    v->vaDestroyConfig = DestroyConfig;
    v->vaGetConfigAttributes = GetConfigAttributes;
    v->vaCreateSurfaces = CreateSurfaces;
    v->vaCreateSurfaces2 = CreateSurfaces2;
    v->vaQuerySurfaceAttributes = QuerySurfaceAttributes;
    v->vaDestroySurfaces = DestroySurfaces;
    v->vaCreateContext = CreateContext;
    v->vaDestroyContext = DestroyContext;
    v->vaCreateBuffer = CreateBuffer;
    v->vaBufferSetNumElements = BufferSetNumElements;
    v->vaMapBuffer = MapBuffer;
    v->vaUnmapBuffer = UnmapBuffer;
    v->vaDestroyBuffer = DestroyBuffer;
    v->vaBeginPicture = BeginPicture;
    v->vaRenderPicture = RenderPicture;
    v->vaEndPicture = EndPicture;
    v->vaSyncSurface = SyncSurface;
    v->vaSyncBuffer = SyncBuffer;
    v->vaQuerySurfaceStatus = QuerySurfaceStatus;
    v->vaQueryImageFormats = QueryImageFormats;
    v->vaCreateImage = CreateImage;
    v->vaDeriveImage = DeriveImage;
    v->vaDestroyImage = DestroyImage;
    // Palette images are never used, so setting a palette is refused.
    v->vaSetImagePalette = unimplemented<VADriverContextP, VAImageID, unsigned char*>;
    v->vaGetImage = GetImage;
    v->vaPutImage = PutImage;
    v->vaQuerySubpictureFormats = QuerySubpictureFormats;
    v->vaCreateSubpicture = unimplemented<VADriverContextP, VAImageID, VASubpictureID*>;
    v->vaDestroySubpicture = unimplemented<VADriverContextP, VASubpictureID>;
    v->vaSetSubpictureImage = unimplemented<VADriverContextP, VASubpictureID, VAImageID>;
    v->vaSetSubpictureChromakey =
        unimplemented<VADriverContextP, VASubpictureID, unsigned int, unsigned int, unsigned int>;
    v->vaSetSubpictureGlobalAlpha = unimplemented<VADriverContextP, VASubpictureID, float>;
    v->vaAssociateSubpicture = unimplemented<VADriverContextP, VASubpictureID, VASurfaceID*, int,
                                             short, short, unsigned short, unsigned short, short,
                                             short, unsigned short, unsigned short, unsigned int>;
    v->vaDeassociateSubpicture = unimplemented<VADriverContextP, VASubpictureID, VASurfaceID*, int>;
    v->vaQueryDisplayAttributes = QueryDisplayAttributes;
    v->vaGetDisplayAttributes = unimplemented<VADriverContextP, VADisplayAttribute*, int>;
    v->vaSetDisplayAttributes = unimplemented<VADriverContextP, VADisplayAttribute*, int>;
    v->vaBufferInfo =
        unimplemented<VADriverContextP, VABufferID, VABufferType*, unsigned int*, unsigned int*>;
    v->vaLockSurface = unimplemented<VADriverContextP, VASurfaceID, unsigned int*, unsigned int*,
                                     unsigned int*, unsigned int*, unsigned int*, unsigned int*,
                                     unsigned int*, unsigned int*, void**>;
    v->vaUnlockSurface = unimplemented<VADriverContextP, VASurfaceID>;

    // The VPP table is separate from the main one; FFmpeg's filters call through it.
    VADriverVTableVPP* vpp = ctx->vtable_vpp;
    // Tells libva which layout of the VPP table this driver fills.
    vpp->version = VA_DRIVER_VTABLE_VPP_VERSION;
    vpp->vaQueryVideoProcFilters = QueryVideoProcFilters;
    vpp->vaQueryVideoProcFilterCaps = QueryVideoProcFilterCaps;
    vpp->vaQueryVideoProcPipelineCaps = QueryVideoProcPipelineCaps;
    return VA_STATUS_SUCCESS;
}

}  // extern "C"
