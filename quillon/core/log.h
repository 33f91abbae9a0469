// The core client's logging hook: every log message of the core client goes through LogExf, which
// hands it to an installed Logger, redacting user data first when a redaction level asks for it.
//
// The program installs no logger, so every call returns at once after one test: nothing is
// formatted and no argument is looked at, and the core client writes no log output. (Arguments are
// still evaluated by the caller before the call.) SetLogger installs one: the SDK's SetLogger
// (plover/logging.h) does so for an SDK user's logger, and tests do.
//
// A failing logger never stops the caller: its error becomes one line "Logger error occurred
// (<error>)" on standard error.
//
// Thread safety: LogExf may be called from any thread at once and takes no lock; an installed
// logger must be safe for concurrent use. SetLogger is meant to run before the core client
// starts; a logger it replaces is kept alive to the end of the process, so a call racing with it
// never uses a freed logger.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>

#include <fmt/args.h>
#include <fmt/format.h>

#include "base/error.h"

namespace quillon {

enum LogLevel : int {
  LogError = 0,
  LogWarn = 1,
  LogInfo = 2,
  LogDebug = 3,
  LogTrace = 4,
  LogSched = 5,
  LogMaxVerbosity = 6,  // a count, not a level of calls
};

enum LogRedactLevel : int {
  RedactNone = 0,
  RedactPartial = 1,
  RedactFull = 2,
};

class Logger {
 public:
  virtual ~Logger() = default;
  // `offset`: how many call levels above Log the message originated.
  virtual base::Error Log(LogLevel level, int offset, fmt::string_view format, fmt::format_args args) = 0;
};

// A value with a form to log in its place when user data is redacted (document keys, the agent's
// configurations and the like): Redacted() gives that form, which must be formattable.
template <class T>
concept RedactableLogValue = requires(const T& v) { v.Redacted(); };

// Installs `logger` (none when null) and the redaction level.
void SetLogger(std::shared_ptr<Logger> logger, LogRedactLevel redaction = RedactNone);

namespace log_detail {

inline std::atomic<Logger*> global_logger{nullptr};
inline std::atomic<LogRedactLevel> global_redaction_level{RedactNone};

// Writes "Logger error occurred (<err>)\n" to standard error in one write.
void ReportLoggerError(const base::Error& err);

template <class T>
void PushArg(fmt::dynamic_format_arg_store<fmt::format_context>& store, const T& arg, bool redact) {
  if constexpr (RedactableLogValue<T>) {
    if (redact) {
      store.push_back(arg.Redacted());
      return;
    }
  }
  // fmt copies built-in types and texts; other values are referred to for the call's length.
  if constexpr (std::is_class_v<T> && !std::is_convertible_v<const T&, fmt::string_view>) {
    store.push_back(std::cref(arg));
  } else {
    store.push_back(arg);
  }
}

template <class... Args>
void Log(Logger* logger, LogLevel level, int offset, fmt::string_view format, const Args&... args) {
  // Error, warning and information messages are redacted; debug, trace and sched never are here.
  [[maybe_unused]] const bool redact = level <= LogInfo && global_redaction_level.load(std::memory_order_relaxed) != RedactNone;
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  (PushArg(store, args, redact), ...);
  if (base::Error err = logger->Log(level, offset + 1, format, store)) ReportLoggerError(err);
}

}  // namespace log_detail

// The one entry point of the core client's logging.
template <class... Args>
void LogExf(LogLevel level, int offset, fmt::format_string<Args...> format, Args&&... args) {
  Logger* logger = log_detail::global_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  log_detail::Log(logger, level, offset, fmt::string_view(format), args...);
}

template <class... Args>
void LogDebugf(fmt::format_string<Args...> format, Args&&... args) {
  Logger* logger = log_detail::global_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  log_detail::Log(logger, LogDebug, 1, fmt::string_view(format), args...);
}

template <class... Args>
void LogInfof(fmt::format_string<Args...> format, Args&&... args) {
  Logger* logger = log_detail::global_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  log_detail::Log(logger, LogInfo, 1, fmt::string_view(format), args...);
}

}  // namespace quillon
