// For tests: loggers that keep what they are given, so that a test can look at what was logged
// and wait for a line rather than for some time.
//
// RecordingLogger serves every logging hook shaped like the core client's and the SDK's: a Logger
// class with a virtual Log(level, offset, format, args), installed through the hook's setter. It
// installs itself for its own life. ConsoleLogCapture keeps the console logger's lines (without
// time and colour) for its life.
//
// Thread safety: lines may be logged from any thread while a test reads or awaits them. Only one
// capture of a hook may live at a time, since the hook is process-wide.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace toolshed::testutil {

namespace log_capture_detail {
template <class Method>
struct LogMethod;
template <class C, class L>
struct LogMethod<base::Error (C::*)(L, int, fmt::string_view, fmt::format_args)> {
  using Level = L;
};
}  // namespace log_capture_detail

template <class Level>
struct LogLine {
  Level level;
  std::string text;
  int offset = 0;  // not compared: few tests care
  friend bool operator==(const LogLine& a, const LogLine& b) { return a.level == b.level && a.text == b.text; }
};

template <class LoggerBase>
class RecordingLogger {
 public:
  using Level = typename log_capture_detail::LogMethod<decltype(&LoggerBase::Log)>::Level;
  using Line = LogLine<Level>;
  // Installs a logger in the hook (the hook's setter), and nullptr when it ends.
  using Installer = std::function<void(std::shared_ptr<LoggerBase>)>;

  explicit RecordingLogger(Installer install) : install_(std::move(install)), sink_(std::make_shared<Sink>()) {
    install_(sink_);
  }
  ~RecordingLogger() { install_(nullptr); }
  RecordingLogger(const RecordingLogger&) = delete;
  RecordingLogger& operator=(const RecordingLogger&) = delete;

  // The lines logged since the last Take.
  std::vector<Line> Take() {
    std::lock_guard lock(sink_->mu);
    return std::exchange(sink_->lines, {});
  }
  // The lines not yet taken, which are kept.
  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // The texts of the untaken lines at `level` (every level when none), in order.
  std::vector<std::string> Texts() const { return Select([](const Line&) { return true; }); }
  std::vector<std::string> Texts(Level level) const {
    return Select([level](const Line& l) { return l.level == level; });
  }
  // How many untaken lines contain `part`.
  std::size_t Count(std::string_view part) const { return Select(Containing(part)).size(); }

  // Waits until `n` untaken lines contain `part`, at most `timeout` (a bound for a broken
  // program, not a guess at how fast it runs); whether they did.
  bool Await(std::string_view part, std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(sink_->mu);
    return sink_->changed.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(), Containing(part))) >= n;
    });
  }

 private:
  static auto Containing(std::string_view part) {
    return [part](const Line& l) { return l.text.find(part) != std::string::npos; };
  }
  template <class Pred>
  std::vector<std::string> Select(Pred pred) const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const Line& l : sink_->lines)
      if (pred(l)) out.push_back(l.text);
    return out;
  }

  struct Sink final : LoggerBase {
    base::Error Log(Level level, int offset, fmt::string_view format, fmt::format_args args) override {
      std::string text = fmt::vformat(format, args);
      {
        std::lock_guard lock(mu);
        lines.push_back({level, std::move(text), offset});
      }
      changed.notify_all();
      return {};
    }
    std::mutex mu;  // guards lines
    std::condition_variable changed;
    std::vector<Line> lines;
  };
  Installer install_;
  std::shared_ptr<Sink> sink_;
};

// The console logger's lines for as long as it lives, each with its line feed; the logger's
// settings are reset to their defaults at both ends.
class ConsoleLogCapture {
 public:
  struct Options {
    bool caller = false;  // whether lines name their call site
    bool debug = false;   // whether debug lines are written too
  };
  ConsoleLogCapture() : ConsoleLogCapture(Options{}) {}
  explicit ConsoleLogCapture(Options options);
  ~ConsoleLogCapture();
  ConsoleLogCapture(const ConsoleLogCapture&) = delete;
  ConsoleLogCapture& operator=(const ConsoleLogCapture&) = delete;

  std::string Text() const;
  // The text so far, forgotten here.
  std::string Take();
  // The lines so far, without their line feeds.
  std::vector<std::string> Lines() const;
  // The lines that contain `part`, in order.
  std::vector<std::string> Matching(std::string_view part) const;

 private:
  struct State {
    std::mutex mu;  // guards writes
    std::vector<std::string> writes;  // one a line
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace toolshed::testutil
