/*
 * Renders each structured record to JSON and writes it as one plumelog message after the prefix
 * and the record's text. Handle locks the shared state, lets the inner JSON handler append to the
 * shared buffer, and passes the result to the plumelog call for the record's level. Handlers
 * derived by WithAttrs and WithGroup wrap a derived inner handler but keep the same shared state,
 * so they take turns on one buffer.
 */
#include "backup/internal/utils/logging/plumelog_handler.h"

#include <utility>

#include "plumelog/plumelog.h"

namespace backup::utils::logging {
namespace {

namespace slog = base::slog;

plumelog::LogLevel PlumelogLevel(slog::Level level) {
  const int n = slog::LevelNumber(level);
  // The ranges cover levels between the named ones: -3 is a normal line, 1 a warning and 5 an
  // error.
  if (n <= -5) return plumelog::LevelTrace;
  if (n == -4) return plumelog::LevelDebug;
  if (n <= 0) return plumelog::LevelNormal;
  if (n <= 4) return plumelog::LevelWarning;
  if (n <= 8) return plumelog::LevelError;
  return plumelog::LevelPanic;
}

// Not the exact inverse of PlumelogLevel. A record at 2 maps to a warning, yet at plumelog's
// warning level Enabled asks for 4 and turns it down.
int LowestEnabled(plumelog::LogLevel level) {
  switch (level) {
    case plumelog::LevelTrace: return -5;
    case plumelog::LevelDebug: return -4;
    case plumelog::LevelNormal: return 0;
    case plumelog::LevelWarning: return 4;
    case plumelog::LevelError: return 8;
    case plumelog::LevelPanic: return 9;
  }
  // Reached for a value outside the enumerators, which is then treated like the normal level.
  return 0;
}

bool IsBuiltinKey(const std::string& key) { return key == "time" || key == "level" || key == "msg"; }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  // Text of nothing but blanks has no first character to start from and gives an empty view.
  // Otherwise the result points into s and is valid only as long as its text.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

PlumelogHandler::PlumelogHandler(std::string prefix, std::shared_ptr<Shared> shared,
                                 std::shared_ptr<slog::Handler> inner)
    : prefix_(std::move(prefix)), shared_(std::move(shared)), inner_(std::move(inner)) {}

bool PlumelogHandler::Enabled(const base::Context&, slog::Level level) const {
  return slog::LevelNumber(level) >= LowestEnabled(plumelog::GetLevel());
}

base::Error PlumelogHandler::Handle(const base::Context& ctx, const slog::Record& record) {
  // Declared before clear, so the buffer is emptied while the mutex is still held.
  std::lock_guard lock(shared_->mu);
  // Emptied on every way out, so no record ever sees what another left behind.
  struct Clear {
    std::string& buf;
    ~Clear() { buf.clear(); }
  } clear{shared_->buf};
  if (base::Error err = inner_->Handle(ctx, record)) return err;

  const std::string& json = shared_->buf;
  // Trimming serves the comparison alone, as the rendered object ends in a line end. The suffix
  // keeps that line end, so a record with attributes reaches plumelog with one already in place.
  const std::string suffix = TrimSpace(json) == "{}" ? std::string() : " | " + json;
  // Each level calls plumelog here, in Handle, which its caller note then names.
  switch (PlumelogLevel(record.level)) {
    case plumelog::LevelTrace:
      // The message is an argument and not the format, so braces inside it are printed as they
      // are.
      plumelog::Tracef("{}{}{}", prefix_, record.message, suffix);
      break;
    case plumelog::LevelDebug:
      plumelog::Debugf("{}{}{}", prefix_, record.message, suffix);
      break;
    case plumelog::LevelNormal:
      plumelog::Log("{}{}{}", prefix_, record.message, suffix);
      break;
    case plumelog::LevelWarning:
      plumelog::Warnf("{}{}{}", prefix_, record.message, suffix);
      break;
    case plumelog::LevelError:
      plumelog::Errorf("{}{}{}", prefix_, record.message, suffix);
      break;
    case plumelog::LevelPanic:
      break;
  }
  return {};
}

std::shared_ptr<slog::Handler> PlumelogHandler::WithAttrs(std::vector<slog::Attr> attrs) const {
  // Passing shared_ on is essential: the derived inner handler still appends to the original
  // buffer, so a new Shared would leave Handle reading an empty one under the wrong mutex.
  return std::make_shared<PlumelogHandler>(prefix_, shared_, inner_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<slog::Handler> PlumelogHandler::WithGroup(std::string name) const {
  return std::make_shared<PlumelogHandler>(prefix_, shared_, inner_->WithGroup(std::move(name)));
}

std::shared_ptr<PlumelogHandler> NewPlumelogHandler(std::string prefix) {
  if (!prefix.empty()) prefix += ' ';
  auto shared = std::make_shared<PlumelogHandler::Shared>();
  // The inner handler is called directly by Handle, so its own level plays no part.
  auto inner = slog::NewJSONHandler(
      [buf = shared](std::string_view data) {
        // Runs inside Handle's call to the inner handler, with the mutex already held; locking it
        // here would deadlock. The captured pointer keeps the buffer alive as long as the inner
        // handler.
        buf->buf.append(data);
        return base::Error();
      },
      {.replace_attr = [](const std::vector<std::string>&, slog::Attr a) {
         // An empty attribute tells the JSON handler to leave the entry out. The group path is
         // ignored, so the rule holds inside groups too.
         return IsBuiltinKey(a.key) ? slog::Attr{} : a;
       }});
  return std::make_shared<PlumelogHandler>(std::move(prefix), std::move(shared), std::move(inner));
}

slog::Logger NewPlumelogLogger(std::string prefix) { return slog::Logger(NewPlumelogHandler(std::move(prefix))); }

slog::Attr UserDataAttr(std::string key, std::string_view value) {
  return slog::String(std::move(key), plumelog::Tag(plumelog::UserData, value));
}

}  // namespace backup::utils::logging
