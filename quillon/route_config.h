// The routing form of one cluster map, as the configuration manager hands it to its watchers.
//
// This first form holds what the tracer and the application telemetry read: the revision, the
// cluster's identity and the application-telemetry endpoints. The builder from the cluster
// configuration document and the other endpoint lists, maps and capabilities come with the
// configuration manager.
//
// Thread safety: a routeConfig is never changed once built and is shared by reference among all
// watchers, which read it from any thread without locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon {

// One endpoint of one service on one node.
struct routeEndpoint {
  std::string Address;  // scheme, host and port as dialled
  bool IsSeedNode = false;
  std::string ServerGroup;
  std::string NodeUUID;
  std::string CanonicalAddress;  // the same endpoint on the node's default network
};

// Each list in node order.
struct routeEndpoints {
  std::vector<routeEndpoint> SSLEndpoints;
  std::vector<routeEndpoint> NonSSLEndpoints;
};

struct routeConfig {
  int64_t revID = 0;  // -1: a placeholder built from the seed addresses, not received from a server
  // Application-telemetry websocket endpoints ("wss://" and "ws://" addresses ending in the
  // node's path), of the nodes that advertise one.
  routeEndpoints appTelemetryEpList;
  std::string clusterUUID;  // empty when the configuration carries none
  std::string clusterName;  // likewise
};

}  // namespace quillon
