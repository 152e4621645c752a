#pragma once
// Test helpers for the backlog and clips: real encoders, stores filled from their packets,
// and reading clips back with libavformat.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/ff_owners.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"

namespace morvish::test {

// The output of one real encoder: its stream parameters and every packet, in output order.
struct EncodedStream {
    ff::CodecParametersPtr params;
    AVRational time_base{0, 1};
    std::vector<ff::PacketPtr> packets;
};

// `frames` frames of a moving picture at `fps`, a keyframe every `gop` frames, through the
// FFmpeg encoder `name` ("libx264", "libx265", "libsvtav1"). Slot k is stamped k + first_slot.
EncodedStream encode_video(const std::string& name, int fps, int frames, int gop, int width = 64,
                           int height = 64, int64_t first_slot = 0);
// `blocks` blocks of a tone through the program's AAC encoder, the first stamped `first_pts`.
EncodedStream encode_tone(int blocks, int64_t first_pts = 0, uint32_t bit_rate = 96000);

// `blocks` blocks through the program's AAC encoder, the first stamped `first_pts`; sample n
// of the frame clock (counted like the stamps) is `signal`(n) on the left, its negative on the
// right.
EncodedStream encode_signal(int blocks, int64_t first_pts, uint32_t bit_rate,
                            const std::function<float(int64_t)>& signal);

// A new reference to the packet's data.
ff::PacketPtr clone_packet(const AVPacket& packet);
// A packet of `size` zero bytes with the given stamps, not from an encoder.
ff::PacketPtr fake_packet(int64_t pts, bool key, int size = 16, int64_t duration = 1);
// Parameters for `fake_packet` streams (plain codec ids, no extradata).
ff::CodecParametersPtr copy_params(const AVCodecParameters* params);

// A store whose rings are filled with references to the streams' packets, windows made from
// `backlog_seconds` as the recorder makes them.
std::shared_ptr<PacketStore> make_store(const EncodedStream& video,
                                        const std::vector<const EncodedStream*>& audio,
                                        uint32_t backlog_seconds);

struct ProbedPacket {
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool key = false;
    bool discard = false;  // decoded only to prime the decoder (before the edit list's start)
    int64_t skip = 0;      // samples the decoder drops from its output from here on
};
struct ProbedStream {
    AVCodecID codec = AV_CODEC_ID_NONE;
    uint32_t tag = 0;
    AVRational time_base{0, 1};
    int sample_rate = 0;
    int channels = 0;
    std::vector<ProbedPacket> packets;

    // Where playback starts: the first sample that the edit list lets through.
    double start_seconds() const;
    // From that start to the end of the last packet.
    double span_seconds() const;
};
struct ProbedFile {
    std::string error;  // empty when the file was read to its end
    std::vector<ProbedStream> streams;
};
// Opens the file with libavformat and reads every packet.
ProbedFile probe_file(const std::string& path);
// The slots (of 1/fps s) from a video stream's first packet to its next keyframe; nullopt when
// it has no second one.
std::optional<int64_t> next_keyframe_slot(const ProbedStream& video, int fps);

// The edit list of each track and the time scales it is written in, read from the file's boxes.
struct EditEntry {
    int64_t duration = 0;    // in the movie's time scale
    int64_t media_time = 0;  // in the track's; -1 for an empty edit
};
struct TrackEdits {
    uint32_t timescale = 0;  // the track's media time scale
    std::vector<EditEntry> edits;
};
struct MovieEdits {
    uint32_t timescale = 0;
    std::vector<TrackEdits> tracks;
};
MovieEdits read_edit_lists(const std::string& path);

// Audio stream `index` of a file decoded as a player does it, through libavformat and the AAC
// decoder, which honour the edit list: `first` is the clip time of the first sample played
// (in 1/48000 s), `left` the left channel from there on.
struct DecodedAudio {
    std::string error;  // empty when the stream decoded to its end
    int64_t first = 0;
    std::vector<float> left;
};
DecodedAudio decode_audio_stream(const std::string& path, int index);

// The types of the top-level boxes of an MP4 file, in file order ("ftyp", "moov", "mdat", ...).
std::vector<std::string> top_level_boxes(const std::string& path);

// True when the file has a moov box and it stands before the first mdat box.
bool index_before_media(const std::string& path);

std::string fourcc(uint32_t tag);

}  // namespace morvish::test
