/*
 * Turns cluster configuration documents into route configurations, keeps the accepted one and
 * hands it to the watchers. Documents come from callers or from fetchConfig, which asks the nodes
 * of a pipeline snapshot, starting at a random one. RefreshConfig and OnNewConfigChangeNotifBrief
 * both lead there and share one flag, so their fetches never overlap. The first build also settles
 * the network type and the loopback address, which later builds reuse. ConfigSnapshot answers key
 * and vBucket lookups from one fixed route configuration and its pipelines.
 */
#include "quillon/kv/config_manager.h"

#include <algorithm>
#include <random>

#include "quillon/core/errors.h"
#include "quillon/memd/features.h"
#include "quillon/topology/config.h"
#include "quillon/topology/config_hosts.h"
#include "quillon/topology/ketama.h"
#include "quillon/topology/vbucketmap.h"

namespace quillon {

namespace {

// Means "no configuration yet". It keeps currentConfig from ever being null, and its revision of
// -1 is what a first fetch sends as the known one.
std::shared_ptr<const routeConfig> emptyRouteConfig() {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = -1;
  return cfg;
}

std::vector<routeEndpoint> concat(std::vector<routeEndpoint> a, const std::vector<routeEndpoint>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool sameEndpoint(const routeEndpoint& a, const routeEndpoint& b) {
  return a.Address == b.Address && a.IsSeedNode == b.IsSeedNode && a.ServerGroup == b.ServerGroup &&
         a.NodeUUID == b.NodeUUID && a.CanonicalAddress == b.CanonicalAddress;
}

std::string_view withoutScheme(std::string_view address) {
  const std::size_t at = address.find("://");
  return at == std::string_view::npos ? address : address.substr(at + 3);
}

// The update test: a map of another size for the same bucket is refused; a change of bucket type
// (the empty placeholder's included) is always taken; else the newer revision pair.
bool canUpdateRouteConfig(const routeConfig& next, const routeConfig& current) {
  // The empty placeholder has no name, so the size check does not apply to it.
  if (next.revID >= 0 && !next.name.empty() && !current.name.empty()) {
    if ((next.vbMap == nullptr) != (current.vbMap == nullptr)) return false;
    // current.vbMap cannot be null here: the line above has refused every pair in which just one
    // side has a map.
    if (next.vbMap && next.vbMap->NumVbuckets() != current.vbMap->NumVbuckets()) return false;
  }
  // Comes after the size check and before the revision test, so a changed bucket type is taken
  // even with an older revision.
  if (next.bktType != current.bktType) return true;
  return next.IsNewerThan(current);
}

// Shifts in unsigned arithmetic and converts at the end, so negative values work too: bytes 00 ..
// 01 02 give 258, eight FF bytes give -1.
int64_t bigEndianSigned(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (const uint8_t byte : b) v = (v << 8) | byte;
  return static_cast<int64_t>(v);
}

}  // namespace

configManagementComponent::configManagementComponent(configManagerProperties props)
    : useSSL(props.UseTLS),
      networkType(std::move(props.NetworkType)),
      seedNodeAddr(std::move(props.SeedNodeAddr)),
      currentConfig(emptyRouteConfig()),
      srcServers(concat(std::move(props.SrcMemdAddrs), props.SrcHTTPAddrs)) {}

bool configManagementComponent::onNewConfig(std::shared_ptr<const cfgBucket> cfg) {
  if (closed.load()) return false;
  std::shared_ptr<const routeConfig> route;
  {
    std::lock_guard guard(configLock);
    // seenConfig is set only on acceptance, so after a refused first document the next one goes
    // through the first build as well.
    route = seenConfig ? BuildRouteConfig(cfg, useSSL, networkType, false, localLoopbackAddr)
                       : buildFirstRouteConfig(cfg);
    if (!route->IsValid()) return false;
    if (!canUpdateRouteConfig(*route, *currentConfig)) return false;
    currentConfig = route;
    seenConfig = true;
  }
  // configLock is not recursive and must be free by now, since a watcher may call CurrentConfig()
  // or CurrentRev(), which take it. They already return the new configuration.
  for (routeConfigWatcher* watcher : Watchers()) watcher->OnNewRouteConfig(route);
  return true;
}

// Called with configLock held.
std::shared_ptr<const routeConfig> configManagementComponent::buildFirstRouteConfig(
    const std::shared_ptr<const cfgBucket>& cfg) {
  // With a seed node address given, the node marked ThisNode is the one it belongs to. Its
  // identifier joins host name and management port, as in "node1:8091".
  if (!seedNodeAddr.empty()) {
    if (cfg && cfg->NodesExt) {
      for (const cfgNodeExt& node : *cfg->NodesExt) {
        if (!node.ThisNode) continue;
        localLoopbackAddr = localLoopbackAddress{
            .LoopbackAddr = seedNodeAddr,
            .Identifier = node.Hostname + ":" + std::to_string(node.Services.Mgmt),
        };
        break;
      }
    }
    // Without such a node the seed address cannot be tied to any node, so a blank route
    // configuration goes back and no network is chosen.
    if (!localLoopbackAddr) return std::make_shared<routeConfig>();
  }
  if (!networkType.empty() && networkType != "auto") {
    return BuildRouteConfig(cfg, useSSL, networkType, true, localLoopbackAddr);
  }
  // Detection, for an empty or "auto" network type. The default addresses win if a seed is among
  // them; otherwise the external ones do if they form a valid configuration, and the default ones
  // are the fallback. The chosen name replaces networkType, so later builds do not detect again.
  std::shared_ptr<const routeConfig> defaultCfg = BuildRouteConfig(cfg, useSSL, "default", true, localLoopbackAddr);
  if (seedFoundIn(*defaultCfg)) {
    networkType = "default";
    return defaultCfg;
  }
  std::shared_ptr<const routeConfig> externalCfg = BuildRouteConfig(cfg, useSSL, "external", true, localLoopbackAddr);
  if (externalCfg->IsValid()) {
    networkType = "external";
    return externalCfg;
  }
  networkType = "default";
  return defaultCfg;
}

// Looks only at the endpoints of the TLS mode in use. Key-value endpoints match a seed by address
// with the scheme removed, management endpoints only if all the compared fields agree.
bool configManagementComponent::seedFoundIn(const routeConfig& cfg) const {
  const auto& kv = useSSL ? cfg.kvServerList.SSLEndpoints : cfg.kvServerList.NonSSLEndpoints;
  const auto& mgmt = useSSL ? cfg.mgmtEpList.SSLEndpoints : cfg.mgmtEpList.NonSSLEndpoints;
  return std::ranges::any_of(srcServers, [&](const routeEndpoint& seed) {
    return std::ranges::any_of(kv, [&](const routeEndpoint& ep) { return withoutScheme(ep.Address) == seed.Address; }) ||
           std::ranges::any_of(mgmt, [&](const routeEndpoint& ep) { return sameEndpoint(ep, seed); });
  });
}

configManagementComponent::revision configManagementComponent::CurrentRev() const {
  std::lock_guard guard(configLock);
  return {currentConfig->revID, currentConfig->revEpoch};
}

std::shared_ptr<const routeConfig> configManagementComponent::CurrentConfig() const {
  std::lock_guard guard(configLock);
  return currentConfig;
}

// Takes effect with the next configuration built; the current one is not rebuilt.
void configManagementComponent::UseTLS(bool use) {
  std::lock_guard guard(configLock);
  useSSL = use;
}

bool configManagementComponent::TLSEnabled() const {
  std::lock_guard guard(configLock);
  return useSSL;
}

std::string configManagementComponent::NetworkType() const {
  // Read under the lock all the same: a string cannot be read while the first build writes it.
  std::lock_guard guard(configLock);
  return networkType;
}

void configManagementComponent::SetConfigFetcher(cccpConfigFetcher* fetcher) { configFetcher.store(fetcher); }

void configManagementComponent::AddConfigWatcher(routeConfigWatcher* watcher) {
  std::lock_guard guard(watchersLock);
  cfgChangeWatchers.push_back(watcher);
}

// Removes one registration: a watcher added twice stays on the list once, and an unknown one
// changes nothing.
void configManagementComponent::RemoveConfigWatcher(routeConfigWatcher* watcher) {
  std::lock_guard guard(watchersLock);
  auto it = std::ranges::find(cfgChangeWatchers, watcher);
  if (it != cfgChangeWatchers.end()) cfgChangeWatchers.erase(it);
}

std::vector<routeConfigWatcher*> configManagementComponent::Watchers() const {
  std::lock_guard guard(watchersLock);
  return cfgChangeWatchers;
}

void configManagementComponent::ResetConfig() {
  std::lock_guard guard(configLock);
  currentConfig = emptyRouteConfig();
}

void configManagementComponent::RefreshConfig(const pipelineSnapshot& snapshot) {
  const revision rev = CurrentRev();
  {
    std::lock_guard guard(configFetchSigLock);
    if (configFetchRunning) return;
    configFetchRunning = true;
  }
  // Runs on the calling thread with no lock held; the flag alone keeps other fetches out. endFetch
  // must follow, or later refreshes would be dropped and waiting notifications would not wake.
  fetchConfig(snapshot, rev);
  endFetch();
}

void configManagementComponent::OnNewConfigChangeNotifBrief(const pipelineSnapshot& snapshot,
                                                            std::span<const uint8_t> extras) {
  if (configFetcher.load() == nullptr) return;
  if (extras.size() != 16) return;  // malformed; the client logs nothing
  const int64_t epoch = bigEndianSigned(extras.first(8));
  const int64_t revID = bigEndianSigned(extras.subspan(8));
  revision rev;
  {
    std::unique_lock guard(configFetchSigLock);
    while (true) {
      // Read again on each pass, since the fetch just waited for may have stored a newer one. This
      // takes configLock inside configFetchSigLock, so no code may take the two in the opposite
      // order.
      rev = CurrentRev();
      if (epoch < rev.revEpoch) return;
      // With epoch 2, revision 40 current, (1, 99) and (2, 40) are dropped, while (2, 41) and (3,
      // 1) are fetched. A revision of 0 in the same epoch is fetched too, as it cannot be
      // compared.
      if (epoch == rev.revEpoch && revID != 0 && revID <= rev.revID) return;
      if (!configFetchRunning) break;
      // The running fetch may bring the announced configuration: look again once it ends.
      configFetchDone.wait(guard, [&] { return !configFetchRunning; });
    }
    // Set under the lock that covered the check, so of several notifications woken together only
    // one goes on to fetch and the others wait again.
    configFetchRunning = true;
  }
  fetchConfig(snapshot, rev);
  endFetch();
}

void configManagementComponent::endFetch() {
  {
    // Cleared under the mutex so that a waiter cannot test the flag, miss the notification and
    // then sleep.
    std::lock_guard guard(configFetchSigLock);
    configFetchRunning = false;
  }
  configFetchDone.notify_all();
}

void configManagementComponent::fetchConfig(const pipelineSnapshot& snapshot, revision rev) {
  cccpConfigFetcher* fetcher = configFetcher.load();
  if (fetcher == nullptr) return;
  const int n = snapshot.NumPipelines();
  // Also protects the draw below, whose range 0 to n - 1 would be invalid for n = 0.
  if (n == 0) return;
  // One generator per thread, seeded on first use, needs no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  const int offset = std::uniform_int_distribution<int>(0, n - 1)(rng);
  // False means this node brought nothing usable, be it an unsupported feature, a failed or empty
  // reply, or a refused document; true means its configuration became current.
  snapshot.Iterate(offset, [&](const std::shared_ptr<memdPipeline>& pipeline) {
    if (!pipeline->SupportsFeature(memd::FeatureClusterMapKnownVersion)) return false;
    base::Result<std::string> value = fetcher->GetClusterConfig(pipeline, rev.revID, rev.revEpoch, shutdownSig);
    if (!value || value->empty()) return false;
    base::Result<std::string> host = hostFromHostPort(withoutScheme(pipeline->Address()));
    if (!host) return false;
    base::Result<std::shared_ptr<const cfgBucket>> cfg = parseConfig(*value, *host);
    if (!cfg) return false;
    return onNewConfig(std::move(*cfg));
  });
}

void configManagementComponent::Close() {
  // Set before the signal, so a document that a cancelled fetch still delivers is turned away in
  // onNewConfig.
  closed.store(true);
  shutdownSig.Close();
}

// ---- ConfigSnapshot

base::Result<int> ConfigSnapshot::NumVbuckets() const {
  if (!cfg_->vbMap) return std::unexpected(errUnsupportedOperation);
  return cfg_->vbMap->NumVbuckets();
}

base::Result<int> ConfigSnapshot::NumReplicas() const {
  if (!cfg_->vbMap) return std::unexpected(errUnsupportedOperation);
  return cfg_->vbMap->NumReplicas();
}

base::Result<uint16_t> ConfigSnapshot::KeyToVbucket(std::string_view key) const {
  if (!cfg_->vbMap) return std::unexpected(errUnsupportedOperation);
  return cfg_->vbMap->VbucketByKey(key);
}

base::Result<int> ConfigSnapshot::VbucketToServer(uint16_t vbID, uint32_t replicaID) const {
  if (!cfg_->vbMap) return std::unexpected(errUnsupportedOperation);
  return cfg_->vbMap->NodeByVbucket(vbID, replicaID);
}

base::Result<std::vector<uint16_t>> ConfigSnapshot::VbucketsOnServer(int index) const {
  if (!cfg_->vbMap) return std::unexpected(errUnsupportedOperation);
  return cfg_->vbMap->VbucketsOnServer(index);
}

base::Result<int> ConfigSnapshot::KeyToServer(std::string_view key, uint32_t replicaID) const {
  if (cfg_->vbMap) return cfg_->vbMap->NodeByKey(key, replicaID);
  if (cfg_->ketamaMap) return cfg_->ketamaMap->NodeByKey(key);
  return std::unexpected(errCliInternalError);
}

base::Result<std::map<std::string, std::vector<int>>> ConfigSnapshot::KeyToServersByServerGroup(
    std::string_view key) const {
  if (!cfg_->vbMap) return std::unexpected(errUnsupportedOperation);
  const uint16_t vbID = cfg_->vbMap->VbucketByKey(key);
  std::map<std::string, std::vector<int>> groups;
  // Copy 0 is the active one, hence <=: with two replicas the loop visits 0, 1 and 2.
  for (int replica = 0; replica <= cfg_->vbMap->NumReplicas(); ++replica) {
    base::Result<int> server = cfg_->vbMap->NodeByVbucket(vbID, static_cast<uint32_t>(replica));
    if (!server) return std::unexpected(server.error());
    // A copy with no server, or one beyond the pipelines, is left out, so the groups may hold
    // fewer copies than the map defines.
    if (*server < 0 || *server >= NumServers()) continue;
    // Copies 0 and 2 in group "a" and copy 1 in "b" give {a: [0, 2], b: [1]}.
    groups[pipelines_[static_cast<std::size_t>(*server)]->ServerGroup()].push_back(replica);
  }
  return groups;
}

}  // namespace quillon
