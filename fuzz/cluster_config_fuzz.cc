// The cluster configuration document and the route configurations built from it: the input is
// the document, parsed as if fetched over IPv6 loopback. A document either decodes or fails with
// a message; one that decodes builds a route configuration on every network and with and without
// TLS, and whatever that config holds can be asked of it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "quillon/topology/config.h"
#include "quillon/topology/ketama.h"
#include "quillon/topology/route_config.h"
#include "quillon/topology/vbucketmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  base::Result<std::shared_ptr<const quillon::cfgBucket>> b = quillon::parseConfig(tw_fuzz::Text(data, size), "[::1]");
  if (!b) {
    TW_FUZZ_CHECK(!b.error().Message().empty());
    return 0;
  }
  TW_FUZZ_CHECK((*b)->SourceHostname == "[::1]");
  // A document that decodes indexes only servers it lists and replicas its lists can hold.
  const quillon::cfgVBucketServerMap& m = (*b)->VBucketServerMap;
  std::size_t longest = 0;
  for (const std::vector<int>& row : m.VBucketMap) {
    longest = std::max(longest, row.size());
    for (int s : row) TW_FUZZ_CHECK(s < 0 || static_cast<std::size_t>(s) < m.ServerList.size());
  }
  TW_FUZZ_CHECK(m.NumReplicas >= 0 && (longest == 0 || static_cast<std::size_t>(m.NumReplicas) <= longest));
  for (bool ssl : {false, true})
    for (const char* network : {"default", "external"})
      for (const std::optional<quillon::localLoopbackAddress>& loopback :
           {std::optional<quillon::localLoopbackAddress>(), std::optional(quillon::localLoopbackAddress{"127.0.0.1", ":0"})}) {
        std::shared_ptr<const quillon::routeConfig> rc = quillon::BuildRouteConfig(*b, ssl, network, true, loopback);
        TW_FUZZ_CHECK(rc != nullptr);
        (void)rc->IsValid();
        (void)rc->ContainsClusterCapability(1, "qerva", "enhancedPreparedStatements");
        (void)rc->DebugString();
        if (rc->vbMap) {
          const uint16_t vb = rc->vbMap->VbucketByKey(std::string_view("key"));
          (void)rc->vbMap->NodeByVbucket(vb, 0);
          for (int replica : {0, rc->vbMap->NumReplicas()}) {
            base::Result<std::vector<std::vector<uint16_t>>> byServer = rc->vbMap->VbucketsByServer(replica);
            TW_FUZZ_CHECK(byServer && byServer->size() <= m.ServerList.size());
          }
        }
        if (rc->ketamaMap) (void)rc->ketamaMap->NodeByKey(std::string_view("key"));
      }
  return 0;
}
