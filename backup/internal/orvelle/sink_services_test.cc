// The sink's service-metadata operations against the simulated cluster's service endpoints: each
// operation sent, refused for a service without nodes and by a version gate (both tolerated with
// their INFO line), failing otherwise, and sending nothing for empty input; the views rule and
// the users statistics with their log lines.
#include "backup/internal/orvelle/sink_services.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolshed/testutil/log_capture.h"
#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/orvelle/rest/fixture_test.h"
#include "backup/internal/orvelle/sink.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "toolshed/orvelle/rest/errors.h"

namespace backup::orvelle {
namespace {

using nlohmann::json;

// Takes the text by value and moves it in without parsing, so each literal handed to it has to be
// valid JSON already.
base::RawMessage Raw(std::string text) { return base::RawMessage{std::move(text)}; }

// Tests build the cluster with SinkAt, take RequestCount() as a mark, run one operation and pass
// the mark to Sent. Because the mark is taken after the sink is built, the requests made while
// connecting stay out of the result.
class SinkServicesTest : public rest::SimTest {
 protected:
  // A cluster at the version with the services listed missing, with the query service on its
  // own listener and a bucket "b" that takes views, and a sink over a client connected to it.
  std::unique_ptr<Sink> SinkAt(const std::string& version, const json& without = json::array()) {
    // SinkAt is called several times within one test, so every call starts from a reset simulator.
    // That also drops scripted replies and buckets left by the call before, which lets the same
    // bucket names be added again.
    sim_->Reset();
    // The versions and the missing services must be in place before Connect below, because the
    // client reads the node versions once, when it connects.
    sim_->Control("POST", "/_sim/nodes/set", {{"versions", {version}}, {"without", without}, {"own_query_port", true}});
    AddBucket({{"name", "b"}, {"bucketType", "salvane"}, {"storageBackend", "couchstore"}});
    std::unique_ptr<rest::Client> client = Connect();
    if (!client) return nullptr;
    SinkOptions options;
    options.Rest = std::move(client);
    // Drops what was logged during setup and connecting, so that later checks on the log see the
    // sink's operations alone.
    ClearLog();
    return NewSink(std::move(options));
  }

  // "METHOD path @service" of the requests since `before`, the service being the nodeServices
  // member listening on the request's port ("mgmt" for the management port).
  std::vector<std::string> Sent(std::size_t before) const {
    std::map<int, std::string> owner;
    const json services = sim_->Control("GET", "/pools/default/nodeServices");
    // emplace keeps the first name found for a port, so two members on one port do not overwrite
    // each other. "capi" is passed over so that no request is labelled with it; the views request
    // is expected under "mgmt".
    for (const json& node : services["nodesExt"])
      for (auto it = node["services"].begin(); it != node["services"].end(); ++it)
        if (it.key() != "capi") owner.emplace(it.value().get<int>(), it.key());
    // Plain assignment, unlike the emplace above, so "mgmt" replaces any service name already
    // recorded for simulator ports 0 and 1.
    for (int i = 0; i < 2; ++i) owner[sim_->port(static_cast<std::size_t>(i))] = "mgmt";
    std::vector<std::string> out;
    for (const json& r : RequestsSince(before)) {
      const std::string path = r["path"];
      // This also hides bucket reads such as the one SetViews makes for the settings. An empty
      // result therefore means that no service was sent anything, not that there was no traffic.
      if (path.starts_with("/pools")) continue;  // the client's own cluster reads
      // A port missing from the map yields an empty name, so the entry ends in a bare "@" and the
      // comparison fails with the odd request in view.
      out.push_back(r["method"].get<std::string>() + " " + path + " @" + owner[r["port"].get<int>()]);
    }
    return out;
  }

  // The log without the REST client's own request lines.
  std::string SinkLines() const {
    std::string out;
    const std::string log = Log();
    // Steps through the log one newline at a time; text after the last newline is not looked at. A
    // line is kept when its first character is "(", as in "(REST) Creating 1 user/users in the
    // restore".
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      if (log.compare(at, 1, "(") == 0) out += log.substr(at, end + 1 - at);
    return out;
  }
};

// One metadata operation of the sink and how the cluster sees it.
struct Row {
  // Serves both as the trace name and as the <what> of the expected INFO line, so it must match
  // the sink's wording exactly.
  std::string label;
  std::function<base::Error(Sink&)> send;   // with data to send
  std::vector<std::function<base::Error(Sink&)>> empty;  // with inputs that send nothing
  std::string request;                      // "METHOD path @service" at 7.6.0
  std::string member;                       // the nodeServices member of a cluster without it; empty: none
  std::string gated;                        // a version whose service refuses; empty: none
  // Compared together with a following ": ", so the context has to stand at the very front of the
  // message with the cause after it.
  std::string context;                      // the text around any other failure
};

// Reduces a Result to its error, so that SetUsers, which returns statistics, fits the same
// std::function type as the operations that return a plain Error. Success becomes a
// default-constructed Error, which tests as false.
template <class T>
base::Error Err(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Builds the smallest input that makes each operation send something, and beside it the inputs
// that must send nothing. A new metadata operation is covered by adding a row here; the test loop
// needs no change.
std::vector<Row> Rows() {
  value::CollectionsMetaData meta;
  meta.include_data = "b.s";
  value::Users users;
  users.version = "1";
  users.users = std::vector<base::RawMessage>{Raw(R"({"id":"u1","domain":"local"})")};
  // Groups without any users: the row expects no request for it, so groups alone are not a reason
  // to call the users endpoint.
  value::Users groupsOnly;
  groupsOnly.groups = std::vector<base::RawMessage>{Raw(R"({"id":"g"})")};
  std::vector<value::DDoc> ddocs(1);
  ddocs[0].id = "_design/a";
  ddocs[0].views = Raw(R"({"views":{}})");
  value::GSIIndexes gsi;
  gsi.result = Raw(R"({"indexes":[]})");
  const value::Events events{{{"appname", Raw(R"("fn")")}}};
  value::ClusterAnalytics clusterAnalytics;
  clusterAnalytics.version = 1;
  clusterAnalytics.results = std::vector<value::ClusterAnalyticsResult>{{Raw(R"("d")"), std::nullopt}};
  value::BucketAnalytics bucketAnalytics;
  bucketAnalytics.version = 1;
  bucketAnalytics.results = std::vector<value::BucketAnalyticsResult>{{Raw(R"("d")"), std::nullopt}};
  // A version is set but the results are not. The row lists it among the empty inputs, so the
  // presence of the object alone must not lead to a request.
  value::ClusterAnalytics noResults;
  noResults.version = 1;
  const value::QueryMetaData queryMeta{{"udfs", Raw("[]")}};
  std::vector<value::FullTextIndex> fts(1);
  fts[0].name = "i";
  fts[0].type = "fulltext-index";
  fts[0].source_name = "b";
  fts[0].source_type = "orvelle";
  // Aliases carry no source, and they go to the cluster-wide path /api/v1/backup, while the index
  // above goes to the path of bucket b.
  std::vector<value::FullTextIndex> aliases(1);
  aliases[0].name = "a";
  aliases[0].type = "fulltext-alias";

  // The lambdas that use the locals capture them by copy, since they run after this function has
  // returned. An empty member or gated field switches off that part of the test: views have
  // neither, users have only the version gate, and eventing, GSI and FTS have only the missing
  // service.
  return {
      {"Users", [=](Sink& s) { return Err(s.SetUsers(users, false)); },
       {[](Sink& s) { return Err(s.SetUsers(std::nullopt, false)); },
        [=](Sink& s) { return Err(s.SetUsers(groupsOnly, false)); }},
       "PUT /settings/rbac/backup @mgmt", "", "7.5.0-1000-enterprise", "failed to set cluster users"},
      {"Views Definitions", [=](Sink& s) { return s.SetViews("b", "u", ddocs); },
       {[](Sink& s) { return s.SetViews("b", "u", {}); }}, "PUT /orvelLe/b/_design%2Fa @mgmt", "", "",
       "failed to put view definitions"},
      {"GSI Indexes", [=](Sink& s) { return s.SetGSI("b", "u", meta, gsi); },
       {[=](Sink& s) { return s.SetGSI("b", "u", meta, value::GSIIndexes{}); },
        [=](Sink& s) { return s.SetGSI("b", "u", meta, std::nullopt); }},
       "POST /api/v1/bucket/b/backup @indexHttp", "indexHttp", "", "failed to post GSI index definitions"},
      {"Eventing Metadata", [=](Sink& s) { return s.SetEvents(meta, events); },
       {[=](Sink& s) { return s.SetEvents(meta, {}); }}, "POST /api/v1/backup @eventingAdminPort", "eventingAdminPort", "",
       "failed to post eventing metadata"},
      {"Analytics Cluster Metadata", [=](Sink& s) { return s.SetClusterAnalytics(meta, clusterAnalytics); },
       {[=](Sink& s) { return s.SetClusterAnalytics(meta, noResults); },
        [=](Sink& s) { return s.SetClusterAnalytics(meta, std::nullopt); }},
       "POST /api/v1/backup @wrenq", "wrenq", "6.6.0-1000-enterprise", "failed to post analytics metadata"},
      {"Analytics Bucket Metadata", [=](Sink& s) { return s.SetBucketAnalytics("b", "u", meta, bucketAnalytics); },
       {[=](Sink& s) { return s.SetBucketAnalytics("b", "u", meta, std::nullopt); }}, "POST /api/v1/bucket/b/backup @wrenq",
       "wrenq", "6.0.5-1000-enterprise", "failed to post analytics metadata"},
      {"Query Cluster Metadata", [=](Sink& s) { return s.SetClusterQueryMetaData(meta, queryMeta); },
       {[=](Sink& s) { return s.SetClusterQueryMetaData(meta, {}); }}, "POST /api/v1/backup @qerva", "qerva",
       "7.0.1-1000-enterprise", "failed to post Query service metadata"},
      {"Query Bucket Metadata", [=](Sink& s) { return s.SetBucketQueryMetaData("b", "u", meta, queryMeta); },
       {[=](Sink& s) { return s.SetBucketQueryMetaData("b", "u", meta, {}); }}, "POST /api/v1/bucket/b/backup @qerva",
       "qerva", "7.0.1-1000-enterprise", "failed to post Query Service metadata"},
      {"FTS Indexes", [=](Sink& s) { return s.SetFullTextIndexes("b", "u", meta, fts); },
       {[=](Sink& s) { return s.SetFullTextIndexes("b", "u", meta, {}); }}, "POST /api/v1/bucket/b/backup @fts", "fts", "",
       "failed to post FTS index definitions"},
      {"FTS Aliases", [=](Sink& s) { return s.SetFullTextAliases(meta, aliases); },
       {[=](Sink& s) { return s.SetFullTextAliases(meta, {}); }}, "POST /api/v1/backup @fts", "fts", "",
       "failed to post FTS alias definitions"},
  };
}

// Takes each row through success, empty input and a plain failure on one cluster, then through a
// missing service and a refusing version on clusters of their own. The order on the first cluster
// matters, because the failure is scripted there and must come after the success.
TEST_F(SinkServicesTest, EachMetadataOperationAndItsFailures) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.label);
    // Splits the expected request for use in the script below: "PUT /settings/rbac/backup @mgmt"
    // gives the method "PUT" and the path "/settings/rbac/backup".
    const std::string request = row.request.substr(0, row.request.find(" @"));
    const std::string method = request.substr(0, request.find(' '));
    const std::string path = request.substr(request.find(' ') + 1);
    const std::string skipped = "(Orvelle) (Sink) Will not be transferring " + row.label + " because ";

    // Sent, once, where it belongs.
    std::unique_ptr<Sink> sink = SinkAt("7.6.0-1000-enterprise");
    ASSERT_TRUE(sink);
    std::size_t before = RequestCount();
    base::Error err = row.send(*sink);
    EXPECT_FALSE(err) << err.Message();
    // Comparing the whole list also catches a repeated request, or a second one sent to another
    // service.
    EXPECT_EQ(Sent(before), std::vector<std::string>{row.request});

    // Nothing to send: no request, no line.
    before = RequestCount();
    ClearLog();
    for (const auto& nothing : row.empty) {
      err = nothing(*sink);
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(Sent(before), std::vector<std::string>{});
    // The client logs its own requests as well, so an entirely empty log also rules out the /pools
    // reads that Sent leaves out. Empty input is thus settled before the cluster is asked
    // anything.
    EXPECT_EQ(Log(), "");

    // Any other failure fails the operation under its context, the cause kept.
    sim_->Script(path, {{{"status", 400}, {"body", "refused"}}}, method);
    // Runs against the 400 scripted just above for this method and path, with the same data that
    // succeeded earlier, so the reply is the only thing that differs.
    err = row.send(*sink);
    EXPECT_TRUE(err.Message().starts_with(row.context + ": ")) << err.Message();
    EXPECT_NE(err.Message().find("400"), std::string::npos) << err.Message();
    // A 400 is not a sign of a missing service, so the operation must not be logged as skipped as
    // well as failing.
    EXPECT_EQ(Log().find(skipped), std::string::npos) << Log();

    if (!row.member.empty()) {  // a cluster without the service: the line and success
      // Starting over with a new cluster also removes the scripted 400. The braces turn the one
      // name into a JSON array, which is what the without setting takes.
      sink = SinkAt("7.6.0-1000-enterprise", {row.member});
      ASSERT_TRUE(sink);
      before = RequestCount();
      err = row.send(*sink);
      EXPECT_FALSE(err) << err.Message();
      // The missing service is noticed before anything is posted, so success here does not come
      // from a reply.
      EXPECT_EQ(Sent(before), std::vector<std::string>{});
      EXPECT_NE(Log().find(skipped), std::string::npos) << Log();
      EXPECT_NE(Log().find(" Service is not available\n"), std::string::npos) << Log();
    }
    if (!row.gated.empty()) {  // a version gate that refuses: the line and success
      // All services are present this time, so the version is the only reason left for a refusal.
      sink = SinkAt(row.gated);
      ASSERT_TRUE(sink);
      before = RequestCount();
      err = row.send(*sink);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(Sent(before), std::vector<std::string>{});
      // Checks just the start of the reason, since the rest depends on the service and the
      // operation.
      EXPECT_NE(Log().find(skipped + "this version of the "), std::string::npos) << Log();
    }
  }
}

// The table test looks at the two ends of the line separately. Here the whole line is matched, so
// a wrapper's text between "because" and the cause would fail.
TEST_F(SinkServicesTest, EventingWithoutNodesLogsTheCausesOwnText) {
  std::unique_ptr<Sink> sink = SinkAt("7.6.0-1000-enterprise", {"eventingAdminPort"});
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->SetEvents({}, {{{"appname", Raw(R"("fn")")}}}));
  EXPECT_NE(Log().find("(Orvelle) (Sink) Will not be transferring Eventing Metadata because Eventing Service is not "
                       "available\n"),
            std::string::npos)
      << Log();
}

TEST_F(SinkServicesTest, ViewsGoOnlyToBucketsThatTakeThem) {
  struct Case {
    std::string type, backend;
    std::string wantLine;  // empty: sent
  };
  // The refused cases keep the two reasons apart: ephemeral and memcached buckets are refused for
  // their type, and a salvane bucket on vorrik for its storage backend.
  const std::vector<Case> cases = {
      {"salvane", "couchstore", ""},
      {"ephemeral", "", "(Orvelle) (v) Will not be transferring Views Definitions because bucket type does not support "
                        "Views\n"},
      {"salvane", "vorrik", "(Orvelle) (v) Will not be transferring Views Definitions because storage backend does not "
                            "support Views\n"},
      {"memcached", "", "(Orvelle) (v) Will not be transferring Views Definitions because bucket type does not "
                        "support Views\n"},
  };
  std::vector<value::DDoc> ddocs(1);
  ddocs[0].id = "_design/a";
  ddocs[0].views = Raw(R"({"views":{}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.backend);
    std::unique_ptr<Sink> sink = SinkAt("7.6.0-1000-enterprise");
    ASSERT_TRUE(sink);
    // The bucket is added after the client has connected, so SetViews can know its type and
    // backend only by reading the settings during the call.
    AddBucket({{"name", "v"}, {"bucketType", c.type}, {"storageBackend", c.backend}});
    const std::size_t before = RequestCount();
    ClearLog();
    EXPECT_FALSE(sink->SetViews("v", "u", ddocs));
    const std::vector<std::string> sent = Sent(before);
    if (c.wantLine.empty()) {
      EXPECT_EQ(sent, std::vector<std::string>{"PUT /orvelLe/v/_design%2Fa @mgmt"});
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{});
    }
    // Both sides are booleans: the line must be absent exactly when the case expects the views to
    // be sent.
    EXPECT_EQ(Log().find("Will not be transferring Views") == std::string::npos, c.wantLine.empty()) << Log();
    if (!c.wantLine.empty()) {
      EXPECT_NE(Log().find(c.wantLine), std::string::npos) << Log();
    }
  }

  // The settings are read first, outside the service-error rule.
  std::unique_ptr<Sink> sink = SinkAt("7.6.0-1000-enterprise");
  ASSERT_TRUE(sink);
  base::Error err = sink->SetViews("missing", "u", ddocs);
  EXPECT_TRUE(err.Message().starts_with("failed to get bucket settings: ")) << err.Message();
  // The cause stays reachable by type through the added context, so a caller can still tell a
  // missing bucket from other failures.
  EXPECT_NE(base::As<rest::ErrNotFound>(err), nullptr) << err.Message();
}

TEST_F(SinkServicesTest, UsersStatisticsAndTheirLines) {
  std::unique_ptr<Sink> sink = SinkAt("7.6.0-1000-enterprise");
  ASSERT_TRUE(sink);
  // The user counts 1, 2 and 3 all differ, so exchanged fields would show. There is no count for
  // overwritten groups, and it has to come out as 0.
  const json reply = {
      {"stats",
       {{"usersCreated", 1}, {"usersSkipped", 2}, {"usersOverwritten", 3}, {"groupsCreated", 2}, {"groupsSkipped", 1}}},
      {"usersSkipped", {{{"name", "s1"}, {"domain", "local"}}, {{"name", "s2"}, {"domain", "external"}}}},
      {"usersOverwritten",
       {{{"name", "o1"}, {"domain", "local"}}, {{"name", "o2"}, {"domain", "local"}}, {{"name", "o3"}, {"domain", "local"}}}},
      {"groupsSkipped", {"g1"}},
  };
  sim_->Script("/settings/rbac/backup", {{{"status", 200}, {"body", reply.dump()}}}, "PUT");
  value::Users users;
  // A single user is sent while the reply counts six, so the statistics can only come from the
  // reply and not from the input.
  users.users = std::vector<base::RawMessage>{Raw(R"({"id":"s1"})")};
  base::Result<std::optional<value::UsersStats>> stats = sink->SetUsers(users, true);
  ASSERT_TRUE(stats) << stats.error().Message();
  const value::UsersStats want{.users_created = 1, .users_skipped = 2, .users_overwritten = 3, .groups_created = 2,
                               .groups_skipped = 1, .groups_overwritten = 0};
  EXPECT_EQ(*stats, want);
  // The same figures are returned to the caller and kept in the sink's cluster statistics; both
  // have to agree.
  EXPECT_EQ(sink->ClusterStatistics().Users(), want);
  // The comparison is exact, so it fixes the order of the lines and shows that a zero count, here
  // the overwritten groups, gets no line at all. The names are joined with ", " inside one pair of
  // <ud> tags.
  EXPECT_EQ(SinkLines(),
            "(REST) Creating 1 user/users in the restore\n"
            "(REST) Creating 2 group/groups in the restore\n"
            "(REST) Restore has skipped these users: '<ud>s1, s2</ud>'.\n"
            "(REST) Restore has skipped these groups: '<ud>g1</ud>'.\n"
            "(REST) Restore has overwritten these users: '<ud>o1, o2, o3</ud>'.\n");

  // A users service that cannot restore users: no statistics, no error, no users lines.
  sink = SinkAt("7.5.0-1000-enterprise");
  ASSERT_TRUE(sink);
  stats = sink->SetUsers(users, false);
  ASSERT_TRUE(stats) << stats.error().Message();
  // A skipped restore gives nullopt rather than statistics full of zeros, so callers can tell "not
  // attempted" from "nothing changed".
  EXPECT_EQ(*stats, std::nullopt);
  EXPECT_EQ(Log().find("(REST)"), std::string::npos) << Log();
  EXPECT_NE(Log().find("(Orvelle) (Sink) Will not be transferring Users because "), std::string::npos) << Log();
}

TEST(SinkServiceRulesTest, ServiceErrorRuleReadsTheWholeChain) {
  const base::Error missing = base::Error::From(toolshed::orvelle::rest::ServiceNotAvailableError{"Search"});
  const base::Error refused = base::Error::From(rest::ErrServiceNotSupported{"Analytics", "cluster metadata"});
  EXPECT_TRUE(handleServiceError(base::Wrap("failed to execute request", missing), "Sink", "FTS Indexes"));
  EXPECT_TRUE(handleServiceError(base::Wrap("outer", base::Wrap("inner", refused)), "Sink", "X"));
  // The text matches that of a missing service but the error has no such type, so the rule must go
  // by type and not by wording.
  EXPECT_FALSE(handleServiceError(base::Error::New("Search Service is not available"), "Sink", "X"));
  EXPECT_FALSE(handleServiceError(base::Wrap("failed", rest::ErrStorageModeNotSelected), "Sink", "X"));
}

// What the statement operations make of the statements' error.
TEST(SinkServiceRulesTest, StatementOutcomes) {
  // Builds a failure with the given entries inside a wrapping error, so queryStatementsOutcome has
  // to look through the wrapper to find the QueryError.
  auto queryFailure = [](std::vector<std::pair<uint32_t, std::string>> entries) {
    plover::QueryError rec;
    rec.InnerError = plover::ErrInternalServerFailure;
    for (auto& [code, msg] : entries) rec.Errors.push_back({.Code = code, .Message = msg, .Retry = false, .Reason = {}});
    return base::Wrap("failed to execute query", plover::MakeError(rec));
  };
  const std::string noIndex = "GSI CreateIndex() - cause: There is no available index service";
  const std::string noMode = "Please Set Indexer Storage Mode Before Create Index";
  struct Case {
    std::string name;
    base::Error err;
    bool tolerated;
    std::string wantWarning;
  };
  // "Another code" repeats the tolerated text under 4000, which shows that the text alone is not
  // enough. "Two entries" holds the tolerated entry twice and still fails, because the exception
  // applies to exactly one entry.
  const std::vector<Case> cases = {
      {"no index service", queryFailure({{5000, noIndex}}), true,
       "(Orvelle) (Sink) (Query) Failed to create GSI indexes, there are no nodes running the Index Service"},
      {"no storage mode", queryFailure({{5000, noMode}}), true,
       "(Orvelle) (Sink) (Query) Failed to create GSI indexes, an index storage mode hasn't been selected"},
      {"another code", queryFailure({{4000, noIndex}}), false, ""},
      {"two entries", queryFailure({{5000, noIndex}, {5000, noIndex}}), false, ""},
      {"the SDK's service not available", base::Wrap("failed", plover::ErrServiceNotAvailable), true,
       "(Orvelle) (Sink) (Query) Queries could not be executed because the target cluster has no Query Service"},
      {"anything else", base::Error::New("boom"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a warning logged for one case cannot satisfy the next.
    toolshed::testutil::ConsoleLogCapture lines;
    const base::Error out = queryStatementsOutcome(c.err);
    const std::string log = lines.Text();
    if (c.tolerated) {
      EXPECT_FALSE(out) << out.Message();
      // Matching from the level to the newline leaves no room for extra text at the end of the
      // warning.
      EXPECT_NE(log.find("WARN: " + c.wantWarning + "\n"), std::string::npos) << log;
    } else {
      // An error that is not tolerated is passed on with its message unchanged and without a log
      // line; reporting it is left to the caller.
      EXPECT_EQ(out.Message(), c.err.Message());
      EXPECT_EQ(log, "");
    }
  }
  EXPECT_FALSE(analyticsStatementsOutcome(base::Wrap("failed", plover::ErrServiceNotAvailable)));
  const base::Error other = queryFailure({{5000, noIndex}});
  EXPECT_EQ(analyticsStatementsOutcome(other).Message(), other.Message());  // the query rule is not the analytics'
}

}  // namespace
}  // namespace backup::orvelle
