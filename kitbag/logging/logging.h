// kitbag's leveled logger: a process-wide Logger behind an interface, and the one implementation,
// made by NewLogger, which writes each entry as one line in the text, key-value, JSON or uniform
// format.
//
// A logger at level L writes the entries whose level is at most L (DEBUG is the most verbose);
// request entries are written only above INFO. The "f" operations take fmt format strings, checked
// at compile time, and format only when the entry is written; the "a" operations take a function
// that makes the message and is called only then. The fatal operations log; they never end the
// process. Start-up installs NewLogger(standard error, INFO, TEXTFORMATTER). Nothing else in the
// system logs through this module.
//
// Thread safety: SetLogger takes the module's write lock and CurrentLogger its read lock;
// CurrentLevel and IsEnabled read atomics. A logger made by NewLogger may be used from any thread:
// its level is atomic, and each line reaches the output in one call under the line writer's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "plumelog/line_writer.h"

namespace kitbag::logging {

enum Level : int32_t {
  NONE = 0,
  FATAL = 1,
  SEVERE = 2,
  ERROR = 3,
  WARN = 4,
  INFO = 5,
  REQUEST = 6,
  TRACE = 7,
  DEBUG = 8,
};

// "NONE", "FATAL", ..., "DEBUG"; a value outside the table reads "Level(42)".
std::string String(Level level);
// The four-letter names of the uniform format: "NONE", "FATA", "SEVE", "ERRO", "WARN", "INFO",
// "REQU", "TRAC", "DEBU"; "Level(42)" outside the table.
std::string UniformString(Level level);

enum LogEntryFormatter : int32_t {
  TEXTFORMATTER = 0,
  JSONFORMATTER = 1,
  KVFORMATTER = 2,
  UNIFORMFORMATTER = 3,
};

// The component name of a uniform line, asked for every entry.
using ComponentCallback = std::function<std::string()>;
// Makes an entry's message; called only when the entry is written.
using MessageFunc = std::function<std::string()>;

// Every use of the level type inside the class is qualified: the class also has a member
// function named Level.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debuga(const MessageFunc& message) = 0;
  virtual void Debugf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Errora(const MessageFunc& message) = 0;
  virtual void Errorf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Fatala(const MessageFunc& message) = 0;
  virtual void Fatalf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Infoa(const MessageFunc& message) = 0;
  virtual void Infof(fmt::string_view format, fmt::format_args args) = 0;
  virtual logging::Level Level() const = 0;
  virtual void Loga(logging::Level level, const MessageFunc& message) = 0;
  virtual void Logf(logging::Level level, fmt::string_view format, fmt::format_args args) = 0;
  // The request level is printed beside REQUEST (unless it is NONE).
  virtual void Requesta(logging::Level rlevel, const MessageFunc& message) = 0;
  virtual void Requestf(logging::Level rlevel, fmt::string_view format, fmt::format_args args) = 0;
  virtual void SetLevel(logging::Level level) = 0;
  virtual void Severea(const MessageFunc& message) = 0;
  virtual void Severef(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Tracea(const MessageFunc& message) = 0;
  virtual void Tracef(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Warna(const MessageFunc& message) = 0;
  virtual void Warnf(fmt::string_view format, fmt::format_args args) = 0;

  // The checked forms: logger.Infof("copied {} files", n). The argument store lives until the call
  // returns.
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Debugf(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Errorf(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatalf(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Infof(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Logf(logging::Level level, fmt::format_string<Args...> format, Args&&... args) {
    Logf(level, fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Requestf(logging::Level rlevel, fmt::format_string<Args...> format, Args&&... args) {
    Requestf(rlevel, fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Severef(fmt::format_string<Args...> format, Args&&... args) {
    Severef(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Tracef(fmt::format_string<Args...> format, Args&&... args) {
    Tracef(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Warnf(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));
  }
};

// A logger writing one line per entry to `out` through a plain line writer (no prefix, no
// header). JSONFORMATTER, KVFORMATTER and UNIFORMFORMATTER select their formats, any other value
// the text format; `component` serves the uniform format (an empty one names no component).
// A format string that does not fit its arguments (possible only through the fmt::format_args
// forms) writes the format string and the formatting error instead of failing.
std::unique_ptr<Logger> NewLogger(plumelog::Writer out, Level level, LogEntryFormatter format,
                                  ComponentCallback component = {});

// Installs `logger` (none when null) as the process's logger. The current level becomes its level
// (NONE without one) and the cached switches are recomputed; later SetLevel calls on the logger
// do not change them.
void SetLogger(std::shared_ptr<Logger> logger);
// The installed logger, or null.
std::shared_ptr<Logger> CurrentLogger();
// The level recorded by the last SetLogger.
Level CurrentLevel();
// The cached switch of `level` (FATAL to DEBUG): a logger is installed and the current level is at
// least `level`. False for NONE and for values outside the table.
bool IsEnabled(Level level);

}  // namespace kitbag::logging
