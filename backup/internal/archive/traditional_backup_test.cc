// The backup view the continuous restore starts from: data ranges in both forms, high sequence
// numbers and manifests.
#include "backup/internal/archive/traditional_backup.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/archive/errors.h"
#include "backup/internal/archive/test_fixture.h"

namespace backup::archive {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One entry, for vBucket 12. The 5 under "snap_end" comes out as the start of the expected
// snapshot, and 20 as its end. "last" feeds the sink states and "current" the source state, so
// their numbers differ on purpose.
constexpr std::string_view kRangeJSON = R"({"12": {
    "last": {"snap_end": 5, "snap_start": 20, "seqno": 20, "purge_seqno": 1, "log": {"log": [{"seqno": 0, "uuid": 77}]}},
    "current": {"seqno": 30, "purge_seqno": 2}}})";

// Tests lay out a bucket's files first and then call Open, which writes the version file and loads
// the backup. HighSeqnosOf does the opening and the query in one step, and Present makes the
// resulting table short enough to compare.
class View : public fixture::ArchiveTest {
 protected:
  // Backup "b" of repository "r" in the given version, with buckets added by the test.
  void SetUp() override {
    // Must run first: it sets archive_, which Path puts in front of relative names. With archive_
    // still empty, MakeRepo would write to "/r/backup-meta.json".
    ArchiveTest::SetUp();
    MakeRepo("r");
  }
  // Rewrites the version file on each call, so one tree can be opened as several versions. The
  // version picks the form of the ranges: 7 reads the files under "ranges", while 4 and 6 read
  // "range.json".
  base::Result<std::shared_ptr<const BackupDir>> Open(int version) {
    Write(fmt::format("r/b/.version"), fmt::format(R"({{"version": {}}})", version));
    base::Result<BackupDir> backup = OpenBackupDir(Path("r"), "b", false, false);
    if (!backup) return std::unexpected(backup.error());
    return std::make_shared<const BackupDir>(std::move(*backup));
  }
  // Opens the backup afresh each time, so files changed between two calls are picked up. An error
  // from opening is returned without the view's own prefix, which keeps it distinct from the
  // "could not ..." errors the tests expect.
  base::Result<HighSeqnos> HighSeqnosOf(int version, const std::string& bucket = "beer") {
    base::Result<std::shared_ptr<const BackupDir>> backup = Open(version);
    if (!backup) return std::unexpected(backup.error());
    return BackupView(*backup).GetHighSeqnos(bucket, std::string(fixture::kUUID));
  }
  // Reduces the table to (vBucket, number) pairs in ascending id order. A present 0 is kept, so
  // {7, 0} differs from vBucket 7 being absent.
  static std::vector<std::pair<int, uint64_t>> Present(const HighSeqnos& table) {
    std::vector<std::pair<int, uint64_t>> out;
    for (std::size_t vb = 0; vb < table.size(); ++vb)
      if (table[vb]) out.emplace_back(static_cast<int>(vb), *table[vb]);
    return out;
  }
};

TEST_F(View, OlderRangesTakeTheStoredPositionWithoutSnapshotFile) {
  const std::string bucket = MakeBucket("r", "b", "beer", R"({"version": 5, "num_vbuckets": 1024, "storage_type": "sqlite"})");
  Write(bucket + "/range.json", kRangeJSON);
  base::Result<std::shared_ptr<const BackupDir>> backup = Open(6);
  ASSERT_TRUE(backup) << backup.error().Message();

  base::Result<value::DataRanges> ranges = (*backup)->buckets.at("beer").ReadDataRanges();
  ASSERT_TRUE(ranges) << ranges.error().Message();
  EXPECT_EQ(ranges->NumTransferring(), 1u);
  const value::DataRange& r = *ranges->Get(12);
  // Ranges converted from "range.json" carry version 0; the ones stored as range files below carry
  // 1.
  EXPECT_EQ(r.version, 0);
  // The source state takes 30 and 2 from the entry's "current", which has no log, hence the empty
  // one.
  EXPECT_EQ(*r.source, (value::SourceDataRange{0, 30, 2, {}}));
  EXPECT_EQ(*r.sink->initial, (value::SinkDataRangeCommon{{{5, 20, std::nullopt}}, 20, 1, {{0, 77}}}));
  // No snapshot file and no failover file: the stored "last" position, its log kept.
  EXPECT_EQ(*r.sink->current, (value::SinkDataRangeCommon{{{5, 20, std::nullopt}}, 20, 1, {{0, 77}}}));

  base::Result<HighSeqnos> high = BackupView(*backup).GetHighSeqnos("beer", "ignored");
  ASSERT_TRUE(high) << high.error().Message();
  // The result is 20, the end of the sink's snapshot, and not the source's 30: the restore
  // continues after what the backup holds.
  EXPECT_EQ(Present(*high), (std::vector<std::pair<int, uint64_t>>{{12, 20}}));
}

TEST_F(View, OlderRangesTakeTheSnapshotFileWhenItHasASequenceNumber) {
  const std::string bucket = MakeBucket("r", "b", "beer", R"({"version": 5, "num_vbuckets": 1024, "storage_type": "sqlite"})");
  Write(bucket + "/range.json", kRangeJSON);
  // Start 18, end 25 and last sequence number 25, deliberately different from the stored 5 to 20
  // so that the expected values show which position was used.
  Write(bucket + "/data/snapshot_12.snp", fixture::SnapshotBytes(18, 25, 25));
  // The length is given because the packed entry contains zero bytes, at which a string built from
  // the bare pointer would end. The temporary from Pack lives until the whole statement is done,
  // so the pointer stays valid while the bytes are copied.
  Write(bucket + "/data/failoverlog_12.fol", std::string(reinterpret_cast<const char*>(value::FailoverLog{{0, 99}}.Pack().data()), 16));
  base::Result<std::shared_ptr<const BackupDir>> backup = Open(4);
  ASSERT_TRUE(backup);

  base::Result<value::DataRanges> ranges = (*backup)->buckets.at("beer").ReadDataRanges();
  ASSERT_TRUE(ranges) << ranges.error().Message();
  const value::DataRange& r = *ranges->Get(12);
  // The files' log replaces the stored one in both sink states.
  EXPECT_EQ(*r.sink->initial, (value::SinkDataRangeCommon{{{5, 20, std::nullopt}}, 20, 1, {{0, 99}}}));
  // Snapshot and sequence number come from the file, but it has no purge number: the 2 is the one
  // in the entry's "current", while the initial state keeps the 1 of "last".
  EXPECT_EQ(*r.sink->current, (value::SinkDataRangeCommon{{{18, 25, std::nullopt}}, 25, 2, {{0, 99}}}));
  EXPECT_EQ(Present(*BackupView(*backup).GetHighSeqnos("beer", "")), (std::vector<std::pair<int, uint64_t>>{{12, 25}}));
}

TEST_F(View, ConvertedSnapshotRules) {
  // The initial marker needs a snapshot bound and ends at the sequence number; the current one
  // needs the start or the sequence number and ends at the snapshot end.
  VBDataRangeBC entry;
  // The sequence number 9 differs from the snapshot end 7, so the expected end reveals which of
  // the two was taken: the initial marker becomes 0 to 9.
  entry.last = {.snap_start = 0, .snap_end = 7, .seqno = 9};
  // With start and sequence number both 0, the current state gets no snapshot, although the end is
  // 7.
  value::DataRange r = ConvertDataRange(entry, LastPositionBC{.snap_start = 0, .snap_end = 7, .seqno = 0});
  EXPECT_EQ(r.sink->initial->snapshots, (value::Snapshots{{0, 9, std::nullopt}}));
  EXPECT_TRUE(r.sink->current->snapshots.empty());
  // A sequence number of 3 is enough for a current snapshot, which ends at 7 and not at 3. The
  // empty entry has no bounds, so the initial state gets none.
  r = ConvertDataRange(VBDataRangeBC{}, LastPositionBC{.snap_start = 0, .snap_end = 7, .seqno = 3});
  EXPECT_TRUE(r.sink->initial->snapshots.empty());
  EXPECT_EQ(r.sink->current->snapshots, (value::Snapshots{{0, 7, std::nullopt}}));
}

TEST_F(View, CurrentRangesComeFromTheRangeFiles) {
  const std::string bucket = MakeBucket("r", "b", "beer");
  // Builds a range whose current sink state has two snapshots, 1 to 4 and 5 to `end`. The source's
  // 90 matches neither `end` used below, so a result taken from the wrong state or from the first
  // snapshot would show.
  auto range = [](uint64_t end) {
    return value::DataRange{1, std::make_shared<value::SourceDataRange>(value::SourceDataRange{0, 90, 0, {}}),
                            std::make_shared<value::SinkDataRange>(value::SinkDataRange{
                                std::make_shared<value::SinkDataRangeCommon>(),
                                std::make_shared<value::SinkDataRangeCommon>(
                                    value::SinkDataRangeCommon{{{1, 4, std::nullopt}, {5, end, std::nullopt}}, end, 0, {}})})};
  };
  // Ids 0 and 1023 are the first and last entries of the table, which checks both ends of the loop
  // in GetHighSeqnos.
  ASSERT_FALSE(value::PersistVBDataRange(Path(bucket + "/ranges"), 0, range(60)));
  ASSERT_FALSE(value::PersistVBDataRange(Path(bucket + "/ranges"), 1023, range(88)));
  // A range without sink state is taken from the start.
  Write(bucket + "/ranges/range_7.json", R"({"version": 1, "source": {"high_seqno": 9}})");
  // The older file is not looked at.
  Write(bucket + "/range.json", "not json");

  base::Result<HighSeqnos> high = HighSeqnosOf(7);
  ASSERT_TRUE(high) << high.error().Message();
  // vBucket 7 is present with 0: its source's 9 is not used in place of the missing sink state.
  EXPECT_EQ(Present(*high), (std::vector<std::pair<int, uint64_t>>{{0, 60}, {7, 0}, {1023, 88}}));
}

TEST_F(View, HighSeqnoFailures) {
  const std::string bucket = MakeBucket("r", "b", "beer", R"({"version": 5, "num_vbuckets": 16, "storage_type": "sqlite"})");
  EXPECT_EQ(HighSeqnosOf(7, "wine").error().Message(), "could not get bucket: Bucket Backup `wine` not found");
  // The same bucket without a "ranges" directory: version 7 lists that directory and fails there.
  EXPECT_THAT(HighSeqnosOf(7).error().Message(),
              StartsWith("could not read data ranges from backup: failed to read directory contents: "));

  struct Case {
    std::string range_json;
    std::string error;
  };
  // An empty `range_json` means that no file is written. The errors are compared by their
  // beginnings.
  const Case cases[] = {
      {"", "could not read data ranges from backup: failed to read data ranges: open "},
      {"{\"1\": {", "could not read data ranges from backup: failed to read data ranges: unexpected end of JSON input"},
      {R"({"x": {}})", "could not read data ranges from backup: failed to read data ranges: json: cannot unmarshal"},
      {R"({"70000": {}})", "could not read data ranges from backup: failed to read data ranges: json: cannot unmarshal"},
      // vBucket 20 is not one of the store's 16.
      {R"({"20": {}})", "could not read data ranges from backup: failed to get last position for vBucket 20: failed to "
                        "get partition info: attempted to get partition info for non-existent vBucket 20"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file; removing one that does not exist is no error, so the first
    // case passes through here too.
    std::filesystem::remove(Path(bucket + "/range.json"));
    if (!c.range_json.empty()) Write(bucket + "/range.json", c.range_json);
    base::Result<HighSeqnos> high = HighSeqnosOf(6);
    ASSERT_FALSE(high) << c.range_json;
    EXPECT_THAT(high.error().Message(), StartsWith(c.error)) << c.range_json;
  }

  // Ids past the table fail even where the store would hold them.
  Write(bucket + "/data/.storage_meta", R"({"version": 5, "num_vbuckets": 2048, "storage_type": "sqlite"})");
  // 1024 fits a 16-bit id, so unlike 70000 it gets past decoding and fails at the table's bound.
  // The store now has 2048 vBuckets, so its size is not the cause.
  Write(bucket + "/range.json", R"({"1024": {}})");
  EXPECT_EQ(HighSeqnosOf(6).error().Message(),
            "could not read data ranges from backup: failed to read data ranges: vBucket 1024: vBucket id out of range");

  // A JSON null counts as no ranges at all: the call succeeds and the table has no entry.
  Write(bucket + "/range.json", "null");
  base::Result<HighSeqnos> none = HighSeqnosOf(6);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(Present(*none).empty());

  // An empty entry is enough for the snapshot file to be read. Its 5 bytes fall short of the 24
  // that three 64-bit numbers take.
  Write(bucket + "/range.json", R"({"3": {}})");
  Write(bucket + "/data/snapshot_3.snp", "short");
  EXPECT_EQ(HighSeqnosOf(6).error().Message(),
            "could not read data ranges from backup: failed to get last position for vBucket 3: failed to get partition "
            "info: failed to get partition info: failed to read snapshot file: invalid snapshot");
  // Comes last because the steps above need the store description. The bucket is still found
  // without it; the failure comes when its ranges are read.
  std::filesystem::remove(Path(bucket + "/data/.storage_meta"));
  EXPECT_THAT(HighSeqnosOf(6).error().Message(),
              StartsWith("could not read data ranges from backup: failed to create metadata reader: failed to read "
                         "'.storage_meta': "));
}

TEST_F(View, ManifestsAndBuckets) {
  const std::string a = MakeBucket("r", "b", "a", R"({"version": 5, "num_vbuckets": 4, "storage_type": "sqlite"})");
  Write(a + "/data/.collection_manifest", R"({"uid": "1f", "scopes": [{"uid": "0", "name": "_default",
      "collections": [{"uid": "0", "name": "_default"}]}]})");
  // This bucket gets no manifest file, which the listing and the single query report differently
  // below.
  MakeBucket("r", "b", "b", R"({"version": 4, "num_vbuckets": 4, "storage_type": "sqlite"})");
  base::Result<std::shared_ptr<const BackupDir>> backup = Open(7);
  ASSERT_TRUE(backup) << backup.error().Message();

  base::Result<std::map<std::string, std::optional<value::Manifest>>> manifests = (*backup)->GetBucketManifests();
  ASSERT_TRUE(manifests) << manifests.error().Message();
  ASSERT_EQ(manifests->size(), 2u);
  ASSERT_TRUE(manifests->at("a"));
  // The manifest's "uid" is hexadecimal text: "1f" is 31.
  EXPECT_EQ(manifests->at("a")->id, 0x1fu);
  // The listing keeps the bucket with an empty value, whereas the view's query for it returns
  // ErrUnsupported.
  EXPECT_FALSE(manifests->at("b"));

  const BackupView view(*backup);
  EXPECT_EQ(view.GetCollectionManifest("a", "any uuid")->collections.size(), 1u);
  EXPECT_TRUE(base::Is(view.GetCollectionManifest("b", "").error(), value::ErrUnsupported));
  EXPECT_TRUE(base::As<NotFoundError>(view.GetCollectionManifest("c", "").error()));
  EXPECT_EQ(*view.ListBuckets(), (std::map<std::string, std::string>{{"a", std::string(fixture::kUUID)},
                                                                       {"b", std::string(fixture::kUUID)}}));

  // Any failure but a missing manifest fails the whole listing.
  Write(a + "/data/.collection_manifest", "{");
  // The backup was opened before the file was overwritten, so the error also shows that manifests
  // are read at the time of the call.
  EXPECT_EQ((*backup)->GetBucketManifests().error().Message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace backup::archive
