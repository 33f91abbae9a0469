// The Agent: the core client's object for one bucket, or for the cluster as a whole when built
// without a bucket name. createAgent builds every component in a fixed order, wires them to each
// other and to the configuration manager, seeds them with the connection string's addresses,
// starts the configuration poller and returns at once: connections are made in the background and
// readiness is awaited with WaitUntilReady. Close shuts everything down in a fixed order and is
// final; a second Close returns errShutdown and closes nothing again.
//
// The operations of the document, query and service surface (agent_ops.cc) each hand their
// options and callback to the component behind them unchanged, and return its answer unchanged.
//
// When the key-value seeds came from DNS SRV and the multiplexer loses every connection, the agent
// looks the record up again on a task of its own (one at a time), so the connection thread whose
// loss triggered it goes on redialling; the task ends at Close.
//
// Thread safety: every method may be called from any thread once createAgent has returned.
// connectionSettingsLock guards the security settings and is held only to copy them, never across
// a call into a component; srvLock guards srvDetails likewise. Lock order: none is held while
// another is taken. The agent owns its components and tasks: Close (or the destructor) stops the
// poller, the multiplexer (failing what is queued with errShutdown), the configuration manager's
// fetches, the orphan reporter and the HTTP component, and joins every task it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "quillon/agent/agent_config.h"
#include "quillon/core/auth_provider.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/core/retry.h"
#include "quillon/http/analytics.h"
#include "quillon/http/http_client.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/http/query.h"
#include "quillon/http/search.h"
#include "quillon/http/views.h"
#include "quillon/kv/config_manager.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/kvmux.h"
#include "quillon/kv/memdclient_dialer.h"
#include "quillon/kv/orphan_reporter.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/collections.h"
#include "quillon/ops/crud.h"
#include "quillon/ops/crud_rangescan.h"
#include "quillon/ops/crud_subdoc.h"
#include "quillon/ops/diagnostics.h"
#include "quillon/ops/observe.h"
#include "quillon/ops/stats.h"
#include "quillon/pollers/pollers.h"
#include "quillon/telemetry/telemetry_component.h"
#include "quillon/topology/route_config.h"
#include "toolshed/orvelle/connstr/connstr.h"

namespace quillon {

// The key-value seeds that came from DNS SRV, and the record to look up again.
struct srvDetails {
  routeEndpoints Addrs{};
  quillon::SRVRecord Record{};
};

// What the SRV refresh needs of an agent; refreshSRVRecord works only through it.
class srvAgent {
 public:
  virtual ~srvAgent() = default;
  virtual bool IsSecure() const = 0;
  // Back to "no configuration" in the configuration manager, then in the dialer.
  virtual void resetConfig() = 0;
  virtual std::vector<routeConfigWatcher*> routeConfigWatchers() const = 0;
  virtual void setSRVAddrs(routeEndpoints addrs) = 0;
  virtual std::optional<srvDetails> srv() const = 0;
  // Closed when the agent closes.
  virtual const base::Channel<std::monostate>& stopped() const = 0;
};

// One SRV refresh: looks the record up (a lookup error ends it), waits retryEvery and looks again
// while the answer is empty (until stopped closes), and when no answered address is already known
// resets the configuration and hands every watcher a seed configuration of the new addresses.
// Blocks its caller.
void refreshSRVRecord(srvAgent& agent, const toolshed::orvelle::connstr::SrvResolver& resolver,
                      base::Duration retryEvery);

// The seed address of the NoTLSSeedNode mode: exactly one loopback IP literal, an IPv6 one in
// brackets.
base::Result<std::string> parseSeedNode(const std::vector<std::string>& addrs);

// The settings createAgent derives from a configuration: each zero or negative value replaced by
// its default. The collection-id component's queue bound is not among them: it takes
// KVConfig.MaxQueueSize as configured (0: no bound).
struct agentSettings {
  base::Duration HTTPIdleConnTimeout{};
  base::Duration HTTPConnectTimeout{};
  base::Duration KVConnectTimeout{};
  base::Duration ServerWaitBackoff{};
  int PoolSize = 0;
  int QueueSize = 0;
  base::Duration HTTPRetryDelay{};
  base::Duration HTTPRedialPeriod{};
  base::Duration HTTPMaxWait{};
  base::Duration CccpMaxWait{};
  base::Duration CccpPollPeriod{};
  int CompressionMinSize = 0;
  double CompressionMinRatio = 0;
};
agentSettings resolveAgentSettings(const AgentConfig& config);

// The HTTP client's settings from the configuration, defaults applied; the per-host connection
// limit only when limitPerHost (the cluster agent applies none).
httpClientProps httpClientPropsFor(const HTTPConfig& config, bool limitPerHost);

struct ReconfigureSecurityOptions {
  bool UseTLS = false;
  RootCAProvider TLSRootCAProvider{};  // required with UseTLS
  std::shared_ptr<AuthProvider> Auth{};  // none: the current one
  std::vector<AuthMechanism> AuthMechanisms{};  // empty: the current ones
  bool NoReconnect = false;
};

struct ReauthenticateOptions {
  base::Timer::Clock::time_point Deadline{};  // zero: none
};

struct WaitForConfigSnapshotOptions {};

class Agent;
class qervaQueryComponent;
class analyticsQueryComponent;
class searchQueryComponent;
class viewQueryComponent;

// Operations of the agent that are not part of its public surface.
class AgentInternal {
 public:
  explicit AgentInternal(Agent& agent) : agent_(agent) {}
  // Unknown without a state or on the seed configuration; unsupported when the bucket does not
  // list the capability.
  CapabilityStatus BucketCapabilityStatus(BucketCapability cap) const;
  // The multiplexer's BlockUntilFirstConfig, for the transactions engine's capability checks.
  base::Result<std::shared_ptr<PendingOp>> BlockUntilFirstConfig(base::Timer::Clock::time_point deadline,
                                                                 std::string operationID,
                                                                 blockUntilFirstConfigCallback cb) const;
  // The crud component's LookupInAnyReplica, for the transactions engine's reads in a server group.
  OpResult LookupInAnyReplica(std::string serverGroup, LookupInOptions opts, LookupInCallback cb) const;
  // For the agent group, whose cluster agent watches the manager and the dialer.
  configManagementComponent* ConfigManager() const;
  memdClientDialerComponent* KVDialer() const;

 private:
  Agent& agent_;
};

class Agent final : public srvAgent, private memdBoostrapCCCPUnsupportedHandler {
 public:
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // errCliInternalError when a pipeline failed to shut down; errShutdown from the second call on.
  base::Error Close();

  // ---- Accessors: each reads the current state once and never blocks.
  const std::string& ClientID() const { return clientID; }
  const std::string& BucketName() const { return bucketName; }
  // The HTTP component's client, which every HTTP request of the agent goes through.
  std::shared_ptr<httpClient> HTTPClient() const { return http ? http->Client() : nullptr; }
  // In endpoint order; empty once closed.
  std::vector<std::string> MemdEps() const;
  bool HasCollectionsSupport() const;
  bool IsSecure() const override;
  bool UsingGCCCP() const;
  // errShutdown once closed.
  base::Result<bool> HasSeenConfig() const;
  base::Result<quillon::ConfigSnapshot> ConfigSnapshot() const;
  // The Address of each endpoint the HTTP mux gives for the service; empty once closed.
  std::vector<std::string> CapiEps() const;  // with the bucket's path
  std::vector<std::string> MgmtEps() const;
  std::vector<std::string> QervaEps() const;
  std::vector<std::string> FtsEps() const;
  std::vector<std::string> WrenqEps() const;
  std::vector<std::string> EventingEps() const;
  std::vector<std::string> GSIEps() const;
  std::vector<std::string> BackupEps() const;
  // No service types: the key-value service alone, and a service without endpoints counts as ready.
  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(WaitUntilReadyDeadline deadline, WaitUntilReadyOptions opts,
                                                          WaitUntilReadyCallback cb);
  // Handed to the diagnostics component unchanged.
  base::Result<std::shared_ptr<PendingOp>> Ping(PingOptions opts, PingCallback cb) const;
  base::Result<DiagnosticInfo> Diagnostics(const DiagnosticsOptions& opts) const;
  base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(
      base::Timer::Clock::time_point deadline, WaitForConfigSnapshotOptions opts,
      std::function<void(std::optional<kvMux::WaitForConfigSnapshotResult> result, base::Error err)> cb);
  AgentInternal Internal() { return AgentInternal(*this); }

  // The retry decision offered to users of the core client: retryOrchMaybeRetry.
  RetryDecision MaybeRetryRequest(RetryRequest& req, const RetryReason& reason) const;

  // ---- Security. ReconfigureSecurity fails only for TLS without a root-CA function, and then
  // changes nothing.
  base::Error ReconfigureSecurity(ReconfigureSecurityOptions opts);
  // Every key-value connection, those to seeds included, rebuilt with the current settings.
  void ForceReconnect();
  // A fresh token on every connection when the provider holds one; nothing otherwise.
  base::Error Reauthenticate(ReauthenticateOptions opts);

  // ---- Key-value surface (agent_ops.cc): handed to the component unchanged.
  OpResult Get(GetOptions opts, GetCallback cb) const;
  OpResult GetAndTouch(GetAndTouchOptions opts, GetAndTouchCallback cb) const;
  OpResult GetAndLock(GetAndLockOptions opts, GetAndLockCallback cb) const;
  OpResult GetOneReplica(GetOneReplicaOptions opts, GetReplicaCallback cb) const;
  OpResult Touch(TouchOptions opts, TouchCallback cb) const;
  OpResult Unlock(UnlockOptions opts, UnlockCallback cb) const;
  OpResult Delete(DeleteOptions opts, DeleteCallback cb) const;
  OpResult Add(AddOptions opts, StoreCallback cb) const;
  OpResult Set(SetOptions opts, StoreCallback cb) const;
  OpResult Replace(ReplaceOptions opts, StoreCallback cb) const;
  OpResult Append(AdjoinOptions opts, AdjoinCallback cb) const;
  OpResult Prepend(AdjoinOptions opts, AdjoinCallback cb) const;
  OpResult Increment(CounterOptions opts, CounterCallback cb) const;
  OpResult Decrement(CounterOptions opts, CounterCallback cb) const;
  OpResult GetRandom(GetRandomOptions opts, GetRandomCallback cb) const;
  OpResult GetMeta(GetMetaOptions opts, GetMetaCallback cb) const;
  OpResult SetMeta(SetMetaOptions opts, SetMetaCallback cb) const;
  OpResult DeleteMeta(DeleteMetaOptions opts, DeleteMetaCallback cb) const;
  OpResult LookupIn(LookupInOptions opts, LookupInCallback cb) const;
  OpResult MutateIn(MutateInOptions opts, MutateInCallback cb) const;
  OpResult Stats(StatsOptions opts, StatsCallback cb) const;
  OpResult Observe(ObserveOptions opts, ObserveCallback cb) const;
  OpResult ObserveVb(ObserveVbOptions opts, ObserveVbCallback cb) const;
  OpResult RangeScanCreate(uint16_t vbID, RangeScanCreateOptions opts, RangeScanCreateCallback cb) const;
  OpResult GetCollectionManifest(GetCollectionManifestOptions opts, GetCollectionManifestCallback cb) const;
  OpResult GetAllCollectionManifests(GetAllCollectionManifestsOptions opts,
                                     GetAllCollectionManifestsCallback cb) const;
  OpResult GetCollectionID(const std::string& scopeName, const std::string& collectionName,
                           GetCollectionIDOptions opts, GetCollectionIDCallback cb) const;
  base::Result<std::shared_ptr<PendingOp>> DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb) const;
  OpResult QERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const;
  OpResult PreparedQERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const;
  OpResult AnalyticsQuery(AnalyticsQueryOptions opts, AnalyticsQueryCallback cb) const;
  OpResult SearchQuery(SearchQueryOptions opts, SearchQueryCallback cb) const;
  OpResult ViewQuery(ViewQueryOptions opts, ViewQueryCallback cb) const;

  // ---- srvAgent.
  void resetConfig() override;
  std::vector<routeConfigWatcher*> routeConfigWatchers() const override;
  void setSRVAddrs(routeEndpoints addrs) override;
  std::optional<srvDetails> srv() const override;
  const base::Channel<std::monostate>& stopped() const override { return shutdownSig; }

 private:
  friend base::Result<std::unique_ptr<Agent>> createAgent(const AgentConfig& config,
                                                          const toolshed::orvelle::connstr::SrvResolver& resolver);
  friend class AgentInternal;
  friend struct agentTestPeer;

  Agent() = default;

  // The multiplexer's all-pipelines-disconnected callback: starts the SRV refresh on a task of its
  // own unless one runs, the agent is closing or the seeds did not come from SRV.
  void maybeRefreshSRVRecord();
  // Moves the poller controller to HTTP streaming when the error is a fallback error.
  void onCCCPUnsupported(const base::Error& err) override;

  std::string clientID;
  std::string bucketName;
  std::shared_ptr<const RetryStrategy> defaultRetryStrategy;
  bool useCollections = false;

  // Declared so that each is destroyed before what it borrows (mostly the order they are built).
  std::unique_ptr<configManagementComponent> cfgManager;
  std::unique_ptr<errMapComponent> errMap;
  std::unique_ptr<tracerComponent> tracer;
  std::unique_ptr<telemetryComponent> telemetry;  // none with NoTLSSeedNode
  std::unique_ptr<zombieLoggerComponent> zombieLogger;  // when the orphan reporter is enabled
  std::unique_ptr<memdClientDialerComponent> dialer;
  // The multiplexer's retry tasks, joined when it goes, may still reach the collections'
  // handler: the collections outlive it.
  std::unique_ptr<collectionsComponent> collections;
  std::unique_ptr<kvMuxConfigFetcher> muxFetcher;
  std::unique_ptr<kvMux> kvMuxer;
  std::unique_ptr<dispatcher> muxDispatcher;
  std::unique_ptr<collectionsDispatch> crudDispatch;
  std::unique_ptr<bucketCapabilityVerifier> capabilityVerifier;
  std::unique_ptr<configSnapshotProvider> snapshotProvider;
  std::unique_ptr<bucketUtilsProvider> bucketUtils;
  std::unique_ptr<clientProvider> connProvider;
  std::shared_ptr<httpMux> httpMuxer;  // shared with the HTTP client's TLS dials
  std::unique_ptr<httpComponent> http;
  // The pollers (none, the seed poller alone, or CCCP and for a bucket HTTP streaming) and what
  // runs them; the controller shares the pollers.
  std::shared_ptr<cccpConfigFetcher> cccpFetcher;
  std::shared_ptr<cccpConfigPoller> cccpPoller;
  std::shared_ptr<httpConfigPoller> httpPoller;
  std::unique_ptr<configPollerController> pollerController;
  std::unique_ptr<diagnosticsComponent> diagnostics;
  std::unique_ptr<crudComponent> crud;
  // Built beside crud (collections, default retry strategy, tracer, the multiplexer as bucket
  // information); the surface's Observe and ObserveVb go there.
  std::shared_ptr<observeComponent> observe;
  // Built beside crud (multiplexer, tracer, default retry strategy); Stats goes there.
  std::shared_ptr<statsComponent> stats;
  // Built last, each over the HTTP component and the tracer (query and search also watch the
  // configuration manager); the query-like rows of the surface go there. Ping and Diagnostics
  // go to the diagnostics component.
  std::unique_ptr<qervaQueryComponent> qerva;
  std::unique_ptr<analyticsQueryComponent> analytics;
  std::shared_ptr<searchQueryComponent> search;
  std::shared_ptr<viewQueryComponent> views;

  mutable std::mutex connectionSettingsLock;  // guards auth, authMechanisms and tlsConfig
  std::shared_ptr<AuthProvider> auth;
  std::vector<AuthMechanism> authMechanisms;
  std::shared_ptr<const dynTLSConfig> tlsConfig;  // set exactly when TLS is on

  mutable std::mutex srvLock;  // guards srvDetails_
  std::optional<srvDetails> srvDetails_;
  const toolshed::orvelle::connstr::SrvResolver* srvResolver = nullptr;
  base::Duration srvRetryEvery = std::chrono::seconds(10);
  std::atomic<bool> srvRefreshRunning{false};

  base::Channel<std::monostate> shutdownSig = base::Channel<std::monostate>::New();
  std::atomic<bool> isShutdown{false};
  std::mutex taskStartLock;  // orders the start of a task against Close's isShutdown
  base::WaitGroup tasks;  // the orphan reporter, the poller controller's Run and SRV refreshes
};

// The agent for config, read once. Fails only when TLS cannot be set up or the seed node of the
// NoTLSSeedNode mode is not a single loopback address; no agent exists then.
base::Result<std::unique_ptr<Agent>> createAgent(const AgentConfig& config);
// With the resolver of the SRV refreshes (tests pass a fake); it must outlive the agent.
base::Result<std::unique_ptr<Agent>> createAgent(const AgentConfig& config,
                                                 const toolshed::orvelle::connstr::SrvResolver& resolver);

}  // namespace quillon
