// The one retry engine of the system: runs a function until it succeeds, the caller's rules say
// stop, the context ends or the attempts run out, waiting a random jitter and then a backoff delay
// (Fibonacci, exponential, linear or random, optionally in reverse order) after each retried
// attempt.
//
// A Retryer never changes after construction and holds no run state, so one instance may serve
// any number of concurrent runs. Within a run, fn and the callbacks are called one after another
// on the caller's thread. Every wait ends at once when the run's context ends.
//
// Payload ownership: the payload of a retried attempt goes to `cleanup` (when set) and is then
// destroyed; the payload a run returns belongs to the caller. A run with no payload uses
// Retryer<> (std::monostate) and its fn may return a plain base::Error.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace toolshed::utils::retry {

// Backoff rule; an integer so that values other than these four can be held (they give
// `min_delay`).
enum Algorithm : int {
  AlgorithmFibonacci = 0,
  AlgorithmExponential = 1,
  AlgorithmLinear = 2,
  AlgorithmRandom = 3,
};

template <class T = std::monostate>
class Retryer;

// A run's context: the wrapped context (done signal, deadline, error) plus the attempt number,
// 1 for the first attempt. The retryer advances it, so each callback sees the attempt it concerns.
class Context : public base::Context {
 public:
  explicit Context(const base::Context& ctx) : base::Context(ctx) {}
  int Attempt() const { return attempt_; }

 private:
  template <class T>
  friend class Retryer;
  int attempt_ = 1;
};

// A Context over ctx at attempt 1, for work sent outside a retryer run.
inline Context NewContext(const base::Context& ctx) { return Context(ctx); }

// What an attempt, and a run, gives back: a payload and an error, either or both present.
template <class T = std::monostate>
struct Outcome {
  T payload{};
  base::Error err;
};

template <class T>
using RetryableFunc = std::function<Outcome<T>(const Context&)>;
template <class T>
using ShouldRetryFunc = std::function<bool(const Context&, const T& payload, const base::Error& err)>;
template <class T>
using LogFunc = std::function<void(const Context&, const T& payload, const base::Error& err)>;
// Releases what a retried attempt's payload holds (closes a response body, say).
template <class T>
using CleanupFunc = std::function<void(T& payload)>;
// Waits d unless ctx ends first; true when ctx ended. Tests replace it to record the waits.
using SleepFunc = std::function<bool(const base::Context& ctx, base::Duration d)>;

template <class T = std::monostate>
struct RetryerOptions {
  Algorithm algorithm = AlgorithmFibonacci;
  int max_retries = 0;  // attempts, the first one included; 0 means 3, below 0 means none
  base::Duration min_delay{};  // 0 means 50 ms
  base::Duration max_delay{};  // 0 means 2.5 s
  base::Duration min_jitter{};  // 0 means 50 ms
  base::Duration max_jitter{};  // 0 means 250 ms
  bool reverse = false;  // hand out the backoff delays longest first
  ShouldRetryFunc<T> should_retry{};  // absent: retry exactly when the attempt returned an error
  LogFunc<T> log{};  // told about each failed attempt that will be followed by another
  CleanupFunc<T> cleanup{};  // gets each retried attempt's payload that another attempt follows
  SleepFunc sleep{};  // absent: ctx.WaitFor
};

// "exhausted retry count after %d attempts[: err]"; err is the last attempt's error, may be nil.
struct RetriesExhaustedError {
  int attempts = 0;
  base::Error err;
  std::string Error() const;
};

// "retries aborted after %d attempt(s)[: err]": the context ended, or fn asked to stop.
struct RetriesAbortedError {
  int attempts = 0;
  base::Error err;
  std::string Error() const;
};

// Returned (or wrapped) by fn to stop the run at once: "retries aborted due to error: %s".
struct AbortRetriesError {
  base::Error err;
  std::string Error() const;
};

// Error values carrying these records; the wrapped err stays reachable through the chain.
base::Error NewRetriesExhaustedError(int attempts, base::Error err);
base::Error NewRetriesAbortedError(int attempts, base::Error err);
base::Error NewAbortRetriesError(base::Error err);

// Whether err or anything it wraps is a RetriesExhaustedError.
bool IsRetriesExhausted(const base::Error& err);

namespace detail {

// The options that decide the waits, with the defaults applied.
struct Delays {
  Algorithm algorithm;
  base::Duration min_delay, max_delay, min_jitter, max_jitter;
  bool reverse;
};

void ApplyDefaults(int& max_retries, Delays& delays);
base::Duration Backoff(const Delays& delays, int attempt);
base::Result<base::Duration> Jitter(const Delays& delays);
// One jitter, then the backoff of `attempt`; ctx's error when it ends during either wait.
base::Error Wait(const Delays& delays, const SleepFunc& sleep, const base::Context& ctx, int attempt);

}  // namespace detail

template <class T>
class Retryer {
 public:
  // NewRetryer: copies the options and replaces every zero numeric field by its default.
  explicit Retryer(RetryerOptions<T> options) : o_(std::move(options)) {
    detail::Delays d = DelayOptions();
    detail::ApplyDefaults(o_.max_retries, d);
    o_.min_delay = d.min_delay;
    o_.max_delay = d.max_delay;
    o_.min_jitter = d.min_jitter;
    o_.max_jitter = d.max_jitter;
  }

  // DoWithContext under a context that never ends.
  template <class F>
  Outcome<T> Do(F&& fn) const {
    return DoWithContext(base::Context::Background(), std::forward<F>(fn));
  }

  // Runs fn (Context → Outcome<T>; for Retryer<> also Context → base::Error) until it succeeds,
  // should_retry declines (fn's outcome is returned as is), fn returns an AbortRetriesError
  // (RetriesAbortedError around its cause, with fn's payload), ctx ends (RetriesAbortedError, no
  // payload) or the attempts run out (RetriesExhaustedError, the last payload). The waits follow
  // every retried attempt, the last one included.
  template <class F>
    requires std::invocable<F&, const Context&>
  Outcome<T> DoWithContext(const base::Context& ctx, F&& fn) const {
    Context rctx(ctx);
    Outcome<T> last;
    if (o_.max_retries < 1) return {std::move(last.payload), NewRetriesExhaustedError(o_.max_retries, {})};
    for (;; ++rctx.attempt_) {
      const int attempt = rctx.attempt_;
      if (base::Error done = ctx.Err()) return {T{}, NewRetriesAbortedError(attempt - 1, done)};
      last = Call(fn, rctx);
      if (const AbortRetriesError* abort = base::As<AbortRetriesError>(last.err))
        return {std::move(last.payload), NewRetriesAbortedError(attempt, abort->err)};
      const bool retry = o_.should_retry ? o_.should_retry(rctx, last.payload, last.err) : !last.err.IsNil();
      if (!retry) return last;
      if (o_.cleanup && attempt < o_.max_retries) o_.cleanup(last.payload);
      if (base::Error done = detail::Wait(DelayOptions(), o_.sleep, ctx, attempt))
        return {T{}, NewRetriesAbortedError(attempt, done)};
      if (attempt == o_.max_retries) break;
      if (o_.log) o_.log(rctx, last.payload, last.err);
    }
    return {std::move(last.payload), NewRetriesExhaustedError(o_.max_retries, last.err)};
  }

  // The backoff delay after failed attempt `attempt` (1 for the first; lower counts as 1,
  // above 50 as 50).
  base::Duration Duration(int attempt) const { return detail::Backoff(DelayOptions(), attempt); }
  // One random wait from [min_jitter, max_jitter]; the error is the random source's.
  base::Result<base::Duration> Jitter() const { return detail::Jitter(DelayOptions()); }

 private:
  detail::Delays DelayOptions() const {
    return {o_.algorithm, o_.min_delay, o_.max_delay, o_.min_jitter, o_.max_jitter, o_.reverse};
  }

  template <class F>
  static Outcome<T> Call(F& fn, const Context& ctx) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const Context&>, base::Error>) {
      static_assert(std::is_same_v<T, std::monostate>, "only a run without payload may return a bare error");
      return {{}, fn(ctx)};
    } else {
      return fn(ctx);
    }
  }

  RetryerOptions<T> o_;
};

template <class T>
Retryer<T> NewRetryer(RetryerOptions<T> options) {
  return Retryer<T>(std::move(options));
}

}  // namespace toolshed::utils::retry
