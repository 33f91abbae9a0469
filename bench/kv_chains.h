// What the key-value drivers share: chains of requests, each keeping one request in flight by
// sending the next from its callback, counted here with the first failure and a flag that ends
// them. The callbacks run on the clients' threads, so every member may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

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
