/*
 * Turns service JSON metrics and warnings into the SDK's records, and supplies the steps for
 * sending a statement. A statementSpan opens the operation's span, which can then parent the
 * encoding span, while setStatementKeys fills the request map that encodeRequestBody marshals. The
 * functions keep no state between calls.
 */
#include "plover/query_rows.h"

#include <chrono>

#include "base/timer.h"
#include "plover/logging.h"

namespace plover {

base::Error errResultNoLongerValid() { return base::Error::New("result object is no longer valid"); }

namespace {
base::Duration metricsDuration(const std::string& text, std::string_view which) {
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (d) return *d;
  // A bad duration is only logged, so the counts beside it still reach the caller.
  logDebugf("Failed to parse query metrics {} time: {}", which, d.error().Message());
  return base::Duration::zero();
}
}  // namespace

QueryMetrics fromData(const jsonServiceMetrics& m) {
  return QueryMetrics{
      .ElapsedTime = metricsDuration(m.ElapsedTime, "elapsed"),
      .ExecutionTime = metricsDuration(m.ExecutionTime, "execution"),
      .ResultCount = m.ResultCount,
      .ResultSize = m.ResultSize,
      .MutationCount = m.MutationCount,
      .SortCount = m.SortCount,
      .ErrorCount = m.ErrorCount,
      .WarningCount = m.WarningCount,
  };
}

std::vector<QueryWarning> fromData(std::vector<jsonServiceWarning>& warnings) {
  std::vector<QueryWarning> out;
  out.reserve(warnings.size());
  // Each Message is moved out of the caller's vector, so convert a given vector only once; the
  // codes stay readable there.
  for (jsonServiceWarning& w : warnings) out.push_back(QueryWarning{w.Code, std::move(w.Message)});
  return out;
}

statementSpan::statementSpan(const tracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent,
                             std::string_view name, const std::string& statement, const keyspace* scope)
    : span_(tracer.createSpan(parent, name, name)) {
  span_->SetAttribute("db.statement", statement);
  // A null scope means a cluster-level statement, which gets no name attributes.
  if (scope) {
    span_->SetAttribute("db.name", scope->bucketName);
    span_->SetAttribute("db.orvelle.scope", scope->scopeName);
  }
}

void setStatementKeys(requestMap& m, const std::string& statement, const keyspace* scope) {
  m["statement"] = MakeAnyValue(statement);
  // Bucket b and scope s give default:`b`.`s`; with a null scope, any query_context already in the
  // map stays.
  if (scope) m["query_context"] = MakeAnyValue("default:`" + scope->bucketName + "`.`" + scope->scopeName + "`");
}

base::Result<std::string> encodeRequestBody(const tracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent,
                                            const requestMap& m) {
  std::shared_ptr<RequestSpan> span = tracer.createSpan(parent, "request_encoding", "");
  base::Result<std::string> body = base::Marshal(m);
  // The result is held so that the span ends whether or not marshalling succeeded.
  span->End();
  return body;
}

std::string textMember(const requestMap& m, const std::string& key) {
  auto it = m.find(key);
  std::string text;
  // The leading quote is checked before decoding, so a member encoded as 12 gives empty text,
  // while "abc" in quotes gives abc.
  if (it == m.end() || !it->second.bytes.starts_with('"') || !base::Unmarshal(it->second.bytes, text)) return {};
  return text;
}

quillon::HTTPDeadline deadlineAfter(base::Duration timeout) {
  return base::Timer::Due(timeout);
}

std::shared_ptr<const quillon::RetryStrategy> coreRetryStrategy(
    const std::shared_ptr<const ::plover::RetryStrategy>& given,
    const std::shared_ptr<coreRetryStrategyWrapper>& connectionDefault) {
  // Each call with a given strategy makes a new wrapper, whereas the connection's wrapper is
  // shared and returned as it stands, even if null.
  if (given) return newCoreRetryStrategyWrapper(given);
  return connectionDefault;
}

}  // namespace plover
