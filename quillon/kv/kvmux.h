// kvMux: the router of key-value requests. It holds exactly one routing state (kvMuxState) built
// from one route configuration: a pipeline per key-value server in the configuration's endpoint
// order, a dead pipe for requests with no server to go to, and the bucket's capability statuses.
// A request is routed by server index, vBucket or ketama point against the state current when it
// is routed, and pushed onto the chosen pipeline's queue. A new configuration builds the next
// state, moves the connections of servers that stay over to it, closes the others gracefully, and
// routes the requests left in the old queues again in dispatch order. A failed request comes back
// through handleOpRoutingResp, which retries it after a wait, re-routes it at once, refreshes the
// configuration, or hands it back with an enriched error.
//
// Thread safety: every method may be called from any thread. Readers load the state once and use
// it to their end, without locks; a published state is never changed. Routing keeps a per-thread
// reference to the state it last used and reloads it only when a generation number moved, so
// routers on many threads do not contend on the state pointer; a thread that stops routing keeps
// its last state (closed pipelines, empty queues) alive until it routes again or ends. Writers (OnNewRouteConfig,
// ReconfigureSecurity, Close) hold muxStateWriteLock and publish by compare-and-swap.
// OnNewRouteConfig may run on a connection's read thread (a configuration inside a not-my-vBucket
// reply), so graceful closes wait on threads of their own. Lock order: muxStateWriteLock, then the
// pipelines' locks (memdpipeline.h), then a request's processingLock, then queue locks. No lock of
// the multiplexer is held while a request's callback runs, except that drained requests of a
// replaced state are completed under muxStateWriteLock (their callbacks must not reconfigure).
// The all-pipelines-disconnected callback runs on the pipeline thread whose decrement reached
// zero and must not block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "quillon/core/auth_provider.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/core/pendingop.h"
#include "quillon/kv/config_manager.h"
#include "quillon/kv/dispatch.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdclient_dialer.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

class errMapComponent;
class tracerComponent;
struct kvMuxLiveness;

// The configuration's string that marks each capability, by BucketCapability value.
std::string_view bucketCapabilityString(BucketCapability cap);

// One routing state. Never changed once published.
class kvMuxState {
 public:
  // Capabilities and collections support from cfg (see the .cc for the rules); pipelines in the
  // order of kvServerList.
  kvMuxState(std::vector<std::shared_ptr<memdPipeline>> pipelines, std::shared_ptr<memdPipeline> deadPipe,
             std::shared_ptr<const routeConfig> cfg, std::string expectedBucketName,
             std::vector<routeEndpoint> kvServerList, std::shared_ptr<const dynTLSConfig> tlsConfig,
             std::vector<AuthMechanism> authMechanisms, std::shared_ptr<AuthProvider> auth);

  const std::shared_ptr<const routeConfig>& RouteConfig() const { return routeCfg; }
  int64_t RevID() const { return routeCfg->revID; }
  const std::string& UUID() const { return routeCfg->uuid; }
  const vbucketMap* VBMap() const { return routeCfg->vbMap.get(); }
  const ketamaContinuum* KetamaMap() const { return routeCfg->ketamaMap.get(); }
  bucketType BucketType() const { return routeCfg->bktType; }
  int NumPipelines() const { return static_cast<int>(pipelines.size()); }
  std::vector<std::string> KVEps() const;
  // The dead pipe for an index below 0 or past the end.
  const std::shared_ptr<memdPipeline>& GetPipeline(int index) const;
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const {
    return BucketCapabilityStatus(cap) == status;
  }
  // A capability outside the table counts as unsupported.
  CapabilityStatus BucketCapabilityStatus(BucketCapability cap) const;

  const std::vector<std::shared_ptr<memdPipeline>> pipelines;
  const std::shared_ptr<memdPipeline> deadPipe;
  const std::shared_ptr<const routeConfig> routeCfg;
  const std::string expectedBucketName;
  const bool collectionsSupported;
  const std::vector<routeEndpoint> kvServerList;
  const std::shared_ptr<const dynTLSConfig> tlsConfig;
  const std::vector<AuthMechanism> authMechanisms;
  const std::shared_ptr<AuthProvider> auth;
  // The snapshot form of the pipelines, which pipelineSnapshot shares.
  const std::shared_ptr<const pipelineSnapshotState> snapshotState;

 private:
  std::array<CapabilityStatus, kNumBucketCapabilities> bucketCapabilities{};
};

struct kvMuxProps {
  bool CollectionsEnabled = false;
  int QueueSize = 0;
  int PoolSize = 0;
  bool NoTLSSeedNode = false;
};

// What the multiplexer needs of the dialer: a bootstrapped connection to the endpoint, or the
// dial's error. cancel closes when the pipeline slot is closed.
using kvMuxDialFn = std::function<base::Result<std::shared_ptr<memdPipelineConn>>(
    const memdClientSignal& cancel, const routeEndpoint& endpoint, std::shared_ptr<const dynTLSConfig> tlsConfig,
    const std::vector<AuthMechanism>& authMechanisms, const getAuthFunc& getAuth,
    postCompleteErrorHandler postCompleteHandler, serverRequestHandler serverReqHandler)>;

// The dial of an agent's multiplexer: SlowDialMemdClient, cancelled when the slot closes. The
// dialer must outlive the multiplexer.
kvMuxDialFn kvMuxDialerOf(memdClientDialerComponent& dialer);

// The configuration manager's fetches that the multiplexer starts; configManagementComponent
// offers both (kvMuxFetcherOf adapts it), tests fake them. Both may block.
class kvMuxConfigFetcher {
 public:
  virtual ~kvMuxConfigFetcher() = default;
  // Fetch a configuration now (after a config-only status).
  virtual void RefreshConfig(const pipelineSnapshot& snapshot) = 0;
  // A brief change notification's extras (epoch, then revision).
  virtual void OnNewConfigChangeNotifBrief(const pipelineSnapshot& snapshot, std::span<const uint8_t> extras) = 0;
};

std::unique_ptr<kvMuxConfigFetcher> kvMuxFetcherOf(configManagementComponent& mgr);

// The handler called last for a failed request the multiplexer does not retry.
using kvMuxPostCompleteErrHandler = postCompleteErrorHandler;

using blockUntilFirstConfigCallback = std::function<void(std::shared_ptr<const kvMuxState> state, base::Error err)>;

// Requests whose ReplicaIdx is this are pinned to one address: re-routing parks them.
inline constexpr int kPinnedReplicaIdx = -999999999;

class kvMux final : public routeConfigWatcher {
 public:
  struct Components {
    configManager* cfgMgr = nullptr;  // registered with; may be null in tests
    kvMuxConfigFetcher* fetcher = nullptr;  // null: config-only replies requeue without a refresh
    errMapComponent* errMapMgr = nullptr;
    const tracerComponent* tracer = nullptr;
    kvMuxDialFn dial{};
  };
  // Takes initial as current (it may have no pipelines) and registers with cfgMgr.
  kvMux(const kvMuxProps& props, Components components, std::shared_ptr<const kvMuxState> initial,
        std::function<void()> onAllPipelinesDisconnected);
  ~kvMux() override;
  kvMux(const kvMux&) = delete;
  kvMux& operator=(const kvMux&) = delete;

  // The agent's initial state: security settings and bucket name only, revision 0.
  static std::shared_ptr<const kvMuxState> InitialState(std::string bucketName,
                                                        std::shared_ptr<const dynTLSConfig> tlsConfig,
                                                        std::vector<AuthMechanism> authMechanisms,
                                                        std::shared_ptr<AuthProvider> auth, int queueSize);

  // dispatcher.
  bool CollectionsEnabled() const { return collectionsEnabled; }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(const std::shared_ptr<memdQRequest>& req);
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                   const std::string& address);
  base::Result<pipelineSnapshot> PipelineSnapshot() const;
  void RequeueDirect(const std::shared_ptr<memdQRequest>& req, bool isRetry);
  void SetPostCompleteErrorHandler(kvMuxPostCompleteErrHandler handler);
  bool SupportsCollections() const;

  base::Result<std::shared_ptr<memdPipeline>> RouteRequest(memdQRequest& req) const;
  // RouteRequest without taking a reference: the pipeline stays valid until this thread routes
  // again (its state is held by the thread's cache). Dispatch pushes through it at once.
  base::Result<memdPipeline*> routeRequest(memdQRequest& req) const;

  // Read-only operations, each on the state loaded once.
  base::Result<int64_t> ConfigRev() const;
  std::string ConfigUUID() const;
  base::Result<uint16_t> KeyToVbucket(std::string_view key) const;
  int NumReplicas() const;
  bucketType BucketType() const;
  bool SupportsGCCCP() const;
  int NumPipelines() const;
  bool IsSecure() const;  // false when closed
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const;
  CapabilityStatus BucketCapabilityStatus(BucketCapability cap) const;
  base::Result<quillon::ConfigSnapshot> ConfigSnapshot() const;
  // The live connection of that id among every pipeline's clients (a client between connections
  // has none and matches nothing); errConnectionIDInvalid when none has it.
  base::Result<std::shared_ptr<memdPipelineConn>> GetByConnID(const std::string& connID) const;
  std::shared_ptr<const kvMuxState> State() const { return muxPtr.load(); }

  // The callback runs once: at once on this thread when a configuration is there, else on a
  // thread of its own.
  base::Result<std::shared_ptr<PendingOp>> BlockUntilFirstConfig(base::Timer::Clock::time_point deadline,
                                                                 std::string operationID,
                                                                 blockUntilFirstConfigCallback cb);

  struct WaitForConfigSnapshotResult {
    quillon::ConfigSnapshot Snapshot;
  };
  // BlockUntilFirstConfig with the operation id "WaitForConfigSnapshot".
  base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(
      base::Timer::Clock::time_point deadline,
      std::function<void(std::optional<WaitForConfigSnapshotResult> result, base::Error err)> cb);

  // routeConfigWatcher.
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;

  // The judgment of a failed request: (retried, error to complete with).
  std::pair<bool, base::Error> handleOpRoutingResp(const memdQResponse* resp, memdQRequest& req,
                                                   const base::Error& err);
  void handleServerRequest(const memd::Packet& pak);

  base::Error Close();
  void ReconfigureSecurity(std::shared_ptr<const dynTLSConfig> tlsConfig, std::vector<AuthMechanism> mechanisms,
                           std::shared_ptr<AuthProvider> auth, bool reconnectConnections, bool includeReconnectLocal);

  // A fresh OAUTHBEARER token sent on every live connection, each from a thread of its own; a
  // connection whose send or answer fails is closed, one whose token cannot be had is left
  // alone. A zero deadline sets no timer. provider must outlive the sends.
  base::Error ReauthenticateAuthBearer(AuthProviderJWT* provider, base::Timer::Clock::time_point deadline);

  uint32_t PipelinesConnected() const { return pipelinesConnected.load(); }

 private:
  std::shared_ptr<const kvMuxState> newState(const std::shared_ptr<const routeConfig>& cfg,
                                             std::shared_ptr<const dynTLSConfig> tlsConfig,
                                             std::vector<AuthMechanism> mechanisms,
                                             std::shared_ptr<AuthProvider> auth);
  base::Result<std::shared_ptr<AuthProvider>> getAuth() const;
  std::shared_ptr<memdQRequest> requestRef(memdQRequest& req) const;
  base::Result<std::shared_ptr<PendingOp>> pushFailed(const std::shared_ptr<memdQRequest>& req, base::Error err);
  void pipelineTakeover(const kvMuxState* oldState, const kvMuxState& newState);
  void reconnectPipelines(const kvMuxState* oldState, const kvMuxState& newState, bool reconnectSeed);
  void moveConnections(const kvMuxState* oldState, const kvMuxState& next,
                       const std::function<bool(const memdPipeline&)>& takesOver, const base::Error& closeErr);
  void requeueRequests(const kvMuxState& oldState);
  void closeMemdClient(std::shared_ptr<memdPipelineConn> conn, const base::Error& err);
  bool waitAndRetryOperation(memdQRequest& req, const RetryReason& reason);
  bool handleNotMyVbucket(const memdQResponse* resp, memdQRequest& req);
  bool handleConfigOnly(memdQRequest& req);
  void startTask(std::function<void()> fn);
  bool isClosed() const { return muxPtr.load() == nullptr; }

  // After every store to muxPtr: routers reload when the generation moved.
  void published();

  base::AtomicSharedPtr<const kvMuxState> muxPtr;
  std::atomic<uint64_t> stateGen{0};  // changes with every store to muxPtr
  const std::string bucketName;
  const bool collectionsEnabled;
  const int queueSize;
  const int poolSize;
  Components comps;
  mutable std::mutex postCompleteLock;  // guards postCompleteErrHandler
  kvMuxPostCompleteErrHandler postCompleteErrHandler;
  std::mutex muxStateWriteLock;  // serialises every writer of muxPtr
  memdClientSignal shutdownSig = memdClientSignal::New();
  base::WaitGroup clientCloseWg;  // graceful closes in progress
  base::WaitGroup tasks;          // retry waits and fetch tasks, joined at destruction
  const bool noTLSSeedNode;
  memdClientSignal hasSeenConfigCh = memdClientSignal::New();
  std::atomic<bool> hasSeenConfig{false};
  const std::function<void()> onAllPipelinesDisconnected;
  std::atomic<uint32_t> pipelinesConnected{0};
  const std::shared_ptr<kvMuxLiveness> liveness;  // what retry timers reach the multiplexer through
};

}  // namespace quillon
