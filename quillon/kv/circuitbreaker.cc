/*
 * Decides from atomic counters whether a connection may write. AllowsRequest looks only at the
 * state and the opening time; the counting is left to the marks, which first restart an expired
 * window, then count, and on a failure test whether to open. A half-open circuit takes another
 * path: the mark that ends it moves the state and is not counted.
 */
#include "quillon/kv/circuitbreaker.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

constexpr int64_t kDefaultVolumeThreshold = 20;
constexpr double kDefaultErrorThresholdPercentage = 50;
constexpr base::Duration kDefaultSleepWindow = 5 * base::kSecond;
constexpr base::Duration kDefaultRollingWindow = 60 * base::kSecond;
constexpr base::Duration kDefaultCanaryTimeout = 5 * base::kSecond;

// A configured zero cannot be told from an absent value: a volume threshold of 0 becomes 20, while
// -1 stays -1.
template <class T>
T OrDefault(T value, T fallback) {
  return value == T{} ? fallback : value;
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns false when the system cannot create a thread. The thread is never joined, so the task
// must itself keep alive whatever it uses.
bool StartDetached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

bool DefaultCircuitBreakerCallback(const base::Error& err) { return !base::Is(err, ErrTimeout); }

LazyCircuitBreaker::LazyCircuitBreaker(const CircuitBreakerConfig& config, std::function<void()> send_canary,
                                       LazyCircuitBreakerOptions options)
    : sleep_window_(OrDefault(config.sleep_window, kDefaultSleepWindow).count()),
      rolling_window_(OrDefault(config.rolling_window, kDefaultRollingWindow).count()),
      volume_threshold_(OrDefault(config.volume_threshold, kDefaultVolumeThreshold)),
      error_percentage_threshold_(OrDefault(config.error_threshold_percentage, kDefaultErrorThresholdPercentage)),
      canary_timeout_(OrDefault(config.canary_timeout, kDefaultCanaryTimeout)),
      send_canary_(std::move(send_canary)),
      completion_callback_(config.completion_callback ? config.completion_callback
                                                      : CircuitBreakerCallback(DefaultCircuitBreakerCallback)),
      now_(std::move(options.now)),
      start_task_(options.start_task ? std::move(options.start_task) : CircuitBreakerTaskStarter(StartDetached)) {
  // Runs in the body because it reads the clock, which needs now_ to be set already.
  Reset();
}

int64_t LazyCircuitBreaker::Now() const { return now_ ? now_() : SteadyNow(); }

bool LazyCircuitBreaker::AllowsRequest() {
  CircuitBreakerState state = state_.load();
  if (state == CircuitBreakerStateClosed) return true;
  // The comparison is strict: opened at 100 s with a 5 s sleep, a request at 105 s is refused
  // without a probe and the next one later starts it. Of several callers arriving together, the
  // exchange lets one through to start the canary, and that caller's own request is refused too.
  if (state == CircuitBreakerStateOpen && Now() - opened_at_.load() > sleep_window_ &&
      state_.compare_exchange_strong(state, CircuitBreakerStateHalfOpen)) {
    // Without its task no probe would ever end the half-open state.
    if (!start_task_(send_canary_)) MarkFailure();
  }
  return false;
}

void LazyCircuitBreaker::MarkSuccessful() {
  CircuitBreakerState half_open = CircuitBreakerStateHalfOpen;
  if (state_.compare_exchange_strong(half_open, CircuitBreakerStateClosed)) {
    LogDebugf("Moving circuit breaker to closed");
    Reset();
    return;
  }
  // Also reached while the circuit is open: a late success is counted but does not close it.
  MaybeRollWindow(Now());
  total_.fetch_add(1, std::memory_order_relaxed);
}

void LazyCircuitBreaker::MarkFailure() {
  const int64_t now = Now();
  CircuitBreakerState state = state_.load();
  if (state == CircuitBreakerStateHalfOpen) {
    // The opening time goes in before the state leaves half-open: a request that finds the circuit
    // open again must not see the previous opening's time and start a second canary at once.
    opened_at_.store(now);
    // If the exchange fails, another mark has already ended the half-open state, and this failure
    // is counted below like an ordinary one.
    if (state_.compare_exchange_strong(state, CircuitBreakerStateOpen)) {
      LogDebugf("Moving circuit breaker from half open to open");
      return;
    }
  }
  // Rolling comes before counting; the other way round, a restart would wipe out the very mark
  // that caused it.
  MaybeRollWindow(now);
  total_.fetch_add(1, std::memory_order_relaxed);
  failed_.fetch_add(1, std::memory_order_relaxed);
  MaybeOpen(now);
}

void LazyCircuitBreaker::Reset() {
  state_.store(CircuitBreakerStateClosed);
  total_.store(0, std::memory_order_relaxed);
  failed_.store(0, std::memory_order_relaxed);
  opened_at_.store(0);
  window_start_.store(Now(), std::memory_order_relaxed);
}

// The window does not slide: all its marks are dropped at once. With 60 s, a mark exactly 60 s
// after the start still joins the old counts, and a later one begins again from zero.
void LazyCircuitBreaker::MaybeRollWindow(int64_t now) {
  if (now - window_start_.load(std::memory_order_relaxed) > rolling_window_) {
    window_start_.store(now, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
    failed_.store(0, std::memory_order_relaxed);
  }
}

void LazyCircuitBreaker::MaybeOpen(int64_t now) {
  const int64_t total = total_.load(std::memory_order_relaxed);
  // An empty window (a restart raced this mark) holds no share to test.
  if (total < volume_threshold_ || total <= 0) return;
  // With the defaults, 10 failures in 20 marks give 50 and open the circuit, while 9 give 45 and
  // do not. The total is at least 1 here; 0 divided by 0 would be NaN, which the test below does
  // not hold back.
  const double share = static_cast<double>(failed_.load(std::memory_order_relaxed)) / static_cast<double>(total) * 100;
  if (share < error_percentage_threshold_) return;
  LogDebugf("Moving circuit breaker to open");
  // Before the state, so that a request seeing it open reads this opening's time.
  opened_at_.store(now);
  state_.store(CircuitBreakerStateOpen);
}

std::unique_ptr<LazyCircuitBreaker> NewLazyCircuitBreaker(const CircuitBreakerConfig& config,
                                                          std::function<void()> send_canary,
                                                          LazyCircuitBreakerOptions options) {
  return std::make_unique<LazyCircuitBreaker>(config, std::move(send_canary), std::move(options));
}

}  // namespace quillon
