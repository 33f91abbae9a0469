// `tidewatch restore` end to end: a history staged by the storage engine's stand-in and backed up
// by `tidewatch backup` against one simulated cluster, a traditional backup written by
// testing/archive_fixture, and the program restoring into a second simulated cluster whose
// key-value side keeps every document, tombstones included. Everything on 127.0.0.1.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/cmd/tidewatch/cmd/restore_scenario.h"
#include "backup/cmd/tidewatch/cmd/testutil.h"
#include "backup/internal/transferable/archive_fixture_test.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fs = std::filesystem;
namespace sc = scenario;
namespace sw = standin::vorrik::writer;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testutil::Eventually;
using testutil::kProgramLimit;
using testutil::Program;

// What the key-value simulator holds of a document, as compared with the history.
struct Held {
  std::string value;
  uint32_t datatype = 0, flags = 0, expiry = 0;
  uint64_t cas = 0, revno = 0;
  bool deleted = false;
  friend bool operator==(const Held&, const Held&) = default;
};
void PrintTo(const Held& h, std::ostream* os) {
  *os << fmt::format("{{value {:?} datatype {} flags {:#x} expiry {} cas {} rev {} deleted {}}}", h.value, h.datatype,
                     h.flags, h.expiry, h.cas, h.revno, h.deleted);
}
using Holdings = std::map<std::pair<std::string, std::string>, Held>;  // (collection name, key)

std::string CollectionName(uint32_t cid) { return cid == 0 ? "_default" : sc::kOrders; }

// The documents live at the CAS, as the simulator would hold them.
Holdings Expected(const sc::Scenario& s, uint64_t cas, bool with_cas = true) {
  Holdings out;
  for (const auto& [where, v] : s.LiveAt(cas)) {
    out[{CollectionName(where.first), where.second}] =
        Held{.value = v.deletion ? "" : v.value, .datatype = v.deletion ? 0u : v.datatype & ~uint32_t{sc::kSnappy},
             .flags = v.flags, .expiry = v.expiry, .cas = with_cas ? v.cas : 0, .revno = v.rev, .deleted = v.deletion};
  }
  return out;
}

// The history is staged and backed up once for all the tests: that takes the backup program a
// while, and nothing here changes it.
class RestoreEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto stager = sw::ScratchStager::New();
    ASSERT_TRUE(stager) << stager.error().Message();
    shared_ = new Shared{std::move(*stager), {}};
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared_);
    ASSERT_TRUE(target_.ok());
    ASSERT_TRUE(dir_.ok());
  }

  // The scenario of the given size, backed up into a location of its own and with its base written.
  struct Prepared {
    sc::Scenario scenario;
    std::string location;
    std::string archive;
  };
  static const Prepared& Prepare(int keys_per_vbucket) {
    auto it = shared_->prepared.find(keys_per_vbucket);
    if (it != shared_->prepared.end()) return it->second;
    sc::Options options;
    options.keys_per_vbucket = keys_per_vbucket;
    Prepared p{sc::MakeScenario(options), fmt::format("{}/location-{}", shared_->stager.Root(), keys_per_vbucket),
               fmt::format("{}/archive-{}", shared_->stager.Root(), keys_per_vbucket)};
    // Each size gets its own bucket UUID, so the two sizes stage apart.
    p.scenario.options.bucket.uuid = fmt::format("{:032x}", 0xab0000 + keys_per_vbucket);
    BackUp(p.scenario, p.location);
    base::Error err = transferable::WriteArchiveFixture(sc::ArchiveLayout(p.scenario, "repo"), p.archive);
    EXPECT_FALSE(err) << err.Message();
    return shared_->prepared.emplace(keys_per_vbucket, std::move(p)).first->second;
  }

  // `tidewatch backup` against a simulator of its own, fed one generation of every vBucket at a
  // time, until every generation is in the location.
  static void BackUp(const sc::Scenario& s, const std::string& location) {
    fs::create_directories(location);
    toolshed::testutil::ClusterSim sim;
    ASSERT_TRUE(sim.ok());
    sim.Control("POST", "/_sim/bucketstream/set",
                {{"name", s.options.bucket.name}, {"uuid", s.options.bucket.uuid}, {"enabled", true},
                 {"interval", 1}, {"location", location}});
    sw::Stager& stager = *shared_->stager;
    Program backup(shared_->stager.Root(),
                   {"backup", "-b", stager.StagingPath(), "-l", sim.ConnStr(), "--ipv4", "required", "--ipv6",
                    "optional", "-s", std::to_string(toolshed::testutil::ClosedPort())},
                   {"OV_TIDEMARK_BUCKET_LISTING_INTERVAL=1s"});
    ASSERT_TRUE(backup.started());
    for (std::size_t g = 0; g < 3; ++g) {
      for (uint16_t vb : s.options.vbuckets) ASSERT_FALSE(sc::StageGeneration(stager, s, vb, g));
      for (uint16_t vb : s.options.vbuckets) {
        const std::string staged = stager.GenerationPath(sc::At(s, vb), s.generations.at(vb)[g].id);
        ASSERT_TRUE(Eventually([&] { return !fs::exists(staged); }, kProgramLimit)) << backup.Stdout();
      }
    }
    // The last generation's record is written before the generation goes from the staging tree.
    for (uint16_t vb : s.options.vbuckets) {
      const std::string record = fmt::format("{}/{}/{}/{}/{}/metadata.json", location, s.options.bucket.String(), vb,
                                             s.vb_uuids.at(vb), testutil::SimNodeUUID(sim.port()));
      ASSERT_TRUE(Eventually([&] { return testutil::ReadFile(record).find("\"id\":3") != std::string::npos; },
                             kProgramLimit))
          << record;
    }
    EXPECT_FALSE(backup.Exited()) << backup.Stderr();
  }

  // The target cluster as the traditional restore left it: the bucket and the base's documents.
  void ResetTarget(const sc::Scenario& s) {
    target_.Reset();
    target_.Control("POST", "/_sim/buckets/add", {{"name", s.options.bucket.name}, {"numVBuckets", 1024}});
    target_.Control("POST", "/_sim/kv/set", {{"users", {{"admin", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    const json loaded = target_.Control("POST", "/_sim/kv/documents", sc::BaseDocuments(s));
    ASSERT_EQ(loaded.value("loaded", -1), static_cast<int>(sc::BaseDocuments(s).size())) << loaded.dump();
  }

  // Three writers unless TW_RESTORE_THREADS asks for another count.
  static std::string Threads() {
    const char* threads = std::getenv("TW_RESTORE_THREADS");
    return threads && *threads ? threads : "3";
  }

  std::unique_ptr<Program> StartRestore(const Prepared& p, uint64_t target_cas, std::vector<std::string> extra = {},
                                        const std::string& location = "", std::vector<std::string> env = {}) {
    std::vector<std::string> args{"restore", "-a", p.archive, "-r", "repo", "-c", target_.Base(), "-u", "admin",
                                  "-p", "pw", "-l", location.empty() ? p.location : location, "-T",
                                  sc::TimeText(target_cas), "-d", tmp_, "-t", Threads()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(dir_.path(), args, std::move(env));
  }

  // The simulator's documents of the bucket, by collection name and key; CAS left out unless asked.
  Holdings Dump(const std::string& bucket, bool with_cas = true) const {
    std::map<uint32_t, std::string> names;
    const json manifest = target_.Control("GET", "/pools/default/buckets/" + bucket + "/scopes");
    for (const json& scope : manifest.value("scopes", json::array()))
      for (const json& c : scope.value("collections", json::array()))
        names[static_cast<uint32_t>(std::stoul(c.value("uid", "0"), nullptr, 16))] =
            c.value("name", "") == "_default" ? "_default" : c.value("name", "");
    Holdings out;
    for (const json& d : target_.Control("GET", "/_sim/kv/documents")) {
      if (d["bucket"] != bucket) continue;
      const auto cid = d["collection"].get<uint32_t>();
      const std::string name = names.contains(cid) ? names[cid] : fmt::format("unknown collection {}", cid);
      std::string value;
      const std::string hex = d["value_hex"];
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        value.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      out[{name, d["key"]}] = Held{.value = value, .datatype = d["datatype"], .flags = d["flags"],
                                   .expiry = d["expiry"], .cas = with_cas ? d["cas"].get<uint64_t>() : 0,
                                   .revno = d["revno"], .deleted = d["deleted"]};
    }
    return out;
  }

  // The plans of the runs so far, one per working directory, parsed whole; nullopt for a run that
  // wrote none.
  std::vector<std::optional<json>> Plans() const {
    std::vector<std::optional<json>> plans;
    if (!fs::exists(tmp_)) return plans;
    for (const auto& run : fs::directory_iterator(tmp_)) {
      if (run.path().filename().string().rfind("restore-", 0) != 0) continue;
      std::optional<json> plan;
      for (const auto& base : fs::directory_iterator(run.path())) {
        const std::string path = base.path().string() + "/plan.json";
        if (!fs::exists(path)) continue;
        const std::string text = testutil::ReadFile(path);
        EXPECT_TRUE(text.ends_with("}\n")) << path;
        plan = json::parse(text, nullptr, false);
        EXPECT_FALSE(plan->is_discarded()) << path << ": " << text;
      }
      plans.push_back(plan);
    }
    return plans;
  }

  struct Shared {
    sw::ScratchStager stager;
    std::map<int, Prepared> prepared;
  };
  static Shared* shared_;

  toolshed::testutil::ClusterSim target_{toolshed::testutil::ClusterSimOptions{.args = {"--kv"}}};
  testutil::TempDir dir_;
  const std::string tmp_ = dir_.Path("tmp");
};
RestoreEndToEndTest::Shared* RestoreEndToEndTest::shared_ = nullptr;

// Every "complete" of the plan is true, the transfer's own among them.
bool CompletePlan(const json& node) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items())
      if ((key == "complete" && value != true) || !CompletePlan(value)) return false;
  } else if (node.is_array()) {
    for (const json& item : node)
      if (!CompletePlan(item)) return false;
  }
  return true;
}

TEST_F(RestoreEndToEndTest, RestoresExactlyTheDocumentsLiveAtTheTarget) {
  const Prepared& p = Prepare(12);
  const sc::Scenario& s = p.scenario;
  struct Case {
    std::string name;
    uint64_t target;
    bool force_updates;
  };
  for (const Case& c : std::vector<Case>{
           {"before the collection appears", s.TargetBeforeOrders(), false},
           {"after the history's end", s.TargetAfterEnd(), false},
           {"after the end, forced", s.TargetAfterEnd(), true},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ResetTarget(s));
    fs::remove_all(tmp_);
    auto restore = StartRestore(p, c.target, c.force_updates ? std::vector<std::string>{"--force-updates"}
                                                             : std::vector<std::string>{});
    ASSERT_EQ(restore->Wait(std::chrono::seconds(120)), 0) << restore->Stdout() << restore->Stderr();
    EXPECT_EQ(restore->Stderr(), "");
    // The bar, a line feed, the report and a line feed.
    EXPECT_THAT(restore->Stdout(), HasSubstr("Restoring continuous backup 'Continuous'\n"));
    EXPECT_THAT(restore->Stdout(), HasSubstr("] 100.00%\n\n| Transfer\n"));
    EXPECT_THAT(restore->Stdout(), EndsWith(" |\n"));
    // A forced write takes the simulator's CAS, which is then not compared.
    EXPECT_EQ(Dump(s.options.bucket.name, !c.force_updates), Expected(s, c.target, !c.force_updates));

    const std::vector<std::optional<json>> plans = Plans();
    ASSERT_EQ(plans.size(), 1u);
    ASSERT_TRUE(plans[0]);
    EXPECT_TRUE(CompletePlan(*plans[0])) << plans[0]->dump();
    EXPECT_EQ((*plans[0])["transfer_complete"]["complete"], true) << plans[0]->dump();
  }
}

TEST_F(RestoreEndToEndTest, RefusalsEndWithStatusOneAndTheErrorLine) {
  const Prepared& p = Prepare(12);
  const sc::Scenario& s = p.scenario;

  // A location bucket that the base backup lacks.
  const std::string location = dir_.Path("location");
  fs::create_directories(location);
  fs::copy(p.location + "/" + s.options.bucket.String(), location + "/" + s.options.bucket.String(),
           fs::copy_options::recursive);
  fs::copy(p.location + "/" + s.options.bucket.String(),
           location + "/" + value::BucketUUID{"stranger", std::string(32, 'c')}.String(), fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(ResetTarget(s));
  auto lacking = StartRestore(p, s.TargetAfterEnd(), {}, location);
  EXPECT_EQ(lacking->Wait(std::chrono::seconds(120)), 1);
  EXPECT_THAT(lacking->Stdout(), HasSubstr("\nError: could not create transferables: "));
  EXPECT_THAT(lacking->Stdout(), HasSubstr("stranger"));
  EXPECT_EQ(lacking->Stderr(), "");

  // A target that refuses every write.
  ASSERT_NO_FATAL_FAILURE(ResetTarget(s));
  for (int opcode : {0xa2, 0xa8}) {  // SET_WITH_META, DEL_WITH_META
    target_.Control("POST", "/_sim/kv/fault", {{"opcode", opcode}, {"count", 100000}, {"status", 0x24}});
  }
  auto refused = StartRestore(p, s.TargetAfterEnd());
  EXPECT_EQ(refused->Wait(std::chrono::seconds(120)), 1);
  EXPECT_THAT(refused->Stdout(), HasSubstr("\nError: could not execute transferable: "));
  EXPECT_THAT(refused->Stdout(), HasSubstr(R"("error_name":"ACCESS_ERROR")"));
  EXPECT_EQ(refused->Stderr(), "");
  EXPECT_TRUE(target_.Control("GET", "/_sim/kv/writes").empty());
}

// One writer's connection fails while every other write goes unanswered: the run ends with the
// failure instead of waiting out the writes' timeout, an hour here, far beyond the wait below.
TEST_F(RestoreEndToEndTest, AFailedWriterEndsTheRunWhileOtherWritesHang) {
  const Prepared& p = Prepare(12);
  const sc::Scenario& s = p.scenario;
  ASSERT_NO_FATAL_FAILURE(ResetTarget(s));
  // Faults are taken in the order given: the first write seen closes its connection.
  target_.Control("POST", "/_sim/kv/fault", {{"opcode", 0xa2}, {"count", 1}, {"drop", "after_read"}});
  for (int opcode : {0xa2, 0xa8}) {  // SET_WITH_META, DEL_WITH_META
    target_.Control("POST", "/_sim/kv/fault", {{"opcode", opcode}, {"count", 100000}, {"no_reply", true}});
  }
  auto restore = StartRestore(p, s.TargetAfterEnd(), {}, "", {"OV_MEMCACHED_OPERATION_TIMEOUT=1h"});
  ASSERT_EQ(restore->Wait(std::chrono::seconds(120)), 1) << restore->Stdout() << restore->Stderr();
  EXPECT_THAT(restore->Stdout(), HasSubstr("\nError: could not execute transferable: "));
  EXPECT_EQ(restore->Stderr(), "");
}

// SIGKILL at random moments while the documents are written, then the same command again to the
// end. Conflict resolution keeps every repeated write from changing what a key holds.
TEST_F(RestoreEndToEndTest, KilledWhileWritingTheNextRunEndsWithTheSameDocuments) {
  const Prepared& p = Prepare(3000);
  const sc::Scenario& s = p.scenario;
  // Past the second updates' start, so a run writes all three phases' kinds of changes.
  const uint64_t target = sc::CASAt(s.last_step - s.last_step / 8) + sc::kStep / 2;
  const Holdings expected = Expected(s, target);
  const auto base = s.LiveAt(UINT64_MAX, true);
  const auto live = s.LiveAt(target);

  // Fixed so a failure can be replayed; TW_CRASH_SEED tries others.
  const char* seed_env = std::getenv("TW_CRASH_SEED");
  const uint32_t seed = seed_env ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10)) : 20261227;
  std::printf("crash test seed %u (TW_CRASH_SEED)\n", seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);

  constexpr int kTrials = 4;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    ASSERT_NO_FATAL_FAILURE(ResetTarget(s));
    fs::remove_all(tmp_);
    {
      auto restore = StartRestore(p, target);
      // Once the first documents are written, a random moment later.
      ASSERT_TRUE(Eventually([&] { return !target_.Control("GET", "/_sim/kv/writes").empty() || restore->Exited(); },
                             kProgramLimit));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
      const bool ended = restore->Exited();
      const std::size_t written = target_.Control("GET", "/_sim/kv/writes").size();
      restore.reset();  // SIGKILL and reap
      std::printf("trial %d: killed after %zu writes%s\n", trial, written, ended ? " (it had ended)" : "");
    }
    for (const std::optional<json>& plan : Plans()) {
      if (plan) {
        EXPECT_TRUE(plan->is_object());
      }
    }
    auto again = StartRestore(p, target);
    ASSERT_EQ(again->Wait(std::chrono::seconds(180)), 0) << again->Stdout() << again->Stderr();
    EXPECT_EQ(Dump(s.options.bucket.name), expected);

    // Across both runs: every accepted write is newer than what its key held and not newer than
    // its version at the target.
    std::map<std::pair<uint32_t, std::string>, std::pair<uint64_t, uint64_t>> held;  // (rev, CAS)
    for (const auto& [where, v] : base) held[where] = {v.rev, v.cas};
    int bad = 0;
    for (const json& w : target_.Control("GET", "/_sim/kv/writes")) {
      if (w["bucket"] != s.options.bucket.name) continue;
      // The sink's collection ids are the source's: "orders" was the first one the target made.
      const std::pair<uint32_t, std::string> where{w["collection"].get<uint32_t>(), w["key"].get<std::string>()};
      const std::pair<uint64_t, uint64_t> version{w["revno"].get<uint64_t>(), w["cas"].get<uint64_t>()};
      const auto at_target = live.find(where);
      const bool too_new = at_target == live.end() || version > std::pair{at_target->second.rev, at_target->second.cas};
      const bool too_old = held.contains(where) && version <= held[where];
      if ((too_new || too_old) && bad++ < 5) ADD_FAILURE() << "write " << w.dump() << (too_new ? " is newer than the target" : " is not newer than what the key held");
      held[where] = version;
    }
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
