/*
 * Turns a failure reason into a retry decision. Reasons that always retry take a fixed wait,
 * others take the wait their strategy's action gives, and both routes end in willRetry, which
 * logs, records the attempt on the request and computes the due time. MaybeRetryRequest adds the
 * timer for a positive decision.
 */
#include "quillon/core/retry.h"

#include <array>
#include <cmath>
#include <utility>

#include "base/deadline.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

constexpr std::array<memd::CmdCode, 14> kIdempotentCommands = {
    memd::CmdGet,          memd::CmdGetReplica,       memd::CmdGetMeta,
    memd::CmdSubDocGet,    memd::CmdSubDocExists,     memd::CmdSubDocGetCount,
    memd::CmdNoop,         memd::CmdStat,             memd::CmdGetRandom,
    memd::CmdCollectionsGetID, memd::CmdCollectionsGetManifest, memd::CmdGetClusterConfig,
    memd::CmdObserve,      memd::CmdObserveSeqNo,
};

// Expanded at compile time to one flag per opcode value from 0 to 255, so the lookup is a single
// index.
constexpr std::array<bool, 256> kIdempotent = [] {
  std::array<bool, 256> set{};
  for (memd::CmdCode cmd : kIdempotentCommands) set[cmd] = true;
  return set;
}();

RetryDecision willRetry(RetryRequest& req, const RetryReason& reason, base::Duration wait,
                        RetryClock::time_point now) {
  LogDebugf("Will retry request. Backoff={}, OperationID={}. Reason={}", base::FormatDuration(wait),
            req.Identifier(), reason.Description());
  // The caller has already picked the wait from RetryAttempts(). Recording before that would make
  // the first fixed wait 10 ms instead of 1 ms.
  req.recordRetryAttempt(reason);
  return {true, retryTimeAfter(now, wait)};
}

}  // namespace

base::Duration alwaysRetryWait(uint32_t attempts) {
  constexpr std::array<base::Duration, 5> kSteps = {1 * base::kMillisecond, 10 * base::kMillisecond,
                                                    50 * base::kMillisecond, 100 * base::kMillisecond,
                                                    500 * base::kMillisecond};
  return attempts < kSteps.size() ? kSteps[attempts] : base::kSecond;
}

RetryClock::time_point retryTimeAfter(RetryClock::time_point now, base::Duration wait) {
  // Only an exact zero from a strategy's action means no retry, so a negative wait can arrive here
  // and is due at once.
  return wait < base::Duration::zero() ? now : base::DueAfter(now, wait);
}

std::shared_ptr<const RetryAction> failFastRetryStrategy::RetryAfter(const RetryRequest&, const RetryReason&) const {
  return std::make_shared<NoRetryRetryAction>();
}

bool isIdempotentCommand(memd::CmdCode cmd) { return kIdempotent[cmd]; }

BackoffCalculator ExponentialBackoff(base::Duration min, base::Duration max, double factor) {
  if (min <= base::Duration::zero()) min = base::kMillisecond;
  if (max <= base::Duration::zero()) max = 500 * base::kMillisecond;
  // Written as a negation so that NaN, which fails every comparison, also takes the default.
  if (!(factor > 0)) factor = 2;
  return [min, max, factor](uint32_t attempt) {
    // With factor 2 and a minimum of 1 ms, attempt 3 gives 8 ms and attempt 9 gives 512 ms, which
    // a 500 ms maximum cuts to 500. Working in double lets a huge power grow to infinity, which
    // the cap then catches, where an integer would overflow.
    double d = std::pow(factor, static_cast<double>(attempt)) * static_cast<double>(min.count());
    if (d > static_cast<double>(max.count())) d = static_cast<double>(max.count());
    if (static_cast<double>(min.count()) > d) d = static_cast<double>(min.count());
    // The largest durations round up to 2^63 as a double, which no int64 holds.
    if (d >= 0x1p63) return base::Duration::max();
    return base::Duration(static_cast<int64_t>(d));
  };
}

RetryDecision retryOrchMaybeRetry(RetryRequest& req, const RetryReason& reason, RetryClock::time_point (*now)()) {
  const auto clock = [now] { return now != nullptr ? now() : RetryClock::now(); };
  if (reason.AlwaysRetry()) return willRetry(req, reason, alwaysRetryWait(req.RetryAttempts()), clock());

  const std::shared_ptr<const RetryStrategy> strategy = req.retryStrategy();
  // Refused without a log line, unlike a refusal by the strategy below.
  if (!strategy) return {};

  const std::shared_ptr<const RetryAction> action = strategy->RetryAfter(req, reason);
  if (!action || action->Duration() == base::Duration::zero()) {
    LogDebugf("Won't retry request.  OperationID={}. Reason={}", req.Identifier(), reason.Description());
    return {};
  }
  return willRetry(req, reason, action->Duration(), clock());
}

RetryDecision MaybeRetryRequest(RetryRequest& req, const RetryReason& reason, std::function<void()> redispatch) {
  const RetryDecision decision = retryOrchMaybeRetry(req, reason);
  if (decision.retry) base::Timer::At(decision.at, std::move(redispatch));
  return decision;
}

}  // namespace quillon
