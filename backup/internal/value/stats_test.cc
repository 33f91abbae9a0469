// Transfer statistics: accounting, validation, resumption, completion, reports and concurrent use.
#include "backup/internal/value/stats.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/value/tab_writer.h"
#include "base/json.h"
#include "plumelog/plumelog.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::value {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Clock readings are int64_t nanoseconds, and this factor turns seconds into them: 5 * kSecondNs
// is five seconds.
constexpr int64_t kSecondNs = 1'000'000'000;
// 2024-03-01 07:15:02 UTC; the tests run two hours east of UTC.
constexpr int64_t kStart = 1709277302 * kSecondNs;

// Only the lengths matter for byte accounting, so key and value are filler. The expected sizes in
// the tests add a fixed part per type. A mutation with 10 + 100 bytes counts 165, so 55 are fixed;
// a deletion with 10 counts 52, so 42 are; an expiration with 2 + 2 counts 48, so 44 are.
Document Doc(DocumentType type, uint64_t seq_no, std::size_t key_len, std::size_t value_len) {
  Document d;
  d.type = type;
  d.seq_no = seq_no;
  d.key.assign(key_len, 'k');
  d.value.assign(value_len, 'v');
  return d;
}

// Ranges for the given vBuckets, each with the last snapshot (10, 20) received.
DataRanges RangesWithSnapshot(std::initializer_list<uint16_t> vbs) {
  SourceDataRanges sources;
  SinkDataRanges sinks;
  for (uint16_t vb : vbs) {
    // Set returns an error that converts to true on failure, so EXPECT_FALSE here means that the
    // range was stored.
    EXPECT_FALSE(sources.Set(vb, std::make_shared<SourceDataRange>(SourceDataRange{10, 100, 0, {}})));
    // Each vBucket gets a sink of its own. With a shared one, a document for one vBucket would
    // move the high sequence number of the others.
    auto sink = std::make_shared<SinkDataRange>(NewSinkDataRange());
    sink->current->snapshots.push_back({10, 20, std::nullopt});
    EXPECT_FALSE(sinks.Set(vb, sink));
  }
  return NewDataRanges(sources, sinks);
}

// A fixed clock, plumelog captured without time, colour or caller, two hours east of UTC.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional keeps an unset TZ apart from an empty one, so that TearDown can put back
    // exactly what was there.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // POSIX gives the offset as the amount to add to local time to reach UTC, so the -2 means two
    // hours east and prints as +0200 in the reports.
    setenv("TZ", "<+02>-2", 1);
    // Changing the variable alone is not enough: the C library's time zone state is refreshed by
    // tzset.
    tzset();
    // A bucket takes its granularity from this variable when it is built. A value inherited from
    // the shell would replace the 30 s default that the UpdateLPS steps count on.
    unsetenv("OV_RESUME_GRANULARITY");
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    unsetenv("OV_RESUME_GRANULARITY");
    saved_tz_ ? setenv("TZ", saved_tz_->c_str(), 1) : unsetenv("TZ");
    tzset();
  }

  // Takes the captured text out, so each call returns only what was logged since the one before.
  // The loops that compare a whole log line per case depend on this.
  std::string Logged() { return log_->Take(); }
  // The returned function holds a pointer to the fixture, so statistics built with it must not
  // read the time after the test has ended.
  Clock clock() {
    return [this] { return now_.load(); };
  }
  void Advance(int64_t ns) { now_ += ns; }

  // Uses one name for both source and sink, and passes the test's clock directly. Buckets made
  // through AddBucket in these tests leave the clock empty and follow the cluster's instead.
  std::shared_ptr<BucketStats> Bucket(DataRanges ranges, EventHooks hooks = {}, const std::string& name = "shop") {
    return NewBucketStats(name, name, {std::move(ranges), std::move(hooks), clock()});
  }

  // Atomic because the concurrent test reads the clock from several threads at once.
  std::atomic<int64_t> now_{kStart};

 private:
  std::optional<std::string> saved_tz_;
  std::optional<toolshed::testutil::ConsoleLogCapture> log_;
};

// Each case applies one operation to a new bucket and then checks one byte counter, one event
// counter, the errored flag and the high sequence number. The two counters are given as pointers
// to members, so one loop can check different fields.
TEST_F(Stats, AccountsBytesAndMovesTheHighSequenceNumber) {
  using Counter = RelaxedCell<uint64_t> VBucketStats::*;
  const struct {
    std::string name;
    std::function<void(BucketStats&)> op;
    Counter bytes;
    uint64_t want_bytes;
    Counter count;
    bool errored;
    uint64_t want_high;  // 20 unless moved
  } cases[] = {
      {"mutation received", [](BucketStats& b) { b.DocumentReceived(3, Doc(DocumentTypeMutation, 15, 10, 100), true); },
       &VBucketStats::bytes_received, 165, &VBucketStats::mutations_received, false, 15},
      {"mutation errored", [](BucketStats& b) { b.DocumentReceived(3, Doc(DocumentTypeMutation, 15, 10, 100), false); },
       &VBucketStats::bytes_errored, 165, &VBucketStats::mutations_errored, true, 20},
      {"deletion skipped", [](BucketStats& b) { b.DocumentSkipped(3, Doc(DocumentTypeDeletion, 16, 10, 0)); },
       &VBucketStats::bytes_skipped, 52, &VBucketStats::deletions_skipped, false, 16},
      {"expiration received",
       [](BucketStats& b) { b.DocumentReceived(3, Doc(DocumentTypeExpiration, 17, 2, 2), true); },
       &VBucketStats::bytes_received, 48, &VBucketStats::expirations_received, false, 17},
      {"checksum failed", [](BucketStats& b) { b.ChecksumFailed(3, Doc(DocumentTypeDeletion, 18, 1, 1)); },
       &VBucketStats::bytes_skipped, 44, &VBucketStats::deletions_skipped, true, 20},
      {"marker with purge", [](BucketStats& b) { b.SnapshotMarkerReceived(3, {20, 30, 4}, true); },
       &VBucketStats::bytes_received, 60, &VBucketStats::snapshot_markers_received, false, 20},
      {"marker errored", [](BucketStats& b) { b.SnapshotMarkerReceived(3, {20, 30, std::nullopt}, false); },
       &VBucketStats::bytes_errored, 44, &VBucketStats::snapshot_markers_errored, true, 20},
      {"failover log of 3", [](BucketStats& b) { b.FailoverLogReceived(3, {{0, 1}, {5, 2}, {9, 3}}, true); },
       &VBucketStats::bytes_received, 60, &VBucketStats::failover_logs_received, false, 20},
  };
  // A new bucket per case keeps the counts at exactly one operation, which is why the bucket's
  // total must equal the single byte counter under test.
  for (const auto& c : cases) {
    auto bucket = Bucket(RangesWithSnapshot({3}));
    c.op(*bucket);
    const VBucketStats& vb = *bucket->VBucket(3);
    EXPECT_EQ((vb.*c.bytes).Load(), c.want_bytes) << c.name;
    // The total covers errored and skipped bytes as well as received ones: the errored mutation
    // still adds its 165.
    EXPECT_EQ(bucket->GetTotalBytesTransferred(), c.want_bytes) << c.name;
    EXPECT_EQ((vb.*c.count).Load(), 1u) << c.name;
    // A failed checksum sets this flag although its bytes and its document count as skipped, not
    // as errored.
    EXPECT_EQ(vb.errored.Load(), c.errored) << c.name;
    // An accepted or skipped document sets the number to its own, even downwards: 15 replaces 20.
    // An errored document or a failed checksum leaves it at 20, so that a resumed transfer doesn't
    // pass over it.
    EXPECT_EQ(vb.data_range->sink->current->high_seq_no, c.want_high) << c.name;
  }

  auto bucket = Bucket(RangesWithSnapshot({3}));
  // The marker is appended after (10, 20) and doesn't replace it, whereas the failover log below
  // is stored whole.
  bucket->SnapshotMarkerReceived(3, {20, 30, 4}, true);
  bucket->FailoverLogReceived(3, {{0, 1}}, true);
  const SinkDataRangeCommon& current = *bucket->VBucket(3)->data_range->sink->current;
  EXPECT_EQ(current.snapshots, (Snapshots{{10, 20, std::nullopt}, {20, 30, 4}}));
  EXPECT_EQ(current.failover_log, (FailoverLog{{0, 1}}));
  // A vBucket without a record counts nowhere.
  bucket->DocumentReceived(4, Doc(DocumentTypeMutation, 1, 1, 1), true);
  // Valid vBuckets run from 0 to 1023, so 1024 is the first number out of range. It must be
  // ignored just like vBucket 4, which is in range but has no record.
  bucket->DocumentReceived(1024, Doc(DocumentTypeMutation, 1, 1, 1), true);
  // The marker and the failover log received above don't count as items either, so the total is
  // still 0.
  EXPECT_EQ(bucket->GetTotalItemsTransferred(), 0u);
}

// The last snapshot is (10, 20). A marker with the same start, such as (10, 25), passes silently.
// One that starts at the old end, (20, 30), or ends there, (0, 20) and (15, 20), passes with a
// debug line. (11, 19) and (5, 15) share no such boundary and are refused.
TEST_F(Stats, ValidatesSnapshotMarkersAgainstTheLastOne) {
  // The "not a continuation" line is logged at debug level, so the capture would miss it at a
  // higher level.
  plumelog::SetLevel(plumelog::LevelDebug);
  auto bucket = Bucket(RangesWithSnapshot({3}));
  const struct {
    Snapshot marker;
    bool valid;
    bool logged;
  } cases[] = {
      {{10, 25, std::nullopt}, true, false}, {{20, 30, std::nullopt}, true, true},
      {{0, 20, std::nullopt}, true, true},   {{15, 20, std::nullopt}, true, true},
      {{11, 19, std::nullopt}, false, false}, {{5, 15, std::nullopt}, false, false},
  };
  for (const auto& c : cases) {
    const base::Error err = bucket->ValidSnapshotMarker(3, c.marker);
    const std::string marker = base::PlusV(c.marker);
    // An empty error means that the marker is valid, hence the negation.
    EXPECT_EQ(!err, c.valid) << marker;
    if (!c.valid) {
      EXPECT_EQ(err.Message(), "snapshot marker for vBucket 3 isn't valid {Start:10 End:20 Purge:<nil>} -> " + marker);
    }
    EXPECT_EQ(Logged(), c.logged ? "DEBU: (shop) (vb 3) Snapshot marker is not a continuation "
                                   "{Start:10 End:20 Purge:<nil>} -> " + marker + "\n"
                                 : "")
        << marker;
  }
  EXPECT_EQ(bucket->VBucket(3)->data_range->sink->current->snapshots.size(), 1u);  // validation changes nothing

  // With no marker yet, every marker is accepted and only sequence number 0 is valid.
  auto fresh = Bucket(NewDummyDataRanges());
  EXPECT_FALSE(fresh->ValidSnapshotMarker(7, {0, 0, std::nullopt}));
  EXPECT_FALSE(fresh->ValidSnapshotMarker(7, {50, 60, 1}));
  EXPECT_FALSE(fresh->ValidSeqNo(7, 0));
  EXPECT_EQ(fresh->ValidSeqNo(7, 1).Message(),
            "invalid sequence number 1 for vBucket 7 snapshot is {Start:0 End:0 Purge:<nil>}");
  // An unknown vBucket gives ErrNoVBucketStats, which callers can tell from a refused number or
  // marker with base::Is.
  EXPECT_TRUE(base::Is(fresh->ValidSeqNo(1024, 0), ErrNoVBucketStats));
  EXPECT_TRUE(base::Is(bucket->ValidSnapshotMarker(4, {}), ErrNoVBucketStats));
}

TEST_F(Stats, ValidSeqNoInsideTheLastSnapshot) {
  auto bucket = Bucket(RangesWithSnapshot({3}));
  // Both ends of the snapshot are inclusive: 10 and 20 pass, while 9 and 21 are refused.
  for (uint64_t n : {10u, 15u, 20u}) EXPECT_FALSE(bucket->ValidSeqNo(3, n)) << n;
  for (uint64_t n : {9u, 21u}) {
    EXPECT_EQ(bucket->ValidSeqNo(3, n).Message(),
              fmt::format("invalid sequence number {} for vBucket 3 snapshot is {{Start:10 End:20 Purge:<nil>}}", n));
  }
}

// The steps share one bucket and build on each other, so their order matters. Each one sets the
// clock to an absolute offset from kStart and states what the hook must see. Persisting is due at
// the snapshot's end, when forced, or for a new number once more than 30 s have passed since the
// last time.
TEST_F(Stats, UpdateLPSPersistsCopiesOnTime) {
  struct Call {
    uint16_t vb;
    uint64_t high;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  base::Error fail;
  EventHooks hooks{[&](uint16_t vb, const DataRange& copy) {
    // The hook can be made to fail by setting this variable from the test body, without building
    // another bucket.
    if (fail) return fail;
    calls.push_back({vb, copy.sink->current->high_seq_no});
    copy.sink->current->snapshots.clear();  // the copy is the hook's own
    return base::Error();
  }};
  auto bucket = Bucket(RangesWithSnapshot({3}), hooks);
  const struct {
    std::string step;
    int64_t at_seconds;  // since the start
    uint64_t seq_no;
    bool force;
    // The copy carries the number passed to UpdateLPS, not the bucket's own: 15 is persisted while
    // the bucket's high sequence number stays 20. A forced 0 is the exception and keeps the
    // current 20.
    std::optional<uint64_t> persisted;  // the copy's high sequence number, when persisted
  } steps[] = {
      {"the snapshot's end persists at once", 0, 20, false, 20},
      {"the end again persists again", 0, 20, false, 20},
      {"0 without force does nothing", 100, 0, false, std::nullopt},
      {"a new number within the granularity waits", 1, 15, false, std::nullopt},
      {"a new number after 30 s", 31, 15, false, 15},
      {"the number last persisted does nothing", 100, 15, false, std::nullopt},
      {"a new number after 69 s", 100, 16, false, 16},
      {"exactly 30 s is not more", 130, 17, false, std::nullopt},
      {"force persists 0 with the current high sequence number", 130, 0, true, 20},
      {"force persists a number", 130, 17, true, 17},
  };
  for (const auto& s : steps) {
    // The offsets may go backwards, as from 100 s to 1 s. What counts is the distance from the
    // last persistence: 31 - 0 and 100 - 31 = 69 are over 30 s, while 130 - 100 = 30 is not.
    now_ = kStart + s.at_seconds * kSecondNs;
    calls.clear();
    EXPECT_FALSE(bucket->UpdateLPS(3, s.seq_no, s.force)) << s.step;
    if (s.persisted) {
      EXPECT_THAT(calls, ElementsAre(Call{3, *s.persisted})) << s.step;
    } else {
      EXPECT_THAT(calls, ElementsAre()) << s.step;
    }
  }
  // The hook only ever saw copies.
  const SinkDataRangeCommon& own = *bucket->VBucket(3)->data_range->sink->current;
  // The hook received 15, 16 and 17 as high numbers and cleared the snapshots each time, yet the
  // bucket's own range still has 20 and its one snapshot.
  EXPECT_EQ(own.high_seq_no, 20u);
  EXPECT_EQ(own.snapshots.size(), 1u);

  // A failing hook's error comes back unchanged and the persistence stays due.
  now_ = kStart + 200 * kSecondNs;
  fail = base::Error::New("disk full");
  // 70 s after the last success at 130 s a new number is due, so the hook is called and fails.
  EXPECT_EQ(bucket->UpdateLPS(3, 18, false), fail);
  fail = {};
  calls.clear();
  // The clock hasn't moved and the number is the same. The call reaches the hook only because the
  // failure recorded neither 18 nor its time as persisted.
  EXPECT_FALSE(bucket->UpdateLPS(3, 18, false));
  EXPECT_THAT(calls, ElementsAre(Call{3, 18}));

  // Without a hook nothing is persisted and nothing fails.
  EXPECT_FALSE(Bucket(RangesWithSnapshot({3}))->UpdateLPS(3, 20, true));
  EXPECT_TRUE(base::Is(bucket->UpdateLPS(4, 20, true), ErrNoVBucketStats));
}

TEST_F(Stats, NewBucketStatsRecordsAndGranularity) {
  // Empty ranges give a record for every vBucket from 0 to 1023, yet total_vbuckets stays 0. With
  // ranges given, only the vBuckets named in them get a record.
  auto all = Bucket(DataRanges());
  EXPECT_EQ(all->total_vbuckets, 0u);
  for (uint16_t vb : {0, 511, 1023}) EXPECT_NE(all->VBucket(vb), nullptr) << vb;
  EXPECT_EQ(all->VBucket(1024), nullptr);
  EXPECT_EQ(all->started_at.Load(), kStart);

  auto three = Bucket(RangesWithSnapshot({1, 2, 900}));
  EXPECT_EQ(three->total_vbuckets, 3u);
  EXPECT_NE(three->VBucket(900), nullptr);
  EXPECT_EQ(three->VBucket(0), nullptr);

  // A range read back without sink states still takes documents.
  DataRanges partial;
  ASSERT_FALSE(partial.Set(5, std::make_shared<DataRange>(DataRange{1, nullptr, nullptr})));
  auto resumed = Bucket(partial);
  resumed->DocumentReceived(5, Doc(DocumentTypeMutation, 9, 1, 1), true);
  // Reads through the caller's ranges on purpose: the bucket shares the DataRange and has put the
  // missing sink into it, so the new number shows up here too.
  EXPECT_EQ(partial.Get(5)->sink->current->high_seq_no, 9u);

  const struct {
    std::optional<std::string> env;
    base::Duration want;
    std::string log;
  } cases[] = {
      {std::nullopt, std::chrono::seconds(30), ""},
      {"1m", std::chrono::seconds(60), "(Value) (shop) Resume granularity changed to: 1m0s\n"},
      {"1h", std::chrono::hours(1), "(Value) (shop) Resume granularity changed to: 1h0m0s\n"},
      {"soon", std::chrono::seconds(30), ""},
      {"", std::chrono::seconds(30), ""},
  };
  // A value that doesn't parse, or an empty one, leaves the 30 s default and logs nothing. A
  // change is logged in normalized form, so "1m" appears as 1m0s.
  for (const auto& c : cases) {
    c.env ? setenv("OV_RESUME_GRANULARITY", c.env->c_str(), 1) : unsetenv("OV_RESUME_GRANULARITY");
    // Drops what earlier cases logged, so the comparison below sees only the line from building
    // this bucket.
    Logged();
    auto b = Bucket(RangesWithSnapshot({3}));
    EXPECT_EQ(b->VBucket(3)->granularity(), c.want) << c.env.value_or("unset");
    EXPECT_EQ(Logged(), c.log) << c.env.value_or("unset");
  }
}

TEST_F(Stats, CompletingTwiceFailsAtEveryLevel) {
  auto cluster = NewClusterStats(clock());
  auto bucket = cluster->AddBucket("shop", "shop", {RangesWithSnapshot({1, 2}), {}, {}});
  // A bucket is found by its first name. Adding it again returns the existing one and disregards
  // the new second name and options.
  EXPECT_EQ(cluster->AddBucket("shop", "other", {}), bucket);

  EXPECT_FALSE(bucket->CompleteVBuckets({1}));
  // The list is worked through in order and not rolled back: 2 is marked before 1 fails, so the
  // count below is 2.
  EXPECT_EQ(bucket->CompleteVBuckets({2, 1}).Message(), "vBucket 1 for bucket 'shop' is already marked as completed");
  EXPECT_EQ(bucket->GetVBucketsComplete(), 2u);
  EXPECT_TRUE(base::Is(bucket->CompleteVBuckets({3}), ErrNoVBucketStats));

  // Marking the cluster succeeds while its bucket is still open, but GetComplete reports true only
  // once the bucket is marked too. Having completed all its vBuckets doesn't mark a bucket.
  EXPECT_FALSE(cluster->MarkComplete());
  EXPECT_FALSE(cluster->GetComplete());  // a bucket is not complete yet
  Advance(5 * kSecondNs);
  EXPECT_FALSE(bucket->MarkComplete());
  EXPECT_EQ(bucket->finished_at.Load(), kStart + 5 * kSecondNs);
  EXPECT_TRUE(cluster->GetComplete());

  Advance(kSecondNs);
  EXPECT_EQ(bucket->MarkComplete().Message(), "bucket 'shop' is already marked as completed");
  EXPECT_EQ(cluster->MarkComplete().Message(), "cluster is already marked as complete");
  // The refused second call came a second later and must not move the finish time. The cluster
  // likewise keeps kStart, the moment of its own first call.
  EXPECT_EQ(bucket->finished_at.Load(), kStart + 5 * kSecondNs);
  EXPECT_EQ(cluster->FinishedAt(), kStart);
}

TEST_F(Stats, WarningsAndUsers) {
  auto cluster = NewClusterStats(clock());
  EXPECT_EQ(cluster->Users(), UsersStats{});

  // Missing statistics and all-zero ones both leave the warnings empty.
  cluster->AddUsersStats(std::nullopt);
  cluster->AddUsersStats(UsersStats{});
  EXPECT_THAT(cluster->warnings.Copy(), ElementsAre());
  cluster->AddUsersStats(UsersStats{.users_skipped = 1, .groups_overwritten = 2});
  // Replaces the earlier statistics rather than adding to them: the skipped user and the
  // overwritten groups are gone. The warning about skipped users, once added, stays, and
  // overwriting alone adds none.
  cluster->AddUsersStats(UsersStats{.users_overwritten = 1});
  EXPECT_EQ(cluster->Users(), UsersStats{.users_overwritten = 1});
  cluster->warnings.Append("second");

  // The quotes in the name and the tab in the warning check the escaping. WarningsString escapes
  // the name but prints the warning text raw, while JSON escapes both kinds of text.
  auto bucket = cluster->AddBucket("a\"b", "a\"b", {});
  bucket->warnings.Append("late\tdocs");

  // The JSON form copies the lists, WarningsString takes them out.
  const std::string json = base::Marshal(*cluster).value();
  // In a raw string \t is a backslash and a t, the escaped form that JSON must contain.
  EXPECT_THAT(json, HasSubstr(R"("warnings":["late\tdocs"])"));
  EXPECT_THAT(json, HasSubstr(R"("users":{"usersOverwritten":1},"cluster_warnings":["Restore has skipped some users )"
                              R"(and/or groups. Please check the logs for more information.","second"])"));
  EXPECT_EQ(cluster->WarningsString(),
            "Warning: Restore has skipped some users and/or groups. Please check the logs for more information.\n"
            "Warning: second\n");
  EXPECT_EQ(cluster->WarningsString(), "");
  // Taking the cluster's warnings left the bucket's in place. Each list is emptied by its own
  // WarningsString.
  EXPECT_EQ(bucket->WarningsString(), "Warning in bucket \"a\\\"b\": late\tdocs\n");
  EXPECT_EQ(bucket->WarningsString(), "");
}

TEST(AggregateOperationStats, DescribesTheFirstUnfinishedOperation) {
  // The smallest possible operation: it returns the figures it was given.
  struct Op : PlanOperation {
    explicit Op(PlanStats stats) : s(std::move(stats)) {}
    PlanStats Stats() const override { return s; }
    PlanStats s;
  };
  const Op ops[] = {Op({"done", 3, 3, 10, 10}), Op({"A", 5, 2, 4, 1}), Op({"B", 1, 0, 0, 0})};
  PlanStats running;
  // Folds the operations in order. The numbers add up, 3 + 5 + 1 = 9 and 3 + 2 + 0 = 5. "done" is
  // at 3 of 3 and gives way to "A" at 2 of 5, which then stays although "B" is unfinished as well.
  for (const Op& op : ops) running = AggregateOperationStats(op, running);
  EXPECT_EQ(running, (PlanStats{"A", 9, 5, 14, 11}));
  EXPECT_EQ(AggregateOperationStats(Op({"", 2, 1, 0, 0}), {}).current_operation_description, "");
}

TEST(TabWriter, PadsColumnBlocks) {
  const struct {
    std::string in, want;
  } cases[] = {
      // Blocks end where a line lacks the column; widths are at least 4, else the widest cell + 1.
      {"a\tbbb\tc\nxx\ty\n\nlonger cell\tz", "a   |bbb |c\nxx  |y\n\nlonger cell |z"},
      {"\tx\t\n\u00e9t\u00e9\t\n", "    |x   |\n\u00e9t\u00e9 |\n"},  // characters, not bytes
      {"no tabs\n", "no tabs\n"},
      {"", ""},
  };
  // In the first case "a" and "xx" need 3 and get the minimum of 4, while "longer cell" stands in
  // a new block after the blank line and gets 11 + 1 = 12. Text after the last tab is not padded.
  // In the second, three accented characters fit the width of 4; counted as 5 bytes they would
  // need 6.
  for (const auto& c : cases) EXPECT_EQ(detail::FormatTabs(c.in), c.want) << c.in;
}

// Two buckets, one restored under another name and started first; the transfer is not complete.
TEST_F(Stats, ReportsBeforeAndAfterCompletion) {
  auto cluster = NewClusterStats(clock());
  Advance(kSecondNs);
  auto ledger = cluster->AddBucket("ledger", "ledger-copy", {RangesWithSnapshot({0}), {}, {}});
  ledger->DocumentReceived(0, Doc(DocumentTypeMutation, 11, 10, 100), true);
  ledger->DocumentReceived(0, Doc(DocumentTypeMutation, 12, 10, 100), false);
  Advance(kSecondNs);
  auto shop = cluster->AddBucket("shop", "shop", {RangesWithSnapshot({3, 4}), {}, {}});
  shop->DocumentReceived(3, Doc(DocumentTypeMutation, 11, 10, 1014), true);
  shop->DocumentSkipped(4, Doc(DocumentTypeDeletion, 12, 10, 0));
  shop->DocumentReceived(4, Doc(DocumentTypeExpiration, 13, 6, 0), true);
  Advance(kSecondNs / 2);
  ASSERT_FALSE(shop->MarkComplete());
  Advance(12 * kSecondNs);

  // Rates divide by whole seconds, with at least one. Ledger has 165 + 165 = 330 bytes in 13.5 s,
  // and 330 / 13 gives 25. Shop has 1079 + 52 + 50 = 1181 bytes in 0.5 s, taken as 1 s. The
  // cluster has 1511 / 14, which is 107. A bucket with two different names gets Source and Sink
  // columns instead of Name.
  EXPECT_EQ(cluster->String(), R"(| Transfer
| --------
| Status | Avg Transfer Rate | Started At                      | Finished At                     | Duration |
| Failed | 107B/s            | Fri, 01 Mar 2024 09:15:02 +0200 | Fri, 01 Mar 2024 09:15:16 +0200 | 14.5s    |

| Bucket
| ------
| Source | Sink        | Status | Transferred | Avg Transfer Rate | Started At                      | Finished At                     | Duration |
| ledger | ledger-copy | Failed | 330B        | 25B/s             | Fri, 01 Mar 2024 09:15:03 +0200 | Fri, 01 Mar 2024 09:15:16 +0200 | 13.5s    |
|
| Mutations                    | Deletions                    | Expirations                  |
| ---------                    | ---------                    | -----------                  |
| Received | Errored | Skipped | Received | Errored | Skipped | Received | Errored | Skipped |
| 1        | 1       | 0       | 0        | 0       | 0       | 0        | 0       | 0       |

| Bucket
| ------
| Name | Status    | Transferred | Avg Transfer Rate | Started At                      | Finished At                     | Duration |
| shop | Succeeded | 1.15KiB     | 1.15KiB/s         | Fri, 01 Mar 2024 09:15:04 +0200 | Fri, 01 Mar 2024 09:15:04 +0200 | 500ms    |
|
| Mutations                    | Deletions                    | Expirations                  |
| ---------                    | ---------                    | -----------                  |
| Received | Errored | Skipped | Received | Errored | Skipped | Received | Errored | Skipped |
| 1        | 0       | 0       | 0        | 0       | 1       | 1        | 0       | 0       |)");
  // The report fixed the finish times.
  EXPECT_EQ(cluster->FinishedAt(), kStart + 14'500'000'000);
  EXPECT_EQ(ledger->finished_at.Load(), kStart + 14'500'000'000);

  // Completed without errors, the transfer succeeds; MarkComplete moves the finish time.
  auto done = NewClusterStats(clock());
  auto bucket = done->AddBucket("shop", "shop", {RangesWithSnapshot({3}), {}, {}});
  // Stores the byte count directly, since building documents of 3 GiB would be wasteful.
  bucket->VBucket(3)->bytes_received.Store(uint64_t{3} << 30);
  // 10.9 s is cut to 10, so the rate is 3072 MiB / 10 = 307.20. Dividing by the exact time would
  // give a smaller figure.
  Advance(10'900'000'000);
  ASSERT_FALSE(bucket->MarkComplete());
  ASSERT_FALSE(done->MarkComplete());
  const std::string report = done->String();
  EXPECT_THAT(report, HasSubstr("| Succeeded | 307.20MiB/s       |"));  // 3 GiB / 10 s
  EXPECT_THAT(report, HasSubstr("| shop | Succeeded | 3.00GiB     | 307.20MiB/s       |"));
  EXPECT_THAT(report, Not(HasSubstr("Failed")));
}

TEST_F(Stats, JSONForm) {
  auto cluster = NewClusterStats(clock());
  // Zero and empty members are left out; "started_at" and "users" appear even in a new cluster.
  EXPECT_EQ(base::Marshal(*cluster).value(), R"({"started_at":1709277302000000000,"users":{}})");

  auto shop = cluster->AddBucket("shop", "shop", {RangesWithSnapshot({3, 4}), {}, {}});
  shop->total_items.Store(7);
  shop->DocumentReceived(3, Doc(DocumentTypeMutation, 11, 10, 100), true);
  shop->DocumentReceived(4, Doc(DocumentTypeDeletion, 12, 1, 1), false);
  shop->SnapshotMarkerReceived(4, {20, 30, std::nullopt}, true);
  ASSERT_FALSE(shop->CompleteVBuckets({3}));
  cluster->AddBucket("apple", "pear", {});
  Advance(kSecondNs);
  ASSERT_FALSE(cluster->MarkComplete());

  // The received bytes are 165 for the mutation plus 44 for the marker, 209 in all; the refused
  // deletion gives 1 + 1 + 42 = 44 errored. "apple" comes first although it was added last. The
  // cluster is "complete" here by its own mark alone, with both buckets still open.
  EXPECT_EQ(base::Marshal(*cluster).value(),
            R"({"started_at":1709277302000000000,"finished_at":1709277303000000000,"buckets":{)"
            R"("apple":{"started_at":1709277302000000000},)"
            R"("shop":{"total_items":7,"total_vbuckets":2,"vbuckets_complete":1,"bytes_received":209,)"
            R"("bytes_errored":44,"snapshot_markers_received":1,"mutations_received":1,"deletions_errored":1,)"
            R"("started_at":1709277302000000000,"errored":true}},)"
            R"("users":{},"complete":true})");
}

// Tasks own their vBuckets while others read totals, reports and the JSON form; counts come out
// exact and ThreadSanitizer sees no race.
TEST_F(Stats, ConcurrentTransfersAndReaders) {
  constexpr int kWorkers = 8;
  constexpr uint16_t kVBuckets = 64;
  constexpr uint64_t kDocs = 200;

  std::mutex persisted_mu;  // guards persisted
  std::vector<uint64_t> persisted(kVBuckets);
  EventHooks hooks{[&](uint16_t vb, const DataRange& copy) {
    // The hook runs on the worker threads, several at a time.
    std::lock_guard lock(persisted_mu);
    persisted[vb] = copy.sink->current->high_seq_no;
    return base::Error();
  }};
  DataRanges ranges;
  // Each vBucket takes its range from a new set of dummy ranges, so no two workers write to the
  // same one.
  for (uint16_t vb = 0; vb < kVBuckets; ++vb) ASSERT_FALSE(ranges.Set(vb, NewDummyDataRanges().Get(vb)));
  auto cluster = NewClusterStats(clock());

  std::atomic<int> running{kWorkers};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      // All workers race to add the bucket. One call creates it and the others get that same
      // bucket, so the counts come together in one place.
      auto bucket = cluster->AddBucket("shop", "shop", {ranges, hooks, {}});
      // Worker 0 takes vBuckets 0, 8, 16 and so on up to 56. With a stride of kWorkers no vBucket
      // has two owners.
      for (uint16_t vb = w; vb < kVBuckets; vb += kWorkers) {
        // The marker comes first because its end, 200, decides when UpdateLPS persists at once.
        bucket->SnapshotMarkerReceived(vb, {1, kDocs, std::nullopt}, true);
        for (uint64_t seq = 1; seq <= kDocs; ++seq) {
          bucket->DocumentReceived(vb, Doc(seq % 3 == 0 ? DocumentTypeDeletion : DocumentTypeMutation, seq, 4, 6), true);
          // The clock stands still, so waiting out the granularity can't trigger the last write.
          // Number 200 is persisted because it ends the snapshot.
          EXPECT_FALSE(bucket->UpdateLPS(vb, seq, false));
        }
        EXPECT_FALSE(bucket->CompleteVBuckets({vb}));
      }
      // Comes after all of this worker's updates, so readers keep going for as long as anything
      // can change.
      running--;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (running.load() > 0) {
        (void)cluster->GetTotalBytesTransferred();
        (void)cluster->GetErrored();
        (void)base::Marshal(*cluster);
        for (const auto& [name, b] : cluster->Buckets()) (void)b->GetVBucketsComplete();
      }
      (void)cluster->String();
    });
  }
  // Joining first lets the checks below read persisted without the lock.
  for (std::thread& t : threads) t.join();

  auto bucket = cluster->Buckets().at("shop");
  EXPECT_EQ(bucket->GetVBucketsComplete(), kVBuckets);
  EXPECT_EQ(bucket->GetTotalItemsTransferred(), kVBuckets * kDocs);
  // Of 200 numbers 66 are divisible by 3, which leaves 134 mutations. Each document has 4 + 6 = 10
  // bytes of key and value besides its fixed part.
  const uint64_t deletions = kDocs / 3;
  EXPECT_EQ(bucket->AggregateUint64([](const VBucketStats& v) { return v.deletions_received.Load(); }),
            kVBuckets * deletions);
  EXPECT_EQ(cluster->GetTotalBytesTransferred(),
            kVBuckets * (SnapshotMarkerBytes + deletions * (10 + DeletionBytes) + (kDocs - deletions) * (10 + MutationBytes)));
  for (uint16_t vb = 0; vb < kVBuckets; ++vb) EXPECT_EQ(persisted[vb], kDocs) << vb;
}

}  // namespace
}  // namespace backup::value
