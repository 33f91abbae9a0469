// Analytics statements: the options and their request body, the streaming result and its
// metadata.
//
// toMap is pure, as the query options' (query_options.h): "client_context_id" (given or a new
// random UUID), "scan_consistency", "args" or the "$" names (never both), "readonly", then every
// Raw entry over the keys before it. The provider then writes "statement" and "query_context" over
// Raw's; the priority travels as the "Analytics-Priority" header, never in the body.
//
// AnalyticsResult reads without read-ahead: Next asks the reader. Otherwise it keeps the query
// result's rules (query_result.h): raw-JSON rows moved, One reading to the end, Raw detaching once,
// "result object is no longer valid" afterwards, the reader closed when a result is dropped
// unclosed. Err and Close give the reader's errors as the SDK's records; MetaData passes the
// reader's error unchanged.
//
// Thread safety: one caller at a time; no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/error_records.h"
#include "plover/query_options.h"
#include "plover/query_rows.h"
#include "plover/retry.h"
#include "plover/tracing.h"
#include "quillon/http/analytics.h"

namespace plover {

enum AnalyticsScanConsistency : uint32_t {
  AnalyticsScanConsistencyNotSet = 0,
  AnalyticsScanConsistencyNotBounded = 1,
  AnalyticsScanConsistencyRequestPlus = 2,
};

struct AnalyticsOptionsInternal {
  std::string User;  // on whose behalf the statement runs
};

// Every field optional; zero values mean "not set".
struct AnalyticsOptions {
  std::string ClientContextID;  // empty: a new random UUID
  bool Priority = false;        // the core client's priority -1
  std::optional<std::vector<AnyValue>> PositionalParameters;
  std::optional<std::map<std::string, AnyValue>> NamedParameters;
  bool Readonly = false;
  AnalyticsScanConsistency ScanConsistency{};
  std::map<std::string, AnyValue> Raw;  // written after all other keys
  base::Duration Timeout{};             // zero: the connection's analytics timeout
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;  // null: the connection's
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  AnalyticsOptionsInternal Internal;
};

// The request body, or an invalid-arguments error (matching ErrInvalidArgument).
base::Result<requestMap> toMap(const AnalyticsOptions& opts);

using analyticsRowReader = rowSource;

using analyticsProviderCoreRowReader = coreRowSource<quillon::AnalyticsRowReader>;

struct AnalyticsMetrics : QueryMetrics {
  uint64_t ProcessedObjects = 0;
};

using AnalyticsWarning = QueryWarning;

struct AnalyticsMetaData {
  std::string RequestID;
  std::string ClientContextID;
  AnalyticsMetrics Metrics;
  AnyValue Signature;
  std::vector<AnalyticsWarning> Warnings;
};

using AnalyticsResultRaw = rawRows<analyticsRowReader>;

class AnalyticsResult {
 public:
  AnalyticsResult() = default;  // detached
  explicit AnalyticsResult(std::unique_ptr<analyticsRowReader> reader) : rows_(std::move(reader), false) {}

  bool Next() { return rows_.Next(); }
  template <class T>
  base::Error Row(T& target) {
    return rows_.Row(target);
  }
  template <class T>
  base::Error One(T& target) {
    return rows_.One(target);
  }
  base::Error Err() const { return rows_.Err(); }
  base::Error Close() { return rows_.Close(); }
  base::Result<AnalyticsMetaData> MetaData() const;
  AnalyticsResultRaw Raw();

 private:
  rowCursor<analyticsRowReader> rows_;
};

}  // namespace plover
