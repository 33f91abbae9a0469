/*
 * Supplies the parts of the retry loop that do not depend on the request and response types. The
 * loop takes its call options once, logs around each send, and passes each failure to
 * handleRetriableRequestError. A nil result from that function means send again; any other ends
 * the loop.
 */
#include "plover/fl_call_runner.h"

#include <utility>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/grpc_errors.h"

namespace plover {

namespace {

base::Error timeoutError(base::Error inner, const retriableRequestFl& req, flOpManager::clock::time_point createdAt) {
  TimeoutError e;
  e.InnerError = std::move(inner);
  e.OperationID = req.Operation();
  e.Opaque = req.Identifier();
  // Measured from the operation's creation, so earlier attempts and the waits between them count
  // too.
  e.TimeObserved = std::chrono::duration_cast<base::Duration>(flOpManager::clock::now() - createdAt);
  e.RetryReasons = req.RetryReasons();
  e.RetryAttempts = req.RetryAttempts();
  return MakeError(std::move(e));
}

}  // namespace

namespace fl_call_runner_detail {

void logWriting(const retriableRequestFl& req) {
  logSchedf("Writing request ID={}, OP={}", req.Identifier(), req.Operation());
}

void logHandling(const retriableRequestFl& req) {
  logSchedf("Handling response ID={}, OP={}", req.Identifier(), req.Operation());
}

quillonrpc::CallOptions callOptionsFor(const retriableRequestFl& req) {
  quillonrpc::CallOptions opts;
  // A missing parent span, or one of another kind, casts to null and leaves the options without a
  // span.
  if (auto* aware = dynamic_cast<OtelAwareRequestSpan*>(req.parentSpan().get())) opts.span = aware->Wrapped();
  return opts;
}

}  // namespace fl_call_runner_detail

base::Error handleRetriableRequestError(const base::Context& ctx, flOpManager::clock::time_point createdAt,
                                        const base::Error& err, retriableRequestFl& req,
                                        const flRetryReasonFunc& reasonFor) {
  base::Error mapped = mapFlErrorToPloverError(err, req.Idempotent());
  if (base::Is(mapped, ErrTimeout)) return timeoutError(std::move(mapped), req, createdAt);

  // An empty reasonFor turns retries off.
  const RetryReason* reason = reasonFor ? reasonFor(mapped) : nullptr;
  if (reason == nullptr) return mapped;
  RetryDecision decision = retryOrchMaybeRetry(req, *reason);
  if (!decision.retry) return mapped;

  // False means the wait ran its full length; true means the context ended first.
  if (!ctx.WaitUntil(decision.at)) return {};
  if (ctx.Err() == base::DeadlineExceeded) return timeoutError(ErrUnambiguousTimeout, req, createdAt);
  return MakeError(GenericError{ErrRequestCanceled, {}});
}

}  // namespace plover
