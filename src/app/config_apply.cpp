// Applying the configuration and supervising the recorder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/controller.hpp"
#include "app/desktop_services.hpp"
#include "app/desktop_tools.hpp"
#include "app/notifications.hpp"
#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace morvish {
namespace {

constexpr const char* kTarget = "morvish::app";
constexpr const char* kSeeLogForCause = "Open morvish.log for the cause.";
constexpr auto kNoFolder = std::nullopt;

// The configuration file copied to the backup's path with its mode, and flushed to disk: the
// user's settings are kept before the file is replaced. The copy replaces an earlier backup
// only once it is whole, so a copy that fails part way (a full disk) leaves that one as it was.
// A file that holds the defaults byte for byte (a second restore), or no file at all, has
// nothing of the user's to keep: nothing is copied, and an earlier backup, the user's own
// settings, stays. 0, or the errno that stopped it.
int copy_to_backup(const std::string& config_path, const std::string& backup) {
    UniqueFd source(::open(config_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid())
        return errno == ENOENT ? 0 : errno;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0)
        return errno;
    std::string text;
    if (int err = read_all(source.get(), text))
        return err;
    if (text == CONFIG_TEMPLATE)
        return 0;
    return replace_file(backup, text, st.st_mode & 07777);
}

}  // namespace

void apply_config(AppState& app, bool forced) {
    // One reading decides it all: whether the file can be applied, what it holds and the
    // version the watch starts afresh from (also when this apply fails). A save that lands
    // meanwhile is another version, which the next ticks see and apply.
    ConfigFileRead read = read_config_file(app.config_path);
    app.config_mtime = read.stamp;
    app.pending_mtime.reset();
    const std::optional<std::string>& fault = read.fault;
    bool applied_before = std::exchange(app.config_applied, true);

    LoadedConfig loaded;
    if (fault) {
        LOG_WARN(kTarget, "configuration not applied: {}", *fault);
        if (applied_before) {
            notify_user("The configuration file contains an error",
                        "The previous settings remain in use.", kNoFolder);
            refresh_tray_menu(*app.desktop, app.config, app.quit);
            return;
        }
        notify_user("The configuration file contains an error", "The default settings are in use.",
                    kNoFolder);
        loaded.config = default_config();
    } else {
        loaded = std::move(read.loaded);
    }

    for (const auto& warning : loaded.warnings) LOG_WARN(kTarget, "configuration: {}", warning);
    if (!loaded.warnings.empty())
        notify_user("The configuration contains invalid entries", "Open morvish.log for the list.",
                    kNoFolder);

    Config replaced = std::exchange(app.config, std::move(loaded.config));

    if (!fault && app.autostart_managed) {
        Status synced = sync_autostart_entry(app.config.general.start_with_windows);
        if (!synced)
            LOG_WARN(kTarget, "start at sign-in: {}", synced.error().to_string());
    }

    for (const auto& hint : hotkey_hints(replaced, app.config, forced))
        LOG_INFO("morvish::app::linux", "{}", hint);

    if (!keeps_recording(forced, app.recorder != nullptr, replaced, app.config)) {
        app.announce_failure = true;
        app.backoff = kFirstBackoff;
        restart_recording(app);
    }
    // The menu goes with the quit; listing the microphones for it could wait on the daemon.
    if (is_cancelled(app.quit))
        return;
    refresh_tray_menu(*app.desktop, app.config, app.quit);
}

void restart_recording(AppState& app) {
    if (app.recorder) {
        app.recorder.reset();
        app.trim_pending = true;
    }
    // After a quit nothing starts, and a start that it cut short is no failure to report.
    if (is_cancelled(app.quit))
        return;
    // A retry that nobody is told about leaves no log lines, those of other threads included.
    if (!app.announce_failure)
        set_logging_enabled(false);
    Result<std::unique_ptr<Recording>> started =
        app.start_recorder ? app.start_recorder(app.config, app.quit)
                           : Result<std::unique_ptr<Recording>>(Error("no recorder"));
    set_logging_enabled(true);
    if (is_cancelled(app.quit)) {
        // What did start goes with the state; the loop ends before it waits again.
        if (started.ok())
            app.recorder = std::move(*started);
        app.desktop->quit = true;
        return;
    }

    if (started.ok() && *started) {
        app.recorder = std::move(*started);
        app.next_retry.reset();
        app.started = app.now();
    } else {
        std::string cause = started.ok() ? "no recorder" : started.error().to_string();
        report_failure(app, fmt::format("recording could not be started: {}", cause),
                       "Recording could not be started");
    }
    if (app.desktop->tray)
        update_tray_recording(*app.desktop->tray, app.recorder != nullptr);
    refresh_status_tooltip(app);
}

void report_failure(AppState& app, const std::string& text, const std::string& title) {
    if (app.announce_failure || text != app.last_failure) {
        LOG_ERROR(kTarget, "{}", text);
        app.last_failure = text;
        if (app.announce_failure) {
            notify_user(title, kSeeLogForCause, kNoFolder);
            app.announce_failure = false;
        }
    }
    app.next_retry = app.now() + app.backoff;
    app.backoff = doubled_backoff(app.backoff);
}

bool write_config_keys(AppState& app, const std::vector<ConfigEdit>& edits) {
    std::optional<Error> failure;
    Result<std::string> text = read_config_text(app.config_path);
    if (!text) {
        failure = text.error();
    } else {
        Status written = write_whole_file(app.config_path, set_config_keys(*text, edits));
        if (!written)
            failure = written.error();
    }
    if (failure) {
        LOG_ERROR(kTarget, "configuration not written: {}", failure->to_string());
        notify_user("The setting could not be saved", kSeeLogForCause, kNoFolder);
    }
    return !failure;
}

void set_config_keys(AppState& app, const std::vector<ConfigEdit>& edits) {
    write_config_keys(app, edits);
    apply_config(app, false);
}

std::vector<ConfigEdit> microphone_edits(const std::string& name) {
    return {{"audio", "mic", "true"}, {"audio", "mic_device", toml_string(name)}};
}

void choose_microphone(AppState& app, const std::string& name) {
    set_config_keys(app, microphone_edits(name));
}

void refresh_status_tooltip(AppState& app) {
    std::string text = status_tooltip(app.recorder != nullptr, resident_memory(), app.config);
    if (text == app.last_tooltip)
        return;
    set_tray_tooltip(*app.desktop, text);
    app.last_tooltip = std::move(text);
}

void restore_default_config(AppState& app) {
    const std::string backup = backup_config_path(app.config_path);
    // Without the copy the user's settings would be gone: the file stays as it is.
    if (int err = copy_to_backup(app.config_path, backup)) {
        LOG_ERROR(kTarget, "restore default configuration: copy to {}: {}", utf8_lossy(backup),
                  os_error_text(err));
        notify_user("The default configuration was not restored",
                    fmt::format("The current one could not be kept as {}. {}",
                                utf8_lossy(std::filesystem::path(backup).filename().string()),
                                kSeeLogForCause),
                    kNoFolder);
        return;
    }
    Status written = write_whole_file(app.config_path, CONFIG_TEMPLATE);
    if (!written) {
        LOG_ERROR(kTarget, "restore default configuration: {}", written.error().to_string());
        notify_user("The configuration could not be replaced", kSeeLogForCause, kNoFolder);
        return;
    }
    notify_user("The default configuration is restored",
                "The previous one is kept as config.toml.bak.", kNoFolder);
    apply_config(app, false);
}

}  // namespace morvish
