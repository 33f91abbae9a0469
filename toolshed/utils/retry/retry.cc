#include "toolshed/utils/retry/retry.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "toolshed/utils/crypto/random/random.h"

namespace toolshed::utils::retry {

namespace {

std::string WithCause(std::string text, const base::Error& err) {
  if (err) text += ": " + err.Message();
  return text;
}

constexpr int kMaxAttemptFactor = 50;

// The forward rule: MinDelay times the algorithm's factor for attempt k, within the bounds.
base::Duration Forward(const detail::Delays& d, int attempt) {
  const int n = std::clamp(attempt, 1, kMaxAttemptFactor);
  int64_t factor = 0;
  switch (d.algorithm) {
    case AlgorithmFibonacci: {
      constexpr double kPhi = 1.618033988749895;
      constexpr double kSqrt5 = 2.23606797749979;
      factor = static_cast<int64_t>(std::round(std::pow(kPhi, n) / kSqrt5));
      break;
    }
    case AlgorithmExponential:
      factor = int64_t{1} << n;
      break;
    case AlgorithmLinear:
      factor = n;
      break;
    default:
      break;
  }
  int64_t delay = 0;
  if (__builtin_mul_overflow(d.min_delay.count(), factor, &delay)) return d.max_delay;
  // Lowered last, so max_delay wins over an inverted min_delay.
  return std::min(std::max(base::Duration(delay), d.min_delay), d.max_delay);
}

}  // namespace

std::string RetriesExhaustedError::Error() const {
  return WithCause(fmt::format("exhausted retry count after {} attempts", attempts), err);
}

std::string RetriesAbortedError::Error() const {
  return WithCause(fmt::format("retries aborted after {} attempt(s)", attempts), err);
}

std::string AbortRetriesError::Error() const { return "retries aborted due to error: " + err.Message(); }

base::Error NewRetriesExhaustedError(int attempts, base::Error err) {
  return base::Error::From(RetriesExhaustedError{attempts, err}, err);
}

base::Error NewRetriesAbortedError(int attempts, base::Error err) {
  return base::Error::From(RetriesAbortedError{attempts, err}, err);
}

base::Error NewAbortRetriesError(base::Error err) { return base::Error::From(AbortRetriesError{err}, err); }

bool IsRetriesExhausted(const base::Error& err) { return base::As<RetriesExhaustedError>(err) != nullptr; }

namespace detail {

void ApplyDefaults(int& max_retries, Delays& d) {
  auto fill = [](base::Duration& v, base::Duration def) {
    if (v == base::Duration::zero()) v = def;
  };
  if (max_retries == 0) max_retries = 3;
  fill(d.min_delay, 50 * base::kMillisecond);
  fill(d.max_delay, 2500 * base::kMillisecond);
  fill(d.min_jitter, 50 * base::kMillisecond);
  fill(d.max_jitter, 250 * base::kMillisecond);
}

base::Duration Backoff(const Delays& d, int attempt) {
  if (d.algorithm == AlgorithmRandom) {
    base::Result<int64_t> v = crypto::random::Integer(d.min_delay.count(), d.max_delay.count());
    return v ? base::Duration(*v) : d.max_delay;
  }
  if (!d.reverse) return Forward(d, attempt);
  // The first attempt that reaches the longest delay; from there on every attempt waits the
  // delay of attempt 1.
  const base::Duration top = Forward(d, kMaxAttemptFactor);
  int first_top = 1;
  while (Forward(d, first_top) != top) ++first_top;
  return Forward(d, std::max(first_top - std::max(attempt, 1) + 1, 1));
}

base::Result<base::Duration> Jitter(const Delays& d) {
  base::Result<int64_t> v = crypto::random::Integer(d.min_jitter.count(), d.max_jitter.count());
  if (!v) return std::unexpected(v.error());
  return base::Duration(*v);
}

base::Error Wait(const Delays& d, const SleepFunc& sleep, const base::Context& ctx, int attempt) {
  auto wait = [&](base::Duration how_long) { return sleep ? sleep(ctx, how_long) : ctx.WaitFor(how_long); };
  // A failing random source costs the jitter, never the run.
  base::Result<base::Duration> jitter = Jitter(d);
  if (wait(jitter.value_or(base::Duration::zero()))) return ctx.Err();
  if (wait(Backoff(d, attempt))) return ctx.Err();
  return {};
}

}  // namespace detail

}  // namespace toolshed::utils::retry
