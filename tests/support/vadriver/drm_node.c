// Makes one plain file answer as an AMD render node for libdrm's three questions on our
// road, preloaded (LD_PRELOAD) into a process that tests/env/with-gpu starts.
//
// Why these three and nothing else: FFmpeg's DRM device (libavutil hwcontext_drm.c,
// drm_device_create) rejects a file for which drmGetVersion fails ("probably not a DRM
// device?"), deriving VAAPI from it asks drmGetNodeTypeFromFd for a render node
// (hwcontext_vaapi.c vaapi_device_derive), and libva-drm's vaGetDisplayDRM asks the same
// (va/drm/va_drm_utils.c VA_DRM_IsRenderNodeFd) before it reads the kernel driver name
// with drmGetVersion. Interposing them here leaves the real libva-drm and libva in place
// (a stand-in of libva-drm would still leave FFmpeg's drmGetVersion unanswered). Any other
// file goes to the real libdrm.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// libdrm's own declarations (xf86drm.h, libdrm 2.4.114); its headers are not needed otherwise.
typedef struct _drmVersion {
    int version_major;
    int version_minor;
    int version_patchlevel;
    int name_len;
    char* name;
    int date_len;
    char* date;
    int desc_len;
    char* desc;
} drmVersion, *drmVersionPtr;
#define DRM_NODE_RENDER 2

int drmGetNodeTypeFromFd(int fd);
drmVersionPtr drmGetVersion(int fd);
void drmFreeVersion(drmVersionPtr v);

static int is_test_node(int fd) {
    const char* path = getenv("MORVISH_TEST_DRM_NODE");
    struct stat a, b;
    if (!path || fstat(fd, &a) != 0 || stat(path, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int drmGetNodeTypeFromFd(int fd) {
    if (is_test_node(fd))
        return DRM_NODE_RENDER;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "drmGetNodeTypeFromFd");
    return real ? real(fd) : -1;
}

// amdgpu's answer (major 3, the kernel's name), so that libva without LIBVA_DRIVER_NAME
// would look for radeonsi, as on an AMD machine.
drmVersionPtr drmGetVersion(int fd) {
    if (!is_test_node(fd)) {
        drmVersionPtr (*real)(int) = (drmVersionPtr(*)(int))dlsym(RTLD_NEXT, "drmGetVersion");
        return real ? real(fd) : NULL;
    }
    drmVersionPtr v = calloc(1, sizeof(*v));
    if (!v)
        return NULL;
    v->version_major = 3;
    v->version_minor = 49;
    v->name = strdup("amdgpu");
    v->name_len = 6;
    v->date = strdup("20150101");
    v->date_len = 8;
    v->desc = strdup("AMD GPU");
    v->desc_len = 7;
    return v;
}

void drmFreeVersion(drmVersionPtr v) {
    // Ours and libdrm's are both plain heap blocks from calloc/strdup (xf86drm.c).
    if (!v)
        return;
    free(v->name);
    free(v->date);
    free(v->desc);
    free(v);
}
