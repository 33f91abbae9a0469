/*
 * Drives a request through rounds of deadline check, body building, sending and judging the
 * answer. A granted retry goes back to the top, so each send gets a body made for the time then
 * left. The request object is updated along the way, and time-out records read their endpoint and
 * attempts from it.
 */
#include "quillon/http/service_request.h"

#include <utility>

#include "quillon/core/errors.h"
#include "quillon/core/retry_reason.h"

namespace quillon {

TimeoutError serviceRequestTimeout(const httpRequest& req, std::string operation,
                                   std::chrono::steady_clock::time_point start) {
  TimeoutError te;
  te.InnerError = errUnambiguousTimeout;
  te.OperationID = std::move(operation);
  te.Opaque = req.UniqueID;
  te.TimeObserved = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  te.RetryReasons = req.RetryReasons();
  te.RetryAttempts = req.RetryAttempts();
  te.LastDispatchedTo = req.Endpoint;
  return te;
}

// With the deadline 100 ms away, a retry due in 50 ms waits 50 and sends again; one due in 150 ms
// waits 100 and times out. Equal times count as the deadline, and a cancellation wins over it.
serviceRetryWait waitForServiceRetry(const base::Context& ctx, HTTPDeadline deadline, RetryClock::time_point at) {
  const bool hasDeadline = deadline != HTTPDeadline{};
  if (!hasDeadline || deadline <= at) {
    if (hasDeadline) ctx.WaitUntil(deadline);
    return ctx.IsDone() ? serviceRetryWait::serviceRetryCancelled : serviceRetryWait::serviceRetryDeadline;
  }
  return ctx.WaitUntil(at) ? serviceRetryWait::serviceRetryCancelled : serviceRetryWait::serviceRetryAgain;
}

base::Result<HTTPResponse> sendServiceRequest(httpComponentInterface& http, const std::shared_ptr<httpRequest>& reqPtr,
                                              const serviceRequestHooks& hooks) {
  httpRequest& req = *reqPtr;
  const base::Context ctx = req.Context.value_or(base::Context::Background());
  const bool hasDeadline = req.Deadline != HTTPDeadline{};
  for (;;) {
    std::optional<base::Duration> left;
    if (hasDeadline) {
      left = std::chrono::duration_cast<base::Duration>(req.Deadline - std::chrono::steady_clock::now());
      if (*left <= base::Duration::zero()) {
        if (hooks.timeout) return std::unexpected(hooks.timeout(false));
        // Without a timeout hook the request is still sent, but the body hook is promised a
        // positive time or none.
        left.reset();
      }
    }
    base::Result<std::string> body = hooks.body(left);
    if (!body) return std::unexpected(body.error());
    req.Body = std::move(*body);

    base::Result<HTTPResponse> resp = http.DoInternalHTTPRequest(reqPtr, false);
    if (!resp) {
      if (base::Is(resp.error(), ErrRequestCanceled)) return std::unexpected(resp.error());
      return std::unexpected(hooks.dispatchFailure(resp.error()));
    }
    if (resp->StatusCode == 200) return resp;

    auto [err, reason] = hooks.failedAnswer(*resp);
    // Checked before the reason and err, because a cancelled body read can leave a misleading
    // error.
    if (ctx.IsDone()) return std::unexpected(errRequestCanceled);
    if (reason == nullptr) return std::unexpected(err);
    const RetryDecision decision = retryOrchMaybeRetry(req, *reason);
    if (!decision.retry) return std::unexpected(err);
    switch (waitForServiceRetry(ctx, req.Deadline, decision.at)) {
      case serviceRetryWait::serviceRetryAgain:
        // Leaves only the switch; the loop then checks the deadline again.
        break;  // with a fresh body
      case serviceRetryWait::serviceRetryCancelled:
        return std::unexpected(errRequestCanceled);
      case serviceRetryWait::serviceRetryDeadline:
        return std::unexpected(hooks.timeout ? hooks.timeout(true) : err);
    }
  }
}

}  // namespace quillon
