/*
 * Routes key-value requests to per-server pipelines and swaps the whole routing state when a
 * configuration or the security settings change. Readers load one immutable kvMuxState from
 * muxPtr; a writer holds muxStateWriteLock, stores a new state, calls published() to advance the
 * generation, moves the connections over and then requeues what the old pipelines still held. A
 * dispatch picks its pipeline through routeRequest and loops if a swap closed that pipeline.
 * Failures pass through handleOpRoutingResp, which retries, reroutes or enriches the error. Close
 * stores a null state, which routing reports as errShutdown.
 */
#include "quillon/kv/kvmux.h"

#include <algorithm>
#include <list>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/io.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry.h"
#include "quillon/core/retry_reason.h"
#include "quillon/core/service_type.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/sasl.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/topology/config.h"
#include "quillon/topology/config_hosts.h"
#include "quillon/topology/ketama.h"
#include "quillon/topology/vbucketmap.h"

namespace quillon {

namespace {

// Indexed by the numeric value of BucketCapability, so the order here must follow that enum: with
// two strings swapped, a state would report one capability's support under the other's name.
constexpr std::array<std::string_view, kNumBucketCapabilities> kCapabilityStrings = {
    "durableWrite",     "tombstonedUserXAttrs",  "subdoc.ReplaceBodyWithXattr",
    "rangeScan",        "subdoc.ReplicaRead",    "nonDedupedHistory",
    "subdoc.ReviveDocument", "subdoc.BinaryXattr", "subdoc.AccessDeleted",
};

// handleOpRoutingResp asks this once translation has changed an error. For these commands it then
// skips the retry branches, so a temporary failure of, say, CmdSelectBucket goes to enrichment
// instead of waiting for another try.
bool isBootstrapCommand(memd::CmdCode cmd) {
  switch (cmd) {
    case memd::CmdHello:
    case memd::CmdSASLListMechs:
    case memd::CmdSASLAuth:
    case memd::CmdSASLStep:
    case memd::CmdSelectBucket:
    case memd::CmdGetClusterConfig:
    case memd::CmdGetErrorMap:
      return true;
    default:
      return false;
  }
}

std::string stripScheme(const std::string& address) {
  const auto pos = address.find("://");
  return pos == std::string::npos ? address : address.substr(pos + 3);
}

// The result shares ownership of the pipelines, so a snapshot held across a state change still
// points at existing objects, though they may have been closed by then.
std::shared_ptr<const pipelineSnapshotState> snapshotOf(const std::vector<std::shared_ptr<memdPipeline>>& pipelines,
                                                        const std::shared_ptr<memdPipeline>& deadPipe,
                                                        const routeConfig& cfg) {
  auto s = std::make_shared<pipelineSnapshotState>();
  s->pipelines = pipelines;
  s->deadPipe = deadPipe;
  s->revID = cfg.revID;
  if (cfg.vbMap) s->vbMap = *cfg.vbMap;
  return s;
}

// The cancel handle of a wait for the first configuration.
class basicCancellableOp final : public PendingOp {
 public:
  // Only signals: the task started by BlockUntilFirstConfig wakes on cancelSig and runs the
  // callback with errRequestCanceled. Once that task has woken for another reason, cancelling
  // changes nothing.
  void Cancel() override { cancelSig.Close(); }
  const memdClientSignal cancelSig = memdClientSignal::New();
};

}  // namespace

std::string_view bucketCapabilityString(BucketCapability cap) {
  const auto i = static_cast<std::size_t>(cap);
  return i < kCapabilityStrings.size() ? kCapabilityStrings[i] : std::string_view();
}

// cfg must not be null, since the initialisers dereference routeCfg. collectionsSupported and
// snapshotState are computed from other members, so routeCfg, pipelines and deadPipe have to be
// declared ahead of them in the class: members are initialised in declaration order, whatever
// order is written here.
kvMuxState::kvMuxState(std::vector<std::shared_ptr<memdPipeline>> pipelines_, std::shared_ptr<memdPipeline> deadPipe_,
                       std::shared_ptr<const routeConfig> cfg, std::string expectedBucketName_,
                       std::vector<routeEndpoint> kvServerList_, std::shared_ptr<const dynTLSConfig> tlsConfig_,
                       std::vector<AuthMechanism> authMechanisms_, std::shared_ptr<AuthProvider> auth_)
    : pipelines(std::move(pipelines_)),
      deadPipe(std::move(deadPipe_)),
      routeCfg(std::move(cfg)),
      expectedBucketName(std::move(expectedBucketName_)),
      collectionsSupported(routeCfg->ContainsBucketCapability("collections")),
      kvServerList(std::move(kvServerList_)),
      tlsConfig(std::move(tlsConfig_)),
      authMechanisms(std::move(authMechanisms_)),
      auth(std::move(auth_)),
      snapshotState(snapshotOf(pipelines, deadPipe, *routeCfg)) {
  bucketCapabilities.fill(CapabilityStatusUnknown);
  // Only a real configuration of our own bucket says what the bucket supports.
  if (routeCfg->revID > -1 && routeCfg->name == expectedBucketName) {
    // Here a name absent from the configuration means Unsupported, a definite no. States that skip
    // this loop keep Unknown, which callers can tell apart from a refusal.
    for (std::size_t i = 0; i < kCapabilityStrings.size(); ++i) {
      bucketCapabilities[i] = routeCfg->ContainsBucketCapability(kCapabilityStrings[i]) ? CapabilityStatusSupported
                                                                                        : CapabilityStatusUnsupported;
    }
  }
}

std::vector<std::string> kvMuxState::KVEps() const {
  std::vector<std::string> out;
  out.reserve(kvServerList.size());
  for (const auto& ep : kvServerList) out.push_back(ep.Address);
  return out;
}

// Maps an index without a server to deadPipe instead of failing. With 3 pipelines, 0 to 2 give a
// server while -1 and 3 give deadPipe; DispatchDirectToAddress relies on this to park a pinned
// request that is rerouted.
const std::shared_ptr<memdPipeline>& kvMuxState::GetPipeline(int index) const {
  if (index < 0 || index >= NumPipelines()) return deadPipe;
  return pipelines[static_cast<std::size_t>(index)];
}

CapabilityStatus kvMuxState::BucketCapabilityStatus(BucketCapability cap) const {
  const auto i = static_cast<std::size_t>(cap);
  return i < bucketCapabilities.size() ? bucketCapabilities[i] : CapabilityStatusUnsupported;
}

// Shared with timers that may fire after the multiplexer is gone: they complete their request
// instead of touching a dead multiplexer.
struct kvMuxLiveness {
  // Retry callbacks hold it shared for the whole of their RequeueDirect call. The destructor takes
  // it exclusively to clear mux, and so waits for callbacks already running.
  std::shared_mutex mu;  // guards mux
  kvMux* mux = nullptr;
};

namespace {
// One per multiplexer, keyed by address; see kvMux::waitAndRetryOperation.
std::shared_ptr<kvMuxLiveness> newLiveness(kvMux* m) {
  auto l = std::make_shared<kvMuxLiveness>();
  l->mux = m;
  return l;
}
}  // namespace

kvMux::kvMux(const kvMuxProps& props, Components components, std::shared_ptr<const kvMuxState> initial,
             std::function<void()> onAllDisconnected)
    : muxPtr(initial),
      bucketName(initial ? initial->expectedBucketName : std::string()),
      collectionsEnabled(props.CollectionsEnabled),
      queueSize(props.QueueSize),
      poolSize(props.PoolSize),
      comps(std::move(components)),
      noTLSSeedNode(props.NoTLSSeedNode),
      onAllPipelinesDisconnected(std::move(onAllDisconnected)),
      liveness(newLiveness(this)) {
  // The generation is set before the watcher is registered, since OnNewRouteConfig may run as soon
  // as the manager knows this object.
  published();
  if (comps.cfgMgr) comps.cfgMgr->AddConfigWatcher(this);
}

// The order matters: Close fails the queued requests and signals shutdown, clearing mux turns away
// later retry callbacks, and the waits come last because tasks still running use this object's
// members.
kvMux::~kvMux() {
  (void)Close();
  {
    std::unique_lock guard(liveness->mu);
    liveness->mux = nullptr;
  }
  tasks.Wait();
  clientCloseWg.Wait();
}

std::shared_ptr<const kvMuxState> kvMux::InitialState(std::string bucket, std::shared_ptr<const dynTLSConfig> tls,
                                                      std::vector<AuthMechanism> mechanisms,
                                                      std::shared_ptr<AuthProvider> auth, int queueSize) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = 0;
  newMemdPipelineOptions dead;
  dead.maxItems = queueSize;
  return std::make_shared<kvMuxState>(std::vector<std::shared_ptr<memdPipeline>>{}, newPipeline(std::move(dead)),
                                      std::move(cfg), std::move(bucket), std::vector<routeEndpoint>{}, std::move(tls),
                                      std::move(mechanisms), std::move(auth));
}

// ---- Routing

namespace {

// Generations are unique across all multiplexers, so a cache entry of a multiplexer that is gone
// never matches one that reuses its address.
std::atomic<uint64_t> gLastGeneration{0};
// The first value handed out is 1, so the 0 in a fresh routeCache matches no published state.
uint64_t nextGeneration() { return gLastGeneration.fetch_add(1) + 1; }

// The state this thread routed against last. Loading muxPtr serialises every router on one
// cache line; comparing a generation number does not. The cached reference keeps a replaced
// state (closed pipelines, empty queues) alive until the thread routes again or ends.
struct routeCache {
  const kvMux* owner = nullptr;
  uint64_t gen = 0;
  std::shared_ptr<const kvMuxState> state;
};
thread_local routeCache tlsRouteCache;

}  // namespace

// Must follow the store into muxPtr. The release pairs with the acquire in routeRequest, so a
// thread that sees the new generation also sees the new state. Called before the store, it would
// let a thread cache the old state under the new number and route by it until the next change.
void kvMux::published() { stateGen.store(nextGeneration(), std::memory_order_release); }

// Returns an owning pointer, since the raw one from routeRequest is backed only by this thread's
// cache and may die at its next routing.
base::Result<std::shared_ptr<memdPipeline>> kvMux::RouteRequest(memdQRequest& req) const {
  auto p = routeRequest(req);
  if (!p) return std::unexpected(p.error());
  return (*p)->shared_from_this();
}

// Picks the pipeline and writes the vbucket it computes back into req. Use the raw pointer before
// this thread routes again, because that may drop the state that keeps it alive.
base::Result<memdPipeline*> kvMux::routeRequest(memdQRequest& req) const {
  routeCache& cache = tlsRouteCache;
  std::shared_ptr<const kvMuxState> replaced;  // dropped after routing, never under our feet
  // The generation is read before the state. If a change lands between the two loads, the newer
  // state is cached under the older number and the next call just reloads; the reverse order could
  // pin an old state to a new number.
  const uint64_t gen = stateGen.load(std::memory_order_acquire);
  if (cache.owner != this || cache.gen != gen) {
    replaced = std::exchange(cache.state, muxPtr.load());
    cache.owner = this;
    cache.gen = gen;
  }
  const kvMuxState* st = cache.state.get();
  if (!st) return std::unexpected(errShutdown);
  // Revision -1 means there is no configuration to route by, so the request goes to deadPipe, from
  // which a state change drains and reroutes it. The server group check below is not applied to
  // it.
  if (st->RevID() == -1) return st->deadPipe.get();

  int srvIdx = 0;
  if (req.ReplicaIdx < 0) {
    // A negative index names a server directly and bypasses the bucket maps: -1 is server 0, -3 is
    // server 2.
    srvIdx = -1 - req.ReplicaIdx;
  } else {
    switch (st->BucketType()) {
      case bktTypeOrvelle: {
        const vbucketMap* vbMap = st->VBMap();
        if (!vbMap || vbMap->NumVbuckets() == 0) return std::unexpected(errInvalidVBucket);
        // The test is for a null pointer, not for emptiness: an empty key that points somewhere is
        // hashed, while a request without a key keeps the vbucket its caller set.
        if (req.key.data() != nullptr) req.vbucket = vbMap->VbucketByKey(req.key.span());
        auto idx = vbMap->NodeByVbucket(req.vbucket, static_cast<uint32_t>(req.ReplicaIdx));
        if (!idx) return std::unexpected(idx.error());
        srvIdx = *idx;
        break;
      }
      case bktTypeMemcached: {
        if (req.ReplicaIdx > 0) return std::unexpected(errInvalidReplica);
        if (req.key.empty()) return std::unexpected(errInvalidArgument);
        const ketamaContinuum* ketama = st->KetamaMap();
        if (!ketama) return std::unexpected(errCliInternalError);
        auto idx = ketama->NodeByKey(req.key.span());
        if (!idx) return std::unexpected(idx.error());
        srvIdx = *idx;
        break;
      }
      case bktTypeNone:
        return std::unexpected(errGCCCPInUse);
      default:
        srvIdx = 0;
    }
  }

  memdPipeline* pipeline = st->GetPipeline(srvIdx).get();
  // Checked after the server is chosen, so a mismatch fails the request instead of starting a
  // search for another server in the group.
  if (!req.ServerGroup.empty() && pipeline->ServerGroup() != req.ServerGroup) {
    return std::unexpected(ErrServerGroupMismatch);
  }
  return pipeline;
}

// Handles a request that a pipeline refused for a reason other than being closed. A retried
// request counts as dispatched: the caller gets its handle and the callback brings the outcome.
// Otherwise the error is returned to the caller.
base::Result<std::shared_ptr<PendingOp>> kvMux::pushFailed(const std::shared_ptr<memdQRequest>& req, base::Error err) {
  if (base::Is(err, errPipelineFull)) err = errOverload;
  auto [retried, judged] = handleOpRoutingResp(nullptr, *req, err);
  if (retried) return std::shared_ptr<PendingOp>(req);
  return std::unexpected(judged);
}

base::Result<std::shared_ptr<PendingOp>> kvMux::DispatchDirect(const std::shared_ptr<memdQRequest>& req) {
  if (comps.tracer) comps.tracer->StartCmdTraceUnlessTraced(*req);
  // requeueRequests sorts by this time. RequeueDirect leaves it alone, so a requeued request keeps
  // its place by age.
  req->dispatchTime = base::Timer::Clock::now();
  // A swap calls published() before it closes the old pipelines, so the turn after
  // errPipelineClosed sees a new generation, not the state it just tried. After Close the loop
  // ends with errShutdown.
  for (;;) {
    auto pipeline = routeRequest(*req);
    if (!pipeline) return std::unexpected(pipeline.error());
    base::Error err = (*pipeline)->SendRequest(req);
    if (!err) return std::shared_ptr<PendingOp>(req);
    // A state change closed the pipeline: the next state has the request's server.
    if (base::Is(err, errPipelineClosed)) continue;
    return pushFailed(req, std::move(err));
  }
}

base::Result<std::shared_ptr<PendingOp>> kvMux::DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                        const std::string& address) {
  if (comps.tracer) comps.tracer->StartCmdTraceUnlessTraced(*req);
  req->dispatchTime = base::Timer::Clock::now();
  if (req->ReplicaIdx != 0) return std::unexpected(errInvalidReplica);
  // Any later re-routing finds no server with this index and parks the request instead of
  // sending it elsewhere.
  req->ReplicaIdx = kPinnedReplicaIdx;
  for (;;) {
    const auto st = muxPtr.load();
    if (!st) return std::unexpected(errShutdown);
    std::shared_ptr<memdPipeline> pipeline;
    for (const auto& p : st->pipelines) {
      if (p->Address() == address) {
        pipeline = p;
        break;
      }
    }
    if (!pipeline) return std::unexpected(errInvalidServer);
    base::Error err = pipeline->SendRequest(req);
    if (!err) return std::shared_ptr<PendingOp>(req);
    if (base::Is(err, errPipelineClosed)) continue;
    return pushFailed(req, std::move(err));
  }
}

// A routing or queueing failure is delivered through the request's callback. Unlike
// DispatchDirect, this does not consult handleOpRoutingResp, so a full pipeline ends the request
// here instead of starting another retry.
void kvMux::RequeueDirect(const std::shared_ptr<memdQRequest>& req, bool isRetry) {
  (void)isRetry;  // retries and drained requests take the same road
  if (comps.tracer) comps.tracer->StartCmdTraceUnlessTraced(*req);
  for (;;) {
    auto pipeline = routeRequest(*req);
    if (!pipeline) {
      req->tryCallback(nullptr, pipeline.error());
      return;
    }
    base::Error err = (*pipeline)->RequeueRequest(req);
    if (!err) return;
    if (base::Is(err, errPipelineClosed)) continue;
    req->tryCallback(nullptr, err);
    return;
  }
}

base::Result<pipelineSnapshot> kvMux::PipelineSnapshot() const {
  const auto st = muxPtr.load();
  if (!st) return std::unexpected(errShutdown);
  return pipelineSnapshot(st->snapshotState);
}

// An empty connID matches nothing, not even a connection whose own ID is empty. Clients without a
// connection at the moment are skipped.
base::Result<std::shared_ptr<memdPipelineConn>> kvMux::GetByConnID(const std::string& connID) const {
  const auto st = muxPtr.load();
  if (!st) return std::unexpected(errShutdown);
  for (const auto& pipeline : st->pipelines) {
    for (const auto& client : pipeline->Clients()) {
      std::shared_ptr<memdPipelineConn> conn = client->Conn();
      if (conn && !connID.empty() && conn->ConnID() == connID) return conn;
    }
  }
  return std::unexpected(errConnectionIDInvalid);
}

void kvMux::SetPostCompleteErrorHandler(kvMuxPostCompleteErrHandler handler) {
  std::lock_guard guard(postCompleteLock);
  postCompleteErrHandler = std::move(handler);
}

bool kvMux::SupportsCollections() const {
  const auto st = muxPtr.load();
  return st && collectionsEnabled && st->collectionsSupported;
}

// ---- Read-only operations

base::Result<int64_t> kvMux::ConfigRev() const {
  const auto st = muxPtr.load();
  if (!st) return std::unexpected(errShutdown);
  return st->RevID();
}

std::string kvMux::ConfigUUID() const {
  const auto st = muxPtr.load();
  return st ? st->UUID() : std::string();
}

// A configuration without a usable vbucket map also answers errShutdown, so this error alone does
// not prove that the multiplexer is closed.
base::Result<uint16_t> kvMux::KeyToVbucket(std::string_view key) const {
  const auto st = muxPtr.load();
  if (!st || !st->VBMap() || st->VBMap()->NumVbuckets() == 0) return std::unexpected(errShutdown);
  return st->VBMap()->VbucketByKey(key);
}

int kvMux::NumReplicas() const {
  const auto st = muxPtr.load();
  return st && st->VBMap() ? st->VBMap()->NumReplicas() : 0;
}

bucketType kvMux::BucketType() const {
  const auto st = muxPtr.load();
  return st ? st->BucketType() : bktTypeInvalid;
}

bool kvMux::SupportsGCCCP() const {
  const auto st = muxPtr.load();
  return st && st->BucketType() == bktTypeNone;
}

int kvMux::NumPipelines() const {
  const auto st = muxPtr.load();
  return st ? st->NumPipelines() : 0;
}

bool kvMux::IsSecure() const {
  const auto st = muxPtr.load();
  return st && st->tlsConfig != nullptr;
}

bool kvMux::HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const {
  const auto st = muxPtr.load();
  if (!st) return status == CapabilityStatusUnknown;
  return st->HasBucketCapabilityStatus(cap, status);
}

CapabilityStatus kvMux::BucketCapabilityStatus(BucketCapability cap) const {
  const auto st = muxPtr.load();
  if (!st || st->RevID() == -1) return CapabilityStatusUnknown;
  return st->BucketCapabilityStatus(cap);
}

namespace {
quillon::ConfigSnapshot snapshotOver(const std::shared_ptr<const kvMuxState>& st) {
  return quillon::ConfigSnapshot(st, *st->routeCfg, st->pipelines);
}
}  // namespace

base::Result<quillon::ConfigSnapshot> kvMux::ConfigSnapshot() const {
  const auto st = muxPtr.load();
  if (!st) return std::unexpected(errShutdown);
  return snapshotOver(st);
}

base::Result<std::shared_ptr<PendingOp>> kvMux::WaitForConfigSnapshot(
    base::Timer::Clock::time_point deadline,
    std::function<void(std::optional<WaitForConfigSnapshotResult> result, base::Error err)> cb) {
  return BlockUntilFirstConfig(deadline, "WaitForConfigSnapshot",
                               [cb = std::move(cb)](std::shared_ptr<const kvMuxState> st, base::Error err) {
                                 if (err || !st) {
                                   cb(std::nullopt, err ? err : errShutdown);
                                   return;
                                 }
                                 cb(WaitForConfigSnapshotResult{snapshotOver(st)}, {});
                               });
}

// dialer is captured by reference and must outlive the returned function, which blocks its thread
// until the dial ends.
kvMuxDialFn kvMuxDialerOf(memdClientDialerComponent& dialer) {
  return [&dialer](const memdClientSignal& cancel, const routeEndpoint& endpoint,
                   std::shared_ptr<const dynTLSConfig> tlsConfig, const std::vector<AuthMechanism>& mechanisms,
                   const getAuthFunc& getAuth, postCompleteErrorHandler postHandler,
                   serverRequestHandler serverReqHandler) -> base::Result<std::shared_ptr<memdPipelineConn>> {
    auto [ctx, cancelDial] = base::WithCancel(base::Context::Background());
    // The dial waits on a context; the slot signals on a channel. One watcher per dial bridges them.
    const memdClientSignal dialed = memdClientSignal::New();
    std::thread watcher([cancel, dialed, cancelDial] {
      (void)base::Select(base::Context::Background(), base::RecvCase(cancel), base::RecvCase(dialed));
      cancelDial();
    });
    auto client = dialer.SlowDialMemdClient(ctx, endpoint, std::move(tlsConfig), getAuth, mechanisms, postHandler,
                                            std::move(serverReqHandler));
    // Wakes the watcher when nobody cancelled; without it join would wait for a cancel that may
    // not come.
    dialed.Close();
    watcher.join();
    if (!client) return std::unexpected(client.error());
    return newPipelineConn(*client, std::move(postHandler));
  };
}

// The adapter keeps a reference, so mgr must outlive the returned fetcher.
std::unique_ptr<kvMuxConfigFetcher> kvMuxFetcherOf(configManagementComponent& mgr) {
  class adapter final : public kvMuxConfigFetcher {
   public:
    explicit adapter(configManagementComponent& m) : mgr_(m) {}
    void RefreshConfig(const pipelineSnapshot& snapshot) override { mgr_.RefreshConfig(snapshot); }
    void OnNewConfigChangeNotifBrief(const pipelineSnapshot& snapshot, std::span<const uint8_t> extras) override {
      mgr_.OnNewConfigChangeNotifBrief(snapshot, extras);
    }

   private:
    configManagementComponent& mgr_;
  };
  return std::make_unique<adapter>(mgr);
}

base::Result<std::shared_ptr<AuthProvider>> kvMux::getAuth() const {
  const auto st = muxPtr.load();
  if (!st) return std::unexpected(errShutdown);
  return st->auth;
}

// ---- Waiting for the first configuration

base::Result<std::shared_ptr<PendingOp>> kvMux::BlockUntilFirstConfig(base::Timer::Clock::time_point deadline,
                                                                      std::string operationID,
                                                                      blockUntilFirstConfigCallback cb) {
  // When a configuration is already there, cb runs on the caller's thread before this function
  // returns and the handle is a no-op. Otherwise one task waits and runs cb once, with the first
  // of four outcomes: configuration, deadline, cancel or shutdown.
  const auto st = muxPtr.load();
  if (!st) return std::unexpected(errShutdown);
  if (st->RevID() > -1) {
    cb(st, {});
    return std::shared_ptr<PendingOp>(std::make_shared<noopPendingOp>());
  }
  auto op = std::make_shared<basicCancellableOp>();
  memdClientSignal deadlineSig;  // nil: never ready
  std::optional<base::Timer> timer;
  if (deadline != base::Timer::Clock::time_point{}) {
    deadlineSig = memdClientSignal::New();
    timer = base::Timer::At(deadline, [deadlineSig] { deadlineSig.Close(); });
  }
  const auto start = std::chrono::steady_clock::now();
  // A configuration that arrives between the load above and this wait is not lost: hasSeenConfigCh
  // is closed, not pulsed, so it is still ready when the task gets here.
  startTask([this, op, deadlineSig, timer, start, operationID = std::move(operationID), cb = std::move(cb)] {
    auto fired = base::Select(base::Context::Background(), base::RecvCase(hasSeenConfigCh),
                              base::RecvCase(deadlineSig), base::RecvCase(op->cancelSig),
                              base::RecvCase(shutdownSig));
    if (timer) timer->Stop();
    switch (fired ? fired->index() : 3) {
      case 0: {
        auto now = muxPtr.load();
        if (!now) {
          cb(nullptr, errShutdown);
        } else {
          cb(now, {});
        }
        return;
      }
      case 1: {
        TimeoutError rec;
        rec.InnerError = ErrUnambiguousTimeout;
        rec.OperationID = operationID;
        rec.TimeObserved = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
        // Copied first because the call below moves rec, and C++ does not fix the order in which
        // its arguments are evaluated.
        auto inner = rec.InnerError;
        cb(nullptr, base::Error::From(std::move(rec), inner));
        return;
      }
      case 2:
        cb(nullptr, errRequestCanceled);
        return;
      default:
        cb(nullptr, errShutdown);
    }
  });
  return std::shared_ptr<PendingOp>(op);
}

// ---- Building and applying states

std::shared_ptr<const kvMuxState> kvMux::newState(const std::shared_ptr<const routeConfig>& cfg,
                                                  std::shared_ptr<const dynTLSConfig> tlsConfig,
                                                  std::vector<AuthMechanism> mechanisms,
                                                  std::shared_ptr<AuthProvider> auth) {
  const int pool = cfg->bktType == bktTypeNone ? 1 : poolSize;

  std::vector<routeEndpoint> eps;
  if (!tlsConfig) {
    eps = cfg->kvServerList.NonSSLEndpoints;
  } else {
    eps = cfg->kvServerList.SSLEndpoints;
    // The two lists are paired by index. With plain {A, B}, TLS {A', B'} and A marked as seed
    // node, eps becomes {A, B'}. Plain entries beyond the end of the TLS list are ignored.
    if (noTLSSeedNode) {
      const auto& plain = cfg->kvServerList.NonSSLEndpoints;
      for (std::size_t i = 0; i < plain.size() && i < eps.size(); ++i) {
        if (plain[i].IsSeedNode) eps[i] = plain[i];
      }
    }
  }

  std::vector<std::shared_ptr<memdPipeline>> pipelines;
  pipelines.reserve(eps.size());
  for (const auto& ep : eps) {
    routeEndpoint trimmed = ep;
    trimmed.Address = stripScheme(ep.Address);
    trimmed.CanonicalAddress = stripScheme(ep.CanonicalAddress);
    newMemdPipelineOptions o;
    o.endpoint = trimmed;
    o.maxClients = pool;
    o.maxItems = queueSize;
    // TLS settings and mechanisms are fixed per state, while getAuth looks up the provider at dial
    // time in whatever state is current. The lambdas capture this, so no dial may run once the
    // multiplexer is destroyed.
    o.getClientFn = [this, trimmed, tlsConfig, mechanisms](const memdClientSignal& cancel)
        -> base::Result<std::shared_ptr<memdPipelineConn>> {
      if (!comps.dial) return std::unexpected(errShutdown);
      return comps.dial(
          cancel, trimmed, tlsConfig, mechanisms, [this] { return getAuth(); },
          [this](const memdQResponse* resp, memdQRequest& req, const base::Error& err) {
            return handleOpRoutingResp(resp, req, err);
          },
          [this](const memd::Packet& pak) { handleServerRequest(pak); });
    };
    o.onPipelineConnected = [this] { pipelinesConnected.fetch_add(1); };
    o.onPipelineDisconnected = [this] {
      // fetch_sub returns the earlier count, so 1 means that the last connected pipeline has just
      // gone.
      if (pipelinesConnected.fetch_sub(1) == 1 && onAllPipelinesDisconnected) onAllPipelinesDisconnected();
    };
    pipelines.push_back(newPipeline(std::move(o)));
  }

  newMemdPipelineOptions dead;
  dead.maxItems = queueSize;
  return std::make_shared<kvMuxState>(std::move(pipelines), newPipeline(std::move(dead)), cfg, bucketName,
                                      std::move(eps), std::move(tlsConfig), std::move(mechanisms), std::move(auth));
}

// Applies cfg without comparing revisions, so the caller decides whether it is newer. The steps
// must keep their order: publish the state, wake the waiters, move connections, then requeue.
// Requeued requests are routed by the current state, so draining before the swap would send them
// back to the old pipelines.
void kvMux::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  if (!cfg) return;
  std::lock_guard guard(muxStateWriteLock);
  auto old = muxPtr.load();
  if (!old) return;  // closing
  auto next = newState(cfg, old->tlsConfig, old->authMechanisms, old->auth);
  auto expected = old;
  if (!muxPtr.compare_exchange(expected, next)) {
    // The pipelines of the state that lost were never started; their queues are empty.
    for (const auto& p : next->pipelines) (void)p->Close();
    (void)next->deadPipe->Close();
    return;
  }
  published();
  if (old->RevID() == -1 && next->RevID() > -1 && !hasSeenConfig.exchange(true)) hasSeenConfigCh.Close();

  // A change in collection support reopens the connections instead of handing them over. Leaving
  // revision -1 does not count as such a change.
  if (collectionsEnabled && old->RevID() != -1 && old->collectionsSupported != next->collectionsSupported) {
    reconnectPipelines(old.get(), *next, true);
  } else {
    pipelineTakeover(old.get(), *next);
  }
  requeueRequests(*old);
}

void kvMux::pipelineTakeover(const kvMuxState* oldState, const kvMuxState& next) {
  moveConnections(oldState, next, [](const memdPipeline&) { return true; }, {});
}

// With reconnectSeed false, seed node pipelines still take over their connections and the others
// are reopened. With true nothing is handed over, and the old connections are closed with
// errForcedReconnect.
void kvMux::reconnectPipelines(const kvMuxState* oldState, const kvMuxState& next, bool reconnectSeed) {
  moveConnections(
      oldState, next, [reconnectSeed](const memdPipeline& p) { return p.IsSeedNode() && !reconnectSeed; },
      errForcedReconnect);
}

// Example: old pipelines A and B, new ones B and C, all allowed to take over. B takes over from
// the old B, C starts fresh, and A stays in olds and is closed gracefully. Matches are erased so
// that one old pipeline is not taken over twice when an address repeats.
void kvMux::moveConnections(const kvMuxState* oldState, const kvMuxState& next,
                            const std::function<bool(const memdPipeline&)>& takesOver, const base::Error& closeErr) {
  std::list<std::shared_ptr<memdPipeline>> olds;
  if (oldState) olds.assign(oldState->pipelines.begin(), oldState->pipelines.end());
  for (const auto& p : next.pipelines) {
    if (takesOver(*p)) {
      auto it = std::find_if(olds.begin(), olds.end(), [&](const auto& o) { return o->Address() == p->Address(); });
      if (it != olds.end()) {
        p->Takeover(*it);
        olds.erase(it);
      }
    }
    p->StartClients();
  }
  // Servers that left, or connections to be reopened.
  for (const auto& o : olds) {
    for (auto& c : o->GracefulClose()) closeMemdClient(std::move(c), closeErr);
  }
  // Closed before requeueRequests drains it: a late sender then gets errPipelineClosed and routes
  // again, instead of leaving a request in a queue that has already been emptied.
  if (oldState && oldState->deadPipe) (void)oldState->deadPipe->Close();
}

// Lets the connection finish in the background. If shutdownSig fires first, the task closes it by
// force and waits for its close notification, so once clientCloseWg.Wait returns these connections
// have ended.
void kvMux::closeMemdClient(std::shared_ptr<memdPipelineConn> conn, const base::Error& err) {
  conn->GracefulClose(err);
  // Never wait here: this may be a connection's read thread.
  clientCloseWg.Go([conn = std::move(conn), sig = shutdownSig] {
    auto fired = base::Select(base::Context::Background(), base::RecvCase(conn->CloseNotify()), base::RecvCase(sig));
    if (fired && fired->index() == 0) return;
    (void)conn->Close();
    (void)conn->CloseNotify().Receive(base::Context::Background());
  });
}

// Sends what the old state still queued out again, oldest first across all servers. Requests with
// equal dispatch times keep the order of collection: by pipeline, deadPipe last.
void kvMux::requeueRequests(const kvMuxState& oldState) {
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  auto collect = [&reqs](const std::shared_ptr<memdQRequest>& r) { reqs.push_back(r); };
  for (const auto& p : oldState.pipelines) p->Drain(collect);
  if (oldState.deadPipe) oldState.deadPipe->Drain(collect);
  std::stable_sort(reqs.begin(), reqs.end(),
                   [](const auto& a, const auto& b) { return a->dispatchTime < b->dispatchTime; });
  for (const auto& r : reqs) {
    {
      std::lock_guard lock(r->processingLock);
      stopCmdTraceLocked(*r);
    }
    // A configuration fetch is ended here rather than sent on to a server chosen by the new state.
    if (r->command == memd::CmdGetClusterConfig) {
      r->tryCallback(nullptr, errRequestCanceled);
      continue;
    }
    RequeueDirect(r, false);
  }
}

// ---- Judging failed requests

std::pair<bool, base::Error> kvMux::handleOpRoutingResp(const memdQResponse* resp, memdQRequest& req,
                                                        const base::Error& err) {
  // The first value of the result tells whether a retry has taken the request over. If true, the
  // caller must not complete it; if false, the second value is the error to deliver, empty when
  // there was none.
  if (!err) return {false, {}};
  if (base::Is(err, ErrRequestCanceled) || base::Is(err, ErrTimeout)) return {false, err};

  const base::Error translated = translateMemdError(err, req.command, req.cas);
  // Equal means that translation added nothing, so err is judged here as a connection or status
  // error; a changed error is judged by its meaning further down. A refused retry falls through to
  // enrichment.
  if (translated == err) {
    if (base::Is(err, base::ErrEOF) && !isClosed()) {
      if (req.command == memd::CmdGetClusterConfig) return {false, err};
      // If the connection dropped after a non-idempotent request was sent, the server may have
      // executed it, so it gets the in-flight reason. An idempotent request, or one with no
      // recorded dispatch, gets the reason for an unavailable socket.
      const bool safe = req.Idempotent() || req.ConnectionInfo().lastDispatchedTo.empty();
      if (waitAndRetryOperation(req, safe ? SocketNotAvailableRetryReason : SocketCloseInFlightRetryReason)) {
        return {true, {}};
      }
    } else if (base::Is(err, ErrMemdClientClosed) && !isClosed()) {
      if (req.command == memd::CmdGetClusterConfig) return {false, err};
      if (waitAndRetryOperation(req, SocketNotAvailableRetryReason)) return {true, {}};
    } else if (base::Is(err, memd::ErrShortWrite)) {
      if (waitAndRetryOperation(req, MemdWriteFailure)) return {true, {}};
    } else if (base::Is(err, ErrMemdConfigOnly)) {
      if (handleConfigOnly(req)) return {true, {}};
    } else if (resp && resp->packet && resp->packet->magic == memd::CmdMagicRes && comps.errMapMgr &&
               comps.errMapMgr->ShouldRetry(resp->packet->status)) {
      if (waitAndRetryOperation(req, KVErrMapRetryReason)) return {true, {}};
    }
  } else if (!isBootstrapCommand(req.command)) {
    if (base::Is(translated, ErrNotMyVBucket)) {
      if (handleNotMyVbucket(resp, req)) return {true, {}};
    } else if (base::Is(translated, ErrDocumentLocked)) {
      if (waitAndRetryOperation(req, KVLockedRetryReason)) return {true, {}};
    } else if (base::Is(translated, ErrTemporaryFailure)) {
      if (waitAndRetryOperation(req, KVTemporaryFailureRetryReason)) return {true, {}};
    } else if (base::Is(translated, ErrDurableWriteInProgress)) {
      if (waitAndRetryOperation(req, KVSyncWriteInProgressRetryReason)) return {true, {}};
    } else if (base::Is(translated, ErrDurableWriteReCommitInProgress)) {
      if (waitAndRetryOperation(req, KVSyncWriteRecommitInProgressRetryReason)) return {true, {}};
    }
  }

  const memd::Packet* pak = resp ? resp->packet.get() : nullptr;
  base::Error enriched = comps.errMapMgr ? comps.errMapMgr->EnhanceKvError(translated, pak, &req)
                                         : errMapComponent(bucketName).EnhanceKvError(translated, pak, &req);
  kvMuxPostCompleteErrHandler handler;
  {
    // The handler is copied under the lock and called outside it, so it may itself call
    // SetPostCompleteErrorHandler without deadlock. Its verdict replaces ours, including whether
    // the request was retried.
    std::lock_guard guard(postCompleteLock);
    handler = postCompleteErrHandler;
  }
  if (handler) return handler(resp, req, enriched);
  return {false, enriched};
}

// The callback holds ref, so the request survives the wait even if its caller lets go. It holds
// liveness rather than this, which may be destroyed first.
bool kvMux::waitAndRetryOperation(memdQRequest& req, const RetryReason& reason) {
  auto ref = req.weak_from_this().lock();
  if (!ref) return false;  // a request nobody shares cannot outlive this call
  auto decision = MaybeRetryRequest(req, reason, [live = liveness, ref] {
    std::shared_lock guard(live->mu);
    if (live->mux) {
      live->mux->RequeueDirect(ref, true);
    } else {
      ref->tryCallback(nullptr, errShutdown);
    }
  });
  return decision.retry;
}

// A configuration in the reply is passed on first, since it may install a state that routes the
// request elsewhere. Say the reply came from A: if routing now gives B, the request is requeued at
// once. If it still gives A with the same vbucket, or no configuration could be parsed, the
// request goes through the retry decision instead of straight back to A.
bool kvMux::handleNotMyVbucket(const memdQResponse* resp, memdQRequest& req) {
  bool cfgFound = false;
  if (resp && resp->packet && !resp->packet->value.empty()) {
    auto host = hostFromHostPort(resp->sourceAddr);
    if (host) {
      auto bucket = parseConfig(resp->packet->value.view(), *host);
      if (bucket) {
        cfgFound = true;
        if (comps.cfgMgr) (void)comps.cfgMgr->onNewConfig(*bucket);
      }
    }
  }
  // Placed after the configuration has been passed on, so the update is kept although this command
  // is not retried here.
  if (req.command == memd::CmdRangeScanContinue) return false;

  if (cfgFound) {
    // RouteRequest overwrites req.vbucket, so the old value is saved for the comparison.
    const uint16_t oldVb = req.vbucket;
    auto pipeline = RouteRequest(req);
    if (pipeline && ((*pipeline)->Address() != resp->sourceAddr || req.vbucket != oldVb)) {
      auto ref = req.weak_from_this().lock();
      if (ref) {
        RequeueDirect(ref, true);
        return true;
      }
    }
  }
  return waitAndRetryOperation(req, KVNotMyVBucketRetryReason);
}

// True means that the request has been dealt with or has an owner: the task refreshes the
// configuration and then requeues. Without a snapshot or a fetcher it still requeues, so the
// request is not lost.
bool kvMux::handleConfigOnly(memdQRequest& req) {
  auto ref = req.weak_from_this().lock();
  if (!ref) return false;
  if (isClosed()) {
    RequeueDirect(ref, true);  // completes it with the shutdown error
    return true;
  }
  startTask([this, ref] {
    auto snap = PipelineSnapshot();
    if (snap && comps.fetcher) comps.fetcher->RefreshConfig(*snap);
    RequeueDirect(ref, true);
  });
  return true;
}

void kvMux::handleServerRequest(const memd::Packet& pak) {
  if (static_cast<uint8_t>(pak.command) != 0x01) return;
  // Copied because the task may run after this call has returned, when the packet may be gone.
  std::vector<uint8_t> extras(pak.extras.span().begin(), pak.extras.span().end());
  startTask([this, extras = std::move(extras)] {
    auto snap = PipelineSnapshot();
    if (!snap) return;
    if (comps.fetcher) comps.fetcher->OnNewConfigChangeNotifBrief(*snap, extras);
  });
}

// The destructor waits for these tasks, so fn may use this object but must not block past
// shutdownSig, or destruction hangs.
void kvMux::startTask(std::function<void()> fn) { tasks.Go(std::move(fn)); }

// ---- Closing and security

base::Error kvMux::Close() {
  if (comps.cfgMgr) comps.cfgMgr->RemoveConfigWatcher(this);
  std::shared_ptr<const kvMuxState> old;
  {
    std::lock_guard guard(muxStateWriteLock);
    old = muxPtr.load();
    // A second call ends here, such as the destructor's after an explicit Close.
    if (!old) return errShutdown;
    muxPtr.store(nullptr);
    published();
  }
  // Must precede the wait on clientCloseWg: it makes the closeMemdClient tasks stop waiting for a
  // graceful end. It also ends pending waits for the first configuration.
  shutdownSig.Close();

  base::Error result;
  for (const auto& p : old->pipelines) {
    if (p->Close()) result = errCliInternalError;
  }
  if (old->deadPipe && old->deadPipe->Close()) result = errCliInternalError;

  auto fail = [](const std::shared_ptr<memdQRequest>& r) { r->tryCallback(nullptr, errShutdown); };
  // Drained after closing, so a request cannot slip into a queue already emptied. A sender that
  // meets a closed pipeline routes again and gets errShutdown.
  for (const auto& p : old->pipelines) p->Drain(fail);
  if (old->deadPipe) old->deadPipe->Drain(fail);

  clientCloseWg.Wait();
  return result;
}

// Rebuilds the state from the same route configuration with new security settings. A plain store
// is enough because OnNewRouteConfig and Close also change muxPtr under muxStateWriteLock. Without
// reconnectConnections, existing connections are handed over as they are and the new settings
// apply to later dials.
void kvMux::ReconfigureSecurity(std::shared_ptr<const dynTLSConfig> tlsConfig, std::vector<AuthMechanism> mechanisms,
                                std::shared_ptr<AuthProvider> auth, bool reconnectConnections,
                                bool includeReconnectLocal) {
  std::lock_guard guard(muxStateWriteLock);
  auto old = muxPtr.load();
  if (!old) return;
  auto next = newState(old->routeCfg, std::move(tlsConfig), std::move(mechanisms), std::move(auth));
  muxPtr.store(next);
  published();
  if (reconnectConnections) {
    reconnectPipelines(old.get(), *next, includeReconnectLocal);
  } else {
    pipelineTakeover(old.get(), *next);
  }
  requeueRequests(*old);
}

// Starts one task per open connection and returns without waiting, so an empty result means that
// the tasks were started, not that authentication succeeded. provider is captured as a raw pointer
// and must outlive them.
base::Error kvMux::ReauthenticateAuthBearer(AuthProviderJWT* provider, base::Timer::Clock::time_point deadline) {
  const auto st = muxPtr.load();
  if (!st) return errShutdown;
  for (const auto& p : st->pipelines) {
    for (const auto& client : p->Clients()) {
      auto conn = client->Conn();
      if (!conn) continue;
      startTask([conn, address = p->Address(), provider, deadline] {
        auto token = provider->JWT(AuthCredsRequest{MemdService, address});
        if (!token) return;
        auto req = std::make_shared<memdQRequest>();
        req->command = memd::CmdSASLAuth;
        req->key = memd::Bytes::Copy("OAUTHBEARER");
        req->value = memd::Bytes::Copy(buildOAuthBearerToken(*token));
        req->RetryStrategy = std::make_shared<failFastRetryStrategy>();
        // Keeps the request's callback from holding the connection alive.
        std::weak_ptr<memdPipelineConn> weak = conn;
        req->Callback = [weak](const memdQResponse*, memdQRequest&, const base::Error& err) {
          if (!err) return;
          if (auto c = weak.lock()) (void)c->Close();
        };
        if (conn->SendRequest(req)) {
          (void)conn->Close();
          return;
        }
        // With a deadline, expiry cancels the request, and the error given to Callback then closes
        // the connection.
        if (deadline != base::Timer::Clock::time_point{}) {
          req->SetTimer(base::Timer::At(deadline, [req] { req->cancelWithCallback(errRequestCanceled); }));
        }
      });
    }
  }
  return {};
}

}  // namespace quillon
