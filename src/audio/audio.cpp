/*
 * Turns captured audio into encoded packets. SampleQueue is a growable ring of float samples. The
 * helpers build the sources (system audio, microphone), each with its shared ring, and group them
 * into tracks, each with an AAC encoder of its own. The mix thread wakes on its clock, works out
 * how many frames should exist by now, and mixes and encodes whole encoder frames of every track
 * into the packet store until the stop flag is set. A failure is left in the failure slot with the
 * prefix "audio: ".
 */
#include "audio/audio.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <pthread.h>
#include <time.h>

#include "audio/mix.hpp"
#include "logging.hpp"
#include "save.hpp"
#include "video.hpp"

namespace morvish {

// Capacity stays a power of two and at least 4096, so mask_ can wrap indices. The contents are
// copied out in order, which is why head_ restarts at 0. For example, a total of 5000 gives 8192.
void SampleQueue::reserve_for(size_t total) {
    if (total <= buf_.size())
        return;
    std::vector<float> grown(std::bit_ceil(std::max<size_t>(total, 4096)));
    for_each_span(size_, [&, at = size_t{0}](const float* p, size_t n) mutable {
        std::memcpy(grown.data() + at, p, n * sizeof(float));
        at += n;
    });
    buf_ = std::move(grown);
    mask_ = buf_.size() - 1;
    head_ = 0;
}

void SampleQueue::push_back(std::span<const float> samples) {
    if (samples.empty())
        return;
    reserve_for(size_ + samples.size());
    // With capacity 4096, head_ 4000 and size_ 90, the tail is 4090. Pushing 10 samples writes 6
    // there and the other 4 from index 0.
    size_t tail = (head_ + size_) & mask_;
    size_t first = std::min(samples.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, samples.data(), first * sizeof(float));
    std::memcpy(buf_.data(), samples.data() + first, (samples.size() - first) * sizeof(float));
    size_ += samples.size();
}

void SampleQueue::push_zeros(size_t n) {
    if (n == 0)
        return;
    reserve_for(size_ + n);
    size_t tail = (head_ + size_) & mask_;
    size_t first = std::min(n, buf_.size() - tail);
    std::memset(buf_.data() + tail, 0, first * sizeof(float));
    std::memset(buf_.data(), 0, (n - first) * sizeof(float));
    size_ += n;
}

void SampleQueue::pop_front(size_t n) {
    // Popping as many samples as are held, or more, empties the queue instead of moving head_ past
    // the tail.
    if (n >= size_) {
        clear();
        return;
    }
    head_ = (head_ + n) & mask_;
    size_ -= n;
}

std::vector<float> SampleQueue::to_vector() const {
    std::vector<float> out;
    out.reserve(size_);
    for_each_span(size_, [&](const float* p, size_t n) { out.insert(out.end(), p, p + n); });
    return out;
}

SharedSourceRing new_source_ring(float gain) {
    auto ring = std::make_shared<LockedSourceRing>();
    ring->ring.gain = gain;
    return ring;
}

float mic_gain(float db) {
    // Converts decibels to an amplitude factor: 0 dB gives 1, -20 dB gives 0.1, and 6 dB about 2.
    return std::pow(10.0f, db / 20.0f);
}

int64_t frame_index(int64_t instant, int64_t audio_start) {
    // Multiplies before dividing, so the integer division loses less than one frame; the result
    // truncates toward zero.
    return (instant - audio_start) * kAudioRate / kTicksPerSecond;
}

int64_t frames_to_ticks(int64_t frames) {
    return frames * kTicksPerSecond / kAudioRate;
}

std::vector<AudioSource> make_audio_sources(const Audio& audio) {
    std::vector<AudioSource> sources;
    if (audio.system)
        sources.push_back({SourceKind::system(), new_source_ring(1.0f)});
    if (audio.mic) {
        sources.push_back({SourceKind::microphone(audio.mic_device, audio.mic_noise_reduction),
                           new_source_ring(mic_gain(audio.mic_gain_db))});
    }
    return sources;
}

// Mixed puts all sources in one track, so three sources give {{0,1,2}}. Otherwise each source gets
// its own track: {{0},{1},{2}}. Zero sources give no tracks.
std::vector<std::vector<size_t>> track_layout(size_t source_count, Tracks tracks) {
    std::vector<std::vector<size_t>> layout;
    if (source_count == 0)
        return layout;
    if (tracks == Tracks::Mixed) {
        layout.emplace_back();
        for (size_t i = 0; i < source_count; ++i) layout.back().push_back(i);
    } else {
        for (size_t i = 0; i < source_count; ++i) layout.push_back({i});
    }
    return layout;
}

Result<std::vector<AudioTrack>> make_audio_tracks(const std::vector<AudioSource>& sources,
                                                  const Audio& audio) {
    std::vector<AudioTrack> tracks;
    for (const auto& indices : track_layout(sources.size(), audio.tracks)) {
        AudioTrack track;
        for (size_t i : indices) track.sources.push_back(sources[i].ring);
        // The first encoder that fails to open ends the whole call with its error.
        track.encoder = TRY(ff::open_aac_encoder(audio.bitrate_kbit * 1000));
        tracks.push_back(std::move(track));
    }
    return tracks;
}

const MixClock& real_mix_clock() {
    static const MixClock clock{monotonic_ticks, [] {
                                    timespec ts{0, 20'000'000};
                                    nanosleep(&ts, nullptr);
                                }};
    return clock;
}

namespace {

Status run_audio_mix(std::vector<AudioTrack>& tracks, const std::shared_ptr<PacketStore>& store,
                     const std::atomic<bool>& stop, int64_t audio_start, const MixClock& clock) {
    // Every track is mixed in blocks of the first encoder's frame size, so tracks must not be
    // empty; audio_mix_thread checks this. The block holds two samples per frame.
    const int64_t frame_size = tracks.front().encoder.frame_size();
    std::vector<float> block(size_t(2 * frame_size));
    std::vector<ff::PacketSink> sinks;
    // Only tracks that have a place in the store are encoded.
    for (size_t i = 0; i < std::min(tracks.size(), store->audio.size()); ++i) {
        sinks.push_back(audio_packet_sink(store, i));
    }
    int64_t pos = 0;
    while (!stop.load()) {
        clock.sleep();
        // pos and target count frames from audio_start. The target stays kMixLagFrames short of
        // the current instant.
        const int64_t target = frame_index(clock.now(), audio_start) - kMixLagFrames;
        // After a stall of kMixSkipFrames or more, the gap is dropped rather than encoded in a
        // burst. The warning's seconds are truncated.
        if (target - pos >= kMixSkipFrames) {
            LOG_WARN("morvish::audio", "audio: {} s skipped", (target - pos) / kAudioRate);
            pos = target;
        }
        // Only whole encoder frames are mixed; a remainder shorter than frame_size waits for the
        // next wake-up. Every track encodes the same position in each pass.
        for (; pos + frame_size <= target; pos += frame_size) {
            for (size_t i = 0; i < sinks.size(); ++i) {
                mix_block(tracks[i].sources, pos, block);
                TRY(ff::encode_audio(tracks[i].encoder, pos, block, sinks[i]));
            }
        }
    }
    return {};
}

}  // namespace

void audio_mix_thread(std::vector<AudioTrack> tracks, std::shared_ptr<PacketStore> store,
                      StopFlag stop, std::shared_ptr<FailureSlot> failure, int64_t audio_start,
                      const MixClock& clock) {
    pthread_setname_np(pthread_self(), "audio mix");
    // With no tracks there is nothing to mix, and run_audio_mix takes its frame size from the
    // first track.
    if (tracks.empty())
        return;
    Status outcome = run_audio_mix(tracks, store, *stop, audio_start, clock);
    if (!outcome)
        failure->set("audio: " + outcome.error().to_string());
}

}  // namespace morvish
