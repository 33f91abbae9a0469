// Inflation of a bucket backup's zipped per-vBucket metadata.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/archive/dirs.h"
#include "backup/internal/archive/test_fixture.h"

namespace backup::archive {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every bucket lives at "b" under the test's root. base::Error converts to true on failure, hence
// ASSERT_FALSE around calls that must succeed.
class Inflate : public fixture::ArchiveTest {
 protected:
  BucketDir Bucket(BackupDirectoryVersion version) {
    Mkdir("b/data");
    return BucketDir{.path = Path("b"), .name = "b", .uuid = std::string(fixture::kUUID), .version = version};
  }
  // Gives 0 when stat fails. Renaming a new file over an old one changes the inode, so an equal
  // number before and after shows that the file was not replaced.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(Inflate, StatsZipAloneIsInflatedOnceAndMissingZipsAreSkipped) {
  BucketDir bucket = Bucket(5);
  MakeZip("b/data/stats.zip", {{"stats_0.json", R"({"Count": {}})"}, {"stats_1.json", "{}"}});
  ASSERT_FALSE(bucket.InflateMetaData(false));
  EXPECT_EQ(Read("b/data/stats_0.json"), R"({"Count": {}})");
  EXPECT_EQ(Read("b/data/stats_1.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(Path("b/data/stats_0.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Files of the entry's size are left alone; another size is replaced whole.
  const ino_t first = Inode(Path("b/data/stats_0.json"));
  // These 5 bytes differ from the entry's 2, while stats_0.json still has its 13, so the second
  // pass must rewrite this file and skip the other.
  Write("b/data/stats_1.json", "{\"cut");
  ASSERT_FALSE(bucket.InflateMetaData(false));
  EXPECT_EQ(Inode(Path("b/data/stats_0.json")), first);
  EXPECT_EQ(Read("b/data/stats_1.json"), "{}");
  // Nothing but the zip and its files: no temporary file left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Path("b/data"))) files += e.is_regular_file();
  EXPECT_EQ(files, 3);
}

TEST_F(Inflate, OnlyNewerVersionsAreInflated) {
  // Version 3 ignores the flag and version 4 needs it true. Version 3 must come first: both rounds
  // share b/ranges, and the range_0.json that version 4 leaves would break its checks.
  for (BackupDirectoryVersion version : {3, 4}) {
    BucketDir bucket = Bucket(version);
    MakeZip("b/ranges/ranges.zip", {{"range_0.json", "{}"}});
    ASSERT_FALSE(bucket.InflateMetaData(false));
    EXPECT_FALSE(Exists("b/ranges/range_0.json")) << version;
    ASSERT_FALSE(bucket.InflateMetaData(true));
    EXPECT_EQ(Exists("b/ranges/range_0.json"), version == 4) << version;
  }
}

TEST_F(Inflate, EntriesThatWouldLeaveTheDestinationAreRefused) {
  Mkdir("b/data");
  Mkdir("outside");
  std::filesystem::create_directory_symlink(Path("outside"), Path("b/data/link"));
  // The first two names both resolve to b/escape.json, the third is absolute, and the last looks
  // local but passes through the symlink into "outside".
  for (const char* name : {"../escape.json", "sub/../../escape.json", "/tmp/abs-escape.json", "link/escape.json"}) {
    // The harmless entry comes first, so finding it afterwards shows that entries before the
    // refused one are kept, not rolled back.
    MakeZip("b/data/stats.zip", {{"stats_0.json", "{}"}, {name, "evil"}});
    base::Error err = InflateArchive(Path("b/data/stats.zip"), Path("b/data"));
    ASSERT_TRUE(err) << name;
    EXPECT_THAT(err.Message(), StartsWith(fmt::format("failed to inflate file '{}': refusing to write outside", name)));
    EXPECT_TRUE(Exists("b/data/stats_0.json")) << name;
    EXPECT_FALSE(Exists("b/escape.json")) << name;
    EXPECT_FALSE(Exists("outside/escape.json")) << name;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/abs-escape.json"));

  // The bucket's inflation reports it instead of passing over it.
  BucketDir bucket = Bucket(7);
  // stats.zip still holds the last round's link/escape.json entry, which is what fails here.
  base::Error err = bucket.InflateMetaData(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith(fmt::format("failed to inflate '{}': ", Path("b/data/stats.zip"))));
}

TEST_F(Inflate, WriteFailuresAreFailures) {
  // An entry whose directory is not there.
  BucketDir bucket = Bucket(7);
  // No "sub" directory is made, so the copy fails: inflation does not create an entry's parent
  // directories.
  MakeZip("b/data/snapshots.zip", {{"sub/snapshot_0.snp", fixture::SnapshotBytes(1, 2, 3)}});
  base::Error err = bucket.InflateMetaData(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to inflate file 'sub/snapshot_0.snp': failed to copy file to destination: "));

  // A target that cannot be replaced by a file.
  MakeZip("b/data/snapshots.zip", {{"snapshot_0.snp", fixture::SnapshotBytes(1, 2, 3)}});
  // A directory now sits at the target path, and rename cannot put a regular file over a
  // directory, so the failure comes at that step.
  Mkdir("b/data/snapshot_0.snp/x");
  err = bucket.InflateMetaData(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to inflate file 'snapshot_0.snp': failed to copy file to destination: rename "));
}

TEST_F(Inflate, BadZips) {
  Mkdir("b/data");
  Write("b/data/stats.zip", "not a zip at all");
  base::Error err = InflateArchive(Path("b/data/stats.zip"), Path("b/data"));
  EXPECT_THAT(err.Message(), StartsWith("failed to open zip reader: "));
  // The two failures stay apart: a file that is present but not a zip is not missing, while the
  // absent one below is.
  EXPECT_FALSE(IsMissingZip(err, Path("b/data/stats.zip")));

  err = InflateArchive(Path("b/data/none.zip"), Path("b/data"));
  EXPECT_THAT(err.Message(), StartsWith(fmt::format("failed to open archive at '{}': ", Path("b/data/none.zip"))));
  EXPECT_TRUE(IsMissingZip(err, Path("b/data/none.zip")));
}

}  // namespace
}  // namespace backup::archive
