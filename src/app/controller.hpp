#pragma once
// The controller of the background instance: its state, its loop and its operations, all run
// on the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/messages.hpp"
#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace morvish {

struct PacketStore;  // media/packet_store.hpp
struct LinuxApp;     // app/desktop_services.hpp

using Instant = std::chrono::steady_clock::time_point;

// The wait before the first retry of a run of failures, and its ceiling.
inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kLongestBackoff{60};
// A recorder that has run this long counts as healthy again.
inline constexpr std::chrono::seconds kHealthyRun{60};
inline constexpr std::chrono::seconds kTickPeriod{1};
// How long the end waits for a save in progress before it stops it.
inline constexpr std::chrono::milliseconds kSaveWaitAtQuit{30000};

// A running recording as the controller sees it. Dropping it stops the recording and joins
// its threads.
class Recording {
  public:
    virtual ~Recording() = default;
    // The backlog, for a save thread (a new reference).
    virtual std::shared_ptr<PacketStore> store() const = 0;
    // Set when the video side ended because the cast ended or the monitor changed.
    virtual bool display_changed() const = 0;
    // The first failure text, else "a recording thread has ended" once a worker finished.
    virtual std::optional<std::string> failure() const = 0;
};

// Starts a recording from a configuration. The shipped program uses the GPU recorder; a test
// program can hand in another. A start still under way when the token is raised (a quit) gives
// up at once; the token may be null.
using RecorderStart =
    std::function<Result<std::unique_ptr<Recording>>(const Config&, const CancelHandle&)>;
RecorderStart pipeline_recorder_start();

class Recorder;  // record/recorder.hpp
// The controller's view of a started recorder; dropping it stops the recorder.
std::unique_ptr<Recording> recording_of(Recorder recorder);

// One look at the configuration file: which version it is (file, size and modification time),
// or nullopt when unreadable.
using FileObservation = std::optional<FileStamp>;

// The controller's state, one value for the whole run.
struct AppState {
    std::string config_path;
    Config config;  // the default configuration until the first apply
    std::unique_ptr<Recording> recorder;
    std::string last_failure;  // the last failure text that was logged
    std::string last_tooltip;  // the last tooltip pushed to the tray
    std::unique_ptr<LinuxApp> desktop;
    AppReceiver receiver;
    std::chrono::seconds backoff = kFirstBackoff;
    Instant started{};
    std::optional<Instant> next_retry;
    FileObservation config_mtime;  // at the last apply; nullopt when unreadable then
    std::optional<FileObservation> pending_mtime;  // a change waiting for the next tick
    bool autostart_managed = false;                // the default configuration path is in use
    bool announce_failure = true;                  // the next failure raises a notification
    bool config_applied = false;
    bool save_running = false;
    // The running (or last) save thread, joined before the next one starts and at the end,
    // and the flag that stops it when the process must end first.
    std::thread save_worker;
    std::shared_ptr<std::atomic<bool>> save_stop;
    // A recording or a save has let go of its packets: the next tick hands the freed heap back
    // to the system, so the memory readout falls. Trimming on every idle tick would cost more
    // than the tick itself.
    bool trim_pending = false;

    // The controller's own sender, handed to save threads; released last.
    AppSender sender;
    RecorderStart start_recorder;
    // Raised by a quit from another thread (a signal, the tray's Quit): a start in progress
    // gives up, and the loop ends without starting anything more.
    std::shared_ptr<CancelToken> quit;
    // The monotonic clock; tests step it by hand.
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };

    AppState();
    AppState(AppState&&) noexcept;
    // Releases in the order: configuration, recorder, texts, desktop services, receiver, sender.
    ~AppState();
};

// Runs the background instance with the configuration file at `config_path`.
Status run_app(const std::string& config_path);
// Start-up after the desktop services: new template entries, then the first (forced) apply.
void start_controller(AppState& app);
// The loop until Quit or a channel without senders.
void run_controller_loop(AppState& app);
// After the loop: the save requests still queued are served (a save needs a recorder, else it
// is reported as not saved), the settings picked meanwhile are written to the file (the next
// start applies them), and the channel refuses every new message but a save's result.
void serve_answered_requests(AppState& app);
// The end's wait for a save in progress: its result is reported as usual; one still writing
// after `limit` is stopped (a clip complete by then is kept and reported) and its thread
// joined.
void finish_running_save(AppState& app, std::chrono::milliseconds limit);
// One message; one tick.
void handle_message(AppState& app, AppMessage message);
void run_tick(AppState& app);
// The background instance with a recorder of the caller's choice. With `end_on_signals`,
// SIGTERM and SIGINT end it as Quit does (the caller's thread must be the only one yet).
Status run_app_with(const std::string& config_path, RecorderStart start_recorder,
                    bool end_on_signals = false);

void apply_config(AppState& app, bool forced);
void restart_recording(AppState& app);
void report_failure(AppState& app, const std::string& text, const std::string& title);
void set_config_keys(AppState& app, const std::vector<ConfigEdit>& edits);
// The edits written to the file without applying it; a failure is logged and notified as
// set_config_keys reports it. True when the file was written.
bool write_config_keys(AppState& app, const std::vector<ConfigEdit>& edits);
void choose_microphone(AppState& app, const std::string& name);
void refresh_status_tooltip(AppState& app);
void request_save(AppState& app, bool short_clip);
void handle_save_done(AppState& app, Result<SavedClip> result);
void handle_tray_command(AppState& app, const TrayCommand& command);
void restore_default_config(AppState& app);

// What the controller does for one menu command, decided from the configuration in use and
// the microphone list the menu shows.
struct TrayAction {
    enum class Kind {
        Write,  // set_config_keys with `edits`
        Save,
        OpenClipFolder,
        ChooseMonitor,
        ChooseMicrophone,  // choose_microphone with `microphone`
        OpenConfig,
        Reload,
        RestoreDefaults,
        Quit,
        Nothing,
    };
    Kind kind = Kind::Nothing;
    std::vector<ConfigEdit> edits;
    bool short_clip = false;
    std::string microphone;
};
TrayAction plan_tray_command(const TrayCommand& command, const Config& config,
                             const std::vector<std::string>& menu_devices);

// The two edits that select a microphone by name (empty: the default device).
std::vector<ConfigEdit> microphone_edits(const std::string& name);

// Twice the wait, at most the ceiling: 5, 10, 20, 40, 60, 60, ...
std::chrono::seconds doubled_backoff(std::chrono::seconds backoff);
// True when a setting that the running recording was built from differs.
bool recording_settings_differ(const Config& running, const Config& next);
// The restart decision of an apply: keep the recording only when nothing asks for a new one.
bool keeps_recording(bool forced, bool recorder_runs, const Config& replaced, const Config& next);
// The Info lines saying that the hotkeys are not used on this system.
std::vector<std::string> hotkey_hints(const Config& replaced, const Config& next, bool forced);

FileObservation observe_file(const std::string& path);
enum class ConfigWatch {
    Settled,  // nothing new, or a change waiting to be confirmed at the next tick
    Changed,  // the pending change held for a whole tick: apply the file
};
// Advances the two-tick confirmation of a changed file.
ConfigWatch watch_config_file(const FileObservation& applied,
                              std::optional<FileObservation>& pending, const FileObservation& seen);

// "morvish: recording" or "morvish: not recording", with the memory and buffer lines.
std::string status_tooltip(bool recording, std::optional<uint64_t> memory_bytes,
                           const Config& config);
// Size in whole megabytes, rounded to nearest, at least 1.
uint64_t clip_megabytes(uint64_t bytes);
// "Clip saved ({:.0} s, {} MB)", or without the size when it is unknown.
std::string clip_saved_title(double seconds, std::optional<uint64_t> bytes);
// `config_path` with its extension replaced by "toml.bak".
std::string backup_config_path(const std::string& config_path);

}  // namespace morvish
