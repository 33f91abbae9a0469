/*
 * Carries a request from dispatch to completion and keeps the counters that a timeout record later
 * reads. Responses enter through tryCallback, cancellations through the cancel methods. Both
 * compete for the isCompleted flag, and whoever exchanges it from 0 to 1 may make the completing
 * call. internalCancel also detaches the request from its queue and connection, so persistent
 * errors go through it too. Retry data and resource units have a small lock each, while timer and
 * connection data are atomics, so makeTimeoutError can read them without processingLock.
 */
#include "quillon/kv/memdqrequest.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdopqueue.h"
#include "quillon/kv/tracer_component.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

namespace quillon {

namespace {

// The sum is formed in unsigned, where two 16-bit values can't wrap: 65000 + 1000 gives 66000,
// which is then cut to 65535 instead of wrapping to 464.
uint16_t addSaturated(uint16_t a, uint16_t b) {
  const unsigned sum = unsigned{a} + unsigned{b};
  return static_cast<uint16_t>(std::min(sum, unsigned{std::numeric_limits<uint16_t>::max()}));
}

}  // namespace

// atomic_ref needs a non-const object, hence the cast; the value is only loaded, pairing with the
// atomic store in SetOpaque.
std::string memdQRequest::Identifier() const {
  return std::to_string(std::atomic_ref<uint32_t>(const_cast<uint32_t&>(opaque)).load());
}

uint32_t memdQRequest::RetryAttempts() const {
  std::lock_guard lock(retryLock);
  return retryCount;
}

std::vector<const RetryReason*> memdQRequest::RetryReasons() const {
  std::lock_guard lock(retryLock);
  return retryReasons;
}

std::pair<uint32_t, std::vector<const RetryReason*>> memdQRequest::Retries() const {
  std::lock_guard lock(retryLock);
  return {retryCount, retryReasons};
}

void memdQRequest::recordRetryAttempt(const RetryReason& reason) {
  std::lock_guard lock(retryLock);
  ++retryCount;
  // Reasons are compared by value but kept by address, so a reason must outlive the request and
  // every copy of the list. Three attempts for one reason leave a count of 3 and a single entry.
  const bool known =
      std::any_of(retryReasons.begin(), retryReasons.end(), [&](const RetryReason* r) { return *r == reason; });
  if (!known) retryReasons.push_back(&reason);
}

void memdQRequest::tryCallback(const memdQResponse* resp, const base::Error& err) {
  stopTimer();
  if (!Persistent) {
    // This path doesn't take processingLock, so the exchange alone decides between a response and
    // a concurrent cancellation.
    if (isCompleted.exchange(1) == 1) return;
    runCallback(resp, err);
  } else if (!err) {
    if (Completed()) return;
    runCallback(resp, {});
  } else if (internalCancel(err)) {
    runCallback(resp, err);
  }
}

bool memdQRequest::internalCancel(const base::Error& err) {
  std::lock_guard lock(processingLock);
  if (isCompleted.exchange(1) == 1) return false;
  stopTimer();
  // Load returns a shared_ptr, which keeps the queue alive during Remove even if its other owners
  // let go.
  if (const std::shared_ptr<memdOpQueue> queue = queuedWith.Load()) queue->Remove(*this);
  std::string local, remote, canonical;
  if (const std::shared_ptr<memdRequestHolder> holder = waitingIn.Load()) {
    holder->CancelRequest(*this, err);
    // The addresses are wanted only for the spans; they stay empty when no connection holds the
    // request.
    local = holder->LocalAddress();
    remote = holder->Address();
    canonical = holder->CanonicalAddress();
  }
  closeTraceSpans(local, remote, canonical);
  return true;
}

void memdQRequest::cancelWithCallback(const base::Error& err) {
  // internalCancel has released processingLock by the time it returns, so the callback may cancel
  // this request again without deadlock; that call just returns false.
  if (internalCancel(err)) runCallback(nullptr, err);
}

void memdQRequest::cancelWithCallbackAndFinishTracer(const base::Error& err, const opTelemetryHandler* handler) {
  if (!internalCancel(err)) return;
  if (handler) handler->Finish();
  runCallback(nullptr, err);
}

void memdQRequest::Cancel() { cancelWithCallback(errRequestCanceled); }

void memdQRequest::AddResourceUnits(const std::optional<memd::ReadUnitsFrame>& read,
                                    const std::optional<memd::WriteUnitsFrame>& write) {
  if (!read && !write) return;
  std::lock_guard lock(resourceUnitsLock);
  // Created by the first frame, even one of 0 units, so "never charged" stays distinct from a
  // charge of zero.
  if (!resourceUnits) resourceUnits.emplace();
  if (read) resourceUnits->ReadUnits = addSaturated(resourceUnits->ReadUnits, read->read_units);
  if (write) resourceUnits->WriteUnits = addSaturated(resourceUnits->WriteUnits, write->write_units);
}

void memdQRequest::AddResourceUnitsFromUnitResult(const std::optional<ResourceUnitResult>& units) {
  if (units) AddResourceUnits(memd::ReadUnitsFrame{units->ReadUnits}, memd::WriteUnitsFrame{units->WriteUnits});
}

std::optional<ResourceUnitResult> memdQRequest::ResourceUnits() const {
  std::lock_guard lock(resourceUnitsLock);
  return resourceUnits;
}

void memdQRequest::SetTimer(base::Timer t) {
  timer.store(t);
  // Set after the timer is stored, so a Timer() call that sees true loads a stored handle, not the
  // initial one.
  timerSet.store(true);
  // A stop before the store (a completion, or a persistent request's first response, which can
  // come before its dispatcher gets here) found no timer to stop.
  if (timerStopped.load()) t.Stop();
}

std::optional<base::Timer> memdQRequest::Timer() const {
  if (timerSet.load()) return timer.load();
  return std::nullopt;
}

void memdQRequest::stopTimer() const {
  // Set before the load: a SetTimer that stores after this load sees the flag. An inert timer
  // (none stored yet) stops nothing.
  timerStopped.store(true);
  timer.load().Stop();
}

memdQRequestConnInfo memdQRequest::ConnectionInfo() const {
  std::shared_ptr<const memdQRequestConnInfo> where = connInfo.load();
  if (!where) return {};
  memdQRequestConnInfo info = *where;
  info.lastDispatchedAt = dispatchedAt.load();
  return info;
}

void memdQRequest::SetConnectionInfo(memdQRequestConnInfo info) {
  // Copied out first because argument evaluation order is unspecified: info could already be moved
  // from when its time is read.
  const base::Timer::Clock::time_point at = info.lastDispatchedAt;
  SetConnectionInfo(std::make_shared<const memdQRequestConnInfo>(std::move(info)), at);
}

void memdQRequest::SetConnectionInfo(std::shared_ptr<const memdQRequestConnInfo> where,
                                     base::Timer::Clock::time_point at) {
  // The time goes in before the record, so a reader that finds this record also finds its time or
  // that of a later write.
  dispatchedAt.store(at);
  connInfo.store(std::move(where));
}

void memdQRequest::runCallback(const memdQResponse* resp, const base::Error& err) {
  if (Callback) Callback(resp, *this, err);
}

void memdQRequest::closeTraceSpans(const std::string& local, const std::string& remote, const std::string& canonical) {
  cancelReqTraceLocked(*this, local, remote, canonical);
}

TimeoutError makeTimeoutError(std::chrono::steady_clock::time_point start, std::string operation, base::Error inner,
                              const memdQRequest& req) {
  TimeoutError t;
  t.InnerError = std::move(inner);
  t.OperationID = std::move(operation);
  t.Opaque = req.Identifier();
  t.TimeObserved = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  // One call under one lock, so the count and the reasons belong to the same moment.
  std::tie(t.RetryAttempts, t.RetryReasons) = req.Retries();
  // A private copy, so its strings can be moved out without touching the record that the
  // connection's requests share.
  memdQRequestConnInfo info = req.ConnectionInfo();
  t.LastDispatchedTo = std::move(info.lastDispatchedTo);
  t.LastDispatchedFrom = std::move(info.lastDispatchedFrom);
  t.LastConnectionID = std::move(info.lastConnectionID);
  t.Internal.ResourceUnits = req.ResourceUnits();
  return t;
}

}  // namespace quillon
