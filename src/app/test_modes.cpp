/*
 * Runs the command-line test modes. The clip test loads a configuration, runs a recorder for a set
 * time, can play a sound after one second, and then writes what the recorder's packet store holds
 * as a clip. The sound test plays one sound and sleeps long enough for its detached thread to
 * finish.
 */
#include "app/test_modes.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "app/entry.hpp"
#include "app/sounds.hpp"
#include "base/logging.hpp"
#include "config/config.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::app";

// Sleeps for a number of seconds that may exceed what one sleep call takes.
void sleep_seconds(uint64_t seconds) {
    // Each sleep is capped at a day: 200,000 s runs as 86,400, 86,400 and 27,200.
    constexpr uint64_t kDay = 86400;
    while (seconds > 0) {
        uint64_t step = std::min(seconds, kDay);
        std::this_thread::sleep_for(std::chrono::seconds(step));
        seconds -= step;
    }
}

}  // namespace

Status clip_test_with(const std::vector<std::string>& words, const RecorderStart& start_recorder) {
    // words[2] gives the seconds, 15 when absent; config_path_arg takes the path from index 3, and
    // words[4] "sound" asks for the sound.
    uint64_t seconds = TRY(parse_integer_word(words.size() > 2 ? words[2] : "15"));
    std::string path = config_path_arg(words, 3);
    bool sound = words.size() > 4 && words[4] == "sound";

    LoadedConfig loaded = load_config(path);
    for (const auto& warning : loaded.warnings) LOG_WARN(kTarget, "configuration: {}", warning);
    const Config& config = loaded.config;

    std::unique_ptr<Recording> recorder = TRY(start_recorder(config, nullptr));
    if (sound) {
        // The sound comes one second in, and that second is added to the recording time, so the
        // recorder runs for seconds + 1 in all.
        sleep_seconds(1);
        play_sound(config.notify.volume, false);
    }
    sleep_seconds(seconds);
    if (std::optional<std::string> failure = recorder->failure())
        LOG_ERROR(kTarget, "{}", *failure);

    std::string clip =
        clip_file_name(output_dir(config), config.output.filename, std::time(nullptr));
    std::shared_ptr<PacketStore> store = recorder->store();
    Result<double> written = write_clip(*store, clip, false, 0);
    if (!written) {
        // The recorder ends before the error is returned, as it does on the success path.
        recorder.reset();
        return std::move(written).error();
    }
    LOG_INFO(kTarget, "saved {:.2f} s, backlog {} bytes, {}", *written, stored_bytes(*store), clip);
    recorder.reset();
    return {};
}

Status clip_test(const std::vector<std::string>& words) {
    return clip_test_with(words, pipeline_recorder_start());
}

Status sound_test(const std::vector<std::string>& words) {
    bool bonus = words.size() > 2 && words[2] == "bonus";
    play_sound(15, bonus);
    // Four seconds cover the 0.24 s saved sound and the 0.8 s bonus, so the thread has time to
    // play before this returns.
    sleep_seconds(4);
    return {};
}

}  // namespace morvish
