/*
 * Tests the REST client's backup and restore calls for the analytics, eventing, index, query,
 * search, users and views services against a simulated cluster. Two table-driven tests run one
 * operation per row and look at the requests the simulator recorded: one expects a single request
 * of a given shape, the other an error and no request. The remaining tests write records, read
 * them back and script failures. The node versions are set through the fixture, which then hands
 * out a client for them, so that step has to come before the operation under test.
 */
#include <functional>
#include <map>

#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/orvelle/rest/fixture_test.h"
#include "base/url.h"
#include "toolshed/orvelle/rest/errors.h"

namespace backup::orvelle::rest {
namespace {

namespace trest = toolshed::orvelle::rest;

// Drops the value and keeps the error, so that reads, which return a Result, and writes, which
// return an Error, fit the same op signature in the case tables. A successful result gives a
// default Error, which tests as false.
template <class T>
base::Error Err(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// The text is taken as it is, without parsing, so a test can also build a record that is not valid
// JSON, as RefusalsByVersion does.
base::RawMessage Raw(std::string text) { return base::RawMessage{std::move(text)}; }

// All three filters have different values, so a dropped or swapped parameter shows in the query
// string. The colon in the remap shows whether values are escaped.
value::CollectionsMetaData Filters() {
  value::CollectionsMetaData cmd;
  cmd.include_data = "b.s";
  cmd.exclude_data = "b.s.x";
  cmd.remap_data = "b.s:b.t";
  return cmd;
}
// What Filters() must look like on the wire: the keys in alphabetical order and the colon as %3A.
// The two have to be changed together.
const std::string kFilterQuery = "exclude=b.s.x&include=b.s&remap=b.s%3Ab.t";

// The type decides whether the client counts a definition as an index or an alias, and the source
// name is what a read for one bucket filters on; SearchDefinitions varies both.
value::FullTextIndex Definition(std::string name, std::string type, std::string source) {
  value::FullTextIndex def;
  def.name = std::move(name);
  def.type = std::move(type);
  def.source_name = std::move(source);
  def.source_type = "orvelle";
  return def;
}

class ServicesTest : public SimTest {
 protected:
  // OwnQueryPort talks to the simulator held by the base fixture, so the base set-up has to run
  // first.
  void SetUp() override {
    SimTest::SetUp();
    OwnQueryPort();
  }
  // The query service on a listener of its own, so that its requests show apart from management's.
  void OwnQueryPort() const { sim_->Control("POST", "/_sim/nodes/set", {{"own_query_port", true}}); }

  // A client of a cluster at these versions (the simulator is set to them first; one client per
  // version set).
  Client* At(const json& versions) {
    // Set on every call, also when the client is already cached, because a call in between may
    // have moved the simulator to other versions.
    Versions(versions);
    // The key is the JSON text, so the order of nodes counts: 7.0.1 with 7.6.0 and 7.6.0 with
    // 7.0.1 get separate clients. The map owns them; a returned pointer is valid until clients_ is
    // cleared.
    std::unique_ptr<Client>& client = clients_[versions.dump()];
    // If Connect gives null, the entry stays null and the next call tries again. Callers therefore
    // assert the pointer before using it.
    if (!client) client = Connect();
    return client.get();
  }

  // The nodeServices member ("mgmt" for the management port) that listens on port.
  std::string ServiceOn(int port) const {
    const json config = sim_->Control("GET", "/pools/default/nodeServices");
    // Members named "capi" are passed over, so a port listed under that name and another one is
    // reported under the other. The first match wins. A port that no node lists gives "?", which
    // then fails the comparison with the expected service.
    for (const json& node : config["nodesExt"])
      for (auto it = node["services"].begin(); it != node["services"].end(); ++it)
        if (it.value().get<int>() == port && it.key() != "capi") return it.key();
    return "?";
  }

  std::map<std::string, std::unique_ptr<Client>> clients_;
};

// The rows on both sides of a version limit show how an endpoint moves. An analytics bucket write,
// for example, goes to /analytics/backup with bucket=b at 6.6.0, and to /api/v1/bucket/b/backup
// with the filters at 7.6.0.
TEST_F(ServicesTest, EndpointsByVersion) {
  const value::CollectionsMetaData cmd = Filters();
  // With one filter set, the query must be include=b.s alone, without empty exclude or remap keys.
  value::CollectionsMetaData include_only;
  include_only.include_data = "b.s";
  value::DDoc ddoc;
  // The slash matters: it has to arrive as %2F inside one path segment instead of splitting the
  // path in two.
  ddoc.id = "_design/dev_a";
  ddoc.views = Raw(R"({"views":{}})");

  // The query is the raw string with its escapes, and empty where no parameter may be sent. The
  // service is a name as ServiceOn returns it.
  struct Case {
    std::string name;
    std::string version;
    std::function<base::Error(Client&)> op;
    std::string method, path, query, service;
  };
  // The operations capture cmd, include_only and ddoc by reference, so these must live until the
  // loop below is done. In the alias row the empty bucket selects the cluster endpoint
  // /api/v1/backup, and the write adds prevIndexUUID with an escaped asterisk to the filters.
  const std::vector<Case> cases = {
      {"analytics bucket read before 7.0 ignores the filters", "6.6.0",
       [&](Client& c) { return Err(c.GetAnalyticsBucketMetaData("b", cmd)); }, "GET", "/analytics/backup", "bucket=b",
       "wrenq"},
      {"analytics bucket write before 7.0", "6.6.0",
       [&](Client& c) { return c.PostAnalyticsBucketMetaData("b", cmd, {}); }, "POST", "/analytics/backup", "bucket=b",
       "wrenq"},
      {"analytics cluster read", "7.0.0", [&](Client& c) { return Err(c.GetAnalyticsClusterMetaData(cmd)); }, "GET",
       "/api/v1/backup", kFilterQuery, "wrenq"},
      {"analytics bucket write", "7.6.0", [&](Client& c) { return c.PostAnalyticsBucketMetaData("b", cmd, {}); },
       "POST", "/api/v1/bucket/b/backup", kFilterQuery, "wrenq"},
      {"eventing read before 7.0 takes no filters", "6.6.0", [&](Client& c) { return Err(c.GetEventingMetaData(cmd)); },
       "GET", "/api/v1/export", "", "eventingAdminPort"},
      {"eventing write before 7.0", "6.6.0", [&](Client& c) { return c.PostEventingMetaData(cmd, {}); }, "POST",
       "/api/v1/import", "", "eventingAdminPort"},
      {"eventing write", "7.0.0", [&](Client& c) { return c.PostEventingMetaData(cmd, {}); }, "POST", "/api/v1/backup",
       kFilterQuery, "eventingAdminPort"},
      {"index read before 7.0", "6.6.0", [&](Client& c) { return Err(c.GetGSI("b", cmd)); }, "GET", "/getIndexMetadata",
       "bucket=b", "indexHttp"},
      {"index write before 7.0", "6.6.0", [&](Client& c) { return c.PostGSI("b", cmd, {}); }, "POST",
       "/restoreIndexMetadata", "bucket=b", "indexHttp"},
      {"index read", "7.0.0", [&](Client& c) { return Err(c.GetGSI("b", cmd)); }, "GET", "/api/v1/bucket/b/backup",
       kFilterQuery, "indexHttp"},
      {"query cluster read from 7.0.2", "7.0.2", [&](Client& c) { return Err(c.GetQueryClusterMetaData(cmd)); }, "GET",
       "/api/v1/backup", kFilterQuery, "qerva"},
      {"query write sends only the filters given", "7.6.0",
       [&](Client& c) { return c.PostQueryBucketMetaData("b", include_only, {}); }, "POST", "/api/v1/bucket/b/backup",
       "include=b.s", "qerva"},
      {"search read before 7.0", "6.6.0", [&](Client& c) { return Err(c.GetFullTextIndexes("b", cmd)); }, "GET",
       "/api/index", "", "fts"},
      {"search alias write", "7.0.0", [&](Client& c) { return c.PostFullTextIndexes("", cmd, {}); }, "POST",
       "/api/v1/backup", "exclude=b.s.x&include=b.s&prevIndexUUID=%2A&remap=b.s%3Ab.t", "fts"},
      {"search read of an escaped bucket name", "7.6.0",
       [&](Client& c) { return Err(c.GetFullTextIndexes("a b", cmd)); }, "GET", "/api/v1/bucket/a%20b/backup",
       kFilterQuery, "fts"},
      {"users read", "7.6.0", [&](Client& c) { return Err(c.GetUsers()); }, "GET", "/settings/rbac/backup", "", "mgmt"},
      {"views read", "6.0.0", [&](Client& c) { return Err(c.GetViewsDefinitions("b")); }, "GET",
       "/pools/default/buckets/b/ddocs", "", "mgmt"},
      {"views write escapes the id as one segment", "6.0.0", [&](Client& c) { return c.PutViewsDefinition("b", ddoc); },
       "PUT", "/orvelLe/b/_design%2Fdev_a", "", "mgmt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client* client = At({c.version});
    ASSERT_TRUE(client);
    // Counted after At, so that whatever connecting sends is left out of the one request expected
    // below.
    const std::size_t before = RequestCount();
    base::Error err = c.op(*client);
    ASSERT_FALSE(err) << err.Message();
    std::vector<json> sent = RequestsSince(before);
    // The checks that follow index sent[0], so this one has to stop the test. It also ends the
    // loop, and the rows after a failing one do not run.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], c.method);
    EXPECT_EQ(sent[0]["path"], c.path);
    EXPECT_EQ(sent[0]["query"], c.query);
    EXPECT_EQ(ServiceOn(sent[0]["port"]), c.service);
    // Reads are expected to carry the form type although the table gives them no body, and the
    // writes listed here send JSON. SetUsers sends a form with a PUT and would not fit this rule;
    // the Users test checks it.
    EXPECT_EQ(sent[0]["headers"]["Content-Type"],
              c.method == "GET" ? "application/x-www-form-urlencoded" : "application/json");
  }
}

// Here the client itself has to refuse, judging by the versions of the nodes or by the record it
// is given.
TEST_F(ServicesTest, RefusalsByVersion) {
  const value::CollectionsMetaData cmd = Filters();
  const std::string analytics = "this version of the Analytics Service doesn't support backup/restore";
  const std::string cluster_analytics =
      "this version of the Analytics Service doesn't support backing up/restoring cluster metadata";
  const std::string query = "this version of the Query Service doesn't support backup/restore";
  const std::string users = "this version of the Users Service doesn't support backup/restore";
  // This text cannot be marshalled. Its row runs at 7.0.1, where the Query Service is refused as
  // well, so the marshalling error it expects shows which of the two checks comes first.
  value::QueryMetaData broken{{"udfs", Raw("not json")}};

  // The versions are a list, so that a row can describe a cluster of mixed nodes.
  struct Case {
    std::string name;
    json versions;
    std::function<base::Error(Client&)> op;
    std::string want;  // the text, or its beginning when it ends in "..."
  };
  // Analytics is refused in two steps: at 6.0.0 both the cluster read and the bucket write fail
  // with the general text, while at 6.6.0 the cluster calls fail with a text of their own. The two
  // mixed query rows put the 7.0.1 node first and last, so the lowest version has to be found
  // wherever it stands.
  const std::vector<Case> cases = {
      {"analytics cluster read before 6.5", {"6.0.0"}, [&](Client& c) { return Err(c.GetAnalyticsClusterMetaData(cmd)); },
       analytics},
      {"analytics bucket write before 6.5", {"6.0.0"},
       [&](Client& c) { return c.PostAnalyticsBucketMetaData("b", cmd, {}); }, analytics},
      {"analytics cluster read before 7.0", {"6.6.0"}, [&](Client& c) { return Err(c.GetAnalyticsClusterMetaData(cmd)); },
       cluster_analytics},
      {"analytics cluster write before 7.0", {"6.6.0"},
       [&](Client& c) { return c.PostAnalyticsClusterMetaData(cmd, {}); }, cluster_analytics},
      {"query on a cluster whose lowest node is 7.0.1", {"7.0.1", "7.6.0"},
       [&](Client& c) { return Err(c.GetQueryClusterMetaData(cmd)); }, query},
      {"query bucket write on a mixed cluster", {"7.6.0", "7.0.1"},
       [&](Client& c) { return c.PostQueryBucketMetaData("b", cmd, {}); }, query},
      {"an unencodable record fails to encode before the version is asked", {"7.0.1"},
       [&](Client& c) { return c.PostQueryClusterMetaData(cmd, broken); }, "failed to marshal Query Service metadata: ..."},
      {"users read before 7.6", {"7.2.0"}, [&](Client& c) { return Err(c.GetUsers()); }, users},
      {"users write before 7.6", {"7.2.0"}, [&](Client& c) { return Err(c.SetUsers({}, true)); }, users},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client* client = At(c.versions);
    ASSERT_TRUE(client);
    const std::size_t before = RequestCount();
    base::Error err = c.op(*client);
    ASSERT_TRUE(err);
    // The three dots are cut off and the rest is compared as a prefix, which leaves the encoder's
    // own wording open. Such a failure is not a refusal by version, so the error type is checked
    // in the other branch only.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(err.Message().starts_with(c.want.substr(0, c.want.size() - 3))) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_NE(base::As<ErrServiceNotSupported>(err), nullptr);
    }
    // Holds for both kinds of failure: nothing may have reached the cluster.
    EXPECT_TRUE(RequestsSince(before).empty());
  }
}

// Each record goes to a different service, so the writes do not disturb one another and need no
// reset in between.
TEST_F(ServicesTest, MetadataRoundTrips) {
  const value::CollectionsMetaData cmd = Filters();
  Client* client = At({"7.6.0"});
  ASSERT_TRUE(client);

  value::ClusterAnalytics analytics{.version = 3, .results = std::vector<value::ClusterAnalyticsResult>{
                                                      {.dataverse = Raw(R"("dv")"), .synonyms = std::vector<base::RawMessage>{Raw(R"({"s":1})")}}}};
  ASSERT_FALSE(client->PostAnalyticsClusterMetaData(cmd, analytics));
  EXPECT_EQ(client->GetAnalyticsClusterMetaData(cmd), analytics);

  const value::QueryMetaData query{{"udfs", Raw(R"([{"name":"f"}])")}};
  ASSERT_FALSE(client->PostQueryBucketMetaData("b", cmd, query));
  EXPECT_EQ(client->GetQueryBucketMetaData("b", cmd), query);

  value::GSIIndexes indexes;
  indexes.result = Raw(R"({"indexes":[1]})");
  ASSERT_FALSE(client->PostGSI("b", cmd, indexes));
  // Only the definitions were sent.
  EXPECT_EQ(sim_->Control("GET", "/_sim/services/get/index/b"), json::parse(R"({"indexes":[1]})"));
  base::Result<value::GSIIndexes> read = client->GetGSI("b", cmd);
  ASSERT_TRUE(read) << read.error().Message();
  // The code was left unset in the record written and comes from the service's answer. The whole
  // records would therefore differ, and the fields are compared one by one.
  EXPECT_EQ(read->code, "success");
  EXPECT_EQ(read->result, indexes.result);

  // Moves the simulator to 6.6.0, where eventing is written through /api/v1/import and read
  // through /api/v1/export. The filters in cmd are not sent there, so the events must come back
  // complete.
  Client* old = At({"6.6.0"});
  ASSERT_TRUE(old);
  const value::Events events{{{"appname", Raw(R"("fn")")}, {"depcfg", Raw(R"({"buckets":[]})")}}};
  ASSERT_FALSE(old->PostEventingMetaData(cmd, events));
  EXPECT_EQ(old->GetEventingMetaData(cmd), events);
}

TEST_F(ServicesTest, IndexRestoreFailures) {
  // The index service is taken away before the client connects, so the client starts out with a
  // cluster that has no node to send the definitions to.
  sim_->Control("POST", "/_sim/nodes/set", {{"without", {"indexHttp"}}});
  Client* no_index = At({"7.6.0"});
  ASSERT_TRUE(no_index);
  const std::size_t before = RequestCount();
  base::Error err = no_index->PostGSI("b", {}, {});
  EXPECT_TRUE(trest::IsServiceNotAvailable(err)) << err.Message();
  EXPECT_TRUE(RequestsSince(before).empty());

  sim_->Reset();
  OwnQueryPort();
  // At would otherwise return the cached 7.6.0 client, which connected while the index service was
  // missing. Clearing the map destroys that client, so no_index must not be used from here on.
  clients_.clear();
  sim_->Control("POST", "/_sim/services/settings", {{"storage_mode", ""}});
  Client* client = At({"7.6.0"});
  ASSERT_TRUE(client);
  err = client->PostGSI("b", {}, {});
  EXPECT_TRUE(base::Is(err, ErrStorageModeNotSelected)) << err.Message();
  EXPECT_EQ(err, ErrStorageModeNotSelected);
}

TEST_F(ServicesTest, SearchDefinitions) {
  // Two indexes and two aliases, each kind once with source b and once with another source. A read
  // that filters on the wrong field, or on one field where it needs both, gives a different list
  // of names.
  json stored = json::object();
  for (const value::FullTextIndex& def :
       {Definition("i1", "fulltext-index", "b"), Definition("i2", "fulltext-index", "other"),
        Definition("a1", "fulltext-alias", ""), Definition("a2", "fulltext-alias", "b")})
    stored[def.name] = json::parse(*base::Marshal(def));
  sim_->Control("POST", "/_sim/services/put", {{"key", "search"}, {"value", stored}});
  Client* client = At({"7.6.0"});
  ASSERT_TRUE(client);

  // A failed read turns into an empty list, so it shows up as a mismatch with the expected names.
  auto names = [](const base::Result<std::vector<value::FullTextIndex>>& defs) {
    std::vector<std::string> out;
    for (const value::FullTextIndex& d : defs.value_or(std::vector<value::FullTextIndex>{})) out.push_back(d.name);
    return out;
  };
  // The bucket's endpoint may answer with other buckets' definitions: only the bucket's are kept.
  EXPECT_EQ(names(client->GetFullTextIndexes("b", {})), std::vector<std::string>{"i1"});
  // An empty bucket name asks for the whole cluster. The answer is then split by type: indexes
  // here, aliases in the next call, whatever their source.
  EXPECT_EQ(names(client->GetFullTextIndexes("", {})), (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(names(client->GetFullTextAliases({})), (std::vector<std::string>{"a1", "a2"}));
  // Counts the two cluster-wide reads; the read for bucket b went to that bucket's own path.
  EXPECT_EQ(sim_->Requests("/api/v1/backup").size(), 2u);

  // One request for all definitions; a later one of the same name wins.
  value::FullTextIndex first = Definition("n", "fulltext-index", "b");
  // The name is the same and the source differs, so the stored source name tells which of the two
  // survived.
  value::FullTextIndex second = Definition("n", "fulltext-index", "b2");
  ASSERT_FALSE(client->PostFullTextIndexes("b", {}, {first, second}));
  EXPECT_EQ(sim_->Control("GET", "/_sim/services/get/search")["n"]["sourceName"], "b2");

  // Before 7.0 one request per definition; the first failure stops and the sent ones stay.
  Client* old = At({"6.6.0"});
  ASSERT_TRUE(old);
  // The PUT for the second of three definitions is answered with 400. With one definition before
  // it and one after it, the stored state shows exactly where the loop stopped.
  sim_->Script("/api/index/second", {{{"status", 400}, {"body", R"({"status":"fail"})"}}}, "PUT");
  base::Error err = old->PostFullTextIndexes("b", {}, {Definition("first", "fulltext-index", "b"),
                                                       Definition("second", "fulltext-index", "b"),
                                                       Definition("third", "fulltext-index", "b")});
  EXPECT_TRUE(err.Message().starts_with("failed to post index/alias definition: failed to execute request: unexpected "
                                        "status code 400 for 'PUT' request to '/api/index/second'"))
      << err.Message();
  json after = sim_->Control("GET", "/_sim/services/get/search");
  EXPECT_TRUE(after.contains("first"));
  EXPECT_FALSE(after.contains("third"));
  EXPECT_EQ(sim_->Requests("/api/index/first")[0]["query"], "prevIndexUUID=%2A");
}

// Writes the same user three times: it is created, then skipped because overwriting is off, then
// overwritten.
TEST_F(ServicesTest, Users) {
  Client* client = At({"7.6.0"});
  ASSERT_TRUE(client);
  value::Users users;
  users.version = "1";
  users.users = std::vector<base::RawMessage>{Raw(R"({"id":"u","domain":"local"})")};

  base::Result<value::UserRestoreResponse> created = client->SetUsers(users, false);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(created->stats);
  EXPECT_EQ(created->stats->users_created, 1);
  std::vector<json> puts = sim_->Requests("/settings/rbac/backup");
  ASSERT_EQ(puts.size(), 1u);
  // The whole record travels as one escaped JSON field of a form. The unset groups are written as
  // null, and since text is compared, the order of the keys counts as well.
  EXPECT_EQ(puts[0]["body"],
            "backup=" + base::QueryEscape(R"({"version":"1","users":[{"id":"u","domain":"local"}],"groups":null})") +
                "&canOverwrite=false");
  EXPECT_EQ(puts[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");

  // The user exists by now, so the call still succeeds but has to list it as skipped.
  base::Result<value::UserRestoreResponse> again = client->SetUsers(users, false);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->users_skipped, (std::vector<value::UsersDescription>{{.name = "u", .domain = "local"}}));
  base::Result<value::UserRestoreResponse> overwritten = client->SetUsers(users, true);
  ASSERT_TRUE(overwritten);
  EXPECT_EQ(overwritten->users_overwritten.size(), 1u);

  base::Result<value::Users> read = client->GetUsers();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->users, users.users);

  sim_->Script("/settings/rbac/backup", {{{"status", 400}, {"body", "no"}}}, "PUT");
  EXPECT_TRUE(client->SetUsers(users, true).error().Message().starts_with("failed to execute response: "));
}

TEST_F(ServicesTest, ViewDefinitions) {
  Client* client = At({"7.6.0"});
  ASSERT_TRUE(client);
  std::vector<value::DDoc> ddocs(2);
  ddocs[0].id = "_design/a";
  ddocs[0].views = Raw(R"({"views":{"v":{"map":"function(d){}"}}})");
  ddocs[1].id = "_design/dev_b";
  ddocs[1].views = Raw(R"({"views":{}})");
  ASSERT_FALSE(client->PutViewsDefinitions("b", ddocs));

  base::Result<std::vector<value::DDoc>> read = client->GetViewsDefinitions("b");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 2u);
  // Compared position by position, so the documents above have to be listed in the order in which
  // the read returns them.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*read)[i].id, ddocs[i].id);
    EXPECT_EQ((*read)[i].views, ddocs[i].views);
    // The input has no revision; it is given at the write, and a document written once starts with
    // "1-".
    EXPECT_TRUE((*read)[i].rev.starts_with("1-"));
  }

  // The write expects 201: a 200 is a failure, and the loop stops at it.
  sim_->Script("/orvelLe/b/_design%2Fc", {{{"status", 200}, {"body", "{}"}}}, "PUT");
  std::vector<value::DDoc> more(2);
  more[0].id = "_design/c";
  more[1].id = "_design/d";
  base::Error err = client->PutViewsDefinitions("b", more);
  EXPECT_TRUE(err.Message().starts_with(
      "failed to put view definition: failed to execute request: unexpected status code 200 for 'PUT' request"))
      << err.Message();
  // The write of the first document failed, so the second must not have been tried.
  EXPECT_TRUE(sim_->Requests("/orvelLe/b/_design%2Fd").empty());
}

}  // namespace
}  // namespace backup::orvelle::rest
