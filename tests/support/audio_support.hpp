#pragma once
// Helpers of the audio tests: a log recorder, a PipeWire client that makes test nodes and
// plays tones into a sink at known instants, and readers of source rings.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "audio/mix.hpp"
#include "audio/sources.hpp"
#include "support/sanitizers.hpp"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_properties;
struct pw_proxy;
struct pw_stream;

namespace morvish::test {

// Sanitizers slow PipeWire's set-up and teardown (module loading, thread joins) several
// times over; bounds on wall time are widened by this factor under them.
inline constexpr int kSlowdown = kThreadSanitizer ? 10 : kAddressSanitizer ? 5 : 1;

struct LogLine {
    std::string level;  // "ERROR", "WARN", "INFO"
    std::string target;
    std::string text;
};

// Records every line logged while it exists (the process's logger is replaced meanwhile).
class LogRecorder {
  public:
    LogRecorder();
    ~LogRecorder();
    std::vector<LogLine> lines() const;
    // Lines at `level` (and under `target` when given).
    std::vector<std::string> texts(const std::string& level, const std::string& target = "") const;

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// A connection of its own to the session's daemon, on a thread loop.
class PwClient {
  public:
    PwClient();
    ~PwClient();
    bool connected() const { return core_ != nullptr; }

    // Creates a node from the "adapter" factory with these properties; it lives as long
    // as this client. Returns false when the daemon refused it.
    bool create_node(const std::map<std::string, std::string>& props);
    // Waits until the daemon has handled everything sent so far.
    void sync();

    // A playback stream into `target` that plays silence until asked for a tone.
    bool start_player(const std::string& target);
    // Plays `frames` frames of a sine of `hz` at `amplitude` (both channels) from the next
    // cycle on; returns the instant (monotonic ticks) its first frame is played, once known.
    std::optional<int64_t> play_tone(int64_t frames, float amplitude = 0.5f, int timeout_ms = 2000,
                                     double hz = 1000.0);
    // In place of a player: an audio source node of this client, listed as `description`,
    // that plays a steady sine of `hz` at half scale until the client goes, as a device would.
    bool start_tone_source(const std::string& name, const std::string& description, double hz);

    struct Player;

  private:
    // Connects the one output stream of this client with these properties (taken).
    bool start_stream(pw_properties* props, const std::string& stream_name);
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    std::vector<pw_proxy*> nodes_;
    std::unique_ptr<Player> player_;
};

// A copy of a ring's samples and position, taken under its lock.
struct RingCopy {
    int64_t pos = 0;
    std::vector<float> samples;
};
RingCopy copy_ring(const SharedSourceRing& ring);
// Frame index of the first frame at or after `from` whose left or right sample exceeds
// `level` in magnitude.
std::optional<int64_t> first_loud_frame(const RingCopy& ring, int64_t from, float level = 0.01f);
// Frame index of the first frame at or after `from` that begins a run of `frames` frames
// of exact silence.
std::optional<int64_t> first_silent_run(const RingCopy& ring, int64_t from, int64_t frames);

}  // namespace morvish::test
