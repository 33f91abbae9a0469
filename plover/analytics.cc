/*
 * Runs analytics statements: options become a request body, the core client sends it, and the
 * reader it returns is wrapped in an AnalyticsResult. AnalyticsQuery works in a fixed order, with
 * toMap first, then the statement keys, then the encoding, and a failure at any step returns
 * before anything is sent. Rows are then pulled through the result's cursor, and MetaData decodes
 * the bytes the cursor supplies into the public structs.
 */
#include "plover/analytics.h"

#include <chrono>
#include <tuple>

#include "plover/providers_core.h"

namespace plover {
namespace {

// The decoding target for the metadata: kFields ties each member to its JSON key, and fromData
// turns the whole into the public type.
struct jsonAnalyticsResponse {
  std::string RequestID;
  std::string ClientContextID;
  std::string Status;
  std::vector<jsonServiceWarning> Warnings;
  jsonServiceMetrics Metrics;
  AnyValue Signature;
  static constexpr std::string_view kGoName = "plover.jsonAnalyticsResponse";
  static constexpr auto kFields = std::make_tuple(
      base::F("RequestID", &jsonAnalyticsResponse::RequestID, "requestID"),
      base::F("ClientContextID", &jsonAnalyticsResponse::ClientContextID, "clientContextID"),
      base::F("Status", &jsonAnalyticsResponse::Status, "status"),
      base::F("Warnings", &jsonAnalyticsResponse::Warnings, "warnings"),
      base::F("Metrics", &jsonAnalyticsResponse::Metrics, "metrics"),
      base::F("Signature", &jsonAnalyticsResponse::Signature, "signature"));
};

// Moves the strings and the signature out of d, so d must not be read afterwards.
AnalyticsMetaData fromData(jsonAnalyticsResponse& d) {
  AnalyticsMetaData md;
  md.RequestID = std::move(d.RequestID);
  md.ClientContextID = std::move(d.ClientContextID);
  // The cast assigns just the QueryMetrics part of the analytics metrics. ProcessedObjects lies
  // outside that part and is set separately.
  static_cast<QueryMetrics&>(md.Metrics) = fromData(d.Metrics);
  md.Metrics.ProcessedObjects = d.Metrics.ProcessedObjects;
  md.Signature = std::move(d.Signature);
  md.Warnings = fromData(d.Warnings);
  return md;
}

}  // namespace

base::Result<requestMap> toMap(const AnalyticsOptions& opts) {
  requestMap m;
  base::Result<AnyValue> id = clientContextIDValue(opts.ClientContextID);
  if (!id) return std::unexpected(id.error());
  m["client_context_id"] = std::move(*id);
  // An unset option writes no key. A value outside the enum, such as 3, ends in an error instead
  // of being dropped silently.
  switch (opts.ScanConsistency) {
    case AnalyticsScanConsistencyNotSet:
      break;
    case AnalyticsScanConsistencyNotBounded:
      m["scan_consistency"] = MakeAnyValue("not_bounded");
      break;
    case AnalyticsScanConsistencyRequestPlus:
      m["scan_consistency"] = MakeAnyValue("request_plus");
      break;
    default:
      return std::unexpected(makeInvalidArgumentsError("unexpected consistency option"));
  }
  // The test is for presence, not content: an empty list given together with names is still
  // refused.
  if (opts.PositionalParameters) {
    if (opts.NamedParameters) {
      return std::unexpected(makeInvalidArgumentsError("positional and named parameters must be used exclusively"));
    }
    m["args"] = positionalArgs(*opts.PositionalParameters);
  }
  if (opts.NamedParameters) addNamedParameters(m, *opts.NamedParameters);
  if (opts.Readonly) m["readonly"] = AnyValue{"true"};
  // Runs last so that an entry here replaces a key set above; Raw["readonly"] wins over the
  // Readonly option.
  for (const auto& [key, value] : opts.Raw) m[key] = value;
  return m;
}

base::Result<AnalyticsMetaData> AnalyticsResult::MetaData() const {
  base::Result<std::string> bytes = rows_.MetaData();
  if (!bytes) return std::unexpected(bytes.error());
  jsonAnalyticsResponse raw;
  if (base::Result<void> r = base::Unmarshal(*bytes, raw); !r) return std::unexpected(r.error());
  return fromData(raw);
}

AnalyticsResultRaw AnalyticsResult::Raw() {
  // Hands over both the reader and the cursor's next, so the raw result continues from the same
  // position.
  auto [reader, next] = rows_.detach();
  return AnalyticsResultRaw(rowCursor<analyticsRowReader>(std::move(reader), std::move(next), false));
}

base::Result<AnalyticsResult> analyticsProviderCore::AnalyticsQuery(const std::string& statement, const keyspace* scope,
                                                                    const AnalyticsOptions* given) {
  const AnalyticsOptions defaults;
  const AnalyticsOptions& opts = given ? *given : defaults;
  statementSpan span(*tracer, opts.ParentSpan, "analytics", statement, scope);
  const base::Duration timeout = opts.Timeout != base::Duration::zero() ? opts.Timeout : analyticsTimeout;
  // The deadline is fixed before the body is built, so building and encoding count against the
  // timeout.
  const quillon::HTTPDeadline deadline = deadlineAfter(timeout);
  std::shared_ptr<const quillon::RetryStrategy> retry = coreRetryStrategy(opts.RetryStrategy, retryStrategyWrapper);

  base::Result<requestMap> m = toMap(opts);
  if (!m) {
    return std::unexpected(
        requestBuildError<AnalyticsError>("failed to generate query options", m.error(), statement, opts.ClientContextID));
  }
  // Must follow toMap, or a "statement" entry in Raw would replace the caller's statement.
  setStatementKeys(*m, statement, scope);
  base::Result<std::string> body = encodeRequestBody(*tracer, span.span(), *m);
  // The error takes its texts from the map, because toMap may have generated the context ID; opts
  // would then still hold an empty one.
  if (!body) {
    return std::unexpected(requestBuildError<AnalyticsError>("failed to marshall query body", body.error(),
                                                 textMember(*m, "statement"), textMember(*m, "client_context_id")));
  }

  quillon::AnalyticsQueryOptions coreOpts{
      .Payload = std::move(*body),
      .Priority = opts.Priority ? -1 : 0,
      .RetryStrategy = std::move(retry),
      .Deadline = deadline,
      .User = opts.Internal.User,
      .TraceContext = span.span()->Context(),
  };
  base::Result<std::unique_ptr<quillon::AnalyticsRowReader>> reader =
      analyticsProviderWrapper(*group).AnalyticsQuery(opts.Context, std::move(coreOpts));
  if (!reader) return std::unexpected(maybeEnhanceCoreErr(reader.error()));
  // Success means that a reader was obtained. Errors met later, while rows are read, come out
  // through the result's Err.
  return AnalyticsResult(std::make_unique<analyticsProviderCoreRowReader>(std::move(*reader)));
}

}  // namespace plover
