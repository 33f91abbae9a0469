// For tests: a Logger that keeps every SDK log line it is given, installed for the life of the
// object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plover/logging.h"

namespace plover::testutil {

struct LogLine {
  LogLevel level;
  std::string text;
  int offset = 0;  // not compared: few tests care
  friend bool operator==(const LogLine& a, const LogLine& b) { return a.level == b.level && a.text == b.text; }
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
    base::Error Log(LogLevel level, int offset, fmt::string_view format, fmt::format_args args) override {
      std::string text = fmt::vformat(format, args);
      std::lock_guard lock(mu);
      lines.push_back({level, std::move(text), offset});
      return {};
    }
    std::mutex mu;  // guards lines
    std::vector<LogLine> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace plover::testutil
