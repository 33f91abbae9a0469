/*
 * Keeps a streaming call's wait for its first response cancellable by two contexts, and shapes the
 * error that wait can end in. The two context callbacks and done() race for the flags under the
 * mutex, and the side that gets there first decides whether the request is cancelled. The error
 * helpers then turn that outcome into a timeout or add context to the failure.
 */
#include "plover/fl_stream_call.h"

#include "plover/errors.h"

namespace plover {

void firstResponseWatcher::start(const base::Context& timeoutCtx, const base::Context& callerCtx) {
  std::weak_ptr<firstResponseWatcher> self = weak_from_this();
  // Registered before mu_ is taken, because fire() locks it too. The weak pointer keeps a pending
  // callback from prolonging the watcher's life.
  auto stopTimeout = timeoutCtx.AfterFunc([self] {
    if (auto w = self.lock()) w->fire(true);
  });
  auto stopCaller = callerCtx.AfterFunc([self, callerCtx] {
    if (auto w = self.lock()) w->fire(callerCtx.Err() == base::DeadlineExceeded);
  });
  std::lock_guard lock(mu_);
  stops_ = {std::move(stopTimeout), std::move(stopCaller)};
}

bool firstResponseWatcher::done() {
  std::array<std::function<bool()>, 2> stops;
  bool fired = false;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    fired = fired_;
    // Takes the stop functions out so they run without mu_ held; a second done() finds none and
    // only reports again.
    stops = std::exchange(stops_, {});
  }
  for (auto& stop : stops)
    if (stop) stop();
  return !fired;
}

void firstResponseWatcher::fire(bool timedOut) {
  {
    std::lock_guard lock(mu_);
    if (done_ || fired_) return;
    fired_ = true;
    // Set before the request is cancelled, so whoever sees the cancellation already finds
    // timedOut() right.
    if (timedOut) flag_.exchange(1);
  }
  cancelRequest_();
}

base::Error requestCanceledStatus() { return quillonrpc::StatusError(quillonrpc::StatusCode::Canceled, "context canceled"); }

base::Error withContextEntry(const base::Error& err, const std::string& key, const AnyValue& value) {
  if (const TimeoutError* timeout = err.Payload<TimeoutError>()) {
    TimeoutError copy = *timeout;
    copy.InnerError = withContextEntry(copy.InnerError, key, value);
    return MakeError(std::move(copy));
  }
  const GenericError* generic = base::As<GenericError>(err);
  if (generic == nullptr) return err;
  GenericError copy = *generic;
  copy.Context[key] = value;
  return MakeError(std::move(copy));
}

base::Error flFirstResponseError(const base::Error& err, const std::string& key, const AnyValue& value, bool readOnly,
                                 bool timedOut, base::Duration elapsed, const retriedRequestInfo* retryReq) {
  if (base::As<GenericError>(err) == nullptr) return err;
  if (timedOut && base::Is(err, ErrRequestCanceled)) {
    TimeoutError e;
    e.InnerError = readOnly ? ErrUnambiguousTimeout : ErrAmbiguousTimeout;
    if (retryReq != nullptr) {
      e.OperationID = retryReq->Operation();
      e.Opaque = retryReq->Identifier();
      e.RetryReasons = retryReq->RetryReasons();
      e.RetryAttempts = retryReq->RetryAttempts();
    }
    e.TimeObserved = elapsed;
    return MakeError(std::move(e));
  }
  return withContextEntry(err, key, value);
}

base::Duration flDuration(int64_t seconds, int32_t nanos) {
  // For example, 10'000'000'000 s would be 10^19 ns, beyond int64_t's roughly 9.22 * 10^18, so the
  // result is max(); the same count negated gives min().
  int64_t ns = 0;
  // Both overflow only in the direction of seconds (nanos shares its sign when it adds one).
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, int64_t{nanos}, &ns))
    return seconds < 0 ? base::Duration::min() : base::Duration::max();
  return base::Duration(ns);
}

base::Error errFlMetaDataNotRead() {
  return base::Error::New("the result must be fully read before accessing the meta-data");
}

base::Error errFlMetaDataUnavailable() {
  return base::Error::New("an error occurred during querying which has made the meta-data unavailable");
}

}  // namespace plover
