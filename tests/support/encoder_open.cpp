#include "encoder_open.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace morvish::test {

namespace {

// The capability sets of the calling thread (pid 0), as the kernel's two-word version 3.
struct ThreadCaps {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    bool get() { return syscall(SYS_capget, &header, data) == 0; }
    bool set() { return syscall(SYS_capset, &header, data) == 0; }
};

}  // namespace

int open_encoder(AVCodecContext* context, const AVCodec* codec, AVDictionary** options) {
    ThreadCaps saved;
    constexpr unsigned kWord = CAP_SYS_NICE / 32;
    constexpr __u32 kBit = 1u << (CAP_SYS_NICE % 32);
    const bool held = saved.get() && (saved.data[kWord].effective & kBit) != 0;
    if (held) {
        ThreadCaps lowered = saved;
        lowered.data[kWord].effective &= ~kBit;
        lowered.set();
    }
    const int status = avcodec_open2(context, codec, options);
    if (held)
        saved.set();  // still in the permitted set, so it can come back
    return status;
}

}  // namespace morvish::test
