/*
 * Runs JSON documents, written inline or read from testdata, through parseConfig and
 * BuildRouteConfig and compares the resulting routing form with literal values. Doc and File
 * decode the text, Build supplies the usual arguments, and Addresses reduces an endpoint list to
 * strings that compare in one step. Nearly all expected addresses depend on the contents of the
 * testdata documents, so a change to one of those must be carried into the literals here. The
 * ordering cases need no document and fill routeConfig by hand.
 */
#include "quillon/topology/route_config.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quillon/topology/config.h"
#include "quillon/topology/ketama.h"
#include "quillon/topology/vbucketmap.h"

namespace quillon {
namespace {

std::shared_ptr<const cfgBucket> Doc(std::string_view text) {
  base::Result<std::shared_ptr<const cfgBucket>> b = parseConfig(text, "10.1.2.3");
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : std::make_shared<const cfgBucket>();
}

// The path is relative to the working directory, so the tests must run where testdata is found. A
// file that cannot be opened gives empty text, which goes to the parser like any other.
std::shared_ptr<const cfgBucket> File(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return Doc(s.str());
}

// The defaults ask for plain ports on the default network with no loopback substitution, so a test
// spells out just the argument it is about.
std::shared_ptr<const routeConfig> Build(const std::shared_ptr<const cfgBucket>& b, bool ssl = false,
                                         std::string_view network = "default", bool firstConnect = true,
                                         std::optional<localLoopbackAddress> loopback = std::nullopt) {
  return BuildRouteConfig(b, ssl, network, firstConnect, loopback);
}

// List order is kept, so comparing the result also checks that endpoints follow node order, on
// which key-value server indexes depend.
std::vector<std::string> Addresses(const std::vector<routeEndpoint>& eps, bool canonical = false) {
  std::vector<std::string> out;
  for (const routeEndpoint& ep : eps) out.push_back(canonical ? ep.CanonicalAddress : ep.Address);
  return out;
}

using Strings = std::vector<std::string>;

TEST(BuildRouteConfig, NodesExtBucket) {
  auto b = File("bucket_three_nodes.json");
  auto rc = Build(b);
  EXPECT_EQ(rc->bktType, bktTypeOrvelle);
  EXPECT_EQ(rc->revID, 1234);
  EXPECT_EQ(rc->revEpoch, 1);
  EXPECT_EQ(rc->name, "default");
  EXPECT_EQ(rc->uuid, "b-uuid");
  EXPECT_EQ(rc->clusterName, "tide");
  EXPECT_EQ(rc->prod, "server");
  EXPECT_TRUE(rc->IsValid());

  // Two "nodes" entries: the third node serves no key-value traffic yet.
  EXPECT_EQ(Addresses(rc->kvServerList.NonSSLEndpoints), (Strings{"orvelle://10.0.0.1:11210", "orvelle://10.1.2.3:11210"}));
  // The TLS list has the same length and order as the plain one, so index 1 is the same node in
  // both and one vBucket map serves either list.
  EXPECT_EQ(Addresses(rc->kvServerList.SSLEndpoints), (Strings{"orvelles://10.0.0.1:11207", "orvelles://10.1.2.3:11207"}));
  // An empty host name is the source host; an IPv6 one is bracketed in both addresses.
  EXPECT_EQ(Addresses(rc->mgmtEpList.NonSSLEndpoints),
            (Strings{"http://10.0.0.1:8091", "http://10.1.2.3:8091", "http://[fd00::3]:8091"}));
  // On the default network the dialled and the canonical address coincide; the AlternateNetwork
  // test shows them apart.
  EXPECT_EQ(Addresses(rc->mgmtEpList.NonSSLEndpoints, true),
            (Strings{"http://10.0.0.1:8091", "http://10.1.2.3:8091", "http://[fd00::3]:8091"}));

  // Each of the eighteen ports lands in its own list under its own scheme.
  struct Case {
    // A reference into rc, not a copy; rc outlives the loop, so it stays valid.
    const routeEndpoints& list;
    std::string tls, plain;
  };
  for (const Case& c : std::vector<Case>{
           {rc->capiEpList, "https://10.0.0.1:18092", "http://10.0.0.1:8092"},
           {rc->mgmtEpList, "https://10.0.0.1:18091", "http://10.0.0.1:8091"},
           {rc->qervaEpList, "https://10.0.0.1:18093", "http://10.0.0.1:8093"},
           {rc->ftsEpList, "https://10.0.0.1:18094", "http://10.0.0.1:8094"},
           {rc->wrenqEpList, "https://10.0.0.1:18095", "http://10.0.0.1:8095"},
           {rc->eventingEpList, "https://10.0.0.1:18096", "http://10.0.0.1:8096"},
           {rc->gsiEpList, "https://10.0.0.1:19102", "http://10.0.0.1:9102"},
           {rc->backupEpList, "https://10.0.0.1:18097", "http://10.0.0.1:8097"},
       }) {
    // These are ASSERTs because the lines below index element 0, which must not happen on an empty
    // list.
    ASSERT_EQ(c.list.SSLEndpoints.size(), 3u) << c.plain;
    ASSERT_EQ(c.list.NonSSLEndpoints.size(), 3u) << c.plain;
    EXPECT_EQ(c.list.SSLEndpoints[0].Address, c.tls);
    EXPECT_EQ(c.list.SSLEndpoints[0].CanonicalAddress, c.tls);
    EXPECT_EQ(c.list.NonSSLEndpoints[0].Address, c.plain);
  }
  // Group and UUID belong to the node and are copied to its endpoints; the query list stands in
  // for the others here.
  const routeEndpoint& third = rc->qervaEpList.NonSSLEndpoints[2];
  EXPECT_EQ(third.ServerGroup, "Group 2");
  EXPECT_EQ(third.NodeUUID, "uuid-3");
  EXPECT_FALSE(third.IsSeedNode);

  // The map and the capability lists are the document's own storage, kept alive by the config.
  EXPECT_EQ(&rc->vbMap->Entries(), &b->VBucketServerMap.VBucketMap);
  EXPECT_EQ(rc->vbMap->NumReplicas(), 1);
  // Equal addresses, not just equal contents: the config points into the document instead of
  // holding a copy of the list.
  EXPECT_EQ(rc->bucketCapabilities.get(), &b->Capabilities);
  // The raw pointer is kept to compare an address after the test gives up its own reference. From
  // then on the document lives only through the shared pointers inside rc, so the capability
  // lookup at the end would read freed storage if the config did not hold a share of the
  // ownership.
  const cfgBucket* raw = b.get();
  b.reset();
  EXPECT_EQ(rc->clusterCapabilities.get(), &raw->ClusterCapabilities);
  EXPECT_TRUE(rc->ContainsBucketCapability("rangeScan"));
}

TEST(BuildRouteConfig, ClusterLevelConfigRoutesKeyValueToEveryNode) {
  // With no bucket there is no vBucket map whose indexes limit the key-value list, so all three
  // nodes appear, against two for the bucket document above. Validity then needs neither map nor
  // continuum.
  auto rc = Build(File("cluster_level.json"));
  EXPECT_EQ(rc->bktType, bktTypeNone);
  EXPECT_TRUE(rc->IsGCCCPConfig());
  EXPECT_TRUE(rc->IsValid());
  EXPECT_EQ(rc->kvServerList.NonSSLEndpoints.size(), 3u);
  EXPECT_EQ(rc->kvServerList.SSLEndpoints.size(), 3u);
  EXPECT_FALSE(rc->vbMap);
  EXPECT_FALSE(rc->ketamaMap);
}

TEST(BuildRouteConfig, AlternateNetwork) {
  auto b = File("bucket_three_nodes.json");
  // Both values of firstConnect must give the same endpoints.
  for (bool firstConnect : {true, false}) {
    auto rc = Build(b, false, "external", firstConnect);
    // The first node has "external" ports of its own, the second only a host name (its default
    // ports apply), the third no "external" entry at all and is left out.
    EXPECT_EQ(Addresses(rc->kvServerList.NonSSLEndpoints),
              (Strings{"orvelle://ext1.example.com:31210", "orvelle://ext2.example.com:11210"}));
    EXPECT_EQ(Addresses(rc->kvServerList.NonSSLEndpoints, true),
              (Strings{"orvelle://10.0.0.1:11210", "orvelle://10.1.2.3:11210"}));
    EXPECT_EQ(Addresses(rc->mgmtEpList.SSLEndpoints),
              (Strings{"https://ext1.example.com:38191", "https://ext2.example.com:18091"}));
    EXPECT_EQ(Addresses(rc->mgmtEpList.SSLEndpoints, true), (Strings{"https://10.0.0.1:18091", "https://10.1.2.3:18091"}));
    // The first node's "external" ports name no query port.
    EXPECT_EQ(Addresses(rc->qervaEpList.NonSSLEndpoints), (Strings{"http://ext2.example.com:8093"}));
    // The telemetry address follows the network as well: host and port are the external ones,
    // while the path is the same on both networks.
    EXPECT_EQ(Addresses(rc->appTelemetryEpList.NonSSLEndpoints), (Strings{"ws://ext1.example.com:38091/_appTelemetry"}));
    EXPECT_EQ(Addresses(rc->appTelemetryEpList.NonSSLEndpoints, true), (Strings{"ws://10.0.0.1:8091/_appTelemetry"}));
    EXPECT_TRUE(rc->IsValid());
  }
  // A network name that no node knows leaves out every node. There is no fallback to the default
  // network, so the config comes out empty and invalid.
  auto none = Build(b, false, "elsewhere");
  EXPECT_TRUE(none->mgmtEpList.NonSSLEndpoints.empty());
  EXPECT_FALSE(none->IsValid());
}

TEST(BuildRouteConfig, LoopbackSeedNode) {
  auto b = File("bucket_three_nodes.json");
  auto rc = Build(b, false, "default", true, localLoopbackAddress{"127.0.0.1", "10.0.0.1:8091"});
  const routeEndpoint& seed = rc->mgmtEpList.NonSSLEndpoints[0];
  EXPECT_EQ(seed.Address, "http://127.0.0.1:8091");
  EXPECT_EQ(seed.CanonicalAddress, "http://127.0.0.1:8091");
  EXPECT_TRUE(seed.IsSeedNode);
  // The seed mark is per node and reaches its TLS endpoints too, although the match was made on
  // the plain management port.
  EXPECT_TRUE(rc->kvServerList.SSLEndpoints[0].IsSeedNode);
  EXPECT_FALSE(rc->mgmtEpList.NonSSLEndpoints[1].IsSeedNode);

  // The identifier names the plain management port; any other does not match.
  auto other = Build(b, false, "default", true, localLoopbackAddress{"127.0.0.1", "10.0.0.1:18091"});
  EXPECT_EQ(other->mgmtEpList.NonSSLEndpoints[0].Address, "http://10.0.0.1:8091");
  EXPECT_FALSE(other->mgmtEpList.NonSSLEndpoints[0].IsSeedNode);
}

TEST(BuildRouteConfig, TelemetryEndpoints) {
  auto rc = Build(File("bucket_three_nodes.json"));
  // Of the three nodes only the first advertises a telemetry path, so each list has a single entry
  // and its positions do not line up with the management list.
  EXPECT_EQ(Addresses(rc->appTelemetryEpList.NonSSLEndpoints), (Strings{"ws://10.0.0.1:8091/_appTelemetry"}));
  EXPECT_EQ(Addresses(rc->appTelemetryEpList.SSLEndpoints), (Strings{"wss://10.0.0.1:18091/_appTelemetry"}));
  EXPECT_EQ(Addresses(rc->appTelemetryEpList.SSLEndpoints, true), (Strings{"wss://10.0.0.1:18091/_appTelemetry"}));
  EXPECT_EQ(rc->appTelemetryEpList.NonSSLEndpoints[0].NodeUUID, "uuid-1");

  // No management port, no telemetry endpoint.
  auto bare = Build(Doc(R"({"nodesExt": [{"hostname": "h", "appTelemetryPath": "/t",
      "services": {"kv": 11210, "mgmtSSL": 18091}}]})"));
  EXPECT_TRUE(bare->appTelemetryEpList.NonSSLEndpoints.empty());
  // The two schemes are decided separately: with mgmtSSL alone, the TLS endpoint is made from port
  // 18091 and the document's path.
  EXPECT_EQ(Addresses(bare->appTelemetryEpList.SSLEndpoints), (Strings{"wss://h:18091/t"}));
}

TEST(BuildRouteConfig, EmptyNodesExtIgnoresLegacyNodes) {
  // The presence of "nodesExt" selects the newer form, even when the list is empty. The "nodes"
  // entry and the server list, which would make a valid legacy config, must not be used to fill
  // the gap.
  auto rc = Build(Doc(R"({"nodeLocator": "vbucket", "uuid": "u", "nodesExt": [],
      "nodes": [{"hostname": "10.0.0.1:8091"}], "vBucketServerMap": {"serverList": ["10.0.0.1:11210"],
      "vBucketMap": [[0]]}})"));
  EXPECT_TRUE(rc->kvServerList.NonSSLEndpoints.empty());
  EXPECT_TRUE(rc->mgmtEpList.NonSSLEndpoints.empty());
  EXPECT_FALSE(rc->IsValid());
}

TEST(BuildRouteConfig, LegacyDocuments) {
  auto vb = File("legacy_vbucket.json");
  auto rc = Build(vb);
  EXPECT_EQ(rc->bktType, bktTypeOrvelle);
  // Legacy key-value addresses are bare host and port without a scheme, unlike those built from
  // "nodesExt".
  EXPECT_EQ(Addresses(rc->kvServerList.NonSSLEndpoints), (Strings{"10.0.0.1:11210", "10.0.0.2:11210"}));
  EXPECT_EQ(Addresses(rc->capiEpList.NonSSLEndpoints), (Strings{"http://10.0.0.1:8092/default", "http://10.0.0.2:8092/default"}));
  EXPECT_EQ(Addresses(rc->mgmtEpList.NonSSLEndpoints), (Strings{"http://10.0.0.1:8091", "http://10.0.0.2:8091"}));
  // Legacy endpoints carry no canonical address, so code that looks endpoints up by it has to
  // expect an empty string.
  EXPECT_EQ(rc->kvServerList.NonSSLEndpoints[0].CanonicalAddress, "");
  EXPECT_TRUE(rc->kvServerList.SSLEndpoints.empty());
  EXPECT_TRUE(rc->IsValid());
  // A legacy document has no TLS ports.
  auto tls = Build(vb, true);
  EXPECT_EQ(tls->revID, 0);
  // The same document was valid with plain ports; asking for TLS leaves it without endpoints and
  // so without validity.
  EXPECT_TRUE(tls->mgmtEpList.NonSSLEndpoints.empty());
  EXPECT_FALSE(tls->IsValid());

  auto mc = Build(File("legacy_memcached.json"));
  EXPECT_EQ(mc->bktType, bktTypeMemcached);
  // "noport" is no host and port: that node loses only its key-value endpoint.
  EXPECT_EQ(Addresses(mc->kvServerList.NonSSLEndpoints), (Strings{"10.0.0.1:11210", "[fd00::2]:11211"}));
  // All three nodes keep their management endpoint, so positions in this list and in the key-value
  // list differ once a node has been skipped.
  EXPECT_EQ(mc->mgmtEpList.NonSSLEndpoints.size(), 3u);
  ASSERT_TRUE(mc->ketamaMap);
  // 320 entries over two key-value endpoints are 160 points each; the skipped node has no share of
  // the continuum.
  EXPECT_EQ(mc->ketamaMap->Entries().size(), 320u);
  EXPECT_FALSE(mc->vbMap);
  EXPECT_TRUE(mc->IsValid());

  // Without a usable locator no key-value endpoint is made.
  for (std::string_view doc : {R"({"nodes": [{"hostname": "10.0.0.1:8091", "ravelApiBase": "http://x"}]})",
                               R"({"uuid": "u", "nodeLocator": "Vbucket", "nodes": [{"hostname": "10.0.0.1:8091"}],
                                   "vBucketServerMap": {"serverList": ["10.0.0.1:11210"], "vBucketMap": [[0]]}})"}) {
    // Both documents still yield their management endpoint, but that alone does not make a config
    // valid.
    auto r = Build(Doc(doc));
    EXPECT_EQ(r->mgmtEpList.NonSSLEndpoints.size(), 1u) << doc;
    EXPECT_TRUE(r->kvServerList.NonSSLEndpoints.empty()) << doc;
    EXPECT_FALSE(r->IsValid()) << doc;
  }
  // The locator is matched with its exact case: "Vbucket" is not "vbucket", and the bucket type
  // becomes invalid instead of falling back to either routing scheme.
  EXPECT_EQ(Build(Doc(R"({"uuid": "u", "nodeLocator": "Vbucket"})"))->bktType, bktTypeInvalid);
}

TEST(BuildRouteConfig, MemcachedOverTlsHashesTheTlsList) {
  // The two empty "nodes" entries are needed: they let both "nodesExt" nodes count as serving
  // key-value traffic. Without them there would be nothing to hash.
  auto rc = Build(Doc(R"({"uuid": "u", "nodeLocator": "ketama", "nodes": [{}, {}], "nodesExt": [
      {"hostname": "a", "services": {"kv": 11210, "kvSSL": 11207, "mgmtSSL": 18091}},
      {"hostname": "b", "services": {"kv": 11210, "kvSSL": 11207, "mgmtSSL": 18091}}]})"),
                  true);
  ASSERT_TRUE(rc->ketamaMap);
  EXPECT_EQ(rc->ketamaMap->Entries(), newKetamaContinuum(rc->kvServerList.SSLEndpoints).Entries());
  // The TLS and plain addresses hash to different continuums. This keeps the comparison above
  // meaningful, since it could otherwise pass with the wrong list.
  EXPECT_NE(rc->ketamaMap->Entries(), newKetamaContinuum(rc->kvServerList.NonSSLEndpoints).Entries());
  EXPECT_TRUE(rc->IsValid());
}

TEST(RouteConfig, IsNewerThan) {
  struct Case {
    int64_t epoch, rev, oldEpoch, oldRev;
    bool newer;
  };
  // The epoch is compared before anything else, so 0/0 loses to 1/5 in spite of its revision 0.
  // Within an epoch, revision 0 wins even against another 0, whereas 1/5 against 1/5 is not newer.
  // The last row has a negative epoch, which must lose to epoch 0 and not be read as a huge
  // unsigned number.
  for (const Case& c : std::vector<Case>{
           {2, 1, 1, 900, true},
           {1, 900, 2, 1, false},
           {1, 5, 1, 5, false},
           {0, 5, 0, 5, false},
           {1, 0, 1, 5, true},
           {1, 0, 1, 0, true},
           {0, 0, 1, 5, false},
           {1, 6, 1, 5, true},
           {1, 4, 1, 5, false},
           {0, 1, 0, -1, true},  // signed: any revision beats the placeholder
           {-1, 9, 0, 1, false},
       }) {
    routeConfig n, o;
    n.revEpoch = c.epoch;
    n.revID = c.rev;
    o.revEpoch = c.oldEpoch;
    o.revID = c.oldRev;
    EXPECT_EQ(n.IsNewerThan(o), c.newer) << c.epoch << "/" << c.rev << " vs " << c.oldEpoch << "/" << c.oldRev;
  }
}

TEST(RouteConfig, Capabilities) {
  auto rc = Build(File("bucket_three_nodes.json"));
  EXPECT_TRUE(rc->ContainsClusterCapability(1, "qerva", "enhancedPreparedStatements"));
  // The version must be equal: asking for 2 fails although the document lists the capability under
  // version 1.
  EXPECT_FALSE(rc->ContainsClusterCapability(2, "qerva", "enhancedPreparedStatements"));
  EXPECT_FALSE(rc->ContainsClusterCapability(1, "Qerva", "enhancedPreparedStatements"));
  EXPECT_FALSE(rc->ContainsClusterCapability(1, "qerva", "enhancedpreparedstatements"));
  EXPECT_TRUE(rc->ContainsBucketCapability("collections"));
  EXPECT_FALSE(rc->ContainsBucketCapability("Collections"));
  // Without a version the category is not consulted.
  EXPECT_FALSE(Build(Doc(R"({"clusterCapabilities": {"qerva": ["x"]}})"))->ContainsClusterCapability(1, "qerva", "x"));
  // A config not built from a document has a null capability list, which must answer false and not
  // be dereferenced.
  EXPECT_FALSE(routeConfig{}.ContainsBucketCapability("collections"));
}

TEST(RouteConfig, DebugString) {
  auto rc = Build(Doc(R"({"rev": 3, "revEpoch": 1, "name": "b", "uuid": "u", "nodeLocator": "vbucket",
      "prod": "server", "nodes": [{}], "vBucketServerMap": {"numReplicas": 0,
      "serverList": ["h:11210"], "vBucketMap": [[0], [0]]},
      "nodesExt": [{"hostname": "h", "services": {"kv": 11210, "mgmt": 8091, "qervaSSL": 18093}}]})"));
  // The text is compared in full, so headings appear even above empty lists. The key-value
  // endpoint of port 11210 has no section of its own, each [0] is the server list of one vBucket,
  // and the continuum reads not-used because this bucket routes by vBucket.
  EXPECT_EQ(rc->DebugString(),
            "Revision ID: 3\n"
            "Revision Epoch: 1\n"
            "Bucket: b\n"
            "Capi Eps:\n  TLS:\n  Non-TLS:\n"
            "Mgmt Eps:\n  TLS:\n  Non-TLS:\n  - http://h:8091 seed: false\n"
            "Qerva Eps:\n  TLS:\n  - https://h:18093 seed: false\n  Non-TLS:\n"
            "FTS Eps:\n  TLS:\n  Non-TLS:\n"
            "WRENQ Eps:\n  TLS:\n  Non-TLS:\n"
            "Eventing Eps:\n  TLS:\n  Non-TLS:\n"
            "GSI Eps:\n  TLS:\n  Non-TLS:\n"
            "Backup Eps:\n  TLS:\n  Non-TLS:\n"
            "VBMap:\n  NumReplicas: 0\n  Entries: [0] [0]\n"
            "KetamaMap: not-used\n"
            "Prod:\nserver\n");
}

}  // namespace
}  // namespace quillon
