/*
 * Tests StreamDocuments between two fakes: FakeScan supplies documents from memory and Recorder
 * notes the callback calls it receives. StreamTest joins them in Run, with a small manifest, the
 * ranges a test sets and a captured default logger. Both fakes are used from several tasks and
 * guard their shared records with a mutex. Each also notes the address of the value buffers it
 * sees, so a test can tell a moved document from a copied one.
 */
#include "backup/internal/continuous/source/stream.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/slog_capture.h"

namespace backup::continuous::source {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every call in arrival order, and per vBucket, as short texts.
class Recorder final : public plan::services::data::UnimplementedCallbacks {
 public:
  base::Result<value::VBucketPriorities> GetVBPriorities() override { return priorities; }
  base::Error OpenVBuckets(const std::vector<uint16_t>& vbs) override { return Note(vbs.at(0), "open"); }
  base::Error SnapshotMarker(uint16_t vb, const value::Snapshot& s) override {
    return Note(vb, fmt::format("marker {}-{}{}", s.start, s.end, s.purge ? " purge" : ""));
  }
  base::Error Document(uint16_t vb, value::Document& doc) override {
    {
      // The lock ends with this block because Note takes the same mutex, which is not recursive.
      std::lock_guard lock(mu);
      if (!doc.value.empty()) value_bytes.push_back(doc.value.data());
    }
    // Checked before Note, so a refused document leaves no text in the records.
    if (doc.seq_no == fail_at) return base::Error::New("sink refused");
    return Note(vb, fmt::format("doc {}", doc.seq_no));
  }
  base::Error CloseVBuckets(const std::vector<uint16_t>& vbs) override { return Note(vbs.at(0), "close"); }
  base::Error Close() override {
    std::lock_guard lock(mu);
    // Goes only into all, without a vBucket number, so a test can check that it came last.
    all.push_back("Close");
    return {};
  }

  // Both records are written under one lock, so the order within a vBucket is the same in each.
  base::Error Note(uint16_t vb, std::string what) {
    std::lock_guard lock(mu);
    all.push_back(fmt::format("{} {}", vb, what));
    per_vb[vb].push_back(std::move(what));
    return {};
  }

  value::VBucketPriorities priorities;
  uint64_t fail_at = 0;  // seqno whose Document fails; 0 for none
  std::mutex mu;
  std::vector<std::string> all;
  std::map<uint16_t, std::vector<std::string>> per_vb;
  std::vector<const uint8_t*> value_bytes;
};

// Each vBucket's documents, delivered from the start number as the table scan would.
struct FakeScan {
  std::map<uint16_t, std::vector<value::Document>> docs;
  std::mutex mu;
  std::vector<const uint8_t*> value_bytes;

  // Moves a vBucket's documents out, so a second scan of the same one would deliver nothing.
  base::Result<uint64_t> operator()(const base::Context&, uint16_t vb, uint64_t start, const DocumentFn& fn) {
    // The result when nothing is delivered. Ranges in these tests start at 1 or higher, so this
    // does not wrap around.
    uint64_t last = start - 1;
    std::vector<value::Document> mine;
    {
      std::lock_guard lock(mu);
      // Needs the lock even for a vBucket without documents, as the lookup then inserts an empty
      // entry into the shared map.
      mine = std::move(docs[vb]);
    }
    for (value::Document& d : mine) {
      if (d.seq_no < start) continue;
      last = d.seq_no;
      {
        std::lock_guard lock(mu);
        // Noted before the document is moved on; moving a vector keeps its buffer, so the recorder
        // sees the same address unless a copy was made.
        value_bytes.push_back(d.value.data());
      }
      if (base::Error err = fn(std::move(d))) return std::unexpected(base::Errorf("failed to traverse SSTable: {}", err));
    }
    return last;
  }
};

// The value must not be empty, since Recorder notes no address for an empty one.
value::Document Doc(uint64_t seqno, uint32_t cid) {
  value::Document d;
  d.seq_no = seqno;
  d.collection_id = cid;
  d.key = {'k'};
  d.value = {'v', 'a', 'l'};
  return d;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = base::slog::Default();
    base::slog::SetDefault(capture_.logger());
    // Ids 0, 8 and 9 are the collections that exist; a document with any other id is either a
    // system event or skipped.
    for (uint32_t cid : {0u, 8u, 9u}) manifest_.collections[cid] = std::make_shared<value::Collection>();
  }
  void TearDown() override { base::slog::SetDefault(previous_); }

  // The high end shows up only in the log, so most tests leave it at 0.
  void Range(uint16_t vb, uint64_t low, uint64_t high = 0) {
    auto source = std::make_shared<value::SourceDataRange>();
    source->low_seq_no = low;
    source->high_seq_no = high;
    value::DataRange r{.version = 1, .source = std::move(source), .sink = nullptr};
    ASSERT_FALSE(ranges_.Set(vb, std::make_shared<value::DataRange>(std::move(r))));
  }
  base::Error Run(int threads, const value::collections::CollectionFilter* filter) {
    StreamOptions opts{.bucket = "orders", .threads = threads, .manifest = &manifest_, .filter = filter,
                       .scan = [this](const base::Context& ctx, uint16_t vb, uint64_t start, const DocumentFn& fn) {
                         return scan_(ctx, vb, start, fn);
                       }};
    return StreamDocuments(opts, ranges_, rec_);
  }

  base::slog::Capture capture_;
  base::slog::Logger previous_ = base::slog::Default();
  value::Manifest manifest_;
  value::DataRanges ranges_;
  FakeScan scan_;
  Recorder rec_;
};

// Collections 0, 8, 9 exist at the target; the filter holds 0, 8 and 10 (10 was dropped) and a
// system collection.
TEST_F(StreamTest, ClassifiesAndKeepsTheVBucketOrder) {
  Range(3, 5, 20);
  Range(7, 11);  // delivers nothing
  // From start 5, the scan itself drops 4. Then 5 and 10 are system events (ids 2 and 7), 8 and 11
  // are skipped (ids 10 and 12 do not exist), 7 is excluded (id 9 is not in the filter), and 6 and
  // 9 pass. The scan notes addresses for 5 to 11, so the two that pass sit at indexes 1 and 4.
  scan_.docs[3] = {Doc(4, 0), Doc(5, 2), Doc(6, 0), Doc(7, 9), Doc(8, 10), Doc(9, 8), Doc(10, 7), Doc(11, 12)};
  const value::collections::CollectionFilter filter{{0, 0}, {8, 80}, {10, 10}, {2, 2}};
  ASSERT_FALSE(Run(2, &filter));

  EXPECT_THAT(rec_.per_vb[3], ElementsAre("open", "marker 5-18446744073709551615", "doc 6", "doc 9", "close"));
  EXPECT_THAT(rec_.per_vb[7], ElementsAre("open", "marker 11-18446744073709551615", "close"));
  EXPECT_EQ(rec_.all.back(), "Close");
  EXPECT_TRUE(capture_.Has("streaming vBucket", {{"vbid", "3"}, {"estimatedRange.start", "5"}, {"estimatedRange.end", "20"}}));
  EXPECT_TRUE(capture_.Has("streamed vBucket", {{"vbid", "3"}, {"actualRange.start", "5"}, {"actualRange.end", "11"},
                                                 {"systemEvents", "2"}, {"itemsSkipped", "2"}, {"itemsExcluded", "1"}}));
  EXPECT_TRUE(capture_.Has("streamed vBucket", {{"vbid", "7"}, {"actualRange.end", "10"}, {"systemEvents", "0"},
                                                 {"itemsSkipped", "0"}, {"itemsExcluded", "0"}}));
  // The documents reach the callbacks in the buffers the scan read them into.
  EXPECT_THAT(rec_.value_bytes, ElementsAreArray(std::vector<const uint8_t*>{scan_.value_bytes[1], scan_.value_bytes[4]}));
}

TEST_F(StreamTest, NoFilterPassesEveryExistingCollection) {
  Range(0, 1);
  // Without a filter, 3 still stays out as a system event and 4 because collection 10 does not
  // exist.
  scan_.docs[0] = {Doc(1, 0), Doc(2, 9), Doc(3, 1), Doc(4, 10)};
  ASSERT_FALSE(Run(1, nullptr));
  EXPECT_THAT(rec_.per_vb[0], ElementsAre("open", "marker 1-18446744073709551615", "doc 1", "doc 2", "close"));
}

// With a single task the vBuckets cannot interleave, so the full call order can be compared:
// priorities 30, 20, 10 and 0 give 2, 9, 5, 0.
TEST_F(StreamTest, OneTaskStreamsStrictlyByPriority) {
  for (uint16_t vb : {0, 2, 5, 9}) Range(vb, 1);
  for (uint16_t vb : {0, 2, 5, 9}) scan_.docs[vb] = {Doc(1, 0)};
  rec_.priorities = {{5, 10}, {2, 30}, {9, 20}};  // 0 has none: priority 0
  ASSERT_FALSE(Run(1, nullptr));
  std::vector<std::string> want;
  for (uint16_t vb : {2, 9, 5, 0})
    for (const char* what : {"open", "marker 1-18446744073709551615", "doc 1", "close"}) want.push_back(fmt::format("{} {}", vb, what));
  want.push_back("Close");
  EXPECT_THAT(rec_.all, ElementsAreArray(want));
}

// Document 2 is refused, so 3 is never offered, and neither the vBucket's close nor the final
// Close is recorded. The message shows each layer's prefix in turn.
TEST_F(StreamTest, FailingDocumentFailsThePoolWithoutClose) {
  Range(1, 1);
  scan_.docs[1] = {Doc(1, 0), Doc(2, 0), Doc(3, 0)};
  rec_.fail_at = 2;
  const base::Error err = Run(1, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to stop worker pool: could not download and scan SSTables for vBucket 1: "
                                       "failed to traverse SSTable: sink refused"));
  EXPECT_THAT(rec_.all, ElementsAre("1 open", "1 marker 1-18446744073709551615", "1 doc 1"));
}

TEST_F(StreamTest, RejectsBadArgumentsBeforeAnyCall) {
  // A range is set so that a run that got past the check would leave calls in the record.
  Range(1, 1);
  EXPECT_THAT(Run(-1, nullptr).Message(), HasSubstr("invalid number of threads -1"));
  EXPECT_TRUE(rec_.all.empty());
}

TEST_F(StreamTest, FourTasksAtOnce) {
  constexpr uint16_t kVBs = 64;
  for (uint16_t vb = 0; vb < kVBs; ++vb) {
    Range(vb, 1);
    // Every third document belongs to collection 9, which exists but is not in the filter: of 30
    // per vBucket, 10 are excluded and 20 pass.
    for (uint64_t s = 1; s <= 30; ++s) scan_.docs[vb].push_back(Doc(s, s % 3 == 0 ? 9 : 0));
  }
  const value::collections::CollectionFilter filter{{0, 0}};
  ASSERT_FALSE(Run(4, &filter));
  std::vector<std::string> want{"open", "marker 1-18446744073709551615"};
  for (uint64_t s = 1; s <= 30; ++s)
    if (s % 3 != 0) want.push_back(fmt::format("doc {}", s));
  want.push_back("close");
  ASSERT_EQ(rec_.per_vb.size(), kVBs);
  // Compared per vBucket, because the order between vBuckets is not fixed with four tasks.
  for (const auto& [vb, calls] : rec_.per_vb) EXPECT_THAT(calls, ElementsAreArray(want)) << "vb " << vb;
  EXPECT_EQ(rec_.all.back(), "Close");
  EXPECT_EQ(capture_.Count("streamed vBucket", {{"itemsExcluded", "10"}}), kVBs);
}

}  // namespace
}  // namespace backup::continuous::source
