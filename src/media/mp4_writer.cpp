#include "media/mp4_writer.hpp"

#include <limits>
#include <numeric>
#include <optional>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "base/text.hpp"
#include "media/ff_status.hpp"

namespace morvish::ff {

void OutputContextDeleter::operator()(AVFormatContext* c) const {
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE))
        avio_closep(&c->pb);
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

}  // namespace

Result<Mp4Writer> open_mp4(const std::string& path, std::span<const StreamDescription> streams) {
    if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) {
        return Error("path is not valid Unicode");
    }
    const std::string url = file_url(path);
    AVFormatContext* raw = nullptr;
    TRY(check_av(avformat_alloc_output_context2(&raw, nullptr, "mp4", url.c_str()),
                 "avformat_alloc_output_context2"));
    Mp4Writer writer;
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
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE))
        close = avio_closep(&c->pb);
    writer.context.reset();
    writer.time_bases.clear();
    TRY(check_av(trailer, "av_write_trailer"));
    TRY(check_av(close, "avio_closep"));
    return {};
}

}  // namespace morvish::ff
