// The SDK's logging hook: every SDK log line goes through logExf, which hands it to the one
// process-wide Logger, if any is installed.
//
// The program installs no logger, so every call returns after one test of the slot: nothing is
// formatted and no argument is looked at. (The caller still evaluates the arguments.) An SDK user
// (or a test) installs one with SetLogger, which also installs it in the core client's own hook
// (quillon/core/log.h), so the core client's lines reach it too, at their own levels.
//
// A failing logger never stops the caller: its error becomes one line "Logger error occurred
// (<error>)" on standard error.
//
// Thread safety: logExf may be called from any thread at once and takes no lock; an installed
// logger must accept concurrent calls. A logger that SetLogger replaces is kept to the end of the
// process, so a call racing with the replacement never uses a freed logger.
#pragma once

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "quillon/core/log.h"

namespace plover {

enum LogLevel : int {
  LogError = 0,
  LogWarn = 1,
  LogInfo = 2,
  LogDebug = 3,
  LogTrace = 4,
  LogSched = 5,
  LogMaxVerbosity = 6,  // a count, not a level of calls
};

class Logger {
 public:
  virtual ~Logger() = default;
  // `offset`: how many call frames lie between the logging call and the code to report as its
  // caller.
  virtual base::Error Log(LogLevel level, int offset, fmt::string_view format, fmt::format_args args) = 0;
};

// Installs `logger` (none when null) here and in the core client's hook, replacing whatever either
// held.
void SetLogger(std::shared_ptr<Logger> logger);

namespace logging_detail {
inline std::atomic<Logger*> globalLogger{nullptr};
}  // namespace logging_detail

template <class... Args>
void logExf(LogLevel level, int offset, fmt::format_string<Args...> format, Args&&... args) {
  Logger* logger = logging_detail::globalLogger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  if (base::Error err = logger->Log(level, offset + 1, fmt::string_view(format), fmt::make_format_args(args...))) {
    // The same one-line report as the core client's.
    quillon::log_detail::ReportLoggerError(err);
  }
}

template <class... Args>
void logErrorf(fmt::format_string<Args...> format, Args&&... args) {
  logExf(LogError, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void logWarnf(fmt::format_string<Args...> format, Args&&... args) {
  logExf(LogWarn, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void logInfof(fmt::format_string<Args...> format, Args&&... args) {
  logExf(LogInfo, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void logDebugf(fmt::format_string<Args...> format, Args&&... args) {
  logExf(LogDebug, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void logTracef(fmt::format_string<Args...> format, Args&&... args) {
  logExf(LogTrace, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void logSchedf(fmt::format_string<Args...> format, Args&&... args) {
  logExf(LogSched, 1, format, std::forward<Args>(args)...);
}

}  // namespace plover
