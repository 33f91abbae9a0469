// A bounded set of worker threads running queued functions in arrival order: what stands in for a
// goroutine per request where a thread per request is not affordable.
//
// Workers start as work arrives, up to the bound, and end once they have been idle for the idle
// period, so an executor without work holds no thread. Go never blocks: a function that finds
// every worker busy waits in the queue (the queue holds only the functions; what they stand for is
// bounded by the caller).
//
// A function must not wait for another function of the same executor: with every worker waiting,
// nothing would run.
//
// Thread safety: Go and Wait may be called from any thread; Go also from a function of the
// executor, Wait not (it would wait for itself). Destroying the executor waits for every queued
// and running function, then joins the workers; it must not happen on one of them.
#pragma once

#include <functional>
#include <memory>

#include "base/duration.h"

namespace base {

class Executor {
 public:
  // maxWorkers below 1 counts as 1.
  explicit Executor(int maxWorkers, Duration idle = std::chrono::seconds(10));
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Go(std::function<void()> fn);
  // Until no function is queued or running.
  void Wait();

  int MaxWorkers() const;
  // Workers alive now (busy or idle).
  int Workers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
