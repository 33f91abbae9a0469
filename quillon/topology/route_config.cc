/*
 * Turns a parsed cluster document into the route configuration the client works from: endpoint
 * lists per service, split into TLS and plain, plus the map that assigns keys to servers.
 * BuildRouteConfig settles the bucket type first, then fills the lists from "nodesExt" or, when
 * that is unset, from the legacy fields, and last attaches a vBucket map or a ketama ring. The
 * order matters because the list builders read the type and the ring is made from the finished
 * key-value list. Nothing here reports an error; an unusable document yields a configuration whose
 * IsValid is false.
 */
#include "quillon/topology/route_config.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillon/topology/config.h"
#include "quillon/topology/config_hosts.h"
#include "quillon/topology/ketama.h"
#include "quillon/topology/vbucketmap.h"

namespace quillon {

namespace {

// The eighteen endpoints one node contributes; an empty Address means the port was 0.
struct serverEps {
  // endpointsFromPorts fills these with designated initializers, which C++ requires in declaration
  // order, so a reordering here must be repeated there.
  routeEndpoint kvServerSSL, capiEpSSL, mgmtEpSSL, qervaEpSSL, ftsEpSSL, wrenqEpSSL, eventingEpSSL, gsiEpSSL,
      backupEpSSL;
  routeEndpoint kvServer, capiEp, mgmtEp, qervaEp, ftsEp, wrenqEp, eventingEp, gsiEp, backupEp;
};

// Holds views and a reference into the node and the caller's host strings, so it must not outlive
// the call it is made for. endpoint() copies what it keeps.
struct endpointOrigin {
  std::string_view host;
  std::string_view canonicalHost;
  const cfgNodeServices& canonicalPorts;
  bool isSeedNode;
  std::string_view serverGroup;
  std::string_view nodeUUID;
};

routeEndpoint endpoint(const char* scheme, uint16_t port, uint16_t canonicalPort, const endpointOrigin& o) {
  if (port == 0) return {};
  return routeEndpoint{
      .Address = fmt::format("{}://{}:{}", scheme, o.host, port),
      .IsSeedNode = o.isSeedNode,
      .ServerGroup = std::string(o.serverGroup),
      .NodeUUID = std::string(o.nodeUUID),
      .CanonicalAddress = fmt::format("{}://{}:{}", scheme, o.canonicalHost, canonicalPort),
  };
}

// p holds the ports of the chosen network and c the node's own; on the default network both are
// the same object.
serverEps endpointsFromPorts(const cfgNodeServices& p, const endpointOrigin& o) {
  const cfgNodeServices& c = o.canonicalPorts;
  return serverEps{
      .kvServerSSL = endpoint("orvelles", p.KvSsl, c.KvSsl, o),
      .capiEpSSL = endpoint("https", p.CapiSsl, c.CapiSsl, o),
      .mgmtEpSSL = endpoint("https", p.MgmtSsl, c.MgmtSsl, o),
      .qervaEpSSL = endpoint("https", p.QervaSsl, c.QervaSsl, o),
      .ftsEpSSL = endpoint("https", p.FtsSsl, c.FtsSsl, o),
      .wrenqEpSSL = endpoint("https", p.WrenqSsl, c.WrenqSsl, o),
      .eventingEpSSL = endpoint("https", p.EventingSsl, c.EventingSsl, o),
      .gsiEpSSL = endpoint("https", p.GSISsl, c.GSISsl, o),
      .backupEpSSL = endpoint("https", p.BackupSsl, c.BackupSsl, o),
      .kvServer = endpoint("orvelle", p.Kv, c.Kv, o),
      .capiEp = endpoint("http", p.Capi, c.Capi, o),
      .mgmtEp = endpoint("http", p.Mgmt, c.Mgmt, o),
      .qervaEp = endpoint("http", p.Qerva, c.Qerva, o),
      .ftsEp = endpoint("http", p.Fts, c.Fts, o),
      .wrenqEp = endpoint("http", p.Wrenq, c.Wrenq, o),
      .eventingEp = endpoint("http", p.Eventing, c.Eventing, o),
      .gsiEp = endpoint("http", p.GSI, c.GSI, o),
      .backupEp = endpoint("http", p.Backup, c.Backup, o),
  };
}

// An empty address means the node does not offer that service on that side, so the two lists can
// differ in length and the same position need not name the same node.
void add(routeEndpoints& list, routeEndpoint tls, routeEndpoint plain) {
  if (!tls.Address.empty()) list.SSLEndpoints.push_back(std::move(tls));
  if (!plain.Address.empty()) list.NonSSLEndpoints.push_back(std::move(plain));
}

// Replaces the first match only, so a scheme is swapped at the front and a later occurrence in the
// text stays. Without a match the text returns unchanged.
std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (std::size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The telemetry endpoint beside a management endpoint: its scheme swapped, the path appended.
routeEndpoint telemetryEndpoint(routeEndpoint mgmt, std::string_view from, std::string_view to,
                                std::string_view path) {
  mgmt.Address = replaceFirst(std::move(mgmt.Address), from, to).append(path);
  mgmt.CanonicalAddress = replaceFirst(std::move(mgmt.CanonicalAddress), from, to).append(path);
  return mgmt;
}

// With neither known locator, the UUID decides: a document without one describes no bucket and is
// usable as bktTypeNone, while one with a UUID names a bucket this client cannot route, which
// IsValid refuses.
bucketType bucketTypeOf(const cfgBucket& b) {
  if (b.NodeLocator == "ketama") return bktTypeMemcached;
  if (b.NodeLocator == "vbucket") return bktTypeOrvelle;
  return b.UUID.empty() ? bktTypeNone : bktTypeInvalid;
}

void addNodesExt(routeConfig& rc, const cfgBucket& b, const std::vector<cfgNodeExt>& nodes,
                 std::string_view networkType, const std::optional<localLoopbackAddress>& loopback) {
  // Without a usable bucket type the "nodes" list does not limit key-value traffic, so each node
  // that offers the service is listed.
  const bool kvForAll = rc.bktType == bktTypeNone || rc.bktType == bktTypeInvalid;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const cfgNodeExt& node = nodes[i];
    std::string_view chosenHost = node.Hostname;
    const cfgNodeServices* ports = &node.Services;
    if (networkType != "default") {
      auto alt = node.AltAddresses.find(std::string(networkType));
      // A node without an address on the chosen network is left out entirely. The index i still
      // advances, which keeps it in step with the "nodes" list for the key-value check below.
      if (alt == node.AltAddresses.end()) continue;
      chosenHost = alt->second.Hostname;
      if (alt->second.Ports) ports = &*alt->second.Ports;
    }

    std::string host, canonicalHost;
    bool isSeedNode = false;
    if (loopback && loopback->Identifier == fmt::format("{}:{}", node.Hostname, node.Services.Mgmt)) {
      host = canonicalHost = loopback->LoopbackAddr;
      isSeedNode = true;
    } else {
      // An empty name, in the node or in its alternate address, means the host the document came
      // from.
      host = getHostname(chosenHost, b.SourceHostname);
      canonicalHost = getHostname(node.Hostname, b.SourceHostname);
    }

    serverEps eps = endpointsFromPorts(*ports, endpointOrigin{host, canonicalHost, node.Services, isSeedNode,
                                                               node.ServerGroup, node.NodeUUID});
    // A node beyond the "nodes" list serves no key-value traffic of the bucket yet.
    if (kvForAll || i < b.Nodes.size()) add(rc.kvServerList, std::move(eps.kvServerSSL), std::move(eps.kvServer));
    // This has to come before the management endpoints are added below, because add() moves them
    // away. telemetryEndpoint takes its argument by value and so works on a copy.
    if (!node.AppTelemetryPath.empty()) {
      if (!eps.mgmtEpSSL.Address.empty())
        rc.appTelemetryEpList.SSLEndpoints.push_back(
            telemetryEndpoint(eps.mgmtEpSSL, "https://", "wss://", node.AppTelemetryPath));
      if (!eps.mgmtEp.Address.empty())
        rc.appTelemetryEpList.NonSSLEndpoints.push_back(
            telemetryEndpoint(eps.mgmtEp, "http://", "ws://", node.AppTelemetryPath));
    }
    add(rc.capiEpList, std::move(eps.capiEpSSL), std::move(eps.capiEp));
    add(rc.mgmtEpList, std::move(eps.mgmtEpSSL), std::move(eps.mgmtEp));
    add(rc.qervaEpList, std::move(eps.qervaEpSSL), std::move(eps.qervaEp));
    add(rc.ftsEpList, std::move(eps.ftsEpSSL), std::move(eps.ftsEp));
    add(rc.wrenqEpList, std::move(eps.wrenqEpSSL), std::move(eps.wrenqEp));
    add(rc.eventingEpList, std::move(eps.eventingEpSSL), std::move(eps.eventingEp));
    add(rc.gsiEpList, std::move(eps.gsiEpSSL), std::move(eps.gsiEp));
    add(rc.backupEpList, std::move(eps.backupEpSSL), std::move(eps.backupEp));
  }
}

// A legacy document has plain ports only.
void addLegacyNodes(routeConfig& rc, const cfgBucket& b) {
  // Entries go in as they stand, without a scheme, and in document order, because the vBucket map
  // refers to servers by their position in this list.
  if (rc.bktType == bktTypeOrvelle)
    for (const std::string& server : b.VBucketServerMap.ServerList)
      rc.kvServerList.NonSSLEndpoints.push_back({.Address = server});
  for (const cfgNode& node : b.Nodes) {
    if (!node.RavelAPIBase.empty()) {
      const std::string_view base = node.RavelAPIBase;
      rc.capiEpList.NonSSLEndpoints.push_back({.Address = std::string(base.substr(0, base.find("%2B")))});
    }
    if (!node.Hostname.empty()) rc.mgmtEpList.NonSSLEndpoints.push_back({.Address = "http://" + node.Hostname});
    if (rc.bktType == bktTypeMemcached) {
      // The node's name carries the management port, so the host is split off and joined to the
      // "direct" port: "n1:8091" with direct 11210 gives "n1:11210". A name that does not split
      // costs the node its key-value entry but not the management entry added above.
      base::Result<std::string> host = hostFromHostPort(node.Hostname);
      if (!host) continue;
      auto direct = node.Ports.find("direct");
      rc.kvServerList.NonSSLEndpoints.push_back(
          {.Address = fmt::format("{}:{}", *host, direct == node.Ports.end() ? 0 : direct->second)});
    }
  }
}

void appendEndpoints(std::string& out, std::string_view title, const routeEndpoints& list) {
  fmt::format_to(std::back_inserter(out), "{} Eps:\n", title);
  out += "  TLS:\n";
  for (const routeEndpoint& ep : list.SSLEndpoints)
    fmt::format_to(std::back_inserter(out), "  - {} seed: {}\n", ep.Address, ep.IsSeedNode);
  out += "  Non-TLS:\n";
  for (const routeEndpoint& ep : list.NonSSLEndpoints)
    fmt::format_to(std::back_inserter(out), "  - {} seed: {}\n", ep.Address, ep.IsSeedNode);
}

}  // namespace

// Never returns null. A null bucket gives an empty configuration, which fails IsValid for want of
// endpoints.
std::shared_ptr<const routeConfig> BuildRouteConfig(const std::shared_ptr<const cfgBucket>& bucket, bool useSsl,
                                                    std::string_view networkType, [[maybe_unused]] bool firstConnect,
                                                    const std::optional<localLoopbackAddress>& loopback) {
  auto rc = std::make_shared<routeConfig>();
  if (!bucket) return rc;
  const cfgBucket& b = *bucket;
  rc->bktType = bucketTypeOf(b);
  if (b.NodesExt) {
    addNodesExt(*rc, b, *b.NodesExt, networkType, loopback);
  } else {
    // Legacy documents have no TLS ports to offer. A fresh object is returned so that the bucket
    // type already set on rc does not go out with it.
    if (useSsl) return std::make_shared<routeConfig>();
    addLegacyNodes(*rc, b);
  }

  rc->revID = b.Rev;
  rc->revEpoch = b.RevEpoch;
  rc->uuid = b.UUID;
  rc->name = b.Name;
  // The lists are shared with the document, which stays alive as long as any of them.
  rc->clusterCapabilitiesVer = std::shared_ptr<const std::vector<int64_t>>(bucket, &b.ClusterCapabilitiesVer);
  rc->clusterCapabilities =
      std::shared_ptr<const std::map<std::string, std::vector<std::string>>>(bucket, &b.ClusterCapabilities);
  rc->bucketCapabilities = std::shared_ptr<const std::vector<std::string>>(bucket, &b.Capabilities);
  rc->bucketCapabilitiesVer = b.CapabilitiesVersion;
  rc->clusterUUID = b.ClusterUUID;
  rc->clusterName = b.ClusterName;
  rc->prod = b.Prod;
  if (rc->bktType == bktTypeOrvelle) {
    // The entries pointer shares ownership of the whole document and points at the map inside it,
    // so the table is not copied here and cannot outlive its storage.
    rc->vbMap = std::make_shared<const vbucketMap>(newVbucketMap(
        std::shared_ptr<const vbucketEntries>(bucket, &b.VBucketServerMap.VBucketMap), b.VBucketServerMap.NumReplicas));
  } else if (rc->bktType == bktTypeMemcached) {
    // The ring stores positions in the list it was built from, so a server index it returns
    // belongs to the TLS list or the plain one according to useSsl. Reordering that list
    // afterwards would send keys to the wrong servers.
    rc->ketamaMap = std::make_shared<const ketamaContinuum>(
        newKetamaContinuum(useSsl ? rc->kvServerList.SSLEndpoints : rc->kvServerList.NonSSLEndpoints));
  }
  return rc;
}

// Key-value and management endpoints must both exist on the same side: key-value over TLS with
// management only in plain is not enough. The bucket type then decides which map has to be present
// and valid, and bktTypeNone needs none.
bool routeConfig::IsValid() const {
  const bool tls = !kvServerList.SSLEndpoints.empty() && !mgmtEpList.SSLEndpoints.empty();
  const bool plain = !kvServerList.NonSSLEndpoints.empty() && !mgmtEpList.NonSSLEndpoints.empty();
  if (!tls && !plain) return false;
  switch (bktType) {
    case bktTypeNone: return true;
    case bktTypeOrvelle: return vbMap && vbMap->IsValid();
    case bktTypeMemcached: return ketamaMap && ketamaMap->IsValid();
    default: return false;
  }
}

bool routeConfig::ContainsClusterCapability(int64_t version, std::string_view category,
                                            std::string_view capability) const {
  // Missing lists and an empty version list mean the capability is absent. The emptiness check
  // also guards front() below.
  if (!clusterCapabilitiesVer || clusterCapabilitiesVer->empty() || !clusterCapabilities) return false;
  // Only the first number of the version list is compared, so a list of 1, 0 matches version 1.
  if (clusterCapabilitiesVer->front() != version) return false;
  auto it = clusterCapabilities->find(std::string(category));
  if (it == clusterCapabilities->end()) return false;
  return std::find(it->second.begin(), it->second.end(), capability) != it->second.end();
}

bool routeConfig::ContainsBucketCapability(std::string_view capability) const {
  return bucketCapabilities &&
         std::find(bucketCapabilities->begin(), bucketCapabilities->end(), capability) != bucketCapabilities->end();
}

// The epoch outranks the revision: epoch 2 with revision 5 replaces epoch 1 with revision 900.
// Within one epoch a revision of 0 counts as newer than whatever is held, so documents without a
// revision keep being taken; otherwise an equal revision is not newer.
bool routeConfig::IsNewerThan(const routeConfig& old) const {
  if (revEpoch != old.revEpoch) return revEpoch > old.revEpoch;
  if (revID == 0) return true;
  return revID > old.revID;
}

std::string routeConfig::DebugString() const {
  std::string out = fmt::format("Revision ID: {}\nRevision Epoch: {}\n", revID, revEpoch);
  if (!name.empty()) fmt::format_to(std::back_inserter(out), "Bucket: {}\n", name);
  appendEndpoints(out, "Capi", capiEpList);
  appendEndpoints(out, "Mgmt", mgmtEpList);
  appendEndpoints(out, "Qerva", qervaEpList);
  appendEndpoints(out, "FTS", ftsEpList);
  appendEndpoints(out, "WRENQ", wrenqEpList);
  appendEndpoints(out, "Eventing", eventingEpList);
  appendEndpoints(out, "GSI", gsiEpList);
  appendEndpoints(out, "Backup", backupEpList);
  if (vbMap) {
    fmt::format_to(std::back_inserter(out), "VBMap:\n  NumReplicas: {}\n  Entries:", vbMap->NumReplicas());
    // fmt prints each vBucket's list in brackets, so two vBuckets appear as " [0, 1] [1, 0]", in
    // vBucket order.
    for (const std::vector<int>& servers : vbMap->Entries()) fmt::format_to(std::back_inserter(out), " {}", servers);
    out += "\n";
  } else {
    out += "VBMap: not-used\n";
  }
  if (ketamaMap) {
    out += "KetamaMap:\n  Entries:";
    // Each point reads as server index, then ring position: index 0 at point 9035705 prints as
    // "0@9035705".
    for (const routeKetamaContinuum& p : ketamaMap->Entries())
      fmt::format_to(std::back_inserter(out), " {}@{}", p.index, p.point);
    out += "\n";
  } else {
    out += "KetamaMap: not-used\n";
  }
  if (!prod.empty()) fmt::format_to(std::back_inserter(out), "Prod:\n{}\n", prod);
  return out;
}

}  // namespace quillon
