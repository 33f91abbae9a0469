// The logger the SDK hands to the core gRPC client's dial options: a structured-logging handler
// that forwards every record into the SDK's logging hook (logging.h).
//
// Each record goes to logExf at the level the record's maps to: Info to LogInfo, Warn to LogWarn,
// Error and every level above it to LogError, any other level (Debug among them) to LogDebug.
// Its text is the message and the fields in the text handler's form ("msg=... key=value", fields
// separated by one blank, no line ending), without time or level; records carry no caller. The
// text is made only when the installed logger formats it, so with no logger nothing is encoded.
// Every level is enabled: the SDK's logger decides what it keeps.
//
// Thread safety: handlers are immutable; records may be handled from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/slog.h"
#include "plover/logging.h"

namespace plover {

LogLevel logLevelOf(base::slog::Level level);

class ploverLogHandler final : public base::slog::Handler {
 public:
  ploverLogHandler();

  bool Enabled(const base::Context&, base::slog::Level) const override { return true; }
  // Never fails.
  base::Error Handle(const base::Context& ctx, const base::slog::Record& record) override;
  std::shared_ptr<base::slog::Handler> WithAttrs(std::vector<base::slog::Attr> attrs) const override;
  std::shared_ptr<base::slog::Handler> WithGroup(std::string name) const override;

 private:
  explicit ploverLogHandler(std::shared_ptr<base::slog::Handler> enc) : enc_(std::move(enc)) {}

  // A text handler that writes into the encoding thread's buffer; it holds the fields and groups
  // added so far.
  std::shared_ptr<base::slog::Handler> enc_;
};

// The gRPC client's logger, one per gRPC connection.
base::slog::Logger newRPCClientLogger();

}  // namespace plover
