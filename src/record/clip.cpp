#include "record/clip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/time_pattern.hpp"
#include "media/aac_encoder.hpp"
#include "media/mp4_writer.hpp"

namespace morvish {

// ---------------------------------------------------------------------------------------------
// Clips

namespace {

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
        return Error(os_error_text(ec.value()));
    return {};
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

// A clip is written under a hidden name of its own beside its final one, and only moved to the
// final name once it is whole and on disk: a process that ends part-way (killed, power lost)
// never leaves a broken file under a clip's name. The pattern is ".<name>.<pid>.part"; the
// writer holds a lock on the file until it has its final name, which the kernel lets go of
// when the process ends, so that leftovers are told from saves still running.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kClipExtension = ".mp4";

// The longest file name the folder takes, in bytes. Never above NAME_MAX: FAT and exFAT report
// 255 characters times the longest character (1530) but refuse names of more than 255, and
// no Linux file system takes longer names than that.
size_t name_limit(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? std::min(static_cast<size_t>(limit), size_t{NAME_MAX}) : size_t{NAME_MAX};
}

// The first `size` bytes of `text` or fewer, cut before a character, not inside one.
std::string_view utf8_prefix(std::string_view text, size_t size) {
    if (size >= text.size())
        return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
}

// A clip's name as the naming rule splits it: "name (k).mp4" is the stem "name" and the number k,
// "name.mp4" the stem "name" and no number (0).
struct ClipName {
    std::string stem;
    uint64_t number = 0;
};

ClipName split_clip_name(std::string_view name) {
    if (name.ends_with(kClipExtension))
        name.remove_suffix(kClipExtension.size());
    const size_t open = name.rfind(" (");
    if (open != std::string_view::npos && name.ends_with(")") && open + 3 < name.size()) {
        const std::string_view digits = name.substr(open + 2, name.size() - open - 3);
        if (digits.size() < 10 && digits[0] != '0' &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {std::string(name.substr(0, open)), std::stoull(std::string(digits))};
    }
    return {std::string(name), 0};
}

struct FittedPath {
    std::string path;
    bool cut = false;
};

// The path in `folder` of the clip named `stem`, " (n)" when it has a number, and ".mp4".
// The stem gives way, cut before a character and never inside one, so that the whole name fits
// the folder's limit: a name that fits alone but not with its number, or a setting longer than
// the folder takes, would otherwise be found out only when the written clip is moved there.
FittedPath fitted_clip_path(const std::string& folder, std::string_view stem, uint64_t number) {
    const std::string tail =
        fmt::format("{}{}", number ? fmt::format(" ({})", number) : "", kClipExtension);
    const size_t limit = name_limit(folder);
    const std::string_view kept = utf8_prefix(stem, limit > tail.size() ? limit - tail.size() : 0);
    return {join_path(folder, fmt::format("{}{}", kept, tail)), kept.size() < stem.size()};
}

void warn_shortened(const std::string& path) {
    const std::filesystem::path p(path);
    LOG_WARN("morvish::save",
             "output.filename makes a name too long for the clip folder ({} bytes at most); "
             "shortened to {}",
             name_limit(p.parent_path()), p.filename().string());
}

// The temporary name for `path`; the `attempt`th (from 0) when earlier ones were taken. A name
// close to the folder's limit is cut short in its stem, so that every name the folder takes
// can be saved; the name stays hidden and ends in ".mp4.<pid>.part".
std::string part_path(const std::string& path, uint32_t attempt) {
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    std::string_view stem = name;
    if (stem.ends_with(kClipExtension))
        stem.remove_suffix(kClipExtension.size());
    const std::string tail = fmt::format("{}{}.{}{}", attempt ? fmt::format("~{}", attempt) : "",
                                         kClipExtension, ::getpid(), kPartSuffix);
    const size_t limit = name_limit(p.parent_path());
    const size_t room = limit > tail.size() + 1 ? limit - tail.size() - 1 : 0;
    return (p.parent_path() / fmt::format(".{}{}", utf8_prefix(stem, room), tail)).string();
}

// Whether a file name is one of a temporary clip (of this version or an earlier one).
bool is_clip_part(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kPartSuffix))
        return false;
    name.remove_suffix(kPartSuffix.size());
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !name.substr(0, dot).ends_with(kClipExtension))
        return false;
    const std::string_view digits = name.substr(dot + 1);
    return !digits.empty() && digits.size() <= 10 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct PartFile {
    UniqueFd fd;
    std::string path;
};

// A new temporary file that replaces nothing, locked before anything is written to it. A name
// that is taken (a leftover, or another save of this process) gives way to the next one.
Result<PartFile> create_part(const std::string& path) {
    constexpr uint32_t kAttempts = 100;
    for (uint32_t attempt = 0;; ++attempt) {
        std::string part = part_path(path, attempt);
        UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            if (errno != EEXIST || attempt + 1 >= kAttempts)
                return os_error(errno).context(fmt::format("create {}", part));
            continue;
        }
        // A start-up cleanup may have taken it for a leftover; a file system without locks
        // still saves, only its leftovers are not told from running saves.
        if (lock_new_file(fd.get(), part))
            return PartFile{std::move(fd), std::move(part)};
        if (attempt + 1 >= kAttempts)
            return Error(fmt::format("create {}: removed while it was made", part));
    }
}

// The folder's entry for the new name reaches the disk; a file system that cannot sync a
// folder has nothing more to do.
void sync_folder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid() && ::fsync(dir.get()) == 0)
        return;
    const int err = errno;
    if (err != EINVAL && err != ENOTSUP)
        LOG_WARN("morvish::save", "sync of the folder of {}: {}", path, os_error_text(err));
}

// The names after `path` by the clip naming rule: "name (2).mp4", "name (3).mp4", ... (from
// "name (k).mp4" on, the numbers after k), fitted to the folder.
FittedPath next_clip_path(const std::string& path) {
    const std::filesystem::path p(path);
    const ClipName name = split_clip_name(p.filename().string());
    return fitted_clip_path(p.parent_path().string(), name.stem, name.number ? name.number + 1 : 2);
}

// Moves the finished file to `path`, or to the next free name when another file took it
// meanwhile; never over a file. Returns the name it got.
Result<std::string> move_into_place(const std::string& part, std::string path) {
    bool cut = false;
    const auto got = [&]() -> Result<std::string> {
        if (cut)
            warn_shortened(path);
        return path;
    };
    for (;;) {
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return got();
        int err = errno;
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
            // A file system without the flag: a hard link fails the same way on a taken name.
            if (::link(part.c_str(), path.c_str()) == 0) {
                ::unlink(part.c_str());
                return got();
            }
            err = errno;
            if (err != EEXIST) {
                // Nor hard links (FAT and some network file systems): the last look before a
                // plain rename is as close as they allow.
                struct stat st;
                if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
                    if (::rename(part.c_str(), path.c_str()) == 0)
                        return got();
                    err = errno;
                } else {
                    err = EEXIST;
                }
            }
        }
        if (err != EEXIST)
            return os_error(err).context(fmt::format("rename {} to {}", part, path));
        FittedPath next = next_clip_path(path);
        cut = cut || next.cut;
        path = std::move(next.path);
    }
}

// `path`, or when its name is longer than its folder takes, the name cut to fit by the naming
// rule; decided before the clip is written, which a name that cannot be moved to would lose.
std::string fit_to_folder(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string folder = p.parent_path().string();
    const std::string name = p.filename().string();
    if (name.size() <= name_limit(folder))
        return path;
    const ClipName split = split_clip_name(name);
    FittedPath fitted = fitted_clip_path(folder, split.stem, split.number);
    warn_shortened(fitted.path);
    return std::move(fitted.path);
}

bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

// Writes the clip and moves it into place; any failure leaves no file of ours behind.
Result<std::string> mux_clip(const std::string& path,
                             std::span<const ff::StreamDescription> streams,
                             std::vector<StreamCursor>& cursors, const std::atomic<bool>* stop) {
    PartFile created = TRY(create_part(path));
    const std::string& part = created.path;
    // The lock lives as long as one descriptor of the file does: this one keeps it until the
    // clip has its final name, after the writer has let go of its own.
    UniqueFd lock(::fcntl(created.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock.valid()) {
        const int err = errno;
        ::unlink(part.c_str());
        return os_error(err).context(fmt::format("lock {}", part));
    }
    Status written = [&]() -> Status {
        ff::Mp4Writer writer = TRY(ff::open_mp4(std::move(created.fd), part, streams, stop));
        while (std::optional<size_t> i = next_cursor(cursors)) {
            if (stopped(stop))
                return Error(kSaveStoppedText);
            StreamCursor& c = cursors[*i];
            TRY(ff::write_packet(writer, *i, *c.packets.front(), c.offset));
            c.packets = c.packets.subspan(1);
        }
        return ff::finish_mp4(std::move(writer));
    }();
    // A stop that comes once the clip is complete and synced (the fsync does not look at it)
    // cuts nothing: the clip is kept.
    if (!written) {
        // The writer is released by now, so the removal is the last word on the file.
        ::unlink(part.c_str());
        if (stopped(stop))
            return Error(kSaveStoppedText);
        return std::move(written).error();
    }
    Result<std::string> moved = move_into_place(part, path);
    if (!moved) {
        ::unlink(part.c_str());
        return moved;
    }
    sync_folder(*moved);
    return moved;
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

Result<SavedClip> save_clip(const PacketStore& store, const ClipRequest& request) {
    const std::string& path = request.path;
    const std::vector<Packet> video = snapshot(store.video);
    if (!store.audio.empty() && request.audio_wait.count() > 0)
        std::this_thread::sleep_for(request.audio_wait);
    const std::vector<std::vector<Packet>> audio = snapshot_audio(store);

    if (video.empty())
        return Error(kNoKeyframeText);
    const AVRational vtb = store.video.time_base;
    const AVPacket& last = *video.back();
    const int64_t end = last.pts + last.duration;
    const int64_t limit = saturating_sub(end, seconds_in(request.short_seconds, vtb));
    const std::optional<size_t> s = clip_start(video, request.short_clip, limit);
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
    std::string saved = TRY(mux_clip(fit_to_folder(path), streams, cursors, request.stop));
    return SavedClip{std::move(saved), static_cast<double>(end - start) *
                                           static_cast<double>(vtb.num) /
                                           static_cast<double>(vtb.den)};
}

Result<double> write_clip(const PacketStore& store, const std::string& path, bool short_clip,
                          uint32_t short_seconds, std::chrono::nanoseconds audio_wait) {
    Result<SavedClip> saved = save_clip(store, {path, short_clip, short_seconds, audio_wait});
    if (!saved)
        return std::move(saved).error();
    return saved->seconds;
}

void save_thread(SaveJob job) {
    Result<SavedClip> r = save_clip(
        *job.store, {job.path, job.short_clip, job.short_seconds, kAudioSettle, job.stop.get()});
    if (job.done)
        job.done(std::move(r));
    job.store.reset();
}

void remove_stale_clip_parts(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!is_clip_part(entry.path().filename().string()))
            continue;
        const std::string path = entry.path().string();
        // A save still running holds the lock (a test mode, or another instance's); the pid in
        // the name says nothing, since pids come round again.
        if (remove_unlocked_file(path))
            LOG_INFO("morvish::save", "removed {}, left by a save that did not end", path);
    }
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
    FittedPath candidate = fitted_clip_path(folder, name, 0);
    struct stat st;
    for (uint32_t n = 2; ::stat(candidate.path.c_str(), &st) == 0; ++n)
        candidate = fitted_clip_path(folder, name, n);
    if (candidate.cut)
        warn_shortened(candidate.path);
    return std::move(candidate.path);
}

}  // namespace morvish
