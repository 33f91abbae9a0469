/*
 * Sends requests that name a collection only after the name has been resolved to the numeric id
 * the server expects. Until the first route config arrives such requests wait in one shared queue;
 * after that each name has a cache entry that sends at once if its id is known, or queues the
 * request while a single fetch runs. A reply saying that the collection or scope is unknown comes
 * back through the error handler, which drops the cached id and dispatches the request again. The
 * name map, the entries and the shared queue each have their own lock. The rest fetches manifests
 * from one or all servers and converts them from and to JSON.
 */
#include "quillon/ops/collections.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "base/json.h"
#include "base/json_value.h"
#include "base/strconv.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry_reason.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/memd/cmd.h"
#include "quillon/telemetry/telemetry_component.h"

namespace quillon {

namespace {

using Clock = base::Timer::Clock;

// The operation's telemetry, finished exactly once by whichever path completes it first.
class telemetryOnce {
 public:
  telemetryOnce(tracerComponent* tracer, std::string_view operation, const RequestSpanContext& ctx) {
    if (tracer != nullptr) handler_.emplace(tracer->StartTelemeteryHandler("kv", operation, ctx));
  }
  // The exchange returns the previous value, so of several racing callers just the first sees
  // false and finishes the handler. Without a tracer there is no handler and this does nothing.
  void Finish() {
    if (handler_ && !finished_.exchange(true)) handler_->Finish();
  }

 private:
  std::optional<opTelemetryHandler> handler_;
  std::atomic<bool> finished_{false};
};

// The names go into the key as given, with no default filled in. Code that looks up or stores an
// id must therefore use the request's own spelling, or it reaches a different entry.
std::string cacheKey(std::string_view scopeName, std::string_view collectionName) {
  return fmt::format("{}.{}", scopeName, collectionName);
}

std::string_view orDefault(std::string_view name) { return name.empty() ? std::string_view("_default") : name; }

uint64_t readBEUint(std::string_view b) {
  uint64_t v = 0;
  // The most significant byte comes first, so the bytes 01 02 give 1 * 256 + 2 = 258. The cast
  // keeps a byte of 0x80 or more from being sign-extended where char is signed. Up to eight bytes
  // fit.
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// Writes the resolved id where the server reads it: a range-scan create request carries it in
// its JSON value, every other request in front of the key.
base::Error writeCollectionID(memdQRequest& req, uint32_t cid) {
  if (req.command != memd::CmdRangeScanCreate) {
    req.collection_id = cid;
    return {};
  }
  auto doc = base::ParseOrderedJson(req.value.view());
  if (!doc) return base::Wrap("could not decode range scan create request", doc.error());
  if (!doc->is_object()) return base::Error::New("could not decode range scan create request: not an object");
  (*doc)["collection"] = fmt::format("{:x}", cid);
  req.value = memd::Bytes::Copy(doc->dump());
  return {};
}

// Completes requests taken out of a queue; runs with no lock held.
void failAll(const std::vector<std::pair<std::shared_ptr<memdQRequest>, base::Error>>& failed) {
  for (const auto& [r, e] : failed) r->cancelWithCallback(e);
}

// Empties a queue into a vector, so that callers act on the requests after Drain has returned and
// not from inside its callback. A null queue gives an empty vector.
std::vector<std::shared_ptr<memdQRequest>> drainClosed(const std::shared_ptr<memdOpQueue>& q) {
  std::vector<std::shared_ptr<memdQRequest>> out;
  if (!q) return out;
  q->Close();
  q->Drain([&out](const std::shared_ptr<memdQRequest>& r) { out.push_back(r); });
  return out;
}

// The elapsed time runs from the start of the public call, not from the dispatch, so it includes
// time spent before sending. The requests that use this record only read from the server, which is
// why their timeout can be called unambiguous.
TimeoutError timeoutRecord(memdQRequest& r, std::string operationID, Clock::time_point start) {
  auto [attempts, reasons] = r.Retries();
  const memdQRequestConnInfo info = r.ConnectionInfo();
  return TimeoutError{
      .InnerError = errUnambiguousTimeout,
      .OperationID = std::move(operationID),
      .Opaque = r.Identifier(),
      .TimeObserved = std::chrono::duration_cast<base::Duration>(Clock::now() - start),
      .RetryReasons = std::move(reasons),
      .RetryAttempts = attempts,
      .LastDispatchedTo = info.lastDispatchedTo,
      .LastDispatchedFrom = info.lastDispatchedFrom,
      .LastConnectionID = info.lastConnectionID,
      .Internal = {},
  };
}

}  // namespace

// Both parts must be default, and an empty name counts as "_default". So ("", "_default") is the
// default collection, but ("inventory", "_default") is not.
bool isDefaultCollection(std::string_view scopeName, std::string_view collectionName) {
  return (collectionName.empty() || collectionName == "_default") && (scopeName.empty() || scopeName == "_default");
}

// ---- Cache entries

collectionIDCache::collectionIDCache(collectionsComponent* owner, std::string scope, std::string collection)
    : collectionName(std::move(collection)), scopeName(std::move(scope)), parent(owner) {}

// Acts on the entry's state: a pending id queues the request, a known id sends it, and an unknown
// id makes this request the trigger of a fetch. A returned error means the caller has to report
// the failure.
base::Error collectionIDCache::dispatch(const std::shared_ptr<memdQRequest>& req) {
  std::vector<std::pair<std::shared_ptr<memdQRequest>, base::Error>> failed;
  base::Error err;
  {
    std::unique_lock guard(lock);
    if (id == kPending) return opQueue->Push(req, parent->maxQueueSize);
    if (id != kUnknown) {
      // The id is copied while the lock is held, and the lock is released before the request is
      // rewritten and sent, so other requests for this name are not held up by the mux.
      const uint32_t cid = id;
      guard.unlock();
      if (base::Error werr = writeCollectionID(*req, cid)) return werr;
      auto res = parent->mux->DispatchDirect(req);
      return res ? base::Error{} : res.error();
    }
    // Marking the entry pending before the fetch starts makes later requests queue behind it
    // instead of starting a second fetch.
    id = kPending;
    auto old = std::exchange(opQueue, memdOpQueue::New());
    // After a not-found reply whose trigger is being retried, the other waiting requests are still
    // in the old queue. They move to the new one here, so the reply to the coming fetch releases
    // them too. Those that cannot be pushed are failed below.
    for (const auto& r : drainClosed(old)) {
      if (base::Error perr = opQueue->Push(r, 0)) failed.emplace_back(r, perr);
    }
    err = refreshLocked(req);
    if (err) {
      // The caller learns that its request did not start, so it must never be sent later; the
      // others that waited here have no caller to tell but their callbacks.
      id = kUnknown;
      // The trigger may already be in the queue if it was the fetch that failed to start. It is
      // removed before the drain so that its error is reported once, by the return value, and not
      // by its callback as well.
      opQueue->Remove(*req);
      for (const auto& r : drainClosed(std::exchange(opQueue, memdOpQueue::New()))) failed.emplace_back(r, err);
    }
  }
  // The callbacks run after the lock has been released, because one of them may dispatch to this
  // same entry again.
  failAll(failed);
  return err;
}

// The caller holds the entry's lock and has already marked it pending. An error returned from here
// leaves the cleanup of the state and the queue to dispatch.
base::Error collectionIDCache::refreshLocked(const std::shared_ptr<memdQRequest>& req) {
  if (base::Error err = opQueue->Push(req, parent->maxQueueSize)) {
    // A trigger that completed meanwhile (cancelled or timed out while it waited to be retried)
    // still fetches the id for the requests waiting here; failing them with its error would end
    // requests nobody cancelled.
    if (!req->Completed()) return err;
  }
  GetCollectionIDOptions opts;
  opts.RetryStrategy = parent->defaultRetryStrategy;
  opts.TraceContext = req->RootTraceContext;
  // The trigger is held weakly, so the fetch does not keep it alive, and onIDReply accepts a null
  // trigger. The entry is held strongly, so it survives until the reply even if it has been erased
  // from the map by then.
  std::weak_ptr<memdQRequest> trigger = req;
  auto self = shared_from_this();
  // The entry's lock is held during this call, and storeID and onIDReply both take it, so the
  // reply must not be delivered from within the call.
  auto res = parent->GetCollectionID(
      scopeName, collectionName, std::move(opts),
      [self, trigger](const GetCollectionIDResult* result, const base::Error& err) {
        self->onIDReply(trigger.lock(), result, err);
      });
  return res ? base::Error{} : res.error();
}

// Ends a fetch. On success the waiting requests get the id and are sent. On a not-found error the
// trigger is offered for a retry first, and if that is accepted the others keep waiting for the
// next fetch. Otherwise the entry is dropped and the requests are failed.
void collectionIDCache::onIDReply(const std::shared_ptr<memdQRequest>& trigger, const GetCollectionIDResult* result,
                                  const base::Error& err) {
  if (!err) {
    std::shared_ptr<memdOpQueue> old;
    {
      // The id is set and the queue is swapped under one lock. A request that arrives at the same
      // moment either landed in the old queue, which is drained below, or sees the id and is sent
      // directly.
      std::lock_guard guard(lock);
      id = result->CollectionID;
      old = std::exchange(opQueue, memdOpQueue::New());
    }
    for (const auto& r : drainClosed(old)) {
      // Each waiting request is charged with the units of the id fetch in full; they are not
      // divided among the requests.
      r->AddResourceUnitsFromUnitResult(result->Internal.ResourceUnits);
      if (base::Error werr = writeCollectionID(*r, result->CollectionID)) {
        r->cancelWithCallback(werr);
        continue;
      }
      parent->mux->RequeueDirect(r, false);
    }
    return;
  }

  bool triggerTaken = false;
  if (base::Is(err, ErrCollectionNotFound) || base::Is(err, ErrScopeNotFound)) {
    {
      std::lock_guard guard(lock);
      id = kUnknown;
      // This stays false if the trigger is gone or no longer in the queue. When it is true, this
      // code is responsible for the trigger: it must be either retried or cancelled.
      triggerTaken = trigger && opQueue->Remove(*trigger);
    }
    // Called without the entry's lock, because an accepted retry ends up in requeue, which takes
    // that lock.
    if (triggerTaken && parent->handleOpRoutingResp(nullptr, *trigger, err).first) return;
  }

  std::shared_ptr<memdOpQueue> old;
  {
    std::lock_guard guard(lock);
    id = kUnknown;
    old = std::exchange(opQueue, memdOpQueue::New());
  }
  {
    std::lock_guard guard(parent->mapLock);
    auto it = parent->idMap.find(cacheKey(scopeName, collectionName));
    // The map may already hold a newer entry under this key, so the entry is erased only if it is
    // this one. The reply callback's strong reference keeps this object valid after the erase.
    if (it != parent->idMap.end() && it->second.get() == this) parent->idMap.erase(it);
  }
  // A triggering request that was taken out and not retried is failed with the others.
  if (triggerTaken) trigger->cancelWithCallback(err);
  for (const auto& r : drainClosed(old)) r->cancelWithCallback(err);
}

// ---- The component

collectionsComponent::collectionsComponent(const collectionIDProps& props, dispatcher* disp, tracerComponent* tr,
                                           configManager* mgr)
    : mux(disp),
      maxQueueSize(props.MaxQueueSize),
      tracer(tr),
      defaultRetryStrategy(props.DefaultRetryStrategy),
      cfgMgr(mgr),
      pendingOpQueue(memdOpQueue::New()) {
  if (cfgMgr != nullptr) cfgMgr->AddConfigWatcher(this);
  // The handler holds a bare pointer to this component, so the component has to outlive the mux's
  // use of it.
  mux->SetPostCompleteErrorHandler(
      [this](const memdQResponse* resp, memdQRequest& req, const base::Error& err) {
        return handleOpRoutingResp(resp, req, err);
      });
}

collectionsComponent::~collectionsComponent() {
  Close();
  if (cfgMgr != nullptr) cfgMgr->RemoveConfigWatcher(this);
}

// Retry callbacks hold the same mutex while they run. Close therefore waits for one that is in
// progress, and those that start later find the flag cleared and cancel their request.
void collectionsComponent::Close() {
  std::lock_guard guard(life->mu);
  life->open = false;
}

std::shared_ptr<collectionIDCache> collectionsComponent::entryFor(const std::string& scopeName,
                                                                 const std::string& collectionName) {
  std::lock_guard guard(mapLock);
  // The lookup inserts a null slot for a new name, and it is filled before the lock is released.
  // Concurrent callers for one name thus share one entry, and with it one queue and one fetch.
  auto& slot = idMap[cacheKey(scopeName, collectionName)];
  if (!slot) slot = std::make_shared<collectionIDCache>(this, scopeName, collectionName);
  return slot;
}

// Chooses the path for a request. The default collection and requests that already carry an id
// need no lookup and go straight to the mux, even before the first route config.
base::Result<std::shared_ptr<PendingOp>> collectionsComponent::Dispatch(const std::shared_ptr<memdQRequest>& req) {
  const bool isDefault = isDefaultCollection(req->ScopeName, req->CollectionName);
  const uint32_t cid = req->collection_id;
  if (!mux->CollectionsEnabled()) {
    if (!isDefault || cid != 0) return std::unexpected(errCollectionsUnsupported);
    return mux->DispatchDirect(req);
  }
  if (isDefault || cid != 0) return mux->DispatchDirect(req);
  {
    std::lock_guard guard(pendingOpLock);
    // The queue exists until the first route config tells whether the bucket supports collections.
    // Being queued counts as success for the caller, and a later failure reaches it through the
    // request's callback.
    if (pendingOpQueue) {
      if (base::Error err = pendingOpQueue->Push(req, maxQueueSize)) return std::unexpected(err);
      return std::shared_ptr<PendingOp>(req);
    }
  }
  if (!mux->SupportsCollections()) return std::unexpected(errCollectionsUnsupported);
  if (base::Error err = entryFor(req->ScopeName, req->CollectionName)->dispatch(req)) return std::unexpected(err);
  return std::shared_ptr<PendingOp>(req);
}

// Resolves the name anew for a request whose id may be stale. If two requests fail with the same
// old id, the first resets the entry and starts a fetch, and the second finds it pending and joins
// the queue. There is no caller to return an error to, so it goes to the callback.
void collectionsComponent::requeue(const std::shared_ptr<memdQRequest>& req) {
  auto entry = entryFor(req->ScopeName, req->CollectionName);
  {
    std::lock_guard guard(entry->lock);
    if (entry->id != collectionIDCache::kPending) entry->id = collectionIDCache::kUnknown;
  }
  if (base::Error err = entry->dispatch(req)) req->cancelWithCallback(err);
}

// Records an id without touching the queue. If another fetch for this name is under way, new
// requests use the id at once, while those already queued wait for that fetch's own reply.
void collectionsComponent::storeID(const std::string& scopeName, const std::string& collectionName, uint32_t cid) {
  auto entry = entryFor(scopeName, collectionName);
  std::lock_guard guard(entry->lock);
  entry->id = cid;
}

// Common path for the id and manifest requests. If it returns an error the callback is not used,
// so the caller must finish its telemetry itself.
base::Result<std::shared_ptr<memdQRequest>> collectionsComponent::sendSimple(const simpleOp& op,
                                                                            memdQRequestCallback onReply) {
  auto req = std::make_shared<memdQRequest>();
  req->command = op.command;
  req->value = memd::Bytes::Copy(op.value);
  req->vbucket = 0;
  req->ReplicaIdx = op.replicaIdx;
  req->RetryStrategy = op.retryStrategy ? op.retryStrategy : defaultRetryStrategy;
  req->RootTraceContext = op.traceContext;
  if (!op.user.empty()) req->user_impersonation_frame = memd::UserImpersonationFrame{memd::Bytes::Copy(op.user)};
  req->Callback = std::move(onReply);

  auto res = op.address != nullptr ? mux->DispatchDirectToAddress(req, *op.address) : mux->DispatchDirect(req);
  if (!res) return std::unexpected(res.error());
  // A zero time point means no deadline. The timer belongs to the request, so its callback holds
  // the request weakly; a strong reference would form a cycle. The operation name is copied
  // because op is gone by the time the timer fires.
  if (op.deadline != Clock::time_point{}) {
    std::weak_ptr<memdQRequest> weak = req;
    req->SetTimer(base::Timer::At(op.deadline, [weak, start = op.start, name = std::string(op.operation)] {
      if (auto r = weak.lock()) r->cancelWithCallback(MakeError(timeoutRecord(*r, name, start)));
    }));
  }
  return req;
}

base::Result<std::shared_ptr<PendingOp>> collectionsComponent::GetCollectionID(const std::string& scopeName,
                                                                               const std::string& collectionName,
                                                                               GetCollectionIDOptions opts,
                                                                               GetCollectionIDCallback cb) {
  const auto start = Clock::now();
  auto tele = std::make_shared<telemetryOnce>(tracer, "GetCollectionID", opts.TraceContext);
  simpleOp op{
      .command = memd::CmdCollectionsGetID,
      .value = fmt::format("{}.{}", orDefault(scopeName), orDefault(collectionName)),
      .replicaIdx = -1,
      .operation = "GetCollectionID",
      .retryStrategy = opts.RetryStrategy,
      .traceContext = opts.TraceContext,
      .deadline = opts.Deadline,
      .user = opts.User,
      .start = start,
      .address = nullptr,
  };
  // The names are captured as the caller gave them, not with the defaults sent on the wire, so
  // that storeID reaches the entry that dispatch uses.
  auto res = sendSimple(op, [this, tele, scopeName, collectionName, cb = std::move(cb)](
                                const memdQResponse* resp, memdQRequest& r, const base::Error& err) {
    if (err || resp == nullptr || !resp->packet) {
      tele->Finish();
      cb(nullptr, err ? err : errProtocol);
      return;
    }
    auto extras = resp->packet->extras.view();
    // The reply needs eight bytes of manifest id and four of collection id, both big-endian. Bytes
    // beyond the twelfth are ignored.
    if (extras.size() < 12) {
      tele->Finish();
      cb(nullptr, wrapError(errProtocol, fmt::format("collection id reply with {} extras bytes, want 12",
                                                     extras.size())));
      return;
    }
    GetCollectionIDResult result;
    result.ManifestID = readBEUint(extras.substr(0, 8));
    result.CollectionID = static_cast<uint32_t>(readBEUint(extras.substr(8, 4)));
    result.Internal.ResourceUnits = r.ResourceUnits();
    // The id is stored before the callback runs, so a request dispatched from inside the callback
    // already finds it.
    storeID(scopeName, collectionName, result.CollectionID);
    tele->Finish();
    // The result lives on this stack frame, so the callback must copy what it wants to keep.
    cb(&result, {});
  });
  if (!res) {
    tele->Finish();
    return std::unexpected(res.error());
  }
  return std::shared_ptr<PendingOp>(*res);
}

// Passes on the manifest bytes as received; parsing is left to the caller.
base::Result<std::shared_ptr<PendingOp>> collectionsComponent::GetCollectionManifest(GetCollectionManifestOptions opts,
                                                                                     GetCollectionManifestCallback cb) {
  const auto start = Clock::now();
  auto tele = std::make_shared<telemetryOnce>(tracer, "GetCollectionManifest", opts.TraceContext);
  simpleOp op{
      .command = memd::CmdCollectionsGetManifest,
      .value = {},
      .replicaIdx = 0,
      .operation = "GetCollectionManifest",
      .retryStrategy = opts.RetryStrategy,
      .traceContext = opts.TraceContext,
      .deadline = opts.Deadline,
      .user = opts.User,
      .start = start,
      .address = nullptr,
  };
  auto res = sendSimple(op, [tele, cb = std::move(cb)](const memdQResponse* resp, memdQRequest& r,
                                                       const base::Error& err) {
    tele->Finish();
    if (err || resp == nullptr || !resp->packet) {
      cb(nullptr, err ? err : errProtocol);
      return;
    }
    GetCollectionManifestResult result;
    auto v = resp->packet->value.view();
    result.Manifest.assign(v.begin(), v.end());
    result.Internal.ResourceUnits = r.ResourceUnits();
    cb(&result, {});
  });
  if (!res) {
    tele->Finish();
    return std::unexpected(res.error());
  }
  return std::shared_ptr<PendingOp>(*res);
}

base::Result<std::shared_ptr<PendingOp>> collectionsComponent::GetAllCollectionManifests(
    GetAllCollectionManifestsOptions opts, GetAllCollectionManifestsCallback cb) {
  const auto start = Clock::now();
  auto tele = std::make_shared<telemetryOnce>(tracer, "GetAllCollectionManifests", opts.TraceContext);
  auto snap = mux->PipelineSnapshot();
  if (!snap) {
    tele->Finish();
    return std::unexpected(snap.error());
  }

  // Shared by the replies of all servers. Each reply, good or bad, is recorded once, and the one
  // that brings done to total runs the user's callback.
  struct gather {
    std::mutex lock;  // guards result and done
    GetAllCollectionManifestsResult result;
    int done = 0;
    int total = 0;
    GetAllCollectionManifestsCallback cb;
    std::shared_ptr<telemetryOnce> tele;

    void record(const std::string& address, SingleServerManifestResult one) {
      std::unique_lock guard(lock);
      result.Manifests[address] = std::move(one);
      if (++done != total) return;
      // The callback runs without the lock. The last result has been recorded, so nothing writes
      // to the map any more.
      guard.unlock();
      tele->Finish();
      cb(&result, {});
    }
  };
  auto g = std::make_shared<gather>();
  // The total is fixed before the first send, because replies can arrive while the loop is still
  // sending.
  g->total = snap->NumPipelines();
  g->cb = std::move(cb);
  g->tele = tele;
  auto multi = std::make_shared<multiPendingOp>(true);
  if (g->total == 0) {
    // No reply would ever count to the total.
    tele->Finish();
    g->cb(&g->result, {});
    return std::shared_ptr<PendingOp>(multi);
  }

  for (int i = 0; i < g->total; ++i) {
    const std::string address = snap->PipelineAt(i)->Address();
    simpleOp op{
        .command = memd::CmdCollectionsGetManifest,
        .value = {},
        .replicaIdx = 0,
        .operation = "GetAllCollectionManifests",
        .retryStrategy = opts.RetryStrategy,
        .traceContext = opts.TraceContext,
        .deadline = opts.Deadline,
        .user = opts.User,
        .start = start,
        .address = &address,
    };
    // A server's error is kept in its own entry, and the final callback gets no overall error, so
    // callers have to check each one.
    auto res = sendSimple(op, [g, address](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
      SingleServerManifestResult one;
      if (err) {
        one.Error = err;
      } else if (resp != nullptr && resp->packet) {
        auto v = resp->packet->value.view();
        one.Manifest.assign(v.begin(), v.end());
      }
      g->record(address, std::move(one));
    });
    if (res) {
      multi->AddOp(*res);
    } else {
      // A request that could not be sent must still be counted, or done would never reach total.
      // If it is the last one, the user's callback runs before this function returns.
      g->record(address, SingleServerManifestResult{{}, res.error()});
    }
  }
  return std::shared_ptr<PendingOp>(multi);
}

// Only the first config matters: it settles whether collections are supported, and the watcher is
// removed. With the queue set to null, Dispatch goes directly to the cache entries, and a second
// call returns early.
void collectionsComponent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  if (cfgMgr != nullptr) cfgMgr->RemoveConfigWatcher(this);
  std::shared_ptr<memdOpQueue> queue;
  {
    std::lock_guard guard(pendingOpLock);
    queue = std::exchange(pendingOpQueue, nullptr);
  }
  if (!queue) return;
  const bool supported = cfg && cfg->ContainsBucketCapability("collections");
  // The requests are handled after pendingOpLock is released. A null config counts as no support.
  for (const auto& r : drainClosed(queue)) {
    if (supported) {
      requeue(r);
    } else {
      r->cancelWithCallback(errCollectionsUnsupported);
    }
  }
}

// Returns true with no error when a retry has taken over the request, and otherwise false with the
// error to report.
std::pair<bool, base::Error> collectionsComponent::handleOpRoutingResp(const memdQResponse*, memdQRequest& req,
                                                                       const base::Error& err) {
  if (!base::Is(err, ErrCollectionNotFound) && !base::Is(err, ErrScopeNotFound)) return {false, err};
  // These commands are not retried here. For the id fetch, onIDReply handles the not-found error
  // and passes in the waiting request that triggered it instead.
  switch (req.command) {
    case memd::CmdDcpStreamReq:
    case memd::CmdCollectionsGetID:
    case memd::CmdRangeScanContinue:
    case memd::CmdRangeScanCancel:
      return {false, err};
    default:
      break;
  }
  auto self = req.shared_from_this();
  const RetryDecision decision = MaybeRetryRequest(req, KVCollectionOutdatedRetryReason, [this, self, life = life] {
    // The lock is held for the whole retry, so Close, and with it the destructor, cannot finish
    // while the component is in use. The lambda has its own copy of life and checks it before
    // touching the component.
    std::lock_guard guard(life->mu);
    if (!life->open) {
      self->cancelWithCallback(errShutdown);
      return;
    }
    // The default collection has no id to look up, so the request goes straight back to the mux.
    if (isDefaultCollection(self->ScopeName, self->CollectionName)) {
      mux->RequeueDirect(self, true);
    } else {
      requeue(self);
    }
  });
  if (!decision.retry) return {false, err};
  return {true, {}};
}

// ---- Manifest JSON

namespace {

// The uid is hex text, so "1a" gives 26. An absent or null uid reaches ParseUint as empty text,
// and ParseUint decides that case. Callers that narrow the result to uint32_t pass 32 as the
// width.
base::Result<uint64_t> parseUID(const nlohmann::json& obj, int bits, std::string_view what) {
  const nlohmann::json* v = base::FindKey(obj, "uid");
  std::string text;
  if (v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(base::Error::New(fmt::format("{} uid is not a string", what)));
    text = v->get<std::string>();
  }
  auto n = base::ParseUint(text, 16, bits);
  if (!n) return std::unexpected(base::Wrap(fmt::format("could not parse {} uid", what), n.error()));
  return *n;
}

// An absent or null member gives an empty string; a value of another type is an error.
base::Result<std::string> textMember(const nlohmann::json& obj, std::string_view key, std::string_view what) {
  const nlohmann::json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(base::Error::New(fmt::format("{} {} is not a string", what, key)));
  return v->get<std::string>();
}

// The array member key; absent or null is empty.
base::Result<const nlohmann::json*> arrayMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return std::unexpected(base::Error::New(fmt::format("manifest {} is not an array", key)));
  return v;
}

base::Result<ManifestCollection> decodeCollection(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::unexpected(base::Error::New("manifest collection is not an object"));
  ManifestCollection c;
  auto uid = parseUID(obj, 32, "collection");
  if (!uid) return std::unexpected(uid.error());
  c.UID = static_cast<uint32_t>(*uid);
  auto name = textMember(obj, "name", "collection");
  if (!name) return std::unexpected(name.error());
  c.Name = std::move(*name);
  if (const auto* ttl = base::FindKey(obj, "maxTTL"); ttl != nullptr && !ttl->is_null()) {
    // Unsigned JSON numbers also count as integers, and reading a huge one as int64_t can wrap:
    // 18446744073709551615 becomes -1 and would pass the range check. The last test catches that
    // by comparing the unsigned value. Negative values down to INT32_MIN are accepted, and 3600.0
    // is rejected as a float.
    if (!ttl->is_number_integer() || ttl->get<int64_t>() < INT32_MIN || ttl->get<int64_t>() > INT32_MAX ||
        (ttl->is_number_unsigned() && ttl->get<uint64_t>() > INT32_MAX)) {
      return std::unexpected(base::Error::New("collection maxTTL is not a 32-bit integer"));
    }
    c.MaxTTL = static_cast<int32_t>(ttl->get<int64_t>());
  }
  // History stays unset when the member is absent or null, which MarshalJSON keeps distinct from
  // an explicit false.
  if (const auto* h = base::FindKey(obj, "history"); h != nullptr && !h->is_null()) {
    if (!h->is_boolean()) return std::unexpected(base::Error::New("collection history is not a boolean"));
    c.History = h->get<bool>();
  }
  return c;
}

base::Result<ManifestScope> decodeScope(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::unexpected(base::Error::New("manifest scope is not an object"));
  ManifestScope s;
  auto uid = parseUID(obj, 32, "scope");
  if (!uid) return std::unexpected(uid.error());
  s.UID = static_cast<uint32_t>(*uid);
  auto name = textMember(obj, "name", "scope");
  if (!name) return std::unexpected(name.error());
  s.Name = std::move(*name);
  auto cols = arrayMember(obj, "collections");
  if (!cols) return std::unexpected(cols.error());
  if (*cols != nullptr) {
    // One malformed collection fails the whole scope, and through it the whole manifest.
    for (const auto& c : **cols) {
      auto col = decodeCollection(c);
      if (!col) return std::unexpected(col.error());
      s.Collections.push_back(std::move(*col));
    }
  }
  return s;
}

}  // namespace

base::Result<void> Manifest::UnmarshalJSON(std::string_view raw) {
  auto doc = base::ParseJson(raw);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(base::Error::New("manifest is not an object"));
  // Decoding fills a local manifest that replaces this one only at the end, so an error leaves the
  // current contents unchanged.
  Manifest m;
  auto uid = parseUID(*doc, 64, "manifest");
  if (!uid) return std::unexpected(uid.error());
  m.UID = *uid;
  auto scopes = arrayMember(*doc, "scopes");
  if (!scopes) return std::unexpected(scopes.error());
  if (*scopes != nullptr) {
    for (const auto& s : **scopes) {
      auto scope = decodeScope(s);
      if (!scope) return std::unexpected(scope.error());
      m.Scopes.push_back(std::move(*scope));
    }
  }
  *this = std::move(m);
  return base::Ok();
}

// Writes the uids as lower-case hex, the form parseUID reads: 26 becomes "1a" and reads back as
// 26. maxTTL is written even if the input had none, while history appears only when it is set.
std::string Manifest::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject().Key("uid").String(fmt::format("{:x}", UID)).Key("scopes").BeginArray();
  for (const auto& s : Scopes) {
    w.BeginObject().Key("uid").String(fmt::format("{:x}", s.UID)).Key("name").String(s.Name);
    w.Key("collections").BeginArray();
    for (const auto& c : s.Collections) {
      w.BeginObject().Key("uid").String(fmt::format("{:x}", c.UID)).Key("name").String(c.Name);
      w.Key("maxTTL").Int(c.MaxTTL);
      if (c.History) w.Key("history").Bool(*c.History);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return std::string(w.Output());
}

}  // namespace quillon
