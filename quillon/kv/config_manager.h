// The configuration manager: every road by which a cluster configuration document arrives (a
// connection's bootstrap, the pollers, not-my-vBucket replies, refresh fetches and brief change
// notifications) ends in onNewConfig, which builds the route configuration, picks the network on
// the first document, drops invalid and stale ones, stores the accepted one and tells every
// watcher. ConfigSnapshot is the read-only view of one key-value multiplexer state that the agent
// hands to callers.
//
// Locks: configLock makes build, update test and store one step; watchers are called after it is
// released, on the delivering thread, in registration order, from a copy of the list. At most one
// refresh or notification fetch runs at a time.
//
// Ownership: the manager keeps plain pointers to its watchers (config_watcher.h) and to its
// fetcher, which outlive their registration. Thread safety: every call may come from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

// The fetch a configuration poller offers for refreshes.
class cccpConfigFetcher {
 public:
  virtual ~cccpConfigFetcher() = default;
  // GET_CLUSTER_CONFIG on the pipeline with the known version (revID, revEpoch): the raw
  // document, or an empty value when the node has nothing newer. Ends early once cancel closes.
  virtual base::Result<std::string> GetClusterConfig(const std::shared_ptr<memdPipeline>& pipeline, int64_t revID,
                                                     int64_t revEpoch, const memdClientSignal& cancel) = 0;
};

struct configManagerProperties {
  bool UseTLS = false;
  std::string SeedNodeAddr{};
  std::string NetworkType{};
  std::vector<routeEndpoint> SrcMemdAddrs{};
  std::vector<routeEndpoint> SrcHTTPAddrs{};
};

class configManagementComponent final : public configManager {
 public:
  explicit configManagementComponent(configManagerProperties props);
  configManagementComponent(const configManagementComponent&) = delete;
  configManagementComponent& operator=(const configManagementComponent&) = delete;

  void OnNewConfig(std::shared_ptr<const cfgBucket> cfg) { (void)onNewConfig(std::move(cfg)); }
  // True when the configuration was made current (and the watchers were called).
  bool onNewConfig(std::shared_ptr<const cfgBucket> cfg) override;

  struct revision {
    int64_t revID = 0;
    int64_t revEpoch = 0;
  };
  revision CurrentRev() const;
  std::shared_ptr<const routeConfig> CurrentConfig() const;
  void UseTLS(bool use);
  bool TLSEnabled() const;
  // Meaningful once a configuration has been accepted.
  std::string NetworkType() const;
  void SetConfigFetcher(cccpConfigFetcher* fetcher);

  void AddConfigWatcher(routeConfigWatcher* watcher) override;
  void RemoveConfigWatcher(routeConfigWatcher* watcher) override;
  std::vector<routeConfigWatcher*> Watchers() const;

  // Back to "no configuration": the next valid one is accepted whatever its revision, built with
  // the network already chosen.
  void ResetConfig();
  // Fetches a newer configuration from one of the snapshot's nodes; dropped when a fetch runs.
  void RefreshConfig(const pipelineSnapshot& snapshot);
  // A brief change notification's extras (epoch, then revision, big-endian signed 64-bit): fetches
  // when the announced configuration is newer than the current one, after waiting out a running
  // fetch that may have brought it.
  void OnNewConfigChangeNotifBrief(const pipelineSnapshot& snapshot, std::span<const uint8_t> extras);
  // Cancels running fetches; later ones end at once, and configurations handed on later reach no
  // watcher, since the agent that owns the watchers is going away.
  void Close();

 private:
  std::shared_ptr<const routeConfig> buildFirstRouteConfig(const std::shared_ptr<const cfgBucket>& cfg);
  bool seedFoundIn(const routeConfig& cfg) const;
  void fetchConfig(const pipelineSnapshot& snapshot, revision rev);
  void endFetch();

  bool useSSL = false;
  std::string networkType{};
  std::string seedNodeAddr{};
  std::optional<localLoopbackAddress> localLoopbackAddr{};
  std::shared_ptr<const routeConfig> currentConfig;
  mutable std::mutex configLock;

  std::vector<routeConfigWatcher*> cfgChangeWatchers{};
  mutable std::mutex watchersLock;

  const std::vector<routeEndpoint> srcServers;
  bool seenConfig = false;
  std::atomic<cccpConfigFetcher*> configFetcher{nullptr};

  bool configFetchRunning = false;  // stands for the running fetch's signal
  std::mutex configFetchSigLock;
  std::condition_variable configFetchDone;
  memdClientSignal shutdownSig = memdClientSignal::New();
  std::atomic<bool> closed{false};
};

// One key-value multiplexer state as callers see it: its route configuration and the pipelines
// built for it. The view never changes while held, even after the multiplexer moved on.
class ConfigSnapshot {
 public:
  // cfg and pipelines live in owner, which the snapshot keeps alive.
  ConfigSnapshot(std::shared_ptr<const void> owner, const routeConfig& cfg,
                 std::span<const std::shared_ptr<memdPipeline>> pipelines)
      : owner_(std::move(owner)), cfg_(&cfg), pipelines_(pipelines) {}

  int64_t RevID() const { return cfg_->revID; }
  const std::string& BucketUUID() const { return cfg_->uuid; }
  int NumServers() const { return static_cast<int>(pipelines_.size()); }
  // These five fail with "unsupported operation" without a vBucket map.
  base::Result<int> NumVbuckets() const;
  base::Result<int> NumReplicas() const;
  base::Result<uint16_t> KeyToVbucket(std::string_view key) const;
  base::Result<int> VbucketToServer(uint16_t vbID, uint32_t replicaID) const;
  base::Result<std::vector<uint16_t>> VbucketsOnServer(int index) const;
  // By vBucket map, else by continuum (replicaID ignored), else "client internal error".
  base::Result<int> KeyToServer(std::string_view key, uint32_t replicaID) const;
  // Server group name to the copies (0 = active, ascending) whose server lies in it.
  base::Result<std::map<std::string, std::vector<int>>> KeyToServersByServerGroup(std::string_view key) const;

 private:
  std::shared_ptr<const void> owner_;
  const routeConfig* cfg_;
  std::span<const std::shared_ptr<memdPipeline>> pipelines_;
};

}  // namespace quillon
