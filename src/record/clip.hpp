#pragma once
// Writing clips from the backlog, and their file names.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "media/packet_store.hpp"

namespace morvish {

// A saved clip: its path and its length in seconds.
struct SavedClip {
    std::string path;
    double seconds = 0;
};

// Told the outcome of a save, on the save thread.
using SaveCompletion = std::function<void(Result<SavedClip>)>;

// What a save thread is given.
struct SaveJob {
    SaveCompletion done;
    std::string path;
    bool short_clip = false;
    uint32_t short_seconds = 0;
    std::shared_ptr<PacketStore> store;
    // Set by the controller when the process must end before the save does.
    std::shared_ptr<std::atomic<bool>> stop;
};

// One stream of a clip while it is written: the packets still to write, oldest first, the
// offset taken off their timestamps and their time base. Cursor 0 is the video.
struct StreamCursor {
    std::span<const Packet> packets;
    int64_t offset = 0;
    AVRational time_base{0, 1};
};

// The cursor whose next packet comes first in clip time; ties go to the earlier cursor (the
// video, then the lower track). Nothing when every cursor is used up.
std::optional<size_t> next_cursor(std::span<const StreamCursor> cursors);

// The wait before the audio rings are copied, so that audio catches up with the video end.
inline constexpr std::chrono::nanoseconds kAudioSettle = std::chrono::milliseconds(300);

// The body of a save thread: writes the clip and hands the outcome to the job's `done`, if any.
void save_thread(SaveJob job);

// What a clip is written from: its path, the short-clip choice, the wait for audio, and a
// flag that stops a save still writing (nothing is left) when set; a clip already complete
// when it is set is kept.
struct ClipRequest {
    std::string path;
    bool short_clip = false;
    uint32_t short_seconds = 0;
    std::chrono::nanoseconds audio_wait = kAudioSettle;
    const std::atomic<bool>* stop = nullptr;
};

// Writes the clip as write_clip does. The file is written under a hidden temporary name in
// its folder (".<name>.<pid>.part", the name cut short when the folder's limit asks for it),
// locked while it is written, flushed to disk and then moved to `path`, or to the next free
// name by the rule of clip_file_name when another file took `path` meanwhile; the result
// holds the name it got. A name longer than the folder takes is cut to fit as clip_file_name
// cuts it, before anything is written.
Result<SavedClip> save_clip(const PacketStore& store, const ClipRequest& request);

// Removes the temporary files in `folder` that no save holds locked any more: what saves of
// ended processes left.
void remove_stale_clip_parts(const std::string& folder);

// Writes the backlog (or, for a short clip, its last `short_seconds` from a keyframe) to an
// MP4 file at `path`, creating its folder. Returns the clip's length in seconds. Any failure
// after the file was opened removes it; a file at `path` is never replaced.
Result<double> write_clip(const PacketStore& store, const std::string& path, bool short_clip,
                          uint32_t short_seconds,
                          std::chrono::nanoseconds audio_wait = kAudioSettle);

// A free path in `folder` for a clip named by `pattern` (strftime-style, local time of `now`;
// an empty or invalid pattern falls back to the default one): "name.mp4", else "name (2).mp4",
// "name (3).mp4", ... Each name fits the folder's limit (NAME_MAX for a folder that does not
// exist yet), " (n)" and ".mp4" included: the name's end gives way, cut before a character, and
// a warning tells of it.
std::string clip_file_name(const std::string& folder, std::string_view pattern, std::time_t now);
// Each \ / : * ? " < > | and control character becomes "_".
std::string sanitize_file_name(std::string_view text);

inline constexpr const char* kDefaultClipPattern = "morvish_%Y-%m-%d_%H-%M-%S";
inline constexpr const char* kNoKeyframeText = "the backlog holds no keyframe yet";
inline constexpr const char* kSaveStoppedText = "the save was stopped";

}  // namespace morvish
