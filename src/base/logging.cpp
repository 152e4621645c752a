#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/fd.hpp"
#include "base/no_destructor.hpp"

namespace morvish {
namespace {

constexpr long long kTruncateAbove = 1048576;

// Threads still running while exit() destroys the static objects (a late notification reply,
// a sound's child, a save being stopped) may log, and spdlog's registry goes with the statics.
// At exit the logger in use is taken into a holder that is never destroyed, and used from then on.
NoDestructor<std::shared_ptr<spdlog::logger>> g_kept_logger;
std::atomic<bool> g_exiting{false};

void keep_logger_for_exit() {
    *g_kept_logger = spdlog::default_logger();
    g_exiting.store(true, std::memory_order_release);
}

spdlog::logger* logger() {
    if (g_exiting.load(std::memory_order_acquire))
        return g_kept_logger->get();
    return spdlog::default_logger_raw();
}

// Upper-case level names without padding: ERROR, WARN, INFO, DEBUG.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::critical:
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::warn:
                name = "WARN";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            default:
                name = "TRACE";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    f->add_flag<LevelFlag>('*').set_pattern("%H:%M:%S [%*] %v");
    return f;
}

// The log file over a descriptor of our own. Each record goes out in one write(2): with
// O_APPEND a line is never split or lost in a buffer when the process dies.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit FdSink(UniqueFd fd) : fd_(std::move(fd)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        (void)write_all(fd_.get(), line.data(), line.size());
    }
    void flush_() override {}

  private:
    UniqueFd fd_;
};

spdlog::level::level_enum to_spd(LogLevel l) {
    switch (l) {
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Debug:
            return spdlog::level::debug;
    }
    return spdlog::level::info;
}

}  // namespace

bool log_file_needs_truncation(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return st.st_size > kTruncateAbove;
}

void init_logging(const std::string& log_file) {
    std::vector<spdlog::sink_ptr> sinks;
    auto term = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    term->set_formatter(make_formatter());
    sinks.push_back(term);

    if (!log_file.empty()) {
        // Opened by hand so that the mode is 0666, the truncation rule is ours, and no child
        // process (player, opener, folder lookup) inherits the descriptor.
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
        if (log_file_needs_truncation(log_file))
            flags |= O_TRUNC;
        UniqueFd fd(::open(log_file.c_str(), flags, 0666));
        if (fd.valid()) {
            auto file = std::make_shared<FdSink>(std::move(fd));
            file->set_formatter(make_formatter());
            sinks.push_back(file);
        }
        // Otherwise terminal logging alone, without a report.
    }

    auto logger = std::make_shared<spdlog::logger>("morvish", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    // Every record reaches the file at once: a crash must not eat the last lines.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    // Registered after the registry exists, so it runs before the registry is destroyed.
    static const bool kept = std::atexit(keep_logger_for_exit) == 0;
    (void)kept;
}

bool log_admits(LogLevel level) {
    return logger()->should_log(to_spd(level));
}

void set_logging_enabled(bool enabled) {
    logger()->set_level(enabled ? spdlog::level::info : spdlog::level::off);
}

void log_write(LogLevel level, const char* target, std::string_view message) {
    logger()->log(spdlog::source_loc{target, 0, target}, to_spd(level), "{}", message);
}

}  // namespace morvish
