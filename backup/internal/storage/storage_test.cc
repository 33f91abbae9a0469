// The store description and the per-vBucket metadata files of a bucket backup's "data" directory.
#include "backup/internal/storage/storage.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/storage/crc32.h"
#include "base/json.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fsutil = toolshed::fs::util;

// Three big-endian numbers, as the snapshot file holds them.
std::string BigEndian(std::vector<uint64_t> values) {
  // Each value gives eight bytes, the most significant first, so 10 becomes seven zero bytes and
  // then 0x0a, and three values make the 24 bytes of a snapshot file.
  std::string out;
  for (uint64_t v : values)
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
  return out;
}

// GoogleTest builds a new fixture object for each test, so each starts in its own empty directory.
// Within a test the files stay until they are overwritten or removed, and later steps build on
// earlier ones.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  void Write(const std::string& name, const std::string& bytes) const {
    // WriteFile returns an error that is true on failure. A failed ASSERT leaves only this helper,
    // so the test itself goes on after it.
    ASSERT_FALSE(fsutil::WriteFile(dir_ + "/" + name, bytes, 0)) << name;
  }
  // A reader opened on the directory with the given ".storage_meta".
  VBucketBackupMetaDataReader Opened(const std::string& meta) {
    // Replaces the description of an earlier call. Readers opened before keep what they read then,
    // so a test can hold several with different versions.
    Write(".storage_meta", meta);
    VBucketBackupMetaDataReader reader(dir_);
    base::Error err = reader.Open();
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the unopened reader is still returned.
    EXPECT_FALSE(err) << err.Message();
    return reader;
  }

  toolshed::testutil::TempDir tmp_{"storage"};
  // Refers into tmp_, so it must be declared after it.
  const std::string& dir_ = tmp_.path();
};

TEST(Meta, BothFormsAndTheirVBuckets) {
  Meta current;
  ASSERT_TRUE(base::Unmarshal(R"({"version": 5, "num_vbuckets": 1024, "storage_type": "sqlite"})", current));
  EXPECT_EQ(current.version, 5);
  EXPECT_EQ(current.storage_type, value::StorageTypeSQLite);
  std::vector<uint16_t> all = current.GetVBucketList();
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(all.front(), 0);
  EXPECT_EQ(all.back(), 1023);
  // A count of 1024 covers the ids 0 to 1023, so 1024 itself is the first one outside.
  EXPECT_TRUE(current.VBucketExists(1023));
  EXPECT_FALSE(current.VBucketExists(1024));

  Meta filtered;
  ASSERT_TRUE(base::Unmarshal(
      R"({"version": 5, "num_vbuckets": 1024, "storage_type": "threnn", "vbucket_filter": {"enabled": true, "list": [9, 2]}})",
      filtered));
  // The list is given as 9, 2 and comes back in ascending order.
  EXPECT_THAT(filtered.GetVBucketList(), ElementsAre(2, 9));
  // 3 is below num_vbuckets, yet an enabled filter alone decides.
  EXPECT_FALSE(filtered.VBucketExists(3));
  EXPECT_TRUE(filtered.VBucketExists(9));

  Meta old;
  // Without "version" the older form applies: the count comes from num_shards, 64, and the 7 under
  // num_vbuckets is ignored.
  ASSERT_TRUE(base::Unmarshal(R"({"extension": ".sqlite", "num_shards": 64, "num_vbuckets": 7})", old));
  EXPECT_EQ(old.version, 0);
  EXPECT_EQ(old.num_vbuckets, 64);
  EXPECT_EQ(old.storage_type, value::StorageTypeSQLite);
  EXPECT_EQ(old.GetVBucketList().size(), 64u);

  // A damaged count gives at most every 16-bit id, not billions.
  Meta huge;
  ASSERT_TRUE(base::Unmarshal(R"({"version": 5, "num_vbuckets": 4000000000, "storage_type": "sqlite"})", huge));
  EXPECT_EQ(huge.GetVBucketList().size(), 65536u);
}

TEST(Meta, BadDescriptionsFailAndKeepTheValue) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The extension loses its leading dot before it is looked up, hence 'bad'. A JSON null is not
  // refused as a value of the wrong type: it passes for an older form with an empty extension and
  // fails at the storage type.
  const Case cases[] = {
      {R"({"extension": ".bad", "num_shards": 64})", "failed to parse storage type 'bad': unknown storage type"},
      {"null", "failed to parse storage type '': unknown storage type"},
      {"[1]", "failed to unmarshal storage meta into overlay: json: cannot unmarshal array"},
      {R"({"version": 5, "storage_type": 3})", "failed to unmarshal storage meta into overlay: failed to unmarshal storage type"},
  };
  for (const Case& c : cases) {
    // The 9 is a marker: a decoder that wrote into the value before it had checked everything
    // would change it.
    Meta meta{.num_vbuckets = 9};
    base::Result<void> r = base::Unmarshal(c.json, meta);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.json;
    EXPECT_EQ(meta.num_vbuckets, 9) << c.json;
  }
}

TEST_F(DataDir, OpenReadsTheManifestOnlyAboveVersionFour) {
  // The file is there for all three versions tried first, so a missing manifest below can only
  // come from the version check.
  Write(".collection_manifest", R"({"uid": "2", "scopes": [{"uid": "0", "name": "_default", "collections": []}]})");

  VBucketBackupMetaDataReader v4 = Opened(R"({"version": 4, "num_vbuckets": 8, "storage_type": "sqlite"})");
  EXPECT_TRUE(base::Is(v4.GetManifest().error(), value::ErrUnsupported));

  VBucketBackupMetaDataReader v5 = Opened(R"({"version": 5, "num_vbuckets": 8, "storage_type": "sqlite"})");
  base::Result<value::Manifest> manifest = v5.GetManifest();
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->id, 2u);

  // The older form has version 0 and so falls under the same limit as version 4.
  VBucketBackupMetaDataReader old = Opened(R"({"extension": ".sqlite", "num_shards": 64})");
  EXPECT_TRUE(base::Is(old.GetManifest().error(), value::ErrUnsupported));

  // Missing is fine; unreadable is not.
  std::filesystem::remove(dir_ + "/.collection_manifest");
  EXPECT_TRUE(base::Is(Opened(R"({"version": 6, "num_vbuckets": 8, "storage_type": "sqlite"})").GetManifest().error(),
                       value::ErrUnsupported));
  Write(".collection_manifest", "{");
  // Built directly, since Opened expects Open to succeed. The constructor only stores the path, so
  // the description may be written after it.
  VBucketBackupMetaDataReader bad(dir_);
  Write(".storage_meta", R"({"version": 6, "num_vbuckets": 8, "storage_type": "sqlite"})");
  EXPECT_EQ(bad.Open().Message(), "unexpected end of JSON input");
}

TEST_F(DataDir, OpenFailsWithoutAReadableStorageMeta) {
  // One reader is opened twice: a failed Open does not prevent another attempt, which reads the
  // file again.
  VBucketBackupMetaDataReader reader(dir_);
  EXPECT_EQ(reader.Open().Message(),
            fmt::format("failed to read '.storage_meta': open {}/.storage_meta: no such file or directory", dir_));
  Write(".storage_meta", R"({"extension": ".bad"})");
  EXPECT_EQ(reader.Open().Message(),
            "failed to read '.storage_meta': failed to parse storage type 'bad': unknown storage type");
}

TEST_F(DataDir, PartitionInfoFromSnapshotAndFailoverFiles) {
  VBucketBackupMetaDataReader reader = Opened(R"({"version": 5, "num_vbuckets": 16, "storage_type": "sqlite"})");

  // No files: zeros and an empty log.
  base::Result<PartitionInfo> none = reader.GetPartitionInfo(7);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->snapshot, (value::Snapshot{0, 0, std::nullopt}));
  EXPECT_EQ(none->last_seqno, 0u);
  EXPECT_TRUE(none->log.empty());

  // Start, end and last sequence number all differ, so fields read in the wrong order would show.
  Write("snapshot_7.snp", BigEndian({1, 10, 9}));
  // Two entries of 16 bytes make 32. The packed temporary lives until the end of the full
  // expression, long enough for the string to copy its bytes.
  Write("failoverlog_7.fol", std::string(reinterpret_cast<const char*>(value::FailoverLog{{0, 77}, {5, 88}}.Pack().data()), 32));
  base::Result<PartitionInfo> info = reader.GetPartitionInfo(7);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->snapshot, (value::Snapshot{1, 10, std::nullopt}));
  EXPECT_EQ(info->last_seqno, 9u);
  EXPECT_EQ(info->log, (value::FailoverLog{{0, 77}, {5, 88}}));

  // One trailing byte is tolerated; any other length is not.
  Write("snapshot_7.snp", BigEndian({1, 10, 9}) + "x");
  EXPECT_TRUE(reader.GetPartitionInfo(7));
  // 23 is one byte short and 26 one more than the tolerated 25. An empty file is an error too,
  // unlike a missing one, which reads as zeros.
  for (std::size_t size : {23u, 26u, 0u}) {
    Write("snapshot_7.snp", (BigEndian({1, 10, 9}) + "xy").substr(0, size));
    base::Result<PartitionInfo> bad = reader.GetPartitionInfo(7);
    ASSERT_FALSE(bad) << size;
    EXPECT_EQ(bad.error().Message(), "failed to get partition info: failed to read snapshot file: invalid snapshot");
    EXPECT_TRUE(base::Is(bad.error(), ErrInvalidSnapshot));
  }

  // A valid snapshot goes back first, so that the failover log is the only file left to fail. Its
  // two entries are the earlier ones in swapped order.
  Write("snapshot_7.snp", BigEndian({1, 10, 9}));
  Write("failoverlog_7.fol", std::string(reinterpret_cast<const char*>(value::FailoverLog{{5, 88}, {0, 77}}.Pack().data()), 32));
  EXPECT_EQ(reader.GetPartitionInfo(7).error().Message(),
            "failed to get partition info: failed to read failover file: " + value::ErrFailoverLogOrder.Message());

  // 16 is the first id outside a store of 16 vBuckets.
  EXPECT_EQ(reader.GetPartitionInfo(16).error().Message(),
            "attempted to get partition info for non-existent vBucket 16");
}

TEST_F(DataDir, ShardInfoSumsChunks) {
  // The sums over both chunks are items 3 + 2 = 5, mutations 4 + 2 = 6 and, for collection 8, 2 +
  // 1 = 3 mutations. Collection 9 occurs in one chunk only. The 99 under total_mutations must not
  // reach the result, and the mixed letter case of the keys must not matter.
  const std::string stats = R"({"count": {
      "0": {"size": 7, "items": 3, "mutations": 4, "deletions": 1, "total_mutations": 99,
            "collections": {"8": {"Mutations": 2, "Deletions": 1}}},
      "1": {"size": 5, "items": 2, "mutations": 2, "deletions": 0,
            "collections": {"8": {"Mutations": 1}, "9": {"Deletions": 4}}}}})";
  Write("stats_0.json", stats);
  // The shard files add up to 150 bytes, the sizes in the statistics to 7 + 5 = 12, so the result
  // tells which of them was used.
  Write("shard_0.sqlite.0", std::string(100, 'a'));
  Write("shard_0.sqlite.1", std::string(50, 'b'));

  VBucketBackupMetaDataReader sqlite = Opened(R"({"version": 5, "num_vbuckets": 2, "storage_type": "sqlite"})");
  base::Result<ShardInfos> infos = sqlite.ShardInfo();
  ASSERT_TRUE(infos) << infos.error().Message();
  // vBucket 1 has no files at all but still gets an entry.
  ASSERT_EQ(infos->size(), 2u);
  const ShardInfo& vb0 = infos->at(0);
  // An sqlite store counts its shard files, whatever the statistics say.
  EXPECT_EQ(vb0.file_size, 150u);
  EXPECT_EQ(vb0.items, 5u);
  EXPECT_EQ(vb0.mutations, 6u);
  EXPECT_EQ(vb0.deletions, 1u);
  EXPECT_EQ(vb0.collections, (CollectionInfos{{8, {3, 1}}, {9, {0, 4}}}));
  // No statistics file: empty totals.
  EXPECT_EQ(infos->at(1).items, 0u);
  EXPECT_TRUE(infos->at(1).collections.empty());

  VBucketBackupMetaDataReader threnn = Opened(R"({"version": 5, "num_vbuckets": 1, "storage_type": "threnn"})");
  // The same directory with another storage type: now the 12 from the statistics counts, although
  // the shard files are still there.
  EXPECT_EQ(threnn.ShardInfo()->at(0).file_size, 12u);

  // vBucket 0 is still readable, but one failing vBucket fails the whole call and is named in the
  // error.
  Write("stats_1.json", "{\"Count\": 5}");
  base::Result<ShardInfos> bad = Opened(R"({"version": 5, "num_vbuckets": 2, "storage_type": "sqlite"})").ShardInfo();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("failed to get stats for vBucket 1: failed to read stats file from disk: json: "
                                    "cannot unmarshal number"));
}

TEST(Checksums, IEEETable) {
  // One entry from the start of the table and its last one.
  EXPECT_EQ(IEEETable[1], 0x77073096u);
  EXPECT_EQ(IEEETable[255], 0x2d02ef8du);
}

}  // namespace
}  // namespace backup::storage
