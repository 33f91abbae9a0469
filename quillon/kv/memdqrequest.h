// memdQRequest: one key-value request in flight, from the operation that builds it to the one call
// of its callback.
//
// The record is the packet to send plus what the client needs while the request travels: the
// callback, whether several responses come (Persistent), the retry bookkeeping (it is the
// RetryRequest of retry.h), the deadline timer, the trace spans, the resource units the server
// charged, and the links to the queue and the connection that hold it now. Whatever happens (response, timeout,
// cancellation, connection loss), the callback of a one-shot request runs exactly once.
//
// Hand-off: a holder first links the request to itself by compare-and-swap (queuedWith for a
// queue, waitingIn for a connection), then looks
// at Completed(); when the request completed meanwhile it unlinks it again by compare-and-swap and
// refuses it. A canceller (internalCancel) first sets the completion flag, then follows the link.
// The flag is sequentially consistent and the steps on a link are totally ordered, so one of the
// two always sees the other: a request is never left with a holder after its completion and never
// accepted after it. Links are cleared only by compare-and-swap from the
// expected holder to none. A link names its holder and keeps it alive only while it is followed;
// the holders own the request (shared_ptr), never the other way round.
//
// Persistent requests (statistics, range-scan continuation) get the callback once per successful
// response and are completed by their first error or a cancellation. A success that is delivered
// while a cancellation completes the request may still reach the callback, before or after the
// cancellation's own call: the flag check and the call are not one step, and no lock is held while
// a callback runs. Operations with persistent requests guard their callback state themselves.
// What they may rely on: successes of one request arrive one at a time (one connection's read
// thread delivers them); the final callback (an error, or a cancellation) runs at most once; a
// success may run concurrently with that final callback or after it, so an operation that has
// seen its final callback ignores later successes. internalCancel by the operation itself (the
// end of a statistics stream) runs no callback, and a success after it is swallowed unless it
// was already past the flag check.
//
// Thread safety: every method may be called from any thread. Lock order: processingLock, then the
// holding queue's lock, then the holding connection's lock (internalCancel calls CancelRequest under it); retryLock and
// resourceUnitsLock are leaf locks. No lock of the request is held while its callback runs. The
// plain fields are set by the operation before it dispatches the request and are read-only after,
// except where a comment names a guard. Hold requests by std::shared_ptr: the operation, its timer,
// a queue, a connection and a retry may all hold one at once.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/inline_fn.h"
#include "base/timer.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/resource_units.h"
#include "quillon/core/retry.h"
#include "quillon/core/span_wrapper.h"
#include "quillon/memd/packet.h"

namespace quillon {

class memdQRequest;
class memdOpQueue;
class opTelemetryHandler;
struct memdQResponse;  // a response as the connection client reads it
struct TimeoutError;  // error_records.h

// The connection that holds a request, as the request sees it; the key-value connection client
// implements it.
class memdRequestHolder {
 public:
  virtual ~memdRequestHolder() = default;
  // Lets go of req: drops its registration, clears req.waitingIn by compare-and-swap from this
  // holder, and records err. Called under req's processingLock. True when req was still registered.
  virtual bool CancelRequest(memdQRequest& req, const base::Error& err) = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string Address() const = 0;  // the remote address
  virtual std::string CanonicalAddress() const = 0;
};

// A link that only compare-and-swap changes.
template <class T>
class casLink {
 public:
  std::shared_ptr<T> Load() const { return ref_.load(); }
  bool CompareAndSwap(std::shared_ptr<T> expected, std::shared_ptr<T> desired) {
    return ref_.compare_exchange(expected, std::move(desired));
  }

 private:
  base::AtomicSharedPtr<T> ref_;
};

// A link that names its holder without owning it; only compare-and-swap changes it. The holder
// is compared by address, so a link to a holder that is being destroyed can still be cleared.
template <class T>
class weakLink {
 public:
  std::shared_ptr<T> Load() const {
    std::lock_guard guard(mu_);
    return ref_.lock();
  }
  bool Names(const T* holder) const {
    std::lock_guard guard(mu_);
    return raw_ == holder;
  }
  // Names desired (none when null) when the link named expected (none when null).
  bool CompareAndSwap(const T* expected, T* desired, std::weak_ptr<T> desiredRef = {}) {
    std::lock_guard guard(mu_);
    if (raw_ != expected) return false;
    raw_ = desired;
    ref_.swap(desiredRef);
    return true;
  }

 private:
  // The lock totally orders the steps on one link, which with the sequentially consistent
  // completion flag is all the hand-off needs.
  mutable std::mutex mu_;  // guards raw_ and ref_
  const T* raw_ = nullptr;
  std::weak_ptr<T> ref_;
};

// The last write of a request: which connection took it, and when.
struct memdQRequestConnInfo {
  std::string lastDispatchedTo;    // the connection's remote address
  std::string lastDispatchedFrom;  // its local address
  std::string lastConnectionID;
  base::Timer::Clock::time_point lastDispatchedAt{};
};

// Called with the response (null for none; valid during the call), the request and the error.
// Kept in place (an operation's closure holds its telemetry, its reply reader and the caller's
// callback): a request costs no closure record of its own.
using memdQRequestCallback =
    base::InlineFn<void(const memdQResponse* resp, memdQRequest& req, const base::Error& err), 96>;

// Not final: an operation may keep what it needs beside the request in one record.
class memdQRequest : public memd::Packet,
                          public RetryRequest,
                          public PendingOp,
                          public std::enable_shared_from_this<memdQRequest> {
 public:
  memdQRequest() { magic = memd::CmdMagicReq; }
  memdQRequest(const memdQRequest&) = delete;
  memdQRequest& operator=(const memdQRequest&) = delete;

  // Room for the usual extras (a set with metadata's fit), which the packet's extras may borrow:
  // no buffer of their own per request.
  static constexpr std::size_t kExtrasRoom = 32;
  std::array<uint8_t, kExtrasRoom> extrasRoom;

  // Set by the operation; the packet's opaque is set by the connection at every write (SetOpaque).
  std::string CollectionName;
  std::string ScopeName;
  // Which copy to address when routing by vBucket: 0 the active one, n > 0 the n-th replica. A
  // negative value names a server of the cluster map directly, at position ~ReplicaIdx (-1 is
  // position 0).
  int ReplicaIdx = 0;
  // When not empty, routing must pick a server of this server group.
  std::string ServerGroup;
  bool Persistent = false;
  memdQRequestCallback Callback;
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy;  // null: never retried but on the ladder
  std::any RootTraceContext;  // the spans' parent context; empty for none
  // The current command and network spans, empty when none; guarded by processingLock.
  spanWrapper cmdTraceSpan;
  spanWrapper netTraceSpan;

  // The queue that holds the request now; its element there is guarded by that queue's lock.
  weakLink<memdOpQueue> queuedWith;
  std::list<std::shared_ptr<memdQRequest>>::iterator queueElem{};
  // The connection that holds the request now.
  casLink<memdRequestHolder> waitingIn;
  // Serialises a cancellation with the connection's processing of a response.
  std::mutex processingLock;

  // Stamped by the first dispatch; re-queues leave it.
  base::Timer::Clock::time_point dispatchTime{};
  // The server durations of the responses so far; guarded by processingLock.
  base::Duration totalServerDuration{};

  // Stored atomically: Identifier may read it on another thread.
  void SetOpaque(uint32_t next) { std::atomic_ref<uint32_t>(opaque).store(next); }
  bool Completed() const { return isCompleted.load() == 1; }

  // RetryRequest.
  bool Idempotent() const override { return isIdempotentCommand(command); }
  // The opaque in decimal ("0" before the first write).
  std::string Identifier() const override;
  uint32_t RetryAttempts() const override;
  std::vector<const RetryReason*> RetryReasons() const override;
  void recordRetryAttempt(const RetryReason& reason) override;
  std::shared_ptr<const quillon::RetryStrategy> retryStrategy() const override { return RetryStrategy; }

  // The attempt count and the reasons, read together.
  std::pair<uint32_t, std::vector<const RetryReason*>> Retries() const;

  // Delivers a response or a failure. Stops the timer first, whatever comes next. A one-shot request
  // is completed and its callback called, unless it was completed already (then nothing happens). A
  // persistent one gets the callback for a success without being completed (unless it was), and is
  // completed by an error through internalCancel, the callback following only when that won.
  void tryCallback(const memdQResponse* resp, const base::Error& err);
  // Completes the request without calling its callback: under processingLock, sets the flag (false
  // when it was set already, and nothing else happens), stops the timer, has the holding connection
  // let go of it, and closes its trace spans. True when this call completed it.
  bool internalCancel(const base::Error& err);
  // internalCancel, then, when it won, the callback with no response and err.
  void cancelWithCallback(const base::Error& err);
  // As cancelWithCallback; when it won, finishes the operation's telemetry handler (when given)
  // before the callback. The operations' deadline timers use it.
  void cancelWithCallbackAndFinishTracer(const base::Error& err, const opTelemetryHandler* handler);
  // PendingOp: cancelWithCallback with the request-cancelled error.
  void Cancel() override;

  // Adds the units of the frames that are present (nothing when neither is). A sum beyond 16 bits
  // holds at 65535.
  void AddResourceUnits(const std::optional<memd::ReadUnitsFrame>& read,
                        const std::optional<memd::WriteUnitsFrame>& write);
  // Adds both counters of units (nothing when none): a collection-id lookup's units charged to
  // the request that waited for it.
  void AddResourceUnitsFromUnitResult(const std::optional<ResourceUnitResult>& units);
  // A copy of the sums; none when no unit frame ever came.
  std::optional<ResourceUnitResult> ResourceUnits() const;

  // The deadline timer, stopped by tryCallback and internalCancel. A timer stored after either ran
  // (the request completed, or a persistent one had a response) is stopped at once.
  void SetTimer(base::Timer t);
  std::optional<base::Timer> Timer() const;

  // Empty addresses and id and a zero time before the first write.
  memdQRequestConnInfo ConnectionInfo() const;
  void SetConnectionInfo(memdQRequestConnInfo info);
  // The same from a connection's own record of its addresses and id (its time ignored), shared
  // by all its requests: no allocation per write.
  void SetConnectionInfo(std::shared_ptr<const memdQRequestConnInfo> where, base::Timer::Clock::time_point at);

 private:
  void stopTimer() const;
  // The callback, when the operation gave one.
  void runCallback(const memdQResponse* resp, const base::Error& err);
  // Ends the network and command spans with the holder's addresses (empty when none held the
  // request). Called under processingLock.
  void closeTraceSpans(const std::string& local, const std::string& remote, const std::string& canonical);

  std::atomic<uint32_t> isCompleted{0};  // 0 or 1; set once, by exchange

  mutable std::mutex retryLock;  // guards retryCount and retryReasons
  uint32_t retryCount = 0;
  std::vector<const RetryReason*> retryReasons;

  mutable std::mutex resourceUnitsLock;  // guards resourceUnits
  std::optional<ResourceUnitResult> resourceUnits;

  std::atomic<base::Timer> timer{};  // a handle (an id): stored in place, no record per request
  std::atomic<bool> timerSet{false};  // timer was stored
  mutable std::atomic<bool> timerStopped{false};  // set by every stopTimer, before it loads timer
  base::AtomicSharedPtr<const memdQRequestConnInfo> connInfo;  // lastDispatchedAt is dispatchedAt's
  std::atomic<base::Timer::Clock::time_point> dispatchedAt{};
};

// The record of a key-value request whose deadline passed: the time since start, the request's
// opaque in decimal, its retries and last connection, and the units it was charged.
TimeoutError makeTimeoutError(std::chrono::steady_clock::time_point start, std::string operation, base::Error inner,
                              const memdQRequest& req);

}  // namespace quillon
