#include "app/controller.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app/desktop_services.hpp"
#include "app/desktop_tools.hpp"
#include "app/notifications.hpp"
#include "app/sounds.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_service.hpp"
#include "audio/devices.hpp"
#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "capture/portal_session.hpp"
#include "capture/video_stream.hpp"
#include "config/config.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "record/recorder.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::app";
constexpr const char* kSeeLogForCause = "Open morvish.log for the cause.";
constexpr auto kNoFolder = std::nullopt;
// Blocks from this size on get mappings of their own (glibc's default start value, held fixed).
constexpr int kLargeBlock = 128 * 1024;

// A save thread that cannot be started ends the process, as a failed spawn does elsewhere.
std::thread spawn_save_thread(SaveJob job) {
    try {
        return std::thread([job = std::move(job)]() mutable { save_thread(std::move(job)); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The state

AppState::AppState() = default;
AppState::AppState(AppState&&) noexcept = default;

AppState::~AppState() {
    // No save outlives the state whose end it would report.
    if (save_worker.joinable()) {
        if (save_stop)
            save_stop->store(true);
        save_worker.join();
    }
    // The order of release matters: the recording stops before the desktop services close,
    // and the channel's receiver goes after them.
    config_path.clear();
    config = Config{};
    recorder.reset();
    last_failure.clear();
    last_tooltip.clear();
    if (desktop) {
        close_desktop_services(std::move(*desktop));
        desktop.reset();
    }
    receiver.close();
}

namespace {

class PipelineRecording final : public Recording {
  public:
    explicit PipelineRecording(Recorder recorder) : recorder_(std::move(recorder)) {}
    std::shared_ptr<PacketStore> store() const override { return recorder_.store; }
    bool display_changed() const override {
        return recorder_.display_changed && recorder_.display_changed->load();
    }
    std::optional<std::string> failure() const override { return pipeline_failure(recorder_); }

  private:
    Recorder recorder_;
};

}  // namespace

std::unique_ptr<Recording> recording_of(Recorder recorder) {
    return std::make_unique<PipelineRecording>(std::move(recorder));
}

RecorderStart pipeline_recorder_start() {
    return
        [](const Config& config, const CancelHandle& quit) -> Result<std::unique_ptr<Recording>> {
            Recorder recorder = TRY(start_pipeline(config, quit));
            return recording_of(std::move(recorder));
        };
}

// ---------------------------------------------------------------------------------------------
// Messages

void request_save(AppState& app, bool short_clip) {
    if (!app.recorder) {
        LOG_WARN(kTarget, "no clip saved: recording is not running");
        notify_user("The clip was not saved", "Recording is not running.", kNoFolder);
        return;
    }
    if (app.save_running)
        return;
    app.save_running = true;
    SaveJob job;
    job.done = save_done_sender(app.sender);
    job.path =
        clip_file_name(output_dir(app.config), app.config.output.filename, std::time(nullptr));
    job.short_clip = short_clip;
    job.short_seconds = app.config.backlog.short_clip_length;
    job.store = app.recorder->store();
    job.stop = std::make_shared<std::atomic<bool>>(false);
    // The previous save has sent its result; its thread ends at once.
    if (app.save_worker.joinable())
        app.save_worker.join();
    app.save_stop = job.stop;
    app.save_worker = spawn_save_thread(std::move(job));
}

void handle_save_done(AppState& app, Result<SavedClip> result) {
    app.save_running = false;
    app.trim_pending = true;
    if (!result) {
        LOG_ERROR(kTarget, "save: {}", result.error().to_string());
        notify_user("The clip could not be saved", kSeeLogForCause, kNoFolder);
        return;
    }
    const SavedClip& clip = *result;
    LOG_INFO(kTarget, "saved {:.1f} s to {}", clip.seconds, clip.path);
    if (app.config.notify.sound)
        play_confirmation_sound(app.config.notify.volume);
    if (!app.config.notify.toast)
        return;

    std::filesystem::path path(clip.path);
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(path, ec);
    std::optional<uint64_t> bytes;
    if (!ec)
        bytes = size;
    std::optional<std::string> folder;
    if (path.has_parent_path())
        folder = path.parent_path().string();
    notify_user(clip_saved_title(clip.seconds, bytes), utf8_lossy(path.filename().string()),
                folder);
}

TrayAction plan_tray_command(const TrayCommand& command, const Config& config,
                             const std::vector<std::string>& menu_devices) {
    using K = TrayAction::Kind;
    auto write = [](std::vector<ConfigEdit> edits) {
        TrayAction a;
        a.kind = K::Write;
        a.edits = std::move(edits);
        return a;
    };
    auto just = [](K kind) {
        TrayAction a;
        a.kind = kind;
        return a;
    };
    auto num = [](uint64_t v) { return std::to_string(v); };
    return std::visit(
        Overloaded{
            [&](const TrayCommand::SaveClip& c) {
                TrayAction a = just(K::Save);
                a.short_clip = c.short_clip;
                return a;
            },
            [&](const TrayCommand::OpenClipFolder&) { return just(K::OpenClipFolder); },
            [&](const TrayCommand::SetBacklogSeconds& c) {
                uint32_t short_len = std::min(c.seconds, config.backlog.short_clip_length);
                return write({{"backlog", "seconds", num(c.seconds)},
                              {"backlog", "short_clip_length", num(short_len)}});
            },
            [&](const TrayCommand::SetShortClipLength& c) {
                return write({{"backlog", "short_clip_length", num(c.seconds)}});
            },
            [&](const TrayCommand::SetBitrate& c) {
                return write({{"video", "bitrate_mbit", num(c.mbit)}});
            },
            [&](const TrayCommand::SetResolution& c) {
                return write(
                    {{"video", "width", num(c.width)}, {"video", "height", num(c.height)}});
            },
            [&](const TrayCommand::SetFps& c) {
                return write({{"video", "fps", num(c.fps)}});
            },
            [&](const TrayCommand::SetMonitor& c) {
                return write({{"video", "monitor", num(c.monitor)}});
            },
            [&](const TrayCommand::ChooseMonitor&) { return just(K::ChooseMonitor); },
            [&](const TrayCommand::MicOff&) {
                return write({{"audio", "mic", "false"}});
            },
            [&](const TrayCommand::MicDefault&) { return just(K::ChooseMicrophone); },
            [&](const TrayCommand::MicDevice& c) {
                if (c.index >= menu_devices.size())
                    return just(K::Nothing);
                TrayAction a = just(K::ChooseMicrophone);
                a.microphone = menu_devices[c.index];
                return a;
            },
            [&](const TrayCommand::SetNoiseReduction& c) {
                return write(
                    {{"audio", "mic_noise_reduction", toml_string(noise_reduction_text(c.level))}});
            },
            [&](const TrayCommand::ToggleStartAtLogin&) {
                return write({{"general", "start_with_windows",
                               config.general.start_with_windows ? "false" : "true"}});
            },
            [&](const TrayCommand::OpenConfig&) { return just(K::OpenConfig); },
            [&](const TrayCommand::ReloadConfig&) { return just(K::Reload); },
            [&](const TrayCommand::RestoreDefaults&) { return just(K::RestoreDefaults); },
            [&](const TrayCommand::Quit&) { return just(K::Quit); },
        },
        command.value);
}

void handle_tray_command(AppState& app, const TrayCommand& command) {
    TrayAction action = plan_tray_command(command, app.config, app.desktop->devices);
    using K = TrayAction::Kind;
    switch (action.kind) {
        case K::Write:
            set_config_keys(app, action.edits);
            break;
        case K::Save:
            request_save(app, action.short_clip);
            break;
        case K::OpenClipFolder: {
            std::string folder = output_dir(app.config);
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            open_path(folder);
            break;
        }
        case K::ChooseMonitor:
            forget_screen_cast_token();
            restart_recording(app);
            break;
        case K::ChooseMicrophone:
            choose_microphone(app, action.microphone);
            break;
        case K::OpenConfig:
            open_path(app.config_path);
            break;
        case K::Reload:
            apply_config(app, true);
            break;
        case K::RestoreDefaults:
            restore_default_config(app);
            break;
        case K::Quit:
            app.desktop->quit = true;
            break;
        case K::Nothing:
            break;
    }
}

void handle_message(AppState& app, AppMessage message) {
    std::visit(Overloaded{
                   [&](AppMessage::Save& m) { request_save(app, m.short_clip); },
                   [&](AppMessage::Tray& m) { handle_tray_command(app, m.command); },
                   [&](AppMessage::SaveDone& m) { handle_save_done(app, std::move(m.result)); },
               },
               message.value);
}

// ---------------------------------------------------------------------------------------------
// The loop

void run_tick(AppState& app) {
    app.desktop->next_tick = app.now() + kTickPeriod;
    if (app.trim_pending) {
        app.trim_pending = false;
        malloc_trim(0);
    }
    refresh_status_tooltip(app);

    FileObservation seen = observe_file(app.config_path);
    if (watch_config_file(app.config_mtime, app.pending_mtime, seen) == ConfigWatch::Changed) {
        LOG_INFO(kTarget, "the configuration file has changed");
        apply_config(app, false);
        return;
    }

    // One list of microphones, the one the menu shows and its indices refer to.
    std::vector<std::string> microphones = list_microphones(app.quit);
    if (microphones != app.desktop->devices)
        refresh_tray_menu(*app.desktop, app.config, std::move(microphones));

    if (app.recorder) {
        auto ran = std::chrono::duration_cast<std::chrono::seconds>(app.now() - app.started);
        bool long_run = ran >= kHealthyRun;
        if (long_run && !app.announce_failure) {
            LOG_INFO(kTarget, "recording runs again");
            app.announce_failure = true;
            app.backoff = kFirstBackoff;
        }
        if (std::optional<std::string> failure = app.recorder->failure()) {
            bool display_changed = app.recorder->display_changed();
            app.recorder.reset();
            app.trim_pending = true;
            if (long_run || display_changed) {
                LOG_WARN(kTarget, "{}, restarting", *failure);
                restart_recording(app);
            } else {
                report_failure(app, *failure, "Recording has stopped");
                if (app.desktop->tray)
                    update_tray_recording(*app.desktop->tray, false);
                refresh_status_tooltip(app);
            }
            return;
        }
    }

    if (app.next_retry && app.now() >= *app.next_retry)
        restart_recording(app);
}

void run_controller_loop(AppState& app) {
    while (!app.desktop->quit) {
        if (is_cancelled(app.quit))
            break;
        Instant now = app.now();
        if (now >= app.desktop->next_tick) {
            run_tick(app);
            continue;
        }
        // The deadline is tested before every wait, so a stream of messages never holds a
        // tick up.
        auto got = app.receiver.recv_until(std::chrono::steady_clock::now() +
                                           (app.desktop->next_tick - now));
        if (auto* e = std::get_if<RecvError>(&got)) {
            if (*e == RecvError::Disconnected)
                break;
            run_tick(app);
            continue;
        }
        handle_message(app, std::move(std::get<AppMessage>(got)));
    }
}

// Requests answered before the quit ("ok" to `morvish save`, a click on the menu) are served
// as the loop would have served them in turn, also when the quit came first: the user was told
// that the clip is on its way, or saw the setting ticked. A setting is written, not applied:
// applying could restart the recording, and a save queued after it needs the recorder; the
// next start applies the file. From here on the channel takes only save results, so a later
// request is refused and its client gets no "ok" for a clip that nobody would write.
void serve_answered_requests(AppState& app) {
    app.receiver.admit_only([](const AppMessage& message) {
        return message.get_if<AppMessage::SaveDone>() != nullptr;
    });
    // The end may still wait for a save: an instance started meanwhile must not find this one.
    if (app.desktop)
        app.desktop->remove_socket_file();
    while (std::optional<AppMessage> message = app.receiver.try_recv()) {
        if (const auto* save = message->get_if<AppMessage::Save>()) {
            request_save(app, save->short_clip);
        } else if (const auto* tray = message->get_if<AppMessage::Tray>()) {
            TrayAction action = plan_tray_command(tray->command, app.config, app.desktop->devices);
            using K = TrayAction::Kind;
            if (action.kind == K::Save)
                request_save(app, action.short_clip);
            else if (action.kind == K::Write)
                write_config_keys(app, action.edits);
            else if (action.kind == K::ChooseMicrophone)
                write_config_keys(app, microphone_edits(action.microphone));
        } else if (auto* done = message->get_if<AppMessage::SaveDone>()) {
            handle_save_done(app, std::move(done->result));
        }
    }
}

// A clip being written when the user quits would be lost: its result is awaited (bounded),
// and reported as usual. A save still running then is stopped (it leaves no file) and its
// thread joined, so that nothing writes once the process ends; a save that completed as it
// was stopped has sent its result by then, which is reported as well. That the stop cost the
// clip is said once its result shows it.
void finish_running_save(AppState& app, std::chrono::milliseconds limit) {
    bool stopped = false;
    const auto handle = [&app, &stopped](std::variant<AppMessage, RecvError> got) {
        if (std::holds_alternative<RecvError>(got))
            return false;
        auto& message = std::get<AppMessage>(got);
        if (auto* done = message.get_if<AppMessage::SaveDone>()) {
            if (stopped && !done->result && done->result.error().message() == kSaveStoppedText)
                LOG_WARN(kTarget, "morvish ends: the clip still being saved is stopped");
            handle_save_done(app, std::move(done->result));
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (app.save_running && handle(app.receiver.recv_until(deadline))) {
    }
    if (app.save_running && app.save_stop) {
        stopped = true;
        app.save_stop->store(true);
    }
    if (app.save_worker.joinable())
        app.save_worker.join();
    while (app.save_running) {
        std::optional<AppMessage> message = app.receiver.try_recv();
        if (!message)
            break;
        handle(std::move(*message));
    }
}

namespace {

// Turns SIGTERM and SIGINT (a logout, a Ctrl+C) into the menu's Quit. The signals are blocked
// in every thread (they inherit the mask from the one that sets it up) and taken by the
// thread "signals" alone. The main thread may be busy in a recorder start, so the quit token
// is raised here, on the sending side, and the start gives up.
class QuitOnSignals {
  public:
    QuitOnSignals(AppSender sender, std::shared_ptr<CancelToken> quit) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        thread_ = std::thread([this, sender = std::move(sender), quit = std::move(quit)] {
            pthread_setname_np(pthread_self(), "signals");
            for (;;) {
                int signal = 0;
                if (sigwait(&set_, &signal) != 0)
                    continue;
                if (stop_.load())
                    return;
                LOG_INFO(kTarget, "{} received, quitting",
                         signal == SIGTERM ? "SIGTERM" : "SIGINT");
                quit->cancel();
                (void)sender.send(AppMessage(AppMessage::Tray{TrayCommand{TrayCommand::Quit{}}}));
            }
        });
    }
    ~QuitOnSignals() {
        stop_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

  private:
    sigset_t set_;
    sigset_t previous_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

void start_controller(AppState& app) {
    // No other instance runs (the socket says so): the new files of writes that a killed
    // process left beside the files it writes are litter.
    for (const std::string& file : {app.config_path, backup_config_path(app.config_path),
                                    token_path(), autostart_entry_path()}) {
        for (const std::string& removed : remove_write_leftovers(file))
            LOG_INFO(kTarget, "removed {}, left by a write that did not end", utf8_lossy(removed));
    }
    add_new_config_entries(app.config_path);
    apply_config(app, true);
    // No other instance runs (the socket says so): what a save left unfinished is litter.
    remove_stale_clip_parts(output_dir(app.config));
}

Status run_app_with(const std::string& config_path, RecorderStart start_recorder,
                    bool end_on_signals) {
    // A recording allocates and frees frame-sized blocks all the time, between the small
    // long-lived packets of the backlog. Once one such block has been freed, the allocator
    // would by default serve the next ones from the heap, and each packet placed into a freed
    // block's space leaves the rest of it resident: the process grew by megabytes a second for
    // the whole backlog window. A fixed threshold keeps large blocks in their own mappings,
    // which go back to the system when freed, and costs no trim walk (which holds the
    // allocator's locks against the recording threads) at every tick.
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    auto [sender, receiver] = make_app_channel();
    std::shared_ptr<CancelToken> quit = TRY(CancelToken::create());
    std::optional<QuitOnSignals> signals;
    if (end_on_signals)
        signals.emplace(sender, quit);
    auto services = TRY(start_desktop_services(sender, quit));
    if (std::holds_alternative<AnotherInstance>(services)) {
        LOG_INFO(kTarget, "morvish is already running");
        return {};
    }
    AppState app;
    app.config_path = config_path;
    app.desktop = std::make_unique<LinuxApp>(std::move(std::get<LinuxApp>(services)));
    app.receiver = std::move(receiver);
    app.sender = std::move(sender);
    app.start_recorder = std::move(start_recorder);
    app.quit = std::move(quit);
    app.autostart_managed = same_path(config_path, join_path(config_dir(), "config.toml"));
    app.started = app.now();

    start_controller(app);
    run_controller_loop(app);
    serve_answered_requests(app);
    finish_running_save(app, kSaveWaitAtQuit);
    // The last notifications (a clip saved just before quitting) still reach the server.
    wait_for_notifications(std::chrono::seconds(2));
    return {};
}

Status run_app(const std::string& config_path) {
    return run_app_with(config_path, pipeline_recorder_start(), true);
}

// ---------------------------------------------------------------------------------------------
// Pure decisions

std::chrono::seconds doubled_backoff(std::chrono::seconds backoff) {
    return std::min(backoff * 2, kLongestBackoff);
}

bool recording_settings_differ(const Config& running, const Config& next) {
    // Every video and audio field; the float gain compares as a float, the device byte for byte.
    return !(running.video == next.video) || !(running.audio == next.audio) ||
           running.backlog.seconds != next.backlog.seconds;
}

bool keeps_recording(bool forced, bool recorder_runs, const Config& replaced, const Config& next) {
    return !forced && recorder_runs && !recording_settings_differ(replaced, next);
}

std::vector<std::string> hotkey_hints(const Config& replaced, const Config& next, bool forced) {
    std::vector<std::string> lines;
    if (!forced && replaced.hotkeys.save == next.hotkeys.save &&
        replaced.hotkeys.save_short == next.hotkeys.save_short)
        return lines;
    auto hint = [&](const char* key, const std::string& value, const char* command) {
        if (trim_unicode_space(value).empty())
            return;
        lines.push_back(
            fmt::format("hotkeys.{0} ({1}) is not used on Linux: bind a key to `{2}`, for example "
                        "`bind = ALT, F10, exec, {2}` in Hyprland",
                        key, value, command));
    };
    hint("save", next.hotkeys.save, "morvish save");
    hint("save_short", next.hotkeys.save_short, "morvish save short");
    return lines;
}

FileObservation observe_file(const std::string& path) {
    return file_stamp(path);
}

ConfigWatch watch_config_file(const FileObservation& applied,
                              std::optional<FileObservation>& pending,
                              const FileObservation& seen) {
    if (seen == applied)
        return ConfigWatch::Settled;
    if (pending && *pending == seen)
        return ConfigWatch::Changed;
    // A first sighting, or a file that changed again since: wait one more tick.
    pending = seen;
    return ConfigWatch::Settled;
}

std::string status_tooltip(bool recording, std::optional<uint64_t> memory_bytes,
                           const Config& config) {
    std::string text = recording ? "morvish: recording" : "morvish: not recording";
    if (memory_bytes)
        text += fmt::format("\nMemory: {} MB", (*memory_bytes + 524288) / 1048576);
    if (recording) {
        uint32_t mb = config.backlog.seconds * config.video.bitrate_mbit / 8;
        text += fmt::format("\nVideo buffer: up to {} MB", mb);
    }
    return text;
}

uint64_t clip_megabytes(uint64_t bytes) {
    constexpr uint64_t half = 524288;
    uint64_t rounded = bytes > std::numeric_limits<uint64_t>::max() - half
                           ? std::numeric_limits<uint64_t>::max()
                           : bytes + half;
    return std::max<uint64_t>(rounded / 1048576, 1);
}

std::string clip_saved_title(double seconds, std::optional<uint64_t> bytes) {
    if (!bytes)
        return fmt::format("Clip saved ({:.0f} s)", seconds);
    return fmt::format("Clip saved ({:.0f} s, {} MB)", seconds, clip_megabytes(*bytes));
}

std::string backup_config_path(const std::string& config_path) {
    std::filesystem::path p(config_path);
    p.replace_extension("toml.bak");
    return p.string();
}

}  // namespace morvish
