// Built-in sounds, volume scaling, the sound threads (against stand-in players that record
// what they were given), and notifications without a bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "app/notifications.hpp"
#include "app/sounds.hpp"
#include "base/logging.hpp"
#include "support/log_file.hpp"
#include "support/support.hpp"

using namespace morvish;
using namespace std::chrono_literals;
using morvish::test::FileLogCapture;
using morvish::test::read_file;
using morvish::test::TempDir;
using morvish::test::wait_until;

namespace {

// Reads a little-endian 32-bit field; the top byte is widened to uint32_t before its shift of 24,
// because a byte of 128 or more shifted that far would not fit a signed int.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Little-endian 16-bit read; callers keep at + 1 inside the vector, since operator[] does not
// check the index.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Reinterprets the two bytes as a signed PCM sample, so the bytes FD FF read as -3 rather than
// 65533.
int16_t sample_at(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<int16_t>(u16_at(b, at));
}
// Four raw bytes from `at`, compared against chunk ids such as "RIFF", "fmt " and "data".
std::string tag_at(const std::vector<uint8_t>& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// A small WAV: RIFF header, a 16-byte fmt chunk, a data chunk.
std::vector<uint8_t> make_wav(uint16_t format, uint16_t bits, const std::vector<int16_t>& samples,
                              bool odd_tail = false) {
    std::vector<uint8_t> b;
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
    };
    auto u16 = [&](uint16_t v) {
        b.push_back(v & 0xff);
        b.push_back(v >> 8);
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
    };
    tag("RIFF");
    // The RIFF size counts everything after its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk
    // and 8 for the data header make 36, plus two bytes a sample; the odd tail byte is left out.
    u32(36 + static_cast<uint32_t>(samples.size()) * 2);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    // Only the format tag and the bit depth vary; channels, rate, byte rate and block size stay
    // those of 16-bit mono at 8000 Hz, so a header can claim 8 bits or format 3 while holding
    // 16-bit data.
    u16(format);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(bits);
    tag("data");
    // The data length is always two bytes a sample, whatever `bits` says.
    u32(static_cast<uint32_t>(samples.size()) * 2);
    for (int16_t s : samples) u16(static_cast<uint16_t>(s));
    // The tail byte lies past the declared data, giving the file an odd length and leaving one
    // byte that cannot form a whole sample.
    if (odd_tail)
        b.push_back(0x7f);
    return b;
}

}  // namespace

TEST(BuiltInSounds, FormatsSizesAndLevels) {
    struct Expect {
        const char* name;
        const std::vector<uint8_t>& wav;
        size_t bytes, data_at;
        uint16_t channels;
        uint32_t rate;
        int peak;
    };
    // data_at is 36 when only a fmt chunk comes first; the bonus sound's 70 adds a LIST chunk of 8
    // header bytes and 26 body bytes.
    const Expect sounds[] = {
        {"saved", saved_sound(), 10628, 36, 1, 22050, 25599},
        {"bonus", bonus_sound(), 141198, 70, 2, 44100, 10362},
    };
    for (const auto& s : sounds) {
        SCOPED_TRACE(s.name);
        const auto& b = s.wav;
        ASSERT_EQ(b.size(), s.bytes);
        EXPECT_EQ(tag_at(b, 0), "RIFF");
        // The RIFF size is the file size minus its 8-byte header, e.g. 10628 - 8 = 10620 for the
        // saved sound.
        EXPECT_EQ(u32_at(b, 4), s.bytes - 8);
        EXPECT_EQ(tag_at(b, 8), "WAVE");
        EXPECT_EQ(tag_at(b, 12), "fmt ");
        EXPECT_EQ(u32_at(b, 16), 16u);
        EXPECT_EQ(u16_at(b, 20), 1);  // PCM
        EXPECT_EQ(u16_at(b, 22), s.channels);
        EXPECT_EQ(u32_at(b, 24), s.rate);
        // Byte rate is rate times channels times two bytes, e.g. 44100 * 2 * 2 = 176400 for the
        // bonus sound.
        EXPECT_EQ(u32_at(b, 28), s.rate * s.channels * 2);
        EXPECT_EQ(u16_at(b, 32), s.channels * 2);
        EXPECT_EQ(u16_at(b, 34), 16);
        EXPECT_EQ(tag_at(b, s.data_at), "data");
        // The data chunk runs to the end of the file: for the saved sound 10628 - 36 - 8 = 10584
        // bytes, that is 5292 mono samples.
        EXPECT_EQ(u32_at(b, s.data_at + 4), s.bytes - s.data_at - 8);
        int peak = 0;
        // Stereo samples are interleaved, so this peak covers both channels together.
        for (size_t at = s.data_at + 8; at < b.size(); at += 2) {
            peak = std::max(peak, std::abs(static_cast<int>(sample_at(b, at))));
        }
        EXPECT_EQ(peak, s.peak);
    }

    // The saved sound fills about the first half and is silent after it.
    const auto& saved = saved_sound();
    size_t last_sound = 0;
    // 5292 is the saved sound's sample count; its samples start at 44, past the 36-byte header and
    // the 8-byte data header.
    for (size_t i = 0; i < 5292; ++i) {
        if (sample_at(saved, 44 + 2 * i) != 0)
            last_sound = i;
    }
    // Integer division makes the window samples 2117 to 3174: the last non-zero sample must fall
    // between 40 and 60 percent of the sound.
    EXPECT_GT(last_sound, 5292u * 2 / 5);
    EXPECT_LT(last_sound, 5292u * 3 / 5);

    // The bonus sound carries an INFO list with a software name, and its channels differ.
    const auto& bonus = bonus_sound();
    EXPECT_EQ(tag_at(bonus, 36), "LIST");
    // 26 = 4 for "INFO" + 8 for the ISFT header + 14 for its text.
    EXPECT_EQ(u32_at(bonus, 40), 26u);
    EXPECT_EQ(tag_at(bonus, 44), "INFO");
    EXPECT_EQ(tag_at(bonus, 48), "ISFT");
    EXPECT_EQ(u32_at(bonus, 52), 14u);
    size_t differing = 0;
    // Samples start at 78, past the data header at 70; each 4-byte step is one frame, left at `at`
    // and right at `at + 2`.
    for (size_t at = 78; at < bonus.size(); at += 4) {
        if (sample_at(bonus, at) != sample_at(bonus, at + 2))
            ++differing;
    }
    // (141198 - 78) / 4 = 35280 frames, so more than half of them must differ between the
    // channels.
    EXPECT_GT(differing, 35280u / 2);
}

TEST(ScaleWavVolume, SamplesOf16BitPcmOnly) {
    const std::vector<int16_t> samples{25599, -3, -25599, 32767, -32768, 1, 0};
    auto pcm = make_wav(1, 16, samples, true);
    // make_wav always writes a 44-byte header, so the samples begin there.
    const size_t data = 44;

    auto quiet = scale_wav_volume(pcm, 15);
    ASSERT_EQ(quiet.size(), pcm.size());
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + data, quiet.begin()));
    // Scaling truncates toward zero: 25599 * 15 / 100 = 3839.85 gives 3839, -3 gives 0, 32767
    // gives 4915 and -32768 gives -4915.
    const std::vector<int16_t> at15{3839, 0, -3839, 4915, -4915, 0, 0};
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(sample_at(quiet, data + 2 * i), at15[i]);
    EXPECT_EQ(quiet.back(), 0x7f);  // a last odd byte is no sample

    // At volume 0 the header stays and every sample byte becomes zero; end() - 1 leaves out the
    // tail byte checked above.
    auto silent = scale_wav_volume(pcm, 0);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + data, silent.begin()));
    EXPECT_TRUE(
        std::all_of(silent.begin() + data, silent.end() - 1, [](uint8_t v) { return v == 0; }));

    // Volumes of 100 and above, up to one near the uint32_t limit, give bytes equal to the input.
    for (uint32_t v : {100u, 200u, 4000000000u}) EXPECT_EQ(scale_wav_volume(pcm, v), pcm) << v;

    // Anything else comes back as it was.
    std::vector<uint8_t> no_fmt = pcm;
    // Index 14 is the third character of the "fmt " id at 12 to 15.
    no_fmt.at(14) = 'x';  // "fmx "
    std::vector<uint8_t> no_data = pcm;
    // Index 39 is the last character of the "data" id at 36 to 39.
    no_data.at(39) = '_';                                          // "dat_"
    std::vector<uint8_t> cut_data(pcm.begin(), pcm.begin() + 42);  // "data" and 2 more bytes
    // In order: an 8-bit header, format tag 3, a broken fmt id, a broken data id, a data length
    // cut short, three bytes, and an empty vector; each must come back byte for byte at volume 15.
    const std::vector<std::vector<uint8_t>> unchanged{
        make_wav(1, 8, samples),
        make_wav(3, 16, samples),
        no_fmt,
        no_data,
        cut_data,
        {'R', 'I', 'F'},
        {},
    };
    for (size_t i = 0; i < unchanged.size(); ++i) {
        EXPECT_EQ(scale_wav_volume(unchanged[i], 15), unchanged[i]) << "case " << i;
    }

    // The built-in sounds are never changed by scaling.
    auto before = saved_sound();
    (void)scale_wav_volume(saved_sound(), 0);
    // `before` is a copy made first, so equality shows that scaling the built-in sound at volume 0
    // left its bytes as they were.
    EXPECT_EQ(saved_sound(), before);
}

namespace {

// The environment is set once, before any thread exists: sound threads read it whenever they
// start a player. Players come only from this folder; no bus is reachable.
const std::string& player_folder() {
    // Created on the first call and kept until the program ends, so every caller gets the same
    // folder.
    static TempDir dir;
    return dir.path();
}
// Runs during static initialisation, before main starts any thread; PATH holds only the player
// folder, so pw-play is found only while a test has installed it, and the bus address names a path
// that does not exist.
const bool environment_set = [] {
    setenv("PATH", player_folder().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    return true;
}();

// A stand-in for pw-play that keeps what it was given, one set of files per run.
class FakePlayer : public ::testing::Test {
  protected:
    // Removing the script after each test lets the missing-player test find no pw-play whatever
    // order the tests run in.
    void TearDown() override { std::filesystem::remove(player_folder() + "/pw-play"); }
    void install(const std::string& body) {
        std::string script = player_folder() + "/pw-play";
        // Every script starts by setting `out` to this test's own runs folder, so runs of
        // different tests never mix.
        morvish::test::write_script(script, "out=" + runs.path() + "\n" + body);
    }
    // Runs that reached their .done mark; their names are nanosecond timestamps of equal length,
    // so sorting puts them in the order they started.
    std::vector<std::string> finished() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(runs.path())) {
            if (e.path().extension() == ".done")
                names.push_back(e.path().stem().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The bytes a run read from its standard input.
    std::vector<uint8_t> played(const std::string& run) const {
        std::string s = read_file(runs.file(run + ".wav"));
        return {s.begin(), s.end()};
    }
    // Leaves time for any further run to appear, so the later count shows that no extra run
    // happened.
    void settle() const { std::this_thread::sleep_for(600ms); }

    FileLogCapture log;
    TempDir runs;
};

// Each run: its arguments, its whole input, a pause, then the mark that it has ended.
std::string recording_player(const char* pause = "0") {
    // .started is touched before the input is read, so a test can tell that a run has begun while
    // `cat` still waits for the writer to close the pipe.
    return std::string(
               "n=$(date +%s%N)\n"
               "echo \"$@\" > $out/$n.args\n"
               "touch $out/$n.started\n"
               "cat > $out/$n.wav\n"
               "sleep ") +
           pause + "\ntouch $out/$n.done\n";
}

}  // namespace

TEST_F(FakePlayer, PlaysScaledSoundsInOrderThroughStandardInput) {
    install(recording_player());
    // With true as its second argument one call gives two runs: the saved sound, then the bonus
    // sound, both scaled to volume 15.
    play_sound(15, true);
    ASSERT_TRUE(wait_until([&] { return finished().size() == 2; }, 10s));
    settle();
    auto runs_done = finished();
    ASSERT_EQ(runs_done.size(), 2u);
    EXPECT_EQ(played(runs_done[0]), scale_wav_volume(saved_sound(), 15));
    EXPECT_EQ(played(runs_done[1]), scale_wav_volume(bonus_sound(), 15));
    // The player gets only /dev/stdin as its argument, so the sound reaches it through the pipe
    // and not through a file.
    EXPECT_EQ(read_file(runs.file(runs_done[0] + ".args")), "/dev/stdin\n");
    // No log line containing "sound: " means neither run produced a warning.
    EXPECT_EQ(log.count("sound: "), 0u);
}

TEST_F(FakePlayer, NewerSoundSilencesTheOlderOnesBonus) {
    // Each run waits 0.4 s after reading its input before marking itself done, which keeps the
    // first run busy while the second call arrives.
    install(recording_player("0.4"));
    play_sound(15, true);
    // The first thread is inside its saved sound when the second confirmation comes.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& e : std::filesystem::directory_iterator(runs.path()))
                if (e.path().extension() == ".started")
                    return true;
            return false;
        },
        10s));
    // Volume 100 passes the saved sound through unscaled, so its size matches the built-in sound.
    play_sound(100, false);
    ASSERT_TRUE(wait_until([&] { return finished().size() >= 2; }, 10s));
    settle();
    auto runs_done = finished();
    // Exactly two runs, both of the saved sound's length: the bonus sound of the first call never
    // reached a player.
    ASSERT_EQ(runs_done.size(), 2u);
    EXPECT_EQ(played(runs_done[0]).size(), saved_sound().size());
    EXPECT_EQ(played(runs_done[1]).size(), saved_sound().size());
}

TEST_F(FakePlayer, MissingPlayerIsAWarningPerSound) {
    play_sound(15, true);  // no pw-play on PATH at all
    // One warning for each of the two sounds, carrying the system error text of the failed start.
    ASSERT_TRUE(wait_until([&] { return log.count("[WARN] sound: ") == 2; }, 10s));
    EXPECT_EQ(log.count("[WARN] sound: pw-play: No such file or directory\n"), 2u);
}

TEST_F(FakePlayer, PlayerQuittingEarlyFailsTheWriteNotTheProcess) {
    // Reads nothing; the bonus sound is larger than a pipe holds.
    install("touch $out/$(date +%s%N).done\nexit 0\n");
    play_sound(15, true);
    // Both runs end at once, because the script marks itself done without reading anything.
    ASSERT_TRUE(wait_until([&] { return finished().size() == 2; }, 10s));
    // The test process goes on running, so the closed pipe shows up only as a logged write
    // failure.
    ASSERT_TRUE(wait_until(
        [&] { return log.count("[WARN] sound: write to pw-play: Broken pipe\n") >= 1; }, 5s))
        << log.text();
}

TEST(Notifications, WithoutABusAWarningEach) {
    FileLogCapture log;
    auto start = std::chrono::steady_clock::now();
    notify_user("Recording has stopped", "Open morvish.log for the cause.");
    notify_user("Clip saved (3 s, 1 MB)", "c.mp4", "/tmp");
    // Both calls return within 100 ms, so neither waits on the unreachable bus.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    // Waits up to 5 s for the notifications in flight, so both warnings are in the log before they
    // are counted.
    ASSERT_TRUE(wait_for_notifications(5s));
    EXPECT_EQ(log.count("[WARN] notification: "), 2u) << log.text();
}

TEST(Notifications, BodyMarkupEscapes) {
    // Only &, < and > become entities; parentheses and other text stay as they are.
    EXPECT_EQ(escape_body_markup("a & b <c> d.mp4"), "a &amp; b &lt;c&gt; d.mp4");
    EXPECT_EQ(escape_body_markup("plain (2).mp4"), "plain (2).mp4");
}
