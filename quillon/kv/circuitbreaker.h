// The circuit breaker of a key-value connection: it watches how the connection's requests end and,
// when too many fail within a rolling window, stops the connection writing new requests for a
// sleep window. After that window the next refused request starts a probe (the connection's
// canary, a NOOP, on a task of its own); the first mark after it closes the circuit again or
// reopens it.
//
// LazyCircuitBreaker counts marks in a window that restarts lazily, at the first mark more than
// the rolling window after it began. The circuit opens when a failure mark leaves at least the
// volume threshold of marks in the window and a failure share at or above the threshold (in
// percent); an open circuit refuses every request, and so does a half-open one. Every failure mark
// that meets that rule opens it again, also while it is open, which restarts the sleep. With the
// default completion callback only timeouts count as failures: a server's error status never
// opens a circuit. NoopCircuitBreaker allows everything; a connection gets it when its
// configuration is not enabled.
//
// Time is read from a monotonic clock (injectable), so a step of the wall clock can neither hold a
// circuit open nor cut its sleep short. Starting the canary's task is injectable too; tests run
// both deterministically and never sleep.
//
// Thread safety: every method may be called from any thread at once, without a lock. State,
// counts, opening time and window start are separate atomic words; the moves into and out of
// half-open are compare-and-set on the state, so exactly one AllowsRequest starts a canary per
// opening and exactly one mark ends a half-open state. Rolling the window and counting are not one
// step: a mark racing a window restart may land in either window, and the opening test reads the
// two counts separately, so the counts are approximate by that much.
//
// Ownership: the breaker copies the canary function into the canary's task, so the task does not
// depend on the breaker's lifetime; the function itself must keep alive what it uses (the
// connection, whose breaker it marks) without owning the breaker's owner, which would be a cycle.
// Nothing stops a running canary when its connection closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/duration.h"
#include "base/error.h"

namespace quillon {

// Whether a request's end (its error, nil for none) counts as a success.
using CircuitBreakerCallback = std::function<bool(const base::Error& err)>;

// Zero numbers and durations take the defaults given; negative ones are used as they are.
struct CircuitBreakerConfig {
  bool enabled = false;  // false: the no-op breaker
  // Marks a window must hold before the circuit may open (20).
  int64_t volume_threshold = 0;
  // Share of failures, in percent, at or above which the circuit opens (50).
  double error_threshold_percentage = 0;
  base::Duration sleep_window{};    // how long an open circuit refuses before a probe (5 s)
  base::Duration rolling_window{};  // length of the counting window (60 s)
  // Absent: DefaultCircuitBreakerCallback.
  CircuitBreakerCallback completion_callback{};
  base::Duration canary_timeout{};  // how long the connection waits for the canary's answer (5 s)
};

// False only for an error that is or wraps ErrTimeout; any other error, and none, is a success.
bool DefaultCircuitBreakerCallback(const base::Error& err);

enum CircuitBreakerState : uint32_t {
  CircuitBreakerStateDisabled = 0,
  CircuitBreakerStateClosed = 1,
  CircuitBreakerStateHalfOpen = 2,
  CircuitBreakerStateOpen = 3,
};

// What a connection asks of its breaker. It calls AllowsRequest before each request it writes (the
// canary excepted) and, when a request ends or is cancelled, MarkSuccessful or MarkFailure as
// CompletionCallback of its error answers.
class CircuitBreaker {
 public:
  virtual ~CircuitBreaker() = default;
  // May the connection write a new request now.
  virtual bool AllowsRequest() = 0;
  virtual base::Duration CanaryTimeout() const = 0;
  virtual bool CompletionCallback(const base::Error& err) const = 0;
  virtual void MarkFailure() = 0;
  virtual void MarkSuccessful() = 0;
  // Back to closed with empty counts and a new window.
  virtual void Reset() = 0;
  virtual CircuitBreakerState State() const = 0;
};

class NoopCircuitBreaker final : public CircuitBreaker {
 public:
  bool AllowsRequest() override { return true; }
  base::Duration CanaryTimeout() const override { return base::Duration::zero(); }
  bool CompletionCallback(const base::Error&) const override { return true; }
  void MarkFailure() override {}
  void MarkSuccessful() override {}
  void Reset() override {}
  CircuitBreakerState State() const override { return CircuitBreakerStateDisabled; }
};

// Nanoseconds on a monotonic clock; must be safe to call from any thread.
using CircuitBreakerClock = std::function<int64_t()>;
// Runs the task on a task of its own and returns whether it started; must be safe to call from any
// thread.
using CircuitBreakerTaskStarter = std::function<bool(std::function<void()> task)>;

struct LazyCircuitBreakerOptions {
  CircuitBreakerClock now{};                // absent: std::chrono::steady_clock
  CircuitBreakerTaskStarter start_task{};  // absent: a detached thread
};

class LazyCircuitBreaker final : public CircuitBreaker {
 public:
  LazyCircuitBreaker(const CircuitBreakerConfig& config, std::function<void()> send_canary,
                     LazyCircuitBreakerOptions options = {});
  LazyCircuitBreaker(const LazyCircuitBreaker&) = delete;
  LazyCircuitBreaker& operator=(const LazyCircuitBreaker&) = delete;

  // Closed: one atomic load. Otherwise false; the first call more than the sleep window after the
  // opening moves the circuit to half-open and starts the canary. A canary whose task cannot start
  // counts as a failed probe: the circuit reopens and sleeps again.
  bool AllowsRequest() override;
  base::Duration CanaryTimeout() const override { return canary_timeout_; }
  bool CompletionCallback(const base::Error& err) const override { return completion_callback_(err); }
  // Half-open: reopens, the counts left alone. Otherwise counts the failure and tests for opening.
  void MarkFailure() override;
  // Half-open: closes (Reset). Otherwise counts the success.
  void MarkSuccessful() override;
  void Reset() override;
  CircuitBreakerState State() const override { return state_.load(); }

 private:
  int64_t Now() const;
  void MaybeRollWindow(int64_t now);
  void MaybeOpen(int64_t now);

  const int64_t sleep_window_;
  const int64_t rolling_window_;
  const int64_t volume_threshold_;
  const double error_percentage_threshold_;
  const base::Duration canary_timeout_;
  const std::function<void()> send_canary_;
  const CircuitBreakerCallback completion_callback_;
  const CircuitBreakerClock now_;
  const CircuitBreakerTaskStarter start_task_;

  std::atomic<int64_t> window_start_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> opened_at_{0};  // 0 while closed
  std::atomic<CircuitBreakerState> state_{CircuitBreakerStateClosed};
};

// The connection's lazy breaker, with the canary the connection sends.
std::unique_ptr<LazyCircuitBreaker> NewLazyCircuitBreaker(const CircuitBreakerConfig& config,
                                                          std::function<void()> send_canary,
                                                          LazyCircuitBreakerOptions options = {});

}  // namespace quillon
