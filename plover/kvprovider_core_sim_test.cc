// The core provider's document operations end to end: Connect, Bucket and a collection handle
// over the real core client against the simulated cluster, in the default and in a named
// collection, checked against the packets the simulator recorded; then observe-based durability
// over three nodes with two replicas, the replicas' observe answers lagging behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kv_specs.h"
#include "plover/kvprovider_core.h"
#include "plover/logging_test_util.h"
#include "plover/sim_connect_test_util.h"
#include "plover/tracing.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// These values are matched against the "opcode" field of the simulator's recorded packets, so a
// wrong one makes Packets find nothing. A check that expects no packets would then pass for the
// wrong reason.
constexpr int kOpSet = 0x01, kOpAdd = 0x02, kOpReplace = 0x03, kOpDelete = 0x04, kOpIncrement = 0x05, kOpDecrement = 0x06;
constexpr int kAppend = 0x0e, kPrepend = 0x0f, kTouch = 0x1c, kGat = 0x1d, kGetl = 0x94, kUnlock = 0x95;
constexpr int kGetMeta = 0xa0, kObserveSeqNo = 0x91, kGet = 0x00;

// The base depends on Nodes, so unqualified lookup does not find its members from inside this
// template; they are reached through the Suite alias. The fixtures built on it create the bucket
// in SetUp, then each test calls Open, runs operations and compares results with what Packets
// reads back.
template <std::size_t Nodes>
class kvCoreSim : public quillon::testutil::kvSimSuite<Nodes> {
 protected:
  using Suite = quillon::testutil::kvSimSuite<Nodes>;

  // Must run before Open: it creates the user and password that Open logs in with and the
  // app.users collection that the named-collection tests use. The manifest request is addressed to
  // bucket b, so the bucket passed in has to carry that name.
  void AddBucket(json bucket) {
    Suite::Post("/_sim/buckets/add", bucket);
    Suite::Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    // The brace depth matters to the JSON library. A list of pairs that start with a string
    // becomes an object, so each list of one collection needs another layer of braces to come out
    // as an array holding that object.
    const json scopes = {{"scopes",
                          {{{"name", "_default"}, {"collections", {{{"name", "_default"}}}}},
                           {{"name", "app"}, {"collections", {{{"name", "users"}}}}}}}};
    // A failed assertion here only returns from AddBucket, but it counts as a fatal failure during
    // SetUp, and gtest then does not run the test body.
    auto r = Suite::sim_->Send("PUT", "/pools/default/buckets/b/scopes", scopes);
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  // Gives null when Connect fails, so callers assert on the pointer before using it. The options
  // are taken by value and their credentials overwritten, which leaves a caller free to set only
  // what its test is about.
  std::unique_ptr<Cluster> Open(ClusterOptions opts = {}) {
    opts.Username = "alice";
    opts.Password = "pw";
    auto cluster = Connect("orvelle://127.0.0.1:" + std::to_string(Suite::KvPort()), opts);
    // The message after << is evaluated only when the expectation fails, so error() is not read
    // from a result that holds a cluster.
    EXPECT_TRUE(cluster) << cluster.error().Message();
    if (!cluster) return nullptr;
    base::Error err = (*cluster)->Bucket("b")->WaitUntilReady(30s);
    // Not fatal: a bucket that is not ready in time marks the test as failed, but the cluster is
    // still returned and the test goes on.
    EXPECT_FALSE(err) << err.Message();
    return std::move(*cluster);
  }
  // The recorded requests of this opcode and key, in arrival order.
  static std::vector<json> Packets(int opcode, const std::string& key = "") {
    std::vector<json> out;
    // The record is fetched anew on each call and is grouped by connection. Packets of one
    // connection keep their order, while packets of different connections come one group after the
    // other.
    for (const json& c : Suite::sim_->Control("GET", "/_sim/kv/record"))
      for (const json& p : c["packets"])
        if (p["opcode"] == opcode && (key.empty() || p["key"] == key)) out.push_back(p);
    return out;
  }
  // Without a match this records a failure and returns a JSON null. A field compared directly on
  // it then differs from the expected value, so the test continues to its next check.
  static json Last(int opcode, const std::string& key) {
    auto all = Packets(opcode, key);
    EXPECT_FALSE(all.empty()) << "no request " << opcode << " for " << key;
    return all.empty() ? json() : all.back();
  }
  // The frame's data of that type, or "<none>".
  static std::string Frame(const json& p, int type) {
    // The first frame of the type wins. The marker for an absent frame is not valid hex, so it
    // cannot be confused with the data of a frame that is present.
    for (const json& f : p["frames"])
      if (f["type"] == type) return f["hex"];
    return "<none>";
  }
};

class KvCoreSimTest : public kvCoreSim<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check
    // AddBucket would go on to use a simulator that may not have started.
    if (HasFatalFailure()) return;
    AddBucket({{"name", "b"}});
  }
};

// Folds every failure into the returned text, so one comparison with the expected JSON covers the
// read and the decoding, and a mismatch prints the error. Reading into a RawMessage keeps the
// stored bytes without parsing them.
std::string contentOf(const base::Result<GetResult>& r) {
  if (!r) return "error: " + r.error().Message();
  base::RawMessage raw;
  base::Error err = r->Content(raw);
  return err ? "error: " + err.Message() : raw.bytes;
}

// The whole sequence runs once per collection with the same keys, while the record keeps growing.
// Last picks the newest request for a key whatever its collection, so each packet check has to
// follow its operation before another one with the same opcode and key is sent.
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
    json set = Last(kOpSet, "doc");
    EXPECT_EQ(set["extras_hex"], "020000000000000a") << "JSON flags, 10 s";
    EXPECT_EQ(set["datatype"], 0) << "the SDK never sets a datatype";
    EXPECT_EQ(Frame(set, 1), "<none>");
    // Taken from the first write of the pass and compared with later requests, which shows that
    // they all went to one collection without fixing the number the simulator gives app.users.
    const json collectionID = set["collection"];

    EXPECT_EQ(contentOf(c.Get("doc")), "{\"a\":1}");
    EXPECT_TRUE(base::Is(c.Insert("doc", 1).error(), ErrDocumentExists));
    auto inserted = c.Insert("fresh", 2);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
    EXPECT_EQ(Last(kOpAdd, "fresh")["collection"], collectionID);

    ReplaceOptions rep;
    // The read and the refused insert in between did not change the document, so the CAS of the
    // upsert still matches here.
    rep.Cas = upserted->Cas();
    rep.PreserveExpiry = true;
    rep.DurabilityLevel = DurabilityLevelMajority;
    auto replaced = c.Replace("doc", base::RawMessage{"{\"a\":2}"}, &rep);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
    json replace = Last(kOpReplace, "doc");
    EXPECT_EQ(Frame(replace, 5), "") << "preserve expiry";
    // The frame is one byte of level, 01, then two bytes of timeout in milliseconds: 0x08ca is 8 *
    // 256 + 202 = 2250.
    EXPECT_EQ(Frame(replace, 1), "0108ca") << "majority, 0.9 of 2.5 s = 2250 ms";
    EXPECT_EQ(replace["cas"], upserted->Cas());

    auto touched = c.GetAndTouch("doc", 20s);
    EXPECT_EQ(contentOf(touched), "{\"a\":2}");
    // The expiry travels as four big-endian bytes of seconds: 0x14 is 20, and the 30 s of the
    // later Touch is 0x1e.
    EXPECT_EQ(Last(kGat, "doc")["extras_hex"], "00000014");
    // 1900 ms is chosen to tell truncation from rounding: the request must carry 1 second, where
    // rounding would give 2.
    auto locked = c.GetAndLock("doc", 1900ms);
    ASSERT_TRUE(locked.has_value()) << locked.error().Message();
    EXPECT_EQ(Last(kGetl, "doc")["extras_hex"], "00000001") << "whole seconds, truncated";
    // A base::Error is true when it holds an error, so EXPECT_FALSE is the success check for calls
    // that return only an error. The CAS must be the one the lock returned, since the lock gave
    // the document a new one to unlock with.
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
    EXPECT_EQ(Last(kOpDelete, "doc")["collection"], collectionID);
    // A missing document is an answer of Exists and not an error. The deleted key still reports
    // the CAS of its removal, whereas a key that never existed reports 0.
    auto gone = c.Exists("doc");
    ASSERT_TRUE(gone.has_value()) << gone.error().Message();
    EXPECT_FALSE(gone->Exists());
    EXPECT_EQ(gone->Cas(), removed->Cas()) << "a deletion keeps its CAS";
    auto never = c.Exists("never");
    ASSERT_TRUE(never.has_value()) << never.error().Message();
    EXPECT_FALSE(never->Exists());
    EXPECT_EQ(never->Cas(), 0u);
    // The value compared is the opcode searched for, so what this really checks is that a matching
    // packet was recorded: Exists goes out as a metadata request.
    EXPECT_EQ(Last(kGetMeta, "never")["opcode"], kGetMeta);
    EXPECT_TRUE(base::Is(c.Get("doc").error(), ErrDocumentNotFound));

    // Binary and counters.
    BinaryCollection bin = c.Binary();
    // The stored bytes are the three characters of a quoted m. Adding z behind and a in front
    // leaves text that is no longer JSON, which is why the result is read from contents and not
    // through Content.
    ASSERT_TRUE(c.Upsert("bytes", base::RawMessage{"\"m\""}).has_value());
    ASSERT_TRUE(bin.Append("bytes", {'z'}).has_value());
    ASSERT_TRUE(bin.Prepend("bytes", {'a'}).has_value());
    // Only the added byte is sent; the existing value is not read back and rewritten by the
    // client.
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
    // The first call creates the counter with the initial value 5 and does not add the delta; the
    // second adds 2 and gives 7. The decrement by 1 below then gives 6.
    EXPECT_EQ(bin.Increment("n", &inc)->Content(), 5u);
    EXPECT_EQ(bin.Increment("n", &inc)->Content(), 7u);
    // The literal is split at the field borders: eight bytes of delta, eight of initial value,
    // four of expiry.
    EXPECT_EQ(Last(kOpIncrement, "n")["extras_hex"], "0000000000000002" "0000000000000005" "00000000");
    DecrementOptions dec;
    dec.Delta = 1;
    EXPECT_EQ(bin.Decrement("n", &dec)->Content(), 6u);
    EXPECT_EQ(Last(kOpDecrement, "n")["collection"], collectionID);
    IncrementOptions noInitial;
    // A negative Initial means that no initial value is given, so incrementing a missing counter
    // reports it as not found.
    noInitial.Initial = -5;
    noInitial.Delta = 1;
    EXPECT_TRUE(base::Is(bin.Increment("none", &noInitial).error(), ErrDocumentNotFound));
    // Delta and initial value fill the first 16 bytes, or 32 hex digits, so substr(32) leaves the
    // four expiry bytes.
    EXPECT_EQ(Last(kOpIncrement, "none")["extras_hex"].get<std::string>().substr(32), "ffffffff")
        << "a counter without initial value is not created";
    noInitial.Expiry = 10s;
    // Counts increments of every key so far; an unchanged count after the call shows that the
    // refusal happened before anything was sent.
    const std::size_t sent = Packets(kOpIncrement).size();
    auto refused = bin.Increment("none", &noInitial);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidArgument)) << refused.error().Message();
    EXPECT_EQ(Packets(kOpIncrement).size(), sent) << "refused by the core client before sending";
    // Counter operations accept no CAS, so setting one is an invalid argument even though the
    // counter n exists.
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
  // getCollectionID is called on the concrete provider, while the bucket hands out its interface.
  // The cast also asserts that this bucket is served by the core provider.
  auto* kv = dynamic_cast<kvProviderCore*>(provider->get());
  ASSERT_NE(kv, nullptr);
  // Counts are compared before and after, so requests with this opcode sent while the cluster was
  // opening do not disturb the check. The default collection has the fixed ID 0 and must be
  // answered without a request.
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

constexpr int kGetReplica = 0x83, kLookupInOp = 0xd0;

// Every copy of a stream, in arrival order, until Next gives none.
template <class Stream>
auto drain(Stream& stream) {
  // Each element is the optional that Next returned, so callers reach the copy with ->. The empty
  // one that ends the loop is not stored. Next may block until a copy arrives or the stream ends,
  // and the caller still closes the stream.
  std::vector<decltype(stream.Next())> out;
  for (auto item = stream.Next(); item; item = stream.Next()) out.push_back(std::move(item));
  return out;
}

// Three nodes; every vBucket active on node 0 with replicas on nodes 1 and 2.
class KvDurabilitySimTest : public kvCoreSim<3> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    json vbmap = json::array();
    // One row per vBucket, so the loop count must equal numVBuckets. With each row alike, a key's
    // copies sit on known nodes whichever vBucket it hashes to, and a fault set on node 1 or 2
    // hits a replica.
    for (int i = 0; i < 16; ++i) vbmap.push_back({0, 1, 2});
    AddBucket({{"name", "b"}, {"numVBuckets", 16}, {"vbmap", vbmap}});
  }
};

// The counts are checked against the bucket's two replicas after the write and before the first
// observe. ReplicateTo 3 exceeds 2 and is refused, while PersistTo 3 is met by the active copy and
// both replicas.
TEST_F(KvDurabilitySimTest, ImpossibleCountsAreRefusedBeforeAnyPoll) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  UpsertOptions opts;
  opts.ReplicateTo = 3;
  auto got = c.Upsert("k", 1, &opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrDurabilityImpossible)) << got.error().Message();
  // When the wait fails after the callback has resolved, run wraps the finished result in the
  // error as writtenNotDurable. That is how a caller can still get the mutation's result from a
  // failed call.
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
  // Set before the first write so that neither replica ever catches up with it. Node 0 holds the
  // active copies and is left without lag.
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
  // The second wait cannot succeed, so the short timeout bounds the test. The timeout is ambiguous
  // because the write itself was sent and only its durability is unknown.
  opts.Timeout = 500ms;
  auto lagging = c.Upsert("k", 2, &opts);
  ASSERT_FALSE(lagging.has_value());
  EXPECT_TRUE(base::Is(lagging.error(), ErrAmbiguousTimeout)) << lagging.error().Message();
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, AFailingCopyStopsReportingWhileTheOthersGoOn) {
  // Only observe requests to node 1 are made to fail; the write goes to node 0 and is not
  // affected. With that replica out, the count of 2 can be reached only through the active copy
  // and node 2.
  Post("/_sim/kv/fault", {{"opcode", kObserveSeqNo}, {"node", 1}, {"count", 1000}, {"status", 0x81}});
  // Installed before the cluster is opened, so that the debug line from the failing poll is
  // captured. The test needs that line, since the write succeeds either way and would not show
  // that the fault was hit.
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

// Records when each span starts and ends, in one order across threads.
class spanOrderTracer final : public RequestTracer {
 public:
  // The start is noted before the span is handed out, so it stands in the list ahead of anything
  // done under that span. The return type is qualified because the method's own name hides the
  // type inside this class.
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext&, std::string_view name) override {
    auto s = std::make_shared<span>(this, std::string(name));
    note("start " + s->name);
    return s;
  }
  // Returns a copy made under the lock, so the test can search it while other threads may still be
  // adding events.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  struct span final : plover::RequestSpan {
    span(spanOrderTracer* t, std::string n) : tracer(t), name(std::move(n)) {}
    void AddEvent(std::string_view, base::Time) override {}
    RequestSpanContext Context() override { return {}; }
    void End() override { tracer->note("end " + name); }
    void SetAttribute(std::string_view, SpanAttributeValue) override {}
    // Not owned: the tracer must outlive its spans. The test keeps its own shared pointer,
    // declared ahead of the cluster and so released after it.
    spanOrderTracer* tracer;
    std::string name;
  };
  // Every start and end passes through this one lock, which is what gives events from different
  // threads a single order.
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;  // under mu_
};

TEST_F(KvDurabilitySimTest, NeverPersistedEndsAtTheDeadlineWithEveryPollEnded) {
  // With this lag no node reports the write as persisted within the test, so PersistTo 1 polls
  // until the 800 ms run out.
  Post("/_sim/kv/set", {{"persist_lag", 1000000}});
  auto tracer = std::make_shared<spanOrderTracer>();
  ClusterOptions o;
  o.Tracer = tracer;
  auto cluster = Open(o);
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  UpsertOptions opts;
  opts.PersistTo = 1;
  opts.Timeout = 800ms;
  auto got = c.Upsert("k", 1, &opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrAmbiguousTimeout)) << got.error().Message();
  // A read of every copy after the return marks each node's connection; a connection's packets
  // arrive in the order they were sent, so every poll sent before the mark is in the record now.
  auto marks = c.GetAllReplicas("k");
  ASSERT_TRUE(marks.has_value()) << marks.error().Message();
  // All three reads must have answered, or a node's connection could lack its mark and a late poll
  // to it would go unnoticed.
  EXPECT_EQ(drain(*marks).size(), 3u);
  EXPECT_FALSE(marks->Close());
  int polls = 0;
  for (const json& conn : sim_->Control("GET", "/_sim/kv/record")) {
    // Reset for each connection, because only packets of the same connection have a meaningful
    // order. The active copy is read with kGet and the replicas with kGetReplica, so either one
    // counts as the mark.
    bool marked = false, polled = false;
    for (const json& p : conn["packets"]) {
      if ((p["opcode"] == kGet || p["opcode"] == kGetReplica) && p["key"] == "k") marked = true;
      if (p["opcode"] != kObserveSeqNo) continue;
      ++polls;
      polled = true;
      EXPECT_FALSE(marked) << "a poll sent after the call returned";
    }
    EXPECT_TRUE(marked || !polled) << "a polled connection that the read of every copy did not use";
  }
  // Guards against an empty pass: without a recorded poll the checks in the loop would have tested
  // nothing.
  EXPECT_GT(polls, 0);
  // The call returns as the durability wait's span ends; each poll's span starts before it sends
  // and ends once its answer or its cancellation is in. Every poll, then, started and ended
  // before that end, and no poll started after it: a poll sent between the return and the marks
  // would show here.
  const std::vector<std::string> events = tracer->Events();
  // The search compares whole strings, so "end observe_once" does not match and the iterator lands
  // on the end of the durability wait.
  auto returned = std::find(events.begin(), events.end(), "end observe");
  ASSERT_NE(returned, events.end()) << ::testing::PrintToString(events);
  const auto before = std::count(events.begin(), returned, std::string("start observe_once"));
  // At least as many, not exactly as many: a poll cancelled before it was sent has a span but
  // leaves no packet.
  EXPECT_GE(before, polls) << "a poll that reached a node without a span before the return";
  EXPECT_EQ(std::count(events.begin(), returned, std::string("end observe_once")), before);
  EXPECT_EQ(std::count(returned, events.end(), std::string("start observe_once")), 0);
  EXPECT_EQ(std::count(returned, events.end(), std::string("end observe_once")), 0);
  EXPECT_FALSE(cluster->Close());
}

// Unlike an impossible count, this is refused before the write: the simulator must not have seen
// the set at all.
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
  EXPECT_TRUE(Packets(kOpSet, "k").empty());
  EXPECT_FALSE(cluster->Close());
}


// replicaCopies yields indexes 0 to NumReplicas, here 0, 1 and 2. Index 0 is the active copy, so
// one plain get and two replica reads are expected, each sent once.
TEST_F(KvDurabilitySimTest, GetAllReplicasReadsEveryCopyOnce) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(c.Upsert("k", json{{"a", 1}}).has_value());
  auto stream = c.GetAllReplicas("k");
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  auto copies = drain(*stream);
  ASSERT_EQ(copies.size(), 3u);
  int replicas = 0;
  for (const auto& copy : copies) {
    replicas += copy->IsReplica() ? 1 : 0;
    base::RawMessage raw;
    ASSERT_FALSE(copy->Content(raw));
    EXPECT_EQ(raw.bytes, R"({"a":1})");
  }
  EXPECT_EQ(replicas, 2);
  EXPECT_FALSE(stream->Close());
  EXPECT_EQ(Packets(kGet, "k").size(), 1u);
  EXPECT_EQ(Packets(kGetReplica, "k").size(), 2u);
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, AStoppedNodeLeavesTheOtherCopiesThenNextWaitsForTheTimeout) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(c.Upsert("k", 1).has_value());
  // Stopped only after the write, so that the document exists on the running nodes and just the
  // copy on node 2 fails.
  Post("/_sim/kv/stop", {{"node", 2}});
  GetAllReplicaOptions opts;
  opts.Timeout = 700ms;
  // Taken before the call, since the deadline is computed inside it. The elapsed time must
  // therefore cover the full 700 ms.
  const auto started = std::chrono::steady_clock::now();
  auto stream = c.GetAllReplicas("k", &opts);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ(drain(*stream).size(), 2u);
  // The failed copy keeps the stream open until the closer ends it at the deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - started, opts.Timeout);
  EXPECT_FALSE(stream->Close());
  Post("/_sim/kv/start", {{"node", 2}});
  EXPECT_FALSE(cluster->Close());
}

// With all nodes in group east, replicaCopies finds no entry for west and returns an empty list.
// runReplicas then returns a stream with no reads started, so Next is empty, and anyReplica turns
// that into ErrDocumentUnretrievable with the bucket, scope and collection names filled in.
TEST_F(KvDurabilitySimTest, APreferredServerGroupWithoutCopiesReadsNothing) {
  for (int node = 0; node < 3; ++node) Post("/_sim/kv/set", {{"node", node}, {"serverGroup", "east"}});
  ClusterOptions o;
  o.PreferredServerGroup = "west";
  auto cluster = Open(o);
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(c.Upsert("k", 1).has_value());
  GetAllReplicaOptions all;
  all.ReadPreference = ReadPreferenceSelectedServerGroup;
  auto stream = c.GetAllReplicas("k", &all);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_FALSE(stream->Next().has_value());
  GetAnyReplicaOptions any;
  any.ReadPreference = ReadPreferenceSelectedServerGroup;
  auto got = c.GetAnyReplica("k", &any);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrDocumentUnretrievable)) << got.error().Message();
  const auto* rec = base::As<KeyValueError>(got.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->BucketName, "b");
  EXPECT_EQ(rec->ScopeName, "_default");
  EXPECT_EQ(rec->CollectionName, "_default");
  EXPECT_TRUE(Packets(kGet, "k").empty());
  EXPECT_TRUE(Packets(kGetReplica, "k").empty());
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, GetAnyReplicaReturnsTheFirstCopyAfterTheHeldOnesFinished) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(c.Upsert("k", 1).has_value());
  // Both replica answers are held back, so only the active copy can answer first and the result
  // does not depend on timing. The count of 2 covers one read per replica.
  Post("/_sim/kv/fault", {{"opcode", kGetReplica}, {"key", "k"}, {"count", 2}, {"answers", {{{"status", 0}, {"hold", true}}}}});
  testutil::RecordingLogger log;
  auto got = c.GetAnyReplica("k");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->IsReplica());
  // Both held copies were cancelled and reported before the call returned.
  std::vector<std::string> failed;
  for (const std::string& line : log.Texts(LogDebug))
    if (line.starts_with("Failed to fetch replica from replica ")) failed.push_back(line);
  // anyReplica closes the stream before it returns, which cancels the two reads still in flight.
  // Each reports its cancellation as a failed copy and logs one line.
  EXPECT_EQ(failed.size(), 2u);
  Post("/_sim/kv/release", json::object());
  EXPECT_FALSE(cluster->Close());
}


TEST_F(KvDurabilitySimTest, ReplicaLookupsReadEveryCopyAndTheFirstWins) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(c.Upsert("k", json{{"a", 1}}).has_value());
  const std::vector<LookupInSpec> pathOps = {{quillon::memd::SubDocOpGet, "a", false}};
  auto stream = c.LookupInAllReplicas("k", pathOps);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  auto copies = drain(*stream);
  ASSERT_EQ(copies.size(), 3u);
  int replicas = 0;
  for (const auto& copy : copies) {
    replicas += copy->IsReplica() ? 1 : 0;
    int a = 0;
    EXPECT_FALSE(copy->ContentAt(0, a));
    EXPECT_EQ(a, 1);
  }
  EXPECT_EQ(replicas, 2);
  EXPECT_FALSE(stream->Close());
  // The replicas' lookups carry the replica-read document flag.
  const auto sent = Packets(kLookupInOp, "k");
  ASSERT_EQ(sent.size(), 3u);
  int flagged = 0;
  for (const json& p : sent) {
    // Falls back to a default when the field is absent, so a request recorded without extras
    // counts as unflagged and does not throw.
    const std::string extras = p.value("extras_hex", "");
    flagged += extras == "20" ? 1 : 0;
  }
  EXPECT_EQ(flagged, 2) << json(sent).dump();
  auto any = c.LookupInAnyReplica("k", pathOps);
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_TRUE(any->Exists(0));
  EXPECT_FALSE(cluster->Close());
}

TEST_F(KvDurabilitySimTest, ReplicaLookupsNeedTheBucketsReplicaReads) {
  json caps = json::array();
  for (const char* cap : {"collections", "durableWrite", "rangeScan"}) caps.push_back(cap);
  // Must be set before Open, so that the cluster map the client receives already lacks the
  // replica-read capability. planReplicas checks it after the snapshot arrives and before any copy
  // is chosen, so the call itself fails and no lookup is sent.
  Post("/_sim/kv/set", {{"bucket_capabilities", caps}});
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  Collection c = cluster->Bucket("b")->DefaultCollection();
  const std::vector<LookupInSpec> pathOps = {{quillon::memd::SubDocOpGet, "a", false}};
  auto stream = c.LookupInAllReplicas("k", pathOps);
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(base::Is(stream.error(), ErrFeatureNotAvailable)) << stream.error().Message();
  auto any = c.LookupInAnyReplica("k", pathOps);
  ASSERT_FALSE(any.has_value());
  EXPECT_TRUE(base::Is(any.error(), ErrFeatureNotAvailable)) << any.error().Message();
  EXPECT_TRUE(Packets(kLookupInOp).empty());
  EXPECT_FALSE(cluster->Close());
}


constexpr int kLookupIn = 0xd0, kMutateIn = 0xd1;

// The value length of a lookup request with these paths: 4 bytes of header per path.
std::size_t lookupValueLen(const std::vector<std::string>& paths) {
  // For the paths n and zz this gives (4 + 1) + (4 + 2) = 11. Only total lengths are compared with
  // the recorded request, so two path lists of equal length would look the same.
  std::size_t n = 0;
  for (const auto& p : paths) n += 4 + p.size();
  return n;
}

TEST_F(KvCoreSimTest, SubDocumentOperationsEachOpcodeOnce) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  const Collection c = cluster->Bucket("b")->Scope("app").Collection("users");
  auto up = c.Upsert("sd", base::RawMessage{R"({"a":{"b":[1,2,3]},"n":5,"s":"x"})"});
  ASSERT_TRUE(up.has_value()) << up.error().Message();

  // Results are indexed by the position of their spec. A single missing path does not fail the
  // whole lookup: the get of q puts ErrPathNotFound into its own slot, and the others are still
  // filled.
  auto got = c.LookupIn("sd", {GetSpec("a.b[1]"), ExistsSpec("n"), ExistsSpec("zz"), CountSpec("a.b"),
                               LookupInSpec{quillon::memd::SubDocOpGet, "", false}, GetSpec("q")});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Cas(), up->Cas());
  int second = 0, count = 0;
  EXPECT_FALSE(got->ContentAt(0, second));
  EXPECT_EQ(second, 2);
  EXPECT_TRUE(got->Exists(1));
  EXPECT_FALSE(got->Exists(2));
  EXPECT_FALSE(got->contents[2].err) << "a missing path of an exists lookup is no error";
  EXPECT_FALSE(got->ContentAt(3, count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(got->contents[4].data, R"({"a":{"b":[1,2,3]},"n":5,"s":"x"})");
  EXPECT_EQ(got->contents[4].op, quillon::memd::SubDocOpGet);
  EXPECT_TRUE(base::Is(got->contents[5].err, ErrPathNotFound));
  EXPECT_EQ(Last(kLookupIn, "sd")["value_len"], lookupValueLen({"a.b[1]", "n", "zz", "a.b", "", "q"}));

  // The specs apply in order, which the expected array depends on. From [1,2,3], appending 4 and
  // 5, prepending 0, inserting 7 and 8 at index 1 and adding 9 gives [0,7,8,1,2,3,4,5,9]. The true
  // after the options makes a vector count as several elements instead of one nested array.
  auto mutated = c.MutateIn(
      "sd", {UpsertSpec("u", 1), InsertSpec("i", std::string("v")), ReplaceSpec("s", std::string("y")),
             RemoveSpec("n"), ArrayAppendSpec("a.b", std::vector<int>{4, 5}, {}, true), ArrayPrependSpec("a.b", 0),
             ArrayInsertSpec("a.b[1]", std::vector<int>{7, 8}, {}, true), ArrayAddUniqueSpec("a.b", 9),
             IncrementSpec("cnt", 3), DecrementSpec("cnt", 1), UpsertSpec("x", true, {.CreatePath = true, .IsXattr = true})});
  ASSERT_TRUE(mutated.has_value()) << mutated.error().Message();
  ASSERT_TRUE(mutated->MutationToken().has_value());
  int64_t counted = 0;
  // Slot 9 is the decrement: the increment created cnt with 3 and this one brought it to 2.
  EXPECT_FALSE(mutated->ContentAt(9, counted));
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(contentOf(c.Get("sd")), R"({"a":{"b":[0,7,8,1,2,3,4,5,9]},"s":"y","u":1,"i":"v","cnt":2})");
  // An extended attribute is not part of the document body, so the Get above does not show x and
  // it needs a lookup of its own.
  auto x = c.LookupIn("sd", {GetSpec("x", {.IsXattr = true})});
  ASSERT_TRUE(x.has_value()) << x.error().Message();
  EXPECT_EQ(x->contents[0].data, "true");

  // A stale CAS, then the store semantics.
  MutateInOptions stale;
  // This CAS is from before the successful MutateIn, which gave the document a new one. The
  // mismatch is reported as ErrDocumentExists.
  stale.Cas = up->Cas();
  auto refused = c.MutateIn("sd", {UpsertSpec("u", 2)}, &stale);
  ASSERT_FALSE(refused.has_value());
  const auto* rec = refused.error().Payload<KeyValueError>();
  ASSERT_NE(rec, nullptr) << refused.error().Message();
  EXPECT_EQ(rec->InnerError, ErrDocumentExists);

  MutateInOptions insert;
  // Insert semantics demand that the document does not exist yet: sd is refused and made is
  // created. The default semantics demand the opposite, so the first attempt on absent fails, and
  // only upsert semantics accept either state.
  insert.StoreSemantic = StoreSemanticsInsert;
  EXPECT_TRUE(base::Is(c.MutateIn("sd", {UpsertSpec("u", 2)}, &insert).error(), ErrDocumentExists));
  EXPECT_TRUE(c.MutateIn("made", {UpsertSpec("u", 2)}, &insert).has_value());
  EXPECT_TRUE(base::Is(c.MutateIn("absent", {UpsertSpec("u", 2)}).error(), ErrDocumentNotFound));
  MutateInOptions upsert;
  upsert.StoreSemantic = StoreSemanticsUpsert;
  upsert.Expiry = 1h;
  upsert.PreserveExpiry = true;
  EXPECT_TRUE(c.MutateIn("absent", {UpsertSpec("u", 3)}, &upsert).has_value());
  // One hour is 3600 seconds, 0x0e10, in the first four bytes; the document flag follows as the
  // fifth. The expiry is sent even though PreserveExpiry is set as well.
  EXPECT_EQ(Last(kMutateIn, "absent")["extras_hex"], "00000e1001") << "an hour, then make-document";
  EXPECT_EQ(contentOf(c.Get("absent")), R"({"u":3})");

  // Blank paths: a whole-document replace, then a whole-document removal.
  ASSERT_TRUE(c.MutateIn("made", {ReplaceSpec("", std::map<std::string, int>{{"w", 1}})}).has_value());
  EXPECT_EQ(contentOf(c.Get("made")), R"({"w":1})");
  ASSERT_TRUE(c.MutateIn("made", {RemoveSpec("")}).has_value());
  EXPECT_TRUE(base::Is(c.Get("made").error(), ErrDocumentNotFound));
}

// One lookup holds up to 16 entries, and the expiry takes one of them. 15 paths with expiry or 16
// without still go out one by one; 16 with expiry or 17 without fetch the whole document, and the
// client cuts the projection from it. The caller must see the same fields either way.
TEST_F(KvCoreSimTest, ProjectedGetOnEitherSideOfTheEntryLimit) {
  auto cluster = Open();
  ASSERT_NE(cluster, nullptr);
  const Collection c = cluster->Bucket("b")->DefaultCollection();
  json doc;
  std::vector<std::string> paths;
  for (int i = 0; i < 17; ++i) {
    paths.push_back("f" + std::to_string(i));
    doc[paths.back()] = i;
  }
  UpsertOptions up;
  up.Expiry = 1h;
  ASSERT_TRUE(c.Upsert("p", base::RawMessage{doc.dump()}, &up).has_value());
  ASSERT_TRUE(c.Upsert("plain", base::RawMessage{R"({"a":1})"}).has_value());
  // What the simulator holds as the expiry.
  auto held = c.LookupIn("p", {GetSpec("$document.exptime", {.IsXattr = true})});
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  int64_t exptime = 0;
  ASSERT_FALSE(held->ContentAt(0, exptime));
  // Keeps the later comparisons meaningful: a zero would also be what a document without expiry
  // reports.
  ASSERT_GT(exptime, 0);

  struct Case {
    std::size_t paths;
    bool withExpiry;
    std::vector<std::string> sent;  // the lookup's paths
  } cases[] = {
      {15, true, {}},
      {16, true, {"$document.exptime", ""}},
      {16, false, {}},
      {17, false, {""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.paths) + (tc.withExpiry ? " with expiry" : ""));
    GetOptions opts;
    opts.WithExpiry = tc.withExpiry;
    opts.Project.assign(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(tc.paths));
    auto got = c.Get("p", &opts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    json want;
    for (std::size_t i = 0; i < tc.paths; ++i) want[paths[i]] = i;
    EXPECT_EQ(json::parse(contentOf(got)), want);
    std::vector<std::string> sent = tc.sent;
    // An empty list in the table stands for a projection that fits, so the expected paths are the
    // projected ones, after the expiry if it was asked for.
    if (sent.empty()) {
      if (tc.withExpiry) sent.push_back("$document.exptime");
      sent.insert(sent.end(), opts.Project.begin(), opts.Project.end());
    }
    EXPECT_EQ(Last(kLookupIn, "p")["value_len"], lookupValueLen(sent));
    if (tc.withExpiry) {
      EXPECT_EQ(got->ExpiryTime().Unix(), exptime);
    } else {
      EXPECT_FALSE(got->Expiry().has_value());
    }
  }

  // The expiry alone: expiry, flags and the whole document; then a document without expiry.
  GetOptions expiryOnly;
  expiryOnly.WithExpiry = true;
  auto whole = c.Get("p", &expiryOnly);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(json::parse(contentOf(whole)), doc);
  // The flags are requested as a path of their own here, since a lookup result does not otherwise
  // carry the document's flags.
  EXPECT_EQ(whole->flags, kJSONFlags);
  EXPECT_EQ(whole->ExpiryTime().Unix(), exptime);
  EXPECT_EQ(Last(kLookupIn, "p")["value_len"], lookupValueLen({"$document.exptime", "$document.flags", ""}));
  auto plain = c.Get("plain", &expiryOnly);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // A present but zero time means that the expiry was asked for and the document has none. When it
  // was not asked for, as in the cases above, the optional is empty.
  EXPECT_TRUE(plain->expiryTime.has_value());
  EXPECT_TRUE(plain->ExpiryTime().IsZero());
  EXPECT_EQ(contentOf(plain), R"({"a":1})");
}

}  // namespace
}  // namespace plover
