#pragma once
// Peers for the screen-capture tests: the log records, the child processes with
// line-based pipes (support/producer.hpp), and the control of the session's
// ScreenCast test backend (support/test_portal.hpp).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "support/producer.hpp"
#include "support/support.hpp"
#include "support/test_portal.hpp"

namespace morvish::test {

using namespace std::chrono_literals;

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Every record of the process's logger, at every level, for the whole test program.
class LogRecords {
  public:
    static LogRecords& get() {
        static LogRecords* records = [] {
            auto* r = new LogRecords();
            auto logger = std::make_shared<spdlog::logger>("morvish", std::make_shared<Sink>(r));
            logger->set_level(spdlog::level::debug);
            spdlog::set_default_logger(logger);
            return r;
        }();
        return *records;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    std::vector<LogRecord> all() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // The messages of one target, oldest first.
    std::vector<std::string> messages(const std::string& target = "morvish::linux::capture") const {
        std::vector<std::string> out;
        for (const auto& r : all())
            if (r.target == target)
                out.push_back(r.message);
        return out;
    }
    bool has(const std::string& message) const {
        for (const auto& m : messages())
            if (m == message)
                return true;
        return false;
    }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        explicit Sink(LogRecords* r) : r_(r) {}

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(r_->mutex_);
            r_->records_.push_back({msg.level, msg.source.filename ? msg.source.filename : "",
                                    std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

      private:
        LogRecords* r_;
    };
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace morvish::test
