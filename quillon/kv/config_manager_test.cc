/*
 * Checks how configManagementComponent picks its network on the first configuration, accepts or
 * drops later ones, tells its watchers and fetches newer documents, and how ConfigSnapshot answers
 * over a route configuration. docText builds a JSON document from docOptions and doc parses it, so
 * a test names just the fields it is about. The fetch tests share a fixture whose manager already
 * holds revision 10 of epoch 2. Its pipelines sit on fake connections and its fetcher answers from
 * a script, so no server is needed and a test can hold a fetch midway to force an overlap.
 */
#include "quillon/kv/config_manager.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quillon/core/errors.h"
#include "quillon/memd/features.h"
#include "quillon/topology/config.h"

namespace quillon {
namespace {

// The defaults give a valid bucket document at revision 1 of epoch 0. groups holds one entry per
// node, so its size is tied to the two nodes that docText writes.
struct docOptions {
  int64_t rev = 1;
  int64_t epoch = 0;
  int vbuckets = 4;
  bool external = true;  // every node has an "external" alternate address
  bool bucket = true;    // false: a cluster-level document
  std::array<std::string, 2> groups{"g1", "g2"};
};

// A two-node document: 10.0.0.1 and 10.0.0.2, key-value 11210, management 8091; externally
// ext1/ext2 on 31210 and 38091. vBucket i is active on node i % 2 with its replica on the other.
std::string docText(const docOptions& o) {
  std::string nodesExt, nodes, servers, vbmap;
  for (int i = 0; i < 2; ++i) {
    const std::string host = "10.0.0." + std::to_string(i + 1);
    // The separators go in front of every entry but the first, because JSON allows no trailing
    // comma.
    if (i > 0) nodesExt += ",", nodes += ",", servers += ",";
    // Only the first node is marked thisNode. SeedNodeModeNeedsThisNode cuts that exact text out
    // again, so a change to its spelling here must be made there too.
    nodesExt += R"({"services":{"kv":11210,"kvSSL":11207,"mgmt":8091,"mgmtSSL":18091},"hostname":")" + host +
                R"(","serverGroup":")" + o.groups[static_cast<std::size_t>(i)] + "\"" +
                (i == 0 ? R"(,"thisNode":true)" : "");
    if (o.external) {
      nodesExt += R"(,"alternateAddresses":{"external":{"hostname":"ext)" + std::to_string(i + 1) +
                  R"(","ports":{"kv":31210,"mgmt":38091}}})";
    }
    nodesExt += "}";
    nodes += R"({"hostname":")" + host + R"(:8091","ports":{"direct":11210}})";
    servers += "\"" + host + ":11210\"";
  }
  // With the default of 4 the map reads [0,1],[1,0],[0,1],[1,0]. Each entry holds indexes into
  // serverList, the active copy first.
  for (int v = 0; v < o.vbuckets; ++v) {
    if (v > 0) vbmap += ",";
    vbmap += v % 2 == 0 ? "[0,1]" : "[1,0]";
  }
  std::string doc = R"({"rev":)" + std::to_string(o.rev) + R"(,"revEpoch":)" + std::to_string(o.epoch) +
                    R"(,"nodesExt":[)" + nodesExt + "]";
  // Without this part the document names no bucket, which is how UpdateTest presents a bucket type
  // other than the stored one.
  if (o.bucket) {
    doc += R"(,"name":"default","uuid":"b-uuid","nodeLocator":"vbucket","nodes":[)" + nodes +
           R"(],"vBucketServerMap":{"hashAlgorithm":"CRC","numReplicas":1,"serverList":[)" + servers +
           R"(],"vBucketMap":[)" + vbmap + "]}";
  }
  return doc + "}";
}

// Text that does not parse marks the test as failed but still yields an empty cfgBucket, so
// callers can pass the result on without a null check.
std::shared_ptr<const cfgBucket> doc(const docOptions& o) {
  base::Result<std::shared_ptr<const cfgBucket>> b = parseConfig(docText(o), "10.0.0.1");
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : std::make_shared<const cfgBucket>();
}

// Fills in the address alone and leaves the server group and canonical address empty.
// FirstConfigurationNetwork relies on such a seed being unequal to the parsed management endpoint.
routeEndpoint seed(std::string address) { return routeEndpoint{.Address = std::move(address)}; }

// Records each configuration it is given; optionally runs a step inside the call.
class recordingWatcher final : public routeConfigWatcher {
 public:
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override {
    {
      // The lock ends before the step runs, so that the step may call Revs() or cause another
      // delivery on the same thread; std::mutex is not recursive.
      std::lock_guard guard(mu);
      revs.push_back(cfg->revID);
    }
    if (during) during();
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads still
  // deliver.
  std::vector<int64_t> Revs() {
    std::lock_guard guard(mu);
    return revs;
  }
  // Not guarded by mu, so set it before the watcher is registered.
  std::function<void()> during;

 private:
  std::mutex mu;
  std::vector<int64_t> revs;
};

TEST(ConfigManager, UpdateTest) {
  struct testCase {
    const char* name;
    docOptions next;
    bool accepted;
  };
  const docOptions current{.rev = 10, .epoch = 2};
  // The epoch decides before the revision: revision 1 of epoch 3 beats 10 of epoch 2, while 50 of
  // epoch 1 loses. Two cases step outside that order: revision 0 is taken within the same epoch,
  // and a change of bucket type is taken even from an older pair. Another vBucket count is refused
  // although 11 is above 10.
  const testCase cases[] = {
      {"same pair", {.rev = 10, .epoch = 2}, false},
      {"older revision", {.rev = 9, .epoch = 2}, false},
      {"newer revision", {.rev = 11, .epoch = 2}, true},
      {"revision 0", {.rev = 0, .epoch = 2}, true},
      {"newer epoch, lower revision", {.rev = 1, .epoch = 3}, true},
      {"older epoch", {.rev = 50, .epoch = 1}, false},
      {"other vBucket count", {.rev = 11, .epoch = 2, .vbuckets = 8}, false},
      {"other bucket type, older", {.rev = 1, .epoch = 1, .bucket = false}, true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    configManagementComponent mgr({.NetworkType = "default"});
    recordingWatcher w;
    ASSERT_TRUE(mgr.onNewConfig(doc(current)));
    // Registered after the first configuration, so it records the outcome of the second alone;
    // adding a watcher does not replay the configuration in use.
    mgr.AddConfigWatcher(&w);
    EXPECT_EQ(mgr.onNewConfig(doc(c.next)), c.accepted);
    EXPECT_EQ(w.Revs(), c.accepted ? std::vector<int64_t>{c.next.rev} : std::vector<int64_t>{});
    EXPECT_EQ(mgr.CurrentRev().revID, c.accepted ? c.next.rev : current.rev);
  }
}

// The seed is not in the document, which makes the manager settle on external by itself.
// ResetConfig takes the revision back to -1, so 3 is accepted after 10, yet the network chosen
// earlier stays: the endpoint in use is ext1 with the external port 31210.
TEST(ConfigManager, ResetAcceptsAnyRevisionWithTheStoredNetwork) {
  configManagementComponent mgr({.SrcMemdAddrs = {seed("192.0.2.9:11210")}});
  ASSERT_TRUE(mgr.onNewConfig(doc({.rev = 10})));
  ASSERT_EQ(mgr.NetworkType(), "external");
  mgr.ResetConfig();
  EXPECT_EQ(mgr.CurrentRev().revID, -1);
  EXPECT_TRUE(mgr.onNewConfig(doc({.rev = 3})));
  EXPECT_EQ(mgr.NetworkType(), "external");
  EXPECT_EQ(mgr.CurrentConfig()->kvServerList.NonSSLEndpoints.at(0).Address, "orvelle://ext1:31210");
}

TEST(ConfigManager, FirstConfigurationNetwork) {
  struct testCase {
    const char* name;
    std::string network;
    std::vector<routeEndpoint> memdSeeds, httpSeeds;
    bool useTLS;
    bool external;
    std::string chosen;  // "" : the document is dropped
  };
  // Key-value seeds match by address, written here without the scheme that built endpoints carry,
  // and under TLS against the kvSSL port 11207. A management seed has to equal the parsed endpoint
  // in full, so the right address without group and canonical address counts as not found. A seed
  // that is not found leads to external if the nodes have alternate addresses, and to default
  // otherwise.
  const testCase cases[] = {
      {"auto, key-value seed found", "auto", {seed("10.0.0.2:11210")}, {}, false, true, "default"},
      {"auto, TLS key-value seed found", "auto", {seed("10.0.0.2:11207")}, {}, true, true, "default"},
      {"empty, management seed equal in every field",
       "",
       {},
       {routeEndpoint{.Address = "http://10.0.0.1:8091", .ServerGroup = "g1", .CanonicalAddress = "http://10.0.0.1:8091"}},
       false,
       true,
       "default"},
      {"management seed differing in one field", "", {}, {seed("http://10.0.0.1:8091")}, false, true, "external"},
      {"seed not found, external", "auto", {seed("192.0.2.9:11210")}, {}, false, true, "external"},
      {"seed not found, no external", "auto", {seed("192.0.2.9:11210")}, {}, false, false, "default"},
      {"explicit external", "external", {seed("10.0.0.1:11210")}, {}, false, true, "external"},
      {"explicit external, no alternate addresses", "external", {}, {}, false, false, ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    configManagementComponent mgr(
        {.UseTLS = c.useTLS, .NetworkType = c.network, .SrcMemdAddrs = c.memdSeeds, .SrcHTTPAddrs = c.httpSeeds});
    EXPECT_EQ(mgr.onNewConfig(doc({.external = c.external})), !c.chosen.empty());
    if (!c.chosen.empty()) {
      EXPECT_EQ(mgr.NetworkType(), c.chosen);
    }
  }
}

// Revision 4 is accepted after 5 was dropped: a dropped document leaves no revision behind to
// compare with, and the next one is tried against the same configured network.
TEST(ConfigManager, DroppedFirstDocumentRetriesItsNetwork) {
  configManagementComponent mgr({.NetworkType = "external"});
  recordingWatcher w;
  mgr.AddConfigWatcher(&w);
  EXPECT_FALSE(mgr.onNewConfig(doc({.rev = 5, .external = false})));
  EXPECT_TRUE(w.Revs().empty());
  EXPECT_TRUE(mgr.onNewConfig(doc({.rev = 4})));
  EXPECT_EQ(mgr.NetworkType(), "external");
  EXPECT_EQ(w.Revs(), std::vector<int64_t>{4});
}

// With SeedNodeAddr set, a document in which no node is marked thisNode is dropped, even as the
// first one.
TEST(ConfigManager, SeedNodeModeNeedsThisNode) {
  configManagementComponent mgr({.SeedNodeAddr = "127.0.0.1", .NetworkType = "default"});
  std::string text = docText({});
  // 16 is the length of the removed text with its leading comma, so the node's object stays valid
  // JSON.
  text.replace(text.find(R"(,"thisNode":true)"), 16, "");
  EXPECT_FALSE(mgr.onNewConfig(*parseConfig(text, "10.0.0.1")));
  EXPECT_TRUE(mgr.onNewConfig(doc({.rev = 2})));
}

// The list starts as a, b, b. During the first delivery a adds late and removes itself, but the
// calls go through a copy of the list, so the order is still a, b, b. One b is then removed, which
// leaves b, late for the second delivery. The step inside a also shows that the new revision is
// stored before the watchers are called.
TEST(ConfigManager, WatchersInOrderOutsideLocksFromACopy) {
  configManagementComponent mgr({.NetworkType = "default"});
  std::vector<std::string> order;
  recordingWatcher a, b, late;
  a.during = [&] {
    order.push_back("a");
    // Would deadlock if a lock of the manager were held during the call.
    EXPECT_GE(mgr.CurrentRev().revID, 1);
    mgr.AddConfigWatcher(&late);
    mgr.RemoveConfigWatcher(&a);
  };
  b.during = [&] { order.push_back("b"); };
  late.during = [&] { order.push_back("late"); };
  mgr.AddConfigWatcher(&a);
  mgr.AddConfigWatcher(&b);
  mgr.AddConfigWatcher(&b);  // no duplicate check: called twice
  ASSERT_TRUE(mgr.onNewConfig(doc({.rev = 1})));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b"}));
  order.clear();
  mgr.RemoveConfigWatcher(&b);  // the first registration only
  ASSERT_TRUE(mgr.onNewConfig(doc({.rev = 2})));
  EXPECT_EQ(order, (std::vector<std::string>{"b", "late"}));
  EXPECT_TRUE(a.Revs() == std::vector<int64_t>{1});
}

// A connection that only answers the feature question, so that a pipeline can claim a feature.
class featureConn final : public memdPipelineConn {
 public:
  explicit featureConn(bool supportsKnownVersion) : knownVersion(supportsKnownVersion) {}
  // Refuses every request: the documents come from fakeFetcher, so nothing has to travel over this
  // connection.
  base::Error SendRequest(const std::shared_ptr<memdQRequest>&) override { return errMemdClientClosed; }
  bool CancelRequest(memdQRequest&, const base::Error&) override { return false; }
  // The signal is closed before the hook fires, so a close handler already finds CloseNotify
  // closed.
  base::Error Close() override {
    notify.Close();
    hook.Fire();
    return {};
  }
  void GracefulClose(const base::Error&) override { (void)Close(); }
  const memdClientSignal& CloseNotify() const override { return notify; }
  void OnClose(std::function<void()> handler) override { hook.Set(std::move(handler)); }
  std::pair<bool, base::Error> HandleFailedRequest(const memdQResponse*, memdQRequest&, const base::Error& err) override {
    return {false, err};
  }
  void UpdateTelemetryAttributes(const std::string&, const std::string&) override {}
  void SetCanonicalAddress(std::string) override {}
  // False for every other feature, so a pipeline's claim rests on the constructor's flag alone.
  bool SupportsFeature(memd::HelloFeature f) const override {
    return knownVersion && f == memd::FeatureClusterMapKnownVersion;
  }

 private:
  const bool knownVersion;
  memdClientSignal notify = memdClientSignal::New();
  memdCloseHook hook;
};

std::shared_ptr<memdPipeline> connectedPipeline(const std::string& host, bool knownVersion) {
  auto p = newPipeline({
      .endpoint = {.Address = "orvelle://" + host + ":11210"},
      .maxClients = 1,
      .maxItems = 8,
      .getClientFn = [knownVersion](const memdClientSignal&) -> base::Result<std::shared_ptr<memdPipelineConn>> {
        return std::make_shared<featureConn>(knownVersion);
      },
  });
  p->StartClients();
  return p;
}

// Answers each fetch from a script, optionally holding it until released.
class fakeFetcher final : public cccpConfigFetcher {
 public:
  // Each call is recorded and announced before it blocks on hold, so WaitCalls can tell that a
  // fetch is under way while it is still held. Waiting on cv releases mu, which lets Release and
  // further calls in.
  base::Result<std::string> GetClusterConfig(const std::shared_ptr<memdPipeline>& pipeline, int64_t revID,
                                             int64_t revEpoch, const memdClientSignal& cancel) override {
    // A closed signal is recognised by a receive that succeeds without a value; a receive that
    // fails means the signal is still open.
    base::Result<std::optional<std::monostate>> got = cancel.TryReceive();
    std::unique_lock guard(mu);
    calls.push_back({pipeline->Address(), revID, revEpoch, got && !got->has_value()});
    cv.notify_all();
    cv.wait(guard, [&] { return !hold; });
    auto it = answers.find(pipeline->Address());
    // An address with no scripted answer counts as a successful fetch that brings no document, not
    // as an error.
    if (it == answers.end()) return std::string();
    return it->second;
  }
  // Waits without a time limit. While hold is set a walk gets no further than its first call, so a
  // count above 1 would need a second walk.
  void WaitCalls(std::size_t n) {
    std::unique_lock guard(mu);
    cv.wait(guard, [&] { return calls.size() >= n; });
  }
  void Release() {
    std::lock_guard guard(mu);
    hold = false;
    // Wakes all waiters, because held fetches and WaitCalls share cv, each with a condition of its
    // own.
    cv.notify_all();
  }
  struct call {
    std::string address;
    int64_t revID, revEpoch;
    bool cancelled;  // the cancel signal was closed
  };
  // Guards hold, answers and calls while threads run. The tests touch these fields without it only
  // before their threads start or after they are joined.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::map<std::string, base::Result<std::string>> answers;  // by pipeline address
  std::vector<call> calls;
};

class ConfigManagerFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr.SetConfigFetcher(&fetcher);
    ASSERT_TRUE(mgr.onNewConfig(doc({.rev = 10, .epoch = 2})));
    for (const auto& p : pipelines) {
      // A walk passes over a node whose feature is not known yet, so without this wait the call
      // counts would vary from run to run. The third pipeline never gains the feature and is left
      // out, or the loop would not end.
      while (!p->SupportsFeature(memd::FeatureClusterMapKnownVersion) && p->Address() != "orvelle://10.0.0.3:11210") {
        std::this_thread::yield();
      }
    }
  }
  void TearDown() override {
    for (const auto& p : pipelines) (void)p->Close();
  }
  pipelineSnapshot snapshot() {
    auto state = std::make_shared<pipelineSnapshotState>();
    state->pipelines = pipelines;
    return pipelineSnapshot(state);
  }
  // Builds the 16 bytes of a change notification: the epoch, then the revision, both big-endian.
  // extras(2, 11) has 2 in byte 7, 11 in byte 15 and zeros elsewhere. The shift works on the
  // unsigned value, so epoch -1 becomes eight bytes of 0xff.
  static std::array<uint8_t, 16> extras(int64_t epoch, int64_t rev) {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 8; ++i) {
      b[static_cast<std::size_t>(7 - i)] = static_cast<uint8_t>(static_cast<uint64_t>(epoch) >> (8 * i));
      b[static_cast<std::size_t>(15 - i)] = static_cast<uint8_t>(static_cast<uint64_t>(rev) >> (8 * i));
    }
    return b;
  }
  std::size_t Calls() {
    std::lock_guard guard(fetcher.mu);
    return fetcher.calls.size();
  }

  configManagementComponent mgr{{.NetworkType = "default"}};
  fakeFetcher fetcher;
  // 10.0.0.3 lacks the known-version feature and is never asked.
  std::vector<std::shared_ptr<memdPipeline>> pipelines{connectedPipeline("10.0.0.1", true),
                                                       connectedPipeline("10.0.0.2", true),
                                                       connectedPipeline("10.0.0.3", false)};
};

TEST_F(ConfigManagerFetch, WalkMovesOnUntilAccepted) {
  fetcher.answers["orvelle://10.0.0.1:11210"] = std::unexpected(base::Error::New("no"));
  fetcher.answers["orvelle://10.0.0.2:11210"] = docText({.rev = 11, .epoch = 2});
  mgr.RefreshConfig(snapshot());
  EXPECT_EQ(mgr.CurrentRev().revID, 11);
  std::set<std::string> asked;
  for (const auto& c : fetcher.calls) {
    asked.insert(c.address);
    EXPECT_EQ(c.revID, 10);
    EXPECT_EQ(c.revEpoch, 2);
  }
  EXPECT_FALSE(asked.contains("orvelle://10.0.0.3:11210"));
  EXPECT_TRUE(asked.contains("orvelle://10.0.0.2:11210"));

  // A stale document and one that does not parse: each capable node once, no change.
  fetcher.calls.clear();
  fetcher.answers["orvelle://10.0.0.1:11210"] = docText({.rev = 5, .epoch = 2});
  fetcher.answers["orvelle://10.0.0.2:11210"] = std::string("{");
  mgr.RefreshConfig(snapshot());
  EXPECT_EQ(fetcher.calls.size(), 2u);
  EXPECT_EQ(mgr.CurrentRev().revID, 11);
}

// A newer document whose vBucket map names servers it does not list is dropped like one that does
// not parse: the configuration in use stays.
TEST_F(ConfigManagerFetch, ANewerDocumentWithAnUnlistedServerIsDropped) {
  std::string hostile = docText({.rev = 12, .epoch = 2});
  // The first match is the entry of vBucket 0. The replacement points its active copy at index
  // 2147483647 of a list of two servers. Revision 12 is above 10, so the comparison of revisions
  // alone would let the document through.
  const std::size_t at = hostile.find("[0,1]");
  ASSERT_NE(at, std::string::npos);
  hostile.replace(at, 5, "[2147483647,0]");
  fetcher.answers["orvelle://10.0.0.1:11210"] = hostile;
  // Both capable nodes serve the same text, so the walk finds nothing better: two calls and no
  // change.
  fetcher.answers["orvelle://10.0.0.2:11210"] = hostile;
  mgr.RefreshConfig(snapshot());
  EXPECT_EQ(fetcher.calls.size(), 2u);
  EXPECT_EQ(mgr.CurrentRev().revID, 10);
}

// No answers are scripted, so each refresh asks both capable nodes: calls 0 and 1 come before
// Close, 2 and 3 after it. A refresh after Close still reaches the fetcher, but with a cancel
// signal that is already closed.
TEST_F(ConfigManagerFetch, CloseCancelsFetches) {
  mgr.RefreshConfig(snapshot());
  mgr.Close();
  mgr.RefreshConfig(snapshot());
  ASSERT_EQ(fetcher.calls.size(), 4u);
  EXPECT_FALSE(fetcher.calls[0].cancelled);
  EXPECT_TRUE(fetcher.calls[3].cancelled);
}

// The second refresh runs while the first is held in its first call. If it waited, the test would
// hang, because Release comes only afterwards. The refresh at the end shows that a finished walk
// no longer keeps a new one out: 2 calls and 2 more make 4.
TEST_F(ConfigManagerFetch, RefreshTwiceAtOnceFetchesOnce) {
  fetcher.hold = true;
  std::thread first([&] { mgr.RefreshConfig(snapshot()); });
  fetcher.WaitCalls(1);
  mgr.RefreshConfig(snapshot());  // returns at once: a fetch runs
  fetcher.Release();
  first.join();
  EXPECT_EQ(Calls(), 2u);  // the one walk over the two capable nodes
  mgr.RefreshConfig(snapshot());
  EXPECT_EQ(Calls(), 4u);
}

// Every case is measured against the stored pair, revision 10 of epoch 2, which stays put because
// no answers are scripted. The 15 and 17 byte cases are made from revision 11 of epoch 2, which
// fetches at 16 bytes, so their length alone turns them away.
TEST_F(ConfigManagerFetch, NotificationNeedsANewerRevision) {
  struct testCase {
    const char* name;
    std::vector<uint8_t> extras;
    bool fetches;
  };
  auto e = [](int64_t epoch, int64_t rev) {
    auto b = extras(epoch, rev);
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  std::vector<uint8_t> tooLong = e(2, 11), tooShort = e(2, 11);
  tooLong.push_back(0);
  tooShort.pop_back();
  const testCase cases[] = {
      {"current revision", e(2, 10), false},
      {"older revision", e(2, 9), false},
      {"older epoch", e(1, 99), false},
      {"newer revision", e(2, 11), true},
      {"revision 0", e(2, 0), true},
      {"newer epoch", e(3, 1), true},
      {"negative epoch", e(-1, 99), false},
      {"15 bytes", tooShort, false},
      {"17 bytes", tooLong, false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    fetcher.calls.clear();
    mgr.OnNewConfigChangeNotifBrief(snapshot(), c.extras);
    EXPECT_EQ(!fetcher.calls.empty(), c.fetches);
  }
}

// Revision 5 of epoch 5 is newer than the stored revision 1 of epoch 0, so only the lack of a
// fetcher keeps the manager from asking.
TEST_F(ConfigManagerFetch, NotificationWithoutFetcherDoesNothing) {
  configManagementComponent bare({.NetworkType = "default"});
  ASSERT_TRUE(bare.onNewConfig(doc({.rev = 1})));
  bare.OnNewConfigChangeNotifBrief(snapshot(), extras(5, 5));
  bare.RefreshConfig(snapshot());
  EXPECT_EQ(Calls(), 0u);
}

TEST_F(ConfigManagerFetch, NotificationWaitsForARunningFetch) {
  for (const bool runningBringsIt : {true, false}) {
    SCOPED_TRACE(runningBringsIt ? "the running fetch brings it" : "the running fetch brings nothing");
    // In the first round this is 11, which both nodes then serve. The second round starts from the
    // accepted 11, so it announces 12, which no node has.
    const int64_t next = mgr.CurrentRev().revID + 1;
    fetcher.calls.clear();
    fetcher.answers.clear();
    if (runningBringsIt) {
      for (const char* a : {"orvelle://10.0.0.1:11210", "orvelle://10.0.0.2:11210"}) {
        fetcher.answers[a] = docText({.rev = next, .epoch = 2});
      }
    }
    fetcher.hold = true;
    std::thread refresh([&] { mgr.RefreshConfig(snapshot()); });
    fetcher.WaitCalls(1);
    std::thread notif([&] { mgr.OnNewConfigChangeNotifBrief(snapshot(), extras(2, next)); });
    {
      // A waiting notification cannot be seen; one that did not wait shows as a second call.
      std::unique_lock guard(fetcher.mu);
      // The counts below also hold if the notification thread starts late. The 50 ms only give a
      // notification that does not wait the time to show itself.
      fetcher.cv.wait_for(guard, std::chrono::milliseconds(50), [&] { return fetcher.calls.size() > 1; });
    }
    fetcher.Release();
    refresh.join();
    notif.join();
    // Brought: one call by the refresh. Not brought: two by the refresh, two by the notification,
    // which asked with the revision it re-read.
    EXPECT_EQ(Calls(), runningBringsIt ? 1u : 4u);
    if (!runningBringsIt) {
      EXPECT_EQ(fetcher.calls.back().revID, next - 1);
    }
  }
}

// Four threads deliver revisions 11 to 110, each a block of 25 (thread 0 has 11 to 35), while two
// more fetch 500. As 500 is above all the others, it is the final revision whatever the order in
// which the threads run.
TEST_F(ConfigManagerFetch, ConcurrentDeliveries) {
  recordingWatcher w;
  mgr.AddConfigWatcher(&w);
  for (const char* a : {"orvelle://10.0.0.1:11210", "orvelle://10.0.0.2:11210"}) {
    fetcher.answers[a] = docText({.rev = 500, .epoch = 2});
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // A delivery overtaken by a higher revision returns false, so the number accepted depends
        // on timing; its match with the watcher's count does not.
        if (mgr.onNewConfig(doc({.rev = 11 + t * 25 + i, .epoch = 2}))) accepted.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) mgr.RefreshConfig(snapshot());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) mgr.OnNewConfigChangeNotifBrief(snapshot(), extras(2, 500));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mgr.CurrentRev().revID, 500);
  const std::vector<int64_t> seen = w.Revs();
  // Every acceptance reaches the watcher once; the fetched 500 is accepted exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 500), 1);
  // accepted counts the direct deliveries only; the one added is the 500 that came through a
  // fetch.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(accepted.load()) + 1);
}

// ---- ConfigSnapshot

struct snapshotFixture {
  // These pipelines are never started and only lend their server groups. Their order has to follow
  // the nodes of the configuration: g1 for node 0, g2 for node 1.
  explicit snapshotFixture(std::shared_ptr<const routeConfig> c) : cfg(std::move(c)) {
    for (const char* g : {"g1", "g2"}) {
      pipelines.push_back(newPipeline({.endpoint = {.Address = "x", .ServerGroup = g}, .maxClients = 1, .maxItems = 1}));
    }
  }
  ConfigSnapshot Snapshot() const { return ConfigSnapshot(cfg, *cfg, pipelines); }
  std::shared_ptr<const routeConfig> cfg;
  std::vector<std::shared_ptr<memdPipeline>> pipelines;
};

TEST(ConfigSnapshot, ByServerGroup) {
  snapshotFixture f(BuildRouteConfig(doc({}), false, "default", true, std::nullopt));
  ConfigSnapshot s = f.Snapshot();
  EXPECT_EQ(s.NumServers(), 2);
  EXPECT_EQ(*s.NumVbuckets(), 4);
  EXPECT_EQ(*s.NumReplicas(), 1);
  // Find a key whose active copy is on node 0 (group g1) and one on node 1.
  for (const int active : {0, 1}) {
    std::string key;
    // Ends at the first key whose vBucket is active on the wanted node: even vBuckets are active
    // on node 0, odd ones on node 1.
    for (int i = 0;; ++i) {
      key = "k" + std::to_string(i);
      if (*s.KeyToServer(key, 0) == active) break;
    }
    SCOPED_TRACE(key);
    auto groups = s.KeyToServersByServerGroup(key);
    ASSERT_TRUE(groups);
    // The numbers are copy indexes, 0 for the active copy and 1 for the replica, not node indexes.
    // For a key active on node 1, group g1 (node 0) holds the replica and so lists 1, while g2
    // lists 0.
    const std::map<std::string, std::vector<int>> want =
        active == 0 ? std::map<std::string, std::vector<int>>{{"g1", {0}}, {"g2", {1}}}
                    : std::map<std::string, std::vector<int>>{{"g1", {1}}, {"g2", {0}}};
    EXPECT_EQ(*groups, want);
  }
}

// A configuration without a vBucket map. KeyToServer answers with an internal error, where the
// other three lookups report an unsupported operation.
TEST(ConfigSnapshot, WithoutAMap) {
  auto empty = std::make_shared<routeConfig>();
  empty->revID = -1;
  snapshotFixture f(empty);
  ConfigSnapshot s = f.Snapshot();
  EXPECT_EQ(s.RevID(), -1);
  EXPECT_TRUE(base::Is(s.KeyToServer("k", 0).error(), ErrCliInternalError));
  EXPECT_TRUE(base::Is(s.NumVbuckets().error(), ErrUnsupportedOperation));
  EXPECT_TRUE(base::Is(s.KeyToServersByServerGroup("k").error(), ErrUnsupportedOperation));
  EXPECT_TRUE(base::Is(s.VbucketsOnServer(0).error(), ErrUnsupportedOperation));
}

}  // namespace
}  // namespace quillon
