// Small pieces the transactions engine is built from: the continuation type every asynchronous
// step takes, and the durability conversions and write timeouts every transactional write uses.
//
// Continuations: the engine is written in continuation style. A routine that waits for something
// takes a Continuation, returns at once and calls it exactly once, on whatever thread completes
// the awaited step. A Continuation is move-only, so it cannot be called from two places by
// accident; a second call (or a call of an empty one) is a bug in the engine: in every build it
// is logged and ignored, so a caller never resumes twice.
// Continuations never block: they run on key-value completion threads and on the threads that
// release the engine's locks.
//
// Thread safety: the conversions are pure functions; a Continuation is owned by one caller at a
// time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <memory>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "quillon/memd/enums.h"

namespace quillon {

// transactions_config.h, which includes this header through the hooks.
enum TransactionDurabilityLevel : int;

// Logs (core client's logger, error level) a call of a continuation that was already called or
// never set.
void logEmptyContinuationCall();

template <class... Args>
class Continuation {
 public:
  Continuation() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Continuation> && std::is_invocable_v<F&, Args...>)
  Continuation(F&& f) : fn_(std::forward<F>(f)) {}  // NOLINT: implicit, as a lambda is passed
  Continuation(Continuation&& o) noexcept : fn_(std::move(o.fn_)) { o.fn_ = nullptr; }
  Continuation& operator=(Continuation&& o) noexcept {
    fn_ = std::move(o.fn_);
    o.fn_ = nullptr;
    return *this;
  }
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // Runs the continuation and leaves it empty; an empty one logs and does nothing.
  void operator()(Args... args) {
    if (!fn_) {
      logEmptyContinuationCall();
      return;
    }
    std::move_only_function<void(Args...)> fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::forward<Args>(args)...);
  }

 private:
  std::move_only_function<void(Args...)> fn_;
};

// A continuation in shared ownership, for callbacks that must be copyable (std::function) or
// that several paths may end; whichever runs first calls it.
template <class... Args>
std::shared_ptr<Continuation<Args...>> heldContinuation(Continuation<Args...> cb) {
  return std::make_shared<Continuation<Args...>>(std::move(cb));
}

// The key-value durability level of a transactional one; the unset level and values outside the
// enumeration are refused, since the key-value layer has no level for them.
base::Result<memd::DurabilityLevel> transactionsDurabilityLevelToMemd(TransactionDurabilityLevel level);

// The shorthand written into an ATR entry's "d": unknown levels write "m".
std::string transactionsDurabilityLevelToShorthand(TransactionDurabilityLevel level);
// The shorthand read back by lost-transaction cleanup: anything unknown, empty included, reads as
// Majority, so an entry written by another client is still cleaned durably.
TransactionDurabilityLevel transactionsDurabilityLevelFromShorthand(std::string_view shorthand);

struct transactionsMutationTimeoutsResult {
  std::chrono::steady_clock::time_point deadline{};  // the zero time: none
  base::Duration durabilityTimeout{};                // zero: none
};

// The deadline and durability timeout of one write: none for a timeout not above zero; the
// durability timeout only for levels that make the server wait (Majority and above).
transactionsMutationTimeoutsResult transactionsMutationTimeouts(base::Duration timeout,
                                                                TransactionDurabilityLevel level);

}  // namespace quillon
