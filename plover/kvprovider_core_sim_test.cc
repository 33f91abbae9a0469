// The core provider's document operations end to end: Connect, Bucket and a collection handle
// over the real core client against the simulated cluster, in the default and in a named
// collection, checked against the packets the simulator recorded; then observe-based durability
// over three nodes with two replicas, the replicas' observe answers lagging behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kvprovider_core.h"
#include "plover/logging_test_util.h"
#include "plover/sim_connect_test_util.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kSet = 0x01, kAdd = 0x02, kReplace = 0x03, kDelete = 0x04, kIncrement = 0x05, kDecrement = 0x06;
constexpr int kAppend = 0x0e, kPrepend = 0x0f, kTouch = 0x1c, kGat = 0x1d, kGetl = 0x94, kUnlock = 0x95;
constexpr int kGetMeta = 0xa0, kObserveSeqNo = 0x91, kGet = 0x00;

template <std::size_t Nodes>
class kvCoreSim : public quillon::testutil::kvSimSuite<Nodes> {
 protected:
  using Suite = quillon::testutil::kvSimSuite<Nodes>;

  void AddBucket(json bucket) {
    Suite::Post("/_sim/buckets/add", bucket);
    Suite::Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    const json scopes = {{"scopes",
                          {{{"name", "_default"}, {"collections", {{{"name", "_default"}}}}},
                           {{"name", "app"}, {"collections", {{{"name", "users"}}}}}}}};
    auto r = Suite::sim_->Send("PUT", "/pools/default/buckets/b/scopes", scopes);
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  std::unique_ptr<Cluster> Open(ClusterOptions opts = {}) {
    opts.Username = "alice";
    opts.Password = "pw";
    auto cluster = Connect("orvelle://127.0.0.1:" + std::to_string(Suite::KvPort()), opts);
    EXPECT_TRUE(cluster) << cluster.error().Message();
    if (!cluster) return nullptr;
    base::Error err = (*cluster)->Bucket("b")->WaitUntilReady(30s);
    EXPECT_FALSE(err) << err.Message();
    return std::move(*cluster);
  }
  // The recorded requests of this opcode and key, in arrival order.
  static std::vector<json> Packets(int opcode, const std::string& key = "") {
    std::vector<json> out;
    for (const json& c : Suite::sim_->Control("GET", "/_sim/kv/record"))
      for (const json& p : c["packets"])
        if (p["opcode"] == opcode && (key.empty() || p["key"] == key)) out.push_back(p);
    return out;
  }
  static json Last(int opcode, const std::string& key) {
    auto all = Packets(opcode, key);
    EXPECT_FALSE(all.empty()) << "no request " << opcode << " for " << key;
    return all.empty() ? json() : all.back();
  }
  // The frame's data of that type, or "<none>".
  static std::string Frame(const json& p, int type) {
    for (const json& f : p["frames"])
      if (f["type"] == type) return f["hex"];
    return "<none>";
  }
};

class KvCoreSimTest : public kvCoreSim<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    AddBucket({{"name", "b"}});
  }
};

std::string contentOf(const base::Result<GetResult>& r) {
  if (!r) return "error: " + r.error().Message();
  base::RawMessage raw;
  base::Error err = r->Content(raw);
  return err ? "error: " + err.Message() : raw.bytes;
}

TEST_F(KvCoreSimTest, DocumentOperationsInTheDefaultAndANamedCollection) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  auto bucket = cluster->Bucket("b");
  for (const Collection& c : {bucket->DefaultCollection(), bucket->Scope("app").Collection("users")}) {
    SCOPED_TRACE(c.scopeName + "." + c.collectionName);
    UpsertOptions up;
    up.Expiry = 10s;
    auto upserted = c.Upsert("doc", base::RawMessage{"{\"a\":1}"}, &up);
    ASSERT_TRUE(upserted.has_value()) << upserted.error().Message();
    ASSERT_TRUE(upserted->MutationToken().has_value());
    EXPECT_EQ(upserted->MutationToken()->BucketName, "b");
    json set = Last(kSet, "doc");
    EXPECT_EQ(set["extras_hex"], "020000000000000a") << "JSON flags, 10 s";
    EXPECT_EQ(set["datatype"], 0) << "the SDK never sets a datatype";
    EXPECT_EQ(Frame(set, 1), "<none>");
    const json collectionID = set["collection"];

    EXPECT_EQ(contentOf(c.Get("doc")), "{\"a\":1}");
    EXPECT_TRUE(base::Is(c.Insert("doc", 1).error(), ErrDocumentExists));
    auto inserted = c.Insert("fresh", 2);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
    EXPECT_EQ(Last(kAdd, "fresh")["collection"], collectionID);

    ReplaceOptions rep;
    rep.Cas = upserted->Cas();
    rep.PreserveExpiry = true;
    rep.DurabilityLevel = DurabilityLevelMajority;
    auto replaced = c.Replace("doc", base::RawMessage{"{\"a\":2}"}, &rep);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
    json replace = Last(kReplace, "doc");
    EXPECT_EQ(Frame(replace, 5), "") << "preserve expiry";
    EXPECT_EQ(Frame(replace, 1), "0108ca") << "majority, 0.9 of 2.5 s = 2250 ms";
    EXPECT_EQ(replace["cas"], upserted->Cas());

    auto touched = c.GetAndTouch("doc", 20s);
    EXPECT_EQ(contentOf(touched), "{\"a\":2}");
    EXPECT_EQ(Last(kGat, "doc")["extras_hex"], "00000014");
    auto locked = c.GetAndLock("doc", 1900ms);
    ASSERT_TRUE(locked.has_value()) << locked.error().Message();
    EXPECT_EQ(Last(kGetl, "doc")["extras_hex"], "00000001") << "whole seconds, truncated";
    EXPECT_FALSE(c.Unlock("doc", locked->Cas()));
    EXPECT_EQ(Last(kUnlock, "doc")["cas"], locked->Cas());
    ASSERT_TRUE(c.Touch("doc", 30s).has_value());
    EXPECT_EQ(Last(kTouch, "doc")["extras_hex"], "0000001e");

    auto exists = c.Exists("doc");
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(exists->Exists());
    EXPECT_NE(exists->Cas(), 0u);
    auto removed = c.Remove("doc");
    ASSERT_TRUE(removed.has_value()) << removed.error().Message();
    EXPECT_EQ(Last(kDelete, "doc")["collection"], collectionID);
    auto gone = c.Exists("doc");
    ASSERT_TRUE(gone.has_value()) << gone.error().Message();
    EXPECT_FALSE(gone->Exists());
    EXPECT_EQ(gone->Cas(), removed->Cas()) << "a deletion keeps its CAS";
    auto never = c.Exists("never");
    ASSERT_TRUE(never.has_value()) << never.error().Message();
    EXPECT_FALSE(never->Exists());
    EXPECT_EQ(never->Cas(), 0u);
    EXPECT_EQ(Last(kGetMeta, "never")["opcode"], kGetMeta);
    EXPECT_TRUE(base::Is(c.Get("doc").error(), ErrDocumentNotFound));

    // Binary and counters.
    BinaryCollection bin = c.Binary();
    ASSERT_TRUE(c.Upsert("bytes", base::RawMessage{"\"m\""}).has_value());
    ASSERT_TRUE(bin.Append("bytes", {'z'}).has_value());
    ASSERT_TRUE(bin.Prepend("bytes", {'a'}).has_value());
    EXPECT_EQ(Last(kAppend, "bytes")["value_len"], 1);
    EXPECT_EQ(Last(kPrepend, "bytes")["collection"], collectionID);
    auto adjoined = c.Get("bytes");
    ASSERT_TRUE(adjoined.has_value());
    EXPECT_EQ(adjoined->contents, "a\"m\"z") << "the bytes as given, no transcoder";
    auto missing = bin.Append("nobody", {'z'});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::Is(missing.error(), ErrDocumentNotFound)) << missing.error().Message();
    EXPECT_NE(missing.error().Payload<KeyValueError>(), nullptr) << "the SDK's record";

    IncrementOptions inc;
    inc.Initial = 5;
    inc.Delta = 2;
    EXPECT_EQ(bin.Increment("n", &inc)->Content(), 5u);
    EXPECT_EQ(bin.Increment("n", &inc)->Content(), 7u);
    EXPECT_EQ(Last(kIncrement, "n")["extras_hex"], "0000000000000002" "0000000000000005" "00000000");
    DecrementOptions dec;
    dec.Delta = 1;
    EXPECT_EQ(bin.Decrement("n", &dec)->Content(), 6u);
    EXPECT_EQ(Last(kDecrement, "n")["collection"], collectionID);
    IncrementOptions noInitial;
    noInitial.Initial = -5;
    noInitial.Delta = 1;
    EXPECT_TRUE(base::Is(bin.Increment("none", &noInitial).error(), ErrDocumentNotFound));
    EXPECT_EQ(Last(kIncrement, "none")["extras_hex"].get<std::string>().substr(32), "ffffffff")
        << "a counter without initial value is not created";
    noInitial.Expiry = 10s;
    const std::size_t sent = Packets(kIncrement).size();
    auto refused = bin.Increment("none", &noInitial);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidArgument)) << refused.error().Message();
    EXPECT_EQ(Packets(kIncrement).size(), sent) << "refused by the core client before sending";
    IncrementOptions withCas;
    withCas.Cas = 1;
    EXPECT_TRUE(base::Is(bin.Increment("n", &withCas).error(), ErrInvalidArgument));
  }
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvCoreSimTest, CollectionIDLookupOnlyForANamedCollection) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  auto bucket = cluster->Bucket("b");
  auto provider = bucket->getKvProvider();
  ASSERT_TRUE(provider.has_value());
  auto* kv = dynamic_cast<kvProviderCore*>(provider->get());
  ASSERT_NE(kv, nullptr);
  const std::size_t before = Packets(0xbb).size();
  auto def = kv->getCollectionID(base::Context::Background(), bucket->DefaultCollection(), nullptr, 5s, "");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def, 0u);
  EXPECT_EQ(Packets(0xbb).size(), before);
  auto named = kv->getCollectionID(base::Context::Background(), bucket->Scope("app").Collection("users"), nullptr, 5s, "");
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_NE(*named, 0u);
  EXPECT_FALSE(cluster->Close());
}

// Three nodes; every vBucket active on node 0 with replicas on nodes 1 and 2.
class KvDurabilitySimTest : public kvCoreSim<3> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    json vbmap = json::array();
    for (int i = 0; i < 16; ++i) vbmap.push_back({0, 1, 2});
    AddBucket({{"name", "b"}, {"numVBuckets", 16}, {"vbmap", vbmap}});
  }
};

TEST_F(KvDurabilitySimTest, ImpossibleCountsAreRefusedBeforeAnyPoll) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  UpsertOptions opts;
  opts.ReplicateTo = 3;
  auto got = c.Upsert("k", 1, &opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrDurabilityImpossible)) << got.error().Message();
  ASSERT_NE(resultOfUndurableWrite<MutationResult>(got.error()), nullptr) << "the write happened";
  EXPECT_TRUE(Packets(kObserveSeqNo).empty());
  // Two replicas: three copies may persist.
  opts.ReplicateTo = 0;
  opts.PersistTo = 3;
  auto persisted = c.Upsert("k", 2, &opts);
  EXPECT_TRUE(persisted.has_value()) << persisted.error().Message();
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, ReplicateToOneIsMetByTheActiveCopyWhileTheReplicasLag) {
  Post("/_sim/kv/set", {{"node", 1}, {"current_lag", 1000000}});
  Post("/_sim/kv/set", {{"node", 2}, {"current_lag", 1000000}});
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  UpsertOptions opts;
  opts.ReplicateTo = 1;
  auto got = c.Upsert("k", 1, &opts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(Packets(kObserveSeqNo).empty());
  // The lag is real: the replicas never report the write, so two of them cannot be had.
  opts.ReplicateTo = 2;
  opts.Timeout = 500ms;
  auto lagging = c.Upsert("k", 2, &opts);
  ASSERT_FALSE(lagging.has_value());
  EXPECT_TRUE(base::Is(lagging.error(), ErrAmbiguousTimeout)) << lagging.error().Message();
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, AFailingCopyStopsReportingWhileTheOthersGoOn) {
  Post("/_sim/kv/fault", {{"opcode", kObserveSeqNo}, {"node", 1}, {"count", 1000}, {"status", 0x81}});
  testutil::RecordingLogger log;
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  UpsertOptions opts;
  opts.ReplicateTo = 2;  // the active copy and node 2
  auto got = c.Upsert("k", 1, &opts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  bool logged = false;
  for (const std::string& line : log.Texts(LogDebug)) logged = logged || line.starts_with("ObserveOnce failed unexpected: ");
  EXPECT_TRUE(logged);
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, NeverPersistedEndsAtTheDeadlineWithEveryPollEnded) {
  Post("/_sim/kv/set", {{"persist_lag", 1000000}});
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  UpsertOptions opts;
  opts.PersistTo = 1;
  opts.Timeout = 800ms;
  auto got = c.Upsert("k", 1, &opts);
  const double returned = static_cast<double>(base::Time::Now().UnixNano()) / 1e9;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrAmbiguousTimeout)) << got.error().Message();
  const auto polls = Packets(kObserveSeqNo);
  EXPECT_FALSE(polls.empty());
  for (const json& p : polls) EXPECT_LE(p["time"].get<double>(), returned) << "a poll sent after the call returned";
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, ObserveDurabilityWithoutMutationTokensSendsNothing) {
  ClusterOptions o;
  o.IoConfig.DisableMutationTokens = true;
  auto cluster = Open(o);
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  UpsertOptions opts;
  opts.PersistTo = 1;
  EXPECT_EQ(c.Upsert("k", 1, &opts).error().Message(),
            "invalid arguments: cannot use observe based durability without mutation tokens");
  EXPECT_TRUE(Packets(kSet, "k").empty());
  EXPECT_FALSE(cluster->Close());
}

}  // namespace
}  // namespace plover
