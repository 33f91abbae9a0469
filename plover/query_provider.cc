// Query of the core client's query provider.
#include <chrono>

#include "plover/providers_core.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/query_rows.h"

namespace plover {
// Builds the body from the options, then opens the query through the core client and wraps its row
// reader. Failures before sending become a QueryError with the statement; those from the core
// client go through maybeEnhanceCoreErr.
base::Result<QueryResult> queryProviderCore::Query(const std::string& statement, const keyspace* scope,
                                                   const QueryOptions& opts) {
  statementSpan span(*tracer, opts.ParentSpan, "query", statement, scope);
  std::shared_ptr<const quillon::RetryStrategy> retry = coreRetryStrategy(opts.RetryStrategy, retryStrategyWrapper);

  base::Result<requestMap> m = toMap(opts);
  if (!m) {
    return std::unexpected(
        requestBuildError<QueryError>("failed to generate query options", m.error(), statement, opts.ClientContextID));
  }
  // Only zero selects the configured timeout; any other value, even a negative one, is used as
  // given. The deadline is set before the body is encoded.
  const base::Duration timeout = opts.Timeout != base::Duration::zero() ? opts.Timeout : timeouts.QueryTimeout;
  const quillon::HTTPDeadline deadline = deadlineAfter(timeout);

  // Comes after toMap, so it works on a map that already has the Raw entries.
  setStatementKeys(*m, statement, scope);
  base::Result<std::string> body = encodeRequestBody(*tracer, span.span(), *m);
  if (!body) {
    return std::unexpected(requestBuildError<QueryError>("failed to marshall query body", body.error(), textMember(*m, "statement"),
                                             // a generated id is not the caller's, so it stays out
                                             opts.ClientContextID));
  }

  quillon::QERVAQueryOptions coreOpts{
      .Payload = std::move(*body),
      .RetryStrategy = std::move(retry),
      .Deadline = deadline,
      .User = opts.Internal.User,
      .Endpoint = opts.Internal.Endpoint,
      .TraceContext = span.span()->Context(),
  };
  queryProviderWrapper wrapper(*group);
  // Only the chosen branch runs, so coreOpts is moved from once. With Adhoc left false, the
  // prepared path is taken.
  base::Result<std::unique_ptr<quillon::QERVARowReader>> reader =
      opts.Adhoc ? wrapper.QERVAQuery(opts.Context, std::move(coreOpts))
                 : wrapper.PreparedQERVAQuery(opts.Context, std::move(coreOpts));
  if (!reader) return std::unexpected(maybeEnhanceCoreErr(reader.error()));
  return newQueryResult(std::make_unique<queryProviderCoreRowReader>(std::move(*reader)));
}

}  // namespace plover
