// Mounting the local staging area of an archive kept in an object store, against an in-memory
// object store: stale directories, the repositories' ".info" and the new archive's version file.
#include "backup/internal/archive/staging.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/archive/archive.h"
#include "backup/internal/archive/test_fixture.h"
#include "base/json_value.h"
#include "toolshed/cloud/objstore/objmem/objmem.h"

namespace backup::archive {
namespace {

using ::testing::ElementsAre;
namespace objval = toolshed::cloud::objstore::objval;

// The remote side: an in-memory bucket "bkt" whose root is the staging directory.
class StagingClient : public ObjectStoreClient {
 public:
  explicit StagingClient(std::string staging, objval::Provider provider = objval::ProviderAWS)
      : staging_(std::move(staging)), store(provider) {}
  std::string StagingDirectory() const override { return staging_; }
  std::string Bucket() const override { return "bkt"; }
  toolshed::cloud::objstore::Client& CloudClient() override { return store; }

  std::string staging_;
  toolshed::cloud::objstore::objmem::Client store;
};

class Staging : public fixture::ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    client_ = std::make_unique<StagingClient>(root_);
  }
  // Objects of the remote archive, "arch/..." (the archive lies at {staging}/arch).
  void Remote(std::string_view rel) { client_->store.Put("bkt", fmt::format("arch/{}", rel), 1); }
  base::Result<std::unique_ptr<Archive>> MountStaging(MountOptions options = {}) {
    return MountArchive(archive_, client_.get(), options);
  }
  nlohmann::json JsonFile(std::string_view rel) { return base::ParseJson(Read(rel)).value(); }

  std::unique_ptr<StagingClient> client_;
};

TEST_F(Staging, NewArchiveIsAStagingAreaOfItsProvider) {
  struct Case {
    objval::Provider provider;
    const char* name;  // empty: no "cloud_provider" key
  };
  for (const Case& c : {Case{objval::ProviderAWS, "aws"}, Case{objval::ProviderGCP, "gcp"},
                        Case{objval::ProviderAzure, "azure"}, Case{objval::ProviderNone, ""}}) {
    std::filesystem::remove_all(archive_);
    StagingClient client(root_, c.provider);
    base::Result<std::unique_ptr<Archive>> a = MountArchive(archive_, &client, {.create = true});
    ASSERT_TRUE(a) << a.error().Message();
    const nlohmann::json v = JsonFile(".backup");
    EXPECT_EQ(v.value("cloud_provider", ""), c.name);
    EXPECT_EQ(v.contains("cloud_provider"), *c.name != '\0');
    EXPECT_EQ(v["cloud_staging"], true);
    EXPECT_EQ(v["cloud_staging_complete"], true);
    EXPECT_FALSE(v.contains("cloud_revision_id"));
    EXPECT_EQ(v["uuid"].get<std::string>().size(), 36u);
    EXPECT_EQ(v["rotation_size"], 209715200);
  }
  // A staging area mounts again with its client, and never as a plain archive.
  EXPECT_TRUE(MountStaging());
  base::Result<std::unique_ptr<Archive>> plain = MountArchive(archive_, nullptr, {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(base::Is(plain.error(), ErrMountedStagingDirectoryAsArchive));
}

TEST_F(Staging, StaleDirectoriesAreRemovedAndRepositoriesMarkedComplete) {
  MakeArchive(R"({"version": 1, "cloud_staging": true})");
  // r1: on both sides, with one backup on both sides, one gone remotely and one only begun.
  MakeRepo("r1");
  Write("r1/.info", R"({"cloud_staging": true, "cloud_revision_id": 7})");
  MakeBackup("r1", "2024-03-05T12_00_00Z");
  MakeBackup("r1", "2024-03-05T13_00_00Z");
  Mkdir("r1/2024-03-05T14_00_00Z");
  Write("r1/2024-03-05T14_00_00Z/plan.json", "{}");
  Remote("r1/backup-meta.json");
  Remote("r1/2024-03-05T12_00_00Z/.version");
  Remote("r1/2024-03-05T14_00_00Z/plan.json");
  // r2: removed remotely. e: an empty directory, nothing remote.
  MakeRepo("r2");
  MakeBackup("r2", "2024-03-05T12_00_00Z");
  Mkdir("e");
  // r3: on both sides, without ".info".
  MakeRepo("r3");
  Remote("r3/backup-meta.json");

  base::Result<std::unique_ptr<Archive>> a = MountStaging({.read_only = true});
  ASSERT_TRUE(a) << a.error().Message();
  std::vector<std::string> repos;
  for (const auto& [name, repo] : (*a)->Dir().repos) repos.push_back(name);
  EXPECT_THAT(repos, ElementsAre("r1", "r3"));
  EXPECT_FALSE(Exists("r2"));
  EXPECT_FALSE(Exists("e"));
  EXPECT_EQ(messages_, "");  // an empty directory of a staging area is no repository to warn of

  EXPECT_THAT(*(*a)->ListBackups("r1"), ElementsAre("2024-03-05T12_00_00Z", "2024-03-05T14_00_00Z"));
  EXPECT_FALSE(Exists("r1/2024-03-05T13_00_00Z"));
  // The backup holding only its plan opens as a partial one, without a version file.
  EXPECT_EQ((*a)->Dir().repos.at("r1").backups.at("2024-03-05T14_00_00Z")->version, BackupDirectoryVersion0);
  EXPECT_EQ((*a)->IsPartialBackup("r1", "2024-03-05T14_00_00Z"), true);

  EXPECT_EQ(Read("r1/.info"), "{\"cloud_staging\":true,\"cloud_revision_id\":7,\"cloud_staging_complete\":true}\n");
  EXPECT_EQ(Read("r3/.info"), "{\"cloud_staging\":true,\"cloud_staging_complete\":true}\n");
  // One listing per repository directory, and one per backup directory of those that stayed.
  EXPECT_EQ(client_->store.Listings(), 4 + 3);
}

TEST_F(Staging, MetadataIsAlwaysInflated) {
  MakeArchive(R"({"version": 1, "cloud_staging": true})");
  MakeRepo("r");
  Write("r/.info", R"({"cloud_staging": true})");  // revision 0: a plain mount would not inflate
  MakeBackup("r", "2024-03-05T12_00_00Z", 5);
  const std::string bucket = MakeBucket("r", "2024-03-05T12_00_00Z", "beer");
  MakeZip(bucket + "/data/stats.zip", {{"stats_0.json", "{}"}});
  Remote("r/2024-03-05T12_00_00Z/.version");

  ASSERT_TRUE(MountStaging());
  EXPECT_EQ(Read(bucket + "/data/stats_0.json"), "{}");
}

TEST_F(Staging, FailuresRemoveNothing) {
  MakeArchive(R"({"version": 1, "cloud_staging": true})");
  MakeRepo("r1");
  MakeBackup("r1", "2024-03-05T12_00_00Z");

  const base::Error denied = base::Error::New("access denied");
  client_->store.FailListings(denied);
  base::Result<std::unique_ptr<Archive>> failed = MountStaging({.lock = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to handle stale repository: failed to check if remote directory 'arch/r1' exists: failed to "
            "iterate objects: access denied");
  EXPECT_TRUE(base::Is(failed.error(), denied));
  EXPECT_FALSE(Exists("lock.lk"));  // released
  client_->store.FailListings({});

  // An archive outside the staging directory has no remote keys: refused, not emptied.
  StagingClient elsewhere(root_ + "/elsewhere");
  base::Result<std::unique_ptr<Archive>> outside = MountArchive(archive_, &elsewhere, {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            fmt::format("failed to handle stale repository: directory '{0}/arch/r1' is not inside the staging "
                        "directory '{0}/elsewhere'",
                        root_));
  EXPECT_TRUE(Exists("r1/2024-03-05T12_00_00Z"));
  EXPECT_EQ(elsewhere.store.Listings(), 0);
}

TEST_F(Staging, RemoteKeys) {
  struct Case {
    std::string staging;
    std::string path;
    std::string want;  // "kept", "removed" or the error
  };
  const Case cases[] = {
      {root_, Path("a/b"), "kept"},
      {root_ + "/", Path("a/./b"), "kept"},
      {root_ + "/arch/..", Path("a/b"), "kept"},
      {root_, Path("a/c"), "removed"},
      {root_ + "/arch/a/b", Path("a/b"), "directory '" + Path("a/b") + "' is not inside the staging directory '" +
                                             root_ + "/arch/a/b'"},
      {root_ + "/arch/a/b/c", Path("a/b"), "directory '" + Path("a/b") +
                                               "' is not inside the staging directory '" + root_ + "/arch/a/b/c'"},
      {archive_, Path("a/../../x"), "directory '" + Path("a/../../x") + "' is not inside the staging directory '" +
                                        archive_ + "'"},
      {"", Path("a/b"), "directory '" + Path("a/b") + "' is not inside the staging directory ''"},
      {"arch", Path("a/b"), "directory '" + Path("a/b") + "' is not inside the staging directory 'arch'"},
  };
  for (const Case& c : cases) {
    Mkdir("a/b");
    Mkdir("a/c");
    StagingClient client(c.staging);
    client.store.Put("bkt", "arch/a/b/x");
    base::Result<bool> removed = HandleStaleDirectory(c.path, &client);
    const std::string got = !removed ? removed.error().Message() : *removed ? "removed" : "kept";
    EXPECT_EQ(got, c.want) << c.staging << " " << c.path;
    EXPECT_EQ(Exists("a/b"), got != "removed" || c.path != Path("a/b")) << c.staging << " " << c.path;
  }
  // No client: nothing is asked and nothing removed.
  EXPECT_EQ(HandleStaleDirectory(Path("a/c"), nullptr), false);
  EXPECT_TRUE(Exists("a/c"));
}

TEST_F(Staging, MarkRepoPopulationComplete) {
  MakeRepo("r");
  RepoDir repo{.path = Path("r"), .name = "r"};
  ASSERT_FALSE(repo.MarkRepoPopulationComplete(false));
  EXPECT_FALSE(Exists("r/.info"));
  EXPECT_EQ(RepoDir{}.MarkRepoPopulationComplete(true).Message(), "repo directory path not set");
  Write("r/.info", "[");
  EXPECT_THAT(repo.MarkRepoPopulationComplete(true).Message(),
              ::testing::StartsWith("failed to read repo info file: "));
  EXPECT_EQ(Read("r/.info"), "[");
}

}  // namespace
}  // namespace backup::archive
