#pragma once
// Opening a software encoder in a test without the real-time switch some encoders make as root.

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace morvish::test {

// avcodec_open2 with CAP_SYS_NICE out of the calling thread's effective set for the call.
// libsvtav1 moves the thread that opens it, and so every thread started from it after,
// to SCHED_FIFO at top priority when the process runs as root, as CI does; one spinning
// test thread then holds a processor against everything else. Without the capability that
// switch fails, and the encoder carries on as it does for any user.
int open_encoder(AVCodecContext* context, const AVCodec* codec, AVDictionary** options);

}  // namespace morvish::test
