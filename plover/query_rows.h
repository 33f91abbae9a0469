// What the query and analytics results share: the row source they read, the cursor that walks it,
// the metadata records both services send, and the request steps both providers take (the
// operation's span, the statement keys, the body encoded in its own child span).
//
// rowCursor owns its source. With read-ahead (the query result) exactly one row is read before
// Next asks for it, so the first row, the end or an error is met when the cursor is made; without
// (the analytics result) Next reads. A raw-JSON holder (base::RawMessage) is handed the row's own
// buffer, moved and not copied: the row is then the holder's and a further Row of it finds no
// row. A cursor still holding an unclosed source when it is destroyed closes it, so a result that
// is dropped unread never keeps its response, and its connection, open.
//
// Thread safety: a cursor is used by one caller at a time and holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <tuple>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/meter.h"
#include "plover/query_options.h"
#include "plover/tracing.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

// The rows of one answer, then its metadata.
class rowSource {
 public:
  virtual ~rowSource() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Err() = 0;
  virtual base::Result<std::string> MetaData() = 0;
  // The next row's JSON text; none at the end or after a failure.
  virtual std::optional<std::string> NextRow() = 0;
};

// A core client's reader (Core: NextRow, MetaData, Err, Close) as a source, its Err and Close
// errors made the SDK's records.
template <class Core>
class coreRowSource final : public rowSource {
 public:
  explicit coreRowSource(std::unique_ptr<Core> reader) : reader_(std::move(reader)) {}
  base::Error Close() override { return maybeEnhanceCoreErr(reader_->Close()); }
  base::Error Err() override { return maybeEnhanceCoreErr(reader_->Err()); }
  base::Result<std::string> MetaData() override { return reader_->MetaData(); }
  std::optional<std::string> NextRow() override { return reader_->NextRow(); }

 private:
  std::unique_ptr<Core> reader_;
};

// "result object is no longer valid": what a result reports once its source was taken.
base::Error errResultNoLongerValid();

template <class Reader>
class rowCursor {
 public:
  rowCursor() = default;
  rowCursor(std::unique_ptr<Reader> reader, bool readAhead) : reader_(std::move(reader)), readAhead_(readAhead) {
    if (reader_ && readAhead_) next_ = reader_->NextRow();
  }
  // A cursor taken over from another, with its read-ahead row.
  rowCursor(std::unique_ptr<Reader> reader, std::optional<std::string> next, bool readAhead)
      : reader_(std::move(reader)), readAhead_(readAhead), next_(std::move(next)) {}
  ~rowCursor() { closeIfOpen(); }
  rowCursor(rowCursor&& o) noexcept { *this = std::move(o); }
  rowCursor& operator=(rowCursor&& o) noexcept {
    if (this != &o) {
      closeIfOpen();
      reader_ = std::move(o.reader_);
      readAhead_ = o.readAhead_;
      next_ = std::exchange(o.next_, std::nullopt);
      row_ = std::move(o.row_);
      hasRow_ = std::exchange(o.hasRow_, false);
      closed_ = o.closed_;
    }
    return *this;
  }

  Reader* reader() const { return reader_.get(); }
  // A row read ahead and not yet taken.
  bool rowReady() const { return next_ && !next_->empty(); }

  bool Next() {
    std::optional<std::string> r = take();
    if (!r || r->empty()) return false;
    row_ = std::move(*r);
    hasRow_ = true;
    return true;
  }

  // The next row's bytes as they came; none at the end.
  std::optional<std::string> NextBytes() { return take(); }

  template <class T>
  base::Error Row(T& target) {
    if (!reader_) return Err();
    if (!hasRow_) return ErrNoResult;
    if constexpr (std::is_same_v<T, base::RawMessage>) hasRow_ = false;
    return decode(row_, target);
  }

  // The first row not yet taken by Next; the rest are read and dropped, so the source reaches its
  // end. A stream error after that row is left to Err.
  template <class T>
  base::Error One(T& target) {
    if (!reader_) return Err();
    std::optional<std::string> first = take();
    if (!first) return ErrNoResult;
    while (reader_->NextRow()) {
    }
    next_.reset();
    return decode(*first, target);
  }

  base::Error Err() const {
    if (!reader_) return errResultNoLongerValid();
    return reader_->Err();
  }

  base::Error Close() {
    if (!reader_) return Err();
    closed_ = true;
    return reader_->Close();
  }

  base::Result<std::string> MetaData() const {
    if (!reader_) return std::unexpected(errResultNoLongerValid());
    return reader_->MetaData();
  }

  // Hands the source and its read-ahead row over; the cursor is then detached (its current row
  // stays).
  std::pair<std::unique_ptr<Reader>, std::optional<std::string>> detach() {
    return {std::move(reader_), std::exchange(next_, std::nullopt)};
  }

 private:
  std::optional<std::string> take() {
    if (!reader_) return std::nullopt;
    if (!readAhead_) return reader_->NextRow();
    std::optional<std::string> r = std::exchange(next_, std::nullopt);
    if (r) next_ = reader_->NextRow();
    return r;
  }

  template <class T>
  static base::Error decode(std::string& bytes, T& target) {
    if constexpr (std::is_same_v<T, base::RawMessage>) {
      target.bytes = std::move(bytes);
      return {};
    } else {
      base::Result<void> r = base::Unmarshal(bytes, target);
      return r ? base::Error{} : r.error();
    }
  }

  void closeIfOpen() {
    if (reader_ && !closed_) (void)reader_->Close();
    closed_ = true;
  }

  std::unique_ptr<Reader> reader_;
  bool readAhead_ = false;
  std::optional<std::string> next_;  // the row read ahead
  std::string row_;                  // the current row
  bool hasRow_ = false;
  bool closed_ = false;
};

// A result's reader alone, its rows and metadata as their bytes (the raw analytics and search
// results).
template <class Reader>
class rawRows {
 public:
  rawRows() = default;
  explicit rawRows(rowCursor<Reader> rows) : rows_(std::move(rows)) {}

  std::optional<std::string> NextBytes() { return rows_.NextBytes(); }
  base::Error Err() const { return rows_.Err(); }
  base::Error Close() { return rows_.Close(); }
  base::Result<std::string> MetaData() const { return rows_.MetaData(); }

 private:
  rowCursor<Reader> rows_;
};

// The durations and counts both services report.
struct QueryMetrics {
  base::Duration ElapsedTime{};
  base::Duration ExecutionTime{};
  uint64_t ResultCount = 0;
  uint64_t ResultSize = 0;
  uint64_t MutationCount = 0;
  uint64_t SortCount = 0;
  uint64_t ErrorCount = 0;
  uint64_t WarningCount = 0;
};

struct QueryWarning {
  uint32_t Code = 0;
  std::string Message;
};

// The "warnings" entries and the "metrics" object as both services send them (an absent key
// reads as zero; "processedObjects" is the analytics service's).
struct jsonServiceWarning {
  uint32_t Code = 0;
  std::string Message;
  static constexpr std::string_view kGoName = "plover.jsonServiceWarning";
  static constexpr auto kFields = std::make_tuple(base::F("Code", &jsonServiceWarning::Code, "code"),
                                                  base::F("Message", &jsonServiceWarning::Message, "msg"));
};

struct jsonServiceMetrics {
  std::string ElapsedTime;
  std::string ExecutionTime;
  uint64_t ResultCount = 0;
  uint64_t ResultSize = 0;
  uint64_t MutationCount = 0;
  uint64_t SortCount = 0;
  uint64_t ErrorCount = 0;
  uint64_t WarningCount = 0;
  uint64_t ProcessedObjects = 0;
  static constexpr std::string_view kGoName = "plover.jsonServiceMetrics";
  static constexpr auto kFields = std::make_tuple(
      base::F("ElapsedTime", &jsonServiceMetrics::ElapsedTime, "elapsedTime"),
      base::F("ExecutionTime", &jsonServiceMetrics::ExecutionTime, "executionTime"),
      base::F("ResultCount", &jsonServiceMetrics::ResultCount, "resultCount"),
      base::F("ResultSize", &jsonServiceMetrics::ResultSize, "resultSize"),
      base::F("MutationCount", &jsonServiceMetrics::MutationCount, "mutationCount"),
      base::F("SortCount", &jsonServiceMetrics::SortCount, "sortCount"),
      base::F("ErrorCount", &jsonServiceMetrics::ErrorCount, "errorCount"),
      base::F("WarningCount", &jsonServiceMetrics::WarningCount, "warningCount"),
      base::F("ProcessedObjects", &jsonServiceMetrics::ProcessedObjects, "processedObjects"));
};

// The durations read with base's parser (one that does not parse is 0, and the SDK's debug line
// "Failed to parse query metrics elapsed time: ..." or "... execution time: ..." says so) and
// the counts copied.
QueryMetrics fromData(const jsonServiceMetrics& m);
std::vector<QueryWarning> fromData(std::vector<jsonServiceWarning>& warnings);

// ---- Request steps of the query and analytics providers.

// The operation's span under parent, with "db.statement" and, for a scope, "db.name" and
// "db.orvelle.scope"; ended when this goes.
class statementSpan {
 public:
  statementSpan(const tracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent, std::string_view name,
                const std::string& statement, const keyspace* scope);
  ~statementSpan() { span_->End(); }
  statementSpan(const statementSpan&) = delete;
  statementSpan& operator=(const statementSpan&) = delete;
  const std::shared_ptr<RequestSpan>& span() const { return span_; }

 private:
  std::shared_ptr<RequestSpan> span_;
};

// Sets "statement" and, for a scope, "query_context" ("default:`bucket`.`scope`").
void setStatementKeys(requestMap& m, const std::string& statement, const keyspace* scope);

// The map as one JSON object, encoded inside the child span "request_encoding".
base::Result<std::string> encodeRequestBody(const tracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent,
                                            const requestMap& m);

// The text of a member; empty when absent or not a JSON string.
std::string textMember(const requestMap& m, const std::string& key);

// now + timeout (a negative timeout gives a deadline already passed).
quillon::HTTPDeadline deadlineAfter(base::Duration timeout);

// The record (QueryError or AnalyticsError) of a request that could not be built: its inner error
// "<message>: <cause>".
template <class Record>
base::Error requestBuildError(std::string message, base::Error cause, std::string statement,
                              std::string clientContextID) {
  Record e;
  e.InnerError = MakeError(wrappedError{std::move(message), std::move(cause)});
  e.Statement = std::move(statement);
  e.ClientContextID = std::move(clientContextID);
  return MakeError(std::move(e));
}

// The options' strategy wrapped for the core client, else the connection's wrapper.
std::shared_ptr<const quillon::RetryStrategy> coreRetryStrategy(
    const std::shared_ptr<const ::plover::RetryStrategy>& given,
    const std::shared_ptr<coreRetryStrategyWrapper>& connectionDefault);

}  // namespace plover
