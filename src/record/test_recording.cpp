/*
 * Records the screen for a fixed time straight into one MP4. record_mode opens the GPU, capture,
 * filter graph and encoder, then start_record_timer raises a shared stop flag after the given
 * seconds on a detached thread. record_frames paces and encodes until that flag is up and keeps
 * every packet in memory. write_recording then muxes the packets from the first one's pts, and
 * record_summary prints one line.
 */
#include "record/test_recording.hpp"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "media/mp4_writer.hpp"
#include "record/filter_graph.hpp"

namespace morvish {

void record_timer(StopFlag stop, uint64_t seconds) {
    // A duration beyond time_t is as good as forever.
    timespec ts{};
    // Clamping keeps a huge seconds value from wrapping into a negative or small time_t.
    ts.tv_sec = static_cast<time_t>(
        std::min<uint64_t>(seconds, static_cast<uint64_t>(std::numeric_limits<time_t>::max())));
    // nanosleep writes the time still left back into ts, so after a signal the loop sleeps only
    // the rest. Any other error ends the wait, and the flag is raised at once.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    stop->store(true);
    stop.reset();
}

void start_record_timer(StopFlag stop, uint64_t seconds) {
    try {
        // The thread holds its own share of the flag, so the flag stays valid after record_mode
        // releases its share.
        std::thread(record_timer, std::move(stop), seconds).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void collect_packet(std::vector<ff::PacketPtr>& packets, ff::PacketPtr packet) {
    try {
        // When the vector cannot grow, this packet is lost and collecting goes on.
        packets.push_back(std::move(packet));
    } catch (const std::bad_alloc&) {
        // The packet is freed with its owner here.
    }
}

Status write_recording(const std::string& path, const ff::EncoderParameters& params,
                       const std::vector<ff::PacketPtr>& packets) {
    const ff::StreamDescription stream{params.parameters.get(), params.time_base};
    ff::Mp4Writer writer = TRY(ff::open_mp4(path, std::span(&stream, 1)));
    // The first packet's pts is the zero point: pts 7, 8, 9 are written as 0, 1, 2. With no
    // packets the offset is 0 and the file gets no packets.
    const int64_t offset = packets.empty() ? 0 : packets.front()->pts;
    for (const ff::PacketPtr& packet : packets) {
        // On failure the writer closes the file without a trailer; it stays on disk.
        TRY(ff::write_packet(writer, 0, *packet, offset));
    }
    return ff::finish_mp4(std::move(writer));
}

std::string record_summary(const std::string& encoder, const std::vector<ff::PacketPtr>& packets,
                           const std::string& path) {
    int64_t bytes = 0;
    for (const ff::PacketPtr& packet : packets) bytes += static_cast<int64_t>(packet->size);
    return fmt::format("{}: {} frames, {} skipped, {} bytes -> {}\n", encoder, packets.size(),
                       skipped_frames(packets), bytes, path);
}

Status record_frames(const FrameSource& source, ff::VideoEncoder& encoder,
                     const ff::EncoderParameters& params, const std::atomic<bool>& stop,
                     const std::string& path, std::FILE* out, const PaceClock& clock) {
    // The whole recording stays in memory until it is written.
    std::vector<ff::PacketPtr> packets;
    // The sink holds the vector by reference; both live until record_frames returns.
    const ff::PacketSink sink = [&packets](ff::PacketPtr p) {
        collect_packet(packets, std::move(p));
    };
    const int64_t start = clock.now();
    TRY(pace_frames(source, encoder, kRecordFps, start, stop, sink, clock));
    // A pacing failure returns above, so then no file is written and no summary is printed.
    TRY(write_recording(path, params, packets));
    std::fputs(record_summary(encoder.name, packets, path).c_str(), out);
    std::fflush(out);
    return {};
}

Status record_mode(Codec codec, uint64_t seconds, const std::string& file) {
    // Released in reverse: parameters, encoder, graph, capture, GPU.
    GpuDevice gpu = TRY(open_gpu());
    ScreenCapture capture = TRY(start_screen_cast(true));
    const OutputSize size = record_output_size(capture.format);
    FilterGraph graph = TRY(build_filter_graph(gpu, capture.format, size.width, size.height));
    const ff::EncoderSettings settings{kRecordBitRate, size.width, size.height, kRecordFps};
    ff::VideoEncoder encoder = TRY(open_encoder_on_graph(graph, settings, codec));
    ff::EncoderParameters params = TRY(ff::codec_parameters_from_encoder(encoder.context.get()));
    std::fputs(
        fmt::format("{}x{} on {}, {}\n", size.width, size.height, gpu.path, encoder.name).c_str(),
        stdout);
    std::fflush(stdout);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    start_record_timer(stop, seconds);
    // The source borrows capture and graph; both are locals of record_mode that outlive
    // record_frames.
    const FrameSource source = [&capture, &graph] { return next_frame(capture, graph); };
    Status result = record_frames(source, encoder, params, *stop, file, stdout);
    stop.reset();
    return result;
}

}  // namespace morvish
