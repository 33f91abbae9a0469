// The log of one transaction: every line the engine writes about a transaction goes to that
// transaction's TransactionLogger, tagged with the first five characters of the transaction's
// and the attempt's ids (the client SDK keeps the lines and returns them with the result).
//
// - TransactionLogger: what a caller implements. An error from Log costs one line on standard
//   error ("Transaction logger error occurred (<error>)"), never the transaction.
// - NoopTransactionLogger keeps nothing; lines below its level (errors and warnings, for the
//   engine's default of LogInfo) go on to the core client's logger with the ids in front.
// - internalTransactionLogWrapper is the engine's side: one per transaction, it cuts the ids and
//   formats nothing itself (the logger formats, so a dropped line costs no formatting).
// - loggableDocKey and loggableATRKey print a document's and an ATR's key in log lines, wrapped in
//   "<ud>" and "<md>" tags when log redaction asks for it.
//
// Thread safety: loggers are called from any thread at once and must be safe for that; the
// wrapper is immutable after construction.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

#include "base/error.h"
#include "quillon/core/log.h"

namespace quillon {

// Braces doubled, so that a text (an id read back from serialized data, say) can lead a format.
std::string escapeLogBraces(std::string_view s);

class TransactionLogger {
 public:
  virtual ~TransactionLogger() = default;
  virtual base::Error Log(LogLevel level, int offset, const std::string& txnID, const std::string& attemptID,
                          fmt::string_view format, fmt::format_args args) = 0;
};

// One line as an in-memory logger keeps it. The message is formatted when the item is made: the
// arguments of a call do not outlive it.
struct TransactionLogItem {
  LogLevel Level = LogInfo;
  std::string Message;
  std::string TxnID;
  std::string AttemptID;
  std::chrono::system_clock::time_point Timestamp{};
  std::string Format;

  // "<hh:mm:ss.mmm> <txn>/<attempt> <message>", the time of day in local time.
  std::string String() const;
};

class NoopTransactionLogger final : public TransactionLogger {
 public:
  explicit NoopTransactionLogger(LogLevel directLevel = LogInfo) : directLevel_(directLevel) {}
  base::Error Log(LogLevel level, int offset, const std::string& txnID, const std::string& attemptID,
                  fmt::string_view format, fmt::format_args args) override;
  std::vector<TransactionLogItem> Logs() const { return {}; }

 private:
  LogLevel directLevel_;
};

class internalTransactionLogWrapper {
 public:
  internalTransactionLogWrapper(std::shared_ptr<TransactionLogger> wrapped, std::string_view transactionID);

  template <class... Args>
  void logExf(std::string_view attemptID, LogLevel level, fmt::format_string<Args...> format,
              const Args&... args) const {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    (log_detail::PushArg(store, args, false), ...);
    log(attemptID, level, fmt::string_view(format), store);
  }
  template <class... Args>
  void logInfof(std::string_view attemptID, fmt::format_string<Args...> format, const Args&... args) const {
    logExf(attemptID, LogInfo, format, args...);
  }
  template <class... Args>
  void logDebugf(std::string_view attemptID, fmt::format_string<Args...> format, const Args&... args) const {
    logExf(attemptID, LogDebug, format, args...);
  }
  template <class... Args>
  void logWarnf(std::string_view attemptID, fmt::format_string<Args...> format, const Args&... args) const {
    logExf(attemptID, LogWarn, format, args...);
  }

  const std::shared_ptr<TransactionLogger>& Wrapped() const { return wrapped_; }
  const std::string& TxnID() const { return txnID_; }

 private:
  void log(std::string_view attemptID, LogLevel level, fmt::string_view format, fmt::format_args args) const;

  std::shared_ptr<TransactionLogger> wrapped_;
  std::string txnID_;
};

// "bucket.scope.collection.key", an empty scope or collection as "_default"; "<ud>" tags while
// redaction is on at all.
struct loggableDocKey {
  std::string bucket;
  std::string scope;
  std::string collection;
  std::string key;

  std::string String() const;
  std::string Redacted() const;
};

// As loggableDocKey, the key only when there is one; "<md>" tags only under full redaction.
struct loggableATRKey {
  std::string bucket;
  std::string scope;
  std::string collection;
  std::string key;

  std::string String() const;
  std::string Redacted() const;
};

}  // namespace quillon

template <>
struct fmt::formatter<quillon::loggableDocKey> : fmt::formatter<std::string_view> {
  auto format(const quillon::loggableDocKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
template <>
struct fmt::formatter<quillon::loggableATRKey> : fmt::formatter<std::string_view> {
  auto format(const quillon::loggableATRKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
