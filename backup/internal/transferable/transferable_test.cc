// The continuous-restore set-up over an archive of the fixture writer, a location of generations
// staged with the stand-in writer and backed up with the backup's own action, and the simulated
// cluster behind the cluster sink.
#include "backup/internal/transferable/transferable.h"

#include <filesystem>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/internal/archive/errors.h"
#include "backup/internal/continuous/source/staged_location_test.h"
#include "backup/internal/orvelle/rest/fixture_test.h"
#include "backup/internal/plan/plan.h"
#include "backup/internal/transferable/archive_fixture_test.h"
#include "backup/internal/transferable/setup.h"
#include "backup/internal/utils/messages.h"
#include "toolshed/testutil/log_capture.h"
#include "toolshed/testutil/cluster_sim.h"

namespace backup::transferable {
namespace {

namespace fs = std::filesystem;
namespace sw = standin::vorrik::writer;
using nlohmann::json;
using ::testing::HasSubstr;

// Distinct values, so that a plan entry carrying another bucket's UUID fails its comparison.
// SetUpFailures also gives bucket a the value kUUIDB to make name and UUID disagree.
constexpr char kUUIDA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kUUIDB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr char kUUIDC[] = "cccccccccccccccccccccccccccccccc";

// CAS values spaced 1000 apart, read as nanoseconds by Config: Cas(5) is 1'000'005'000, so a
// target of that instant has documents 1 to 5 at or before it and 6 to 10 after it.
uint64_t Cas(uint64_t seqno) { return 1'000'000'000 + seqno * 1000; }

// A manifest in the fixture writer's form: scopes of {id, name, collections {id, name}}.
json Scope(uint32_t id, const std::string& name, json collections = json::array()) {
  return {{"id", id}, {"name", name}, {"collections", std::move(collections)}};
}
json Coll(uint32_t id, const std::string& name) { return {{"id", id}, {"name", name}}; }
json DefaultScope() { return Scope(0, "_default", {Coll(0, "_default")}); }

// The same scopes as the cluster's ".../scopes" answers them (uid "0", so that its wait for the
// uid on every node ends at once).
json ClusterManifest(const json& scopes) {
  // Ids are numbers in the fixture writer's form but hexadecimal strings without a prefix here:
  // Scope(10, "eu") is answered with uid "a".
  json out = {{"uid", "0"}, {"scopes", json::array()}};
  // The scope is read through a const reference, where indexing a key that does not exist is
  // undefined, so each scope needs a "collections" key even when it has no collections. Scope
  // writes an empty array by default for that reason.
  for (const json& s : scopes) {
    json cs = json::array();
    for (const json& c : s["collections"])
      cs.push_back({{"name", c["name"]}, {"uid", fmt::format("{:x}", c["id"].get<uint32_t>())}, {"maxTTL", 0}});
    out["scopes"].push_back(
        {{"name", s["name"]}, {"uid", fmt::format("{:x}", s["id"].get<uint32_t>())}, {"collections", cs}});
  }
  return out;
}

// The user's remapping from=to.
void AddMapping(RestoreTransferableConfig& config, const std::string& from, const std::string& to) {
  auto src = value::collections::ParseCollectionString(from);
  auto dst = value::collections::ParseCollectionString(to);
  // A failed assertion leaves this helper and not the calling test, which would go on without the
  // remapping.
  ASSERT_TRUE(src && dst);
  // Keyed by the source, so a second remapping of the same source replaces the first.
  config.cs_mappings[*src] = *dst;
}

// One simulated cluster serves the whole suite, while the client, location, archive and captured
// output are made anew per test. A test stages the location with Locate, the base with
// WriteArchive and the target with ClusterBucket, then passes Config to Run. WriteArchive must
// come before Config, which dereferences the mounted archive.
class TransferTest : public continuous::source::StagedLocationTest {
 protected:
  static void SetUpTestSuite() { sim_ = new toolshed::testutil::ClusterSim(1); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    StagedLocationTest::SetUp();
    ASSERT_TRUE(sim_->ok());
    // The simulator outlives the single test, so it is reset before this one adds buckets or
    // scripts answers.
    sim_->Reset();
    log_.emplace(toolshed::testutil::ConsoleLogCapture::Options{.caller = true, .debug = true});  // the source's tasks log too
    // Installed before the client connects, so a warning written while connecting also lands in
    // messages_. The callback holds this fixture's address, which is why TearDown must put the
    // standard writer back before the fixture goes away.
    utils::SetMessagesOutput([this](std::string_view text) {
      std::lock_guard lock(mu_);
      messages_.append(text);
    });
    auto client = orvelle::rest::NewClient(sim_->ConnStr(), std::make_shared<orvelle::rest::FixedProvider>(), std::nullopt);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }
  void TearDown() override {
    // Ends the capture here and not in the destructor, because table tests call TearDown and SetUp
    // again on the same object.
    log_.reset();
    utils::SetMessagesOutput(utils::WriteStdout);
    StagedLocationTest::TearDown();
  }

  // vBucket 0 of the bucket in the location: one generation of documents 1 to 10.
  void Locate(const std::string& name, const std::string& uuid) {
    // vBucket 0 with the value 77, which the failover entry of the metadata below repeats.
    const sw::VBucketUUID at{{name, uuid}, 0, 77};
    std::vector<sw::Document> docs;
    for (uint64_t s = 1; s <= 10; ++s)
      docs.push_back({.seqno = s, .key = fmt::format("key-{}", s), .cas = Cas(s), .value = "v"});
    // An Error is true when it holds a failure, so success is asserted with ASSERT_FALSE; a Result
    // is true on success, as in the check of dir below.
    ASSERT_FALSE(stager().AppendDocuments(at, 1, docs));
    sw::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = {{77, 0}}, .manifest_uid = 1,
                                .collections = {{.collection_id = 0, .name = "_default"}}, .scopes = {{0, "_default"}}};
    const uint64_t tables[] = {1};
    base::Result<std::string> dir = stager().StageGeneration(at, 1, meta, tables);
    ASSERT_TRUE(dir) << dir.error().Message();
    // The range {1, 10} is the first and last seqno appended above and has to follow the loop's
    // bounds. The order matters too: the documents are appended, then staged as a generation, and
    // the directory this yields is what gets backed up.
    BackUp(at, 1, *dir, {1, 10});
  }

  // A new location, cluster and log for the next case of a table, with buckets a and b located.
  void FreshTwoBuckets() {
    // The framework has already run SetUp before the first case, so the first call discards an
    // unused environment. Each TearDown is paired with a SetUp, which leaves the framework's final
    // TearDown a live environment to end.
    TearDown();
    SetUp();
    Locate("a", kUUIDA);
    Locate("b", kUUIDB);
  }

  // A base bucket of the archive: vBucket 0 backed up to 0, with these scopes.
  static json BaseBucket(const std::string& name, const std::string& uuid, json scopes = json::array({DefaultScope()})) {
    // A high seqno of 0 for vBucket 0 means the base covers none of the location's documents:
    // seqnos 1 to 10 all lie beyond it.
    return {{"name", name}, {"uuid", uuid}, {"manifest", {{"uid", 1}, {"scopes", std::move(scopes)}}},
            {"high_seqnos", {{"0", 0}}}};
  }

  // The archive of repository "r": an older complete backup, then the base with these buckets.
  void WriteArchive(json buckets, json config = json::object(), bool complete = true) {
    // The complete flag goes to the 13:00 backup, the last of the range and so the base. The 12:00
    // backup names no buckets, so a set-up that picked it by mistake would not find the ones a
    // test expects.
    json layout = {{"repos", json::array({{{"name", "r"}, {"config", std::move(config)},
                                           {"backups", json::array({{{"time", "2024-03-05T12:00:00Z"}},
                                                                    {{"time", "2024-03-05T13:00:00Z"},
                                                                     {"complete", complete},
                                                                     {"buckets", std::move(buckets)}}})}}})}};
    ASSERT_FALSE(WriteArchiveFixture(layout, scratch_->Root() + "/archive"));
    auto a = archive::MountArchive(scratch_->Root() + "/archive", nullptr, {.repo = "r", .read_only = true});
    ASSERT_TRUE(a) << a.error().Message();
    // The fixture owns the mounted archive and Config hands out a raw pointer to it. Mounting
    // again therefore invalidates a configuration made earlier.
    archive_ = std::move(*a);
  }

  // Settings for a run over the archive, location and cluster as staged so far; tests change the
  // copy they get. The archive must already be mounted.
  ContinuousRestoreTransferableConfig Config() const {
    ContinuousRestoreTransferableConfig c;
    c.cluster_address = sim_->ConnStr();
    c.repo = "r";
    c.start = "start";
    c.end = "end";
    c.archive = archive_.get();
    c.num_threads = 2;
    auto info = archive_->RepoInfo("r");
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. On failure backup_config stays null.
    EXPECT_TRUE(info);
    if (info) c.backup_config = std::make_shared<value::BackupConfig>(info->config);
    // The target falls in the middle of the staged documents, at the CAS of the fifth of ten.
    c.target = base::Time::UnixNano(int64_t(Cas(5)));
    c.tmp_dir = tmp_;
    c.lister = std::make_shared<continuous::destinations::FilesystemDestLister>(location_);
    return c;
  }

  // A bucket of the cluster whose next manifest answer holds these scopes.
  void ClusterBucket(const std::string& name, const json& scopes = json::array({DefaultScope()})) const {
    sim_->Control("POST", "/_sim/buckets/add", {{"name", name}});
    // Scripted per bucket, with one answer in the list. The path is built from the plain name, so
    // a bucket name that needs URL escaping would not match the request.
    sim_->Script("/pools/default/buckets/" + name + "/scopes",
                 json::array({{{"status", 200}, {"body", ClusterManifest(scopes).dump()}}}), "GET");
  }

  base::Result<std::vector<std::unique_ptr<Transferable>>> Run(const ContinuousRestoreTransferableConfig& c) {
    return NewContinuousRestoreTransferables(client_, c);
  }

  // The plan's buckets by name, as "plan.json" has them.
  static std::map<std::string, json> PlanBuckets(const Transferable& t) {
    // PlanOf answers null for a Transferable of another kind; the check below then records a
    // failure and returns an empty map instead of dereferencing it.
    const plan::Plan* p = PlanOf(t);
    EXPECT_NE(p, nullptr);
    std::map<std::string, json> out;
    if (!p) return out;
    // Goes through the encoder, so the tests see the field names and omissions of the saved form
    // and not the in-memory structures.
    auto raw = plan::EncodePlan(*p);
    EXPECT_TRUE(raw);
    const json doc = json::parse(*raw);
    // Two entries with the same name would collapse into one here, so a size check on the result
    // counts distinct names.
    for (const json& b : doc["cluster"]["buckets"]) out[b["name"].get<std::string>()] = b;
    return out;
  }

  std::vector<std::string> RestoreDirs() const {
    std::vector<std::string> out;
    // A set-up that fails early may leave no temporary directory at all, and iterating a missing
    // path would throw.
    if (!fs::exists(tmp_)) return out;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test: "restore-17" is taken, "old-restore-17" is not.
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().rfind("restore-", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }

  // Owned by the suite: made in SetUpTestSuite, deleted and set to null in TearDownTestSuite.
  static toolshed::testutil::ClusterSim* sim_;
  // Connected in SetUp. A test that changes the cluster's version has to replace it with a newly
  // connected one.
  std::shared_ptr<orvelle::rest::Client> client_;
  std::unique_ptr<archive::Archive> archive_;
  std::mutex mu_;  // guards messages_ while a set-up runs; the test reads it after it
  // What the code under test prints for the user, appended piece by piece; tests clear it to
  // ignore what came before a run.
  std::string messages_;
  std::optional<toolshed::testutil::ConsoleLogCapture> log_;
};

toolshed::testutil::ClusterSim* TransferTest::sim_ = nullptr;

TEST_F(TransferTest, LocationBucketsAreRestoredAndTheBaseOnlyBucketIsNot) {
  Locate("a", kUUIDA);
  Locate("b", kUUIDB);
  // Bucket c is in the base but was never located, so the plan must hold two buckets and not
  // three.
  WriteArchive({BaseBucket("a", kUUIDA), BaseBucket("b", kUUIDB), BaseBucket("c", kUUIDC)});
  ClusterBucket("a");
  ClusterBucket("b");

  auto got = Run(Config());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const Transferable& t = *got->front();
  EXPECT_EQ(t.Name(), "Continuous");
  auto buckets = PlanBuckets(t);
  ASSERT_EQ(buckets.size(), 2u);
  // The pairs hold character pointers, which the JSON comparisons below turn into strings, so
  // contents are compared and not addresses.
  for (const auto& [name, uuid] : {std::pair{"a", kUUIDA}, std::pair{"b", kUUIDB}}) {
    SCOPED_TRACE(name);
    const json& m = buckets[name]["data"]["manifest"];
    EXPECT_EQ(m["source_bucket"], name);
    EXPECT_EQ(m["sink_bucket"], name);
    EXPECT_EQ(m["source_uuid"], uuid);
    // The log names a bucket as name and UUID joined by a dash, for instance "a-" followed by the
    // 32 letters of kUUIDA.
    EXPECT_TRUE(capture_.Has("getting data ranges and collection manifests for bucket",
                             {{"bucket", std::string(name) + "-" + uuid}}))
        << capture_.Text();
  }
  // One directory serves the run, however many buckets it restores.
  std::vector<std::string> dirs = RestoreDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_THAT(dirs[0], ::testing::MatchesRegex("restore-[0-9]+"));
}

// Failures of the set-up and how far it got: the presence of the working directory tells whether
// the error came before or after it was made.
TEST_F(TransferTest, SetUpFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> located;
    json base;  // buckets of the base backup; null: a repository without backups
    bool complete = true;
    std::string want;  // a part of the error text
    bool dir_made = true;
  };
  // The first two cases set the location against the base: x is missing by name, and a is present
  // under a different UUID. The last two differ in timing: a partial backup is found once the
  // working directory exists, whereas a repository without backups is refused before, hence
  // dir_made is false.
  const std::vector<Case> cases = {
      {"a location bucket that the base lacks", {{"a", kUUIDA}, {"x", kUUIDB}}, {BaseBucket("a", kUUIDA)}, true,
       "failed to perform common restore setup: coiuld not list continuous backup buckets: "},
      {"a location bucket whose uuid the base does not have", {{"a", kUUIDA}}, {BaseBucket("a", kUUIDB)}, true,
       "coiuld not list continuous backup buckets: "},
      {"a partial last backup", {{"a", kUUIDA}}, {BaseBucket("a", kUUIDA)}, false,
       "failed to perform common restore setup: could not get traditional backup config: the restore range provided "
       "ends with an incomplete/partial backup"},
      {"a repository without backups", {{"a", kUUIDA}}, nullptr, true, "Repository 'r' doesn't contain any backups",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarted by hand and not through FreshTwoBuckets, because the cases locate different
    // buckets. The directory count at the end relies on no earlier case having left one behind.
    TearDown();
    SetUp();
    for (const auto& [name, uuid] : c.located) Locate(name, uuid);
    if (c.base.is_null()) {
      ASSERT_FALSE(WriteArchiveFixture({{"repos", json::array({{{"name", "r"}}})}}, scratch_->Root() + "/archive"));
      auto a = archive::MountArchive(scratch_->Root() + "/archive", nullptr, {.repo = "r", .read_only = true});
      ASSERT_TRUE(a) << a.error().Message();
      archive_ = std::move(*a);
    } else {
      WriteArchive(c.base, json::object(), c.complete);
    }
    // No cluster bucket is staged: the expected errors come from the archive and the location
    // alone.
    auto got = Run(Config());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(RestoreDirs().size(), c.dir_made ? 1u : 0u);
  }
}

TEST_F(TransferTest, PartialLastBackupAllowed) {
  Locate("a", kUUIDA);
  WriteArchive({BaseBucket("a", kUUIDA)}, json::object(), false);
  ClusterBucket("a");
  ContinuousRestoreTransferableConfig c = Config();
  // The single difference from PartialLastBackupIsTheArchiveError, where the same archive is
  // refused; here the incomplete backup costs a log line instead of the run.
  c.restore_partial_backups = true;
  auto got = Run(c);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_THAT(log_->Text(), HasSubstr("(Transferable) Restoring a backup range where the final backup is incomplete"));
}

TEST_F(TransferTest, PartialLastBackupIsTheArchiveError) {
  Locate("a", kUUIDA);
  WriteArchive({BaseBucket("a", kUUIDA)}, json::object(), false);
  auto got = Run(Config());
  ASSERT_FALSE(got);
  // Tests the identity of the error through its wrapping, which callers may rely on; SetUpFailures
  // checks the text.
  EXPECT_TRUE(base::Is(got.error(), archive::ErrRestoringBackupRangeWithPartialBackup));
}

// Scopes and collections of the base against those of the cluster, per bucket; the two buckets
// differ, so that one bucket's answer cannot stand in for the other's.
TEST_F(TransferTest, ConflictsAndMissingSystemCollections) {
  const json eu = Scope(8, "eu", {Coll(9, "users")});
  struct Case {
    std::string name;
    json cluster_a;  // the cluster's scopes of bucket a (bucket b is the default one everywhere)
    bool auto_resolve;
    std::string want;  // a part of the error text; empty: success
    std::vector<std::string> remapped{};  // sources of a's collection mappings marked remapping
  };
  // Names decide what counts as a conflict. Scope eu with id 10 instead of 8 fails unless
  // auto_resolve is set, and resolving it marks the scope and its collection users, although users
  // keeps id 9. With just the collection's id changed, a.eu.users alone is marked. When id 8
  // belongs to a scope named us, eu is remapped without auto_resolve. A missing default scope or
  // collection fails even with auto_resolve on.
  const std::vector<Case> cases = {
      {"same ids", json::array({DefaultScope(), eu}), false, ""},
      {"a scope with another id", json::array({DefaultScope(), Scope(10, "eu", {Coll(9, "users")})}), false,
       "failed to create new restore plan: failed to update sink manifests: backup scope 'eu' with id 0x8 exists with "
       "a different ID on the cluster"},
      {"a scope with another id, resolved", json::array({DefaultScope(), Scope(10, "eu", {Coll(9, "users")})}), true,
       "", {"a.eu", "a.eu.users"}},
      {"a collection with another id", json::array({DefaultScope(), Scope(8, "eu", {Coll(12, "users")})}), false,
       "backup collection 'users' with id 0x9 in the scope 'eu' exists with a different ID on the cluster"},
      {"a collection with another id, resolved", json::array({DefaultScope(), Scope(8, "eu", {Coll(12, "users")})}),
       true, "", {"a.eu.users"}},
      {"the id of a scope under another name", json::array({DefaultScope(), Scope(8, "us", {Coll(13, "users")})}),
       false, "", {"a.eu", "a.eu.users"}},
      {"no default collection", json::array({Scope(0, "_default"), eu}), true,
       "'a._default._default' does not exist on the target cluster; you must exclude it (--include-data/--exclude-data)"},
      {"no default scope", json::array({eu}), true, "'a._default' does not exist on the target cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTwoBuckets();
    // Bucket b has the default scope on both sides, so whatever happens to a must leave it
    // unmarked.
    WriteArchive({BaseBucket("a", kUUIDA, {DefaultScope(), eu}), BaseBucket("b", kUUIDB)},
                 {{"auto_resolve_conflicts", c.auto_resolve}});
    ClusterBucket("a", c.cluster_a);
    ClusterBucket("b");
    auto got = Run(Config());
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    auto buckets = PlanBuckets(*got->front());
    std::vector<std::string> remapped;
    for (const json& cm : buckets["a"]["data"]["manifest"]["collection_mappings"]) {
      // Mappings that keep their ids are listed in the plan too, so they are filtered out before
      // the comparison.
      if (!cm["remapping"].get<bool>()) continue;
      std::string s = cm["source"]["bucket"].get<std::string>() + "." + cm["source"]["scope"].get<std::string>();
      // A mapping of a whole scope has no collection in its source, which gives "a.eu" beside
      // "a.eu.users".
      if (cm["source"].contains("collection")) s += "." + cm["source"]["collection"].get<std::string>();
      remapped.push_back(s);
    }
    // The order of the mappings in the plan is not under test; the expected lists are written in
    // sorted order.
    std::sort(remapped.begin(), remapped.end());
    EXPECT_EQ(remapped, c.remapped);
    for (const json& cm : buckets["b"]["data"]["manifest"]["collection_mappings"]) EXPECT_FALSE(cm["remapping"]);
  }
}

TEST_F(TransferTest, Remappings) {
  const json eu = Scope(8, "eu", {Coll(9, "users")});
  struct Case {
    std::string name;
    std::string from, to;
    json base_a_scopes;
    std::string want_error;
    std::string sink_bucket{};  // of a's mapping
    std::string users_sink{};   // the sink of a.eu.users, or of a._default._default
  };
  // Bucket z does not exist on the cluster. Sending a's default collection into b.eu.users works
  // when a has nothing but the default scope, and fails once a also has eu. The last case stays
  // inside bucket a.
  const std::vector<Case> cases = {
      {"bucket to a new bucket", "a", "z", json::array({DefaultScope(), eu}), "", "z", "z.eu.users"},
      {"bucket into a collection", "a._default._default", "b.eu.users", json::array({DefaultScope()}), "", "b",
       "b.eu.users"},
      {"bucket with collections into a collection", "a._default._default", "b.eu.users",
       json::array({DefaultScope(), eu}),
       "failed to create new restore plan: failed to perform initial collection remapping: failed to remap "
       "'a._default._default' to 'b.eu.users': remapping a bucket into a collection is only supported if the source "
       "bucket is from a collection unaware backup"},
      {"collection to collection", "a.eu.users", "a.eu.people", json::array({DefaultScope(), eu}), "", "a",
       "a.eu.people"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTwoBuckets();
    WriteArchive({BaseBucket("a", kUUIDA, c.base_a_scopes), BaseBucket("b", kUUIDB)});
    // The collection people is on the cluster but not in the base, so it is there to receive
    // a.eu.users in the last case.
    ClusterBucket("a", json::array({DefaultScope(), Scope(8, "eu", {Coll(9, "users"), Coll(10, "people")})}));
    ClusterBucket("b", json::array({DefaultScope(), Scope(8, "eu", {Coll(9, "users")})}));
    ContinuousRestoreTransferableConfig config = Config();
    AddMapping(config, c.from, c.to);
    auto got = Run(config);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      // Compares the whole text, so the order of the wrapping prefixes is fixed as well.
      EXPECT_EQ(got.error().Message(), c.want_error);
      EXPECT_TRUE(base::Is(got.error(), ErrUnsupportedBucketToCollectionRemap));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    auto buckets = PlanBuckets(*got->front());
    const json& m = buckets["a"]["data"]["manifest"];
    EXPECT_EQ(m["sink_bucket"], c.sink_bucket);
    // The sink's UUID is left out for any sink bucket other than a, including b, which does exist
    // on the cluster.
    if (c.sink_bucket != "a") {
      EXPECT_FALSE(m.contains("sink_uuid"));
    }
    std::string sink;
    for (const json& cm : m["collection_mappings"]) {
      const std::string src = cm["source"].value("scope", "") + "." + cm["source"].value("collection", "");
      // The default collection is looked at when the base has a single scope. With two scopes both
      // tests would match, and whichever mapping came later would overwrite the result. A scope
      // mapping yields "eu." with nothing after the dot and matches neither.
      if (src == "eu.users" || (c.base_a_scopes.size() == 1 && src == "_default._default"))
        sink = cm["sink"]["bucket"].get<std::string>() + "." + cm["sink"].value("scope", "") + "." +
               cm["sink"].value("collection", "");
    }
    EXPECT_EQ(sink, c.users_sink);
    // b keeps its own mapping whatever a's remapping does.
    EXPECT_EQ(buckets["b"]["data"]["manifest"]["sink_bucket"], "b");
  }
}

TEST_F(TransferTest, VBucketFilters) {
  struct Case {
    std::string name;
    std::optional<value::VBucketFilter> given;
    json configured;  // ids of the repository's filter
    // An empty list and nullopt mean different things: the first expects a plan without a filter,
    // the second expects the run to fail.
    std::optional<std::vector<uint16_t>> want;  // the data range's filter; nullopt: the empty-set error
  };
  // With one filter given, it is taken as it is; with both, {1, 2} and {2, 3} leave {2}. The sets
  // {1, 2} and {3} leave nothing, which has to be an error because an empty list already stands
  // for no filter.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, json::array(), std::vector<uint16_t>{}},
      {"given only", value::VBucketFilter{1, 2}, json::array(), std::vector<uint16_t>{1, 2}},
      {"configured only", std::nullopt, {2, 3}, std::vector<uint16_t>{2, 3}},
      {"both", value::VBucketFilter{1, 2}, {2, 3}, std::vector<uint16_t>{2}},
      {"disjoint", value::VBucketFilter{1, 2}, {3}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTwoBuckets();
    WriteArchive({BaseBucket("a", kUUIDA), BaseBucket("b", kUUIDB)}, {{"filter_vbuckets", c.configured}});
    ClusterBucket("a");
    ClusterBucket("b");
    ContinuousRestoreTransferableConfig config = Config();
    // The other side of the intersection, the repository's filter, went into the archive's
    // configuration above and comes back through Config.
    config.vbucket_filter = c.given;
    auto got = Run(config);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrRestoreFilterResultedInAnEmptySet)) << got.error().Message();
      EXPECT_THAT(got.error().Message(), HasSubstr("failed to create new restore plan: vBucket filter resulted in an "
                                                   "empty list of vBuckets to be transferred"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    for (auto& [name, b] : PlanBuckets(*got->front())) {
      SCOPED_TRACE(name);
      const json& range = b["data"]["range"];
      std::vector<uint16_t> ids;
      // A plan without the key reads as an empty list, which is what the case with neither filter
      // expects.
      if (range.contains("vbucket_filter")) ids = range["vbucket_filter"]["list"].get<std::vector<uint16_t>>();
      EXPECT_EQ(ids, *c.want);
    }
  }
}

TEST_F(TransferTest, DroppedScopesTheClusterStillHasAreWarnedOnce) {
  Locate("a", kUUIDA);
  Locate("b", kUUIDB);
  // Scope old with id 9 is recorded as dropped in both buckets, while the cluster still has it in
  // both.
  json dropped = {{"uid", 2},
                  {"scopes", json::array({DefaultScope()})},
                  {"scope_tombstones", json::array({Scope(9, "old")})}};
  json a = BaseBucket("a", kUUIDA), b = BaseBucket("b", kUUIDB);
  a["manifest"] = dropped;
  b["manifest"] = dropped;
  WriteArchive({a, b});
  ClusterBucket("a", json::array({DefaultScope(), Scope(9, "old")}));
  ClusterBucket("b", json::array({DefaultScope(), Scope(9, "old")}));
  messages_.clear();  // the client's own warning on connecting
  auto got = Run(Config());
  ASSERT_TRUE(got) << got.error().Message();
  const std::string warning =
      "Warning: Cluster contains scopes/collections which would be automatically deleted if "
      "'--autoremove-collections' was supplied\n";
  // Equality and not a substring match: two buckets meet the condition, and a second warning or
  // any other message would fail the test.
  EXPECT_EQ(messages_, warning);
}

// A source that lists its buckets and has no cluster configuration.
class ListingSource final : public plan::UnimplementedSource {
 public:
  // Takes its answer up front; operations other than ListBuckets fall through to the base class.
  explicit ListingSource(std::map<std::string, std::string> buckets) : buckets_(std::move(buckets)) {}
  base::Result<std::map<std::string, std::string>> ListBuckets() override { return buckets_; }

 private:
  std::map<std::string, std::string> buckets_;
};

class NoBucketSink final : public plan::UnimplementedSink {
 public:
  // Reports each bucket as missing, so a plan can be built without a cluster behind the sink.
  base::Result<bool> BucketExists(std::string_view) override { return false; }
};

// Calls GetRestorePlan directly, with neither archive nor simulator.
TEST(PlanTest, AnAbsentManifestIsTheDefaultOne) {
  ListingSource source({{"a", kUUIDA}, {"b", kUUIDB}});
  NoBucketSink sink;
  RestoreTarget target{.buckets = {{"a", kUUIDA}, {"b", kUUIDB}}, .manifests = {{"a", nullptr}, {"b", nullptr}}};
  // Left at its defaults, so backup_config is null and building the plan must cope with that.
  RestoreTransferableConfig config;
  auto built = GetRestorePlan(config, source, sink, target);
  ASSERT_TRUE(built) << built.error().Message();
  // The target is passed by reference and changed: its null manifests have been replaced by
  // default ones when the call returns.
  for (const auto& [name, m] : target.manifests) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->IsPreBrindleDefault());
  }
  auto raw = plan::EncodePlan(**built);
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::parse(*raw)["cluster"]["buckets"].size(), 2u);
}

TEST(PlanTest, ACompletePlanGivesNoTransfer) {
  auto done = std::make_shared<plan::Plan>();
  // Both plans carry a transfer_complete step, so what separates them is its complete flag and not
  // whether the step exists.
  done->transfer_complete = std::make_shared<plan::transferComplete>();
  done->transfer_complete->complete = true;
  EXPECT_TRUE(TransferablesFor(done, std::make_unique<ListingSource>(std::map<std::string, std::string>{}),
                               std::make_unique<NoBucketSink>())
                  .empty());
  auto open = std::make_shared<plan::Plan>();
  open->transfer_complete = std::make_shared<plan::transferComplete>();
  auto one = TransferablesFor(open, std::make_unique<ListingSource>(std::map<std::string, std::string>{}),
                              std::make_unique<NoBucketSink>());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->Name(), "Continuous");
  // The same address: the transfer shares the caller's plan and does not copy it.
  EXPECT_EQ(PlanOf(*one[0]), open.get());
}

// a goes to b and b to c: b is still a sink, so a's mapping carries b's manifest on the cluster.
TEST_F(TransferTest, ABucketRemappedAwayCanStillReceiveAnother) {
  Locate("a", kUUIDA);
  Locate("b", kUUIDB);
  WriteArchive({BaseBucket("a", kUUIDA), BaseBucket("b", kUUIDB)});
  // Bucket b has two scopes on the cluster and one in the base, so the count of two checked below
  // can come from the cluster's manifest alone.
  ClusterBucket("b", json::array({DefaultScope(), Scope(10, "eu")}));
  ClusterBucket("c");
  ContinuousRestoreTransferableConfig config = Config();
  AddMapping(config, "a", "b");
  AddMapping(config, "b", "c");
  auto got = Run(config);
  ASSERT_TRUE(got) << got.error().Message();
  auto buckets = PlanBuckets(*got->front());
  const json& a = buckets["a"]["data"]["manifest"];
  // Remappings are not chained: a stops at b and does not follow b's own remapping to c.
  EXPECT_EQ(a["sink_bucket"], "b");
  ASSERT_EQ(a["sink_manifest"]["scopes"].size(), 2u);
  EXPECT_EQ(buckets["b"]["data"]["manifest"]["sink_bucket"], "c");
}

// A cluster without collections answers no manifest: the default one stands in.
TEST_F(TransferTest, AClusterWithoutCollections) {
  Locate("a", kUUIDA);
  Locate("b", kUUIDB);
  WriteArchive({BaseBucket("a", kUUIDA, {DefaultScope(), Scope(8, "eu", {Coll(9, "users")})}), BaseBucket("b", kUUIDB)});
  // The version is changed first and a new client connected afterwards, since the one made in
  // SetUp connected before the change.
  sim_->Control("POST", "/_sim/nodes/set", {{"versions", {"6.6.0"}}});
  auto client = orvelle::rest::NewClient(sim_->ConnStr(), std::make_shared<orvelle::rest::FixedProvider>(), std::nullopt);
  ASSERT_TRUE(client) << client.error().Message();
  client_ = std::move(*client);
  // A trap: this answer gives eu the id 10 against 8 in the base, and auto_resolve_conflicts is
  // not set. If the set-up used it, the run would fail with an id conflict.
  ClusterBucket("a", json::array({DefaultScope(), Scope(10, "eu", {Coll(9, "users")})}));
  ClusterBucket("b");
  auto got = Run(Config());
  ASSERT_TRUE(got) << got.error().Message();
  for (auto& [name, b] : PlanBuckets(*got->front())) {
    SCOPED_TRACE(name);
    const json& m = b["data"]["manifest"]["sink_manifest"];
    // One scope, the default, although the scripted manifest of bucket a has two.
    ASSERT_EQ(m["scopes"].size(), 1u);
    EXPECT_EQ(m["scopes"][0]["name"], "_default");
  }
}

}  // namespace
}  // namespace backup::transferable
