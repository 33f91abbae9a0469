/*
 * Log turns a call's arguments into owned values, appends them with the raw format as one item
 * under the mutex, and then, for severe enough levels, hands the original format and arguments to
 * the global SDK logger. logExfv is the route for the SDK's own lines: it shortens the attempt id,
 * adds the stored transaction id and calls Log. Nothing is formatted for the item until String
 * rebuilds an argument store from the copies. Because the caller's arguments are valid only during
 * the call, both the copying and the forwarding finish before Log returns.
 */
#include "plover/transaction_logger.h"

#include <unistd.h>

#include <ctime>
#include <type_traits>

#include "quillon/core/log.h"

namespace plover {

namespace {

std::string orDefault(const std::string& name) { return name.empty() ? "_default" : name; }

// Copies the built-in kinds; false for the rest (custom types, 128-bit integers).
struct argCopier {
  std::vector<transactionLogArg>& out;

  template <class T>
  bool operator()(T v) {
    if constexpr (std::is_same_v<T, fmt::monostate>) {
      return true;
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_same_v<T, double> ||
                         std::is_same_v<T, long double> || std::is_same_v<T, const void*>) {
      out.emplace_back(v);
    } else if constexpr (std::is_same_v<T, float>) {
      out.emplace_back(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, const char*>) {
      out.emplace_back(std::string(v));
    } else if constexpr (std::is_same_v<T, fmt::basic_string_view<char>>) {
      out.emplace_back(std::string(v.data(), v.size()));
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long>) {
      // Both widths share one signed alternative. The cast names int64_t exactly, since long long
      // can be a distinct type of the same size.
      out.emplace_back(static_cast<int64_t>(v));
    } else if constexpr (std::is_same_v<T, unsigned> || std::is_same_v<T, unsigned long long>) {
      out.emplace_back(static_cast<uint64_t>(v));
    } else {
      return false;
    }
    return true;
  }
};

std::vector<transactionLogArg> copyArgs(fmt::format_args args) {
  std::vector<transactionLogArg> out;
  for (int i = 0;; ++i) {
    // The argument count is not passed along; get yields an empty argument past the last index,
    // which ends the loop.
    const fmt::basic_format_arg<fmt::format_context> arg = args.get(i);
    if (!arg) break;
    // The rest as their default text now: the values do not outlive the call.
    if (!fmt::visit_format_arg(argCopier{out}, arg)) out.emplace_back(fmt::vformat("{}", fmt::format_args(&arg, 1)));
  }
  return out;
}

}  // namespace

std::string TransactionLogItem::String() const {
  const std::time_t secs = std::chrono::system_clock::to_time_t(timestamp);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The remainder takes the sign of the count, so a time 1 ms before the epoch gives -1 and
  // becomes 999, keeping the field within 0 to 999.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const transactionLogArg& a : args) std::visit([&](const auto& v) { store.push_back(v); }, a);
  std::string message;
  try {
    message = fmt::vformat(fmt, store);
  } catch (const fmt::format_error&) {
    // A format that does not fit its arguments shows as given rather than losing the line.
    message = fmt;
  }
  // The message goes in as an argument, so braces in it are not parsed a second time.
  return fmt::format("{:02}:{:02}:{:02}.{:03} {}/{} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms, txnID, attemptID,
                     message);
}

std::string loggableDocKey::String() const {
  return "<ud>" + bucket + "." + orDefault(scope) + "." + orDefault(collection) + "." + id + "</ud>";
}

transactionLogger::transactionLogger(std::size_t initialCapacity, LogLevel logDirectlyBelowLevel)
    : logDirectlyBelowLevel_(logDirectlyBelowLevel) {
  // A starting size, not a limit: the vector grows beyond it.
  items_.reserve(initialCapacity);
}

base::Error transactionLogger::Log(quillon::LogLevel level, int offset, const std::string& txnID,
                                   const std::string& attemptID, fmt::string_view format, fmt::format_args args) {
  // Built before the lock is taken, so other threads wait only for the append. The time is also
  // read here, so items from different threads can sit slightly out of time order.
  TransactionLogItem item{static_cast<LogLevel>(level), copyArgs(args), txnID, attemptID,
                          std::chrono::system_clock::now(), std::string(format.data(), format.size())};
  {
    std::lock_guard guard(lock_);
    items_.push_back(std::move(item));
  }
  // Lower values are more severe and the comparison is strict: with the default LogInfo, warn
  // passes and info does not.
  if (static_cast<int>(level) < static_cast<int>(logDirectlyBelowLevel_)) {
    Logger* logger = logging_detail::globalLogger.load(std::memory_order_acquire);
    if (logger != nullptr) {
      // The ids become part of a format string, so their braces are escaped; a raw "{" would be
      // read as a placeholder. The caller's format stays as it is because its placeholders must
      // still match args.
      const std::string prefixed = quillon::escapeLogBraces(txnID) + "/" + quillon::escapeLogBraces(attemptID) +
                                   " " + std::string(format.data(), format.size());
      if (base::Error err = logger->Log(static_cast<LogLevel>(level), offset + 1, prefixed, args))
        quillon::log_detail::ReportLoggerError(err);
    }
  }
  return {};
}

void transactionLogger::logExfv(std::string_view attemptID, LogLevel level, fmt::string_view format,
                                fmt::format_args args) {
  const std::string attempt(attemptID.substr(0, 5));
  // txnID() releases the mutex before Log takes it; the mutex is not recursive, so this must not
  // run with lock_ held.
  if (base::Error err = Log(static_cast<quillon::LogLevel>(level), 1, txnID(), attempt, format, args)) {
    const std::string line = fmt::format("Transaction logger error occurred ({})\n", err.Message());
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

std::vector<TransactionLogItem> transactionLogger::Logs() const {
  std::lock_guard guard(lock_);
  return items_;
}

void transactionLogger::setTxnID(std::string_view transactionID) {
  std::lock_guard guard(lock_);
  // Items logged earlier keep the id they were given, which is empty before the first call.
  txnID_ = std::string(transactionID.substr(0, 5));
}

std::string transactionLogger::txnID() const {
  std::lock_guard guard(lock_);
  return txnID_;
}

}  // namespace plover
