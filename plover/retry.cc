/*
 * Turns a failed request and its reason into a decision to send it again or give up. A strategy
 * answers with an action; retryOrchMaybeRetry reads the wait from that action, or from the fixed
 * ladder for reasons that always retry, and turns it into a point in time. Requests of the core
 * client come in through coreRetryStrategyWrapper, which adapts the request and passes the answer
 * back untouched.
 */
#include "plover/retry.h"

#include <utility>

#include "base/duration.h"
#include "plover/logging.h"

namespace plover {

// The null test runs before the move, and an empty calculator is replaced here, so RetryAfter can
// call the member without a check.
BestEffortRetryStrategy::BestEffortRetryStrategy(BackoffCalculator calculator)
    : backoffCalculator_(calculator ? std::move(calculator)
                                    : quillon::ExponentialBackoff(base::kMillisecond, 500 * base::kMillisecond, 2)) {}

std::shared_ptr<const RetryAction> BestEffortRetryStrategy::RetryAfter(const RetryRequest& req,
                                                                      const RetryReason& reason) const {
  if (!req.Idempotent() && !reason.AllowsNonIdempotentRetry()) return std::make_shared<NoRetryRetryAction>();
  // With the default calculator, 3 attempts made give 1 ms doubled three times, 8 ms.
  return std::make_shared<WithDurationRetryAction>(backoffCalculator_(req.RetryAttempts()));
}

std::shared_ptr<BestEffortRetryStrategy> NewBestEffortRetryStrategy(BackoffCalculator calculator) {
  return std::make_shared<BestEffortRetryStrategy>(std::move(calculator));
}

std::vector<const RetryReason*> wrappedCoreRetryRequest::RetryReasons() const {
  return translateCoreRetryReasons(req_.RetryReasons());
}

std::shared_ptr<const quillon::RetryAction> coreRetryStrategyWrapper::RetryAfter(
    const quillon::RetryRequest& req, const quillon::RetryReason& reason) const {
  // The core reason is an SDK reason as it stands: the two share one type.
  return wrapped_->RetryAfter(wrappedCoreRetryRequest(req), reason);
}

std::shared_ptr<coreRetryStrategyWrapper> newCoreRetryStrategyWrapper(std::shared_ptr<const RetryStrategy> wrapped) {
  return std::make_shared<coreRetryStrategyWrapper>(std::move(wrapped));
}

std::vector<const RetryReason*> translateCoreRetryReasons(const std::vector<const quillon::RetryReason*>& reasons) {
  std::vector<const RetryReason*> out;
  out.reserve(reasons.size());
  for (const quillon::RetryReason* reason : reasons) {
    if (reason == nullptr) {
      logErrorf("Failed to assert quillon retry reason to plover retry reason: {}", "<nil>");
      // Skipping the entry lets callers dereference every element; the result may be shorter than
      // the input.
      continue;
    }
    out.push_back(reason);
  }
  return out;
}

RetryDecision retryOrchMaybeRetry(internalRetryRequest& req, const RetryReason& reason,
                                  RetryClock::time_point (*now)()) {
  base::Duration wait{};
  if (reason.AlwaysRetry()) {
    wait = quillon::alwaysRetryWait(req.RetryAttempts());
  } else {
    const std::shared_ptr<const RetryStrategy> strategy = req.retryStrategy();
    if (!strategy) return {};
    const std::shared_ptr<const RetryAction> action = strategy->RetryAfter(req, reason);
    // A zero wait counts as a refusal, so a calculator that yields zero ends the retries too.
    if (!action || action->Duration() == base::Duration::zero()) {
      logDebugf("Won't retry request.  OperationID={}. Reason={}", req.Identifier(), reason.Description());
      return {};
    }
    wait = action->Duration();
  }
  logDebugf("Will retry request. Backoff={}, OperationID={}. Reason={}", base::FormatDuration(wait), req.Identifier(),
            reason.Description());
  // Recorded after the wait is chosen: with the default strategy attempts 3 gives 8 ms, and the
  // next call sees 4 and gives 16 ms.
  req.recordRetryAttempt(reason);
  return {true, quillon::retryTimeAfter(now != nullptr ? now() : RetryClock::now(), wait)};
}

}  // namespace plover
