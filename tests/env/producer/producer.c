// A PipeWire video node that stands in for a compositor's screen cast in
// tests: it drives its own frames with a timer and hands out buffers of type
// DMA-BUF backed by memfds (there is no GPU here), with a frame counter in the
// first four bytes of every frame.
//
//   morvish-test-producer [--size WxH] [--format BGRx|BGRA|xRGB_210LE|NV12|encoded]
//                         [--rate N] [--blocks N] [--second-block-memfd] [--shared-blocks]
//                         [--preconfigure] [--noise] [--peer NAME] [--chunk-size-zero]
//                         [--cursor-only] [--paint]
//
// --peer makes the node offer and negotiate as that compositor's screen cast does in
// its published source; without it the node offers exactly one linear DMA-BUF format:
//   mutter42  GNOME 42-45: DMA-BUF BGRx with the one modifier DRM_FORMAT_MOD_INVALID
//             (MANDATORY), then BGRx in shared memory; never fixates.
//   mutter46  GNOME 46+: BGRx and BGRA, each with a modifier list (MANDATORY|DONT_FIXATE,
//             INVALID last), then both in shared memory.
//   kwin      KDE: one DMA-BUF format choice BGRA/BGRx with a modifier list
//             (MANDATORY|DONT_FIXATE), then the same in shared memory.
//   xdpw      wlroots and Hyprland: the output's own format (--format) with a modifier
//             list (MANDATORY|DONT_FIXATE), then in shared memory.
// The list peers fixate as the compositors do: handed a modifier list that kept
// DONT_FIXATE they pick one, announce it as a fixed EnumFormat ahead of the list and
// wait for the Format with that modifier ("fixated <modifier>"). Handed a single
// modifier they never chose, they would allocate implicit-modifier buffers that the
// consumer imports wrongly: they say "error unfixated modifier <modifier>".
// Every frame carries, after the counter, the modifier its buffers were allocated with
// (8 bytes, little-endian; INVALID for shared memory), so that a test can tell how it was
// described from what it is.
// --chunk-size-zero sends DMA-BUF chunks of size 0, as PipeWire allows.
// --cursor-only makes every other buffer a cursor-only one (size 0, CORRUPTED) whose
// first four bytes hold 0x80000000 plus the counter instead of a new picture.
// --shared-blocks puts all blocks of a buffer on one memfd (each block its own
// descriptor of it, at its own offset), as a multi-planar GPU buffer is exported.
//
// --paint draws the counter's low 16 bits as a row of 32x32 cells (white for 1, black for 0,
// lowest bit first) from row 32 on, so that it survives a lossy encode and can be read back.
// --noise fills every frame with fresh pseudo-random pixels (after the counter), so that
// an encoder spends its whole bitrate on it, as on a busy screen.
// --preconfigure links a consumer of our own to the node first, so that its port
// already has a format when the consumer under test links: PipeWire then hands
// that format on as it is, without matching it against the consumer's offer.
// That is how an NV12 or encoded format reaches a consumer that never offered it.
//
// Standard output, one line each: "node <id>" once the node exists,
// "format <W>x<H> modifier <hex>" per negotiated format, "streaming", "paused", "ended", and
// "sent <counter> <ticks>" for every frame sent while the timer is held (ticks: the
// monotonic clock in 100 ns when the buffer was queued), "preconfigured"
// once the own consumer of --preconfigure has its format.
// Standard input, one command a line:
//   resize <W> <H>   offer a new size (a new EnumFormat)
//   drop-modifier    a list peer drops the modifier it chose and offers its list without
//                    it, at the same size: GNOME 46+ does so when allocating with the
//                    modifier fails, KDE 6 leaves failed modifiers out of later offers
//   hold / go        stop and restart the timer that drives the frames
//   step             send one frame now
//   pause / resume   make the stream inactive and active again
//   empty            the next frame goes out with a chunk size of 0
//   corrupt          the next frame goes out flagged corrupted
//   end              end the cast: the node goes away and the program exits
// The program also ends when its standard input closes.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

enum offer { OFFER_BGRX, OFFER_BGRA, OFFER_XRGB_210LE, OFFER_NV12, OFFER_ENCODED };
enum peer { PEER_TEST, PEER_MUTTER42, PEER_MUTTER46, PEER_KWIN, PEER_XDPW };

#define MOD_LINEAR 0ull
#define MOD_INVALID 0x00ffffffffffffffull
// Two AMD tiled layouts (GFX9 64K_S_X, then with DCC), as a GPU's EGL lists them.
#define MOD_AMD_TILED 0x0200000000401a01ull
#define MOD_AMD_DCC 0x020000001866bf04ull

struct producer {
    struct pw_main_loop* loop;
    struct pw_context* context;
    struct pw_core* core;
    struct pw_stream* stream;
    struct spa_hook listener;
    struct spa_source* timer;
    struct spa_source* input;

    enum offer offer;
    uint32_t width, height;
    uint32_t rate;
    uint32_t blocks;
    int second_block_memfd;
    int shared_blocks;
    enum peer peer;
    int chunk_size_zero;
    int cursor_only;
    uint32_t queued;
    int fixated;  // a list peer has picked `chosen`
    uint64_t chosen;
    uint32_t chosen_format;
    uint64_t dropped[8];  // modifiers left out of the list
    int n_dropped;
    uint64_t allocated;  // the modifier of the current buffers

    struct spa_video_info_raw format;
    int have_format;
    uint32_t counter;
    int next_empty, next_corrupt;
    int held;
    int preconfigure;
    int noise;
    int paint;
    uint64_t noise_state;
    struct pw_stream* grabber;
    struct spa_hook grabber_listener;
    int reported_node;
    char line[256];
    size_t line_len;
};

static void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

static const struct spa_pod* build_enum_format(struct producer* p, struct spa_pod_builder* b) {
    struct spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    if (p->offer == OFFER_ENCODED) {
        spa_pod_builder_add(
            b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_h264), SPA_FORMAT_VIDEO_size,
            SPA_POD_Rectangle(&SPA_RECTANGLE(p->width, p->height)), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_Fraction(&SPA_FRACTION(p->rate, 1)), 0);
        return spa_pod_builder_pop(b, &f);
    }
    uint32_t fmt = p->offer == OFFER_NV12 ? SPA_VIDEO_FORMAT_NV12 : SPA_VIDEO_FORMAT_BGRx;
    spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(fmt), 0);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(b, 0);
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size,
                        SPA_POD_Rectangle(&SPA_RECTANGLE(p->width, p->height)),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(p->rate, 1)), 0);
    return spa_pod_builder_pop(b, &f);
}

static uint32_t spa_format_of(enum offer o) {
    switch (o) {
        case OFFER_BGRA:
            return SPA_VIDEO_FORMAT_BGRA;
        case OFFER_XRGB_210LE:
            return SPA_VIDEO_FORMAT_xRGB_210LE;
        case OFFER_NV12:
            return SPA_VIDEO_FORMAT_NV12;
        default:
            return SPA_VIDEO_FORMAT_BGRx;
    }
}

// The format without its alpha channel, as wlroots adds it to its shared-memory offer.
static uint32_t without_alpha(uint32_t f) {
    return f == SPA_VIDEO_FORMAT_BGRA ? SPA_VIDEO_FORMAT_BGRx : f;
}

// What the compositors put after the format: fixed size, frame rate 0/1 and the
// output's refresh as the maximum.
static void add_size_and_rates(struct producer* p, struct spa_pod_builder* b) {
    spa_pod_builder_add(
        b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(p->width, p->height)),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)),
        SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(p->rate, 1), &SPA_FRACTION(1, 1),
                                      &SPA_FRACTION(p->rate, 1)),
        0);
}

// formats: n Ids, written as one value (n == 1) or an Enum with the first as default.
// modifiers: NULL for a shared-memory offer; one value (MANDATORY) or a list
// (MANDATORY|DONT_FIXATE, the first as default).
static const struct spa_pod* peer_format(struct producer* p, struct spa_pod_builder* b,
                                         const uint32_t* formats, int n_formats,
                                         const uint64_t* modifiers, int n_modifiers) {
    struct spa_pod_frame f, c;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    if (n_formats == 1) {
        spa_pod_builder_id(b, formats[0]);
    } else {
        spa_pod_builder_push_choice(b, &c, SPA_CHOICE_Enum, 0);
        spa_pod_builder_id(b, formats[0]);
        for (int i = 0; i < n_formats; i++) spa_pod_builder_id(b, formats[i]);
        spa_pod_builder_pop(b, &c);
    }
    if (modifiers && n_modifiers == 1) {
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_builder_long(b, (int64_t)modifiers[0]);
    } else if (modifiers) {
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier,
                             SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        spa_pod_builder_push_choice(b, &c, SPA_CHOICE_Enum, 0);
        spa_pod_builder_long(b, (int64_t)modifiers[0]);
        for (int i = 0; i < n_modifiers; i++) spa_pod_builder_long(b, (int64_t)modifiers[i]);
        spa_pod_builder_pop(b, &c);
    }
    add_size_and_rates(p, b);
    return spa_pod_builder_pop(b, &f);
}

// The EnumFormats of the node, in order; returns how many.
static int build_offers(struct producer* p, struct spa_pod_builder* b,
                        const struct spa_pod** params, int max) {
    static const uint64_t all[] = {MOD_AMD_DCC, MOD_AMD_TILED, MOD_LINEAR, MOD_INVALID};
    static const uint64_t invalid[] = {MOD_INVALID};
    uint64_t list[4];
    int n_list = 0;
    for (int i = 0; i < 4; i++) {
        int dropped = 0;
        for (int k = 0; k < p->n_dropped; k++) dropped |= p->dropped[k] == all[i];
        if (!dropped)
            list[n_list++] = all[i];
    }
    int n = 0;
    if (p->peer == PEER_TEST) {
        params[n++] = build_enum_format(p, b);
        return n;
    }
    // Once a modifier is chosen it goes first, fixed, ahead of the earlier offers.
    if (p->fixated) {
        params[n++] = peer_format(p, b, &p->chosen_format, 1, &p->chosen, 1);
    }
    const uint32_t own = spa_format_of(p->offer);
    switch (p->peer) {
        case PEER_MUTTER42: {
            const uint32_t bgrx = SPA_VIDEO_FORMAT_BGRx;
            params[n++] = peer_format(p, b, &bgrx, 1, invalid, 1);
            params[n++] = peer_format(p, b, &bgrx, 1, NULL, 0);
            break;
        }
        case PEER_MUTTER46: {
            const uint32_t formats[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA};
            for (int i = 0; i < 2; i++)
                params[n++] = peer_format(p, b, &formats[i], 1, list, n_list);
            for (int i = 0; i < 2; i++) params[n++] = peer_format(p, b, &formats[i], 1, NULL, 0);
            break;
        }
        case PEER_KWIN: {
            const uint32_t formats[] = {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx};
            params[n++] = peer_format(p, b, formats, 2, list, n_list);
            params[n++] = peer_format(p, b, formats, 2, NULL, 0);
            break;
        }
        case PEER_XDPW: {
            params[n++] = peer_format(p, b, &own, 1, list, n_list);
            const uint32_t shm[] = {own, without_alpha(own)};
            params[n++] = peer_format(p, b, shm, shm[0] == shm[1] ? 1 : 2, NULL, 0);
            break;
        }
        default:
            break;
    }
    (void)max;
    return n;
}

static void offer_formats(struct producer* p) {
    uint8_t buf[8192];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const struct spa_pod* params[8];
    int n = build_offers(p, &b, params, 8);
    pw_stream_update_params(p->stream, params, (uint32_t)n);
}

static uint32_t frame_size(const struct producer* p) {
    return p->format.size.width * 4 * p->format.size.height;
}

static void on_grabber_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    (void)data;
    if (id == SPA_PARAM_Format && param != NULL)
        say("preconfigured");
}

static void on_grabber_process(void* data) {
    struct producer* p = data;
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(p->grabber);
    if (buffer)
        pw_stream_queue_buffer(p->grabber, buffer);
}

static const struct pw_stream_events grabber_events = {
    PW_VERSION_STREAM_EVENTS,
    .param_changed = on_grabber_param_changed,
    .process = on_grabber_process,
};

static void connect_grabber(struct producer* p, uint32_t node) {
    p->grabber = pw_stream_new(
        p->core, "morvish-test-grabber",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", NULL));
    pw_stream_add_listener(p->grabber, &p->grabber_listener, &grabber_events, p);
    uint8_t buf[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const struct spa_pod* params[1] = {build_enum_format(p, &b)};
    pw_stream_connect(p->grabber, PW_DIRECTION_INPUT, node,
                      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state,
                             const char* error) {
    struct producer* p = data;
    (void)old;
    if (!p->reported_node && state >= PW_STREAM_STATE_PAUSED) {
        p->reported_node = 1;
        uint32_t node = pw_stream_get_node_id(p->stream);
        if (p->preconfigure)
            connect_grabber(p, node);
        say("node %u", node);
    }
    if (state == PW_STREAM_STATE_STREAMING)
        say("streaming");
    if (state == PW_STREAM_STATE_PAUSED && old == PW_STREAM_STATE_STREAMING)
        say("paused");
    if (state == PW_STREAM_STATE_ERROR)
        say("error %s", error ? error : "");
}

// The values of a Format's modifier that still carries DONT_FIXATE (the default
// entry left out, as the list peers read it); 0 when it is one decided value.
static int modifier_list(const struct spa_pod* param, uint64_t* values, int max) {
    const struct spa_pod_prop* prop = spa_pod_find_prop(param, NULL, SPA_FORMAT_VIDEO_modifier);
    if (prop == NULL || !(prop->flags & SPA_POD_PROP_FLAG_DONT_FIXATE))
        return 0;
    uint32_t n_values = 0, choice = 0;
    const struct spa_pod* v = spa_pod_get_values(&prop->value, &n_values, &choice);
    if (choice == SPA_CHOICE_None || !spa_pod_is_long(v) || n_values == 0)
        return 0;
    const int64_t* all = SPA_POD_BODY_CONST(v);
    int n = 0;
    for (uint32_t i = n_values > 1 ? 1 : 0; i < n_values && n < max; i++)
        values[n++] = (uint64_t)all[i];
    return n;
}

// A test allocation over the values. mutter and KWin take the first explicit modifier
// that allocates (linear included); xdg-desktop-portal-wlr tries the tiled ones, then the
// implicit one, and only then linear.
static uint64_t pick_modifier(const struct producer* p, const uint64_t* values, int n) {
    int linear = 0, implicit = 0;
    for (int i = 0; i < n; i++) {
        if (values[i] == MOD_INVALID)
            implicit = 1;
        else if (values[i] == MOD_LINEAR && p->peer == PEER_XDPW)
            linear = 1;
        else
            return values[i];
    }
    if (implicit)
        return MOD_INVALID;
    return linear ? MOD_LINEAR : MOD_INVALID;
}

static void set_buffers(struct producer* p, int dma_buf) {
    uint8_t buf[512];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const int32_t stride = (int32_t)(p->format.size.width * 4);
    const int32_t size = (int32_t)frame_size(p);
    const int32_t types = dma_buf ? (1 << SPA_DATA_DmaBuf) : (1 << SPA_DATA_MemFd);
    const struct spa_pod* params[1];
    switch (p->peer) {
        case PEER_MUTTER42:
            params[0] = spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(16, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride,
                SPA_POD_Int(stride), SPA_PARAM_BUFFERS_align, SPA_POD_Int(16),
                SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) |
                                         (dma_buf ? (1 << SPA_DATA_DmaBuf) : 0)));
            break;
        case PEER_MUTTER46:
            params[0] = spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(16, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                SPA_PARAM_BUFFERS_align, SPA_POD_Int(16), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int(types));
            break;
        case PEER_KWIN:
            params[0] = spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(16, 2, 16), SPA_PARAM_BUFFERS_blocks,
                SPA_POD_Int(p->blocks), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
                SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int(types | (dma_buf ? (1 << SPA_DATA_MemFd) : 0)));
            break;
        case PEER_XDPW:
            params[0] = spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(2, 2, 32), SPA_PARAM_BUFFERS_blocks,
                SPA_POD_Int(p->blocks), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
                SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_align,
                SPA_POD_Int(16), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(types));
            break;
        default:
            params[0] = spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks,
                SPA_POD_Int(p->blocks), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
                SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_DmaBuf) | (1 << SPA_DATA_MemFd)));
            break;
    }
    pw_stream_update_params(p->stream, params, 1);
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct producer* p = data;
    if (id != SPA_PARAM_Format || param == NULL)
        return;
    if (p->offer == OFFER_ENCODED) {
        p->format.size = SPA_RECTANGLE(p->width, p->height);
    } else if (spa_format_video_raw_parse(param, &p->format) < 0) {
        return;
    }
    const int with_modifier = (p->format.flags & SPA_VIDEO_FLAG_MODIFIER) != 0;
    if (p->peer == PEER_MUTTER46 || p->peer == PEER_KWIN || p->peer == PEER_XDPW) {
        uint64_t values[32];
        int n = modifier_list(param, values, 32);
        if (n > 0) {
            // Not final yet: choose, announce the choice first, and wait for its Format.
            p->chosen = pick_modifier(p, values, n);
            p->chosen_format = p->format.format;
            p->fixated = 1;
            say("fixated 0x%llx", (unsigned long long)p->chosen);
            offer_formats(p);
            return;
        }
        if (with_modifier && (!p->fixated || p->format.modifier != p->chosen))
            say("error unfixated modifier 0x%llx", (unsigned long long)p->format.modifier);
    }
    p->have_format = 1;
    p->allocated = with_modifier ? p->format.modifier : MOD_INVALID;
    say("format %ux%u modifier 0x%llx", p->format.size.width, p->format.size.height,
        (unsigned long long)p->allocated);
    set_buffers(p, with_modifier || p->peer == PEER_TEST);
}

// With ALLOC_BUFFERS the memory is ours; maxsize arrives as 0 and must be set,
// or the consumer maps less than it reads.
static void on_add_buffer(void* data, struct pw_buffer* buffer) {
    struct producer* p = data;
    struct spa_buffer* sb = buffer->buffer;
    uint32_t size = frame_size(p);
    int shared = -1;
    if (p->shared_blocks) {
        size *= sb->n_datas;
        shared = memfd_create("morvish-test-frame", MFD_CLOEXEC);
        if (shared < 0 || ftruncate(shared, size) < 0) {
            say("error memfd: %s", strerror(errno));
            return;
        }
    }
    for (uint32_t i = 0; i < sb->n_datas; i++) {
        struct spa_data* d = &sb->datas[i];
        int fd = shared >= 0 ? fcntl(shared, F_DUPFD_CLOEXEC, 0)
                             : memfd_create("morvish-test-frame", MFD_CLOEXEC);
        if (fd < 0 || (shared < 0 && ftruncate(fd, size) < 0)) {
            say("error memfd: %s", strerror(errno));
            if (fd >= 0)
                close(fd);
            continue;
        }
        void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        d->type = (i > 0 && p->second_block_memfd) ? SPA_DATA_MemFd : SPA_DATA_DmaBuf;
        d->flags = SPA_DATA_FLAG_READWRITE;
        d->fd = fd;
        d->mapoffset = 0;
        d->maxsize = size;
        d->data = map == MAP_FAILED ? NULL : map;
    }
    if (shared >= 0)
        close(shared);
}

static void on_remove_buffer(void* data, struct pw_buffer* buffer) {
    (void)data;
    struct spa_buffer* sb = buffer->buffer;
    for (uint32_t i = 0; i < sb->n_datas; i++) {
        struct spa_data* d = &sb->datas[i];
        if (d->data)
            munmap(d->data, d->maxsize);
        if (d->fd >= 0)
            close((int)d->fd);
        d->data = NULL;
        d->fd = -1;
    }
}

// xorshift64: cheap enough for full frames at the frame rate.
static void fill_noise(struct producer* p, uint8_t* data, uint32_t size) {
    uint64_t x = p->noise_state;
    uint32_t i = 12;
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(data + i, &x, 8);
    }
    p->noise_state = x;
}

enum { CELL = 32 };

static void paint_counter(struct producer* p, uint8_t* data, uint32_t size) {
    const uint32_t stride = p->format.size.width * 4;
    for (uint32_t bit = 0; bit < 16 && (bit + 1) * CELL <= p->format.size.width; bit++) {
        const uint8_t v = (p->counter >> bit) & 1 ? 0xff : 0x00;
        for (uint32_t y = CELL; y < 2 * CELL; y++) {
            const size_t at = (size_t)y * stride + (size_t)bit * CELL * 4;
            if (at + CELL * 4 <= size)
                memset(data + at, v, CELL * 4);
        }
    }
}

static void on_process(void* data) {
    struct producer* p = data;
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
    if (buffer == NULL)
        return;
    struct spa_buffer* sb = buffer->buffer;
    // A cursor-only buffer carries no new picture: only a mark where the counter goes.
    const int cursor = p->cursor_only && (p->queued++ & 1);
    const uint32_t mark = cursor ? (0x80000000u | p->counter) : ++p->counter;
    const uint32_t block = frame_size(p);
    for (uint32_t i = 0; i < sb->n_datas; i++) {
        struct spa_data* d = &sb->datas[i];
        const uint32_t offset = p->shared_blocks ? i * block : 0;
        uint8_t* at = d->data ? (uint8_t*)d->data + offset : NULL;
        if (at && d->maxsize >= offset + 12) {
            memcpy(at, &mark, 4);
            memcpy(at + 4, &p->allocated, 8);
        }
        if (at && p->noise && !cursor)
            fill_noise(p, at, p->shared_blocks ? block : d->maxsize);
        if (at && p->paint && !cursor && i == 0 && p->offer == OFFER_BGRX)
            paint_counter(p, at, p->shared_blocks ? block : d->maxsize);
        d->chunk->offset = offset;
        d->chunk->stride = (int32_t)(p->format.size.width * 4);
        d->chunk->size =
            (cursor || p->chunk_size_zero) ? 0 : (p->shared_blocks ? block : d->maxsize);
        d->chunk->flags = cursor ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
    }
    if (sb->n_datas > 0) {
        if (p->next_empty)
            sb->datas[0].chunk->size = 0;
        if (p->next_corrupt)
            sb->datas[0].chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    }
    p->next_empty = p->next_corrupt = 0;
    pw_stream_queue_buffer(p->stream, buffer);
    if (p->held) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        say("sent %u %lld", p->counter, (long long)now.tv_sec * 10000000 + now.tv_nsec / 100);
    }
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,          .state_changed = on_state_changed,
    .param_changed = on_param_changed, .add_buffer = on_add_buffer,
    .remove_buffer = on_remove_buffer, .process = on_process,
};

static void trigger(struct producer* p) {
    if (p->have_format && pw_stream_get_state(p->stream, NULL) == PW_STREAM_STATE_STREAMING)
        pw_stream_trigger_process(p->stream);
}

static void on_timer(void* data, uint64_t expirations) {
    struct producer* p = data;
    (void)expirations;
    if (!p->held)
        trigger(p);
}

static void run_command(struct producer* p, const char* line) {
    unsigned w, h;
    if (sscanf(line, "resize %u %u", &w, &h) == 2) {
        p->width = w;
        p->height = h;
        offer_formats(p);
    } else if (strcmp(line, "drop-modifier") == 0) {
        if (p->fixated && p->n_dropped < 3) {  // one modifier stays
            p->dropped[p->n_dropped++] = p->chosen;
            p->fixated = 0;
            offer_formats(p);
        }
    } else if (strcmp(line, "hold") == 0) {
        p->held = 1;
    } else if (strcmp(line, "go") == 0) {
        p->held = 0;
    } else if (strcmp(line, "step") == 0) {
        trigger(p);
    } else if (strcmp(line, "pause") == 0) {
        pw_stream_set_active(p->stream, false);
    } else if (strcmp(line, "resume") == 0) {
        pw_stream_set_active(p->stream, true);
    } else if (strcmp(line, "empty") == 0) {
        p->next_empty = 1;
    } else if (strcmp(line, "corrupt") == 0) {
        p->next_corrupt = 1;
    } else if (strcmp(line, "end") == 0) {
        pw_main_loop_quit(p->loop);
    } else {
        say("error unknown command %s", line);
    }
}

static void on_input(void* data, int fd, uint32_t mask) {
    struct producer* p = data;
    (void)mask;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
        pw_main_loop_quit(p->loop);
        return;
    }
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == '\n') {
            p->line[p->line_len] = 0;
            run_command(p, p->line);
            p->line_len = 0;
        } else if (p->line_len + 1 < sizeof(p->line)) {
            p->line[p->line_len++] = buf[i];
        }
    }
}

static int parse_args(struct producer* p, int argc, char** argv) {
    static const struct option options[] = {
        {"size", required_argument, NULL, 's'},
        {"format", required_argument, NULL, 'f'},
        {"rate", required_argument, NULL, 'r'},
        {"blocks", required_argument, NULL, 'b'},
        {"second-block-memfd", no_argument, NULL, 'm'},
        {"preconfigure", no_argument, NULL, 'p'},
        {"noise", no_argument, NULL, 'n'},
        {"peer", required_argument, NULL, 'P'},
        {"chunk-size-zero", no_argument, NULL, 'z'},
        {"cursor-only", no_argument, NULL, 'c'},
        {"shared-blocks", no_argument, NULL, 'S'},
        {"paint", no_argument, NULL, 'A'},
        {NULL, 0, NULL, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", options, NULL)) != -1) {
        switch (c) {
            case 's':
                if (sscanf(optarg, "%ux%u", &p->width, &p->height) != 2)
                    return -1;
                break;
            case 'f':
                if (strcmp(optarg, "BGRx") == 0)
                    p->offer = OFFER_BGRX;
                else if (strcmp(optarg, "BGRA") == 0)
                    p->offer = OFFER_BGRA;
                else if (strcmp(optarg, "xRGB_210LE") == 0)
                    p->offer = OFFER_XRGB_210LE;
                else if (strcmp(optarg, "NV12") == 0)
                    p->offer = OFFER_NV12;
                else if (strcmp(optarg, "encoded") == 0)
                    p->offer = OFFER_ENCODED;
                else
                    return -1;
                break;
            case 'r':
                p->rate = (uint32_t)atoi(optarg);
                break;
            case 'b':
                p->blocks = (uint32_t)atoi(optarg);
                break;
            case 'm':
                p->second_block_memfd = 1;
                break;
            case 'p':
                p->preconfigure = 1;
                break;
            case 'n':
                p->noise = 1;
                break;
            case 'P':
                if (strcmp(optarg, "mutter42") == 0)
                    p->peer = PEER_MUTTER42;
                else if (strcmp(optarg, "mutter46") == 0)
                    p->peer = PEER_MUTTER46;
                else if (strcmp(optarg, "kwin") == 0)
                    p->peer = PEER_KWIN;
                else if (strcmp(optarg, "xdpw") == 0)
                    p->peer = PEER_XDPW;
                else
                    return -1;
                break;
            case 'z':
                p->chunk_size_zero = 1;
                break;
            case 'c':
                p->cursor_only = 1;
                break;
            case 'S':
                p->shared_blocks = 1;
                break;
            case 'A':
                p->paint = 1;
                break;
            default:
                return -1;
        }
    }
    return p->width && p->height && p->rate && p->blocks ? 0 : -1;
}

int main(int argc, char** argv) {
    struct producer p = {.offer = OFFER_BGRX,
                         .width = 320,
                         .height = 240,
                         .rate = 60,
                         .blocks = 1,
                         .noise_state = 0x9E3779B97F4A7C15ull};
    if (parse_args(&p, argc, argv) < 0) {
        fprintf(stderr,
                "usage: %s [--size WxH] [--format BGRx|BGRA|xRGB_210LE|NV12|encoded] [--rate N] "
                "[--blocks N] [--second-block-memfd] [--shared-blocks] [--preconfigure] "
                "[--noise] [--peer mutter42|mutter46|kwin|xdpw] [--chunk-size-zero] "
                "[--cursor-only] [--paint]\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(NULL);
    p.context = pw_context_new(pw_main_loop_get_loop(p.loop), NULL, 0);
    p.core = pw_context_connect(p.context, NULL, 0);
    if (p.core == NULL) {
        fprintf(stderr, "cannot connect to PipeWire: %s\n", strerror(errno));
        return 1;
    }
    // mutter and KWin set no media class: the stream fills in Stream/Output/Video.
    struct pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Screen",
        PW_KEY_NODE_NAME, "morvish_test_screen", NULL);
    if (p.peer == PEER_TEST || p.peer == PEER_XDPW)
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Video/Source");
    p.stream = pw_stream_new(p.core, "morvish-test-screen", props);
    pw_stream_add_listener(p.stream, &p.listener, &stream_events, &p);

    struct pw_loop* loop = pw_main_loop_get_loop(p.loop);
    p.timer = pw_loop_add_timer(loop, on_timer, &p);
    struct timespec period = {0, 1000000000L / p.rate};
    pw_loop_update_timer(loop, p.timer, &period, &period, false);
    p.input = pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, on_input, &p);

    uint8_t buf[8192];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const struct spa_pod* params[8];
    int n = build_offers(&p, &b, params, 8);
    int res = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS, params,
                                (uint32_t)n);
    if (res < 0) {
        fprintf(stderr, "cannot connect the stream: %s\n", spa_strerror(res));
        return 1;
    }
    pw_main_loop_run(p.loop);

    if (p.grabber)
        pw_stream_destroy(p.grabber);
    pw_stream_destroy(p.stream);
    pw_loop_destroy_source(loop, p.timer);
    pw_loop_destroy_source(loop, p.input);
    pw_core_disconnect(p.core);
    pw_context_destroy(p.context);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    say("ended");
    return 0;
}
