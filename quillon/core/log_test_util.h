// For tests: a Logger that keeps every line it is given, installed for the life of the object.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillon/core/log.h"

namespace quillon::testutil {

struct LogLine {
  LogLevel level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
  // How a failed expectation shows it.
  friend void PrintTo(const LogLine& line, std::ostream* os) { *os << line.level << " \"" << line.text << '"'; }
};

class RecordingLogger {
 public:
  RecordingLogger() : sink_(std::make_shared<Sink>()) { SetLogger(sink_); }
  ~RecordingLogger() { SetLogger(nullptr); }
  RecordingLogger(const RecordingLogger&) = delete;
  RecordingLogger& operator=(const RecordingLogger&) = delete;

  // The lines logged since the last call.
  std::vector<LogLine> Take() {
    std::lock_guard lock(sink_->mu);
    return std::exchange(sink_->lines, {});
  }

 private:
  struct Sink final : Logger {
    base::Error Log(LogLevel level, int, fmt::string_view format, fmt::format_args args) override {
      std::lock_guard lock(mu);
      lines.push_back({level, fmt::vformat(format, args)});
      return {};
    }
    std::mutex mu;
    std::vector<LogLine> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace quillon::testutil
