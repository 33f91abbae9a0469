// The collection manager end to end over the core client against the simulated cluster manager:
// a collection's whole life read back from the manifest, the cluster's refusals as the
// catalogue's values, names that need escaping as the cluster received them, and a closed
// cluster that sends nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/collection_manager.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// Sets up one simulated cluster with bucket "b" and a user, connects a real client to it, and
// gives the tests the simulator's own log of the requests it received.
class CollectionManagerSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    // The bucket and the user must exist before Connect. The user is registered twice, for
    // key-value logins and for the cluster's own authentication, and both have to match the
    // options below.
    Post("/_sim/buckets/add", {{"name", "b"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
    ClusterOptions opts;
    opts.Username = "alice";
    opts.Password = "pw";
    opts.TimeoutsConfig.ManagementTimeout = 20s;
    auto c = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("b");
    // Opening the bucket goes on in the background; waiting here keeps a slow start from being
    // mistaken for a failure of the operation under test.
    base::Error err = bucket_->WaitUntilReady(60s);
    ASSERT_FALSE(err) << err.Message();
  }

  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when cluster_ may still be null. A test that
    // closes the cluster itself sets closed_, so it is not closed a second time.
    if (cluster_ && !closed_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // "METHOD path body" of the requests to the bucket's scope paths, in order.
  static std::vector<std::string> ScopeRequests() {
    std::vector<std::string> out;
    // Asks the simulator, not the client, so the paths and bodies are as they arrived. The tests
    // compare the whole list, which relies on a log without earlier scope requests for "b".
    for (const nlohmann::json& r : sim_->Send("GET", "/_sim/requests").body) {
      const std::string path = r["path"];
      if (path.starts_with("/pools/default/buckets/b/scopes"))
        out.push_back(r["method"].get<std::string>() + " " + path + " " + r["body"].get<std::string>());
    }
    return out;
  }

  // The collection of that name in the listing, or none.
  static std::optional<CollectionSpec> Listed(const std::vector<ScopeSpec>& scopes, const std::string& scope,
                                              const std::string& name) {
    // Matches the scope as well, since two scopes may each have a collection of that name. The
    // result is a copy and stays valid when the listing is replaced.
    for (const ScopeSpec& s : scopes)
      for (const CollectionSpec& c : s.Collections)
        if (s.Name == scope && c.Name == name) return c;
    return std::nullopt;
  }

  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<Bucket> bucket_;
  bool closed_ = false;
};

// Takes collections from creation to removal through both facades, checking the state after each
// stage in the listing and, at the end, every request in order.
TEST_F(CollectionManagerSimTest, ACollectionsLife) {
  CollectionManagerV2 mgr = bucket_->CollectionsV2();
  ASSERT_FALSE(mgr.CreateScope("s"));
  const CreateCollectionSettings created{.MaxExpiry = 90s, .History = CollectionHistorySettings{true}};
  base::Error err = mgr.CreateCollection("s", "c", &created);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(mgr.CreateCollection("s", "plain"));

  base::Result<std::vector<ScopeSpec>> scopes = mgr.GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  EXPECT_EQ(Listed(*scopes, "s", "c"), (CollectionSpec{"c", "s", 90s, CollectionHistorySettings{true}}));
  // The cluster reports history off for a collection created without it.
  EXPECT_EQ(Listed(*scopes, "s", "plain"), (CollectionSpec{"plain", "s", {}, CollectionHistorySettings{false}}));

  // "Never expire" and history off; then an update that changes nothing.
  ASSERT_FALSE(mgr.UpdateCollection("s", "c", {.MaxExpiry = -1s, .History = CollectionHistorySettings{false}}));
  // Sent as a PATCH with an empty body; the listing after it must still show the -1 s and the
  // disabled history of the update before.
  ASSERT_FALSE(mgr.UpdateCollection("s", "c", {}));
  scopes = mgr.GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  EXPECT_EQ(Listed(*scopes, "s", "c"), (CollectionSpec{"c", "s", -1s, CollectionHistorySettings{false}}));

  // The older facade, through the same calls.
  CollectionManager older = bucket_->Collections();
  // The spec is filled by position, name first and scope second, the reverse of the V2 argument
  // order.
  ASSERT_FALSE(older.CreateCollection({"old", "s", 5s, std::nullopt}));
  ASSERT_FALSE(older.UpdateCollection({"old", "s", 7s, std::nullopt}));
  scopes = older.GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  EXPECT_EQ(Listed(*scopes, "s", "old")->MaxExpiry, base::Duration(7s));
  // The 99 s and the history setting do not match the stored collection, yet the drop succeeds,
  // and its DELETE below has no body.
  ASSERT_FALSE(older.DropCollection({"old", "s", 99s, CollectionHistorySettings{true}}));

  ASSERT_FALSE(mgr.DropCollection("s", "c"));
  // "plain" was never dropped; it goes with its scope, so only "_default" is left in the listing.
  ASSERT_FALSE(mgr.DropScope("s"));
  scopes = mgr.GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ(scopes->at(0).Name, "_default");

  const std::string p = "/pools/default/buckets/b/scopes";
  // Form fields come in alphabetical order, and a setting that was not given is left out: "plain"
  // sends its name alone. An entry with an empty body ends in the space that ScopeRequests puts
  // before the body.
  const std::vector<std::string> want = {
      "POST " + p + " name=s",
      "POST " + p + "/s/collections history=true&maxTTL=90&name=c",
      "POST " + p + "/s/collections name=plain",
      "GET " + p + " ",
      "PATCH " + p + "/s/collections/c history=false&maxTTL=-1",
      "PATCH " + p + "/s/collections/c ",
      "GET " + p + " ",
      "POST " + p + "/s/collections maxTTL=5&name=old",
      "PATCH " + p + "/s/collections/old maxTTL=7",
      "GET " + p + " ",
      "DELETE " + p + "/s/collections/old ",
      "DELETE " + p + "/s/collections/c ",
      "DELETE " + p + "/s ",
      "GET " + p + " ",
  };
  EXPECT_EQ(ScopeRequests(), want);
}

TEST_F(CollectionManagerSimTest, RefusalsAsTheCatalogue) {
  CollectionManagerV2 mgr = bucket_->CollectionsV2();
  ASSERT_FALSE(mgr.CreateScope("s"));
  ASSERT_FALSE(mgr.CreateCollection("s", "c"));
  struct Case {
    const char* what;
    base::Error err;
    base::Error is;
  };
  // The calls run in the order written and none changes the cluster. Creating in the missing scope
  // "t" has to report the scope, not the collection.
  const Case cases[] = {
      {"scope exists", mgr.CreateScope("s"), ErrScopeExists},
      {"collection exists", mgr.CreateCollection("s", "c"), ErrCollectionExists},
      {"no scope to drop", mgr.DropScope("t"), ErrScopeNotFound},
      {"no scope to create in", mgr.CreateCollection("t", "c"), ErrScopeNotFound},
      {"no collection to update", mgr.UpdateCollection("s", "d", {1s, std::nullopt}), ErrCollectionNotFound},
      {"no collection to drop", mgr.DropCollection("s", "d"), ErrCollectionNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(base::Is(c.err, c.is)) << c.err.Message();
    // Over REST the record is an HTTPError that keeps the body of the reply, so its text must
    // contain the cluster's "errors" object.
    const HTTPError* rec = base::As<HTTPError>(c.err);
    ASSERT_NE(rec, nullptr) << c.err.Message();
    EXPECT_NE(rec->ErrorText.find("\"errors\""), std::string::npos) << rec->ErrorText;
  }
}

// The same name is escaped in two ways: in a form body a space becomes "+", in a path "%20". The
// slash must become "%2F" in the path, or "a b/c" would split into two segments, and a bare "?"
// would start the query.
TEST_F(CollectionManagerSimTest, NamesThatNeedEscaping) {
  CollectionManagerV2 mgr = bucket_->CollectionsV2();
  ASSERT_FALSE(mgr.CreateScope("a b/c"));
  ASSERT_FALSE(mgr.CreateCollection("a b/c", "x?y"));
  ASSERT_FALSE(mgr.UpdateCollection("a b/c", "x?y", {2s, std::nullopt}));
  base::Result<std::vector<ScopeSpec>> scopes = mgr.GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  // The listing is searched by the plain names, so the cluster has decoded both forms to the same
  // scope and collection.
  EXPECT_EQ(Listed(*scopes, "a b/c", "x?y")->MaxExpiry, base::Duration(2s));
  ASSERT_FALSE(mgr.DropCollection("a b/c", "x?y"));
  ASSERT_FALSE(mgr.DropScope("a b/c"));
  const std::string p = "/pools/default/buckets/b/scopes";
  EXPECT_EQ(ScopeRequests(), (std::vector<std::string>{
                                 "POST " + p + " name=a+b%2Fc",
                                 "POST " + p + "/a%20b%2Fc/collections name=x%3Fy",
                                 "PATCH " + p + "/a%20b%2Fc/collections/x%3Fy maxTTL=2",
                                 "GET " + p + " ",
                                 "DELETE " + p + "/a%20b%2Fc/collections/x%3Fy ",
                                 "DELETE " + p + "/a%20b%2Fc ",
                             }));
}

TEST_F(CollectionManagerSimTest, AfterCloseEveryOperationIsShutDown) {
  // Taken before the close on purpose: the manager asks for its provider on each call, so it has
  // to notice a close that came later.
  CollectionManagerV2 mgr = bucket_->CollectionsV2();
  ASSERT_FALSE(cluster_->Close());
  closed_ = true;
  // Only the manager's own paths count: a poll the client had on the wire before the close can
  // still reach the simulator after it.
  const std::vector<std::string> before = ScopeRequests();
  // CreateCollection with two empty names is among them to fix the order of checks: the provider
  // is asked for first, so the answer is ErrShutdown and not an invalid argument.
  for (base::Error err : {mgr.GetAllScopes().error(), mgr.CreateScope("s"), mgr.DropScope("s"),
                          mgr.CreateCollection("", ""), mgr.UpdateCollection("s", "c", {}),
                          mgr.DropCollection("s", "c")})
    EXPECT_TRUE(base::Is(err, ErrShutdown)) << err.Message();
  EXPECT_EQ(ScopeRequests(), before);
}

}  // namespace
}  // namespace plover
