#include "plover/logging_rpc.h"

#include <limits>
#include <string_view>
#include <utility>

namespace plover {

namespace {

// Where the encoder of this thread writes: the text handler calls its writer on the thread that
// handles the record, so a per-thread target keeps concurrent encodings apart.
struct encoding {
  std::string* out = nullptr;
  bool timePending = false;   // the record's own time attribute is still to come
  bool levelPending = false;  // and its level
};
thread_local encoding current;

base::slog::Attr dropBuiltins(const std::vector<std::string>& groups, base::slog::Attr a) {
  if (!groups.empty()) return a;
  // The text handler writes the time (when set), the level and the message before any field, so
  // the first "time" and "level" are the record's own and later ones are fields.
  if (a.key == "time" && current.timePending) {
    current.timePending = false;
    return {};
  }
  if (a.key == "level" && current.levelPending) {
    current.levelPending = false;
    return {};
  }
  return a;
}

std::shared_ptr<base::slog::Handler> newEncoder() {
  return base::slog::NewTextHandler(
      [](std::string_view text) {
        if (current.out != nullptr) current.out->append(text);
        return base::Error();
      },
      {.level = base::slog::LevelOf(std::numeric_limits<int>::min()), .replace_attr = dropBuiltins});
}

// A record on its way to the SDK's logger, encoded only when formatted.
struct forwardedEntry {
  base::slog::Handler& enc;
  const base::slog::Record& record;

  std::string Text() const {
    std::string out;
    current = {.out = &out, .timePending = !record.time.IsZero(), .levelPending = true};
    const base::Error err = enc.Handle(base::Context::Background(), record);
    current = {};
    if (err) return "failed to encode log entry: " + err.Message();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

}  // namespace

}  // namespace plover

template <>
struct fmt::formatter<plover::forwardedEntry> : fmt::formatter<std::string_view> {
  auto format(const plover::forwardedEntry& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

namespace plover {

LogLevel logLevelOf(base::slog::Level level) {
  const int n = base::slog::LevelNumber(level);
  if (n >= base::slog::LevelNumber(base::slog::Level::Error)) return LogError;
  if (level == base::slog::Level::Warn) return LogWarn;
  if (level == base::slog::Level::Info) return LogInfo;
  return LogDebug;
}

ploverLogHandler::ploverLogHandler() : enc_(newEncoder()) {}

base::Error ploverLogHandler::Handle(const base::Context&, const base::slog::Record& record) {
  logExf(logLevelOf(record.level), 2, "{}", forwardedEntry{*enc_, record});
  return {};
}

std::shared_ptr<base::slog::Handler> ploverLogHandler::WithAttrs(std::vector<base::slog::Attr> attrs) const {
  return std::shared_ptr<ploverLogHandler>(new ploverLogHandler(enc_->WithAttrs(std::move(attrs))));
}

std::shared_ptr<base::slog::Handler> ploverLogHandler::WithGroup(std::string name) const {
  return std::shared_ptr<ploverLogHandler>(new ploverLogHandler(enc_->WithGroup(std::move(name))));
}

base::slog::Logger newRPCClientLogger() { return base::slog::Logger(std::make_shared<ploverLogHandler>()); }

}  // namespace plover
