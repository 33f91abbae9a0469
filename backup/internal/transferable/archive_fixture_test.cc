// The archive fixture writer (testing/archive_fixture) against the archive reader: what the
// writer puts down, MountArchive and GetTraditionalBackup read back.
#include "backup/internal/transferable/archive_fixture_test.h"

#include <gtest/gtest.h>

#include "backup/internal/archive/archive.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::transferable {
namespace {

using nlohmann::json;

// Two different uuids, so that a mix-up of the buckets would be noticed.
constexpr char kFixtureUUIDA[] = "0123456789abcdef0123456789abcdef";
constexpr char kFixtureUUIDB[] = "fedcba9876543210fedcba9876543210";

TEST(ArchiveFixtureTest, WrittenArchiveReadsBack) {
  toolshed::testutil::TempDir tmp;
  const std::string dir = tmp.Path("archive");
  // nlohmann::json turns a braced list of pairs that begin with strings into an object, so
  // json::array marks what has to stay a list.
  json eu = {{"id", 8}, {"name", "eu"},
             {"collections", json::array({{{"id", 9}, {"name", "users"}, {"max_ttl", 60}}})}};
  // The first backup's time, 13:07:09.5 at +01:00, is 12:07:09.5 UTC and thus after the second's
  // 12:00:00, so the layout lists them in reverse order of time. The second gives neither buckets
  // nor a cluster uuid.
  json layout = {{"repos", json::array({{
      {"name", "r"},
      {"config", {{"include", {"a.eu", "b"}}, {"filter_vbuckets", {3, 1}}, {"auto_resolve_conflicts", true}}},
      {"backups", json::array({
          {{"time", "2024-03-05T13:07:09.5+01:00"}, {"cluster_uuid", "c-2"}, {"complete", false},
           {"buckets", json::array({
               {{"name", "a"}, {"uuid", kFixtureUUIDA}, {"manifest", {{"uid", 26}, {"scopes", json::array({eu})}}},
                {"high_seqnos", {{"0", 5}, {"3", 20}, {"7", nullptr}, {"9", 0}}}},
               {{"name", "b"}, {"uuid", kFixtureUUIDB}, {"manifest", nullptr}, {"high_seqnos", json::object()}}})}},
          {{"time", "2024-03-05T12:00:00Z"}, {"version", 3}}})}}})}};
  ASSERT_FALSE(WriteArchiveFixture(layout, dir));

  auto mounted = archive::MountArchive(dir, nullptr, {.repo = "r", .read_only = true});
  ASSERT_TRUE(mounted) << mounted.error().Message();
  // Refers to the archive that mounted owns, so mounted must stay alive to the end of the test.
  const archive::Archive& a = **mounted;

  auto info = a.RepoInfo("r");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->num_backups, 2);
  EXPECT_TRUE(info->config.auto_resolve_conflicts);
  // The layout has 3, 1; the filter compares equal whatever the order.
  EXPECT_EQ(info->config.filter_vbuckets, value::VBucketFilter({1, 3}));
  ASSERT_EQ(info->config.include_data.size(), 2u);
  // The include "a.eu" is split at the dot into bucket and scope.
  EXPECT_EQ(info->config.include_data[0].scope, "eu");

  // The later time comes last although its name sorts first.
  auto names = a.ListBackups("r");
  ASSERT_TRUE(names);
  // Colons and the plus sign's offset keep their places in the name, with each colon written as an
  // underscore.
  const std::vector<std::string> want = {"2024-03-05T12_00_00Z", "2024-03-05T13_07_09.5+01_00"};
  EXPECT_EQ(*names, want);

  auto partial = a.IsPartialBackup("r", want[1]);
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_TRUE(*partial);
  auto old_form = a.IsPartialBackup("r", want[0]);  // version 3: the "plan" form
  ASSERT_TRUE(old_form) << old_form.error().Message();
  // This backup has no "complete" member in the layout and reads as complete.
  EXPECT_FALSE(*old_form);

  auto config = a.GetClusterConfigFromBackup("r", want[1]);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->uuid, "c-2");
  auto no_config = a.GetClusterConfigFromBackup("r", want[0]);
  // A backup without a cluster configuration is a success with an empty value, not an error.
  ASSERT_TRUE(no_config);
  EXPECT_FALSE(*no_config);

  auto buckets = a.GetBucketsFromBackup("r", want[1]);
  ASSERT_TRUE(buckets);
  EXPECT_EQ(*buckets, (std::map<std::string, std::string>{{"a", kFixtureUUIDA}, {"b", kFixtureUUIDB}}));

  auto manifests = a.GetBucketManifestsFromBackup("r", want[1]);
  ASSERT_TRUE(manifests) << manifests.error().Message();
  // Bucket "b" has a null manifest but keeps its key, with an empty value.
  ASSERT_EQ(manifests->size(), 2u);
  ASSERT_TRUE(manifests->at("a"));
  EXPECT_EQ(manifests->at("a")->id, 26u);
  auto users = manifests->at("a")->GetCollectionByID(9);
  ASSERT_TRUE(users);
  EXPECT_EQ((*users)->name, "users");
  EXPECT_EQ((*users)->max_ttl, 60);
  // The layout gives the collection no scope id; it follows from the scope "eu" around it.
  EXPECT_EQ((*users)->scope_id, 8u);
  EXPECT_FALSE(manifests->at("b"));

  auto view = a.GetTraditionalBackup("r", want[1], {});
  ASSERT_TRUE(view) << view.error().Message();
  auto highs = (*view)->GetHighSeqnos("a", kFixtureUUIDA);
  ASSERT_TRUE(highs) << highs.error().Message();
  // A high sequence number of 0, at vBucket 9, is a value of its own. The explicit null at 7 and
  // the vBuckets left out of the layout read as absent.
  for (size_t vb = 0; vb < highs->size(); ++vb) {
    SCOPED_TRACE(vb);
    if (vb == 0) EXPECT_EQ((*highs)[vb], 5u);
    else if (vb == 3) EXPECT_EQ((*highs)[vb], 20u);
    else if (vb == 9) EXPECT_EQ((*highs)[vb], 0u);
    else EXPECT_FALSE((*highs)[vb]);
  }
  auto none = (*view)->GetHighSeqnos("b", kFixtureUUIDB);
  ASSERT_TRUE(none) << none.error().Message();
  for (const auto& h : *none) EXPECT_FALSE(h);
  // Asked for one bucket, the view reports the missing manifest as an error, where the call for
  // all buckets above gave an empty value.
  EXPECT_TRUE(base::Is((*view)->GetCollectionManifest("b", kFixtureUUIDB).error(), value::ErrUnsupported));
}

}  // namespace
}  // namespace backup::transferable
