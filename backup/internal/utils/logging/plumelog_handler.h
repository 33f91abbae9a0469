// The bridge from structured logging to the console logger: components that log structured
// records (the tooling library's worker pools, the archive and storage readers, the range files)
// appear in plumelog's output as
//   <prefix> <message> | {"key":"value",...}
// with the record's attributes (those added by WithAttrs, nested under WithGroup names) as one
// JSON object and the JSON handler's line end; a record without attributes is the prefix and the
// message alone. Attributes named "time", "level" or "msg" are dropped at any depth.
//
// Levels: a record at -5 or below is a trace line, -4 a debug line, -3 to 0 a normal line, 1 to
// 4 a warning, 5 to 8 an error; 9 and above write nothing. Enabled accepts records from -5, -4,
// 0, 4, 8 or 9 up while plumelog's level is trace, debug, normal, warning, error or panic (0 for
// any other value): DEBUG records are dropped at plumelog's normal level.
//
// Thread safety: a handler and every handler derived from it share one mutex and one buffer;
// Handle holds the mutex from rendering to writing, so any thread may log through any of them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slog.h"

namespace backup::utils::logging {

class PlumelogHandler final : public base::slog::Handler {
 public:
  struct Shared {
    std::mutex mu;    // held by Handle while buf is in use
    std::string buf;  // what the inner handler rendered for the current record
  };

  PlumelogHandler(std::string prefix, std::shared_ptr<Shared> shared, std::shared_ptr<base::slog::Handler> inner);

  bool Enabled(const base::Context& ctx, base::slog::Level level) const override;
  base::Error Handle(const base::Context& ctx, const base::slog::Record& record) override;
  std::shared_ptr<base::slog::Handler> WithAttrs(std::vector<base::slog::Attr> attrs) const override;
  std::shared_ptr<base::slog::Handler> WithGroup(std::string name) const override;

 private:
  const std::string prefix_;  // empty, or ending in one blank
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<base::slog::Handler> inner_;
};

// A non-empty prefix ("(Archive)") gets one blank appended.
std::shared_ptr<PlumelogHandler> NewPlumelogHandler(std::string prefix);

// A structured logger over NewPlumelogHandler(prefix).
base::slog::Logger NewPlumelogLogger(std::string prefix);

// The text attribute key = "<ud>" + value + "</ud>": user data that log collection redacts.
base::slog::Attr UserDataAttr(std::string key, std::string_view value);

}  // namespace backup::utils::logging
