// Bulk operations, scans and the data-structure documents end to end over the real core client
// against the key-value simulator: one mixed batch, a range scan and a sampling scan of stored
// documents (keys only and with content), and the edge cases of lists, queues, sets and maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plover/bucket.h"
#include "plover/bucket_manager.h"
#include "plover/cluster.h"
#include "plover/collection_bulk.h"
#include "plover/collection_ds.h"
#include "plover/collection_ds_test_util.h"
#include "plover/collection_rangescan.h"
#include "plover/errors.h"
#include "plover/sim_connect_test_util.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// Gives each test a cluster connected as alice and the default collection of bucket "b". Both
// belong to the fixture, and the cluster is closed in TearDown.
class CollectionKvSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the simulator is used.
    if (HasFatalFailure()) return;
    // The bucket and the user must exist before the connection below logs in and waits for the
    // bucket.
    Post("/_sim/buckets/add", {{"name", "b"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    cluster_ = testutil::connectWithPassword(KvPort(), "alice", "pw");
    ASSERT_NE(cluster_, nullptr);
    ASSERT_FALSE(cluster_->Bucket("b")->WaitUntilReady(30s));
    coll_ = cluster_->Bucket("b")->DefaultCollection();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there is no cluster to close.
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  std::unique_ptr<Cluster> cluster_;
  Collection coll_;
};

// Mixes operations that succeed with ones that must fail, to show that each reports its own
// outcome in its Result or Err. The checks hold whatever order the batch runs in: neither
// operation that tries to change "old" may take effect, so the get reads 1 either way.
TEST_F(CollectionKvSimTest, OneMixedBatch) {
  ASSERT_TRUE(coll_.Upsert("old", 1));
  const int value = 5;
  UpsertOp up;
  up.ID = "u";
  up.Value = value;
  InsertOp dup;
  dup.ID = "old";
  dup.Value = value;
  GetOp get;
  get.ID = "old";
  GetOp missing;
  missing.ID = "nobody";
  IncrementOp inc;
  inc.ID = "counter";
  inc.Delta = 2;
  // The counter does not exist yet, so the delta is not added: the result is 10, not 12.
  inc.Initial = 10;
  IncrementOp noInitial;
  noInitial.ID = "no-counter";
  noInitial.Delta = 1;
  RemoveOp rm;
  rm.ID = "old";
  rm.Cas = 1;  // not the document's
  // Do itself reports no error although four of the seven operations fail; those failures are
  // found only in the operations.
  ASSERT_FALSE(coll_.Do({&up, &dup, &get, &missing, &inc, &noInitial, &rm}));

  EXPECT_TRUE(up.Result && up.Result->MutationToken().has_value());
  EXPECT_TRUE(base::Is(dup.Err, ErrDocumentExists)) << dup.Err.Message();
  ASSERT_TRUE(get.Result) << get.Err.Message();
  int got = 0;
  EXPECT_FALSE(get.Result->Content(got));
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(base::Is(missing.Err, ErrDocumentNotFound));
  ASSERT_TRUE(inc.Result) << inc.Err.Message();
  EXPECT_EQ(inc.Result->Content(), 10u);  // created with the initial value
  EXPECT_TRUE(base::Is(noInitial.Err, ErrDocumentNotFound)) << noInitial.Err.Message();
  // Either error is accepted for a remove whose CAS does not match.
  EXPECT_TRUE(base::Is(rm.Err, ErrCasMismatch) || base::Is(rm.Err, ErrDocumentExists)) << rm.Err.Message();
}

TEST_F(CollectionKvSimTest, RangeAndSamplingScansOfStoredDocuments) {
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    // Two digits make text order equal number order, so want is built already sorted; unpadded,
    // "scan-10" would sort before "scan-2".
    const std::string id = fmt::format("scan-{:02}", i);
    ASSERT_TRUE(coll_.Upsert(id, i));
    want.push_back(id);
  }
  // Sorts before "scan-" and so lies outside the range; a scan that ignored its bounds would
  // return it.
  ASSERT_TRUE(coll_.Upsert("other", 0));

  RangeScan range;
  range.From = ScanTerm{"scan-", false};
  // '~' sorts after every digit, so this end lies above "scan-11" and the range covers all twelve
  // ids.
  range.To = ScanTerm{"scan-~", false};
  for (bool idsOnly : {true, false}) {
    SCOPED_TRACE(idsOnly ? "ids only" : "with content");
    ScanOptions opts;
    opts.IDsOnly = idsOnly;
    opts.Concurrency = 4;
    opts.BatchItemLimit = 3;
    auto r = coll_.Scan(range, &opts);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> ids;
    // Next returns nothing both at the end and after a failure, so Err has to be read after the
    // loop to tell them apart.
    while (auto item = (*r)->Next()) {
      ids.push_back(item->ID());
      int v = -1;
      base::Error err = item->Content(v);
      if (idsOnly) {
        EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
      } else {
        EXPECT_FALSE(err) << err.Message();
        // The stored number rebuilds the id (7 gives "scan-07"), which proves that each content
        // arrived with its own key.
        EXPECT_EQ(fmt::format("scan-{:02}", v), item->ID());
      }
    }
    EXPECT_FALSE((*r)->Err()) << (*r)->Err().Message();
    // The test relies on no arrival order, only on each id appearing exactly once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want);
    EXPECT_FALSE((*r)->Close());
    // Close makes Err report a cancellation even after a complete scan, so the check for a clean
    // end has to come before it.
    EXPECT_TRUE(base::Is((*r)->Err(), ErrRequestCanceled));
  }

  SamplingScan sample;
  // At least 13 documents are stored by now, so the limit and not the supply decides the count.
  sample.Limit = 5;
  auto r = coll_.Scan(sample);
  ASSERT_TRUE(r) << r.error().Message();
  size_t n = 0;
  while ((*r)->Next()) ++n;
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE((*r)->Err());
}

// Duration::max() is no limit of the caller's own, given per call or for the whole cluster: each
// kind of call succeeds, where a deadline summed by hand wrapped into the past and failed at once.
TEST_F(CollectionKvSimTest, NoTimeoutOfTheCallersOwn) {
  constexpr base::Duration kNone = base::Duration::max();
  // Read by the get, bulk and scan cases. The scan case expects exactly one item, so no other id
  // between "scan-" and "scan-~" may be stored.
  ASSERT_TRUE(coll_.Upsert("scan-a", 1));
  ClusterOptions unlimited;
  unlimited.Username = "alice";
  unlimited.Password = "pw";
  unlimited.TimeoutsConfig = {.KVTimeout = kNone, .KVDurableTimeout = kNone, .KVScanTimeout = kNone,
                              .ManagementTimeout = kNone};
  auto wholeCluster = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), unlimited);
  ASSERT_TRUE(wholeCluster) << wholeCluster.error().Message();
  ASSERT_FALSE((*wholeCluster)->Bucket("b")->WaitUntilReady(30s));

  // One kind of call, with its outcome reduced to a single error so that the loop below can treat
  // all kinds alike.
  struct callCase {
    const char* name;
    std::function<base::Error(const Cluster&, const Collection&, base::Duration)> call;
  };
  const callCase calls[] = {
      {"get",
       [](const Cluster&, const Collection& c, base::Duration t) {
         GetOptions o;
         o.Timeout = t;
         auto r = c.Get("scan-a", &o);
         return r ? base::Error{} : r.error();
       }},
      {"write",
       [](const Cluster&, const Collection& c, base::Duration t) {
         UpsertOptions o;
         o.Timeout = t;
         auto r = c.Upsert("w", 1, &o);
         return r ? base::Error{} : r.error();
       }},
      {"durable write",
       [](const Cluster&, const Collection& c, base::Duration t) {
         UpsertOptions o;
         o.Timeout = t;
         o.DurabilityLevel = DurabilityLevelMajority;
         auto r = c.Upsert("w", 2, &o);
         return r ? base::Error{} : r.error();
       }},
      {"observed write",
       [](const Cluster&, const Collection& c, base::Duration t) {
         UpsertOptions o;
         o.Timeout = t;
         // Takes the observe polling path after the write. One persisted copy is enough, which is
         // possible even without replicas, since the copies number replicas plus one.
         o.PersistTo = 1;
         auto r = c.Upsert("w", 3, &o);
         return r ? base::Error{} : r.error();
       }},
      {"bulk",
       [](const Cluster&, const Collection& c, base::Duration t) {
         GetOp get;
         get.ID = "scan-a";
         const int one = 1;  // a bulk op's Value borrows: it must outlive the call
         UpsertOp up;
         up.ID = "u";
         up.Value = one;
         BulkOpOptions o;
         o.Timeout = t;
         // An error of the whole batch comes first; otherwise the first operation that failed
         // supplies the result, as Do does not report those.
         if (base::Error err = c.Do({&get, &up}, &o)) return err;
         return get.Err ? get.Err : up.Err;
       }},
      {"scan",
       [](const Cluster&, const Collection& c, base::Duration t) {
         RangeScan range;
         range.From = ScanTerm{"scan-", false};
         range.To = ScanTerm{"scan-~", false};
         ScanOptions o;
         o.Timeout = t;
         auto r = c.Scan(range, &o);
         if (!r) return r.error();
         std::size_t n = 0;
         while ((*r)->Next()) ++n;
         if (base::Error err = (*r)->Err()) return err;
         // A wrong count is turned into an error, so a scan that ends early without reporting one
         // still fails the case.
         return n == 1 ? base::Error{} : base::Error::New(fmt::format("{} items", n));
       }},
      {"management",
       [](const Cluster& cluster, const Collection&, base::Duration t) {
         GetAllBucketsOptions o;
         o.Timeout = t;
         auto r = cluster.Buckets().GetAllBuckets(&o);
         return r ? base::Error{} : r.error();
       }},
  };
  for (const callCase& c : calls) {
    SCOPED_TRACE(c.name);
    base::Error err = c.call(*cluster_, coll_, kNone);
    EXPECT_FALSE(err) << "per call: " << err.Message();
    // A zero timeout leaves the per-call option unset, so the cluster-wide maximum is what this
    // second call runs with.
    err = c.call(**wholeCluster, (*wholeCluster)->Bucket("b")->DefaultCollection(), base::Duration::zero());
    EXPECT_FALSE(err) << "the cluster's: " << err.Message();
  }
  // The fixture closes only its own cluster, so this second one is closed here.
  EXPECT_FALSE((*wholeCluster)->Close());
}

// The shared checks start from missing documents: this one expects exactly the three items it adds
// itself. Each helper uses ids of its own, so they do not disturb one another.
TEST_F(CollectionKvSimTest, ListEdgeCases) { testing::dsListEdgeCases(coll_); }
TEST_F(CollectionKvSimTest, QueueIsFirstInFirstOut) { testing::dsQueueIsFirstInFirstOut(coll_); }
TEST_F(CollectionKvSimTest, SetKeepsEachValueOnce) { testing::dsSetKeepsEachValueOnce(coll_); }
TEST_F(CollectionKvSimTest, MapEdgeCases) { testing::dsMapEdgeCases(coll_); }

}  // namespace
}  // namespace plover
