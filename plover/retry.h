// Retry strategies: the one pluggable object through which the SDK decides whether, and after how
// long, a failed request is sent again.
//
// - On the core-client connection the strategy is handed to the core client inside a
//   coreRetryStrategyWrapper; the core client runs its own retry loop and asks it. The core
//   request it asks about reaches the strategy as a wrappedCoreRetryRequest.
// - On the gRPC connection retryOrchMaybeRetry asks it, and the caller waits and tries again.
// Reasons that always retry bypass the strategy on both paths, on the fixed ladder of 1, 10, 50,
// 100 and 500 ms and then 1 s, chosen by the attempts made so far.
//
// Reasons and actions are the core client's (quillon/core/retry_reason.h, quillon/core/retry.h): one value
// serves both sides, so a reason the core client raised is matched by identity and equality here.
//
// Thread safety: strategies, actions and reasons are immutable and shared by every operation of a
// cluster, from any number of tasks. retryOrchMaybeRetry changes only the request it is given,
// which belongs to one operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/retry.h"
#include "quillon/core/retry_reason.h"

namespace plover {

using RetryReason = quillon::RetryReason;
using RetryAction = quillon::RetryAction;
using NoRetryRetryAction = quillon::NoRetryRetryAction;
using WithDurationRetryAction = quillon::WithDurationRetryAction;
// The wait before the retry with the given attempt count.
using BackoffCalculator = quillon::BackoffCalculator;

class RetryRequest {
 public:
  virtual ~RetryRequest() = default;
  virtual bool Idempotent() const = 0;
  // The operation id that logs show.
  virtual std::string Identifier() const = 0;
  // Retries made so far.
  virtual uint32_t RetryAttempts() const = 0;
  // Each distinct reason once, in the order first seen.
  virtual std::vector<const RetryReason*> RetryReasons() const = 0;
};

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // Null, or an action whose Duration is zero, means no retry.
  virtual std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason& reason) const = 0;
};

// The SDK's own requests on the gRPC path.
class internalRetryRequest : public RetryRequest {
 public:
  // One more retry, for `reason`. Reasons live as long as the program.
  virtual void recordRetryAttempt(const RetryReason& reason) = 0;
  // Null when the request has none.
  virtual std::shared_ptr<const RetryStrategy> retryStrategy() const = 0;
};

// Retries every reason the request's idempotence allows, for as long as the operation's deadline
// lasts, waiting what the calculator gives for the attempts made so far.
class BestEffortRetryStrategy final : public RetryStrategy {
 public:
  // A null calculator takes the core client's ExponentialBackoff(1 ms, 500 ms, 2).
  explicit BestEffortRetryStrategy(BackoffCalculator calculator = nullptr);

  // No retry (a NoRetryRetryAction) when the request is not idempotent and the reason does not
  // allow retrying such requests; otherwise the calculator's wait for the attempts made so far.
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason& reason) const override;

  const BackoffCalculator& backoffCalculator() const { return backoffCalculator_; }

 private:
  BackoffCalculator backoffCalculator_;  // never empty
};

std::shared_ptr<BestEffortRetryStrategy> NewBestEffortRetryStrategy(BackoffCalculator calculator = nullptr);

// A core request seen as the SDK's; it lives for one RetryAfter call and refers to the request.
class wrappedCoreRetryRequest final : public RetryRequest {
 public:
  explicit wrappedCoreRetryRequest(const quillon::RetryRequest& req) : req_(req) {}

  bool Idempotent() const override { return req_.Idempotent(); }
  std::string Identifier() const override { return req_.Identifier(); }
  uint32_t RetryAttempts() const override { return req_.RetryAttempts(); }
  // The core request's reasons through translateCoreRetryReasons.
  std::vector<const RetryReason*> RetryReasons() const override;

 private:
  const quillon::RetryRequest& req_;
};

// An SDK strategy as the core client's.
class coreRetryStrategyWrapper final : public quillon::RetryStrategy {
 public:
  explicit coreRetryStrategyWrapper(std::shared_ptr<const plover::RetryStrategy> wrapped)
      : wrapped_(std::move(wrapped)) {}

  // The wrapped strategy's answer for the core request and reason, as it is.
  std::shared_ptr<const quillon::RetryAction> RetryAfter(const quillon::RetryRequest& req,
                                                         const quillon::RetryReason& reason) const override;
  const std::shared_ptr<const plover::RetryStrategy>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<const plover::RetryStrategy> wrapped_;  // never null
};

std::shared_ptr<coreRetryStrategyWrapper> newCoreRetryStrategyWrapper(std::shared_ptr<const RetryStrategy> wrapped);

// The core client's reasons as the SDK's, in their order. An entry that is no reason (null) is
// dropped after an error-level log line.
std::vector<const RetryReason*> translateCoreRetryReasons(const std::vector<const quillon::RetryReason*>& reasons);

using RetryClock = quillon::RetryClock;
using RetryDecision = quillon::RetryDecision;

// The retry decision for the SDK's own requests, as the core client makes it for its own (see the
// top of this file), logging through the SDK's hook: "Will retry request. Backoff=<wait>,
// OperationID=<id>. Reason=<reason>" on a retry, which it records on the request, and "Won't retry
// request.  OperationID=<id>. Reason=<reason>" when the strategy declines; nothing when the
// request has no strategy. It does not wait: the caller waits until the answered time (held at
// the clock's last instant when the wait would pass it). `now` gives the time the wait is added to
// (tests inject one; null is RetryClock::now).
RetryDecision retryOrchMaybeRetry(internalRetryRequest& req, const RetryReason& reason,
                                  RetryClock::time_point (*now)() = nullptr);

}  // namespace plover
