// The search index manager end to end over the core client against the simulated search service:
// an index's whole life at cluster and scope level with names that need escaping, the upsert's
// header as received, an existing name refused, and the scoped-index capability as the cluster
// configurations report it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/errors.h"
#include "plover/search_index_manager.h"
#include "plover/sim_connect_test_util.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the simulator through its "/_sim" paths and connects as the user that SetUp creates. A
// test calls connect first, with the capabilities it wants reported.
class SearchIndexSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // posts would go to a simulator that may not be running.
    if (HasFatalFailure()) return;
    // The space makes the bucket's name need escaping in a scoped path, "b%20k".
    Post("/_sim/buckets/add", {{"name", "b k"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
  }

  std::unique_ptr<Cluster> connect(const std::vector<std::string>& capabilities) {
    // Set before connecting, so that the cluster never sees a configuration without them.
    Post("/_sim/search/set", {{"capabilities", capabilities}});
    std::unique_ptr<Cluster> cluster = testutil::connectWithPassword(KvPort(), "alice", "pw");
    if (!cluster) return nullptr;
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeSearch}};
    base::Error err = cluster->WaitUntilReady(60s, &wait);
    // An ASSERT would not compile here, since it needs a function returning void.
    EXPECT_FALSE(err) << err.Message();
    return cluster;
  }

  // The index requests the service received.
  static std::vector<json> IndexRequests() {
    std::vector<json> out;
    for (const json& r : sim_->Send("GET", "/_sim/search/requests").body)
      if (r.contains("op")) out.push_back(r);
    return out;
  }

  // Takes either facade as M and leads one index from creation to its drop. prefix is the expected
  // path up to the index name; bucket and scope are null at cluster level.
  template <class M>
  void ALife(const M& m, const std::string& prefix, const json& bucket, const json& scope) {
    // Left unescaped, the slash would split the name into two path segments.
    const std::string name = "a/b c";
    const std::string path = prefix + "/a%2Fb%20c";
    SearchIndex def{.Name = name, .Type = "fulltext-index",
                    .Params = JsonObjectMap{{"n", json::parse("12345678901234567890")}}};
    ASSERT_FALSE(m.UpsertIndex(def));
    // def still has no UUID, so this asks for a second creation, not a replacement.
    base::Error exists = m.UpsertIndex(def);
    EXPECT_TRUE(base::Is(exists, ErrIndexExists)) << exists.Message();

    base::Result<SearchIndex> got = m.GetIndex(name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->UUID.empty());
    EXPECT_EQ(got->Params->at("n").dump(), "12345678901234567890");
    got->Type = "fulltext-index2";
    ASSERT_FALSE(m.UpsertIndex(*got));  // with its uuid: a replacement

    base::Result<std::vector<SearchIndex>> all = m.GetAllIndexes();
    ASSERT_TRUE(all) << all.error().Message();
    // Still one index: the replacement took the old definition's place.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].Type, "fulltext-index2");

    Post("/_sim/search/count", {{"bucket", bucket}, {"scope", scope}, {"index", name}, {"count", 7}});
    EXPECT_EQ(*m.GetIndexedDocumentsCount(name), 7u);
    base::Result<std::vector<json>> words = m.AnalyzeDocument(name, {{"text", "Two Words"}});
    ASSERT_TRUE(words) << words.error().Message();
    EXPECT_EQ(words->size(), 2u);

    // Each switch is thrown and put back except the freeze, which is left standing, hence
    // "runningallowedfrozen" below.
    ASSERT_FALSE(m.PauseIngest(name));
    ASSERT_FALSE(m.ResumeIngest(name));
    ASSERT_FALSE(m.DisallowQuerying(name));
    ASSERT_FALSE(m.AllowQuerying(name));
    ASSERT_FALSE(m.FreezePlan(name));
    json kept = sim_->Send("GET", "/_sim/search/indexes").body;
    // Without this flag the loop would pass if no entry matched at all.
    bool seen = false;
    for (const json& k : kept)
      if (k["index"] == name && k["bucket"] == bucket) {
        seen = true;
        EXPECT_EQ(k["ingest"].get<std::string>() + k["query"].get<std::string>() + k["plan"].get<std::string>(),
                  "runningallowedfrozen");
      }
    EXPECT_TRUE(seen);
    ASSERT_FALSE(m.UnfreezePlan(name));
    ASSERT_FALSE(m.DropIndex(name));
    base::Result<SearchIndex> gone = m.GetIndex(name);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(base::Is(gone.error(), ErrIndexNotFound)) << gone.error().Message();

    for (const json& r : IndexRequests()) {
      // The requests of the other level are skipped: "/api/index" does not begin a path under
      // "/api/bucket".
      if (!r["path"].get<std::string>().starts_with(prefix)) continue;
      const bool upsert = r["method"] == "PUT";
      // Accepts either spelling of the header's name. A PUT must carry no-cache, and the other
      // requests must not have the header.
      EXPECT_EQ(r["headers"].value("Cache-Control", r["headers"].value("cache-control", "")),
                upsert ? "no-cache" : "")
          << r.dump();
      // A list request names no index, so its path stops at the prefix.
      if (r["op"] != "list") {
        EXPECT_TRUE(r["path"].get<std::string>().starts_with(path)) << r.dump();
      }
    }
  }
};

TEST_F(SearchIndexSimTest, AnIndexLifeAtBothLevels) {
  auto cluster = connect({"vectorSearch", "scopedSearchIndex"});
  ASSERT_NE(cluster, nullptr);
  ALife(cluster->SearchIndexes(), "/api/index", nullptr, nullptr);
  // Can reuse the index name, as the run before it dropped its own index. The slash in "s/1" must
  // arrive as %2F.
  ALife(cluster->Bucket("b k")->Scope("s/1").SearchIndexes(), "/api/bucket/b%20k/scope/s%2F1/index", "b k", "s/1");
}

// Leaves "scopedSearchIndex" out of the reported capabilities.
TEST_F(SearchIndexSimTest, ScopedIndexesRefusedOnlyWhenReportedUnsupported) {
  auto cluster = connect({"vectorSearch"});
  ASSERT_NE(cluster, nullptr);
  base::Result<std::vector<SearchIndex>> scoped = cluster->Bucket("b k")->Scope("s").SearchIndexes().GetAllIndexes();
  ASSERT_FALSE(scoped);
  EXPECT_TRUE(base::Is(scoped.error(), ErrFeatureNotAvailable)) << scoped.error().Message();
  // The refusal happened on the client's side, before anything was sent. The cluster-level list
  // that follows still works and is the only request logged.
  EXPECT_TRUE(IndexRequests().empty());
  EXPECT_TRUE(cluster->SearchIndexes().GetAllIndexes());
  EXPECT_EQ(IndexRequests().size(), 1u);
  EXPECT_FALSE(cluster->Close());
}

}  // namespace
}  // namespace plover
