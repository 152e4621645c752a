#pragma once
// The MP4 writer: FFmpeg's "mp4" muxer with the index at the front of the file.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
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

// Where a writer over a descriptor of its own writes: the descriptor, and a flag that makes
// every later write fail when set by another thread.
struct DescriptorOutput {
    UniqueFd file;
    const std::atomic<bool>* stop = nullptr;
};

// An open MP4 file. Dropped without finish_mp4, it leaves the file without trailer or index.
struct Mp4Writer {
    std::vector<AVRational> time_bases;
    // Set when the writer writes through a descriptor given to it; released after `context`.
    std::unique_ptr<DescriptorOutput> output;
    OutputContextPtr context;
};

// Creates (or overwrites) the file at `path` and writes the header. The path must be UTF-8.
Result<Mp4Writer> open_mp4(const std::string& path, std::span<const StreamDescription> streams);

// The same over `file`, a new empty file open for reading and writing at `path`: every write
// goes through the descriptor (the +faststart pass reads the file back by its path), and
// finish_mp4 flushes the file to disk. Once `stop` is set, writes fail with AVERROR_EXIT.
Result<Mp4Writer> open_mp4(UniqueFd file, const std::string& path,
                           std::span<const StreamDescription> streams,
                           const std::atomic<bool>* stop = nullptr);

// Writes a new reference to `packet` to stream `index`, its pts and dts lowered by `offset`
// (in the stream's time base). The caller's packet is left unchanged.
Status write_packet(Mp4Writer& writer, size_t index, const AVPacket& packet, int64_t offset);

// Writes the trailer (with +faststart the muxer moves the index to the front) and closes the
// file; a file given as a descriptor is flushed to disk (fsync) first. The writer is used up
// whatever the result.
Status finish_mp4(Mp4Writer writer);

}  // namespace morvish::ff
