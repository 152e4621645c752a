/*
 * Synthesises the two confirmation sounds as 16-bit PCM WAV bytes, builds each one once on first
 * use, and plays them away from the caller's thread. play_sound takes a new number from
 * sound_generation and starts a detached thread. That thread plays the saved sound and, when
 * asked, the bonus sound, and before each one it checks that no newer request has taken the
 * counter. Each play copies the WAV with its samples scaled to the volume, pipes the copy into a
 * pw-play child and waits for that child to exit.
 */
#include "app/sounds.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string_view>

#include "app/desktop_tools.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/no_destructor.hpp"

namespace morvish {

std::atomic<uint64_t> sound_generation{0};

namespace {

constexpr const char* kTarget = "morvish::notify::linux";
constexpr double kPi = 3.14159265358979323846;

// Writes little-endian fields into a buffer sized up front; growing a byte vector field by
// field trips GCC 12's -O3 overflow check with a false alarm.
class ByteWriter {
  public:
    // Every later write indexes out_ at at_, so `size` must be the exact total of all the fields
    // written.
    explicit ByteWriter(size_t size) : out_(size) {}
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void tag(std::string_view t) {
        std::memcpy(out_.data() + at_, t.data(), t.size());
        at_ += t.size();
    }
    std::vector<uint8_t> take() && { return std::move(out_); }

  private:
    // Lowest byte first: put(0x1234, 2) writes 0x34 and then 0x12.
    void put(uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out_[at_++] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::vector<uint8_t> out_;
    size_t at_ = 0;
};

// Interleaved samples scaled so that the loudest one is exactly `peak`.
std::vector<int16_t> normalise(const std::vector<double>& samples, int16_t peak) {
    double loudest = 0;
    for (double s : samples) loudest = std::max(loudest, std::abs(s));
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // The loudest sample lands on plus or minus `peak` and the rest keep their proportions;
        // lround rounds halves away from zero.
        out[i] = static_cast<int16_t>(std::lround(samples[i] / loudest * peak));
    }
    return out;
}

std::vector<uint8_t> wav_file(uint16_t channels, uint32_t rate, const std::vector<int16_t>& samples,
                              std::string_view software) {
    // The LIST body is "INFO", "ISFT", a 4-byte length and the text, so it is 12 bytes plus the
    // text; an empty name leaves the chunk out.
    uint32_t list_bytes = software.empty() ? 0 : 12 + static_cast<uint32_t>(software.size());
    uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    // Counts everything after the 8-byte RIFF header. For the saved sound, 5,292 samples give
    // 10,584 data bytes and 4 + 24 + 8 + 10,584 = 10,620; the buffer adds those first 8 bytes, for
    // 10,628.
    uint32_t riff = 4 + 8 + 16 + (list_bytes == 0 ? 0 : 8 + list_bytes) + 8 + data_bytes;
    ByteWriter w(8 + size_t(riff));
    w.tag("RIFF");
    w.u32(riff);
    w.tag("WAVE");
    w.tag("fmt ");
    // The fmt body is 16 bytes: format 1, channels, rate, bytes per second, bytes per frame and 16
    // bits; is_pcm16 reads the format at tag offset 8 and the bits at offset 22.
    w.u32(16);
    w.u16(1);
    w.u16(channels);
    w.u32(rate);
    w.u32(rate * channels * 2);
    w.u16(static_cast<uint16_t>(channels * 2));
    w.u16(16);
    if (list_bytes != 0) {
        w.tag("LIST");
        w.u32(list_bytes);
        w.tag("INFO");
        w.tag("ISFT");
        w.u32(static_cast<uint32_t>(software.size()));
        w.tag(software);
    }
    w.tag("data");
    w.u32(data_bytes);
    // Each sample goes out as its two's-complement bit pattern, low byte first.
    for (int16_t s : samples) w.u16(static_cast<uint16_t>(s));
    return std::move(w).take();
}

// A bell-like note: quick attack, exponential decay, a soft octave above.
double bell(double t, double freq, double decay) {
    // Silent before the note's start, so callers start later notes by shifting t.
    if (t < 0)
        return 0;
    // Linear attack over 4 ms, then the level falls by a factor of e every `decay` seconds; the
    // second sine is at twice the frequency with a quarter of the amplitude.
    double attack = std::min(1.0, t / 0.004);
    double env = attack * std::exp(-t / decay);
    return env * (std::sin(2 * kPi * freq * t) + 0.25 * std::sin(4 * kPi * freq * t));
}

// Two rising notes in the first 0.12 s, then silence.
std::vector<uint8_t> make_saved_sound() {
    constexpr uint32_t rate = 22050;
    // 5,292 samples is 0.24 s at 22,050 Hz; the loop stops at 0.12 s, so the second half keeps the
    // vector's initial zeros.
    constexpr size_t count = 5292;
    constexpr double sound_end = 0.12;
    std::vector<double> s(count);
    for (size_t i = 0; i < count; ++i) {
        double t = static_cast<double>(i) / rate;
        if (t >= sound_end)
            break;
        // The second note starts 45 ms after the first, so the two overlap as they decay.
        double v = bell(t, 1046.5, 0.03) + bell(t - 0.045, 1568.0, 0.035);
        // Fade out over the last 20 ms so that the sound ends without a click.
        v *= std::min(1.0, (sound_end - t) / 0.02);
        s[i] = v;
    }
    return wav_file(1, rate, normalise(s, 25599), {});
}

// A rising arpeggio that wanders from the left to the right.
std::vector<uint8_t> make_bonus_sound() {
    constexpr uint32_t rate = 44100;
    // 35,280 frames is 0.8 s at 44,100 Hz; s holds them interleaved, left then right.
    constexpr size_t frames = 35280;
    constexpr double length = 0.8;
    const double notes[] = {523.25, 659.26, 783.99, 1046.5};
    std::vector<double> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / rate;
        double left = 0, right = 0;
        for (int n = 0; n < 4; ++n) {
            // Notes start 0.12 s apart. Pans of 0.125, 0.375, 0.625 and 0.875 with cosine and sine
            // gains keep left² + right² the same for every note; the first note gets about 0.98
            // left and 0.20 right.
            double v = bell(t - 0.12 * n, notes[n], 0.18);
            double pan = (n + 0.5) / 4.0;
            left += v * std::cos(pan * kPi / 2);
            right += v * std::sin(pan * kPi / 2);
        }
        // A linear fade over the last 0.1 s of the 0.8 s.
        double fade = std::min(1.0, (length - t) / 0.1);
        s[2 * i] = left * fade;
        s[2 * i + 1] = right * fade;
    }
    // The name is 14 bytes including its final NUL, so the LIST chunk is 12 + 14 = 26 bytes.
    return wav_file(2, rate, normalise(s, 10362), std::string_view("morvish tones\0", 14));
}

uint16_t read_u16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

size_t find_tag(std::span<const uint8_t> b, std::string_view tag) {
    if (b.size() < tag.size())
        return std::string_view::npos;
    // The first byte offset where the tag appears anywhere in the buffer.
    for (size_t i = 0; i + tag.size() <= b.size(); ++i) {
        if (std::memcmp(b.data() + i, tag.data(), tag.size()) == 0)
            return i;
    }
    return std::string_view::npos;
}

bool is_pcm16(std::span<const uint8_t> wav) {
    size_t fmt = find_tag(wav, "fmt ");
    // The tag plus 24 bytes must fit, so that the bits field at offset 22 can be read.
    if (fmt == std::string_view::npos || fmt + 24 > wav.size())
        return false;
    return read_u16(wav, fmt + 8) == 1 && read_u16(wav, fmt + 22) == 16;
}

struct SoundJob {
    uint64_t generation;
    uint32_t volume;
    bool bonus;
};

Status play_wav(std::span<const uint8_t> wav) {
    int fds[2];
    // O_CLOEXEC keeps both ends from being inherited across exec by other children.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return os_error(errno).context("pw-play has no input");
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // pw-play reads "-" as headerless 48 kHz stereo samples; a path makes it decode the WAV.
    auto child = spawn_program({"pw-play", "/dev/stdin"}, read_end.get());
    // The parent drops its read end so that once pw-play exits no reader is left and a write fails
    // instead of waiting on a full pipe.
    read_end.reset();
    if (!child.ok())
        return std::move(child).error().context("pw-play");
    Status written;
    if (int err = write_all(write_end.get(), wav.data(), wav.size()))
        written = os_error(err).context("write to pw-play");
    // Closing the pipe is the end of the player's input.
    write_end.reset();
    int status = 0;
    // Retries on EINTR. A failed write is still reported ahead of a wait failure, and the child's
    // exit status is not examined.
    while (::waitpid(*child, &status, 0) < 0) {
        if (errno == EINTR)
            continue;
        if (!written.ok())
            return written;
        return os_error(errno).context("wait for pw-play");
    }
    return written;
}

void sound_thread(SoundJob job) {
    // A player that quits early must fail the write here, never end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Blocking SIGPIPE in this thread alone turns a write to a closed pipe into an EPIPE error
    // from write_all.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    const std::vector<uint8_t>* sounds[] = {&saved_sound(), &bonus_sound()};
    for (int i = 0; i < (job.bonus ? 2 : 1); ++i) {
        // Checked before each sound, not during one: a newer request stops the bonus from
        // following, but a sound already started plays to its end.
        if (sound_generation.load() != job.generation)
            return;
        Status r = play_wav(scale_wav_volume(*sounds[i], job.volume));
        if (!r.ok())
            LOG_WARN(kTarget, "sound: {}", r.error().to_string());
    }
}

}  // namespace

// Built on the first call; C++ runs a function-local static's initialiser once, even when several
// threads call at the same time.
const std::vector<uint8_t>& saved_sound() {
    static const NoDestructor<std::vector<uint8_t>> wav(make_saved_sound());
    return *wav;
}

const std::vector<uint8_t>& bonus_sound() {
    static const NoDestructor<std::vector<uint8_t>> wav(make_bonus_sound());
    return *wav;
}

std::vector<uint8_t> scale_wav_volume(std::span<const uint8_t> wav, uint32_t volume) {
    std::vector<uint8_t> out(wav.begin(), wav.end());
    // A file that is too short or is not 16-bit PCM comes back as the plain copy.
    if (out.size() < 4 || !is_pcm16(wav))
        return out;
    size_t data = find_tag(wav, "data");
    if (data == std::string_view::npos || data + 8 > wav.size())
        return out;
    // Volumes above 100 play at full level.
    int32_t v = static_cast<int32_t>(std::min<uint32_t>(volume, 100));
    // Every 2-byte word from the data chunk's header to the end of the file is scaled, read from
    // the untouched input.
    for (size_t at = data + 8; at + 2 <= out.size(); at += 2) {
        int32_t s = static_cast<int16_t>(read_u16(wav, at));
        // Division truncates toward zero: sample -32,768 at volume 50 becomes -16,384, and sample
        // 3 at volume 50 becomes 1.
        auto scaled = static_cast<uint16_t>(static_cast<int16_t>(s * v / 100));
        out[at] = static_cast<uint8_t>(scaled);
        out[at + 1] = static_cast<uint8_t>(scaled >> 8);
    }
    return out;
}

void play_sound(uint32_t volume, bool bonus) {
    // fetch_add returns the old value, so +1 is the number the counter now holds; the thread goes
    // on only while that stays the latest.
    SoundJob job{sound_generation.fetch_add(1) + 1, volume, bonus};
    spawn_detached([job] { sound_thread(job); });
}

void play_confirmation_sound(uint32_t volume) {
    // One generator per thread, seeded on first use from six random_device draws.
    thread_local std::mt19937_64 rng = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    // 5 of the 100 residues pick the bonus, about one call in twenty.
    play_sound(volume, rng() % 100 < 5);
}

}  // namespace morvish
