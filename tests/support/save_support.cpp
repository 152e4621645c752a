/*
 * Makes encoded test streams and reads finished clips back. encode_video feeds synthetic YUV
 * frames through an FFmpeg encoder, and encode_tone and encode_signal feed stereo float blocks
 * through the program's AAC encoder. Each records the packets with the encoder's parameters and
 * time base. make_store copies such streams into a PacketStore's rings the way the recorder fills
 * them. probe_file and decode_audio_stream read a file back through libavformat, while
 * read_edit_lists and top_level_boxes walk the MP4 box structure from the raw bytes.
 */
#include "save_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
}

#include "encoder_open.hpp"
#include "media/aac_encoder.hpp"
#include "media/ff_status.hpp"

namespace morvish::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Turns a negative FFmpeg return into an exception that names the step and the code.
void check(int r, const char* step) {
    if (r < 0)
        fail(std::string(step) + " failed with " + std::to_string(r));
}

// Takes every packet the encoder has ready: EAGAIN means it wants more input and AVERROR_EOF that
// a flush is done, so both end the loop without error.
void drain(AVCodecContext* c, std::vector<ff::PacketPtr>& out) {
    for (;;) {
        ff::PacketPtr p(av_packet_alloc());
        int r = avcodec_receive_packet(c, p.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return;
        check(r, "avcodec_receive_packet");
        // As the recorder's video encoder does: a packet without duration lasts one slot.
        if (c->codec_type == AVMEDIA_TYPE_VIDEO && p->duration == 0)
            p->duration = 1;
        out.push_back(std::move(p));
    }
}

}  // namespace

EncodedStream encode_video(const std::string& name, int fps, int frames, int gop, int width,
                           int height, int64_t first_slot) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec)
        fail("no encoder " + name);
    ff::CodecContextPtr c(avcodec_alloc_context3(codec));
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->gop_size = gop;
    // Setting keyint_min to gop_size and allowing no B-frames gives keyframes at a fixed interval
    // with no reordering.
    c->keyint_min = gop;
    c->max_b_frames = 0;
    c->bit_rate = 300000;
    c->thread_count = 1;  // pictures this small gain nothing from threads
    // Sequence headers go into extradata rather than into the packets, and the parameters taken
    // below carry them.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    // Turning off scene-cut detection in each encoder keeps keyframes only at the fixed gop
    // interval that the tests count on.
    if (name == "libx264") {
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "x264-params", "scenecut=0", 0);
    } else if (name == "libx265") {
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "x265-params", "scenecut=0:open-gop=0:log-level=error", 0);
    } else if (name == "libsvtav1") {
        av_dict_set(&opts, "preset", "12", 0);
        av_dict_set(&opts, "svtav1-params", "pred-struct=1:scd=0", 0);
    }
    int r = open_encoder(c.get(), codec, &opts);
    av_dict_free(&opts);
    check(r, "avcodec_open2");

    EncodedStream out;
    ff::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    check(av_frame_get_buffer(frame.get(), 0), "av_frame_get_buffer");
    for (int k = 0; k < frames; ++k) {
        check(av_frame_make_writable(frame.get()), "av_frame_make_writable");
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Luma is x + y + 3k, wrapped to a byte, so each frame differs from the last; at x
                // 10, y 5, k 2 the value is 21.
                frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y + 3 * k);
            }
        }
        // Chroma planes are half size in both directions (4:2:0), flat at 128 + k for plane 1 and
        // 128 + 2k for plane 2.
        for (int p = 1; p < 3; ++p) {
            for (int y = 0; y < height / 2; ++y) {
                for (int x = 0; x < width / 2; ++x) {
                    frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(128 + p * k);
                }
            }
        }
        // The time base is 1/fps, so pts counts slots: with first_slot 100, frame k 3 is stamped
        // 103.
        frame->pts = first_slot + k;
        check(avcodec_send_frame(c.get(), frame.get()), "avcodec_send_frame");
        drain(c.get(), out.packets);
    }
    // A null frame starts the flush, and drain then collects the delayed packets until
    // AVERROR_EOF.
    check(avcodec_send_frame(c.get(), nullptr), "flush");
    drain(c.get(), out.packets);
    auto params = ff::codec_parameters_from_encoder(c.get());
    if (!params)
        fail(params.error().to_string());
    out.params = std::move(params->parameters);
    out.time_base = params->time_base;
    return out;
}

EncodedStream encode_tone(int blocks, int64_t first_pts, uint32_t bit_rate) {
    auto enc = ff::open_aac_encoder(bit_rate);
    if (!enc)
        fail(enc.error().to_string());
    EncodedStream out;
    // frame_size is samples per channel, and block holds them interleaved left/right, 2n floats in
    // all.
    const int n = enc->frame_size();
    std::vector<float> block(2 * static_cast<size_t>(n));
    ff::PacketSink sink = [&](ff::PacketPtr p) { out.packets.push_back(std::move(p)); };
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < n; ++i) {
            // t comes from the running sample index at 48 kHz: with n 1024, block 2 sample 0 is
            // index 2048, t ≈ 0.0427 s; left is 440 Hz, right 660 Hz.
            const double t = static_cast<double>(b * n + i) / 48000.0;
            block[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
            block[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 660 * t));
        }
        // Stamps advance n per block: with first_pts 0 and n 1024 they are 0, 1024, 2048 and so
        // on.
        auto st = ff::encode_audio(*enc, first_pts + static_cast<int64_t>(b) * n, block, sink);
        if (!st)
            fail(st.error().to_string());
    }
    auto params = ff::codec_parameters_from_encoder(enc->context.get());
    if (!params)
        fail(params.error().to_string());
    out.params = std::move(params->parameters);
    out.time_base = params->time_base;
    return out;
}

EncodedStream encode_signal(int blocks, int64_t first_pts, uint32_t bit_rate,
                            const std::function<float(int64_t)>& signal) {
    auto enc = ff::open_aac_encoder(bit_rate);
    if (!enc)
        fail(enc.error().to_string());
    EncodedStream out;
    const int n = enc->frame_size();
    std::vector<float> block(2 * static_cast<size_t>(n));
    ff::PacketSink sink = [&](ff::PacketPtr p) { out.packets.push_back(std::move(p)); };
    for (int b = 0; b < blocks; ++b) {
        const int64_t pts = first_pts + static_cast<int64_t>(b) * n;
        for (int i = 0; i < n; ++i) {
            // The signal is indexed by the stamp of each sample, so a given stamp gets the same
            // value whatever first_pts is; the right channel is its negative.
            block[2 * i] = signal(pts + i);
            block[2 * i + 1] = -block[2 * i];
        }
        auto st = ff::encode_audio(*enc, pts, block, sink);
        if (!st)
            fail(st.error().to_string());
    }
    auto params = ff::codec_parameters_from_encoder(enc->context.get());
    if (!params)
        fail(params.error().to_string());
    out.params = std::move(params->parameters);
    out.time_base = params->time_base;
    return out;
}

ff::PacketPtr clone_packet(const AVPacket& packet) {
    // av_packet_clone makes a new packet referencing the same data and returns null on failure,
    // which throws here.
    ff::PacketPtr p(av_packet_clone(&packet));
    if (!p)
        fail("av_packet_clone");
    return p;
}

ff::PacketPtr fake_packet(int64_t pts, bool key, int size, int64_t duration) {
    ff::PacketPtr p(av_packet_alloc());
    check(av_new_packet(p.get(), size), "av_new_packet");
    // Only the payload is filled with zeros, so its content is fixed.
    std::fill(p->data, p->data + size, uint8_t{0});
    p->pts = pts;
    // dts equals pts, as for a stream with no reordering.
    p->dts = pts;
    p->duration = duration;
    if (key)
        p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

ff::CodecParametersPtr copy_params(const AVCodecParameters* params) {
    ff::CodecParametersPtr p(avcodec_parameters_alloc());
    check(avcodec_parameters_copy(p.get(), params), "avcodec_parameters_copy");
    return p;
}

std::shared_ptr<PacketStore> make_store(const EncodedStream& video,
                                        const std::vector<const EncodedStream*>& audio,
                                        uint32_t backlog_seconds) {
    Config config;
    // Only the backlog length is set; every other Config field keeps its default.
    config.backlog.seconds = backlog_seconds;
    std::vector<StreamRing> rings;
    for (const EncodedStream* a : audio) {
        // Each ring gets its own copy of the parameters, so the store does not depend on the
        // EncodedStream staying alive.
        rings.push_back(new_audio_ring(copy_params(a->params.get()), a->time_base, config));
    }
    auto store = std::make_shared<PacketStore>(
        std::move(rings), new_video_ring(copy_params(video.params.get()), video.time_base, config));
    // Packets are cloned so the EncodedStream stays usable, and audio stream i fills ring i in the
    // order given.
    for (const auto& p : video.packets) push_packet(store->video, clone_packet(*p));
    for (size_t i = 0; i < audio.size(); ++i) {
        for (const auto& p : audio[i]->packets) push_packet(store->audio[i], clone_packet(*p));
    }
    return store;
}

namespace {

// The decoder drops the skipped samples from the start of its output, across packets.
int64_t presented_start(const std::vector<ProbedPacket>& packets) {
    // A first packet at pts 0 that skips 1024 samples starts presentation at 1024.
    return packets.empty() ? 0 : packets.front().pts + packets.front().skip;
}

}  // namespace

double ProbedStream::start_seconds() const {
    // For example 1024 in a 1/48000 time base is about 0.0213 s.
    return static_cast<double>(presented_start(packets)) * av_q2d(time_base);
}

std::optional<int64_t> next_keyframe_slot(const ProbedStream& video, int fps) {
    // Starting at 1 skips the first packet, so its own key flag is never reported.
    for (size_t i = 1; i < video.packets.size(); ++i) {
        if (video.packets[i].key)
            return std::llround(static_cast<double>(video.packets[i].pts - video.packets[0].pts) *
                                av_q2d(video.time_base) * fps);
    }
    return std::nullopt;
}

double ProbedStream::span_seconds() const {
    if (packets.empty())
        return 0.0;
    const ProbedPacket& last = packets.back();
    // With the last packet at 47104 lasting 1024 and a start of 1024, the span is 47104 time-base
    // units.
    return static_cast<double>(last.pts + last.duration - presented_start(packets)) *
           av_q2d(time_base);
}

ProbedFile probe_file(const std::string& path) {
    ProbedFile out;
    AVFormatContext* ctx = nullptr;
    int r = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        out.error = "avformat_open_input " + std::to_string(r);
        return out;
    }
    // One ProbedStream per stream in index order, so stream_index can index out.streams directly.
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        ProbedStream ps;
        ps.codec = st->codecpar->codec_id;
        ps.tag = st->codecpar->codec_tag;
        ps.time_base = st->time_base;
        ps.sample_rate = st->codecpar->sample_rate;
        ps.channels = st->codecpar->ch_layout.nb_channels;
        out.streams.push_back(ps);
    }
    AVPacket* pkt = av_packet_alloc();
    for (;;) {
        r = av_read_frame(ctx, pkt);
        if (r == AVERROR_EOF)
            break;
        if (r < 0) {
            out.error = "av_read_frame " + std::to_string(r);
            break;
        }
        ProbedPacket probed{pkt->pts,
                            pkt->dts,
                            pkt->duration,
                            (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                            (pkt->flags & AV_PKT_FLAG_DISCARD) != 0,
                            0};
        size_t side_size = 0;
        if (const uint8_t* skip =
                av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &side_size);
            skip && side_size >= 4) {
            // The first four bytes of skip-samples side data are a little-endian count of samples
            // to drop from the start of the packet.
            probed.skip = static_cast<int64_t>(AV_RL32(skip));
        }
        out.streams[static_cast<size_t>(pkt->stream_index)].packets.push_back(probed);
        // The packet is unreferenced each time so it can be reused for the next read.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // A read error breaks out of the loop, so the input is closed on that path too.
    avformat_close_input(&ctx);
    return out;
}

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
}

// Reads `bytes` bytes big-endian: 00 00 00 18 gives 24.
uint64_t be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Calls `visit`(type, payload, payload size) for each box in [data, data + size).
template <typename Visit>
void for_each_box(const uint8_t* data, size_t size, Visit visit) {
    size_t pos = 0;
    while (pos + 8 <= size) {
        uint64_t box = be(data + pos, 4);
        size_t header = 8;
        // A size of 1 means a 64-bit size follows the type, making the header 16 bytes; a size of
        // 0 means the box runs to the end of the range.
        if (box == 1 && pos + 16 <= size) {
            box = be(data + pos + 8, 8);
            header = 16;
        } else if (box == 0) {
            box = size - pos;
        }
        // The walk stops at a size smaller than its header or one running past the range, so
        // truncated data is never read beyond.
        if (box < header || pos + box > size)
            return;
        visit(std::string(reinterpret_cast<const char*>(data + pos + 4), 4), data + pos + header,
              static_cast<size_t>(box) - header);
        pos += static_cast<size_t>(box);
    }
}

// The time scale of an mvhd or mdhd box: after version, flags and the two dates.
uint32_t header_timescale(const uint8_t* p, size_t size) {
    // After the 4 bytes of version and flags, version 1 has two 64-bit dates (16 bytes) and
    // version 0 two 32-bit ones (8), so the time scale sits at offset 20 or 12; a box too short
    // gives 0.
    const size_t at = p[0] == 1 ? 4 + 16 : 4 + 8;
    return at + 4 <= size ? static_cast<uint32_t>(be(p + at, 4)) : 0;
}

}  // namespace

MovieEdits read_edit_lists(const std::string& path) {
    MovieEdits out;
    const std::vector<uint8_t> file = read_file(path);
    for_each_box(
        file.data(), file.size(),
        [&](const std::string& type, const uint8_t* moov, size_t moov_size) {
            // Only moov is opened; every other top-level box, mdat included, is stepped over
            // whole.
            if (type != "moov")
                return;
            for_each_box(moov, moov_size, [&](const std::string& t, const uint8_t* p, size_t n) {
                if (t == "mvhd") {
                    out.timescale = header_timescale(p, n);
                    return;
                }
                if (t != "trak")
                    return;
                // A TrackEdits is pushed for every trak, even one without edts, so tracks follow
                // the trak order of the file.
                TrackEdits track;
                for_each_box(p, n, [&](const std::string& t2, const uint8_t* q, size_t m) {
                    if (t2 == "mdia") {
                        for_each_box(q, m, [&](const std::string& t3, const uint8_t* r, size_t k) {
                            if (t3 == "mdhd")
                                track.timescale = header_timescale(r, k);
                        });
                    }
                    if (t2 != "edts")
                        return;
                    for_each_box(q, m, [&](const std::string& t3, const uint8_t* r, size_t k) {
                        // The elst payload is 4 bytes of version and flags, a 4-byte entry count,
                        // then the entries.
                        if (t3 != "elst" || k < 8)
                            return;
                        const bool wide = r[0] == 1;
                        // Version 1 entries hold a 64-bit duration, a 64-bit media time and a
                        // 4-byte rate (20 bytes); version 0 entries use 32-bit fields (12 bytes).
                        const size_t entry = wide ? 20 : 12;
                        const uint64_t count = be(r + 4, 4);
                        // The count is capped by the bytes present: a version 0 payload of 32
                        // bytes allows at most 2 entries whatever the count says.
                        for (uint64_t e = 0; e < count && 8 + (e + 1) * entry <= k; ++e) {
                            const uint8_t* x = r + 8 + e * entry;
                            EditEntry edit;
                            if (wide) {
                                edit.duration = static_cast<int64_t>(be(x, 8));
                                edit.media_time = static_cast<int64_t>(be(x + 8, 8));
                            } else {
                                edit.duration = static_cast<int64_t>(be(x, 4));
                                // Going through int32_t turns 0xFFFFFFFF into -1, the empty-edit
                                // marker.
                                edit.media_time = static_cast<int32_t>(be(x + 4, 4));
                            }
                            track.edits.push_back(edit);
                        }
                    });
                });
                out.tracks.push_back(track);
            });
        });
    return out;
}

DecodedAudio decode_audio_stream(const std::string& path, int index) {
    DecodedAudio out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        out.error = "avformat_open_input";
        return out;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (index < 0 || static_cast<unsigned>(index) >= ctx->nb_streams) {
        out.error = "no such stream";
        return out;
    }
    const AVStream* st = ctx->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    ff::CodecContextPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), st->codecpar);
    // The packet time base lets the decoder read packet stamps and skip-sample side data in stream
    // units.
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
        out.error = "avcodec_open2";
        return out;
    }
    ff::PacketPtr pkt(av_packet_alloc());
    ff::FramePtr frame(av_frame_alloc());
    bool started = false;
    auto receive = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            if (!started) {
                // The first frame's timestamp is rescaled to 1/48000: 1920 in 1/90000 gives 1024.
                out.first =
                    av_rescale_q(frame->best_effort_timestamp, st->time_base, AVRational{1, 48000});
                started = true;
            }
            // Only plane 0 is read as floats, which is the left channel when the decoder gives
            // planar float frames.
            const auto* left = reinterpret_cast<const float*>(frame->data[0]);
            out.left.insert(out.left.end(), left, left + frame->nb_samples);
        }
    };
    for (;;) {
        const int r = av_read_frame(ctx.get(), pkt.get());
        if (r == AVERROR_EOF)
            break;
        if (r < 0) {
            out.error = "av_read_frame " + std::to_string(r);
            return out;
        }
        // Packets of other streams are not sent but are still unreferenced.
        if (pkt->stream_index == index && avcodec_send_packet(dec.get(), pkt.get()) < 0) {
            out.error = "avcodec_send_packet";
            return out;
        }
        av_packet_unref(pkt.get());
        // Frames are taken after every packet so they do not pile up in the decoder.
        receive();
    }
    // A null packet flushes the decoder, and the last receive collects what it still held.
    avcodec_send_packet(dec.get(), nullptr);
    receive();
    return out;
}

std::vector<std::string> top_level_boxes(const std::string& path) {
    std::vector<std::string> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    std::fseek(f, 0, SEEK_END);
    const long file_size = std::ftell(f);
    // Seeks from box to box instead of loading the file, so only the 8- or 16-byte headers are
    // read.
    long pos = 0;
    while (pos + 8 <= file_size) {
        std::fseek(f, pos, SEEK_SET);
        unsigned char h[16];
        if (std::fread(h, 1, 8, f) != 8)
            break;
        uint64_t size =
            (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
        // The type is recorded before its size is checked, so a malformed last box still appears
        // in the list.
        out.emplace_back(reinterpret_cast<char*>(h + 4), 4);
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8)
                break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        } else if (size == 0) {
            size = static_cast<uint64_t>(file_size - pos);
        }
        // A size under 8, including a bad 64-bit one, stops the walk; without this check pos might
        // never advance.
        if (size < 8)
            break;
        pos += static_cast<long>(size);
    }
    std::fclose(f);
    return out;
}

bool index_before_media(const std::string& path) {
    const std::vector<std::string> boxes = top_level_boxes(path);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    // The first moov and first mdat are compared by position in the list.
    return moov != boxes.end() && mdat != boxes.end() && moov < mdat;
}

std::string fourcc(uint32_t tag) {
    std::string s;
    // codec_tag keeps its first character in the low byte, so taking bytes from least significant
    // up yields the characters in order.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((tag >> (8 * i)) & 0xFF);
    return s;
}

}  // namespace morvish::test
