// The query index manager over the core client, against the simulated cluster's query service:
// the statements and request bodies as received, the ignore flags over the service's index errors,
// the listings, the build, the watch on a stepped clock, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/providers_core.h"
#include "plover/query_index_manager.h"
#include "plover/query_index_provider_core.h"
#include "plover/retry.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The expected statements are compared character for character, blanks included. The suffix starts
// with its own blank, so the row for the default collection, whose condition ends in one too,
// expects two blanks before AND.
constexpr char kListingPrefix[] = "SELECT `idx`.* FROM system:indexes AS idx WHERE ";
constexpr char kListingSuffix[] = " AND `using` = \"gsi\" ORDER BY is_primary DESC, name ASC";
// Serves both as the expected text of a bucket listing and as the key under which its replies are
// scripted. The second half of the condition takes in rows without a bucket_id, whose keyspace_id
// is then the bucket name.
constexpr char kBucketListing[] =
    "SELECT `idx`.* FROM system:indexes AS idx WHERE (bucket_id = $bucketName OR (bucket_id IS MISSING AND "
    "keyspace_id = $bucketName)) AND `using` = \"gsi\" ORDER BY is_primary DESC, name ASC";

// Time that moves only when the watch sleeps; every pause is kept.
class steppedWatchClock final : public queryWatchClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns at once after moving the time to t, and does not look at the context. With this clock
  // a cancelled context would not cut a pause short, so ACancelledContextEndsTheWatchsPause leaves
  // the provider's own clock in place.
  void sleepUntil(const base::Context&, time_point t) const override {
    std::lock_guard lock(mu_);
    pauses_.push_back(std::chrono::duration_cast<base::Duration>(t - now_));
    now_ = t;
  }
  std::vector<base::Duration> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;  // guards now_ and pauses_
  // The overridden methods are const, so the state they change has to be mutable. The time starts
  // from the present on the clock that contexts use, so deadlines reckoned from it lie in the real
  // future.
  mutable time_point now_ = base::Context::Clock::now();
  mutable std::vector<base::Duration> pauses_;
};

class QueryIndexManagerSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the setup would go on without a working simulator.
    if (HasFatalFailure()) return;
    // The same user and password are given to the key-value side and to the cluster before
    // connecting, because the client logs in with them.
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
    ClusterOptions opts;
    opts.Username = "alice";
    opts.Password = "pw";
    // The two timeouts are far apart so that the timeout in a request body tells which one was
    // used: anything above 3s cannot have come from the management timeout.
    opts.TimeoutsConfig.QueryTimeout = 40s;  // not the statements' timeout
    opts.TimeoutsConfig.ManagementTimeout = 3s;
    auto c = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeQuery}};
    // Waiting for the query service here keeps its start-up out of the tests, where a statement
    // has only the 3s management timeout.
    base::Error err = cluster_->WaitUntilReady(60s, &wait);
    ASSERT_FALSE(err) << err.Message();
    mgr_ = std::make_unique<QueryIndexManager>(cluster_->QueryIndexes());
    // Has to come last, so that requests logged while the cluster was connecting are not counted
    // as the test's own.
    Mark();
  }

  void TearDown() override {
    // cluster_ is still null if SetUp failed before the connection was made, and TearDown runs
    // even then.
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // Replies are found by the exact statement text. With keep they go on being served after their
  // first use, which tests that repeat a statement need. A statement without a script succeeds
  // with no rows.
  static void Script(const std::string& statement, const json& replies, bool keep = false) {
    Post("/_sim/query/script", {{"statement", statement}, {"keep", keep}, {"replies", replies}});
  }

  // The query service's requests since the last Mark, each body parsed. (A reset of the
  // simulator would also cut the cluster's connections.)
  std::vector<json> Bodies() const {
    std::vector<json> out;
    const json all = sim_->Send("GET", "/_sim/query/requests").body;
    for (std::size_t i = mark_; i < all.size(); ++i)
      if (all[i]["service"] == "query") out.push_back(json::parse(all[i]["body"].get<std::string>()));
    return out;
  }
  // Counts every logged request, not only those of the query service, to match the way Bodies
  // indexes the same log.
  void Mark() { mark_ = sim_->Send("GET", "/_sim/query/requests").body.size(); }

  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    // A body without a statement is kept as an empty string, so the number of statements stays
    // equal to the number of requests.
    for (const json& b : Bodies()) out.push_back(b.value("statement", ""));
    return out;
  }

  // The provider itself, to step the watch's clock.
  std::shared_ptr<queryProviderCore> Provider() {
    auto p = cluster_->connectionMgr->getQueryIndexProvider();
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::dynamic_pointer_cast<queryProviderCore>(*p) : nullptr;
  }

  // The row of an index at bucket level: it has no bucket_id or scope_id, and keyspace_id names
  // the bucket itself. It matches the second half of the condition in kBucketListing.
  static json Index(const std::string& name, const std::string& state) {
    return {{"name", name}, {"state", state}, {"using", "gsi"}, {"keyspace_id", "b"}, {"namespace_id", "default"}};
  }

  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<QueryIndexManager> mgr_;
  std::size_t mark_ = 0;
};

// Drops the value and keeps the error, so that calls returning a Result fit the same table as
// calls returning an Error.
template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error{} : r.error();
}

// Every statement form, with the body the service received: named parameters with "$", the
// query context, the read-only flag and the management timeout.
TEST_F(QueryIndexManagerSimTest, StatementsAsSent) {
  std::shared_ptr<Bucket> bucket = cluster_->Bucket("b");
  const CollectionQueryIndexManager inColl = bucket->Scope("s").Collection("c").QueryIndexes();
  const CollectionQueryIndexManager inDefault = bucket->DefaultCollection().QueryIndexes();
  const json bucketOnly = {{"$bucketName", "b"}};
  const json collParams = {{"$bucketName", "b"}, {"$scopeName", "s"}, {"$collectionName", "c"}};
  // The default collection's handle sends its names spelled out as "_default", not empty.
  const json defaultParams = {{"$bucketName", "b"}, {"$scopeName", "_default"}, {"$collectionName", "_default"}};
  struct Row {
    const char* name;
    std::function<base::Error()> run;
    std::string statement;
    json params;  // null: none
    std::string queryContext;
    bool readonly = false;
  };
  // Every row must cause exactly one request. The two build rows do so because their listings are
  // not scripted and come back empty, leaving nothing to build. The lambdas hold references to the
  // locals above, so the rows must not outlive this function.
  const std::vector<Row> rows = {
      {"primary, no options", [&] { return mgr_->CreatePrimaryIndex("b"); }, "CREATE PRIMARY INDEX ON `b`", nullptr, ""},
      {"primary named, deferred",
       [&] {
         CreatePrimaryQueryIndexOptions o;
         o.CustomName = "p";
         o.Deferred = true;
         // A count of -1 leaves num_replica out, so the WITH clause holds defer_build alone.
         o.NumReplicas = -1;
         return mgr_->CreatePrimaryIndex("b", &o);
       },
       "CREATE PRIMARY INDEX `p` ON `b` WITH {\"defer_build\":true}", nullptr, ""},
      {"index, both WITH items, keyspace",
       [&] {
         CreateQueryIndexOptions o;
         o.Deferred = true;
         o.NumReplicas = 2;
         o.ScopeName = "s";
         o.CollectionName = "c";
         // Each key is quoted as a whole: "b.c" becomes one name containing a dot, not a path to c
         // inside b. The order of the keys is kept.
         return mgr_->CreateIndex("b", "i", {"a", "b.c"}, &o);
       },
       "CREATE INDEX `i` ON `b`.`s`.`c` (`a`, `b.c`) WITH {\"defer_build\":true,\"num_replica\":2}", nullptr, ""},
      {"index, replicas alone",
       [&] {
         CreateQueryIndexOptions o;
         o.NumReplicas = 1;
         return mgr_->CreateIndex("b", "i", {"a"}, &o);
       },
       "CREATE INDEX `i` ON `b` (`a`) WITH {\"num_replica\":1}", nullptr, ""},
      {"collection index", [&] { return inColl.CreateIndex("i", {"a"}); }, "CREATE INDEX `i` ON `b`.`s`.`c` (`a`)",
       nullptr, "default:`b`.`s`"},
      {"drop primary", [&] { return mgr_->DropPrimaryIndex("b"); }, "DROP PRIMARY INDEX ON `b`", nullptr, ""},
      {"drop primary by name",
       [&] {
         DropPrimaryQueryIndexOptions o;
         // A primary index with a name of its own is dropped like any other index, through DROP
         // INDEX with the bucket in front, and not through DROP PRIMARY INDEX.
         o.CustomName = "p";
         return mgr_->DropPrimaryIndex("b", &o);
       },
       "DROP INDEX `b`.`p`", nullptr, ""},
      {"drop, bucket level", [&] { return mgr_->DropIndex("b", "i"); }, "DROP INDEX `b`.`i`", nullptr, ""},
      {"drop, keyspace",
       [&] {
         DropQueryIndexOptions o;
         // With a keyspace the statement changes shape: the index name comes first and the
         // keyspace follows ON, where the bucket-level form is `b`.`i`.
         o.ScopeName = "s";
         o.CollectionName = "c";
         return mgr_->DropIndex("b", "i", &o);
       },
       "DROP INDEX `i` ON `b`.`s`.`c`", nullptr, ""},
      {"drop, collection level", [&] { return inColl.DropIndex("i"); }, "DROP INDEX `i` ON `b`.`s`.`c`", nullptr,
       "default:`b`.`s`"},
      {"drop primary, collection level", [&] { return inDefault.DropPrimaryIndex(); },
       "DROP PRIMARY INDEX ON `b`.`_default`.`_default`", nullptr, "default:`b`.`_default`"},
      {"list bucket", [&] { return errorOf(mgr_->GetAllIndexes("b")); }, kBucketListing, bucketOnly, "", true},
      {"list scope only",
       [&] {
         GetAllQueryIndexesOptions o;
         // A scope alone is allowed in a listing. Rows without a bucket_id are still let in
         // through the second half of the condition, although they carry no scope.
         o.ScopeName = "s";
         return errorOf(mgr_->GetAllIndexes("b", &o));
       },
       std::string(kListingPrefix) +
           "((bucket_id = $bucketName AND scope_id = $scopeName) OR (bucket_id IS MISSING AND keyspace_id = "
           "$bucketName))" + kListingSuffix,
       {{"$bucketName", "b"}, {"$scopeName", "s"}}, "", true},
      {"list collection",
       [&] {
         GetAllQueryIndexesOptions o;
         // For a named collection the condition has no half for rows lacking a bucket_id, since
         // those belong to the bucket's default collection.
         o.ScopeName = "s";
         o.CollectionName = "c";
         return errorOf(mgr_->GetAllIndexes("b", &o));
       },
       std::string(kListingPrefix) +
           "((bucket_id = $bucketName AND scope_id = $scopeName) AND keyspace_id = $collectionName)" + kListingSuffix,
       collParams, "", true},
      {"list collection only, scope passed empty",
       [&] {
         GetAllQueryIndexesOptions o;
         // Naming "_default" brings back the half for rows without a bucket_id. The scope that was
         // not given is still sent, as an empty $scopeName, because the statement refers to it.
         o.CollectionName = "_default";
         return errorOf(mgr_->GetAllIndexes("b", &o));
       },
       std::string(kListingPrefix) +
           "(((bucket_id = $bucketName AND scope_id = $scopeName) AND keyspace_id = $collectionName) OR (bucket_id IS "
           "MISSING AND keyspace_id = $bucketName))" + kListingSuffix,
       {{"$bucketName", "b"}, {"$scopeName", ""}, {"$collectionName", "_default"}}, "", true},
      {"list in a collection", [&] { return errorOf(inColl.GetAllIndexes()); },
       std::string(kListingPrefix) + "(bucket_id=$bucketName AND scope_id=$scopeName AND keyspace_id=$collectionName)" +
           kListingSuffix,
       collParams, "default:`b`.`s`", true},
      {"list in the default collection", [&] { return errorOf(inDefault.GetAllIndexes()); },
       std::string(kListingPrefix) +
           "((bucket_id=$bucketName AND scope_id=$scopeName AND keyspace_id=$collectionName) OR (bucket_id IS MISSING "
           "and keyspace_id=$bucketName)) " + kListingSuffix,
       defaultParams, "default:`b`.`_default`", true},
      {"build listing, bucket", [&] { return errorOf(mgr_->BuildDeferredIndexes("b")); },
       "SELECT RAW name from system:indexes WHERE (keyspace_id = $bucketName AND bucket_id IS MISSING) AND state = "
       "\"deferred\"",
       bucketOnly, ""},
      {"build listing, keyspace",
       [&] {
         BuildDeferredQueryIndexOptions o;
         // Unlike the other listings, these select bare names, and neither form carries the
         // read-only flag. The bucket form above takes only rows without a bucket_id, while this
         // one filters on all three names.
         o.ScopeName = "s";
         o.CollectionName = "c";
         return errorOf(mgr_->BuildDeferredIndexes("b", &o));
       },
       "SELECT RAW name from system:indexes WHERE bucket_id = $bucketName AND scope_id = $scopeName AND keyspace_id = "
       "$collectionName AND state = \"deferred\"",
       collParams, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Moves the mark for each row, so that the count of one below covers this row's call alone.
    Mark();
    ASSERT_FALSE(row.run());
    std::vector<json> bodies = Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json& b = bodies[0];
    EXPECT_EQ(b.value("statement", ""), row.statement);
    // Collects every key that starts with "$", so a parameter that should not have been sent fails
    // the comparison just as a missing one does.
    json params = json::object();
    for (const auto& [k, v] : b.items())
      if (k.starts_with("$")) params[k] = v;
    EXPECT_EQ(params, row.params.is_null() ? json::object() : row.params);
    EXPECT_EQ(b.value("query_context", ""), row.queryContext);
    // The flag has to be absent from statements that do not set it; a readonly sent as false would
    // fail here.
    EXPECT_EQ(b.contains("readonly"), row.readonly);
    if (row.readonly) {
      EXPECT_EQ(b["readonly"], true);
    }
    EXPECT_FALSE(b.contains("prepared"));  // ad hoc
    base::Result<base::Duration> timeout = base::ParseDuration(b.value("timeout", ""));
    ASSERT_TRUE(timeout) << b.dump();
    // A range and not an exact value, because part of the timeout may already be spent by the time
    // the body is written.
    EXPECT_GT(*timeout, 0s);
    EXPECT_LE(*timeout, 3s);  // the management timeout, not the query one
  }
}

TEST_F(QueryIndexManagerSimTest, IgnoreFlagsTurnOnlyTheirOwnErrorIntoSuccess) {
  const json exists = {{{"status", 500}, {"errors", {{{"code", 4300}, {"msg", "The index i already exists."}}}}}};
  const json missing = {{{"status", 404}, {"errors", {{{"code", 12016}, {"msg", "Index Not Found - cause: x"}}}}}};
  // This reply has the general code 5000, so only its text says that the index is missing. The row
  // that uses it expects the same error as for code 12016.
  const json missingByText = {
      {{"status", 500}, {"errors", {{{"code", 5000}, {"msg", "GSI index i not found."}}}}}};
  struct Row {
    const char* name;
    json replies;
    std::string statement;  // each row's own, as scripts outlive the row
    std::function<base::Error(bool ignore)> run;
    // Points at the library's own error values, which outlive the table.
    const base::Error* want;  // without the flag
    bool ignored;             // with it
  };
  const std::vector<Row> rows = {
      {"4300 on create", exists, "CREATE INDEX `i1` ON `b` (`a`)",
       [&](bool ignore) {
         CreateQueryIndexOptions o;
         o.IgnoreIfExists = ignore;
         return mgr_->CreateIndex("b", "i1", {"a"}, &o);
       },
       &ErrIndexExists, true},
      {"12016 on create", missing, "CREATE INDEX `i2` ON `b` (`a`)",
       [&](bool ignore) {
         CreateQueryIndexOptions o;
         // IgnoreIfExists covers only the error for an existing index. A not-found error on create
         // comes through unchanged, with the flag or without.
         o.IgnoreIfExists = ignore;
         return mgr_->CreateIndex("b", "i2", {"a"}, &o);
       },
       &ErrIndexNotFound, false},
      {"12016 on drop", missing, "DROP INDEX `b`.`i3`",
       [&](bool ignore) {
         DropQueryIndexOptions o;
         o.IgnoreIfNotExists = ignore;
         return mgr_->DropIndex("b", "i3", &o);
       },
       &ErrIndexNotFound, true},
      {"5000 naming a missing index on drop primary", missingByText, "DROP PRIMARY INDEX ON `b`",
       [&](bool ignore) {
         DropPrimaryQueryIndexOptions o;
         o.IgnoreIfNotExists = ignore;
         return mgr_->DropPrimaryIndex("b", &o);
       },
       &ErrIndexNotFound, true},
      {"4300 on drop", exists, "DROP INDEX `b`.`i5`",
       [&](bool ignore) {
         DropQueryIndexOptions o;
         // The mirror case: IgnoreIfNotExists on a drop does not hide an error that says the index
         // exists.
         o.IgnoreIfNotExists = ignore;
         return mgr_->DropIndex("b", "i5", &o);
       },
       &ErrIndexExists, false},
      {"4300 on create primary", exists, "CREATE PRIMARY INDEX ON `b`",
       [&](bool ignore) {
         CreatePrimaryQueryIndexOptions o;
         o.IgnoreIfExists = ignore;
         return mgr_->CreatePrimaryIndex("b", &o);
       },
       &ErrIndexExists, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs its statement twice, without the flag and then with it, so the reply has to be
    // kept. The kept script stays in force for later rows too, which is why no two rows may share
    // a statement.
    Script(row.statement, row.replies, true);
    base::Error plain = row.run(false);
    EXPECT_TRUE(base::Is(plain, *row.want)) << plain.Message();
    base::Error flagged = row.run(true);
    if (row.ignored) {
      EXPECT_FALSE(flagged) << flagged.Message();
    } else {
      EXPECT_TRUE(base::Is(flagged, *row.want)) << flagged.Message();
    }
  }
}

TEST_F(QueryIndexManagerSimTest, ListingRowsReadBackAndABadRowFailsTheListing) {
  json primary = Index("#primary", "online");
  primary["is_primary"] = true;
  // A row inside a collection, with the optional fields filled in. is_primary is left out and must
  // read as false, and the key "unknown" must be passed over without failing the row.
  json scoped = {{"name", "i"},          {"state", "deferred"},     {"using", "gsi"},
                 {"keyspace_id", "c"},   {"namespace_id", "default"}, {"scope_id", "s"},
                 {"bucket_id", "b"},     {"index_key", {"`a`", "`b`"}}, {"condition", "(a > 1)"},
                 {"partition", "HASH(a)"}, {"unknown", 1}};
  Script(kBucketListing, {{{"results", {primary, scoped}}}});
  base::Result<std::vector<QueryIndex>> got = mgr_->GetAllIndexes("b");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  QueryIndex wantPrimary;
  wantPrimary.Name = "#primary";
  wantPrimary.IsPrimary = true;
  wantPrimary.Type = "gsi";
  wantPrimary.State = "online";
  wantPrimary.Keyspace = "b";
  wantPrimary.Namespace = "default";
  // The row has no bucket_id, so the bucket name is taken from keyspace_id, and the scope and
  // collection names stay empty.
  wantPrimary.BucketName = "b";
  EXPECT_EQ((*got)[0], wantPrimary);
  QueryIndex wantScoped;
  wantScoped.Name = "i";
  wantScoped.Type = "gsi";
  wantScoped.State = "deferred";
  wantScoped.Keyspace = "c";
  wantScoped.Namespace = "default";
  wantScoped.IndexKey = {"`a`", "`b`"};
  wantScoped.Condition = "(a > 1)";
  wantScoped.Partition = "HASH(a)";
  // With a bucket_id present, keyspace_id names the collection instead: "c" appears both as
  // Keyspace and as CollectionName.
  wantScoped.CollectionName = "c";
  wantScoped.ScopeName = "s";
  wantScoped.BucketName = "b";
  EXPECT_EQ((*got)[1], wantScoped);

  // The first row is good and the second has a number where the name should be a string. The call
  // fails as a whole rather than returning the one row it could read.
  Script(kBucketListing, {{{"results", {primary, {{"name", 7}}}}}});
  got = mgr_->GetAllIndexes("b");
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrIndexNotFound));
}

TEST_F(QueryIndexManagerSimTest, BuildListsThenBuildsWhatIsDeferred) {
  const std::string listing =
      "SELECT RAW name from system:indexes WHERE (keyspace_id = $bucketName AND bucket_id IS MISSING) AND state = "
      "\"deferred\"";
  // Nothing is scripted, so the listing comes back empty. The build then succeeds with an empty
  // result and sends no BUILD statement.
  base::Result<std::vector<std::string>> none = mgr_->BuildDeferredIndexes("b");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Statements(), std::vector<std::string>{listing});

  Mark();
  Script(listing, {{{"results", {"i1", "i 2"}}}});
  base::Result<std::vector<std::string>> two = mgr_->BuildDeferredIndexes("b");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, (std::vector<std::string>{"i1", "i 2"}));
  std::vector<json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // One statement builds all listed names, each in its own backquotes, which is what lets "i 2"
  // keep its blank.
  EXPECT_EQ(bodies[1]["statement"], "BUILD INDEX ON `b`(`i1`, `i 2`)");
  // The build changes data and has its names in the text, so it carries neither the read-only flag
  // nor the listing's parameters.
  EXPECT_FALSE(bodies[1].contains("readonly"));
  EXPECT_FALSE(bodies[1].contains("$bucketName"));

  // A listed name that would end its quotes early stops the build before it is sent.
  Mark();
  Script(listing, {{{"results", {"ok", "x`, `y"}}}});
  base::Result<std::vector<std::string>> bad = mgr_->BuildDeferredIndexes("b");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("x`, `y"), std::string::npos) << bad.error().Message();
  // Only the listing was sent: one bad name stops the whole build, so the good name "ok" is not
  // built either.
  EXPECT_EQ(Statements(), std::vector<std::string>{listing});
}

TEST_F(QueryIndexManagerSimTest, WatchPollsOnTheStepsClock) {
  std::shared_ptr<queryProviderCore> p = Provider();
  // The cast inside Provider can give null, and the lines below write to watchClock through this
  // pointer.
  ASSERT_NE(p, nullptr);
  WatchQueryIndexOptions primary;
  primary.WatchPrimary = true;

  // Online at the second poll: one pause of 550 ms, each listing given the time left.
  {
    auto clock = std::make_shared<steppedWatchClock>();
    // The clock has to be in place before the watch starts. Each block installs a fresh one, so
    // the pauses of one case do not mix with those of another.
    p->watchClock = clock;
    Script(kBucketListing,
           {{{"results", {Index("#primary", "online"), Index("i", "building")}}},
            {{"results", {Index("#primary", "online"), Index("i", "online")}}}});
    ASSERT_FALSE(p->WatchIndexes(nullptr, "b", {"i"}, 10s, primary));
    EXPECT_EQ(clock->pauses(), std::vector<base::Duration>{550ms});
    std::vector<json> bodies = Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["readonly"], true);
    EXPECT_LE(*base::ParseDuration(bodies[0].value("timeout", "")), 10s);
    // More than 9s shows that a watch's listings run on the watch's own time and are not held to
    // the 3s management timeout.
    EXPECT_GT(*base::ParseDuration(bodies[0].value("timeout", "")), 9s);
    // After one pause, 10s - 550ms = 9450ms remain, so the second listing can be given no more
    // than that.
    EXPECT_LE(*base::ParseDuration(bodies[1].value("timeout", "")), 9450ms);
  }
  // A name not listed ends the watch at the first poll, whatever the time left.
  {
    Mark();
    auto clock = std::make_shared<steppedWatchClock>();
    p->watchClock = clock;
    Script(kBucketListing, {{{"results", {Index("i", "online")}}}});
    // "i" is online but "gone" is not in the listing. The missing name ends the watch with an
    // error at once, so no pause is recorded even though an hour is left.
    base::Error err = p->WatchIndexes(nullptr, "b", {"i", "gone"}, 1h, {});
    EXPECT_TRUE(base::Is(err, ErrIndexNotFound)) << err.Message();
    EXPECT_EQ(Statements().size(), 1u);
    EXPECT_TRUE(clock->pauses().empty());
  }
  // Never online: pauses 550 ms, then 1 s capped at the deadline, then the timeout.
  {
    Mark();
    auto clock = std::make_shared<steppedWatchClock>();
    p->watchClock = clock;
    // The single reply is kept because the same listing is asked for at every poll.
    Script(kBucketListing, {{{"results", {Index("i", "deferred")}}}}, true);
    base::Error err = p->WatchIndexes(nullptr, "b", {"i"}, 2s, {});
    EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
    // The polls fall at 0, 550 and 1550 ms. The pause after the third would pass the 2s limit, so
    // it is cut to 2000 - 1550 = 450 ms. At the deadline the watch gives up without a fourth
    // listing.
    EXPECT_EQ(clock->pauses(), (std::vector<base::Duration>{550ms, 1s, 450ms}));
    EXPECT_EQ(Statements().size(), 3u);
  }
  // No time at all: nothing is listed.
  {
    Mark();
    p->watchClock = std::make_shared<steppedWatchClock>();
    // The limit is checked before the first listing, so zero time gives the timeout error without
    // a request.
    base::Error err = p->WatchIndexes(nullptr, "b", {"i"}, 0s, {});
    EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
    EXPECT_TRUE(Statements().empty());
  }
  // An empty list without the primary index lists once and succeeds.
  {
    Mark();
    p->watchClock = std::make_shared<steppedWatchClock>();
    // Over the query service even a watch with nothing to wait for makes one listing, whereas the
    // gRPC form makes no call at all.
    EXPECT_FALSE(mgr_->WatchIndexes("b", {}, 10s));
    EXPECT_EQ(Statements().size(), 1u);
  }
}

TEST_F(QueryIndexManagerSimTest, ACancelledContextEndsTheWatchsPause) {
  // Kept, so that the index is still building at any later poll and the watch cannot end by
  // itself.
  Script(kBucketListing, {{{"results", {Index("i", "building")}}}}, true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WatchQueryIndexOptions o;
  o.Context = ctx;
  // The watch below blocks this thread, so the cancelling has to come from another one. The lambda
  // refers to cancel by reference, which is sound because the thread is joined before the function
  // ends.
  std::thread canceller([&] {
    // Once the first listing arrived the watch is pausing (or about to).
    sim_->Send("POST", "/_sim/query/await", {{"requests", mark_ + 1}, {"service", "query"}, {"timeout", 60}});
    cancel();
  });
  // An hour: without the context ending the pause, the watch would poll on for its whole time.
  base::Error err = mgr_->WatchIndexes("b", {"i"}, 1h, &o);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
  // Allows for a second listing, since the cancel may arrive only after a short pause has already
  // run out.
  EXPECT_LE(Statements().size(), 2u);
}

TEST_F(QueryIndexManagerSimTest, RefusalsSendNothing) {
  const CollectionQueryIndexManager inColl = cluster_->Bucket("b")->Scope("s").Collection("c").QueryIndexes();
  // Shared by the first three refusal rows, so it also fixes the order of the checks: an empty
  // name is reported before missing keys, and missing keys before the scope without a collection.
  CreateQueryIndexOptions scopeOnly;
  scopeOnly.ScopeName = "s";
  DropQueryIndexOptions collectionOnly;
  collectionOnly.CollectionName = "c";
  GetAllQueryIndexesOptions collListing;
  // Manager calls made through a collection handle already have their scope and collection, so
  // giving either again in the options is refused.
  collListing.ScopeName = "s";
  CreateQueryIndexOptions quotedScope;
  quotedScope.ScopeName = "s`";
  quotedScope.CollectionName = "c";
  CreatePrimaryQueryIndexOptions quotedName;
  // Placed between backquotes as it stands, this name would close the quote early and the rest
  // would be read as part of the statement.
  quotedName.CustomName = "p` ON x --";
  struct Row {
    const char* name;
    std::function<base::Error()> run;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"empty index name", [&] { return mgr_->CreateIndex("b", "", {}, &scopeOnly); },
       "an invalid index name was specified"},
      {"no keys", [&] { return mgr_->CreateIndex("b", "i", {}, &scopeOnly); },
       "you must specify at least one index-key to index"},
      {"scope without collection", [&] { return mgr_->CreateIndex("b", "i", {"a"}, &scopeOnly); },
       "if scope is set then collection must be set"},
      {"collection without scope", [&] { return mgr_->DropIndex("b", "i", &collectionOnly); },
       "if collection is set then scope must be set"},
      {"collection manager with a scope", [&] { return errorOf(inColl.GetAllIndexes(&collListing)); },
       "cannot use scope or collection with collection query index manager"},
      {"backquote in a bucket name", [&] { return mgr_->DropIndex("b`", "i"); },
       "bucket name cannot contain a backquote: b`"},
      {"backquote in a scope name", [&] { return mgr_->CreateIndex("b", "i", {"a"}, &quotedScope); },
       "scope name cannot contain a backquote: s`"},
      {"backquote in a custom name", [&] { return mgr_->CreatePrimaryIndex("b", &quotedName); },
       "index name cannot contain a backquote: p` ON x --"},
      {"backquote in a key", [&] { return inColl.CreateIndex("i", {"a", "b`"}); },
       "index key cannot contain a backquote: b`"},
      {"backquote in a build's bucket", [&] { return errorOf(mgr_->BuildDeferredIndexes("b`")); },
       "bucket name cannot contain a backquote: b`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Error err = row.run();
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
    // The whole message is compared, so the wording, the common prefix and the offending name at
    // the end are all part of what callers can see.
    EXPECT_EQ(err.Message(), "invalid arguments: " + row.message);
  }
  // Checked once after the loop, as no Mark is set between the rows: it covers all the refusals
  // together.
  EXPECT_TRUE(Statements().empty());

  // Listings carry names as parameters, so a backquote there is only a name.
  GetAllQueryIndexesOptions quoted;
  quoted.ScopeName = "s`";
  EXPECT_TRUE(mgr_->GetAllIndexes("b`", &quoted));
}

}  // namespace
}  // namespace plover
