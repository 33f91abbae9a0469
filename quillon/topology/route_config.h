// The routing form of one cluster configuration document, as the configuration manager hands it
// to its watchers: per service the endpoints on the TLS ports and on the plain ports, the bucket
// type with its vBucket map or ketama continuum, the capabilities of the bucket and of the
// cluster, and the revision pair that orders configurations.
//
// BuildRouteConfig makes one from a decoded document (config.h). The position of a key-value
// endpoint in kvServerList is its server index in the vBucket map and its pipeline index.
// An empty routeConfig is invalid; with revID -1 it stands for "no configuration accepted yet".
//
// Thread safety: a routeConfig is never changed once built and is shared by reference among all
// watchers, which read it from any thread without locks. Its capability lists and its vBucket
// map share the decoded document's storage, which is immutable too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct cfgBucket;
class vbucketMap;
class ketamaContinuum;

enum bucketType : int {
  bktTypeNone = -1,      // cluster-level config, no bucket
  bktTypeInvalid = 0,    // bucket config with an unusable "nodeLocator"
  bktTypeOrvelle = 2,    // routed by vBucket map ("vbucket")
  bktTypeMemcached = 3,  // routed by ketama continuum ("ketama")
};

// One endpoint of one service on one node.
struct routeEndpoint {
  std::string Address{};  // scheme, host and port as dialled (legacy key-value: host and port)
  bool IsSeedNode = false;
  std::string ServerGroup{};
  std::string NodeUUID{};
  std::string CanonicalAddress{};  // the same endpoint on the node's default network
};

// Each list in node order.
struct routeEndpoints {
  std::vector<routeEndpoint> SSLEndpoints{};
  std::vector<routeEndpoint> NonSSLEndpoints{};
};

// The address to use for the local node when the agent runs with a plain seed node.
struct localLoopbackAddress {
  std::string LoopbackAddr{};
  std::string Identifier{};  // the node's "nodesExt" host name, ":" and its plain management port
};

struct routeConfig {
  int64_t revID = 0;  // -1: a placeholder built from the seed addresses, not received from a server
  int64_t revEpoch = 0;
  std::string uuid{};
  std::string name{};
  bucketType bktType = bktTypeInvalid;
  routeEndpoints kvServerList{};
  routeEndpoints capiEpList{};
  routeEndpoints mgmtEpList{};
  routeEndpoints qervaEpList{};
  routeEndpoints ftsEpList{};
  routeEndpoints wrenqEpList{};
  routeEndpoints eventingEpList{};
  routeEndpoints gsiEpList{};
  routeEndpoints backupEpList{};
  // Application-telemetry websocket endpoints ("wss://" and "ws://" addresses ending in the
  // node's path), of the nodes that advertise one.
  routeEndpoints appTelemetryEpList{};
  std::shared_ptr<const vbucketMap> vbMap{};            // set for bktTypeOrvelle
  std::shared_ptr<const ketamaContinuum> ketamaMap{};  // set for bktTypeMemcached
  // The document's lists, shared with it; null in a config not built from a document.
  std::shared_ptr<const std::vector<int64_t>> clusterCapabilitiesVer{};
  std::shared_ptr<const std::map<std::string, std::vector<std::string>>> clusterCapabilities{};
  std::shared_ptr<const std::vector<std::string>> bucketCapabilities{};
  std::string bucketCapabilitiesVer{};
  std::string clusterUUID{};  // empty when the configuration carries none
  std::string clusterName{};  // likewise
  std::string prod{};

  // Key-value and management endpoints on the TLS ports or on the plain ones, and a map or
  // continuum that can route when the bucket type needs one.
  bool IsValid() const;
  bool IsGCCCPConfig() const { return bktType == bktTypeNone; }
  // Whether the cluster capabilities are of this version and list the capability under the
  // category (exact text).
  bool ContainsClusterCapability(int64_t version, std::string_view category, std::string_view capability) const;
  bool ContainsBucketCapability(std::string_view capability) const;
  // The ordering of configs: a higher epoch wins; within an epoch revision 0 always wins, else a
  // higher revision. An equal pair is not newer.
  bool IsNewerThan(const routeConfig& old) const;
  // A multi-line dump for log lines.
  std::string DebugString() const;
};

// The routing form of a decoded document (a null one gives an empty config). networkType is
// "default" or the name of an alternate-address network; nodes without an address on that
// network are left out. firstConnect only quiets the notice of such nodes, which this client
// never logs.
std::shared_ptr<const routeConfig> BuildRouteConfig(const std::shared_ptr<const cfgBucket>& bucket, bool useSsl,
                                                    std::string_view networkType, bool firstConnect,
                                                    const std::optional<localLoopbackAddress>& loopback);

}  // namespace quillon
