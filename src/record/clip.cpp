#include "record/clip.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/time_pattern.hpp"
#include "media/aac_encoder.hpp"
#include "media/mp4_writer.hpp"

namespace morvish {

// ---------------------------------------------------------------------------------------------
// Clips

namespace {

Error os_error(const std::error_code& ec) {
    return Error::format("{} (os error {})", ec.message(), ec.value());
}

// The number of leading packets whose pts is below `bound` (the snapshot is in increasing pts).
size_t count_before(const std::vector<Packet>& packets, int64_t bound) {
    auto it = std::partition_point(packets.begin(), packets.end(),
                                   [bound](const Packet& p) { return p->pts < bound; });
    return static_cast<size_t>(it - packets.begin());
}

bool adjoins(const AVPacket& earlier, const AVPacket& later) {
    return earlier.pts + earlier.duration == later.pts;
}

// The first audio packet to write for a track cut at `a_start`, of the `hi` packets before
// the clip's end. The packet that holds the clip's first sample is kept whole, and so is the
// one before it: an AAC frame decodes right only after the frame before it (their transforms
// overlap). The file's edit list skips what lies before `a_start` (the muxer turns the
// negative start into the list's media time), so playback starts exactly on the clip's first
// sample, decoded as in the recording.
size_t audio_cut_start(const std::vector<Packet>& packets, int64_t a_start, size_t hi) {
    size_t lo = count_before(packets, a_start);
    if (lo > 0 && lo <= hi && packets[lo - 1]->pts + packets[lo - 1]->duration > a_start)
        --lo;  // starts before the clip and reaches into it
    if (lo > 0 && lo < hi && adjoins(*packets[lo - 1], *packets[lo]))
        --lo;  // primes the decoder
    return lo;
}

// Position of the clip's first packet: the first keyframe, or for a short clip the last
// keyframe after it whose pts is at or before `limit`.
std::optional<size_t> clip_start(const std::vector<Packet>& video, bool short_clip, int64_t limit) {
    size_t f = 0;
    while (f < video.size() && !is_key(*video[f])) ++f;
    if (f == video.size())
        return std::nullopt;
    size_t s = f;
    if (short_clip) {
        for (size_t i = f + 1; i < video.size(); ++i) {
            if (!is_key(*video[i]))
                continue;
            if (video[i]->pts > limit)
                break;
            s = i;
        }
    }
    return s;
}

Status create_parent_folder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty())
        return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
        return os_error(ec);
    return {};
}

void remove_file(const std::string& path) {
    ::unlink(path.c_str());
}

Packet silent_frame_at(const StreamRing& ring, int64_t pts, size_t track) {
    if (!ring.params)
        return nullptr;
    Result<ff::PacketPtr> frame = ff::silent_aac_frame(*ring.params);
    if (!frame) {
        LOG_WARN("morvish::save", "audio track {} of the clip stays out: {}", track + 1,
                 frame.error().to_string());
        return nullptr;
    }
    ff::PacketPtr p = std::move(*frame);
    const int64_t duration =
        av_rescale_q(p->duration, AVRational{1, ff::kAacSampleRate}, ring.time_base);
    p->pts = pts;
    p->dts = pts;
    p->duration = duration;
    return make_packet(std::move(p));
}

int64_t relative_pts(const StreamCursor& c) {
    return c.packets.front()->pts - c.offset;
}

// Writes the clip; any failure leaves no file of ours behind. A file that stood at the path
// before and could not be opened is someone else's and stays.
Status mux_clip(const std::string& path, std::span<const ff::StreamDescription> streams,
                std::vector<StreamCursor>& cursors) {
    struct stat st;
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    Result<ff::Mp4Writer> opened = ff::open_mp4(path, streams);
    if (!opened) {
        if (!existed)
            remove_file(path);
        return std::move(opened).error();
    }
    ff::Mp4Writer writer = std::move(*opened);
    Status written = [&]() -> Status {
        while (std::optional<size_t> i = next_cursor(cursors)) {
            StreamCursor& c = cursors[*i];
            TRY(ff::write_packet(writer, *i, *c.packets.front(), c.offset));
            c.packets = c.packets.subspan(1);
        }
        return ff::finish_mp4(std::move(writer));
    }();
    if (!written) {
        // Released without a trailer first, so the removal is the last word on the file.
        writer.context.reset();
        remove_file(path);
    }
    return written;
}

}  // namespace

std::optional<size_t> next_cursor(std::span<const StreamCursor> cursors) {
    std::optional<size_t> best;
    for (size_t i = 0; i < cursors.size(); ++i) {
        const StreamCursor& c = cursors[i];
        if (c.packets.empty())
            continue;
        if (!best) {
            best = i;
            continue;
        }
        const StreamCursor& b = cursors[*best];
        if (av_compare_ts(relative_pts(c), c.time_base, relative_pts(b), b.time_base) < 0)
            best = i;
    }
    return best;
}

Result<double> write_clip(const PacketStore& store, const std::string& path, bool short_clip,
                          uint32_t short_seconds, std::chrono::nanoseconds audio_wait) {
    const std::vector<Packet> video = snapshot(store.video);
    if (!store.audio.empty() && audio_wait.count() > 0)
        std::this_thread::sleep_for(audio_wait);
    const std::vector<std::vector<Packet>> audio = snapshot_audio(store);

    if (video.empty())
        return Error(kNoKeyframeText);
    const AVRational vtb = store.video.time_base;
    const AVPacket& last = *video.back();
    const int64_t end = last.pts + last.duration;
    const int64_t limit = saturating_sub(end, seconds_in(short_seconds, vtb));
    const std::optional<size_t> s = clip_start(video, short_clip, limit);
    if (!s)
        return Error(kNoKeyframeText);
    const int64_t start = video[*s]->pts;

    std::vector<ff::StreamDescription> streams;
    std::vector<StreamCursor> cursors;
    std::vector<std::vector<Packet>> fillers(store.audio.size());
    streams.reserve(1 + audio.size());
    cursors.reserve(1 + audio.size());
    streams.push_back({store.video.params.get(), vtb});
    cursors.push_back({std::span<const Packet>(video).subspan(*s), start, vtb});
    for (size_t i = 0; i < store.audio.size(); ++i) {
        const StreamRing& ring = store.audio[i];
        const std::vector<Packet>& packets = audio[i];
        const int64_t a_start = av_rescale_q(start, vtb, ring.time_base);
        const int64_t a_end = av_rescale_q(end, vtb, ring.time_base);
        const size_t hi = count_before(packets, a_end);
        const size_t lo = std::min(hi, audio_cut_start(packets, a_start, hi));
        streams.push_back({ring.params.get(), ring.time_base});
        std::span<const Packet> cut = std::span<const Packet>(packets).subspan(lo, hi - lo);
        if (cut.empty()) {
            // The muxer would drop a track without samples; a frame of silence keeps it.
            if (Packet silence = silent_frame_at(ring, a_start, i)) {
                fillers[i].push_back(std::move(silence));
                cut = fillers[i];
            }
        }
        cursors.push_back({cut, a_start, ring.time_base});
    }

    // Checked before the folder is made, so that a refused path leaves nothing behind.
    if (!is_valid_utf8(path))
        return Error("path is not valid Unicode");
    TRY(create_parent_folder(path));
    TRY(mux_clip(path, streams, cursors));
    return static_cast<double>(end - start) * static_cast<double>(vtb.num) /
           static_cast<double>(vtb.den);
}

void save_thread(SaveJob job) {
    Result<double> r = write_clip(*job.store, job.path, job.short_clip, job.short_seconds);
    if (job.done)
        job.done(r.ok() ? Result<SavedClip>(SavedClip{job.path, r.value()})
                        : Result<SavedClip>(std::move(r).error()));
    job.store.reset();
}

// ---------------------------------------------------------------------------------------------
// File names

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                out += '_';
                ++i;
                continue;
            }
        }
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                out += '_';
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += '_';
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::string clip_file_name(const std::string& folder, std::string_view pattern, std::time_t now) {
    const std::string_view used =
        !pattern.empty() && time_pattern_is_valid(pattern) ? pattern : kDefaultClipPattern;
    const std::string name = sanitize_file_name(format_local_time(used, now));
    std::string candidate = join_path(folder, name + ".mp4");
    struct stat st;
    for (uint32_t n = 2; ::stat(candidate.c_str(), &st) == 0; ++n) {
        candidate = join_path(folder, fmt::format("{} ({}).mp4", name, n));
    }
    return candidate;
}

}  // namespace morvish
