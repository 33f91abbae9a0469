/*
 * Checks that parseConfig turns cluster documents into cfgBucket values, or fails with an error
 * that names the offending entry. Parse serves the tests that expect success, while the failure
 * tables call parseConfig directly to look into the message. Two tests go on into
 * BuildRouteConfig, since a replaced host and a damaged document both have effects there. The last
 * test covers configStreamBlock, which is filled through base::Unmarshal instead.
 */
#include "quillon/topology/config.h"

#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"

#include "quillon/topology/route_config.h"

namespace quillon {
namespace {

// Reports a failed parse together with its document and returns null, so a test that goes on to
// read fields stops first with ASSERT_TRUE. The message is streamed only when the check fails, so
// b.error() is not read on a good result.
std::shared_ptr<const cfgBucket> Parse(std::string_view doc, std::string_view source = "10.1.2.3") {
  base::Result<std::shared_ptr<const cfgBucket>> b = parseConfig(doc, source);
  EXPECT_TRUE(b) << doc << ": " << b.error().Message();
  return b ? *b : nullptr;
}

// The path is relative, so the tests must run from the directory that holds testdata. A file that
// cannot be opened reads as an empty string, which then shows up as a parse failure.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The replacement works on the raw text, so it reaches "uri" as well as the host fields. The
// document's own "sourceHostname" loses to the source argument.
TEST(ParseConfig, HostReplacedAsTextBeforeDecoding) {
  const std::string doc = R"({"uri": "/pools/$HOST/x", "sourceHostname": "ignored",
      "vBucketServerMap": {"serverList": ["$HOST:11210", "other:11210"]},
      "nodesExt": [{"hostname": "$HOST", "services": {"mgmt": 8091, "kv": 11210}}]})";

  auto v4 = Parse(doc, "127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->VBucketServerMap.ServerList, (std::vector<std::string>{"127.0.0.1:11210", "other:11210"}));
  EXPECT_EQ(v4->URI, "/pools/127.0.0.1/x");
  EXPECT_EQ(v4->SourceHostname, "127.0.0.1");

  // The source host of an IPv6 connection comes bracketed, so the replaced "hostname" is too and
  // must not be bracketed a second time.
  auto v6 = Parse(doc, "[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->VBucketServerMap.ServerList.front(), "[::1]:11210");
  EXPECT_EQ(v6->SourceHostname, "[::1]");
  // The document has no "nodeLocator" and no UUID, so its type is bktTypeNone. That is why the
  // node gets a key-value endpoint although there is no "nodes" list to count it against.
  auto rc = BuildRouteConfig(v6, false, "default", true, std::nullopt);
  ASSERT_EQ(rc->mgmtEpList.NonSSLEndpoints.size(), 1u);
  EXPECT_EQ(rc->mgmtEpList.NonSSLEndpoints[0].Address, "http://[::1]:8091");
  EXPECT_EQ(rc->kvServerList.NonSSLEndpoints[0].CanonicalAddress, "orvelle://[::1]:11210");
}

// Absent and null must stay distinct from an empty array: BuildRouteConfig takes the legacy branch
// only when NodesExt is unset, and an empty list still counts as set.
TEST(ParseConfig, NodesExtAbsentNullAndEmpty) {
  EXPECT_FALSE(Parse(R"({"rev": 1})")->NodesExt);
  EXPECT_FALSE(Parse(R"({"nodesExt": null})")->NodesExt);
  auto empty = Parse(R"({"nodesExt": []})");
  ASSERT_TRUE(empty->NodesExt);
  EXPECT_TRUE(empty->NodesExt->empty());
}

TEST(ParseConfig, FieldsKeysAndNulls) {
  auto b = Parse(ReadTestdata("bucket_three_nodes.json"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Rev, 1234);
  EXPECT_EQ(b->RevEpoch, 1);
  EXPECT_EQ(b->NodeLocator, "vbucket");
  EXPECT_EQ(b->VBucketServerMap.VBucketMap, (std::vector<std::vector<int>>{{0, 1}, {1, 0}, {0, -1}, {1, 0}}));
  EXPECT_EQ(b->Nodes.at(1).Hostname, "10.1.2.3:8091");
  EXPECT_EQ(b->Nodes.at(1).Uptime, 2000);
  ASSERT_EQ(b->NodesExt->size(), 3u);
  const cfgNodeServices& s = b->NodesExt->at(0).Services;
  EXPECT_EQ(s.Eventing, 8096);
  EXPECT_EQ(s.GSISsl, 19102);
  EXPECT_EQ(s.BackupSsl, 18097);
  // With and without "ports" on the alternate network.
  EXPECT_EQ(b->NodesExt->at(0).AltAddresses.at("external").Ports->Kv, 31210);
  // Unset Ports makes the route builder combine the alternate host with the node's own ports.
  EXPECT_FALSE(b->NodesExt->at(1).AltAddresses.at("external").Ports);
  EXPECT_EQ(b->NodesExt->at(1).AltAddresses.at("external").Hostname, "ext2.example.com");
  EXPECT_EQ(b->ClusterCapabilities.at("qerva"), std::vector<std::string>{"enhancedPreparedStatements"});

  auto legacy = Parse(ReadTestdata("legacy_vbucket.json"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Nodes.at(0).MemoryTotal, 1.5e10);
  EXPECT_EQ(legacy->Nodes.at(0).InterestingStats.at("curr_items"), 3);
  EXPECT_EQ(legacy->Nodes.at(1).Uptime, 0);  // null

  // Keys match without regard to case; null leaves a field empty.
  auto mixed = Parse(R"({"REV": 9, "NodesExt": [{"HOSTNAME": "h", "Services": {"KV": 1}}], "name": null})");
  EXPECT_EQ(mixed->Rev, 9);
  EXPECT_EQ(mixed->NodesExt->at(0).Hostname, "h");
  EXPECT_EQ(mixed->NodesExt->at(0).Services.Kv, 1);

  // A bare null decodes like an empty document, yet the source host is still filled in.
  auto none = Parse("null", "[::1]");
  EXPECT_EQ(none->Rev, 0);
  EXPECT_FALSE(none->NodesExt);
  EXPECT_EQ(none->SourceHostname, "[::1]");
}

TEST(ParseConfig, WrongTypesFailTheWholeDocument) {
  struct Case {
    std::string_view doc;
    std::string_view error;  // a part of the message
  };
  // Several numbers sit one past their limit: 65536 for a port, 2147483648 for a vBucket index and
  // 9223372036854775808 for rev. The paths in the expected messages carry array indexes, so a
  // fault in the second node must be reported as nodesExt[1].
  for (const Case& c : std::vector<Case>{
           {R"({"nodesExt": [{"services": {"kv": 65536}}]})", "nodesExt[0].services.kv"},
           {R"({"nodesExt": [{"services": {"mgmt": -1}}]})", "nodesExt[0].services.mgmt"},
           {R"({"nodesExt": [{"services": {"kv": 11210.5}}]})", "want an integer from 0 to 65535"},
           {R"({"nodesExt": [{}, {"alternateAddresses": {"external": {"ports": {"kv": 70000}}}}]})",
            "nodesExt[1].alternateAddresses.external.ports.kv"},
           {R"({"vBucketServerMap": {"vBucketMap": [[0, 1], [1, 0.5]]}})", "vBucketServerMap.vBucketMap[1][1]"},
           {R"({"vBucketServerMap": {"vBucketMap": [[0, "1"]]}})", "got string"},
           {R"({"vBucketServerMap": {"vBucketMap": [[0, null]]}})", "got null"},
           {R"({"vBucketServerMap": {"vBucketMap": [[0, 2147483648]]}})", "vBucketMap[0][1]"},
           {R"({"nodes": [{"uptime": 1000}]})", "nodes[0].uptime: want an integer in a string, got number 1000"},
           {R"({"nodes": [{"uptime": "soon"}]})", "nodes[0].uptime"},
           {R"({"rev": "5"})", "rev: want an integer"},
           {R"({"rev": 9223372036854775808})", "rev: want an integer"},
           {R"({"name": 5})", "name: want a string, got number 5"},
           {R"({"nodesExt": {}})", "nodesExt: want an array, got object"},
           {R"({"nodesExt": [{"thisNode": "true"}]})", "nodesExt[0].thisNode: want a bool"},
           {R"({"clusterCapabilities": {"qerva": "x"}})", "clusterCapabilities.qerva: want an array"},
           {R"({"rev": 1} {"rev": 2})", "cluster config: invalid character '{' after top-level value"},
           {R"({"rev": 1)", "unexpected end of JSON input"},
           {R"([{"rev": 1}])", "want an object, got array"},
           {"", "unexpected end of JSON input"},
       }) {
    base::Result<std::shared_ptr<const cfgBucket>> b = parseConfig(c.doc, "h");
    ASSERT_FALSE(b) << c.doc;
    EXPECT_NE(b.error().Message().find(c.error), std::string::npos) << c.doc << ": " << b.error().Message();
  }
  // The counterpart to the uptime failures above: null and a negative number in a string are both
  // accepted.
  EXPECT_TRUE(parseConfig(R"({"nodes": [{"uptime": null}, {"uptime": "-3"}]})", "h"));
}

// A map whose counts or indexes the client could not stand by fails the document, naming the
// entry; -1 (no server), lists shorter than the replica count and a map without vBuckets pass.
TEST(ParseConfig, VBucketMapBoundedByItsServersAndLists) {
  // Doubled braces are fmt's escape for literal ones; the single {} takes the row's map. The
  // server list is fixed at two entries, so valid server indexes are 0 and 1.
  auto doc = [](std::string_view map) {
    return fmt::format(R"({{"vBucketServerMap": {{"serverList": ["a:11210", "b:11210"], {}}}}})", map);
  };
  struct Case {
    std::string_view map;
    std::string_view error;  // empty: accepted
  };
  // The replica bound follows the longest vBucket list, not the shortest: with [[0, 1], [1]] the
  // longest has 2 entries, so numReplicas 2 passes, while 3 against [[0, 1], [1, 0]] fails. With
  // an empty map there is no length to compare, so 3 passes and only a negative count is refused.
  for (const Case& c : std::vector<Case>{
           {R"("numReplicas": 1, "vBucketMap": [[0, 1], [1, -1]])", ""},
           {R"("numReplicas": 1, "vBucketMap": [[0, 1], [1]])", ""},
           {R"("numReplicas": 0, "vBucketMap": [[0], [-2]])", ""},
           {R"("numReplicas": 3, "vBucketMap": [])", ""},
           {R"("numReplicas": 0, "vBucketMap": [[2147483647, 0], [0, 2147483647]])",
            "cluster config: vBucketServerMap.vBucketMap[0][0]: want -1 or a server index below the 2 of serverList, "
            "got number 2147483647"},
           {R"("numReplicas": 1, "vBucketMap": [[0, 1], [1, 2]])", "vBucketServerMap.vBucketMap[1][1]: want -1 or"},
           {R"("numReplicas": 2, "vBucketMap": [[0, 1], [1]])", ""},
           {R"("numReplicas": 3, "vBucketMap": [[0, 1], [1, 0]])",
            "cluster config: vBucketServerMap.numReplicas: want a count from 0 to 2, the longest vBucket list's "
            "length, got number 3"},
           {R"("numReplicas": 2147483647, "vBucketMap": [[0, 1]])", "numReplicas: want a count from 0 to 2"},
           {R"("numReplicas": -1, "vBucketMap": [[0, 1]])", "numReplicas: want a count from 0 to 2"},
           {R"("numReplicas": -1, "vBucketMap": [])", "numReplicas: want a count from 0, got number -1"},
       }) {
    base::Result<std::shared_ptr<const cfgBucket>> b = parseConfig(doc(c.map), "h");
    if (c.error.empty()) {
      EXPECT_TRUE(b) << c.map << ": " << b.error().Message();
      continue;
    }
    ASSERT_FALSE(b) << c.map;
    EXPECT_NE(b.error().Message().find(c.error), std::string::npos) << c.map << ": " << b.error().Message();
  }
  // Without a server list every server index is out of reach.
  EXPECT_FALSE(parseConfig(R"({"vBucketServerMap": {"vBucketMap": [[0]]}})", "h"));
}

// Damaged documents never crash the decoder or the route builder, and every failure names what
// went wrong.
TEST(ParseConfig, SurvivesMutations) {
  std::vector<std::string> seeds;
  for (const char* name :
       {"bucket_three_nodes.json", "cluster_level.json", "legacy_vbucket.json", "legacy_memcached.json"})
    seeds.push_back(ReadTestdata(name));

  // Returns whether the document parsed, leaving it to the caller to decide if that was required.
  // A failure must at least carry a message.
  auto exercise = [](const std::string& doc) {
    base::Result<std::shared_ptr<const cfgBucket>> b = parseConfig(doc, "[::1]");
    if (!b) {
      EXPECT_FALSE(b.error().Message().empty());
      return false;
    }
    // What still parses is built for both TLS settings and both networks. The results are dropped
    // because reaching the end without a crash is the check.
    for (bool ssl : {false, true})
      for (const char* network : {"default", "external"}) {
        auto rc = BuildRouteConfig(*b, ssl, network, false, localLoopbackAddress{"127.0.0.1", "10.0.0.1:8091"});
        (void)rc->IsValid();
        (void)rc->DebugString();
      }
    return true;
  };

  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(20261227);
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(exercise(seed));
    // Every cut short of the closing brace leaves an unfinished object.
    const std::size_t end = seed.rfind('}');
    for (std::size_t n = 0; n < end; ++n) EXPECT_FALSE(exercise(seed.substr(0, n))) << n;
    for (int i = 0; i < 3000; ++i) {
      std::string doc = seed;
      // Changes one to three bytes, possibly the same one twice. The result of exercise is not
      // checked afterwards, since a changed byte inside a string can leave the document valid.
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips)
        doc[rng() % doc.size()] = static_cast<char>(rng() % 256);
      exercise(doc);
    }
  }

  // Nesting 200000 levels deep would exhaust the stack of a decoder that recursed without a limit.
  // The documents are also never closed, so they have to fail in any case.
  for (const std::string& open : {std::string("["), std::string("{\"nodesExt\":["), std::string("{\"a\":")}) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += open;
    EXPECT_FALSE(exercise(deep));
  }
  // Unlike the inputs above, this one is balanced: 5000 arrays open and close where "ports"
  // belongs, and the tail closes the outer levels. It must be refused for its depth or for the
  // array's type, not for a missing bracket.
  std::string nested = "{\"nodesExt\":[{\"alternateAddresses\":{\"external\":{\"ports\":";
  for (int i = 0; i < 5000; ++i) nested += "[";
  for (int i = 0; i < 5000; ++i) nested += "]";
  EXPECT_FALSE(exercise(nested + "}}}]}"));
}

// The block keeps the raw text, spacing included, and leaves "$HOST" in place, so the host can
// still be replaced as text when the bytes are parsed.
TEST(ConfigStreamBlock, KeepsTheValueAsItStands) {
  configStreamBlock block;
  ASSERT_TRUE(base::Unmarshal(R"({"rev": 1, "name": "$HOST"})", block));
  EXPECT_EQ(block.Bytes, R"({"rev": 1, "name": "$HOST"})");
}

}  // namespace
}  // namespace quillon
