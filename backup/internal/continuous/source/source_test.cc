/*
 * Runs the source against a small staged location on disk and a fake base backup. Sequence numbers
 * map to evenly spaced CAS values, so a test picks its target by naming the document it should
 * fall on or next to. SetUp stages the common vBuckets through Generation; tests add their own and
 * edit the fake's public fields before calling GetDataRanges. The scanning tests then collect the
 * delivered numbers and check that no reassembled table is left under the temporary directory.
 */
#include "backup/internal/continuous/source/source.h"

#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/continuous/source/staged_location_test.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/value/bucket.h"
#include "base/slog_capture.h"
#include "standin/vorrik/writer/stager.h"

namespace backup::continuous::source {
namespace {

namespace fs = std::filesystem;
namespace sw = standin::vorrik::writer;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const base::Context kSourceCtx = base::Context::Background();
const value::BucketUUID kSourceBucket{"orders", "5f3c"};
constexpr uint64_t kUUID0 = 1000, kUUIDA = 2000, kUUIDB = 3000, kUUID4 = 4000;

// A document's CAS, in nanoseconds: later sequence numbers are later in time.
uint64_t Cas(uint64_t seqno) { return 1'000'000'000 + seqno * 1000; }
// Neighbouring documents are 1000 ns apart: At(Cas(10) + 1) lies between 10 and 11, At(Cas(15))
// exactly on 15.
base::Time At(uint64_t cas) { return base::Time::UnixNano(int64_t(cas)); }

// The fields are public and the object is shared with the Source, so a change made after
// construction is seen by the next call.
class FakeTraditional final : public TraditionalBackup {
 public:
  base::Result<std::shared_ptr<value::Manifest>> GetCollectionManifest(std::string_view, std::string_view) override {
    // A null manifest is enough, since no test here asks for a bucket's collections.
    return std::shared_ptr<value::Manifest>();
  }
  base::Result<HighSeqnos> GetHighSeqnos(std::string_view, std::string_view) override { return highs; }
  base::Result<std::map<std::string, std::string>> ListBuckets() override {
    if (list_error) return std::unexpected(list_error);
    return buckets;
  }
  // All 1024 entries start empty, so a vBucket takes part only once a test gives it a number.
  HighSeqnos highs = HighSeqnos(1024);
  std::map<std::string, std::string> buckets{{kSourceBucket.name, kSourceBucket.uuid}};
  base::Error list_error;
};

// Both ends included.
std::vector<uint64_t> Seq(uint64_t first, uint64_t last) {
  std::vector<uint64_t> v;
  for (uint64_t s = first; s <= last; ++s) v.push_back(s);
  return v;
}

// A location with several vBuckets of one bucket, written through the backup's own action:
//   vb 0: one vBucket UUID, generation 1 = table 1 (seqnos 1-10), generation 2 = table 2 (11-20)
//         whose generation covers up to 25 (the rest left no record);
//   vb 1: vBucket UUID A (1-10), then a failover at 11 to vBucket UUID B (11-20);
//   vb 2: data, but no high sequence number in the base backup;
//   vb 4: data up to 10 while the base already holds up to 100.
class SourceTest : public StagedLocationTest {
 protected:
  // The base class goes first, as the helpers need its stager and location.
  void SetUp() override {
    StagedLocationTest::SetUp();

    Generation({kSourceBucket, 0, kUUID0}, 1, 1, 1, 10, {{kUUID0, 0}});
    Generation({kSourceBucket, 0, kUUID0}, 2, 2, 11, 20, {{kUUID0, 0}}, 25);
    Generation({kSourceBucket, 1, kUUIDA}, 1, 1, 1, 10, {{kUUIDA, 0}});
    // After the failover the list names B from 11 ahead of A from 0, which links the two records
    // into one history.
    Generation({kSourceBucket, 1, kUUIDB}, 2, 2, 11, 20, {{kUUIDB, 11}, {kUUIDA, 0}});
    Generation({kSourceBucket, 2, kUUID0}, 1, 1, 1, 10, {{kUUID0, 0}});
    Generation({kSourceBucket, 4, kUUID4}, 1, 1, 1, 10, {{kUUID4, 0}});
    // A base number of 0 makes the needed range start at 1. vBucket 2 is left out on purpose, and
    // 100 puts the start for vBucket 4 at 101, past its data.
    traditional_->highs[0] = 0;
    traditional_->highs[1] = 0;
    traditional_->highs[4] = 100;
  }
  void Generation(const sw::VBucketUUID& at, uint64_t generation, uint64_t table, uint64_t first, uint64_t last,
                  std::vector<sw::FailoverEntry> failovers, uint64_t range_end = 0) {
    GenerationOf(at, generation, table, Seq(first, last), std::move(failovers), range_end);
  }
  // One table holding exactly these sequence numbers.
  void GenerationOf(const sw::VBucketUUID& at, uint64_t generation, uint64_t table, const std::vector<uint64_t>& seqnos,
                    std::vector<sw::FailoverEntry> failovers, uint64_t range_end = 0,
                    const std::function<uint64_t(uint64_t)>& cas = Cas) {
    // Needs a non-empty, ascending list: its ends become the generation's range.
    const uint64_t first = seqnos.front(), last = seqnos.back();
    std::vector<sw::Document> docs;
    for (uint64_t s : seqnos)
      docs.push_back({.seqno = s, .key = fmt::format("key-{}", s), .cas = cas(s), .value = "v"});
    // An error converts to true, hence ASSERT_FALSE. A failed ASSERT leaves only this helper; the
    // calling test carries on.
    ASSERT_FALSE(stager().AppendDocuments(at, table, docs));
    sw::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = std::move(failovers), .manifest_uid = 1,
                                .collections = {{.collection_id = 0, .name = "_default"}}, .scopes = {{0, "_default"}}};
    const uint64_t tables[] = {table};
    base::Result<std::string> dir = stager().StageGeneration(at, generation, meta, tables);
    ASSERT_TRUE(dir) << dir.error().Message();
    // A range_end of 0 means that the range stops with the table. Table 2 of vBucket 0 passes 25
    // and so is recorded as 11 to 25, although its last document is 20.
    BackUp(at, generation, *dir, {first, range_end != 0 ? range_end : last});
  }

  // lib is held by address, so a test passing its own library must keep it alive as long as the
  // Source.
  std::unique_ptr<Source> NewAt(uint64_t target_ns, const backup::vorrik::Library& lib = backup::vorrik::DefaultLibrary()) {
    return NewAtTime(base::Time::UnixNano(int64_t(target_ns)), lib);
  }
  // Takes a time rather than nanoseconds, for targets that an int64 count cannot express.
  std::unique_ptr<Source> NewAtTime(base::Time target, const backup::vorrik::Library& lib = backup::vorrik::DefaultLibrary()) {
    return std::make_unique<Source>(SourceConfig{.traditional_backup = traditional_, .threads = 4, .target = target,
                      .lister = std::make_shared<destinations::FilesystemDestLister>(location_), .tmp_dir = tmp_}, lib);
  }

  // Sequence numbers delivered by one scan, and the scan's answer.
  std::pair<std::vector<uint64_t>, base::Result<uint64_t>> Scan(const Source& src, uint16_t vb, uint64_t start) {
    std::vector<uint64_t> seen;
    // The callback's empty error means carry on. On a failed scan the list still holds what came
    // before the failure.
    base::Result<uint64_t> r = src.DownloadAndScanSSTables(kSourceCtx, kSourceBucket.name, kSourceBucket.uuid, vb, start,
                                                           [&](value::Document d) {
                                                             seen.push_back(d.seq_no);
                                                             return base::Error();
                                                           });
    return {seen, r};
  }

  // Reassembled tables left under the temporary directory.
  std::vector<std::string> LeftTables() const {
    std::vector<std::string> out;
    // The directory may not exist before the first download, and the iterator would throw. Only
    // files count; empty vBucket directories may remain.
    if (!fs::exists(tmp_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }

  std::shared_ptr<FakeTraditional> traditional_ = std::make_shared<FakeTraditional>();
};

// Each target is checked twice over: by the ranges estimated from the generations, and by the
// documents the scan lets through. The two differ, because a range ends with a whole generation
// while the scan stops at a single document.
TEST_F(SourceTest, TargetsDecideRangesAndWhatTheScanDelivers) {
  struct Case {
    std::string name;
    base::Time target;
    std::vector<uint64_t> high;     // range ends of vBuckets 0 and 1
    std::vector<uint64_t> delivered;  // by the scans of vBuckets 0 and 1 from 1
    std::size_t warnings;           // the last table was read without reaching the target
  };
  // One nanosecond before document 1, generation 1 is already the first to pass the target, so the
  // range ends at 10 while nothing is delivered. Just after document 10 the second generation
  // decides: 25 for vBucket 0, 20 for vBucket 1. With no generation past the target the upper end
  // is 0, yet the vBucket still takes part and the scan reads all there is.
  const std::vector<Case> cases = {
      {"before the first generation", At(Cas(1) - 1), {10, 10}, {}, 0},
      {"between two generations", At(Cas(10) + 1), {25, 20}, Seq(1, 10), 0},
      {"on a document's CAS", At(Cas(15)), {25, 20}, Seq(1, 15), 0},
      // vb 0's range goes past its last table; vb 1's ends with it
      {"after the last", At(Cas(20) + 1), {0, 0}, Seq(1, 20), 1},
      // Past what nanoseconds since 1970 hold in int64: still after every document.
      {"after 2262", base::Time::Date(3000, 1, 1, 0, 0, 0), {0, 0}, Seq(1, 20), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The warnings are counted per case, so the messages of the case before have to go.
    capture_.Clear();
    std::unique_ptr<Source> src = NewAtTime(c.target);
    base::Result<value::SourceDataRanges> ranges = src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid);
    ASSERT_TRUE(ranges) << ranges.error().Message();
    EXPECT_EQ(ranges->NumTransferring(), 2u);  // vb 2 has no base number, vb 4's history ends before 101
    for (uint16_t vb : {0, 1}) {
      SCOPED_TRACE(vb);
      ASSERT_TRUE(ranges->Get(vb));
      EXPECT_EQ(ranges->Get(vb)->low_seq_no, 1u);
      EXPECT_EQ(ranges->Get(vb)->high_seq_no, c.high[vb]);
      auto [seen, last] = Scan(*src, vb, 1);
      ASSERT_TRUE(last) << last.error().Message();
      EXPECT_THAT(seen, ElementsAreArray(c.delivered));
      // Scans start from 1, so an empty one answers 0.
      EXPECT_EQ(*last, seen.empty() ? 0 : seen.back());
      EXPECT_THAT(LeftTables(), ::testing::IsEmpty());
    }
    // At most one warning, from vBucket 0: its range runs to 25 but its tables end at 20. vBucket
    // 1 reaches the end of its range with its last table.
    EXPECT_EQ(capture_.Count("used last SSTable in a backup without reaching the target time"), c.warnings);
    EXPECT_FALSE(ranges->Get(2));
    EXPECT_FALSE(ranges->Get(4));
  }
}

// A CAS with the top bit set (a damaged or hostile table) is after every target, however it would
// read as a signed number, so the scan stops before it.
TEST_F(SourceTest, ACASAtOrAboveTwoToTheSixtyThirdIsAfterEveryTarget) {
  for (uint64_t huge : {uint64_t{1} << 63, ~uint64_t{0}}) {
    SCOPED_TRACE(huge);
    // The location is kept between the rounds, so each value gets a vBucket of its own.
    const uint16_t vb = huge == ~uint64_t{0} ? 6 : 5;
    // Only document 4 carries the large value. Document 5 has an ordinary CAS below the target,
    // but the scan ends at the first one past it, so just 1 to 3 arrive.
    GenerationOf({kSourceBucket, vb, kUUID0}, 1, 1, Seq(1, 5), {{kUUID0, 0}}, 0,
                 [huge](uint64_t s) { return s == 4 ? huge : Cas(s); });
    traditional_->highs[vb] = 0;
    std::unique_ptr<Source> src = NewAt(Cas(20) + 1);
    ASSERT_TRUE(src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid));
    auto [seen, last] = Scan(*src, vb, 1);
    ASSERT_TRUE(last) << last.error().Message();
    EXPECT_THAT(seen, ElementsAreArray(Seq(1, 3)));
    EXPECT_EQ(*last, 3u);
  }
}

TEST_F(SourceTest, ScanFromInsideTheHistoryAndAcrossTheFailover) {
  std::unique_ptr<Source> src = NewAt(Cas(20) + 1);
  ASSERT_TRUE(src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid));
  // From inside the second table, and from the second vBucket UUID's start: the first point is
  // skipped, and each point continues from its own range start at the latest.
  for (uint16_t vb : {0, 1}) {
    // 5 lies inside the first table, 11 is the first number of the second and 14 lies inside that.
    // One Source serves all six scans, as a scan changes none of its state.
    for (uint64_t start : {5u, 11u, 14u}) {
      auto [seen, last] = Scan(*src, vb, start);
      ASSERT_TRUE(last) << last.error().Message();
      // Numbers below the start must not appear, though the table fetched for 5 or 14 holds them
      // as well.
      EXPECT_THAT(seen, ElementsAreArray(Seq(start, 20))) << "vb " << vb << " from " << start;
    }
  }
  EXPECT_THAT(LeftTables(), ::testing::IsEmpty());
}

TEST_F(SourceTest, NoRangeAnywhereAndFailingRangeTasks) {
  traditional_->highs = HighSeqnos(1024);
  // The only vBucket with a base number needs 101 onwards, and its history ends at 10. No task
  // fails, but no range is set either.
  traditional_->highs[4] = 100;
  base::Result<value::SourceDataRanges> r = NewAt(Cas(20))->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "traditional backup has the same or newer data than the log backup");

  // Now a task does fail, and its error is reported in place of the message about newer data.
  traditional_->highs[3] = 0;  // a vBucket the location does not have
  r = NewAt(Cas(20))->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("error estimating ranges: could not find branch points: "));
}

// The base number is 0, so the needed range starts at 1 and takes in the gap; the whole bucket
// fails, although the other vBuckets are fine.
TEST_F(SourceTest, ARecordedGapInTheNeededRangeFailsTheBucket) {
  // vb 5: generation 1 (1-10), a gap 11-15 recorded, then 16-20.
  const sw::VBucketUUID at{kSourceBucket, 5, 5000};
  Generation(at, 1, 1, 1, 10, {{5000, 0}});
  {
    // Written directly through the destination, because Generation needs at least one document and
    // this generation has none.
    base::Result<destinations::FilesystemDest> dest =
        destinations::NewFilesystemDest(std::nullopt, kSourceBucket, location_, "node-a");
    ASSERT_TRUE(dest);
    // The failover entry here puts the sequence number first and the vBucket UUID second, the
    // reverse of the stager's entries.
    destinations::Backup gap{.generation_id = 2, .failover_table = {{0, 5000}}, .gaps = {{11, 15}}};
    gap.file_ids = &file_ids_[5000];
    ASSERT_FALSE(dest->ActionBackup(kSourceCtx, 5, 5000, gap));
  }
  // Generation 3 holds table 2: the gap used up a generation number but no table number.
  Generation(at, 3, 2, 16, 20, {{5000, 0}});
  traditional_->highs[5] = 0;
  base::Result<value::SourceDataRanges> r = NewAt(Cas(20) + 1)->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("error estimating ranges: "));
}

TEST_F(SourceTest, ListBucketsNeedsEachInThePreviousBackup) {
  std::unique_ptr<Source> src = NewAt(Cas(20));
  auto ok = src->ListBuckets();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"orders", "5f3c"}}));

  // The name is there with another UUID, which counts as missing. The bucket that only the base
  // has must not be reported.
  traditional_->buckets = {{"orders", "other"}, {"only-in-base", "1"}};
  auto missing = src->ListBuckets();
  ASSERT_FALSE(missing);
  const ErrBucketsWithoutPrevious* e = base::As<ErrBucketsWithoutPrevious>(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->missing, (std::map<std::string, std::string>{{"orders", "5f3c"}}));
  EXPECT_EQ(missing.error().Message(),
            "not all buckets in the continuous backup have a bucket in the previous backup: \"orders-5f3c\"");
  // One message for two calls: the successful one logs nothing.
  EXPECT_EQ(capture_.Count("buckets in continuous backup without previous backup"), 1u);

  // The base is listed first, so its failure is what the caller sees.
  traditional_->list_error = base::Error::New("boom");
  EXPECT_EQ(src->ListBuckets().error().Message(), "failed to list buckets from previous: boom");
}

TEST_F(SourceTest, RestrictionsStatsAndCompletion) {
  std::unique_ptr<Source> src = NewAt(Cas(20));
  auto r = src->Restrictions(kSourceBucket.name, kSourceBucket.uuid);
  // Both the result and the optional inside it have to be set.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->conflict_resolution, "accept_all");
  ASSERT_TRUE(src->Stats());
  // An empty error is success. The state sits in the shared stats object, so completing a second
  // time is an error.
  EXPECT_FALSE(src->TransferComplete());
  EXPECT_EQ(src->TransferComplete().Message(), "cluster is already marked as complete");
}

TEST_F(SourceTest, ACallbackErrorEndsTheScanAndTheTableStillGoes) {
  std::unique_ptr<Source> src = NewAt(Cas(20) + 1);
  ASSERT_TRUE(src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid));
  const base::Error stop = base::Error::New("sink is full");
  // Fails on the third document, in the middle of the first table.
  base::Result<uint64_t> r = src->DownloadAndScanSSTables(kSourceCtx, kSourceBucket.name, kSourceBucket.uuid, 0, 1,
                                                          [&](value::Document d) {
                                                            return d.seq_no == 3 ? stop : base::Error();
                                                          });
  ASSERT_FALSE(r);
  // The callback's own error can still be found under the text that the reader and the scan put
  // before it.
  EXPECT_TRUE(base::Is(r.error(), stop));
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to traverse SSTable: callback failed: sink is full"));
  EXPECT_THAT(LeftTables(), ::testing::IsEmpty());
}

// At namespace scope, so that the captureless has_error replacement can reach it. The scan runs on
// the test's own thread, which is the one that resets the count.
thread_local int error_checks = 0;

TEST_F(SourceTest, ReaderFaultsFailTheScan) {
  backup::vorrik::Library no_open = backup::vorrik::DefaultLibrary();
  // A null reader makes opening fail after the table has already been downloaded.
  no_open.new_reader = [](const char*, uint64_t) -> _vorrikSSTableReader* { return nullptr; };
  // Healthy at open, failing from the seek on.
  backup::vorrik::Library no_next = backup::vorrik::DefaultLibrary();
  // The first check gives 1 > 1, no error, and the reader opens; the second gives 2 > 1 and fails
  // the traversal.
  no_next.has_error = [](_vorrikSSTableReader*) { return ++error_checks > 1; };
  no_next.get_error = [](_vorrikSSTableReader*) { return ::strdup("injected"); };
  struct Case {
    std::string name;
    const backup::vorrik::Library* lib;
    std::string error;
    bool table_left;  // a table the reader could not open stays
  };
  for (const Case& c : std::vector<Case>{{"open", &no_open, "failed to create SSTable reader: ", true},
                                         {"traversal", &no_next, "failed to traverse SSTable: ", false}}) {
    SCOPED_TRACE(c.name);
    // The first case leaves its table behind, which would otherwise be counted in the second. The
    // counter is reset for the same reason.
    fs::remove_all(tmp_);
    error_checks = 0;
    std::unique_ptr<Source> src = NewAt(Cas(20) + 1, *c.lib);
    ASSERT_TRUE(src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid));
    auto [seen, r] = Scan(*src, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(LeftTables().size(), c.table_left ? 1u : 0u);
  }
}

TEST_F(SourceTest, ATableWithNothingLeftInItsPointMovesOn) {
  // vb 6: vBucket UUID A's first table holds 1-5 and 12-15, a second one 16-17; B takes over at 8,
  // so A's point ends at 7 and the first table has nothing for 6 or 7: the scan must go on to B
  // (delivering B's 8-15 too) rather than fetch that table again and again.
  std::vector<uint64_t> a = Seq(1, 5);
  for (uint64_t s : Seq(12, 15)) a.push_back(s);
  // The recorded range is 1 to 15, from the ends of the list; the hole from 6 to 11 shows only in
  // the table itself.
  GenerationOf({kSourceBucket, 6, 6000}, 1, 1, a, {{6000, 0}});
  Generation({kSourceBucket, 6, 6000}, 2, 3, 16, 17, {{6000, 0}});
  // B starts at 8, inside the span of A's first table. Were the scan to move on to 16 after that
  // table's highest number, B's 8 to 15 would be lost.
  Generation({kSourceBucket, 6, 7000}, 3, 2, 8, 20, {{7000, 8}, {6000, 0}});
  traditional_->highs[6] = 0;
  std::unique_ptr<Source> src = NewAt(Cas(20) + 1);
  ASSERT_TRUE(src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid));
  // A bound, so that a scan going round in circles fails instead of hanging.
  auto [ctx, cancel] = base::WithDeadline(kSourceCtx, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::vector<uint64_t> seen;
  base::Result<uint64_t> r =
      src->DownloadAndScanSSTables(ctx, kSourceBucket.name, kSourceBucket.uuid, 6, 1, [&](value::Document d) {
        seen.push_back(d.seq_no);
        return base::Error();
      });
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  // 6 and 7 are in no table, so they are missing from the result without being an error.
  std::vector<uint64_t> want = Seq(1, 5);
  for (uint64_t s : Seq(8, 20)) want.push_back(s);
  EXPECT_THAT(seen, ElementsAreArray(want));
  EXPECT_EQ(*r, 20u);
  EXPECT_THAT(LeftTables(), ::testing::IsEmpty());
}

// Listing the directory opens a descriptor that is counted too. It adds the same to each call, so
// comparing two counts stays exact.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The kernel goes on listing a mapped file by name after it is unlinked, so a reader that was not
// released still shows up although its table is gone from the directory.
std::size_t MappedTables() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("sstable.") != std::string::npos) ++n;
  return n;
}

TEST_F(SourceTest, ManyScansLeaveNoMappingOrDescriptor) {
  std::unique_ptr<Source> src = NewAt(Cas(20) + 1);
  ASSERT_TRUE(src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid));
  // One scan runs before the baseline is taken, so descriptors opened once and then kept do not
  // look like a leak.
  ASSERT_TRUE(Scan(*src, 0, 1).second);
  const std::size_t fds = OpenDescriptors();
  // Alternates between vBuckets 0 and 1, so both a plain history and one with a failover are
  // repeated.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Scan(*src, static_cast<uint16_t>(i % 2), 1).second);
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(MappedTables(), 0u);
}

// Each thread keeps to one vBucket, as the source requires: two scans of the same one would share
// a directory and delete each other's tables.
TEST_F(SourceTest, ScansOfSeveralVBucketsAtOnce) {
  std::unique_ptr<Source> src = NewAt(Cas(20) + 1);
  ASSERT_TRUE(src->GetDataRanges(kSourceBucket.name, kSourceBucket.uuid));
  // Each thread writes only its own slot, and the slots are read after the join, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> seen(2);
  std::vector<base::Error> errs(2);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto [s, r] = Scan(*src, static_cast<uint16_t>(t), 1);
        // An error from any of the five rounds is kept for the check below, while seen holds the
        // last round only.
        if (!r) errs[t] = r.error();
        seen[t] = s;
      }
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_FALSE(errs[t]) << errs[t].Message();
    EXPECT_THAT(seen[t], ElementsAreArray(Seq(1, 20)));
  }
}

}  // namespace
}  // namespace backup::continuous::source
