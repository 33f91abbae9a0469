// The generic operation runner through which every public SDK operation runs its body, and the
// connection managers' count of active operations that makes closing a cluster wait for them.
//
// autoOpControl (and its error-only form) does four things: counts the operation as active for
// the whole run, gets the provider through the controller's getter, runs the body against it and,
// for a named operation with a meter, records the body's latency and outcome. The provider's or
// the body's error comes back unchanged (the very error object); a getter that fails runs no body
// and records nothing. Exactly one MarkOpCompleted follows every MarkOpBeginning, on every way
// out: also when the body throws, which records nothing and lets the exception through.
//
// activeOpCounter: atomic increments and decrements, and a wait until the count is zero. Operations
// may begin while a close waits (they then fail in their getter and end at once), so the wait
// is for the moment the count reaches zero, not for a count frozen when it started.
//
// Thread safety: the runner may run on any number of threads over one controller, which it only
// reads. activeOpCounter's methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "plover/meter.h"

namespace plover {

// What the runner tells the connection manager about each operation.
class opController {
 public:
  virtual ~opController() = default;
  virtual void MarkOpBeginning() = 0;
  virtual void MarkOpCompleted() = 0;
};

// The connection managers' active-operation count.
class activeOpCounter final : public opController {
 public:
  void MarkOpBeginning() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void MarkOpCompleted() override;
  // Returns once the count is zero.
  void waitUntilZero();
  int64_t active() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> count_{0};
  std::mutex zeroLock_;  // orders a waiter's check against the wake-up at zero
  std::condition_variable zero_;
};

// What a public operation hands the runner. P is what the getter yields: the provider (usually a
// pointer to the provider interface the operation needs).
template <class P>
struct providerController {
  std::function<base::Result<P>()> get;
  ::plover::opController* opController = nullptr;  // the connection manager; always set
  std::shared_ptr<meterWrapper> meter;             // none: not metered
  const ::plover::keyspace* keyspace = nullptr;     // set whenever meter is
  std::string service;                              // metric label: "kv", "query", ... or empty

  void MarkOpBeginning() const { opController->MarkOpBeginning(); }
  void MarkOpCompleted() const { opController->MarkOpCompleted(); }
};

// R is the operation's result type (void for the error-only form); body: P -> base::Result<R>.
template <class R, class P, class Body>
base::Result<R> autoOpControl(const providerController<P>& controller, std::string_view operation, Body&& body) {
  controller.MarkOpBeginning();
  struct completion {
    const providerController<P>& c;
    ~completion() { c.MarkOpCompleted(); }
  } done{controller};

  base::Result<P> provider = controller.get();
  if (!provider) return std::unexpected(std::move(provider).error());

  auto start = std::chrono::steady_clock::now();
  base::Result<R> result = std::invoke(std::forward<Body>(body), *provider);
  if (!operation.empty() && controller.meter)
    controller.meter->ValueRecord(controller.service, operation, start, controller.keyspace,
                                  result ? base::Error{} : result.error());
  return result;
}

// body: P -> base::Error.
template <class P, class Body>
base::Error autoOpControlErrorOnly(const providerController<P>& controller, std::string_view operation, Body&& body) {
  base::Result<void> r = autoOpControl<void>(controller, operation, [&](P& p) -> base::Result<void> {
    if (base::Error err = std::invoke(body, p)) return std::unexpected(std::move(err));
    return {};
  });
  return r ? base::Error{} : r.error();
}

}  // namespace plover
