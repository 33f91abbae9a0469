// The collection handle over a fake key-value provider: the operation names it runs under, absent
// options, the argument checks, a failed bucket, isDefault and the spans it opens.
#include "plover/collection.h"

#include <gtest/gtest.h>

#include <functional>

#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/meter_test_util.h"
#include "plover/provider_test_util.h"
#include "plover/query_index_manager.h"

namespace plover {
namespace {

// Answers every operation with an empty result and records which ran with which options.
class recordingKv final : public kvProviderPending {
 public:
  std::vector<std::string> calls;
  base::Duration lastTimeout{-1};
  std::vector<std::string> lastProject{"unset"};

  base::Result<MutationResult> Append(const Collection&, const Key&, const std::vector<uint8_t>&,
                                      const AppendOptions& o) override {
    return note("Append", o.Timeout), MutationResult{};
  }
  base::Result<CounterResult> Decrement(const Collection&, const Key&, const DecrementOptions& o) override {
    return note("Decrement", o.Timeout), CounterResult{};
  }
  base::Result<ExistsResult> Exists(const Collection&, const Key&, const ExistsOptions& o) override {
    return note("Exists", o.Timeout), ExistsResult{};
  }
  base::Result<GetResult> Get(const Collection&, const Key&, const GetOptions& o) override {
    lastProject = o.Project;
    return note("Get", o.Timeout), GetResult{};
  }
  base::Result<GetResult> GetAndLock(const Collection&, const Key&, base::Duration,
                                     const GetAndLockOptions& o) override {
    return note("GetAndLock", o.Timeout), GetResult{};
  }
  base::Result<GetResult> GetAndTouch(const Collection&, const Key&, base::Duration,
                                      const GetAndTouchOptions& o) override {
    return note("GetAndTouch", o.Timeout), GetResult{};
  }
  base::Result<GetReplicaResult> GetAnyReplica(const Collection&, const Key&, const GetAnyReplicaOptions& o) override {
    return note("GetAnyReplica", o.Timeout), GetReplicaResult{};
  }
  base::Result<CounterResult> Increment(const Collection&, const Key&, const IncrementOptions& o) override {
    return note("Increment", o.Timeout), CounterResult{};
  }
  base::Result<MutationResult> Insert(const Collection&, const Key&, const Value&, const InsertOptions& o) override {
    return note("Insert", o.Timeout), MutationResult{};
  }
  base::Result<LookupInResult> LookupIn(const Collection&, const Key&, const std::vector<LookupInSpec>&,
                                        const LookupInOptions& o) override {
    return note("LookupIn", o.Timeout), LookupInResult{};
  }
  base::Result<LookupInReplicaResult> LookupInAnyReplica(const Collection&, const Key&,
                                                         const std::vector<LookupInSpec>&,
                                                         const LookupInAnyReplicaOptions& o) override {
    return note("LookupInAnyReplica", o.Timeout), LookupInReplicaResult{};
  }
  base::Result<MutateInResult> MutateIn(const Collection&, const Key&, const std::vector<MutateInSpec>&,
                                        const MutateInOptions& o) override {
    return note("MutateIn", o.Timeout), MutateInResult{};
  }
  base::Result<MutationResult> Prepend(const Collection&, const Key&, const std::vector<uint8_t>&,
                                       const PrependOptions& o) override {
    return note("Prepend", o.Timeout), MutationResult{};
  }
  base::Result<MutationResult> Remove(const Collection&, const Key&, const RemoveOptions& o) override {
    return note("Remove", o.Timeout), MutationResult{};
  }
  base::Result<MutationResult> Replace(const Collection&, const Key&, const Value&, const ReplaceOptions& o) override {
    return note("Replace", o.Timeout), MutationResult{};
  }
  base::Result<MutationResult> Touch(const Collection&, const Key&, base::Duration, const TouchOptions& o) override {
    return note("Touch", o.Timeout), MutationResult{};
  }
  base::Error Unlock(const Collection&, const Key&, uint64_t, const UnlockOptions& o) override {
    note("Unlock", o.Timeout);
    return {};
  }
  base::Result<MutationResult> Upsert(const Collection&, const Key&, const Value&, const UpsertOptions& o) override {
    return note("Upsert", o.Timeout), MutationResult{};
  }

 private:
  void note(const char* op, base::Duration timeout) {
    calls.emplace_back(op);
    lastTimeout = timeout;
  }
};

struct fixture {
  std::shared_ptr<testutil::fakeManager> mgr = std::make_shared<testutil::fakeManager>();
  std::shared_ptr<recordingKv> kv = std::make_shared<recordingKv>();
  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();
  std::shared_ptr<Bucket> bucket;
  Collection coll;

  explicit fixture(base::Error openError = {}) {
    mgr->kv = kv;
    mgr->meter = std::make_shared<meterWrapper>(meter);
    mgr->openError = openError;
    bucketParams p;
    p.connectionManager = mgr;
    bucket = Bucket::open(std::move(p), "b");
    coll = bucket->Scope("s").Collection("c");
  }
  std::vector<std::string> metered() const {
    std::vector<std::string> ops;
    for (const RecordingMeter::Call& c : meter->Calls()) ops.push_back(c.tags.at("db.operation"));
    return ops;
  }
};

base::Error errOf(const auto& r) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, base::Error>) {
    return r;
  } else {
    return r ? base::Error{} : r.error();
  }
}

TEST(CollectionTest, EachOperationRunsUnderItsNameWithAbsentOptionsAsZero) {
  fixture f;
  const std::vector<uint8_t> bytes{'x'};
  const int doc = 1;
  BinaryCollection bin = f.coll.Binary();
  struct row {
    std::string op, call;
    std::function<base::Error()> run;
  } rows[] = {
      {"insert", "Insert", [&] { return errOf(f.coll.Insert("k", doc)); }},
      {"upsert", "Upsert", [&] { return errOf(f.coll.Upsert("k", doc)); }},
      {"replace", "Replace", [&] { return errOf(f.coll.Replace("k", doc)); }},
      {"get", "Get", [&] { return errOf(f.coll.Get("k")); }},
      {"exists", "Exists", [&] { return errOf(f.coll.Exists("k")); }},
      {"get_any_replica", "GetAnyReplica", [&] { return errOf(f.coll.GetAnyReplica("k")); }},
      {"remove", "Remove", [&] { return errOf(f.coll.Remove("k")); }},
      {"get_and_touch", "GetAndTouch", [&] { return errOf(f.coll.GetAndTouch("k", base::Duration{1})); }},
      {"get_and_lock", "GetAndLock", [&] { return errOf(f.coll.GetAndLock("k", base::Duration{1})); }},
      {"unlock", "Unlock", [&] { return f.coll.Unlock("k", 5); }},
      {"touch", "Touch", [&] { return errOf(f.coll.Touch("k", base::Duration{1})); }},
      {"lookup_in", "LookupIn", [&] { return errOf(f.coll.LookupIn("k", {GetSpec("a")})); }},
      {"lookup_in_any_replica", "LookupInAnyReplica",
       [&] { return errOf(f.coll.LookupInAnyReplica("k", {GetSpec("a")})); }},
      {"mutate_in", "MutateIn", [&] { return errOf(f.coll.MutateIn("k", {UpsertSpec("a", 1)})); }},
      {"append", "Append", [&] { return errOf(bin.Append("k", bytes)); }},
      {"prepend", "Prepend", [&] { return errOf(bin.Prepend("k", bytes)); }},
      {"increment", "Increment", [&] { return errOf(bin.Increment("k")); }},
      {"decrement", "Decrement", [&] { return errOf(bin.Decrement("k")); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    f.kv->lastTimeout = base::Duration{-1};
    EXPECT_FALSE(r.run());
    ASSERT_FALSE(f.kv->calls.empty());
    EXPECT_EQ(f.kv->calls.back(), r.call);
    EXPECT_EQ(f.kv->lastTimeout, base::Duration{});
    EXPECT_EQ(f.metered().back(), r.op);
    EXPECT_EQ(f.mgr->active, 0);
  }
  EXPECT_EQ(f.kv->lastProject, std::vector<std::string>{});
  EXPECT_EQ(f.mgr->kvGets.back(), "b");

  GetOptions given;
  given.Timeout = base::Duration{7};
  ASSERT_TRUE(f.coll.Get("k", &given));
  EXPECT_EQ(f.kv->lastTimeout, base::Duration{7});

  // Not yet built by the providers: refused, nothing sent.
  kvProviderPending pending;
  EXPECT_TRUE(base::Is(pending.Get(f.coll, "k", GetOptions{}).error(), ErrFeatureNotAvailable));
  EXPECT_TRUE(base::Is(pending.Unlock(f.coll, "k", 1, UnlockOptions{}), ErrFeatureNotAvailable));
}

TEST(CollectionTest, ArgumentChecksRefuseBeforeTheProviderAndAreMetered) {
  fixture f;
  const int doc = 1;
  ReplaceOptions both;
  both.Expiry = std::chrono::seconds(1);
  both.PreserveExpiry = true;
  IncrementOptions inc;
  inc.Cas = 5;
  DecrementOptions dec;
  dec.Cas = 5;
  struct row {
    std::string op, message;
    std::function<base::Error()> run;
  } rows[] = {
      {"replace", "cannot use expiry and preserve ttl together for replace",
       [&] { return errOf(f.coll.Replace("k", doc, &both)); }},
      {"increment", "cas is not supported for the Increment operation",
       [&] { return errOf(f.coll.Binary().Increment("k", &inc)); }},
      {"decrement", "cas is not supported for the Decrement operation",
       [&] { return errOf(f.coll.Binary().Decrement("k", &dec)); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    base::Error err = r.run();
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
    EXPECT_EQ(err.Message(), "invalid arguments: " + r.message);
    EXPECT_TRUE(f.kv->calls.empty());
    EXPECT_EQ(f.metered().back(), r.op);
    EXPECT_EQ(f.meter->Calls().back().tags.at("outcome"), "InvalidArgument");
  }
  ReplaceOptions preserveOnly;
  preserveOnly.PreserveExpiry = true;
  EXPECT_TRUE(f.coll.Replace("k", doc, &preserveOnly));
}

TEST(CollectionTest, AFailedBucketReturnsItsErrorWithoutAMetric) {
  const base::Error boom = base::Error::New("bucket failed to open");
  fixture f(boom);
  base::Result<GetResult> r = f.coll.Get("k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), boom));
  EXPECT_TRUE(f.kv->calls.empty());
  EXPECT_TRUE(f.meter->Calls().empty());
  EXPECT_EQ(f.mgr->active, 0);
}

TEST(CollectionTest, IsDefault) {
  struct row {
    std::string scope, coll;
    bool want;
  } rows[] = {{"", "", true},          {"_default", "_default", true}, {"", "_default", true},
              {"_default", "", true},  {"_default", "c", false},        {"s", "_default", false},
              {"", "c", false}};
  for (const row& r : rows) {
    Collection c;
    c.scopeName = r.scope;
    c.collectionName = r.coll;
    EXPECT_EQ(c.isDefault(), r.want) << r.scope << "/" << r.coll;
  }
}

TEST(CollectionTest, SpansCarryTheirAttributesInOrder) {
  fixture f;
  auto rec = std::make_shared<testutil::spanRecorder>();
  kvProviderPending p;
  p.tracer = std::make_shared<tracerWrapper>(rec);
  std::shared_ptr<RequestSpan> op = p.StartKvOpTrace(f.coll, "get", nullptr, false);
  p.StartKvOpTrace(f.coll, "request_encoding", op, true);
  ASSERT_EQ(rec->spans.size(), 2u);
  const testutil::recordedSpan& get = *rec->spans[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : get.attrs) keys.push_back(k);
  const std::vector<std::string> tail(keys.end() - 4, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"db.operation", "db.name", "db.orvelle.collection", "db.orvelle.scope"}));
  EXPECT_EQ(get.attr("db.orvelle.service"), "kv");
  EXPECT_EQ(get.attr("db.operation"), "get");
  EXPECT_EQ(get.attr("db.name"), "b");
  EXPECT_EQ(get.attr("db.orvelle.collection"), "c");
  EXPECT_EQ(get.attr("db.orvelle.scope"), "s");
  const testutil::recordedSpan& enc = *rec->spans[1];
  EXPECT_EQ(enc.parent, &get);
  for (const char* k : {"db.operation", "db.name", "db.orvelle.collection", "db.orvelle.scope", "db.orvelle.service"})
    EXPECT_EQ(enc.attr(k), "<unset>") << k;
}

TEST(CollectionTest, QueryIndexesAndBinaryAreNewHandles) {
  fixture f;
  CollectionQueryIndexManager m = f.coll.QueryIndexes();
  EXPECT_EQ(m.controller().service, "management");
  EXPECT_EQ(m.controller().keyspace->collectionName, "c");
  EXPECT_EQ(m.controller().opController, f.mgr.get());
  EXPECT_TRUE(m.controller().meter);
  EXPECT_EQ(f.coll.Binary().collection.name(), "c");
}

}  // namespace
}  // namespace plover
