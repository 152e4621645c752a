#pragma once
// The process's one logger: a terminal output and the log file, "HH:MM:SS [LEVEL] message".
// Every record carries its module target ("morvish::app", ...), which is not shown.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvish {

enum class LogLevel { Error, Warn, Info, Debug };

// Sets up the terminal logger and, when the file opens, the file logger
// (truncated first when larger than 1 MiB).
void init_logging(const std::string& log_file);

// True when a record of this level would be written.
bool log_admits(LogLevel level);
// Switches the whole process's logger off (for unannounced retries) or back to Info.
void set_logging_enabled(bool enabled);

void log_write(LogLevel level, const char* target, std::string_view message);

template <typename... Args>
void log_at(LogLevel level, const char* target, fmt::format_string<Args...> f, Args&&... args) {
    if (!log_admits(level))
        return;
    log_write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Decides the open mode of the log file: true means truncate.
bool log_file_needs_truncation(const std::string& path);

}  // namespace morvish

#define LOG_ERROR(target, ...) ::morvish::log_at(::morvish::LogLevel::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) ::morvish::log_at(::morvish::LogLevel::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) ::morvish::log_at(::morvish::LogLevel::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) ::morvish::log_at(::morvish::LogLevel::Debug, target, __VA_ARGS__)
