/*
 * Carries a transaction's log lines from the wrapper, which shortens the ids, to the wrapped
 * logger, and renders stored lines and document or ATR keys as text. A logger's error stops in the
 * wrapper, which writes it to standard error. The no-op logger passes lines on to the process-wide
 * core logger. That logger and the redaction level are globals read afresh on each use, so a
 * change applies from the next read.
 */
#include "quillon/transactions/transaction_logger.h"

#include <unistd.h>

#include <ctime>

namespace quillon {

namespace {

void writeStderr(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string withDefault(const std::string& name) { return name.empty() ? "_default" : name; }

LogRedactLevel redactionLevel() { return log_detail::global_redaction_level.load(std::memory_order_relaxed); }

}  // namespace

std::string escapeLogBraces(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    // "a{b}" becomes "a{{b}}", which fmt prints as "a{b}" again.
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

std::string TransactionLogItem::String() const {
  const std::time_t secs = std::chrono::system_clock::to_time_t(Timestamp);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Timestamp.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03} {}/{} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? ms + 1000 : ms,
                     TxnID, AttemptID, Message);
}

base::Error NoopTransactionLogger::Log(LogLevel level, int offset, const std::string& txnID,
                                       const std::string& attemptID, fmt::string_view format,
                                       fmt::format_args args) {
  if (level >= directLevel_) return {};
  Logger* logger = log_detail::global_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return {};
  // The ids become part of the format string, so their braces are doubled; format is appended
  // untouched because its fields must still match args.
  const std::string prefixed =
      escapeLogBraces(txnID) + "/" + escapeLogBraces(attemptID) + " " + std::string(format.data(), format.size());
  // The core logger's error is reported here and not returned, otherwise the wrapper would write
  // it to standard error as well.
  if (base::Error err = logger->Log(level, offset + 1, prefixed, args)) log_detail::ReportLoggerError(err);
  return {};
}

// Copies at most five characters, so a shorter id is kept whole and transactionID need not outlive
// the call.
internalTransactionLogWrapper::internalTransactionLogWrapper(std::shared_ptr<TransactionLogger> wrapped,
                                                             std::string_view transactionID)
    : wrapped_(std::move(wrapped)), txnID_(transactionID.substr(0, 5)) {}

void internalTransactionLogWrapper::log(std::string_view attemptID, LogLevel level, fmt::string_view format,
                                        fmt::format_args args) const {
  // A wrapper built with a null logger drops its lines.
  if (!wrapped_) return;
  const std::string attempt(attemptID.substr(0, 5));
  if (base::Error err = wrapped_->Log(level, 1, txnID_, attempt, format, args))
    writeStderr(fmt::format("Transaction logger error occurred ({})\n", err.Message()));
}

std::string loggableDocKey::String() const {
  if (redactionLevel() == RedactPartial || redactionLevel() == RedactFull) return Redacted();
  return bucket + "." + withDefault(scope) + "." + withDefault(collection) + "." + key;
}

std::string loggableDocKey::Redacted() const {
  return "<ud>" + bucket + "." + withDefault(scope) + "." + withDefault(collection) + "." + key + "</ud>";
}

namespace {
std::string atrText(const loggableATRKey& k) {
  std::string s = k.bucket + "." + withDefault(k.scope) + "." + withDefault(k.collection);
  // Without a key no trailing dot is left: bucket "b" alone gives "b._default._default".
  if (!k.key.empty()) s += "." + k.key;
  return s;
}
}  // namespace

std::string loggableATRKey::String() const {
  if (redactionLevel() == RedactFull) return Redacted();
  return atrText(*this);
}

std::string loggableATRKey::Redacted() const { return "<md>" + atrText(*this) + "</md>"; }

}  // namespace quillon
