// Retry orchestration: the one decision, for every retryable request of the core client, of whether
// and when a failed request is sent again.
//
// The component that sees the failure names a RetryReason (retry_reason.h) and calls
// retryOrchMaybeRetry. Reasons that always retry wait on a fixed ladder (1, 10, 50, 100, 500 ms,
// then 1 s for every later attempt, chosen by the attempt count before this attempt is recorded)
// whatever the request's strategy, the fail-fast one included, and whatever its idempotency. Any
// other reason is put to the request's RetryStrategy; no strategy, no action or a zero duration
// means no retry. Idempotency is the strategy's business. The caller waits until the answered time
// and sends the request again (MaybeRetryRequest does that wait on the shared timer thread).
//
// Thread safety: retryOrchMaybeRetry takes no lock of its own; a RetryRequest guards its attempt
// count and reasons itself. Strategies, actions and BackoffCalculators are immutable and may be
// shared by any number of tasks. The idempotent-opcode set is read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/timer.h"
#include "quillon/core/retry_reason.h"
#include "quillon/memd/cmd.h"

namespace quillon {

class RetryStrategy;

// A request that can be retried: key-value requests, HTTP service requests, wait-until-ready.
class RetryRequest {
 public:
  virtual ~RetryRequest() = default;

  virtual bool Idempotent() const = 0;
  // The operation id that logs and errors show.
  virtual std::string Identifier() const = 0;
  // Retries made so far.
  virtual uint32_t RetryAttempts() const = 0;
  // The distinct reasons recorded so far, in the order first recorded.
  virtual std::vector<const RetryReason*> RetryReasons() const = 0;
  // One more retry, for `reason`; the reason is listed unless an equal one already is. The reason
  // must outlive the request (reasons live as long as the program).
  virtual void recordRetryAttempt(const RetryReason& reason) = 0;
  // Null when the request has none.
  virtual std::shared_ptr<const RetryStrategy> retryStrategy() const = 0;
};

class RetryAction {
 public:
  virtual ~RetryAction() = default;
  // How long to wait before the retry; zero means do not retry.
  virtual base::Duration Duration() const = 0;
};

class NoRetryRetryAction final : public RetryAction {
 public:
  base::Duration Duration() const override { return base::Duration::zero(); }
};

class WithDurationRetryAction final : public RetryAction {
 public:
  explicit WithDurationRetryAction(base::Duration d) : with_duration(d) {}
  base::Duration Duration() const override { return with_duration; }

  base::Duration with_duration;
};

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // What to do about `req` failing for `reason`; null counts as no retry.
  virtual std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason& reason) const = 0;
};

// Never retries: the strategy of bootstrap, canary, configuration-fetch, ping and readiness
// requests, and the default when a configuration names none.
class failFastRetryStrategy final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason& reason) const override;
};

// Whether a key-value request with this opcode is idempotent: exactly the 14 reads, lookups, no-op,
// statistics, observes and configuration or collection queries that change nothing on the server.
// (A sub-document multi-lookup is not among them.)
bool isIdempotentCommand(memd::CmdCode cmd);

// The wait before the retry with the given attempt number.
using BackoffCalculator = std::function<base::Duration(uint32_t attempt)>;

// factor^attempt x minimum, at most the maximum, and then at least the minimum (so a minimum above
// the maximum wins), truncated to whole nanoseconds. A minimum of zero or less becomes 1 ms, a
// maximum of zero or less 500 ms, a factor not above zero 2.
BackoffCalculator ExponentialBackoff(base::Duration min, base::Duration max, double factor);

using RetryClock = base::Timer::Clock;

struct RetryDecision {
  bool retry = false;
  RetryClock::time_point at{};  // meaningful only when retry is set
};

// The wait of a reason that always retries, by the attempts made so far (the ladder above).
base::Duration alwaysRetryWait(uint32_t attempts);
// now + wait, held at the clock's last instant when it would pass it; a negative wait is now.
RetryClock::time_point retryTimeAfter(RetryClock::time_point now, base::Duration wait);

// The retry decision above. `now` gives the time the wait is added to (tests inject one; null is
// RetryClock::now); a retry time beyond the clock's range is held at its largest instant.
RetryDecision retryOrchMaybeRetry(RetryRequest& req, const RetryReason& reason,
                                  RetryClock::time_point (*now)() = nullptr);

// The decision offered to users of the core client. When it answers retry, `redispatch` runs once,
// at the retry time, on the shared timer thread (base/timer.h), so it must only hand the request
// on (route and queue it), never block; when it answers no retry, `redispatch` is dropped unrun
// and the caller completes the request with the failure it had.
RetryDecision MaybeRetryRequest(RetryRequest& req, const RetryReason& reason, std::function<void()> redispatch);

}  // namespace quillon
