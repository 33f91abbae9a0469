// What the key-value drivers share: chains of requests, each keeping one request in flight by
// sending the next from its callback, counted here with the first failure and a flag that ends
// them (a blocking caller thread counts as a chain too), and Measure, which times them. The
// callbacks run on the clients' threads, so every member may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"

namespace bench::kv {

class Chains {
 public:
  void Started() {
    std::lock_guard l(mu);
    ++active;
  }
  // A chain ended (stopped, out of work or failed).
  void Ended() {
    std::lock_guard l(mu);
    if (--active == 0) cv.notify_all();
  }
  void Fail(const base::Error& err) {
    std::lock_guard l(mu);
    if (!failure) failure = base::Wrap("a request failed", err);
    stop.store(true);
    cv.notify_all();
  }

  std::atomic<bool> stop{false};
  std::mutex mu;  // guards active and failure
  std::condition_variable cv;
  int active = 0;
  base::Error failure;
};

// Runs `start` (which starts the chains), waits for `seconds` (none: until every chain has ended)
// or the first failure, and gives the operations per second that `count` counts by then. Every
// chain is stopped and awaited before it returns.
template <class Start, class Count>
base::Result<double> Measure(Chains& run, std::optional<double> seconds, Start&& start, Count&& count) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  start();
  std::unique_lock l(run.mu);
  auto over = [&] { return run.active == 0 || run.failure; };
  if (seconds) {
    run.cv.wait_for(l, std::chrono::duration<double>(*seconds), over);
  } else {
    run.cv.wait(l, over);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t ops = count();
  run.stop.store(true);
  if (!run.cv.wait_for(l, std::chrono::seconds(30), [&] { return run.active == 0; }))
    return std::unexpected(base::Error::New("requests still in flight 30 s after the end"));
  if (run.failure) return std::unexpected(run.failure);
  return static_cast<double>(ops) / elapsed;
}

// xorshift64: cheap, and each chain has its own state (never 0).
inline uint64_t NextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The drivers' last line, "ops/s: <n>", or the failure on standard error; the exit status.
inline int Report(const base::Result<double>& rate) {
  if (!rate) {
    fmt::print(stderr, "{}\n", rate.error().Message());
    return 1;
  }
  fmt::print("ops/s: {:.0f}\n", *rate);
  return 0;
}

}  // namespace bench::kv
