/*
 * Runs the cluster client against a simulated two-node cluster and checks its results, error
 * texts, log lines and the requests that reached the cluster. A test first shapes the simulator
 * with versions, buckets or scripted replies and then connects, because connecting already reads
 * the cluster's versions and vBucket counts. The simulator is shared by the whole suite and the
 * log by all cases of one test. Table tests therefore reset the simulator for each case, and tests
 * that change credentials or alternate addresses put them back.
 */
#include "backup/internal/orvelle/rest/client.h"

#include <functional>

#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/orvelle/rest/fixture_test.h"
#include "base/url.h"
#include "toolshed/orvelle/rest/errors.h"

namespace backup::orvelle::rest {
namespace {

namespace trest = toolshed::orvelle::rest;

// Finds the text at any position and does not tell how often it occurs, so a line logged by an
// earlier case of the same test still matches.
bool Has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// A bucket of the simulated cluster with n vBuckets.
json BucketDoc(const std::string& name, int vbuckets) { return {{"name", name}, {"numVBuckets", vbuckets}}; }

// Sets only the name and the quota, in MiB (204800 prints as 200.00GiB in the quota errors); the
// other fields keep their defaults unless a test fills them in.
value::BucketSettings Settings(std::string name, int64_t ram_quota) {
  value::BucketSettings s;
  s.name = std::move(name);
  s.ram_quota = ram_quota;
  return s;
}

using ClientTest = SimTest;

// Connects once per case and checks the values that the client gathered while connecting.
TEST_F(ClientTest, ClusterInformation) {
  struct Case {
    std::string name;
    json versions;
    // With no entry the cluster has no buckets, for which a maximum of 0 and a uniform count are
    // expected.
    std::vector<int> vbuckets;  // one bucket per entry
    std::string min_version;
    bool mixed;
    uint16_t max_vbuckets;
    bool uniform;
  };
  // The second case tells version order from text order: as text "10.0.0" sorts before "9.0.0", so
  // a text comparison would report 10.0.0 as the lowest. In the third case 1024 and 128 differ,
  // which gives the larger as the maximum and makes the count not uniform.
  const std::vector<Case> cases = {
      {"builds and editions dropped", {"7.6.2-3721-enterprise", "8.0.0-1100-enterprise"}, {}, "7.6.2", true, 0, true},
      {"version order, not text order", {"10.0.0", "9.0.0"}, {1024, 1024}, "9.0.0", true, 1024, true},
      {"one version", {"7.6.0-1000-enterprise"}, {1024, 128}, "7.6.0", false, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Buckets of the previous case would otherwise count towards this case's maximum.
    sim_->Reset();
    Versions(c.versions);
    for (std::size_t i = 0; i < c.vbuckets.size(); ++i) AddBucket(BucketDoc("b" + std::to_string(i), c.vbuckets[i]));
    std::unique_ptr<Client> client = Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ClusterVersion().min_version.String(), c.min_version);
    EXPECT_EQ(client->ClusterVersion().mixed, c.mixed);
    EXPECT_EQ(client->MaxVBuckets(), c.max_vbuckets);
    EXPECT_EQ(client->UniformVBuckets(), c.uniform);
    // The log is kept from case to case, so the case that logs this warning has to come last; a
    // uniform case after it would still find the text.
    EXPECT_EQ(Has(Log(), "Not all buckets have the same number of vBuckets"), !c.uniform);
    EXPECT_EQ(client->ClusterUUID(), "5f3c1e2a9b8d4c7e");
  }
  // This line comes from the first case (lowest version 7.6.2, mixed, no buckets) and is found
  // after the loop because nothing clears the log in between.
  EXPECT_TRUE(Has(Log(), "(REST) Successfully connected to cluster | "
                         R"({"enterprise":true,"uuid":"5f3c1e2a9b8d4c7e","developer_preview":false,)"
                         R"("version":{"min_version":"7.6.2","is_mixed_cluster":true},"max_vbuckets":0,)"
                         R"("uniform_vbuckets":true})"))
      << Log();
}

// Each case breaks one stage of connecting: the login, the version lookup, the bucket list or the
// final validation. The prefixes in the expected texts show how far the client got.
TEST_F(ClientTest, ConnectFailures) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;  // the error text, or its beginning when it ends in "..."
    // The default is an empty error, which tests as false and skips the identity check for cases
    // that only fix the text.
    base::Error sentinel{};
  };
  const std::vector<Case> cases = {
      {"a bucket beyond the vBucket limit", [&] { AddBucket(BucketDoc("big", 2048)); },
       "could not validate client: cluster contains buckets with an unsupported number of vBuckets (>1024)",
       ErrUnsupportedNumberOfVBuckets},
      {"wrong password",
       [&] { sim_->Cluster({{"auth", {"admin", "other"}}}); },
       "failed to bootstrap client: failed to connect to any host(s) from the connection string, check username and "
       "password (CLI user reminder – if the password includes special characters, the password should be enclosed "
       "in quotes to prevent issues due to interaction with the shell). If using with a Orvelle Corvane database, the "
       "database may be off or hibernated"},
      {"no nodes", [&] { sim_->Script("/pools/default", {{{"status", 200}, {"body", R"({"nodes":[]})"}}}); },
       "failed to get cluster info: failed to get cluster version: the cluster reported no nodes"},
      {"bucket list unreadable",
       [&] { sim_->Script("/pools/default/buckets", {{{"status", 200}, {"body", "{"}}}); },
       "failed to get cluster info: failed to get max number of vBuckets: failed to unmarshal response: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before setup, since it would wipe what setup prepares, and it removes the
    // 2048-vBucket bucket of the first case.
    sim_->Reset();
    c.setup();
    base::Result<std::unique_ptr<Client>> client = TryConnect();
    // Lifts the changed password before the first ASSERT: a failed ASSERT leaves the test at once,
    // and the simulator goes on serving the rest of the suite.
    sim_->Cluster({{"auth", nullptr}});
    ASSERT_FALSE(client);
    const std::string& text = client.error().Message();
    // The 3 is the length of "...": the marker is cut off and the rest has to match as a prefix,
    // because the parser's own words follow it.
    if (c.want.ends_with("..."))
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << text;
    else
      EXPECT_EQ(text, c.want);
    // Checks that the fixed value is still found by identity under the "could not validate client"
    // prefix.
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(client.error(), c.sentinel));
    }
  }
  // The reminder is a new error: nothing of the bootstrap failure stays in its chain.
  sim_->Cluster({{"auth", {"admin", "other"}}});
  base::Result<std::unique_ptr<Client>> client = TryConnect();
  sim_->Cluster({{"auth", nullptr}});
  ASSERT_FALSE(client);
  // A null result means that no record of this type is left in the chain, so callers can recognise
  // a refused login only by its text.
  EXPECT_EQ(base::As<trest::BootstrapFailureError>(client.error()), nullptr);
}

// The status list holds one entry per node. The table shows that a bucket is healthy only when
// both nodes say so, and that an empty list counts as a bucket that does not exist.
TEST_F(ClientTest, ReadsBuckets) {
  AddBucket({{"name", "b"}, {"numVBuckets", 4}, {"status", {"healthy", "healthy"}}});
  AddBucket({{"name", "a"}, {"numVBuckets", 4}, {"status", {"healthy", "warmup"}}});
  AddBucket({{"name", "gone"}, {"numVBuckets", 4}, {"status", json::array()}});
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);

  struct Case {
    std::string bucket;
    bool exists;
    bool healthy;
  };
  // Each name is asked twice, with and without the health condition: "a" has one node warming up,
  // so it exists but is not healthy. An unknown name is an answer of false, not an error.
  for (const Case& c : std::vector<Case>{{"b", true, true}, {"a", true, false}, {"gone", false, false},
                                         {"missing", false, false}, {"a b/c", false, false}}) {
    SCOPED_TRACE(c.bucket);
    base::Result<bool> exists = client->BucketExists(c.bucket, false);
    base::Result<bool> healthy = client->BucketExists(c.bucket, true);
    ASSERT_TRUE(exists && healthy);
    EXPECT_EQ(*exists, c.exists);
    EXPECT_EQ(*healthy, c.healthy);
  }
  // The space and the slash are escaped, so the name stays one path segment. The two requests are
  // the two calls made for this name in the loop.
  EXPECT_EQ(sim_->Requests("/pools/default/buckets/a%20b%2Fc").size(), 2u);

  base::Result<value::BucketSettings> settings = client->GetBucketSettings("b");
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->name, "b");
  // The bucket was added without a quota, so 256 is what the simulator gives by default.
  EXPECT_EQ(settings->ram_quota, 256);
  EXPECT_EQ(settings->num_vbuckets, std::optional<uint16_t>(4));

  base::Result<value::BucketSettings> missing = client->GetBucketSettings("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "bucket 'missing' not found");
  // Callers can tell a bucket that is not there from other failures by this type, without reading
  // the text.
  ASSERT_NE(base::As<ErrNotFound>(missing.error()), nullptr);

  base::Result<std::vector<value::BucketSettings>> all = client->GetAllBucketSettings();
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> names;
  for (const value::BucketSettings& s : *all) names.push_back(s.name);
  // The order is the one in which the buckets were added, not sorted by name. "gone" is listed
  // here although BucketExists denies it.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "gone"}));
}

// The two versions show that settings which the cluster is too old for are left out of the request
// instead of failing the creation.
TEST_F(ClientTest, CreatesBucketsAndWaitsUntilHealthy) {
  struct Case {
    std::string version;
    bool vbuckets_sent;
    bool cross_cluster_versioning;
  };
  for (const Case& c : std::vector<Case>{{"7.6.0", false, false}, {"8.0.0", true, true}}) {
    SCOPED_TRACE(c.version);
    sim_->Reset();
    Versions({c.version});
    std::unique_ptr<Client> client = Connect();
    ASSERT_TRUE(client);
    value::BucketSettings settings = Settings("new", 256);
    settings.bucket_type = "persistent";
    settings.enable_cross_cluster_versioning = c.cross_cluster_versioning;
    settings.num_vbuckets = 128;
    // Taken after connecting, so that the requests made while connecting are not among those
    // examined below.
    const std::size_t before = RequestCount();
    // An empty error tests as false, so this asserts success. The call returns only after the new
    // bucket has been found healthy.
    ASSERT_FALSE(client->CreateBucket(settings));

    // CreateBucket changes the caller's record: on 7.6.0 the requested 128 is gone from the
    // settings afterwards, on 8.0.0 it stays.
    EXPECT_EQ(settings.num_vbuckets.has_value(), c.vbuckets_sent);
    json created = Bucket("new");
    // On 7.6.0 the number was not sent, so the bucket has the simulator's 1024 instead of the
    // requested 128.
    EXPECT_EQ(created["numVBuckets"], c.vbuckets_sent ? 128 : 1024);
    // A new bucket warms up first: the wait checks again a second later.
    EXPECT_TRUE(Has(Log(), "(REST) Checking if bucket 'new' is healthy | {\"attempt\":1}")) << Log();

    // Keeps only the writes, each as its path, a space and its body, because the health checks in
    // between are reads whose number depends on timing.
    std::vector<std::string> posts;
    for (const json& r : RequestsSince(before))
      if (r["method"] == "POST") posts.push_back(r["path"].get<std::string>() + " " + r["body"].get<std::string>());
    // Cross-cluster versioning is not part of the creation: it takes a second POST, to the new
    // bucket's own path, and so the order of the two matters.
    ASSERT_EQ(posts.size(), c.cross_cluster_versioning ? 2u : 1u);
    EXPECT_TRUE(posts[0].starts_with("/pools/default/buckets bucketType=persistent&"));
    EXPECT_EQ(Has(posts[0], "numVBuckets=128"), c.vbuckets_sent);
    if (c.cross_cluster_versioning) {
      EXPECT_TRUE(posts[1].starts_with("/pools/default/buckets/new "));
      EXPECT_TRUE(Has(posts[1], "enableCrossClusterVersioning=true"));
    }
  }
}

TEST_F(ClientTest, RefusedQuotas) {
  AddBucket({{"name", "old"}, {"ramQuotaMB", 256}});
  // The total is given in bytes: 1024 MiB, of which "old" already holds 256, which leaves the
  // 768.00MiB named in the first case.
  sim_->Control("POST", "/_sim/buckets/memory", {{"total", 1024 * 1048576LL}});
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::string bucket;
    int64_t quota;
    bool edit;
    json script;  // replies for the create, when not the simulator's own
    std::string want;
  };
  // On an edit the bucket's present share can be used again, so 768 MiB free plus its own 256 MiB
  // gives 1.00GiB. The scripted reply of the third case says nothing about free memory, and the
  // error then ends without that part.
  const std::vector<Case> cases = {
      {"too large, with the cluster's free memory", "b", 204800, false, nullptr,
       "memory quota 200.00GiB for bucket 'b' is too large to be provisioned, the cluster only has 768.00MiB of free "
       "memory"},
      {"too large on edit: the bucket's own share counts as free", "old", 2048, true, nullptr,
       "memory quota 2.00GiB for bucket 'old' is too large to be provisioned, the cluster only has 1.00GiB of free "
       "memory"},
      {"too large, without a summary", "b", 204800, false,
       {{{"status", 400}, {"body", R"({"errors":{"ramQuota":"RAM quota specified is too large to be provisioned"}})"}}},
       "memory quota 200.00GiB for bucket 'b' is too large to be provisioned"},
      {"too small", "b", 50, false, nullptr,
       "memory quota 50.00MiB for bucket 'b' is less than the minimum of 100MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply to the POST alone; other requests to this path still get the simulator's
    // own answers.
    if (!c.script.is_null()) sim_->Script("/pools/default/buckets", c.script, "POST");
    value::BucketSettings settings = Settings(c.bucket, c.quota);
    base::Error err = c.edit ? client->EditBucketSettings(settings) : client->CreateBucket(settings);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_NE(base::As<ErrUnsatisfiableRAMQuota>(err), nullptr);
  }

  value::BucketSettings missing = Settings("missing", 256);
  // Editing a bucket that is not there gives the plain 404 error, unlike GetBucketSettings, which
  // turns it into ErrNotFound.
  base::Error err = client->EditBucketSettings(missing);
  EXPECT_TRUE(err.Message().starts_with("failed to execute request: received an unexpected 404")) << err.Message();
  EXPECT_TRUE(trest::IsEndpointNotFound(err));
}

TEST_F(ClientTest, HealthWaitFailures) {
  // Set before connecting and removed at the end of the test; with one second the wait for "cold"
  // runs out quickly.
  ScopedEnv poll_timeout("OV_REST_CLIENT_POLL_TIMEOUT", "1s");
  // One node stays in warmup for good. The edit itself is accepted, and it is the wait after it
  // that fails.
  AddBucket({{"name", "cold"}, {"status", {"healthy", "warmup"}}});
  AddBucket({{"name", "odd"}});
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);

  value::BucketSettings cold = Settings("cold", 256);
  base::Error err = client->EditBucketSettings(cold);
  EXPECT_EQ(err.Message(), "timeout after 1s waiting for bucket 'cold' to be ready for use, please try again later");
  EXPECT_NE(base::As<ErrTimeoutReached>(err), nullptr);

  // The unreadable body reaches the health check that follows the edit. Such a failure ends the
  // wait at once instead of being tried again until the timeout.
  sim_->Script("/pools/default/buckets/odd", {{{"status", 200}, {"body", "not json"}}});
  value::BucketSettings odd = Settings("odd", 256);
  err = client->EditBucketSettings(odd);
  EXPECT_TRUE(err.Message().starts_with("failed to check if bucket 'odd' is healthy: failed to unmarshal response: "))
      << err.Message();
  // The check's failure is reported by its text only.
  EXPECT_EQ(err.Unwrap(), base::Error());
}

// The variable wins over the version's default, and the defaults differ: one minute for 7.0.5 and
// five minutes for 7.1.0. The wait reaches the cluster in milliseconds, so "90s" becomes 90000.
TEST_F(ClientTest, ManifestWaitTime) {
  struct Case {
    const char* variable;  // nullptr: unset
    std::string version;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"90s", "7.6.0", "timeout=90000"}, {nullptr, "7.0.5", "timeout=60000"}, {nullptr, "7.1.0", "timeout=300000"}}) {
    SCOPED_TRACE(c.body);
    sim_->Reset();
    // Without this the last check of the loop would find the first case's log line in the cases
    // that leave the variable unset.
    ClearLog();
    // Lives for one pass of the loop, so the variable is unset again before the next case
    // connects.
    std::optional<ScopedEnv> wait;
    if (c.variable) wait.emplace("OV_REST_CLIENT_COLLECTION_MANIFEST_WAIT_TIME", c.variable);
    Versions({c.version});
    AddBucket({{"name", "b"}});
    std::unique_ptr<Client> client = Connect();
    ASSERT_TRUE(client);
    base::Result<value::Manifest> manifest = client->GetCollectionManifest("b");
    ASSERT_TRUE(manifest) << manifest.error().Message();
    EXPECT_EQ(manifest->id, 0u);
    EXPECT_TRUE(manifest->GetCollectionByName(0, "_default"));
    // Reading a manifest also asks the cluster to make sure that its nodes have that manifest,
    // here number 0, exactly once.
    std::vector<json> ensure = sim_->Requests("/pools/default/buckets/b/scopes/@ensureManifest/0");
    ASSERT_EQ(ensure.size(), 1u);
    EXPECT_EQ(ensure[0]["body"], c.body);
    // The log shows nanoseconds: 90 s is 90000000000.
    EXPECT_EQ(Has(Log(), "(REST) Set collection manifest wait time to: 90000000000"), c.variable != nullptr);
  }
}

TEST_F(ClientTest, ManifestReadFailures) {
  AddBucket({{"name", "b"}});
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);

  base::Result<value::Manifest> missing = client->GetCollectionManifest("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "bucket 'missing' not found");

  // The uid is hexadecimal: "1a" is 1 * 16 + 10 = 26. The outer part of the error text shows 26,
  // while the request path and the inner part keep 1a.
  sim_->Script("/pools/default/buckets/b/scopes", {{{"status", 200}, {"body", R"({"uid":"1a","scopes":[]})"}}});
  // A 504 from this endpoint means that the wait ran out, and it is reported as ErrTimeoutReached
  // rather than as an unexpected status.
  sim_->Script("/pools/default/buckets/b/scopes/@ensureManifest/1a", {{{"status", 504}}}, "POST");
  base::Result<value::Manifest> slow = client->GetCollectionManifest("b");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(),
            "failed to wait for manifest id 26: timeout after 5m0s waiting for scopes/collections (for manifest id 1a) "
            "to be ready for use, please try again later");
  EXPECT_NE(base::As<ErrTimeoutReached>(slow.error()), nullptr);
}

TEST_F(ClientTest, UpdatesManifests) {
  ScopedEnv wait("OV_REST_CLIENT_COLLECTION_MANIFEST_WAIT_TIME", "3s");
  AddBucket({{"name", "b"}, {"manifest_lag", 0.3}});
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);

  // The number is the manifest that the change is based on; it is sent as validOnUid, so that the
  // cluster can refuse a change made from an outdated one.
  value::BulkUpdateManifest update = value::NewBulkUpdateManifest(0);
  ASSERT_TRUE(update.CreateScope("_default"));
  ASSERT_TRUE(update.CreateOrUpdateCollection("_default", "_default", 0, std::nullopt));
  ASSERT_TRUE(update.CreateScope("s"));
  ASSERT_TRUE(update.CreateOrUpdateCollection("s", "c", 60, true));
  // The other node has the change only after a while: the update returns once it has.
  base::Error err = client->SetCollectionManifest("b", update);
  ASSERT_FALSE(err) << err.Message();
  // Has to be read before GetCollectionManifest below, which requests the same path and would add
  // to the count.
  std::vector<json> puts = sim_->Requests("/pools/default/buckets/b/scopes");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_EQ(puts[0]["query"], "validOnUid=0");
  EXPECT_EQ(puts[0]["headers"]["Content-Type"], "application/json");
  // The change moves the manifest from 0 to 1, and the wait is for the new number, not for the one
  // the update was based on.
  EXPECT_EQ(sim_->Requests("/pools/default/buckets/b/scopes/@ensureManifest/1").size(), 1u);

  base::Result<value::Manifest> manifest = client->GetCollectionManifest("b");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->id, 1u);
  // The collection lookup takes the scope's id, which the cluster assigned, so the scope is found
  // by name first.
  base::Result<value::ScopePtr> scope = manifest->GetScopeByName("s");
  ASSERT_TRUE(scope);
  EXPECT_TRUE(manifest->GetCollectionByName((*scope)->id, "c"));
}

TEST_F(ClientTest, ManifestUpdateFailures) {
  ScopedEnv wait("OV_REST_CLIENT_COLLECTION_MANIFEST_WAIT_TIME", "200ms");
  AddBucket({{"name", "b"}});
  AddBucket({{"name", "lagging"}, {"manifest_lag", "never"}});
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);

  // The bucket is still at manifest 0, so a change based on 5 is refused. A mismatch in either
  // direction ends in this error.
  base::Error err = client->SetCollectionManifest("b", value::NewBulkUpdateManifest(5));
  EXPECT_TRUE(base::Is(err, ErrManifestUpdatedByThirdParty)) << err.Message();

  // A 400 that does not concern the uid has to stay an ordinary status error and must not be taken
  // for a change by someone else.
  sim_->Script("/pools/default/buckets/b/scopes", {{{"status", 400}, {"body", R"({"errors":{"_":"bad name"}})"}}},
               "PUT");
  err = client->SetCollectionManifest("b", value::NewBulkUpdateManifest(0));
  EXPECT_TRUE(err.Message().starts_with("failed to execute request: unexpected status code 400 for 'PUT' request"))
      << err.Message();
  EXPECT_NE(base::As<trest::UnexpectedStatusCodeError>(err), nullptr);

  // The change was accepted and got number 1; only the wait for the other node failed. A caller
  // seeing this error must not assume that the manifest is unchanged.
  err = client->SetCollectionManifest("lagging", value::NewBulkUpdateManifest(0));
  EXPECT_EQ(err.Message(),
            "failed to wait for manifest change to propagate: timeout after 200ms waiting for scopes/collections (for "
            "manifest id 1) to be ready for use, please try again later");
}

TEST_F(ClientTest, VBucketPriorities) {
  // Each entry lists the nodes of one vBucket, the active copy first, and the priority counts up
  // separately for each active node. vBuckets 0, 2 and 3 are active on node 0 and get 0, 1, 2;
  // vBuckets 1 and 4 on node 1 get 0, 1.
  AddBucket({{"name", "b"}, {"vbmap", {{0, 1}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, json::array(), {-1, 0}}}});
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);
  base::Result<std::map<uint16_t, int>> priorities = client->GetVBucketPriorities("b");
  ASSERT_TRUE(priorities) << priorities.error().Message();
  // An entry without a node goes with those whose active copy is on no node (-1).
  EXPECT_EQ(*priorities, (std::map<uint16_t, int>{{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 1}, {5, 0}, {6, 1}}));
  EXPECT_TRUE(Has(Log(), "vBucket priorities: map[0:0 1:0 2:1 3:2 4:1 5:0 6:1]\n")) << Log();

  EXPECT_TRUE(trest::IsEndpointNotFound(client->GetVBucketPriorities("missing").error()));
}

TEST_F(ClientTest, KeyValueConnectionString) {
  std::unique_ptr<Client> client = Connect();
  ASSERT_TRUE(client);
  base::Result<std::string> internal = client->ConnectionString();
  ASSERT_TRUE(internal) << internal.error().Message();
  // Both nodes report the same address and port, and the string lists one entry per node without
  // merging equal ones.
  EXPECT_EQ(*internal, "orvelle://127.0.0.1:11210,127.0.0.1:11210?network=default");

  // Alternate addresses are keyed by each node's management port. The kv ports become 11207 and
  // 11208, which tells them apart from the internal 11210.
  json alternate;
  for (int node : {0, 1})
    alternate[std::to_string(sim_->port(static_cast<std::size_t>(node)))] = {
        {"hostname", "127.0.0.1"}, {"ports", {{"mgmt", sim_->port(static_cast<std::size_t>(node))}, {"kv", 11207 + node}}}};
  sim_->Cluster({{"alternate", alternate}});
  // The network asked for in the connection string decides which addresses the client puts in the
  // key-value string, and it is carried over into that string.
  base::Result<std::unique_ptr<Client>> external = TryConnect(sim_->ConnStr() + "?network=external");
  ASSERT_TRUE(external) << external.error().Message();
  base::Result<std::string> text = (*external)->ConnectionString();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "orvelle://127.0.0.1:11207,127.0.0.1:11208?network=external");
  // Removes the alternate addresses again, as the simulator is shared with the suite's other
  // tests.
  sim_->Cluster({{"alternate", json::object()}});
}

}  // namespace
}  // namespace backup::orvelle::rest
