// `tidewatch backup` end to end: the program in a child process against the simulated cluster
// manager, generations staged by the storage engine's stand-in, and what lands in the backup
// location and the metrics endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/cmd/tidewatch/cmd/testutil.h"
#include "backup/internal/continuous/destinations/metadata.h"
#include "backup/internal/value/bucket.h"
#include "base/base64.h"
#include "base/json.h"
#include "standin/vorrik/writer/stager.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fs = std::filesystem;
namespace sw = standin::vorrik::writer;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testutil::Eventually;
using testutil::kProgramLimit;
using testutil::Program;
using testutil::TempDir;

constexpr char kStatsPermission[] = "cluster.admin.internal.stats!read";

class BackupEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    auto stager = sw::ScratchStager::New();
    ASSERT_TRUE(stager) << stager.error().Message();
    stager_.emplace(std::move(*stager));
    location_ = stager_->Root() + "/location";
    fs::create_directories(location_);
    transport_ = toolshed::http::util::NewHTTPTransport(std::nullopt, {});
  }

  void SetBucket(const std::string& name, const std::string& uuid, bool enabled) {
    sim_.Control("POST", "/_sim/bucketstream/set",
                 {{"name", name}, {"uuid", uuid}, {"enabled", enabled}, {"interval", 1}, {"location", location_}});
  }

  // tidewatch backup over the staging path, its statistics on 127.0.0.1:stats_port_, the
  // cluster-authentication library linked to the simulator, the buckets listed every second.
  std::unique_ptr<Program> Start() {
    stats_port_ = toolshed::testutil::ClosedPort();
    return std::make_unique<Program>(
        stager_->Root(),
        std::vector<std::string>{"backup", "-b", (**stager_).StagingPath(), "-l", sim_.ConnStr(), "--ipv4", "required",
                                 "--ipv6", "optional", "-s", std::to_string(stats_port_)},
        std::vector<std::string>{"WARDEN_REVRPC_URL=" + sim_.Base() + "/_revrpc",
                                 "OV_TIDEMARK_BUCKET_LISTING_INTERVAL=1s"});
  }

  // Documents first..last, one table per vBucket UUID, each CAS above 2^53.
  void Stage(const sw::VBucketUUID& at, uint64_t generation, uint64_t first, uint64_t last, size_t pad = 200) {
    std::vector<sw::Document> docs;
    for (uint64_t s = first; s <= last; ++s) {
      docs.push_back({.seqno = s, .key = fmt::format("key-{}", s), .cas = kCASBase + s, .datatype = 1,
                      .rev_seqno = 1, .value = fmt::format(R"({{"n":{},"pad":"{}"}})", s, std::string(pad, 'x'))});
    }
    ASSERT_FALSE((*stager_)->AppendDocuments(at, 1, docs));
    sw::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = {{.uuid = at.uuid, .seqno = 0}},
                                .scopes = {{0, "_default"}}};
    auto tables = (*stager_)->TableIDs(at);
    ASSERT_TRUE(tables);
    auto dir = (*stager_)->StageGeneration(at, generation, meta, *tables);
    ASSERT_TRUE(dir) << dir.error().Message();
  }
  // Stages a generation and waits until the program has taken it out of the staging tree.
  void StageAndWait(const sw::VBucketUUID& at, uint64_t generation, uint64_t first, uint64_t last) {
    ASSERT_NO_FATAL_FAILURE(Stage(at, generation, first, last));
    ASSERT_NO_FATAL_FAILURE(AwaitTaken(at, generation));
  }
  void AwaitTaken(const sw::VBucketUUID& at, uint64_t generation,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ASSERT_TRUE(Eventually([&] { return !fs::exists((*stager_)->GenerationPath(at, generation)); }, limit))
        << "generation " << generation << " of " << at.bucket.name << "/" << at.vbid << " still staged";
  }

  std::string NodeDir(const sw::VBucketUUID& at) const {
    return fmt::format("{}/{}/{}/{}/{}", location_, at.bucket.String(), at.vbid, at.uuid,
                       testutil::SimNodeUUID(sim_.port()));
  }
  std::optional<continuous::destinations::Metadata> Record(const sw::VBucketUUID& at) const {
    const std::string path = NodeDir(at) + "/metadata.json";
    if (!fs::exists(path)) return std::nullopt;
    continuous::destinations::Metadata m;
    if (!base::Unmarshal(testutil::ReadFile(path), m)) return std::nullopt;
    return m;
  }
  // The parts of every backed-up file, in order, must give the live table back whole.
  void ExpectPartsMakeTheTable(const sw::VBucketUUID& at) const {
    auto record = Record(at);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->files.size(), 1u);
    std::string joined;
    for (const auto& part : record->files[0].parts) {
      joined += testutil::ReadFile(fmt::format("{}/{}.{}", NodeDir(at), record->files[0].id, part.id));
    }
    const std::string table = testutil::ReadFile((*stager_)->TablePath(at, 1));
    EXPECT_EQ(joined.size(), table.size());
    EXPECT_TRUE(joined == table) << "parts differ from the staged table";
    EXPECT_EQ(record->files[0].parts.back().size, table.size());
  }

  // GET of the metrics endpoint: status and body.
  std::pair<int, std::string> Metrics(const std::string& user_password = "") const {
    toolshed::http::util::Request req{.method = "GET",
                                      .url = fmt::format("http://127.0.0.1:{}/_prometheusMetrics", stats_port_)};
    if (!user_password.empty()) req.header.emplace_back("Authorization", "Basic " + base::Base64Encode(user_password));
    auto r = transport_->RoundTrip(base::Context::Background(), req);
    if (!r) return {0, r.error().Message()};
    auto body = r->ReadAll();
    return {r->status_code, body ? *body : ""};
  }

  // The cluster manager pushes the credentials database over the program's reverse-RPC link.
  void PushCredentials() {
    sim_.Control("POST", "/_sim/authcheck/table",
                 {{"users",
                   {{{"user", "admin"}, {"domain", "local"}, {"password", "pw"}, {"permissions", {kStatsPermission}}},
                    {{"user", "viewer"}, {"domain", "local"}, {"password", "pw"}, {"permissions", json::array()}}}}});
    ASSERT_EQ(sim_.Control("POST", "/_sim/revrpc/wait", {{"links", 1}, {"timeout", 30}}).value("links", json()).size(),
              1u);
    const json db{{"Nodes", json::array()},
                  {"authCheckUrl", sim_.Base() + "/_warden/auth"},
                  {"permissionCheckUrl", sim_.Base() + "/_warden/permission"},
                  {"UuidCheckURL", sim_.Base() + "/_warden/uuid"},
                  {"UserBucketsURL", sim_.Base() + "/_warden/buckets"},
                  {"extractUserFromCertURL", sim_.Base() + "/_warden/cert"},
                  {"specialUser", "@warden"},
                  {"specialPasswords", {"sp-1"}},
                  {"AuthVersion", "a1"},
                  {"PermissionsVersion", "p1"}};
    const json answer = sim_.Control("POST", "/_sim/revrpc/call",
                                     {{"method", "AuthCacheSvc.UpdateDB"}, {"params", {db}}, {"id", 1}, {"wait", true}});
    ASSERT_EQ(answer["json"]["result"], true) << answer.dump();
  }

  static constexpr uint64_t kCASBase = (uint64_t{1} << 53) + 1000;

  toolshed::testutil::ClusterSim sim_;
  std::optional<sw::ScratchStager> stager_;
  std::string location_;
  int stats_port_ = 0;
  std::shared_ptr<toolshed::http::util::HTTPTransport> transport_;
};

TEST_F(BackupEndToEndTest, StagedGenerationsLandInTheBackupLocation) {
  const value::BucketUUID orders{"orders", "5a1b"};
  const sw::VBucketUUID vb0{orders, 0, 11111}, vb5{orders, 5, 18446744073709551557u};
  SetBucket(orders.name, orders.uuid, true);
  // Staged before the program starts: found by the bucket's first scan.
  ASSERT_NO_FATAL_FAILURE(Stage(vb0, 1, 1, 10));

  auto tw = Start();
  ASSERT_TRUE(tw->started());
  ASSERT_TRUE(Eventually([&] { return !fs::exists((*stager_)->GenerationPath(vb0, 1)); }, kProgramLimit)) << tw->Stdout();
  // A vBucket new to the location starts once its first generation has been seen, so each
  // generation is staged after the one before has been handled; the tables grow each time.
  ASSERT_NO_FATAL_FAILURE(StageAndWait(vb0, 2, 11, 40));
  ASSERT_NO_FATAL_FAILURE(StageAndWait(vb0, 3, 41, 100));
  ASSERT_NO_FATAL_FAILURE(StageAndWait(vb5, 7, 1, 5));
  ASSERT_NO_FATAL_FAILURE(StageAndWait(vb5, 8, 6, 9));
  ASSERT_NO_FATAL_FAILURE(StageAndWait(vb5, 9, 10, 20));

  for (const sw::VBucketUUID& at : {vb0, vb5}) {
    SCOPED_TRACE(at.vbid);
    ASSERT_TRUE(Eventually([&] { return Record(at).has_value(); }, kProgramLimit)) << tw->Stdout();
    ExpectPartsMakeTheTable(at);
    const auto record = Record(at);
    ASSERT_FALSE(record->generations.empty());
    EXPECT_EQ(record->generations.back().id, at.vbid == 0 ? 3u : 9u);
    // Exact above 2^53: the highest CAS staged.
    EXPECT_EQ(record->generations.back().max_cas, kCASBase + (at.vbid == 0 ? 100 : 20));
    ASSERT_EQ(record->failover_table.size(), 1u);
    EXPECT_EQ(record->failover_table[0].uuid, at.uuid);
  }

  // The statistics endpoint answers as the cluster authorises.
  ASSERT_NO_FATAL_FAILURE(PushCredentials());
  auto [status, body] = Metrics("admin:pw");
  EXPECT_EQ(status, 200) << body;
  EXPECT_THAT(body, HasSubstr("tidemark_buckets_watched 1"));
  EXPECT_THAT(body, HasSubstr(R"(tidemark_backed_up_parts{bucket="orders"})"));
  EXPECT_EQ(Metrics().first, 401);
  EXPECT_EQ(Metrics("admin:wrong").first, 401);
  EXPECT_EQ(Metrics("viewer:pw").first, 403);

  // Disabled through its stream: the bucket stops, and its staging goes with it.
  SetBucket(orders.name, orders.uuid, false);
  EXPECT_TRUE(Eventually([&] { return !fs::exists((**stager_).StagingPath() + "/" + orders.String()); }, kProgramLimit));
  EXPECT_TRUE(Eventually([&] { return Metrics("admin:pw").second.find("tidemark_buckets_watched 0") != std::string::npos; }, kProgramLimit));

  EXPECT_FALSE(tw->Exited()) << tw->Stderr();
}

TEST_F(BackupEndToEndTest, BucketsAreBackedUpSideBySideAndOnceEnabledWhileRunning) {
  const value::BucketUUID alpha{"alpha", "a1"}, beta{"beta", "b2"}, gamma{"gamma", "c3"};
  SetBucket(alpha.name, alpha.uuid, true);
  SetBucket(beta.name, beta.uuid, true);
  SetBucket(gamma.name, gamma.uuid, false);
  auto tw = Start();
  ASSERT_TRUE(tw->started());

  // The same vBucket and UUID in two buckets: nothing of one may end up in the other.
  const sw::VBucketUUID a{alpha, 3, 777}, b{beta, 3, 777}, c{gamma, 3, 777};
  ASSERT_NO_FATAL_FAILURE(Stage(a, 1, 1, 10));
  ASSERT_NO_FATAL_FAILURE(Stage(b, 1, 1, 25));
  ASSERT_NO_FATAL_FAILURE(AwaitTaken(a, 1));
  ASSERT_NO_FATAL_FAILURE(AwaitTaken(b, 1));
  // Enabled through its stream once the first listing is done. A bucket not watched has no
  // stream, so the program finds it on its next listing.
  SetBucket(gamma.name, gamma.uuid, true);
  ASSERT_NO_FATAL_FAILURE(Stage(c, 1, 1, 5));
  ASSERT_NO_FATAL_FAILURE(Stage(a, 2, 11, 30));
  ASSERT_NO_FATAL_FAILURE(Stage(b, 2, 26, 90));
  ASSERT_NO_FATAL_FAILURE(AwaitTaken(a, 2));
  ASSERT_NO_FATAL_FAILURE(AwaitTaken(b, 2));
  ASSERT_NO_FATAL_FAILURE(AwaitTaken(c, 1)) << tw->Stdout();
  ASSERT_NO_FATAL_FAILURE(StageAndWait(c, 2, 6, 40));

  const struct {
    sw::VBucketUUID at;
    uint64_t last_seqno;
  } wants[] = {{a, 30}, {b, 90}, {c, 40}};
  for (const auto& [at, last_seqno] : wants) {
    SCOPED_TRACE(at.bucket.name);
    ASSERT_TRUE(Eventually([&] { return Record(at).has_value(); }, kProgramLimit)) << tw->Stdout();
    ASSERT_NO_FATAL_FAILURE(ExpectPartsMakeTheTable(at));
    EXPECT_EQ(Record(at)->generations.back().id, 2u);
    EXPECT_EQ(Record(at)->generations.back().max_cas, kCASBase + last_seqno);
  }
  EXPECT_FALSE(tw->Exited()) << tw->Stderr();
}

// SIGKILL at random moments while generations are copied, then a restart: once the program has
// caught up, every staged generation is gone and each vBucket's parts give its table back. A kill
// can land inside a generation's removal too: the next run must finish it, not retry it for ever.
TEST_F(BackupEndToEndTest, KilledWhileCopyingItLosesNothingOnRestart) {
  const value::BucketUUID bucket{"crash", "d4"};
  SetBucket(bucket.name, bucket.uuid, true);
  const std::vector<sw::VBucketUUID> vbs{{bucket, 0, 1001}, {bucket, 1, 1002}, {bucket, 2, 1003}};
  // Fixed so a failure can be replayed; TW_CRASH_SEED tries others.
  const char* seed_env = std::getenv("TW_CRASH_SEED");
  const uint32_t seed = seed_env ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10)) : 20261222;
  std::printf("crash test seed %u (TW_CRASH_SEED)\n", seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);

  auto tw = Start();
  // Two small generations first, so that each vBucket is in the location: a vBucket not in it
  // yet starts over from whatever generation comes first after a restart.
  for (uint64_t generation : {uint64_t{1}, uint64_t{2}}) {
    for (const auto& at : vbs) ASSERT_NO_FATAL_FAILURE(Stage(at, generation, generation * 10 - 9, generation * 10));
    for (const auto& at : vbs) ASSERT_NO_FATAL_FAILURE(AwaitTaken(at, generation));
  }
  for (const auto& at : vbs) ASSERT_TRUE(Eventually([&] { return Record(at).has_value(); }, kProgramLimit)) << tw->Stdout();

  constexpr int kTrials = 8;
  constexpr uint64_t kDocs = 20000;  // about 6 MB a generation and vBucket
  uint64_t next = 21;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    const uint64_t generation = 3 + static_cast<uint64_t>(trial);
    for (const auto& at : vbs) ASSERT_NO_FATAL_FAILURE(Stage(at, generation, next, next + kDocs - 1, 256));
    next += kDocs;
    // A random moment while the copies run: a worker takes a new generation at once, and 6 MB
    // copies and goes within a few tens of milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    int staged = 0;
    for (const auto& at : vbs) staged += fs::exists((*stager_)->GenerationPath(at, generation));
    tw.reset();  // SIGKILL and reap
    std::printf("trial %d: killed with %d of %zu generations still staged\n", trial, staged, vbs.size());
    tw = Start();
    ASSERT_TRUE(tw->started());
    for (const auto& at : vbs) ASSERT_NO_FATAL_FAILURE(AwaitTaken(at, generation)) << tw->Stdout();
    for (const auto& at : vbs) {
      SCOPED_TRACE(at.vbid);
      ASSERT_TRUE(Eventually([&] {
        auto r = Record(at);
        return r && !r->generations.empty() && r->generations.back().id == generation;
      }, kProgramLimit)) << tw->Stdout();
      ASSERT_NO_FATAL_FAILURE(ExpectPartsMakeTheTable(at));
      EXPECT_EQ(Record(at)->generations.back().max_cas, kCASBase + next - 1);
    }
  }
  EXPECT_FALSE(tw->Exited()) << tw->Stderr();
}

TEST_F(BackupEndToEndTest, AFailureAfterStartUpEndsTheProgramWithStatusOne) {
  // The manager fails on a top-level directory that cannot be a bucket's.
  SetBucket("b", "u1", true);
  auto tw = Start();
  // The manager handles events once it watches the staging path.
  ASSERT_TRUE(Eventually([&] { return tw->Stdout().find("msg=\"got continuous backup event\"") != std::string::npos; }, kProgramLimit));
  fs::create_directory((**stager_).StagingPath() + "/nohyphen");
  EXPECT_EQ(tw->Wait(), 1);
  EXPECT_THAT(tw->Stderr(), EndsWith("\nError: manager failed: could not handle fs event: could not parse bucket "
                                     "UUID: there must be one '-' in bucket\n"));
  EXPECT_THAT(tw->Stdout(), HasSubstr("level=ERROR msg=\"manager failed\""));
  EXPECT_THAT(tw->Stdout(), HasSubstr("level=ERROR msg=\"bucket watcher failed\" err=\"context canceled\""));

  // The watcher fails on a bucket list it cannot read.
  sim_.Script("/pools/default/buckets", {{{"status", 200}, {"body", "{not a list"}}});
  auto again = Start();
  EXPECT_EQ(again->Wait(), 1);
  EXPECT_THAT(again->Stderr(), EndsWith("\nError: bucket watcher failed: could not list buckets: could not list "
                                        "buckets: failed to unmarshal response: invalid character 'n' looking for "
                                        "beginning of object key string\n"));
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
