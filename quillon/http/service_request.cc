#include "quillon/http/service_request.h"

#include <utility>

#include "quillon/core/errors.h"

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

serviceRetryWait waitForServiceRetry(const base::Context& ctx, HTTPDeadline deadline, RetryClock::time_point at) {
  const bool hasDeadline = deadline != HTTPDeadline{};
  if (!hasDeadline || deadline <= at) {
    if (hasDeadline) ctx.WaitUntil(deadline);
    return ctx.IsDone() ? serviceRetryWait::serviceRetryCancelled : serviceRetryWait::serviceRetryDeadline;
  }
  return ctx.WaitUntil(at) ? serviceRetryWait::serviceRetryCancelled : serviceRetryWait::serviceRetryAgain;
}

}  // namespace quillon
