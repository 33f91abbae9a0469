// The cluster configuration document, as the cluster describes itself to the client, and its
// decoder.
//
// The same document arrives by four roads (a connection's bootstrap, CCCP polls and refresh
// fetches, not-my-vBucket replies and the HTTP stream); each passes the bytes and the host they
// came from to parseConfig. The client only reads the document; BuildRouteConfig
// (route_config.h) turns it into the routing form.
//
// Decoding is strict: a value of the wrong JSON type for its field, a port outside 0 to 65535 or
// trailing text fails the whole document, with an error naming the field. So does a vBucket map
// that the client could not route by: an entry at or past the end of "serverList" (-1 and other
// negatives mean no server), or a "numReplicas" that is negative or above the longest vBucket
// list's length. Keys match the fields without regard to ASCII letter case; unknown keys are ignored; null
// leaves a field empty.
//
// Ownership: parseConfig hands out an immutable record behind a shared pointer, so that route
// configurations built from it can share its lists and map instead of copying them.
// Thread safety: parseConfig is reentrant; a record is never changed after decoding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon {

// Service ports on one network; 0 means the service does not run on the node.
struct cfgNodeServices {
  uint16_t Kv = 0;
  uint16_t Capi = 0;
  uint16_t Mgmt = 0;
  uint16_t Qerva = 0;
  uint16_t Fts = 0;
  uint16_t Wrenq = 0;
  uint16_t Eventing = 0;
  uint16_t GSI = 0;
  uint16_t Backup = 0;
  uint16_t KvSsl = 0;
  uint16_t CapiSsl = 0;
  uint16_t MgmtSsl = 0;
  uint16_t QervaSsl = 0;
  uint16_t FtsSsl = 0;
  uint16_t WrenqSsl = 0;
  uint16_t EventingSsl = 0;
  uint16_t GSISsl = 0;
  uint16_t BackupSsl = 0;
};

// A node's address on another network.
struct cfgNodeAltAddress {
  std::optional<cfgNodeServices> Ports{};  // absent: the node's default ports apply
  std::string Hostname{};
};

// One entry of "nodesExt".
struct cfgNodeExt {
  cfgNodeServices Services{};
  std::string Hostname{};  // without port; empty means the source host
  bool ThisNode = false;
  std::map<std::string, cfgNodeAltAddress> AltAddresses{};  // by network name
  std::string ServerGroup{};
  std::string NodeUUID{};
  std::string AppTelemetryPath{};  // on the management port; empty: none
};

// One entry of the legacy "nodes" list.
struct cfgNode {
  int64_t ClusterCompatibility = 0;
  std::string ClusterMembership{};
  std::string RavelAPIBase{};  // views base URL; used up to its first "%2B"
  std::string Hostname{};      // host and management port
  std::map<std::string, double> InterestingStats{};
  double MCDMemoryAllocated = 0;
  double MCDMemoryReserved = 0;
  double MemoryFree = 0;
  double MemoryTotal = 0;
  std::string OS{};
  std::map<std::string, int64_t> Ports{};  // "direct": the key-value port
  std::string Status{};
  int64_t Uptime = 0;  // a decimal integer inside a JSON string
  std::string Version{};
  bool ThisNode = false;
};

struct cfgVBucketServerMap {
  std::string HashAlgorithm{};
  int NumReplicas = 0;
  std::vector<std::string> ServerList{};  // key-value "host:port" in server-index order
  // Per vBucket the server indexes, active copy first; -1: no server.
  std::vector<std::vector<int>> VBucketMap{};
};

struct cfgDDocs {
  std::string URI{};
};

struct cfgBucket {
  int64_t Rev = 0;
  int64_t RevEpoch = 0;
  std::string SourceHostname{};  // set by parseConfig, never read from the document
  std::vector<std::string> Capabilities{};
  std::string CapabilitiesVersion{};
  std::string Name{};
  std::string NodeLocator{};
  std::string URI{};
  std::string StreamingURI{};
  std::string UUID{};
  cfgDDocs DDocs{};
  cfgVBucketServerMap VBucketServerMap{};
  std::vector<cfgNode> Nodes{};
  // Absent (or null) routes by the legacy "nodes"; present and empty routes nowhere.
  std::optional<std::vector<cfgNodeExt>> NodesExt{};
  std::vector<int64_t> ClusterCapabilitiesVer{};
  std::map<std::string, std::vector<std::string>> ClusterCapabilities{};
  std::string ClusterUUID{};
  std::string ClusterName{};
  std::string Prod{};
};

// One JSON value of the streaming configuration endpoint, kept as its bytes for parseConfig.
struct configStreamBlock {
  std::string Bytes{};
  // Copies the value's bytes unchanged; never fails.
  base::Result<void> UnmarshalJSON(std::string_view raw) {
    Bytes.assign(raw);
    return {};
  }
};

// Decodes one document fetched from source_host: every "$HOST" in the text is first replaced by
// source_host as it stands (an IPv6 literal comes bracketed). The bare literal null gives an
// empty record.
base::Result<std::shared_ptr<const cfgBucket>> parseConfig(std::string_view config, std::string_view source_host);

}  // namespace quillon
