// Repositories, backups and buckets: what opens, in which versions, and what their files say.
#include "backup/internal/archive/dirs.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/archive/errors.h"
#include "backup/internal/archive/resource.h"
#include "backup/internal/archive/test_fixture.h"

namespace backup::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using fixture::kUUID;

// Gives each test a fresh repository "r" below archive_. The base SetUp runs first, and a test
// that needs another configuration calls MakeRepo("r", ...) again over this one.
class Dirs : public fixture::ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    MakeRepo("r");
  }
  // By default the open takes no lock and refuses missing files; the interrupted-merge tests pass
  // lock=true, because recovery happens on a locked open only.
  base::Result<RepoDir> Open(bool lock = false, bool allow_missing = false) {
    return OpenRepoDir(archive_, "r", nullptr, lock, allow_missing);
  }
  // Names come out in the iteration order of the backups container. The tests that use this hold a
  // single backup; where order matters they ask BackupNames() instead.
  static std::vector<std::string> Keys(const RepoDir& repo) {
    std::vector<std::string> names;
    for (const auto& [name, backup] : repo.backups) names.push_back(name);
    return names;
  }
};

// A plain file and two dot directories lie beside one real backup. Exactly one key must come back,
// so the others are skipped without making the open fail.
TEST_F(Dirs, OnlyBackupDirectoriesOfARepositoryAreOpened) {
  Write("r/notes.txt", "x");
  Mkdir("r/.merge");
  Mkdir("r/.restore");
  MakeBackup("r", "2024-03-05T14_07_09.123456789+01_00");
  base::Result<RepoDir> repo = Open();
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_THAT(Keys(*repo), ElementsAre("2024-03-05T14_07_09.123456789+01_00"));
  EXPECT_FALSE(repo->encrypted);
  EXPECT_FALSE(repo->retention_info);

  EXPECT_EQ(OpenRepoDir(archive_, "nope", nullptr, false, false).error().Message(), "repository `nope` not found");
}

TEST_F(Dirs, BackupsAreOrderedByTheirTimes) {
  // The names are created in the reverse of the expected order, and "odd" would come last in plain
  // text order, so neither creation order nor string comparison gives the expected list.
  for (const char* name : {"2024-03-05T14_07_09.5+01_00", "2024-03-05T13_07_09+00_00", "2024-03-05T12_00_00Z", "odd"})
    MakeBackup("r", name);
  base::Result<RepoDir> repo = Open();
  ASSERT_TRUE(repo) << repo.error().Message();
  // A name that is no time sorts first; 12:00 UTC, 13:07:09 UTC, 13:07:09.5 UTC follow.
  EXPECT_THAT(repo->BackupNames(),
              ElementsAre("odd", "2024-03-05T12_00_00Z", "2024-03-05T13_07_09+00_00", "2024-03-05T14_07_09.5+01_00"));
}

// Versions 3, 5 and 7 open, 2 is too old and 8 too new. A null version and a null document count
// as too old, while a version of the wrong JSON type is a read failure.
TEST_F(Dirs, BackupVersionRules) {
  struct Case {
    std::string version_file;
    std::string error;  // empty: opens
  };
  const std::string unsupported =
      "backup 'b' is an unsupported version, please use an older version of 'keelmaster'. See the 'Supported Backup "
      "Versions' section of the restore documentation for more information";
  const Case cases[] = {
      {R"({"version": 2})", unsupported},
      {R"({"version": null})", unsupported},
      {"null", unsupported},
      {R"({"version": 8})", "backup 'b' has an unknown version, please use a newer version of 'keelmaster'"},
      {R"({"version": 3})", ""},
      {R"({"version": 5})", ""},
      {R"({"version": 7})", ""},
      {R"({"version": "7"})", "failed to read backup version file at '" + Path("r/b/.version") + "' due to json: "},
  };
  for (const Case& c : cases) {
    // Version 0 makes the backup without a version file of its own, so the text written next
    // decides the outcome. It replaces what the previous case left in the same directory.
    MakeBackup("r", "b", 0);
    Write("r/b/.version", c.version_file);
    base::Result<BackupDir> backup = OpenBackupDir(Path("r"), "b", false, false);
    if (c.error.empty()) {
      ASSERT_TRUE(backup) << c.version_file << ": " << backup.error().Message();
      // No ".info" was written, and its absence leaves info empty instead of failing the open.
      EXPECT_FALSE(backup->info) << c.version_file;
    } else {
      ASSERT_FALSE(backup) << c.version_file;
      // Only the start is compared, because the JSON case ends in the parser's own wording.
      EXPECT_THAT(backup.error().Message(), ::testing::StartsWith(c.error)) << c.version_file;
    }
  }
  // The comma operator finishes the write before the open starts. The check is on the record type,
  // which callers can look for without comparing text.
  EXPECT_TRUE(base::As<UnsupportedBackupVersionError>(
      (Write("r/b/.version", R"({"version": 2})"), OpenBackupDir(Path("r"), "b", false, false)).error()));

  Write("r/b/.version", R"({"version": 6})");
  Write("r/b/.info", R"({"source": "http://h:8091", "type": "FULL"})");
  base::Result<BackupDir> with_info = OpenBackupDir(Path("r"), "b", false, false);
  ASSERT_TRUE(with_info && with_info->info);
  EXPECT_EQ(with_info->info->type, "FULL");
  EXPECT_EQ(OpenBackupDir(Path("r"), "missing", false, false).error().Message(), "backup `missing` not found");
}

TEST_F(Dirs, BackupWithoutVersionFile) {
  MakeBackup("r", "b", 0);
  // Content that cannot be parsed shows whether ".info" is touched: the refused open must name the
  // version file, and the allowed one must succeed in spite of it.
  Write("r/b/.info", "not even json");
  base::Result<BackupDir> refused = OpenBackupDir(Path("r"), "b", false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("could not open backup version file: backup version file at "
                                                   "'{}/r/b/.version' not found",
                                                   archive_));

  // Allowed: version 1, and ".info" is not read.
  base::Result<BackupDir> allowed = OpenBackupDir(Path("r"), "b", true, false);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(allowed->version, BackupDirectoryVersion0);
  // The assumed version is reported in the log only, so a caller sees a normal success.
  EXPECT_THAT(Log(), HasSubstr("WARN: backup \"b\" is missing a version file, assuming version 0"));

  // A partial object-store backup holds its plan alone.
  std::filesystem::remove(Path("r/b/.info"));
  // With ".info" gone and no version file, plan.json is the only file written here that remains.
  // The two opens below differ in the last flag alone, so that flag is what makes such a directory
  // acceptable.
  Write("r/b/plan.json", "{}");
  EXPECT_TRUE(OpenBackupDir(Path("r"), "b", false, true));
  EXPECT_FALSE(OpenBackupDir(Path("r"), "b", false, false));
}

TEST_F(Dirs, BucketDirectoryNames) {
  MakeBackup("r", "b");
  // One directory with a proper name, then two plain files, one well named and one not. A size of
  // 1 shows that files are neither taken as buckets nor rejected for their names.
  Mkdir(fmt::format("r/b/orders-{}", kUUID));
  Write(fmt::format("r/b/plain-{}", kUUID), "a file is not looked at");
  Write("r/b/orders", "neither is this one");
  base::Result<BackupDir> backup = OpenBackupDir(Path("r"), "b", false, false);
  ASSERT_TRUE(backup) << backup.error().Message();
  ASSERT_EQ(backup->buckets.size(), 1u);
  const BucketDir& bucket = backup->buckets.at("orders");
  EXPECT_EQ(bucket.uuid, kUUID);
  // The directory name carries no version, yet the bucket reports one.
  EXPECT_EQ(bucket.version, 7);
  EXPECT_EQ(backup->GetBuckets(), (std::map<std::string, std::string>{{"orders", std::string(kUUID)}}));
  EXPECT_EQ(backup->GetBucket("beer").error().Message(), "Bucket Backup `beer` not found");

  // The later directory of a bucket name wins.
  Mkdir("r/b/orders-ffffffffffffffffffffffffffffffff");
  // Buckets are keyed by name, so two directories for "orders" leave one entry. No lower-case hex
  // uuid sorts after a run of f, which makes this directory the later one by name.
  EXPECT_EQ(OpenBackupDir(Path("r"), "b", false, false)->buckets.at("orders").uuid,
            "ffffffffffffffffffffffffffffffff");

  // The first name has no uuid at all. The second has 32 hex digits, the right length, but some
  // are upper case, and that is enough to refuse it.
  for (std::string bad : {"orders", "orders-0123456789ABCDEF0123456789abcdef"}) {
    // The backup is cleared each time because "r/b/orders" is still a plain file from above and
    // would collide with the directory of that name; later, the first bad directory would still be
    // there to cause the refusal.
    std::filesystem::remove_all(Path("r/b"));
    MakeBackup("r", "b");
    Mkdir("r/b/" + bad);
    base::Result<BackupDir> refused = OpenBackupDir(Path("r"), "b", false, false);
    ASSERT_FALSE(refused) << bad;
    const auto* rec = base::As<UnexpectedBucketFormatError>(refused.error());
    ASSERT_NE(rec, nullptr) << bad;
    // The record holds the whole directory name, since no bucket part could be split off.
    EXPECT_EQ(rec->bucket, bad);
    EXPECT_THAT(refused.error().Message(), ::testing::StartsWith(fmt::format(
                                               "directory '{}' doesn't appear to be a bucket backup", bad)));
  }
}

TEST_F(Dirs, RepositoryConfiguration) {
  // This replaces the configuration from SetUp. include_data is present but empty, so the entries
  // checked below can only come from include_buckets.
  MakeRepo("r", R"({"include_buckets": ["a", "b"], "include_data": [], "exclude_buckets": ["c"],
                    "encryption_options": {"mode": 1}})");
  Write("r/.retention_info.json", R"({"version": 1, "default_retention": 30, "non_default_backups": {"x": 2}})");
  base::Result<RepoDir> repo = Open();
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_TRUE(repo->encrypted);
  ASSERT_TRUE(repo->retention_info);
  EXPECT_EQ(repo->retention_info->non_default_backups.at("x"), 2);

  base::Result<value::BackupConfig> config = repo->ReadBackupConfig();
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->include_buckets, (std::vector<std::string>{"a", "b"}));
  // The older bucket lists are carried over into the data lists: "a" and "b" become two
  // bucket-level entries and "c" one exclusion, while include_buckets keeps its own values.
  ASSERT_EQ(config->include_data.size(), 2u);
  EXPECT_EQ(config->include_data[0].bucket, "a");
  EXPECT_EQ(config->include_data[1].bucket, "b");
  EXPECT_EQ(config->include_data[1].Level(), value::collections::BucketLevel);
  ASSERT_EQ(config->exclude_data.size(), 1u);
  EXPECT_EQ(config->exclude_data[0].bucket, "c");

  // Without its configuration the repository does not open at all; the failure comes before any
  // call to ReadBackupConfig. The wrapped error must still be recognised as a missing resource.
  std::filesystem::remove(Path("r/backup-meta.json"));
  base::Result<RepoDir> missing = Open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            fmt::format("cannot read backup config: backup config at '{}/r/backup-meta.json' not found", archive_));
  EXPECT_TRUE(IsResourceNotFound(missing.error()));

  // The configuration is put back first, otherwise the open would stop at its absence and never
  // report the broken retention file.
  MakeRepo("r");
  Write("r/.retention_info.json", "[");
  EXPECT_THAT(Open().error().Message(), ::testing::StartsWith("failed to read retention info file: failed to read "
                                                              "retention info at"));
}

TEST_F(Dirs, PartialBackupsByTheirPlans) {
  struct Case {
    int version;
    const char* plan;
    bool partial;
  };
  // The version decides which key counts. From version 4 on it is transfer_complete, for version 3
  // it is plan. So {"plan": {"complete": true}} is partial at version 4 but complete at version 3,
  // and an absent key means partial.
  const Case cases[] = {
      {4, R"({"transfer_complete": {"complete": true}})", false},
      {4, "{}", true},
      {4, R"({"plan": {"complete": true}})", true},
      {7, R"({"transfer_complete": {"complete": false}})", true},
      {3, R"({"plan": {"complete": true}})", false},
      {3, R"({"transfer_complete": {"complete": true}})", true},
  };
  for (const Case& c : cases) {
    MakeBackup("r", "b", c.version);
    Write("r/b/plan.json", c.plan);
    base::Result<bool> partial = OpenBackupDir(Path("r"), "b", false, false)->IsPartialBackup();
    ASSERT_TRUE(partial) << c.plan;
    EXPECT_EQ(*partial, c.partial) << c.version << " " << c.plan;
  }

  // The last case left the backup at version 3, so this broken plan goes through the decoder for
  // old plans and gets that decoder's message.
  Write("r/b/plan.json", "{");
  EXPECT_THAT(OpenBackupDir(Path("r"), "b", false, false)->IsPartialBackup().error().Message(),
              ::testing::StartsWith("failed to decode backwards compatible plan: "));
  // Raising the version to 5 leaves the broken plan in place and sends it to the current decoder,
  // which words its error differently.
  MakeBackup("r", "b", 5);
  EXPECT_THAT(OpenBackupDir(Path("r"), "b", false, false)->IsPartialBackup().error().Message(),
              ::testing::StartsWith("failed to unmarshal plan: "));
  // A backup without a plan is neither partial nor complete: the question itself fails, and the
  // record names the full path of the plan.
  std::filesystem::remove(Path("r/b/plan.json"));
  base::Result<bool> no_plan = OpenBackupDir(Path("r"), "b", false, false)->IsPartialBackup();
  ASSERT_FALSE(no_plan);
  const auto* rec = base::As<NotFoundError>(no_plan.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->res, "plan");
  EXPECT_EQ(rec->name, Path("r/b/plan.json"));
}

TEST_F(Dirs, ClusterConfig) {
  MakeBackup("r", "b");
  base::Result<BackupDir> backup = OpenBackupDir(Path("r"), "b", false, false);
  ASSERT_TRUE(backup);
  // A missing cluster configuration is a success with an empty optional, not an error.
  base::Result<std::optional<ClusterConfig>> none = backup->ReadConfig();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The file is written after the backup was opened, and the same object sees it, because
  // ReadConfig goes to disk on each call.
  Write("r/b/cluster-config.json", R"({"uuid": "c1"})");
  EXPECT_EQ(backup->ReadConfig().value()->uuid, "c1");
  // An array is valid JSON but not the expected object, so it counts as a read failure.
  Write("r/b/cluster-config.json", "[]");
  EXPECT_TRUE(base::As<ErrResourceReadFailure>(backup->ReadConfig().error()));
}

// ---- interrupted merges

TEST_F(Dirs, MergeNotInitiallyCompleteIsUndone) {
  MakeBackup("r", "2024-03-05T10_00_00Z");
  Mkdir("r/.merge/bucket");
  // The merge stopped before its data was whole, so the locked open discards ".merge" and the
  // status. The source backup stays, and no backup appears under the merge's final name.
  Write("r/.merge_status", R"({"name": "2024-03-05T14_07_09Z", "initial_merge_complete": false})");
  base::Result<RepoDir> repo = Open(/*lock=*/true);
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_FALSE(Exists("r/.merge"));
  EXPECT_FALSE(Exists("r/.merge_status"));
  EXPECT_THAT(Keys(*repo), ElementsAre("2024-03-05T10_00_00Z"));
}

TEST_F(Dirs, MergeIsCompletedOnALockedOpenOnly) {
  MakeBackup("r", "2024-03-05T10_00_00Z");
  MakeBackup("r", "2024-03-05T11_00_00Z");
  MakeBackup("r", "2024-03-05T12_00_00Z");
  // Made like a backup, ".merge" gets a version file, which is later looked for under the final
  // name to show that the directory was moved.
  MakeBackup("r", ".merge");
  // "gone" matches no directory, as after a run that stopped partway through removing the sources;
  // completing the merge must tolerate that.
  Write("r/.merge_status", R"({"name": "2024-03-05T14_07_09Z", "merging": ["2024-03-05T10_00_00Z",
      "2024-03-05T11_00_00Z", "gone"], "initial_merge_complete": true, "dir_removal_complete": false})");

  // An unlocked open changes nothing: it lists the three ordinary backups, leaves out ".merge" and
  // keeps the status for a later locked open.
  base::Result<RepoDir> unlocked = Open(/*lock=*/false);
  ASSERT_TRUE(unlocked) << unlocked.error().Message();
  EXPECT_EQ(unlocked->backups.size(), 3u);
  EXPECT_TRUE(Exists("r/.merge_status"));

  // The locked open removes the 10:00 and 11:00 sources, moves ".merge" to the 14:07:09 name and
  // drops the status. Of the three backups only 12:00, which was not merged, remains beside the
  // result.
  base::Result<RepoDir> repo = Open(/*lock=*/true);
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_THAT(repo->BackupNames(), ElementsAre("2024-03-05T12_00_00Z", "2024-03-05T14_07_09Z"));
  EXPECT_FALSE(Exists("r/2024-03-05T10_00_00Z"));
  EXPECT_FALSE(Exists("r/.merge"));
  EXPECT_TRUE(Exists("r/2024-03-05T14_07_09Z/.version"));
  EXPECT_FALSE(Exists("r/.merge_status"));
}

TEST_F(Dirs, MergeWhoseDirectoryIsAlreadyMovedOnlyLosesItsStatus) {
  // The final directory exists and ".merge" does not, the state left when a run stops between the
  // move and the removal of the status. The finished backup must survive.
  MakeBackup("r", "2024-03-05T14_07_09Z");
  Write("r/.merge_status",
        R"({"name": "2024-03-05T14_07_09Z", "initial_merge_complete": true, "dir_removal_complete": true})");
  base::Result<RepoDir> repo = Open(/*lock=*/true);
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_THAT(Keys(*repo), ElementsAre("2024-03-05T14_07_09Z"));
  EXPECT_FALSE(Exists("r/.merge_status"));
}

TEST_F(Dirs, MergeNameMustStayInsideTheRepository) {
  MakeBackup("r", ".merge");
  MakeBackup("r", "2024-03-05T10_00_00Z");
  // The name becomes a path component below the repository: "../escaped" and ".." would lead out
  // of it, and an empty name would mean the repository itself.
  for (const char* name : {"../escaped", "", ".."}) {
    Write("r/.merge_status", fmt::format(R"({{"name": "{}", "merging": ["2024-03-05T10_00_00Z"],
        "initial_merge_complete": true}})", name));
    base::Result<RepoDir> repo = Open(/*lock=*/true);
    ASSERT_FALSE(repo) << name;
    EXPECT_THAT(repo.error().Message(), HasSubstr("invalid backup name")) << name;
    // Refused before anything was removed or moved.
    EXPECT_TRUE(Exists("r/.merge")) << name;
    // This backup is listed as merged, so its survival shows that the name is checked before the
    // sources are deleted.
    EXPECT_TRUE(Exists("r/2024-03-05T10_00_00Z")) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escaped"));
}

TEST_F(Dirs, RemoveBackup) {
  MakeBackup("r", "2024-03-05T10_00_00Z");
  base::Result<RepoDir> repo = Open();
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->RemoveBackup("x").Message(), "Cluster Backup `x` not found");
  // A false error means success. The removal must show both in the open object's backups and on
  // disk.
  ASSERT_FALSE(repo->RemoveBackup("2024-03-05T10_00_00Z"));
  EXPECT_TRUE(repo->backups.empty());
  EXPECT_FALSE(Exists("r/2024-03-05T10_00_00Z"));
}

// ---- resources

TEST_F(Dirs, ResourcesAndTheirSidecars) {
  // The sidecar takes the file name without its extension. A name that is only a dot and a word
  // has no such stem, so the directory's name is used: "x/.merge_status" gives
  // "x/x.metadata.json".
  EXPECT_EQ(MdPath("x/.merge_status"), "x/x.metadata.json");
  EXPECT_EQ(MdPath("x/plan.json"), "x/plan.metadata.json");
  EXPECT_EQ(MdPath("/a/arch/.backup"), "/a/arch/arch.metadata.json");
  EXPECT_EQ(MdPath("/a/repo/backup-meta.json"), "/a/repo/backup-meta.metadata.json");

  // Empty data writes nothing, not even its metadata.
  ASSERT_FALSE(WriteResource(Path("r"), resourceMergeStatus, std::map<std::string, int>{},
                             std::map<std::string, int>{{"m", 1}}));
  EXPECT_FALSE(Exists("r/.merge_status"));
  EXPECT_FALSE(Exists("r/r.metadata.json"));

  ASSERT_FALSE(WriteResource(Path("r"), resourceMergeStatus, MergeStatus{.final_name = "n"},
                             std::map<std::string, int>{{"m", 1}}));
  // The metadata ends in a newline, unlike the resource itself, whose exact bytes are checked
  // further down.
  EXPECT_EQ(Read("r/r.metadata.json"), "{\"m\":1}\n");
  MergeStatus back;
  ASSERT_FALSE(ReadResource(Path("r"), resourceMergeStatus, back));
  EXPECT_EQ(back.final_name, "n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("r/.merge_status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Through an encryptor and decryptor (nothing in the system passes them).
  const Encryptor seal = [](std::string_view plain) -> base::Result<std::string> { return "enc:" + std::string(plain); };
  const Decryptor open = [](std::string_view sealed) -> base::Result<std::string> {
    if (!sealed.starts_with("enc:")) return std::unexpected(base::Error::New("bad seal"));
    return std::string(sealed.substr(4));
  };
  ASSERT_FALSE(WriteResource(Path("r"), resourceClusterConfig, ClusterConfig{"u"}, nullptr, &seal));
  // The whole JSON text is sealed in one piece, so the prefix stands once, before the opening
  // brace.
  EXPECT_EQ(Read("r/cluster-config.json"), "enc:{\"uuid\":\"u\"}");
  ClusterConfig config;
  ASSERT_FALSE(ReadResource(Path("r"), resourceClusterConfig, config, &open));
  EXPECT_EQ(config.uuid, "u");
  // The backup config was written in plain text by MakeRepo and lacks the "enc:" prefix.
  // Decryption fails before any JSON is decoded, so passing a ClusterConfig as the target does not
  // matter.
  EXPECT_EQ(ReadResource(Path("r"), resourceBackupConfig, config, &open).Message(),
            "could not decrypt backup config: bad seal");

  EXPECT_FALSE(IsResourceNotFound(base::Error::New("x")));
}

}  // namespace
}  // namespace backup::archive
