/*
 * Turns log calls into single lines of text in one of four layouts and keeps one process-wide
 * logger that callers can swap. A call on goLogger passes the level gate, has its message built,
 * is stamped with the time in Emit, laid out by the chosen formatter and handed to the line
 * writer. Separately, State holds the installed logger with copies of its level, so CurrentLevel
 * and IsEnabled answer from atomics without taking the lock. Those copies are refreshed only when
 * a logger is installed.
 */
#include "kitbag/logging/logging.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/time.h"

namespace kitbag::logging {
namespace {

// The name tables, indexed by level (without the leading underscore their Go names have, which C++
// reserves).
constexpr std::array<std::string_view, 9> LEVEL_NAMES = {"NONE", "FATAL",   "SEVERE", "ERROR", "WARN",
                                                         "INFO", "REQUEST", "TRACE",  "DEBUG"};
constexpr std::array<std::string_view, 9> LEVEL_UNIFORM = {"NONE", "FATA", "SEVE", "ERRO", "WARN",
                                                           "INFO", "REQU", "TRAC", "DEBU"};

// The bounds check Name relies on before indexing; both tables need one entry for each level from
// NONE to DEBUG.
bool InTable(Level level) { return level >= NONE && level <= DEBUG; }

std::string Name(const std::array<std::string_view, 9>& table, Level level) {
  // A value outside the table still gives readable text: level 12 becomes "Level(12)".
  if (!InTable(level)) return fmt::format("Level({})", static_cast<int32_t>(level));
  return std::string(table[static_cast<size_t>(level)]);
}

// One entry as the formatters see it; rlevel NONE means no request level.
struct Entry {
  // Borrowed, like msg: an Entry must not outlive the strings it was built from, which is why it
  // stays within Emit.
  std::string_view time;
  Level level;
  Level rlevel;
  std::string_view msg;
};

std::string TextLine(const Entry& e) {
  // With rlevel INFO on a request entry the brackets read [REQUEST,INFO]; the space before the
  // newline is part of the layout.
  if (e.rlevel != NONE) return fmt::format("{} [{},{}] {} \n", e.time, String(e.level), String(e.rlevel), e.msg);
  return fmt::format("{} [{}] {} \n", e.time, String(e.level), e.msg);
}

std::string KeyValueLine(const Entry& e) {
  std::string line = fmt::format("_time={} _level={} ", e.time, String(e.level));
  if (e.rlevel != NONE) line += fmt::format("_rlevel={} ", String(e.rlevel));
  line += fmt::format("_msg={} \n", e.msg);
  return line;
}

// The keys in sorted order, as a marshalled map has them.
std::string JsonLine(const Entry& e) {
  base::JsonWriter w;
  w.BeginObject().Key("_level").String(String(e.level)).Key("_msg").String(e.msg);
  // Written between _msg and _time because that is its sorted place.
  if (e.rlevel != NONE) w.Key("_rlevel").String(String(e.rlevel));
  w.Key("_time").String(e.time).EndObject();
  // Strings alone cannot fail to encode (invalid UTF-8 becomes U+FFFD).
  base::Result<std::string> text = w.Finish();
  return (text ? *text : std::string()) + "\n";
}

std::string UniformLine(const Entry& e, const ComponentCallback& component) {
  // A request entry at INFO gives "REQU,INFO". The component callback runs anew for each line, and
  // an empty one leaves its column blank.
  std::string level = UniformString(e.level);
  if (e.rlevel != NONE) level += "," + UniformString(e.rlevel);
  return fmt::format("{} {} {} {} \n", e.time, level, component ? component() : std::string(), e.msg);
}

// A bad format string must not throw out of a logging call, so the raw format and the error become
// the message. Other exceptions, such as those from a custom formatter, still pass through.
std::string Format(fmt::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const fmt::format_error& err) {
    return fmt::format("{} (format error: {})", std::string_view(format.data(), format.size()), err.what());
  }
}

class goLogger final : public Logger {
 public:
  goLogger(plumelog::Writer out, logging::Level level, LogEntryFormatter format, ComponentCallback component)
      : logger_(std::move(out), "", 0), level_(level), format_(format), component_(std::move(component)) {}

  void Debuga(const MessageFunc& m) override { Write(DEBUG, NONE, m); }
  void Debugf(fmt::string_view f, fmt::format_args a) override { Writef(DEBUG, NONE, f, a); }
  void Errora(const MessageFunc& m) override { Write(ERROR, NONE, m); }
  void Errorf(fmt::string_view f, fmt::format_args a) override { Writef(ERROR, NONE, f, a); }
  void Fatala(const MessageFunc& m) override { Write(FATAL, NONE, m); }
  void Fatalf(fmt::string_view f, fmt::format_args a) override { Writef(FATAL, NONE, f, a); }
  void Infoa(const MessageFunc& m) override { Write(INFO, NONE, m); }
  void Infof(fmt::string_view f, fmt::format_args a) override { Writef(INFO, NONE, f, a); }
  // Inside this class the plain name Level means this method, so the type has to be written
  // logging::Level.
  logging::Level Level() const override { return level_.load(std::memory_order_relaxed); }
  void Loga(logging::Level l, const MessageFunc& m) override { Write(l, NONE, m); }
  void Logf(logging::Level l, fmt::string_view f, fmt::format_args a) override { Writef(l, NONE, f, a); }
  // The gate is REQUEST, not r: a logger at INFO drops the message even when r is ERROR, since r
  // is only printed.
  void Requesta(logging::Level r, const MessageFunc& m) override { Write(REQUEST, r, m); }
  void Requestf(logging::Level r, fmt::string_view f, fmt::format_args a) override { Writef(REQUEST, r, f, a); }
  void SetLevel(logging::Level l) override { level_.store(l, std::memory_order_relaxed); }
  void Severea(const MessageFunc& m) override { Write(SEVERE, NONE, m); }
  void Severef(fmt::string_view f, fmt::format_args a) override { Writef(SEVERE, NONE, f, a); }
  void Tracea(const MessageFunc& m) override { Write(TRACE, NONE, m); }
  void Tracef(fmt::string_view f, fmt::format_args a) override { Writef(TRACE, NONE, f, a); }
  void Warna(const MessageFunc& m) override { Write(WARN, NONE, m); }
  void Warnf(fmt::string_view f, fmt::format_args a) override { Writef(WARN, NONE, f, a); }

 private:
  // Higher levels are more verbose: a logger at WARN (4) writes ERROR (3) and drops INFO (5).
  bool Writes(logging::Level level) const { return Level() >= level; }

  void Writef(logging::Level level, logging::Level rlevel, fmt::string_view f, fmt::format_args a) {
    // Formatting comes after the gate, so a dropped message costs one atomic load.
    if (Writes(level)) Emit(level, rlevel, Format(f, a));
  }
  void Write(logging::Level level, logging::Level rlevel, const MessageFunc& message) {
    // The callback runs only for a message that will be written, so callers must not depend on its
    // side effects.
    if (Writes(level)) Emit(level, rlevel, message ? message() : std::string());
  }

  void Emit(logging::Level level, logging::Level rlevel, std::string_view msg) {
    const std::string time = base::Time::Now().Format("2006-01-02T15:04:05.000-07:00");
    const Entry e{time, level, rlevel, msg};
    switch (format_) {
      case JSONFORMATTER:
        logger_.Output(JsonLine(e));
        return;
      case KVFORMATTER:
        logger_.Output(KeyValueLine(e));
        return;
      case UNIFORMFORMATTER:
        logger_.Output(UniformLine(e, component_));
        return;
      // TEXTFORMATTER lands here, as does any unknown formatter value.
      default:
        logger_.Output(TextLine(e));
    }
  }

  plumelog::LineWriter logger_;
  std::atomic<logging::Level> level_;
  const LogEntryFormatter format_;
  const ComponentCallback component_;
};

// The module's process-wide state, made (with the default logger installed) at first use and
// never destroyed, so that logging from static destructors stays safe.
struct State {
  std::shared_mutex loggerMutex;
  std::shared_ptr<Logger> logger;  // guarded by loggerMutex
  std::atomic<logging::Level> curLevel{NONE};
  // cached[l] is the switch of level l (cachedFatal at FATAL ... cachedDebug at DEBUG); slot NONE
  // stays false.
  std::array<std::atomic<bool>, DEBUG + 1> cached{};

  void Install(std::shared_ptr<Logger> l) {
    std::unique_lock lock(loggerMutex);
    // Read before the pointer is moved away below. A later SetLevel on a goLogger changes only its
    // own level, not these copies. A null logger counts as NONE and turns every switch off.
    const logging::Level level = l ? l->Level() : NONE;
    for (int32_t s = FATAL; s <= DEBUG; ++s)
      cached[static_cast<std::size_t>(s)].store(l && level >= s, std::memory_order_relaxed);
    curLevel.store(level, std::memory_order_relaxed);
    // The previous logger is released with the lock held, so a logger whose destructor calls
    // CurrentLogger would deadlock if this was its last reference.
    logger = std::move(l);
  }
};

State& Global() {
  static State* const state = [] {
    auto* s = new State;
    // Calls Install directly because SetLogger would re-enter Global while its static is still
    // being initialized.
    s->Install(NewLogger(plumelog::WriteStderr, INFO, TEXTFORMATTER));
    return s;
  }();
  return *state;
}

}  // namespace

std::string String(Level level) { return Name(LEVEL_NAMES, level); }
std::string UniformString(Level level) { return Name(LEVEL_UNIFORM, level); }

// Builds a logger without installing it; the process-wide state changes only through SetLogger.
std::unique_ptr<Logger> NewLogger(plumelog::Writer out, Level level, LogEntryFormatter format,
                                  ComponentCallback component) {
  return std::make_unique<goLogger>(std::move(out), level, format, std::move(component));
}

void SetLogger(std::shared_ptr<Logger> logger) { Global().Install(std::move(logger)); }

// Returns a shared reference, so the logger outlives a swap made while the caller is using it.
// Null after SetLogger was given null.
std::shared_ptr<Logger> CurrentLogger() {
  State& s = Global();
  std::shared_lock lock(s.loggerMutex);
  return s.logger;
}

Level CurrentLevel() { return Global().curLevel.load(std::memory_order_relaxed); }

bool IsEnabled(Level level) {
  // Keeps the index inside cached, and makes NONE and out-of-range levels report false.
  if (level < FATAL || level > DEBUG) return false;
  return Global().cached[level].load(std::memory_order_relaxed);
}

}  // namespace kitbag::logging
