// Mounting an archive: its version file, creation, lock, the repositories it opens and the
// queries of the restore.
#include "backup/internal/archive/archive.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/archive/resource.h"
#include "backup/internal/archive/test_fixture.h"
#include "backup/internal/utils/backups.h"
#include "base/json_value.h"

namespace backup::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds shortcuts for mounting to the archive fixture. The client is null throughout, so these
// tests cover plain local archives and not staging areas.
class Mount : public fixture::ArchiveTest {
 protected:
  // The default options neither create nor lock, and they ask for write access, so a read-only
  // archive is refused unless a test says otherwise.
  base::Result<std::unique_ptr<Archive>> MountWith(MountOptions options = {}) {
    return MountArchive(archive_, nullptr, options);
  }
  // The repositories sit in a std::map, so the names come out sorted and tests can compare them in
  // a fixed order.
  std::vector<std::string> Repos(const Archive& a) {
    std::vector<std::string> names;
    for (const auto& [name, repo] : a.Dir().repos) names.push_back(name);
    return names;
  }
  // Parses the file on disk, so tests see what was really written and not what the mounted Archive
  // holds in memory.
  nlohmann::json VersionFile() { return base::ParseJson(Read(".backup")).value(); }
};

TEST_F(Mount, MissingDirectory) {
  base::Result<std::unique_ptr<Archive>> missing = MountWith();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), fmt::format("Error opening archive at {} due to `not an archive directory`", archive_));
  const OpenError* rec = base::As<OpenError>(missing.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->dir, archive_);
  // Without create, a missing directory is refused before the version file is read, so the warning
  // about an unreadable version file does not appear.
  EXPECT_EQ(messages_, "");

  base::Result<std::unique_ptr<Archive>> created = MountWith({.create = true});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(Path("logs")));
  const nlohmann::json v = VersionFile();
  ASSERT_TRUE(v.contains("uuid"));
  // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters. The version digit
  // opens the third group, at index 8 + 1 + 4 + 1 = 14, and 4 stands for a random UUID.
  EXPECT_EQ(v["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(v["uuid"].get<std::string>()[14], '4');
  EXPECT_EQ(v["rotation_size"], 209715200);
  EXPECT_EQ(v["max_log_count"], 5);
  EXPECT_EQ(v["version"], 1);
  EXPECT_EQ(v["read_only"], false);
  // Of the nine fields, the four cloud ones are marked omitempty and hold zero values here, which
  // leaves uuid, rotation_size, max_log_count, version and read_only.
  EXPECT_EQ(v.size(), 5u);  // no cloud keys
  EXPECT_EQ((*created)->Dir().uuid, v["uuid"]);
  EXPECT_EQ((*created)->Dir().log_path, Path("logs"));
  // A mount that creates the archive takes no lock.
  EXPECT_FALSE(Exists("lock.lk"));
  // Creating an archive starts with a failed read of the version file as well, but that is
  // expected and must stay silent.
  EXPECT_EQ(messages_, "");
}

// Covers both sides of the check in CreateArchive: leftovers that do not stand in the way of a new
// archive, and a foreign file that does.
TEST_F(Mount, CreateOnlyWhereNothingElseStands) {
  Mkdir("logs");
  Write("lock.lk", "{}");
  Mkdir(".brisk-data");
  // The size of 0 leaves the default in place while the count of 12 replaces it, which shows that
  // the two values are applied independently.
  ASSERT_TRUE(MountWith({.create = true, .log_rotation_options = LogRotationOptions{.size = 0, .count = 12}}));
  EXPECT_EQ(VersionFile()["rotation_size"], 209715200);
  EXPECT_EQ(VersionFile()["max_log_count"], 12);

  // Without its version file the directory is a candidate for creation again, and only a.txt makes
  // the difference to the mount above.
  std::filesystem::remove(Path(".backup"));
  Write("a.txt", "x");
  base::Result<std::unique_ptr<Archive>> refused = MountWith({.create = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("Error opening archive at {} due to `directory not empty`", archive_));
  // The warning carries the read error, while the returned error carries the reason for the
  // refusal; the two must not be mixed up.
  EXPECT_THAT(messages_, StartsWith("Warning: Failed to read archive version file due to archive version at '"));
  EXPECT_THAT(Log(), HasSubstr("WARN: (Archive) Failed to read archive version file"));
  // The contents are checked before anything is written, so a refusal leaves no version file.
  EXPECT_FALSE(Exists(".backup"));
}

// Runs one version file after another through the mount. The read-only pair differs only in the
// caller's read_only option, and both take the lock, so the refused one also shows that a late
// failure releases it.
TEST_F(Mount, VersionFileRules) {
  struct Case {
    std::string backup;
    std::string error;  // empty: mounts
    MountOptions options = {};
  };
  const Case cases[] = {
      {R"({"version": 2})", ErrUnknownArchiveVersion.Message()},
      {R"({"cloud_staging": true})", ErrMountedStagingDirectoryAsArchive.Message()},
      {R"({"read_only": true})", "write access required but archive is read-only", {.lock = true}},
      {R"({"read_only": true})", "", {.lock = true, .read_only = true}},
      {"{}", ""},
      {"not json", fmt::format("Error opening archive at {} due to `not an archive directory`", archive_)},
  };
  for (const Case& c : cases) {
    MakeArchive(c.backup);
    base::Result<std::unique_ptr<Archive>> a = MountWith(c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.backup << ": " << a.error().Message();
      // Holds for "{}" too, because a missing version key keeps the default of 1.
      EXPECT_EQ((*a)->Dir().version, 1) << c.backup;
      // Close returns an error object that is false on success, hence the inverted assertion.
      ASSERT_FALSE((*a)->Close());
    } else {
      ASSERT_FALSE(a) << c.backup;
      EXPECT_EQ(a.error().Message(), c.error) << c.backup;
    }
    // Whatever the outcome, no lock is left behind.
    EXPECT_FALSE(Exists("lock.lk")) << c.backup;
  }
  MakeArchive(R"({"version": 2})");
  // The table compares only texts; this makes sure that callers can also recognise the error by
  // its identity.
  EXPECT_TRUE(base::Is(MountWith().error(), ErrUnknownArchiveVersion));
}

// Checks the filter by kind, by reserved name and by requested name, and what one broken
// repository does to the mount.
TEST_F(Mount, WhichRepositoriesAreOpened) {
  MakeArchive();
  MakeRepo("r1");
  MakeRepo("r2");
  Write("x", "a file");
  // The file inside matters: an empty directory would be skipped with a warning anyway, whereas a
  // filled one would be opened as a repository and fail the mount if its name were not filtered
  // out.
  for (const char* reserved : {"logs", "lost+found", ".tmp", ".brisk-index"}) Write(fmt::format("{}/f", reserved), "x");
  base::Result<std::unique_ptr<Archive>> all = MountWith();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_THAT(Repos(**all), ElementsAre("r1", "r2"));

  // A broken repository fails the mount, unless another one is asked for.
  std::filesystem::remove(Path("r1/backup-meta.json"));
  // Keeps r1 from being empty, so that it is opened and fails instead of being passed over as an
  // empty repository.
  Write("r1/junk", "x");
  base::Result<std::unique_ptr<Archive>> broken = MountWith();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            fmt::format("failed to open repository \"r1\", please make sure every subdirectory in \"{0}\" is a valid "
                        "repository: cannot read backup config: backup config at '{0}/r1/backup-meta.json' not found",
                        archive_));
  // The wrapping text must not hide the kind of the underlying error from callers.
  EXPECT_TRUE(IsResourceNotFound(broken.error()));
  // r1 is still broken, but the name filter drops it before it is opened.
  base::Result<std::unique_ptr<Archive>> only = MountWith({.repo = "r2"});
  ASSERT_TRUE(only) << only.error().Message();
  EXPECT_THAT(Repos(**only), ElementsAre("r2"));
}

TEST_F(Mount, EmptyRepositoryIsSkippedWithAWarning) {
  MakeArchive();
  Mkdir("e");
  base::Result<std::unique_ptr<Archive>> a = MountWith();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(messages_, "Warning: The specified archive contains empty repo directory \"e\"\n");
  // A skipped directory never enters the map, so queries treat it like a name that does not exist.
  base::Result<RepoInfo> info = (*a)->RepoInfo("e");
  ASSERT_FALSE(info);
  const NotFoundError* rec = base::As<NotFoundError>(info.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->res, "Backup Repository");
  EXPECT_EQ(info.error().Message(), "Backup Repository `e` not found");
}

TEST_F(Mount, BackupListsAndRanges) {
  MakeArchive();
  MakeRepo("r", R"({"include_buckets": ["beer"]})");
  // This repository holds its configuration file, so unlike an empty directory it is mounted, and
  // its list of backups is simply empty.
  base::Result<std::unique_ptr<Archive>> empty = MountWith();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE((*empty)->ListBackups("r")->empty());
  // allow_empty is true here and the call still fails, because a repository without any backup is
  // reported before the range is looked at.
  base::Result<std::vector<std::string>> none = (*empty)->ListBackupRange("r", "start", "end", true, true, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Repository 'r' doesn't contain any backups");
  EXPECT_TRUE(base::As<EmptyRangeError>(none.error()));
  EXPECT_EQ((*empty)->ListBackups("x").error().Message(), "Backup Repository `x` not found");
  EXPECT_EQ((*empty)->ListBackupRange("x", "start", "end", true, true, false).error().Message(),
            "failed to list backups: Backup Repository `x` not found");

  // Created newest first, so the expected order cannot come from the order of creation.
  for (const char* b : {"2024-03-05T14_07_09.5+01_00", "2024-03-05T13_07_09+00_00", "2024-03-05T12_00_00Z"})
    MakeBackup("r", b);
  // Backups are collected at mount time; the archive mounted earlier in this test would go on
  // reporting none.
  base::Result<std::unique_ptr<Archive>> a = MountWith();
  ASSERT_TRUE(a) << a.error().Message();
  // The offsets count: 14:07:09.5 at +01:00 is 13:07:09.5 in UTC, half a second after the second
  // backup, and the first one is at 12:00:00.
  const std::vector<std::string> oldest_first = {"2024-03-05T12_00_00Z", "2024-03-05T13_07_09+00_00",
                                                 "2024-03-05T14_07_09.5+01_00"};
  EXPECT_EQ(*(*a)->ListBackups("r"), oldest_first);
  EXPECT_EQ(*(*a)->ListBackupRange("r", "start", "end", true, true, false), oldest_first);
  base::Result<std::vector<std::string>> bad = (*a)->ListBackupRange("r", "", "end", true, true, false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to filter backups: "));
  EXPECT_TRUE(base::Is(bad.error(), utils::ErrInvalidRangeFormat));

  base::Result<RepoInfo> info = (*a)->RepoInfo("r");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->num_backups, 3);
  ASSERT_EQ(info->config.include_data.size(), 1u);
  // The file names the bucket under include_buckets, and the loaded configuration offers it as an
  // entry of include_data.
  EXPECT_EQ(info->config.include_data[0].bucket, "beer");
}

// Builds one complete backup with a single bucket and asks every query about it, then repeats some
// of them with unknown names.
TEST_F(Mount, BackupQueries) {
  MakeArchive();
  MakeRepo("r");
  MakeBackup("r", "2024-03-05T12_00_00Z", 5);
  // Marks the transfer as complete, which is why IsPartialBackup is expected to be false below.
  Write("r/2024-03-05T12_00_00Z/plan.json", R"({"transfer_complete": {"complete": true}})");
  Write("r/2024-03-05T12_00_00Z/cluster-config.json", R"({"uuid": "cluster-1"})");
  const std::string bucket = MakeBucket("r", "2024-03-05T12_00_00Z", "beer",
                                        R"({"version": 5, "num_vbuckets": 4, "storage_type": "sqlite"})");
  Write(bucket + "/range.json", R"({"2": {"last": {"snap_end": 1, "snap_start": 40, "seqno": 40}}})");
  base::Result<std::unique_ptr<Archive>> a = MountWith({.repo = "r", .read_only = true});
  ASSERT_TRUE(a) << a.error().Message();
  const Archive& archive = **a;

  EXPECT_EQ(archive.IsPartialBackup("r", "2024-03-05T12_00_00Z"), false);
  EXPECT_EQ(archive.GetClusterConfigFromBackup("r", "2024-03-05T12_00_00Z").value()->uuid, "cluster-1");
  EXPECT_EQ(archive.GetBucketsFromBackup("r", "2024-03-05T12_00_00Z").value(),
            (std::map<std::string, std::string>{{"beer", std::string(fixture::kUUID)}}));
  base::Result<std::map<std::string, std::optional<value::Manifest>>> manifests =
      archive.GetBucketManifestsFromBackup("r", "2024-03-05T12_00_00Z");
  ASSERT_TRUE(manifests);
  // The bucket has a key in the map although it has no manifest; the empty optional tells this
  // apart from an unknown bucket.
  EXPECT_FALSE(manifests->at("beer"));

  // No backup is called "ignored", and the view is created all the same, because the option plays
  // no part in the lookup.
  base::Result<std::unique_ptr<TraditionalBackup>> view =
      archive.GetTraditionalBackup("r", "2024-03-05T12_00_00Z", {.last_backup = "ignored"});
  ASSERT_TRUE(view) << view.error().Message();
  base::Result<HighSeqnos> high = (*view)->GetHighSeqnos("beer", std::string(fixture::kUUID));
  ASSERT_TRUE(high) << high.error().Message();
  EXPECT_EQ((*high)[2], 40u);
  // The range file covers only vBucket 2 of the four, so entry 3 has to be empty and not zero.
  EXPECT_FALSE((*high)[3]);

  // Unknown backups: bare for the view, wrapped twice for the other queries.
  EXPECT_EQ(archive.GetTraditionalBackup("r", "b", {}).error().Message(), "Cluster Backup `b` not found");
  EXPECT_EQ(archive.GetTraditionalBackup("x", "b", {}).error().Message(), "Backup Repository `x` not found");
  base::Result<bool> partial = archive.IsPartialBackup("r", "b");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Message(),
            "failed to get backup: failed to get backup 'b' from repo 'r': Cluster Backup `b` not found");
  // The record is reached through both layers of wrapping, and its res field names the backup as
  // the missing part.
  EXPECT_EQ(base::As<NotFoundError>(partial.error())->res, "Cluster Backup");
  // With the repository missing, the lookup ends there, so the text says nothing about the backup.
  EXPECT_EQ(archive.GetBucketsFromBackup("x", "b").error().Message(),
            "failed to get backup: failed to get repo 'x': Backup Repository `x` not found");
}

TEST_F(Mount, LockIsHeldUntilClose) {
  MakeArchive();
  MakeRepo("r");
  base::Result<std::unique_ptr<Archive>> a = MountWith({.lock = true});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(Exists("lock.lk"));
  // The lock file records the process that holds it.
  EXPECT_THAT(Read("lock.lk"), HasSubstr(fmt::format("\"pid\":{}", ::getpid())));
  ASSERT_FALSE((*a)->Close());
  EXPECT_FALSE(Exists("lock.lk"));
  // Read-only mounts take none.
  ASSERT_TRUE(MountWith({.read_only = true}));
  // What counts is that the lock option is off; read_only by itself does not keep LockArchive from
  // taking the lock.
  EXPECT_FALSE(Exists("lock.lk"));
  // Dropping a locked archive without Close releases it too.
  ASSERT_TRUE(MountWith({.lock = true}));
  // The mounted Archive was a temporary of the assertion above, so its destructor has already run
  // when this line looks for the file.
  EXPECT_FALSE(Exists("lock.lk"));
}

TEST_F(Mount, InvalidLockFile) {
  MakeArchive();
  Write("lock.lk", "not json");
  base::Result<std::unique_ptr<Archive>> a = MountWith({.lock = true});
  ASSERT_FALSE(a);
  // The phrase "failed to lock archive" appears twice because LockArchive writes it into its own
  // message and MountArchive puts it in front again.
  EXPECT_EQ(a.error().Message(),
            fmt::format("failed to lock archive: failed to lock archive; an invalid/old style lockfile still exists, if "
                        "you are certain there isn't another keelmaster process running remove '{}/lock.lk'",
                        archive_));
  EXPECT_TRUE(base::As<utils::lockfile::InvalidLockfileError>(a.error()));
  // The mount must not delete a lock file it cannot read; that decision is left to the user.
  EXPECT_TRUE(Exists("lock.lk"));
}

// Starts from a merge that stopped after its data was in place but before ".merge" got its final
// name, and holds the metadata only in zipped form.
TEST_F(Mount, LockedMountCompletesMergesAndInflates) {
  MakeArchive();
  MakeRepo("r");
  MakeBackup("r", ".merge");
  // The name given here is the one the ".merge" directory should bear once the mount has finished
  // the merge.
  Write("r/.merge_status",
        R"({"name": "2024-03-05T14_07_09Z", "initial_merge_complete": true, "dir_removal_complete": true})");
  const std::string bucket = MakeBucket("r", ".merge", "beer");
  MakeZip(bucket + "/data/snapshots.zip", {{"snapshot_0.snp", fixture::SnapshotBytes(1, 5, 5)}});

  base::Result<std::unique_ptr<Archive>> a = MountWith({.lock = true});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*(*a)->ListBackups("r"), (std::vector<std::string>{"2024-03-05T14_07_09Z"}));
  // Repositories without ".info" have their metadata inflated at every mount.
  EXPECT_EQ(Read(fmt::format("r/2024-03-05T14_07_09Z/beer-{}/data/snapshot_0.snp", fixture::kUUID)),
            fixture::SnapshotBytes(1, 5, 5));

  // Revision 0 in ".info": nothing is inflated.
  Write("r/.info", "{}");
  // The earlier mount inflated this file, so it must go first; otherwise its presence below would
  // prove nothing.
  std::filesystem::remove(Path(fmt::format("r/2024-03-05T14_07_09Z/beer-{}/data/snapshot_0.snp", fixture::kUUID)));
  // The locked archive is still open at this point, and this mount succeeds beside it because it
  // does not ask for the lock.
  ASSERT_TRUE(MountWith({.read_only = true}));
  EXPECT_FALSE(Exists(fmt::format("r/2024-03-05T14_07_09Z/beer-{}/data/snapshot_0.snp", fixture::kUUID)));
  // A missing ".info" is accepted, as the first mount shows, but one that cannot be parsed fails
  // the mount.
  Write("r/.info", "[");
  EXPECT_THAT(MountWith({.read_only = true}).error().Message(), StartsWith("failed to read repository info at"));
}

}  // namespace
}  // namespace backup::archive
