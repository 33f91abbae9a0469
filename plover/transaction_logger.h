// The in-memory log of one transaction run by Transactions::Run. The engine and the SDK's own
// transaction code write to it; the caller gets a copy with the result or the final error. Lines
// are kept unformatted (format and copied arguments) and formatted only by String, so a line costs
// one append under the logger's mutex. Error and warn lines also go to the SDK log, prefixed with
// the five-character transaction and attempt ids; nothing else leaves the process.
//
// Thread safety: Log, logExf and Logs may be called from any thread at once (the engine logs from
// its completion threads); every access to the items holds the logger's mutex, and the SDK log is
// called outside it. Items are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

#include "base/error.h"
#include "plover/logging.h"
#include "quillon/transactions/transaction_logger.h"

namespace plover {

// One argument of a log line, copied out of the call. Values of other types are kept as their
// default text.
using transactionLogArg = std::variant<bool, char, int64_t, uint64_t, double, long double, std::string, const void*>;

struct TransactionLogItem {
  LogLevel Level = LogInfo;
  std::vector<transactionLogArg> args;
  std::string txnID;
  std::string attemptID;
  std::chrono::system_clock::time_point timestamp{};  // local time of day when shown
  std::string fmt;

  // "hh:mm:ss.mmm txn/attempt message".
  std::string String() const;
};

// How the SDK's transaction code names a document in log lines: "<ud>bucket.scope.collection.id</ud>",
// an empty scope or collection shown as "_default".
struct loggableDocKey {
  std::string bucket;
  std::string scope;
  std::string collection;
  std::string id;

  std::string String() const;
};

class transactionLogger final : public quillon::TransactionLogger {
 public:
  explicit transactionLogger(std::size_t initialCapacity = 256, LogLevel logDirectlyBelowLevel = LogInfo);

  // Appends the line; below logDirectlyBelowLevel it also goes to the SDK log. Never fails.
  base::Error Log(quillon::LogLevel level, int offset, const std::string& txnID, const std::string& attemptID,
                  fmt::string_view format, fmt::format_args args) override;

  // The SDK's own lines: the attempt id cut to five characters, the logger's transaction id.
  template <class... Args>
  void logExf(std::string_view attemptID, LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    logExfv(attemptID, level, fmt::string_view(format), fmt::make_format_args(args...));
  }
  void logExfv(std::string_view attemptID, LogLevel level, fmt::string_view format, fmt::format_args args);

  // A copy taken under the lock; later lines do not change it.
  std::vector<TransactionLogItem> Logs() const;

  // The first five characters of the transaction id, once the transaction is begun.
  void setTxnID(std::string_view transactionID);
  std::string txnID() const;

 private:
  mutable std::mutex lock_;  // guards items_ and txnID_
  std::vector<TransactionLogItem> items_;
  LogLevel logDirectlyBelowLevel_;
  std::string txnID_;
};

}  // namespace plover

template <>
struct fmt::formatter<plover::loggableDocKey> : fmt::formatter<std::string_view> {
  auto format(const plover::loggableDocKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
