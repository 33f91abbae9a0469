// Range and sampling scans over a fake agent whose vBuckets hold sorted keys and answer create,
// continue and cancel from them: the preparation's errors, the create requests as sent, the
// balancer's choice, the fail-point table, "busy" with two runners, a resume after "not my
// vbucket", the sampling limit, Close, a result dropped unread, and unread scans that park on the
// shared executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "plover/collection_rangescan.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kv_core_fake_test_util.h"
#include "plover/rangescanopmanager.h"
#include "quillon/core/errors.h"
#include "toolshed/testutil/threads.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using Bytes = quillon::memd::Bytes;

// Servers, each with the vBuckets whose active copy it holds.
class scanSnapshot final : public coreConfigSnapshot {
 public:
  // The keys of servers must run 0, 1, 2 and on without a gap: NumServers is just the map's size,
  // and VbucketsOnServer looks an index up with at(), which throws for a missing one.
  explicit scanSnapshot(std::map<int, std::vector<uint16_t>> servers, int numVbuckets = 1024)
      : servers_(std::move(servers)), numVbuckets_(numVbuckets) {}
  base::Result<std::map<std::string, std::vector<int>>> KeyToServersByServerGroup(std::string_view) const override {
    return std::map<std::string, std::vector<int>>{};
  }
  base::Result<int> NumReplicas() const override { return 0; }
  int NumServers() const override { return static_cast<int>(servers_.size()); }
  base::Result<int> NumVbuckets() const override { return numVbuckets_; }
  int64_t RevID() const override { return 1; }
  base::Result<std::vector<uint16_t>> VbucketsOnServer(int index) const override { return servers_.at(index); }

 private:
  std::map<int, std::vector<uint16_t>> servers_;
  int numVbuckets_;
};

// What the fake scan server does with one command.
struct scanFault {
  int createAttempt = -1;  // which create of the vBucket fails (0: the first), -1: none
  int continueCall = -1;   // which continue of the vBucket's first stream fails
  // Handed to the failing call's callback in place of a result. Attempts and calls count from 0,
  // so a fault with both numbers at -1 never fires.
  base::Error err;
};

// The vBuckets' keys; scans read them in key order, a continue delivering at most MaxCount.
class scanServer : public std::enable_shared_from_this<scanServer> {
 public:
  // Each list must already be in key order: create filters it and the stream walks it by position,
  // and neither sorts.
  std::map<uint16_t, std::vector<std::string>> docs;
  std::map<uint16_t, scanFault> faults;
  std::size_t pastLimit = 0;  // items a continue delivers beyond its MaxCount

  std::mutex mu;  // guards the records below
  std::vector<std::pair<uint16_t, quillon::RangeScanCreateOptions>> creates;
  std::map<uint16_t, int> createCount;
  int cancels = 0;
  std::vector<std::pair<uint32_t, uint32_t>> continues;  // item and byte limits
  int mostThreads = 0;  // the process's threads at the busiest continue, with countThreads
  bool countThreads = false;

  class stream final : public quillon::RangeScanCreateResult {
   public:
    // first marks the stream of the vBucket's create number 0, so the stream that replaces it
    // after a failed continue does not meet the same fault again.
    stream(std::shared_ptr<scanServer> s, uint16_t vb, std::vector<std::string> keys, bool first)
        : server_(std::move(s)), vb_(vb), keys_(std::move(keys)), first_(first) {}
    bool KeysOnly() const override { return false; }
    quillon::memd::Bytes ScanUUID() const override { return Bytes::Copy(std::string_view("\x01\xab", 2)); }
    quillon::OpResult RangeScanCancel(quillon::RangeScanCancelOptions, quillon::RangeScanCancelCallback cb) const override {
      {
        // Runners on several executor threads may cancel at once. The lock ends with this block,
        // so the callback runs without it.
        std::lock_guard lk(server_->mu);
        ++server_->cancels;
      }
      quillon::RangeScanCancelResult r;
      cb(&r, {});
      return std::make_shared<testutil::fakePendingOp>();
    }
    // Answers within the call: data if there are items, then action, both before the pending
    // operation is returned. The order matters, because the manager's action callback looks at
    // whether its data callback refused the batch.
    quillon::OpResult RangeScanContinue(quillon::RangeScanContinueOptions opts, quillon::RangeScanContinueDataCallback data,
                                        quillon::RangeScanContinueActionCallback action) const override {
      // calls_ and pos_ need no lock, since a partition sends its stream one continue at a time,
      // though perhaps from different threads. They are mutable because the interface's methods
      // are const.
      const int call = calls_++;
      {
        std::lock_guard lk(server_->mu);
        server_->continues.emplace_back(opts.MaxCount, opts.MaxBytes);
        if (server_->countThreads)
          server_->mostThreads = std::max(server_->mostThreads, toolshed::testutil::ThreadCount());
      }
      const scanFault fault = server_->faultOf(vb_);
      // A fault at call 1 lets call 0 deliver its batch, then fails the next one. pos_ does not
      // move on a failure.
      if (first_ && fault.continueCall == call) {
        action(nullptr, fault.err);
        return std::make_shared<testutil::fakePendingOp>();
      }
      std::vector<quillon::RangeScanItem> items;
      // With a MaxCount of 2 and pastLimit 1, a batch holds up to 3 items, all handed over in one
      // data call.
      while (pos_ < keys_.size() && items.size() < opts.MaxCount + server_->pastLimit) {
        quillon::RangeScanItem it;
        it.Key = Bytes::Copy(keys_[pos_]);
        it.Value = Bytes::Copy("\"" + keys_[pos_] + "\"");
        it.Flags = kJSONFlags;
        it.Cas = 100 + pos_;
        ++pos_;
        items.push_back(std::move(it));
      }
      // A vBucket without matching keys sends no data, and its first continue already reports
      // completion, because pos_ and the number of keys are both 0.
      if (!items.empty()) data(std::move(items));
      quillon::RangeScanContinueResult r;
      // Completion comes with the last batch and not with an extra empty one: three keys at a
      // MaxCount of 2 take two continues.
      r.Complete = pos_ == keys_.size();
      r.More = !r.Complete;
      action(&r, {});
      return std::make_shared<testutil::fakePendingOp>();
    }

   private:
    std::shared_ptr<scanServer> server_;
    uint16_t vb_;
    std::vector<std::string> keys_;
    bool first_;
    mutable size_t pos_ = 0;
    mutable int calls_ = 0;
  };

  // Takes mu itself, so a caller must have released it first; a std::mutex cannot be locked twice
  // by the same thread.
  scanFault faultOf(uint16_t vb) {
    std::lock_guard lk(mu);
    auto it = faults.find(vb);
    return it == faults.end() ? scanFault{} : it->second;
  }

  // Records the attempt before deciding whether it fails, so refused creates appear in creates and
  // createCount too. A vBucket refused once and then scanned therefore has a count of 2.
  quillon::OpResult create(uint16_t vb, quillon::RangeScanCreateOptions o, quillon::RangeScanCreateCallback cb) {
    int attempt;
    {
      std::lock_guard lk(mu);
      creates.emplace_back(vb, o);
      attempt = createCount[vb]++;
    }
    const scanFault fault = faultOf(vb);
    if (fault.createAttempt == attempt) {
      cb(nullptr, fault.err);
      return std::make_shared<testutil::fakePendingOp>();
    }
    std::vector<std::string> keys;
    for (const std::string& k : docs[vb]) {
      if (o.Range) {
        const auto& r = *o.Range;
        // An empty bound counts as unset. std::string compares bytes as unsigned values, so the
        // default end, whose first byte is 0xF4, sorts after any ASCII key.
        if (!r.Start.empty() && k < r.Start.str()) continue;
        if (!r.ExclusiveStart.empty() && k <= r.ExclusiveStart.str()) continue;
        if (!r.End.empty() && k > r.End.str()) continue;
        if (!r.ExclusiveEnd.empty() && k >= r.ExclusiveEnd.str()) continue;
      }
      keys.push_back(k);
    }
    // The sample is the first Samples keys of this vBucket. The limit applies to each vBucket
    // apart, so three vBuckets of two keys offer six items even for a limit of 3.
    if (o.Sampling && keys.size() > o.Sampling->Samples) keys.resize(o.Sampling->Samples);
    cb(std::make_shared<stream>(shared_from_this(), vb, std::move(keys), attempt == 0), {});
    return std::make_shared<testutil::fakePendingOp>();
  }
};

struct scanFixture : ::testing::Test, testutil::fakeCoreProvider {
  std::shared_ptr<scanServer> server = std::make_shared<scanServer>();
  Collection c = testutil::testCollection();

  scanFixture() {
    c.timeoutsConfig.KVScanTimeout = 10s;
    // The lambda holds its own reference to this server. Assigning the server member later does
    // not redirect the agent, so a test that swaps servers must set this hook again.
    agent->rangeScanCreate = [s = server](uint16_t vb, quillon::RangeScanCreateOptions o,
                                          quillon::RangeScanCreateCallback cb) {
      return s->create(vb, std::move(o), std::move(cb));
    };
    useServers({{0, {0, 1}}});
    // A fixed source lets a test name the seed that is sent when SamplingScan's Seed is 0.
    kv.scanSeedSource = [] { return 4242u; };
  }
  void useServers(std::map<int, std::vector<uint16_t>> servers) {
    agent->snapshot = std::make_shared<scanSnapshot>(std::move(servers));
  }

  struct outcome {
    std::vector<std::string> ids;
    base::Error err;  // Scan's, or Err's after reading everything
  };
  // A scan that fails before its first item is reported by Scan, a later failure by Err; which of
  // them happens can depend on timing, so both end up in err. Dropping r on return waits for the
  // runners, so tests can then read the server's records without taking mu.
  outcome scanAll(const ScanType& type, ScanOptions opts = {}) {
    if (opts.Timeout == base::Duration::zero()) opts.Timeout = 10s;
    outcome out;
    auto r = kv.Scan(c, type, opts);
    if (!r) {
      out.err = r.error();
      return out;
    }
    while (auto item = (*r)->Next()) out.ids.push_back(item->ID());
    out.err = (*r)->Err();
    return out;
  }
};

TEST_F(scanFixture, DefaultBoundsAndTheCreateRequest) {
  server->docs = {{0, {"a", "b"}}, {1, {"c"}}};
  ScanOptions opts;
  opts.Internal.User = "alice";
  opts.Concurrency = 1;
  auto out = scanAll(RangeScan{}, opts);
  ASSERT_FALSE(out.err) << out.err.Message();
  // A range scan shuffles its vBuckets with a seed from the clock, so "c" may arrive before "a"
  // and "b".
  std::sort(out.ids.begin(), out.ids.end());
  EXPECT_EQ(out.ids, (std::vector<std::string>{"a", "b", "c"}));

  // One create for each of the two vBuckets; a retry would add a third.
  ASSERT_EQ(server->creates.size(), 2u);
  const auto& o = server->creates[0].second;
  ASSERT_TRUE(o.Range.has_value());
  // An unset From becomes an inclusive start of one zero byte. An empty term would read as no
  // bound at all.
  EXPECT_EQ(o.Range->Start.str(), std::string(1, '\0'));
  EXPECT_EQ(o.Range->End.str(), "\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(o.Range->ExclusiveStart.empty());
  EXPECT_FALSE(o.Sampling.has_value());
  EXPECT_FALSE(o.Snapshot.has_value());
  EXPECT_EQ(o.User, "alice");
  EXPECT_TRUE(o.CollectionName.empty());
  EXPECT_NE(o.Deadline, quillon::OpDeadline{});
  // The scan's span and its partitions' children have all ended.
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
  EXPECT_EQ(spans->spans.at(0)->name, "range_scan");
  for (const auto& [items, bytes] : server->continues) {
    EXPECT_EQ(items, rangeScanDefaultItemLimit);
    EXPECT_EQ(bytes, rangeScanDefaultBytesLimit);
  }
}

TEST_F(scanFixture, PreparationErrors) {
  struct foreignScan final : ScanType {
    void isScanType() const override {}
  };
  // Both tokens name partition 3, one with uuid 7 and one with uuid 8, so they cannot be merged
  // into one snapshot requirement.
  MutationState conflicting({{3, 7, 1, "b"}, {3, 8, 2, "b"}});
  ScanOptions withConflict;
  withConflict.ConsistentWith = &conflicting;
  struct errCase {
    std::string name;
    std::function<base::Result<std::shared_ptr<ScanResult>>()> run;
    std::string text;
    bool invalidArgument;
  };
  const std::vector<errCase> cases{
      {"limit 0", [&] { return kv.Scan(c, SamplingScan{}, {}); },
       "invalid arguments: sampling scan limit must be greater than 0", true},
      {"foreign type", [&] { return kv.Scan(c, foreignScan{}, {}); },
       "invalid arguments: only RangeScan and SamplingScan are supported for ScanType", true},
      {"two uuids", [&] { return kv.Scan(c, RangeScan{}, withConflict); },
       "invalid arguments: mutation state contained two token with same partition id but different partition uuids",
       true},
      {"no vbuckets",
       [&] {
         // The replaced snapshot stays in place for the rest of the test, so a case added after
         // this one would also run without vBuckets.
         agent->snapshot = std::make_shared<scanSnapshot>(std::map<int, std::vector<uint16_t>>{}, 0);
         return kv.Scan(c, RangeScan{}, {});
       },
       "invalid arguments: can only use Scan with orvelle buckets", true},
  };
  for (const errCase& tc : cases) {
    auto r = tc.run();
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.text) << tc.name;
    EXPECT_EQ(base::Is(r.error(), ErrInvalidArgument), tc.invalidArgument) << tc.name;
  }
  // Each case has to fail before a runner starts, so no create may have reached the server.
  EXPECT_TRUE(server->creates.empty());
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
}

TEST_F(scanFixture, SnapshotTokensAndSamplingSeed) {
  server->docs = {{0, {"a"}}, {1, {"b"}}};
  // All three tokens name partition 1 with uuid 7, so they merge into the highest sequence number:
  // 5 is raised to 9, and 2 leaves it at 9.
  MutationState state({{1, 7, 5, "b"}, {1, 7, 9, "b"}, {1, 7, 2, "b"}});
  ScanOptions opts;
  opts.ConsistentWith = &state;
  opts.BatchItemLimit = 1;
  opts.BatchByteLimit = 10;
  SamplingScan sampling;
  // Above the two documents there are, so the limit never cuts this scan short. Each create still
  // asks for the full 5, since the limit is not divided among the vBuckets.
  sampling.Limit = 5;
  auto out = scanAll(sampling, opts);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.ids.size(), 2u);
  std::lock_guard lk(server->mu);
  for (const auto& [items, bytes] : server->continues) {
    EXPECT_EQ(items, 1u);
    EXPECT_EQ(bytes, 10u);
  }
  ASSERT_FALSE(server->creates.empty());
  for (const auto& [vb, o] : server->creates) {
    ASSERT_TRUE(o.Sampling.has_value());
    EXPECT_EQ(o.Sampling->Seed, 4242u);  // the injected source replaced the zero seed
    EXPECT_EQ(o.Sampling->Samples, 5u);
    // The tokens cover partition 1 alone; vBucket 0 has to go out without a snapshot requirement.
    if (vb == 1) {
      ASSERT_TRUE(o.Snapshot.has_value());
      EXPECT_EQ(o.Snapshot->VbUUID, 7u);
      EXPECT_EQ(o.Snapshot->SeqNo, 9u);
      EXPECT_FALSE(o.Snapshot->SeqNoExists);
    } else {
      EXPECT_FALSE(o.Snapshot.has_value());
    }
  }
}

TEST(RangeScanLoadBalancer, LeastBusyServerFirstTiesToTheLowestIndex) {
  const std::map<int, std::vector<uint16_t>> servers{{0, {0, 2, 4, 6}}, {1, {1, 3, 5, 7}}};
  rangeScanLoadBalancer lb(servers, 77);
  const auto order0 = rangeScanLoadBalancer::shuffled({0, 2, 4, 6}, 77);
  const auto order1 = rangeScanLoadBalancer::shuffled({1, 3, 5, 7}, 77);
  // Four runners start before any scan ends: the servers alternate, the lower index first.
  std::vector<rangeScanVbucket> first;
  // The active counts of the two servers before each pick are 0 and 0, 1 and 0, 1 and 1, 2 and 1,
  // which gives servers 0, 1, 0, 1.
  for (int i = 0; i < 4; ++i) first.push_back(*lb.selectVbucket());
  EXPECT_EQ(first[0].server, 0);
  EXPECT_EQ(first[1].server, 1);
  EXPECT_EQ(first[2].server, 0);
  EXPECT_EQ(first[3].server, 1);
  EXPECT_EQ(first[0].id, order0[0]);
  EXPECT_EQ(first[2].id, order0[1]);
  EXPECT_EQ(first[1].id, order1[0]);
  EXPECT_EQ(first[3].id, order1[1]);
  // Server 1 is now the less busy one.
  lb.scanEnded(first[1]);
  // The counts are now 2 and 1, so the lower load wins over the lower index.
  EXPECT_EQ(lb.selectVbucket()->server, 1);
  // The same seed shuffles every server's list alike; it is a permutation.
  auto sorted = order0;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint16_t>{0, 2, 4, 6}));
  EXPECT_EQ(rangeScanLoadBalancer::shuffled({0, 2, 4, 6}, 77), order0);

  rangeScanLoadBalancer empty({}, 1);
  EXPECT_FALSE(empty.selectVbucket().has_value());
}

// The failing callbacks get their error in this wrapping, which the manager's translation turns
// into the KeyValueError that the table checks for.
base::Error coreKv(const base::Error& inner) { return testutil::kvError(inner); }

// vBucket 0 fails once at the given point; vBucket 1 holds "b".
TEST_F(scanFixture, FailPointTable) {
  // With skipped, vBucket 0 is passed over and the scan ends without error; with retried, a second
  // create succeeds; with cancelled, the scan ends with the injected error; with canceledRequest,
  // it ends with ErrRequestCanceled in its place.
  enum class want { skipped, retried, cancelled, canceledRequest };
  struct failCase {
    const char* name;
    bool atCreate;
    base::Error inner;
    // A range scan cannot leave a vBucket's keys out unnoticed, while a sample can be drawn from
    // the other vBuckets, so the two columns differ for several errors.
    want range;
    want sampling;
  };
  const std::vector<failCase> cases{
      {"create: not found", true, quillon::ErrDocumentNotFound, want::skipped, want::skipped},
      {"create: temporary failure", true, quillon::ErrTemporaryFailure, want::retried, want::retried},
      {"create: busy", true, quillon::ErrBusy, want::retried, want::retried},
      {"create: other", true, quillon::ErrAuthenticationFailure, want::cancelled, want::skipped},
      {"continue: not found", false, quillon::ErrDocumentNotFound, want::cancelled, want::skipped},
      {"continue: auth", false, quillon::ErrAuthenticationFailure, want::cancelled, want::skipped},
      {"continue: no collection", false, quillon::ErrCollectionNotFound, want::cancelled, want::skipped},
      {"continue: cancelled", false, quillon::ErrRangeScanCancelled, want::canceledRequest, want::skipped},
      {"continue: other", false, quillon::ErrTemporaryFailure, want::cancelled, want::cancelled},
  };
  for (const failCase& tc : cases) {
    for (bool sampling : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (sampling ? " (sampling)" : " (range)"));
      // The counts must start afresh for each case: a create fault is tied to attempt 0, which a
      // reused server would already have passed.
      server = std::make_shared<scanServer>();
      agent->rangeScanCreate = [s = server](uint16_t vb, quillon::RangeScanCreateOptions o,
                                            quillon::RangeScanCreateCallback cb) {
        return s->create(vb, std::move(o), std::move(cb));
      };
      server->docs = {{0, {"a"}}, {1, {"b"}}};
      const base::Error err = coreKv(tc.inner);
      // Either create attempt 0 fails or call 0 of the first stream does; the -1 switches the
      // other point off.
      server->faults[0] = tc.atCreate ? scanFault{0, -1, err} : scanFault{-1, 0, err};
      SamplingScan s;
      s.Limit = 10;
      outcome out = sampling ? scanAll(s) : scanAll(RangeScan{});
      std::sort(out.ids.begin(), out.ids.end());
      switch (sampling ? tc.sampling : tc.range) {
        case want::skipped:
          EXPECT_FALSE(out.err) << out.err.Message();
          EXPECT_EQ(out.ids, std::vector<std::string>{"b"});
          break;
        case want::retried:
          EXPECT_FALSE(out.err) << out.err.Message();
          EXPECT_EQ(out.ids, (std::vector<std::string>{"a", "b"}));
          break;
        case want::cancelled:
          // The ids are not compared here, because "b" may or may not have been delivered before
          // vBucket 0 failed.
          EXPECT_TRUE(base::Is(out.err, tc.inner)) << out.err.Message();
          EXPECT_NE(base::As<KeyValueError>(out.err), nullptr);  // translated
          break;
        case want::canceledRequest:
          EXPECT_TRUE(base::Is(out.err, ErrRequestCanceled)) << out.err.Message();
          EXPECT_NE(base::As<KeyValueError>(out.err), nullptr);
          break;
      }
    }
  }
}

TEST_F(scanFixture, AContinuePastItsItemLimitFailsTheScan) {
  useServers({{0, {0}}});
  server->docs = {{0, {"a", "b", "c", "d"}}};
  server->pastLimit = 1;
  ScanOptions opts;
  opts.BatchItemLimit = 2;
  auto out = scanAll(RangeScan{}, opts);
  // The first continue brings 3 items for a limit of 2. The whole batch is refused, so not even
  // the two items within the limit reach the reader.
  EXPECT_TRUE(out.ids.empty());
  EXPECT_TRUE(base::Is(out.err, quillon::ErrProtocol)) << out.err.Message();
  EXPECT_NE(out.err.Message().find("range scan continue of more than the 2 items asked for"), std::string::npos)
      << out.err.Message();
}

TEST_F(scanFixture, BusyWithTwoRunnersStillScansEveryVbucket) {
  useServers({{0, {0, 1, 2}}});
  server->docs = {{0, {"a"}}, {1, {"b"}}, {2, {"c"}}};
  // The refused runner puts vBucket 0 back and ends if the other runner is still alive to take it;
  // if the other has already left, it stays and tries again itself.
  server->faults[0] = scanFault{0, -1, coreKv(quillon::ErrBusy)};
  ScanOptions opts;
  opts.Concurrency = 2;
  auto out = scanAll(RangeScan{}, opts);
  ASSERT_FALSE(out.err) << out.err.Message();
  std::sort(out.ids.begin(), out.ids.end());
  EXPECT_EQ(out.ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(server->createCount[0], 2);
}

TEST_F(scanFixture, AResumeAfterNotMyVbucketRestartsAtTheLastKeyInclusive) {
  useServers({{0, {0}}});
  server->docs = {{0, {"a", "b", "c", "d"}}};
  // Call 1 is the stream's second continue; by then the first has delivered "b" and "c".
  server->faults[0] = scanFault{-1, 1, coreKv(quillon::ErrNotMyVBucket)};
  RangeScan range;
  range.From = ScanTerm{"a", true};
  ScanOptions opts;
  opts.BatchItemLimit = 2;
  auto out = scanAll(range, opts);
  ASSERT_FALSE(out.err) << out.err.Message();
  // The second stream starts at "c" with the bound included, so "c" arrives twice.
  EXPECT_EQ(out.ids, (std::vector<std::string>{"b", "c", "c", "d"}));
  ASSERT_EQ(server->creates.size(), 2u);
  EXPECT_EQ(server->creates[0].second.Range->ExclusiveStart.str(), "a");
  EXPECT_EQ(server->creates[1].second.Range->Start.str(), "c");
  // The exclusive "a" has to be gone, or the request would carry two starts.
  EXPECT_TRUE(server->creates[1].second.Range->ExclusiveStart.empty());
}

TEST_F(scanFixture, SamplingStopsAtItsLimitWithoutError) {
  useServers({{0, {0, 1}}, {1, {2}}});
  server->docs = {{0, {"a", "b"}}, {1, {"c", "d"}}, {2, {"e", "f"}}};
  SamplingScan s;
  // Six documents are on offer. The fourth item that Next takes passes the limit, so it is dropped
  // and the scan is cancelled without an error.
  s.Limit = 3;
  s.Seed = 9;
  ScanOptions opts;
  opts.Concurrency = 3;
  auto out = scanAll(s, opts);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.ids.size(), 3u);
  // A seed other than 0 is sent unchanged, so the fixture's 4242 must not show up.
  for (const auto& [vb, o] : server->creates) EXPECT_EQ(o.Sampling->Seed, 9u);
}

TEST_F(scanFixture, CloseStopsTheScanAndIsRememberedAndIDsOnlyHasNoContent) {
  useServers({{0, {0}}});
  // The zero padding makes byte order equal to number order: k00009 sorts before k00010.
  for (int i = 0; i < 3000; ++i) server->docs[0].push_back(fmt::format("k{:05}", i));
  ScanOptions opts;
  opts.Timeout = 10s;
  opts.IDsOnly = true;
  auto r = kv.Scan(c, RangeScan{}, opts);
  ASSERT_TRUE(r) << r.error().Message();
  // This is the item that Scan itself took off the queue before it returned.
  auto first = (*r)->Next();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IDOnly());
  std::string content;
  base::Error contentErr = first->Content(content);
  EXPECT_TRUE(base::Is(contentErr, ErrInvalidArgument));
  EXPECT_EQ(contentErr.Message(),
            "invalid arguments: scan was called with IDsOnly set to true, content can never be set");

  // The first Close has nothing to report and records ErrRequestCanceled; the second returns that
  // record.
  EXPECT_FALSE((*r)->Close());
  EXPECT_TRUE(base::Is((*r)->Err(), ErrRequestCanceled));
  EXPECT_TRUE(base::Is((*r)->Close(), ErrRequestCanceled));
  // What was queued is still delivered, then the stream ends; the runner blocked on the full
  // queue cancelled its server stream.
  size_t rest = 0;
  while ((*r)->Next()) ++rest;
  EXPECT_LT(rest, 3000u);
  // Dropping the result waits for the runner. Read any earlier, cancels could miss a cancel still
  // under way.
  r->reset();
  std::lock_guard lk(server->mu);
  EXPECT_EQ(server->cancels, 1);
}

TEST_F(scanFixture, AResultDroppedUnreadCancelsAndWaitsForItsRunners) {
  useServers({{0, {0, 1}}});
  for (int i = 0; i < 3000; ++i) server->docs[0].push_back(fmt::format("k{:05}", i));
  for (int i = 0; i < 3000; ++i) server->docs[1].push_back(fmt::format("m{:05}", i));
  ScanOptions opts;
  opts.Concurrency = 2;
  {
    auto r = kv.Scan(c, RangeScan{}, opts);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Both runners have ended: no create comes after the result is gone, and the blocked stream
  // was cancelled.
  std::lock_guard lk(server->mu);
  // The second runner may see the cancel before it creates a stream, so these are bounds and not
  // exact counts.
  EXPECT_GE(server->cancels, 1);
  EXPECT_LE(server->creates.size(), 2u);
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
}

// Scans left unread fill their queues; each then holds only its parked runner, not a thread.
struct unreadScans : scanFixture {
  // More than the queue, the peeked item and a batch in hand hold, so a stream left unread never
  // completes and is cancelled when its result goes.
  static constexpr int kDocs = 1200;

  unreadScans() {
    useServers({{0, {0}}});
    for (int i = 0; i < kDocs; ++i) server->docs[0].push_back(fmt::format("k{:05}", i));
  }
  // Starts a scan and leaves its result for the caller to read or drop. Read to the end, the 1200
  // keys take 12 continues of 100.
  std::shared_ptr<ScanResult> open() {
    ScanOptions opts;
    opts.Timeout = 10s;
    opts.BatchItemLimit = 100;
    auto r = kv.Scan(c, RangeScan{}, opts);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  // Reads r to its end: every key once, in order.
  void expectEveryKey(ScanResult& r) {
    std::vector<std::string> ids;
    while (auto item = r.Next()) ids.push_back(item->ID());
    EXPECT_FALSE(r.Err()) << r.Err().Message();
    // One vBucket means one stream, whose items pass through the queue in order, so the ids are
    // compared without sorting.
    EXPECT_EQ(ids, server->docs[0]);
  }
};

// A thousand scans, a hundred of them open and unread at a time: the process never holds more
// threads than the shared executor's workers and a few of its own, where a thread per runner
// would hold a hundred; each unread stream is cancelled once its result goes.
TEST_F(unreadScans, AThousandScansCostABoundedNumberOfThreads) {
  constexpr int kScans = 1000;
  constexpr int kOpen = 100;
  // Without this margin a thread for each runner could still stay under the bound checked at the
  // end, and the test would prove nothing.
  static_assert(kOpen > kRangeScanWorkers + 8);
  // Workers that earlier tests have already started are part of this figure, which can only loosen
  // the bound.
  const int before = toolshed::testutil::ThreadCount();
  {
    std::lock_guard lk(server->mu);
    server->countThreads = true;
  }
  // Ten waves of 100 scans. The vector goes at the end of each wave, which cancels that wave's
  // scans and waits for their runners before the next wave opens.
  for (int wave = 0; wave < kScans / kOpen; ++wave) {
    std::vector<std::shared_ptr<ScanResult>> results;
    for (int i = 0; i < kOpen; ++i) {
      results.push_back(open());
      ASSERT_NE(results.back(), nullptr);
    }
  }
  std::lock_guard lk(server->mu);
  EXPECT_EQ(server->cancels, kScans);
  // base's timer threads (eight) may start during the run; the figure does not grow with kOpen.
  EXPECT_LE(server->mostThreads, before + kRangeScanWorkers + 8) << "threads before: " << before;
}

// With more unread scans open than the executor has workers, another scan still runs to its end,
// and an unread one, read at last, delivers every key once and in order.
TEST_F(unreadScans, MoreUnreadScansThanWorkersLeaveRoomForAnother) {
  std::vector<std::shared_ptr<ScanResult>> unread;
  // Four more scans than workers: if a parked runner kept its worker, open would hang here as soon
  // as all of them were taken.
  for (int i = 0; i < kRangeScanWorkers + 4; ++i) {
    unread.push_back(open());
    ASSERT_NE(unread.back(), nullptr);
  }
  auto another = open();
  ASSERT_NE(another, nullptr);
  expectEveryKey(*another);
  expectEveryKey(*unread.front());
  unread.clear();
  std::lock_guard lk(server->mu);
  // Of the workers + 4 unread scans one was read to its end, as was the extra scan. A completed
  // stream is not cancelled, which leaves workers + 3.
  EXPECT_EQ(server->cancels, kRangeScanWorkers + 3);
  // The extra scan's result is still held here, but its root span ended before its queue closed,
  // and its reader has seen that close.
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
}

}  // namespace
}  // namespace plover
