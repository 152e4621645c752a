#include "media/mp4_writer.hpp"

#include <limits>
#include <numeric>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "base/text.hpp"
#include "media/ff_status.hpp"

namespace morvish::ff {

void OutputContextDeleter::operator()(AVFormatContext* c) const {
    if (c->flags & AVFMT_FLAG_CUSTOM_IO) {
        // Our own I/O context over a descriptor: its buffer and itself; the descriptor has
        // its own owner.
        if (c->pb) {
            av_freep(&c->pb->buffer);
            avio_context_free(&c->pb);
        }
    } else if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) {
        avio_closep(&c->pb);
    }
    avformat_free_context(c);
}

namespace {

constexpr uint32_t kHvc1Tag = MKTAG('h', 'v', 'c', '1');

// FFmpeg reads "name:" at the front of a path as a protocol; naming the file protocol keeps
// every path a plain file. The muxer reopens the same URL for the +faststart pass.
std::string file_url(const std::string& path) {
    return "file:" + path;
}

// FFmpeg's default movie time scale, which the one chosen below is a multiple of.
constexpr int64_t kDefaultMovieTimescale = 1000;

// A movie time scale in which a tick of every stream is a whole number of units. The edit
// lists are written in it: with the default of 1000 an audio track that starts 448 samples
// into the clip would be put at 9 ms, 432 samples. Nothing (FFmpeg's default) when no such
// scale fits the muxer's range.
std::optional<int64_t> movie_timescale(std::span<const StreamDescription> streams) {
    int64_t scale = kDefaultMovieTimescale;
    for (const StreamDescription& d : streams) {
        if (d.time_base.num <= 0 || d.time_base.den <= 0)
            continue;
        // A tick of num/den s is whole in units of 1/scale when scale is a multiple of this.
        const int64_t ticks = d.time_base.den / std::gcd(d.time_base.num, d.time_base.den);
        scale = std::lcm(scale, ticks);
        if (scale > std::numeric_limits<int>::max())
            return std::nullopt;
    }
    return scale;
}

// The buffer between the muxer and the descriptor: large writes for a file of hundreds of MB.
constexpr int kOutputBuffer = 1 << 20;

int write_output(void* opaque, uint8_t* buf, int size) {
    auto* out = static_cast<DescriptorOutput*>(opaque);
    if (out->stop && out->stop->load(std::memory_order_relaxed))
        return AVERROR_EXIT;
    const int err = write_all(out->file.get(), buf, static_cast<size_t>(size));
    return err ? AVERROR(err) : size;
}

int64_t seek_output(void* opaque, int64_t offset, int whence) {
    auto* out = static_cast<DescriptorOutput*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        if (::fstat(out->file.get(), &st) != 0)
            return AVERROR(errno);
        return st.st_size;
    }
    const off_t at = ::lseek(out->file.get(), offset, whence);
    return at < 0 ? AVERROR(errno) : at;
}

// An I/O context over the writer's descriptor, owned by the output context from then on.
Status attach_output(Mp4Writer& writer) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBuffer));
    if (!buffer)
        return Error("av_malloc failed");
    AVIOContext* pb = avio_alloc_context(buffer, kOutputBuffer, 1, writer.output.get(), nullptr,
                                         write_output, seek_output);
    if (!pb) {
        av_free(buffer);
        return Error("avio_alloc_context failed");
    }
    writer.context->pb = pb;
    writer.context->flags |= AVFMT_FLAG_CUSTOM_IO;
    return {};
}

// Opens the muxer on `path`; the file is opened by avio_open unless the writer has a
// descriptor of its own.
Result<Mp4Writer> open_writer(const std::string& path, std::span<const StreamDescription> streams,
                              std::unique_ptr<DescriptorOutput> output) {
    if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) {
        return Error("path is not valid Unicode");
    }
    const std::string url = file_url(path);
    AVFormatContext* raw = nullptr;
    TRY(check_av(avformat_alloc_output_context2(&raw, nullptr, "mp4", url.c_str()),
                 "avformat_alloc_output_context2"));
    Mp4Writer writer;
    writer.output = std::move(output);
    writer.context.reset(raw);
    writer.time_bases.reserve(streams.size());
    for (const StreamDescription& d : streams) writer.time_bases.push_back(d.time_base);

    for (const StreamDescription& d : streams) {
        AVStream* st = avformat_new_stream(raw, nullptr);
        if (!st)
            return Error("avformat_new_stream failed");
        TRY(check_av(avcodec_parameters_copy(st->codecpar, d.params), "avcodec_parameters_copy"));
        // Players on Apple systems and browsers want HEVC tagged hvc1 (parameter sets in the
        // sample description); the muxer's default is hev1.
        st->codecpar->codec_tag = st->codecpar->codec_id == AV_CODEC_ID_HEVC ? kHvc1Tag : 0;
        st->time_base = d.time_base;
    }

    if (writer.output)
        TRY(attach_output(writer));
    else
        TRY(check_av(avio_open(&raw->pb, url.c_str(), AVIO_FLAG_WRITE), "avio_open"));

    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    if (std::optional<int64_t> scale = movie_timescale(streams))
        av_dict_set_int(&options, "movie_timescale", *scale, 0);
    int r = avformat_write_header(raw, &options);
    av_dict_free(&options);
    TRY(check_av(r, "avformat_write_header"));
    return writer;
}

}  // namespace

Result<Mp4Writer> open_mp4(const std::string& path, std::span<const StreamDescription> streams) {
    return open_writer(path, streams, nullptr);
}

Result<Mp4Writer> open_mp4(UniqueFd file, const std::string& path,
                           std::span<const StreamDescription> streams,
                           const std::atomic<bool>* stop) {
    auto output = std::make_unique<DescriptorOutput>();
    output->file = std::move(file);
    output->stop = stop;
    return open_writer(path, streams, std::move(output));
}

Status write_packet(Mp4Writer& writer, size_t index, const AVPacket& packet, int64_t offset) {
    PacketPtr copy(av_packet_clone(&packet));
    if (!copy)
        return Error("av_packet_clone failed");
    AVFormatContext* c = writer.context.get();
    if (index >= c->nb_streams || index >= writer.time_bases.size()) {
        return Error::format("no stream {} in the clip", index);
    }
    copy->pts -= offset;
    copy->dts -= offset;
    copy->stream_index = static_cast<int>(index);
    // The header may have replaced the stream's time base; rescale to what it holds now.
    av_packet_rescale_ts(copy.get(), writer.time_bases[index], c->streams[index]->time_base);
    TRY(check_av(av_interleaved_write_frame(c, copy.get()), "av_interleaved_write_frame"));
    return {};
}

Status finish_mp4(Mp4Writer writer) {
    AVFormatContext* c = writer.context.get();
    int trailer = av_write_trailer(c);
    // Closing flushes the last bytes; a failure there means a truncated file.
    int close = 0;
    int synced = 0;
    if (writer.output) {
        avio_flush(c->pb);
        close = c->pb->error;
        if (close == 0 && trailer >= 0 && ::fsync(writer.output->file.get()) != 0)
            synced = errno;
    } else if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) {
        close = avio_closep(&c->pb);
    }
    writer.context.reset();
    writer.output.reset();
    writer.time_bases.clear();
    TRY(check_av(trailer, "av_write_trailer"));
    TRY(check_av(close, "avio_closep"));
    if (synced)
        return os_error(synced).context("fsync");
    return {};
}

}  // namespace morvish::ff
