#pragma once
// The MP4 writer: FFmpeg's "mp4" muxer with the index at the front of the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "media/ff_owners.hpp"

namespace morvish::ff {

// What the writer reads of one output stream: codec parameters and the time base in which
// the caller stamps that stream's packets.
struct StreamDescription {
    const AVCodecParameters* params = nullptr;
    AVRational time_base{0, 1};
};

struct OutputContextDeleter {
    // Closes the file if open, then frees the context: a writer dropped without finishing.
    void operator()(AVFormatContext* c) const;
};
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

// An open MP4 file. Dropped without finish_mp4, it leaves the file without trailer or index.
struct Mp4Writer {
    std::vector<AVRational> time_bases;
    OutputContextPtr context;
};

// Creates (or overwrites) the file at `path` and writes the header. The path must be UTF-8.
Result<Mp4Writer> open_mp4(const std::string& path, std::span<const StreamDescription> streams);

// Writes a new reference to `packet` to stream `index`, its pts and dts lowered by `offset`
// (in the stream's time base). The caller's packet is left unchanged.
Status write_packet(Mp4Writer& writer, size_t index, const AVPacket& packet, int64_t offset);

// Writes the trailer (with +faststart the muxer moves the index to the front) and closes the
// file. The writer is used up whatever the result.
Status finish_mp4(Mp4Writer writer);

}  // namespace morvish::ff
