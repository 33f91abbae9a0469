// The analytics index manager end to end over the core client, against the simulated cluster: the
// statements as the analytics service receives them, the refusals that send nothing, the listings,
// the pending mutations, and the links' forms, paths, listing and error replies. Link secrets are
// checked against every log line, span attribute and error text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/analytics_index_manager.h"
#include "plover/analytics_links.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging_test_util.h"
#include "plover/retry.h"
#include "plover/wait_until_ready.h"
#include "quillon/core/log.h"
#include "quillon/core/log_test_util.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Keeps every span's name and text attributes.
class recordingTracer final : public RequestTracer {
 public:
  // A span borrows the mutex of the tracer that made it, so one lock covers the span list and all
  // attributes. The tracer must therefore outlive its spans. Events, End and the span context are
  // ignored, because the tests read only names and attributes.
  struct span final : plover::RequestSpan {
    std::string name;
    std::map<std::string, std::string> attributes;  // texts only
    // Points to the tracer's mu_. RequestSpan sets it before handing the span out, and
    // SetAttribute dereferences it without a check.
    std::mutex* mu = nullptr;
    void AddEvent(std::string_view, base::Time) override {}
    RequestSpanContext Context() override { return {}; }
    void End() override {}
    // Keeps a value only when the variant holds a std::string and drops numbers and other kinds.
    // Setting a key again overwrites the earlier text.
    void SetAttribute(std::string_view key, SpanAttributeValue value) override {
      if (const auto* text = std::get_if<std::string>(&value)) {
        std::lock_guard lock(*mu);
        attributes[std::string(key)] = *text;
      }
    }
  };

  // Name and mutex are filled in before the span enters spans_, so no other thread can see it half
  // built. Inside this class the method's name hides the type's, which is why the type is written
  // as plover::RequestSpan.
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext&, std::string_view name) override {
    auto s = std::make_shared<span>();
    s->name = std::string(name);
    s->mu = &mu_;
    std::lock_guard lock(mu_);
    spans_.push_back(s);
    return s;
  }

  // The attribute of the last span of that name; empty when there is none.
  std::string Attribute(const std::string& spanName, const std::string& key) {
    std::lock_guard lock(mu_);
    // Walks from the newest span to the oldest and stops at the first with this name, even if it
    // lacks the key. After two ConnectLink calls, the second call's statement is returned. The
    // count check keeps operator[] from adding an empty entry.
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it)
      if ((*it)->name == spanName) return (*it)->attributes.count(key) ? (*it)->attributes[key] : "";
    return "";
  }

  // Every attribute text of every span.
  std::vector<std::string> Texts() {
    // Copies the texts out under the lock as key=value, so the caller can search the result
    // without holding it.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : spans_)
      for (const auto& [k, v] : s->attributes) out.push_back(k + "=" + v);
    return out;
  }

 private:
  std::mutex mu_;  // guards spans_ and every span's attributes
  // In order of creation, which Attribute relies on to find the last one. The shared pointers keep
  // spans readable after the client has let go of them.
  std::vector<std::shared_ptr<span>> spans_;
};

// Lets the core client make one attempt only.
class noRetry final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    return nullptr;
  }
};

class AnalyticsIndexManagerSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself before it posts to the simulator.
    if (HasFatalFailure()) return;
    // The same user and password go to the key-value side and to the cluster side. They must match
    // what manager() puts in its options, or connecting fails.
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
  }

  void TearDown() override {
    // cluster_ stays null when a test never called manager() or when connecting failed. An Error
    // converts to true when it holds a failure, so EXPECT_FALSE means that closing succeeded.
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // Connects and waits for the analytics service, so that the cluster map is known.
  AnalyticsIndexManager* manager() {
    ClusterOptions opts;
    opts.Username = "alice";
    opts.Password = "pw";
    opts.Tracer = tracer_;
    opts.TimeoutsConfig.AnalyticsTimeout = 40s;  // the operations' default, not the management one
    // Kept far from the 40s above so that the timeout seen by the service tells which of the two
    // was applied.
    opts.TimeoutsConfig.ManagementTimeout = 3s;
    auto c = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
    EXPECT_TRUE(c) << c.error().Message();
    // Fatal assertions need a function returning void, so a failed connection is reported with
    // EXPECT and a null result. Each caller checks for null with ASSERT_NE before using the
    // manager. A failed wait further down is recorded too, but still yields a manager.
    if (!c) return nullptr;
    cluster_ = std::move(*c);
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeAnalytics}};
    base::Error err = cluster_->WaitUntilReady(60s, &wait);
    EXPECT_FALSE(err) << err.Message();
    mgr_ = std::make_unique<AnalyticsIndexManager>(cluster_->AnalyticsIndexes());
    return mgr_.get();
  }

  // The statements the analytics service received, in order.
  static std::vector<std::string> Statements() {
    // The simulator's log is shared between services, hence the filter on "analytics". A request
    // whose statement is not a string is kept as an empty text, so it still shows up in the
    // comparison instead of vanishing.
    std::vector<std::string> out;
    for (const json& r : sim_->Send("GET", "/_sim/query/requests").body)
      if (r["service"] == "analytics") out.push_back(r["statement"].is_string() ? r["statement"].get<std::string>() : "");
    return out;
  }

  // The REST requests the analytics service received, in order. GetPendingMutations shows up here
  // as well as the link calls, while statements are logged elsewhere and read by Statements().
  static std::vector<json> LinkRequests() {
    std::vector<json> out;
    for (const json& r : sim_->Send("GET", "/_sim/analytics/requests").body) out.push_back(r);
    return out;
  }

  // Queues one reply for a statement, found by its exact text, blanks included: "DROP DATAVERSE ``
  // " needs its trailing blank. Scripting the same statement twice gives the replies to successive
  // calls in that order.
  static void ScriptStatement(const std::string& statement, const json& reply) {
    Post("/_sim/query/script", {{"service", "analytics"}, {"statement", statement}, {"replies", {reply}}});
  }

  // Queues one reply by HTTP method alone, whatever the path. A "GET" script thus answers GetLinks
  // or GetPendingMutations, whichever comes next, so it has to be posted right before the call it
  // is meant for.
  static void ScriptLink(const std::string& method, const json& reply) {
    Post("/_sim/analytics/script", {{"method", method}, {"replies", {reply}}});
  }

  // Declared ahead of cluster_, so it is destroyed after it. Spans point into the tracer's mutex,
  // and the client may hold spans until it is gone.
  std::shared_ptr<recordingTracer> tracer_ = std::make_shared<recordingTracer>();
  std::unique_ptr<Cluster> cluster_;
  // Declared after cluster_ and so destroyed first. TearDown has closed the cluster by then, so no
  // operation may be started through it at that stage.
  std::unique_ptr<AnalyticsIndexManager> mgr_;
};

using runFn = std::function<base::Error(const AnalyticsIndexManager&)>;

TEST_F(AnalyticsIndexManagerSimTest, StatementsAsTheServiceReceivesThem) {
  struct Case {
    const char* what;
    runFn run;
    // Compared character by character. An optional clause that is left out still leaves its blank:
    // "CREATE DATAVERSE `x` " ends in one, and "CREATE DATASET  `ds`" has two in a row.
    std::string want;
  };
  // The lambdas take auto& and are stored as runFn, so each runs on a const manager. The options
  // are locals whose address is passed, which is enough because a call blocks until its reply is
  // read.
  const std::vector<Case> cases = {
      {"compound dataverse, if not exists",
       [](auto& m) {
         CreateAnalyticsDataverseOptions o;
         o.IgnoreIfExists = true;
         return m.CreateDataverse("a/b", &o);
       },
       "CREATE DATAVERSE `a`.`b` IF NOT EXISTS"},
      {"plain dataverse", [](auto& m) { return m.CreateDataverse("x"); }, "CREATE DATAVERSE `x` "},
      {"drop dataverse if exists",
       [](auto& m) {
         DropAnalyticsDataverseOptions o;
         o.IgnoreIfNotExists = true;
         return m.DropDataverse("x", &o);
       },
       "DROP DATAVERSE `x` IF EXISTS"},
      {"dataset with a WHERE condition",
       [](auto& m) {
         CreateAnalyticsDatasetOptions o;
         // A condition that already begins with WHERE, here in lower case, is sent unchanged and
         // gets no second keyword.
         o.Condition = "where x = 1";
         return m.CreateDataset("ds", "b", &o);
       },
       "CREATE DATASET  `ds` ON `b` where x = 1"},
      {"dataset with a bare condition in a compound dataverse",
       [](auto& m) {
         CreateAnalyticsDatasetOptions o;
         // Without a leading WHERE the keyword is put in front, so "x = 1" is sent as "WHERE x =
         // 1".
         o.Condition = "x = 1";
         o.DataverseName = "a/b";
         o.IgnoreIfExists = true;
         return m.CreateDataset("ds", "b", &o);
       },
       "CREATE DATASET IF NOT EXISTS `a`.`b`.`ds` ON `b` WHERE x = 1"},
      {"dataset without condition", [](auto& m) { return m.CreateDataset("ds", "b"); },
       "CREATE DATASET  `ds` ON `b` "},
      {"drop dataset in a dataverse",
       [](auto& m) {
         DropAnalyticsDatasetOptions o;
         o.DataverseName = "d";
         o.IgnoreIfNotExists = true;
         return m.DropDataset("ds", &o);
       },
       "DROP DATASET `d`.`ds` IF EXISTS"},
      {"index of one field", [](auto& m) { return m.CreateIndex("ds", "i", {{"f", "string"}}); },
       "CREATE INDEX `i`  ON `ds` (f:string)"},
      {"index of two fields in a dataverse",
       [](auto& m) {
         CreateAnalyticsIndexOptions o;
         o.DataverseName = "d";
         o.IgnoreIfExists = true;
         // The fields are a std::map, so they reach the statement sorted by field name: f before
         // g, in whatever order they are written here.
         return m.CreateIndex("ds", "i", {{"f", "string"}, {"g", "int64"}}, &o);
       },
       "CREATE INDEX `i` IF NOT EXISTS ON `d`.`ds` (f:string,g:int64)"},
      {"drop index if exists",
       [](auto& m) {
         DropAnalyticsIndexOptions o;
         o.IgnoreIfNotExists = true;
         return m.DropIndex("ds", "i", &o);
       },
       "DROP INDEX `ds`.i IF EXISTS"},
      {"connect the local link", [](auto& m) { return m.ConnectLink(); }, "CONNECT LINK Local"},
      {"connect in a dataverse",
       [](auto& m) {
         ConnectAnalyticsLinkOptions o;
         // No link name is given, so "Local" is used. The dataverse makes it a quoted name,
         // `d`.`Local`, whereas the case before sends a bare Local.
         o.DataverseName = "d";
         return m.ConnectLink(&o);
       },
       "CONNECT LINK `d`.`Local`"},
      {"disconnect a named link in a compound dataverse, a blank in its quoted name",
       [](auto& m) {
         DisconnectAnalyticsLinkOptions o;
         o.DataverseName = "a/b";
         // The blank is accepted because a dataverse is set and the name goes between backquotes.
         // A bare link name with a blank is among the refusals tested further down.
         o.LinkName = "my link";
         return m.DisconnectLink(&o);
       },
       "DISCONNECT LINK `a`.`b`.`my link`"},
      {"disconnect a named link", [](auto& m) {
         DisconnectAnalyticsLinkOptions o;
         o.LinkName = "l";
         return m.DisconnectLink(&o);
       },
       "DISCONNECT LINK l"},
  };
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = c.run(*m);
    EXPECT_FALSE(err) << err.Message();
    want.push_back(c.want);
  }
  // One comparison for the whole run checks the order, too, and that no call sent an additional
  // statement, such as a repeated attempt.
  EXPECT_EQ(Statements(), want);
  // The time left that the core client sends: under the analytics timeout, well over the management one.
  const json first = sim_->Send("GET", "/_sim/query/requests").body.at(0);
  // The timeout arrives as text. std::stod reads the number at its start and ignores whatever
  // follows it, such as a unit.
  const double left = std::stod(first["timeout"].get<std::string>());
  // A remainder above 30 cannot come from the 3s management timeout. It cannot exceed 40, since
  // time has only been running down, and the 10s between leave room for a slow machine.
  EXPECT_GT(left, 30);
  EXPECT_LE(left, 40);
  EXPECT_EQ(tracer_->Attribute("manager_analytics_drop_index", "db.statement"), "DROP INDEX `ds`.i IF EXISTS");
  EXPECT_EQ(tracer_->Attribute("manager_analytics_connect_link", "db.statement"), "CONNECT LINK `d`.`Local`");
  EXPECT_EQ(tracer_->Attribute("manager_analytics_create_dataverse", "db.orvelle.service"), "management");
}

TEST_F(AnalyticsIndexManagerSimTest, ARefusedStatementIsTheServicesClassifiedError) {
  // An empty name is not checked: the service refuses the empty pair of backquotes.
  ScriptStatement("DROP DATAVERSE `` ", {{"status", 404}, {"errors", {{{"code", 24034}, {"msg", "no dataverse"}}}}});
  // An error after the rows ends the call too.
  ScriptStatement("CREATE DATAVERSE `late` ",
                  {{"results", {1, 2}}, {"errors", {{{"code", 24039}, {"msg", "exists"}}}}});
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  // The empty name becomes an empty pair of backquotes and matches the first script. Its code
  // 24034 is what turns the reply into ErrDataverseNotFound.
  base::Error err = m->DropDataverse("");
  EXPECT_TRUE(base::Is(err, ErrDataverseNotFound)) << err.Message();
  ASSERT_NE(base::As<AnalyticsError>(err), nullptr) << err.Message();
  EXPECT_EQ(base::As<AnalyticsError>(err)->Statement, "DROP DATAVERSE `` ");
  // This reply carries two rows before its error 24039. The call can report ErrDataverseExists
  // only by reading past the rows to the end.
  err = m->CreateDataverse("late");
  EXPECT_TRUE(base::Is(err, ErrDataverseExists)) << err.Message();
}

// Every refusal matches ErrInvalidArgument and sends nothing, statement or REST call.
TEST_F(AnalyticsIndexManagerSimTest, RefusedArgumentsSendNothing) {
  struct Case {
    const char* what;
    runFn run;
    // The text without the "invalid arguments: " prefix, which the loop below adds before
    // comparing the whole message.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty dataverse", [](auto& m) { return m.CreateDataverse(""); }, "dataverse name cannot be empty"},
      {"empty dataset", [](auto& m) { return m.CreateDataset("", "b"); }, "dataset name cannot be empty"},
      {"empty index", [](auto& m) { return m.CreateIndex("ds", "", {{"f", "string"}}); },
       "index name cannot be empty"},
      {"no fields", [](auto& m) { return m.CreateIndex("ds", "i", {}); },
       "you must specify at least one field to index"},
      {"backquote in a dataverse part", [](auto& m) { return m.CreateDataverse("a/b`; DROP DATAVERSE c; `"); },
       "dataverse name must not contain a backquote"},
      {"backquote in a dropped dataverse", [](auto& m) { return m.DropDataverse("x`"); },
       "dataverse name must not contain a backquote"},
      {"backquote in a bucket", [](auto& m) { return m.CreateDataset("ds", "b` WHERE 1=1 --"); },
       "bucket name must not contain a backquote"},
      {"backquote in a dataset's dataverse",
       [](auto& m) {
         DropAnalyticsDatasetOptions o;
         o.DataverseName = "d`";
         return m.DropDataset("ds", &o);
       },
       "dataverse name must not contain a backquote"},
      {"backquote in an index", [](auto& m) { return m.CreateIndex("ds", "i`", {{"f", "string"}}); },
       "index name must not contain a backquote"},
      {"blank in a bare index", [](auto& m) { return m.DropIndex("ds", "i IF EXISTS"); },
       "index name must not contain a backquote, white space or \";\""},
      {"semicolon in a bare index", [](auto& m) { return m.DropIndex("ds", "i;DROP"); },
       "index name must not contain a backquote, white space or \";\""},
      {"blank in a bare link",
       [](auto& m) {
         ConnectAnalyticsLinkOptions o;
         o.LinkName = "l x";
         return m.ConnectLink(&o);
       },
       "link name must not contain a backquote, white space or \";\""},
      {"semicolon in a bare link",
       [](auto& m) {
         DisconnectAnalyticsLinkOptions o;
         o.LinkName = "l;";
         return m.DisconnectLink(&o);
       },
       "link name must not contain a backquote, white space or \";\""},
      {"backquote in a quoted link",
       [](auto& m) {
         ConnectAnalyticsLinkOptions o;
         o.DataverseName = "d";
         o.LinkName = "l`";
         return m.ConnectLink(&o);
       },
       "link name must not contain a backquote"},
      {"listing by name without dataverse",
       [](auto& m) {
         GetAnalyticsLinksOptions o;
         o.Name = "l";
         auto r = m.GetLinks(&o);
         // GetLinks returns a Result, so it is reduced to an Error to fit runFn. A call that
         // wrongly succeeded gives an empty Error, which does not match ErrInvalidArgument and
         // fails the case.
         return r ? base::Error{} : r.error();
       },
       "when name is set then dataverse must also be set"},
      {"s3 link without region",
       [](auto& m) {
         // Every field but Region is filled in, so that the missing region is the only ground for
         // refusal.
         S3ExternalAnalyticsLink l;
         l.Dataverse = "d";
         l.LinkName = "l";
         l.AccessKeyID = "k";
         l.SecretAccessKey = "s";
         return m.CreateLink(l);
       },
       "region must be set for s3 analytics links"},
  };
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = c.run(*m);
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
    EXPECT_EQ(err.Message(), "invalid arguments: " + c.message);
  }
  // Checked once after all cases, against both logs, because some refusals concern statements and
  // others REST calls.
  EXPECT_EQ(Statements(), std::vector<std::string>{});
  EXPECT_EQ(LinkRequests(), std::vector<json>{});
}

TEST_F(AnalyticsIndexManagerSimTest, ListingsDecodeEachRowAndTheFirstBadRowEndsTheCall) {
  // Both texts serve as script keys and as the expected statements, so they have to equal what the
  // manager sends to the letter.
  const std::string datasets = "SELECT d.* FROM Metadata.`Dataset` d WHERE d.DataverseName <> \"Metadata\"";
  const std::string indexes = "SELECT d.* FROM Metadata.`Index` d WHERE d.DataverseName <> \"Metadata\"";
  ScriptStatement(datasets, {{"results",
                              {{{"DatasetName", "ds"}, {"DataverseName", "a/b"}, {"LinkName", "Local"},
                                {"BucketName", "b"}, {"Other", 1}},
                               {{"DatasetName", "ds2"}}}}});
  ScriptStatement(indexes, {{"results",
                             {{{"IndexName", "i"}, {"DatasetName", "ds"}, {"DataverseName", "d"}, {"IsPrimary", true}}}}});
  // The second reply for the datasets statement, used by the second GetAllDatasets call. Its
  // middle row is the number 7 between two objects.
  ScriptStatement(datasets, {{"results", {{{"DatasetName", "ok"}}, 7, {{"DatasetName", "after"}}}}});
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);

  auto all = m->GetAllDatasets();
  ASSERT_TRUE(all) << all.error().Message();
  // The unknown field "Other" in the first row is ignored. The second row has only a name, and its
  // absent fields read as empty strings.
  EXPECT_EQ(*all, (std::vector<AnalyticsDataset>{{"ds", "a/b", "Local", "b"}, {"ds2", "", "", ""}}));
  EXPECT_EQ(tracer_->Attribute("manager_analytics_get_all_datasets", "db.statement"), datasets);
  auto idx = m->GetAllIndexes();
  ASSERT_TRUE(idx) << idx.error().Message();
  EXPECT_EQ(*idx, (std::vector<AnalyticsIndex>{{"i", "ds", "d", true}}));

  // The row 7 cannot be decoded into a dataset, so the call fails as a whole: the good row "ok"
  // before it is not returned either.
  auto bad = m->GetAllDatasets();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("cannot unmarshal number"), std::string::npos) << bad.error().Message();
  EXPECT_EQ(Statements(), (std::vector<std::string>{datasets, indexes, datasets}));
}

TEST_F(AnalyticsIndexManagerSimTest, PendingMutationsAndABadStatus) {
  // Covers two edge cases: a negative count passes through unchanged, and dataverse "e", which has
  // no datasets, stays in the result with an empty inner map.
  Post("/_sim/analytics/put", {{"pending", {{"d", {{"ds", 3}, {"ds2", -1}}}, {"e", json::object()}}}});
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  auto got = m->GetPendingMutations();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (AnalyticsPendingMutations{{"d", {{"ds", 3}, {"ds2", -1}}}, {"e", {}}}));
  EXPECT_EQ(tracer_->Attribute("manager_analytics_get_pending_mutations", "db.operation"),
            "GET /analytics/node/agg/stats/remaining");

  ScriptLink("GET", {{"status", 404}, {"body", "no such endpoint"}});
  got = m->GetPendingMutations();
  ASSERT_FALSE(got);
  const HTTPError* he = base::As<HTTPError>(got.error());
  ASSERT_NE(he, nullptr) << got.error().Message();
  // The inner error has a fixed text here and the reply's body is found in ErrorText. Link
  // operations differ: there the body itself becomes the inner text when no known code is in it.
  EXPECT_EQ(he->InnerError.Message(), "failed to get pending mutations");
  EXPECT_EQ(he->ErrorText, "no such endpoint");
  EXPECT_EQ(he->StatusCode, 404u);
  std::vector<json> reqs = LinkRequests();
  // One request for each call, so the 404 was not tried again.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/analytics/node/agg/stats/remaining");
}

// A link with the required fields set. The secret holds a blank so that form encoding is visible
// ("s3cret+key"), and SessionToken stays empty, which leaves it out of the form.
S3ExternalAnalyticsLink s3Link(std::string dataverse) {
  S3ExternalAnalyticsLink l;
  l.Dataverse = std::move(dataverse);
  l.LinkName = "l";
  l.AccessKeyID = "AK";
  l.SecretAccessKey = "s3cret key";
  l.Region = "eu-1";
  return l;
}

TEST_F(AnalyticsIndexManagerSimTest, LinkFormsAndPaths) {
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  S3ExternalAnalyticsLink s3 = s3Link("d");
  s3.SessionToken = "tok";
  ASSERT_FALSE(m->CreateLink(s3));
  // A compound dataverse moves dataverse and link name from the form into the path, with the slash
  // escaped: "a/b" and "l" give /analytics/link/a%2Fb/l.
  ASSERT_FALSE(m->CreateLink(s3Link("a/b")));
  // An Azure link takes the path form even for the plain dataverse "d", and its body then has
  // neither dataverse nor name.
  AzureBlobExternalAnalyticsLink azure;
  azure.Dataverse = "d";
  azure.LinkName = "z";
  azure.AccountName = "acct";
  azure.AccountKey = "k&=";
  ASSERT_FALSE(m->CreateLink(azure));
  OrvelleRemoteAnalyticsLink remote;
  remote.Dataverse = "d";
  remote.LinkName = "r";
  remote.Hostname = "h:8091";
  remote.Username = "u";
  remote.Password = "p w";
  remote.Encryption.EncryptionLevel = AnalyticsEncryptionLevelHalf;
  ASSERT_FALSE(m->CreateLink(remote));
  remote.Encryption.EncryptionLevel = AnalyticsEncryptionLevelFull;
  remote.Encryption.Certificate = "CERT";
  ASSERT_FALSE(m->ReplaceLink(remote));
  ASSERT_FALSE(m->DropLink("l", "d"));
  ASSERT_FALSE(m->DropLink("l", "a/b"));
  GetAnalyticsLinksOptions filters;
  filters.Dataverse = "d";
  filters.Name = "r";
  filters.LinkType = AnalyticsLinkTypeOrvelleRemote;
  ASSERT_TRUE(m->GetLinks(&filters));
  // With a compound dataverse the filters travel in the path and the query stays empty. The blank
  // in "l x" becomes %20 there, while a form body writes it as a plus sign.
  filters.Dataverse = "a/b";
  filters.Name = "l x";
  filters.LinkType = "";
  ASSERT_TRUE(m->GetLinks(&filters));

  struct Want {
    std::string method, path, query, body;
  };
  const std::vector<Want> want = {
      {"POST", "/analytics/link", "",
       "accessKeyId=AK&dataverse=d&name=l&region=eu-1&secretAccessKey=s3cret+key&sessionToken=tok&type=s3"},
      {"POST", "/analytics/link/a%2Fb/l", "", "accessKeyId=AK&region=eu-1&secretAccessKey=s3cret+key&type=s3"},
      {"POST", "/analytics/link/d/z", "", "accountKey=k%26%3D&accountName=acct&type=azureblob"},
      {"POST", "/analytics/link", "",
       "dataverse=d&encryption=half&hostname=h%3A8091&name=r&password=p+w&type=orvelle&username=u"},
      {"PUT", "/analytics/link", "",
       "certificate=CERT&dataverse=d&encryption=full&hostname=h%3A8091&name=r&password=p+w&type=orvelle&username=u"},
      {"DELETE", "/analytics/link", "", "dataverse=d&name=l"},
      {"DELETE", "/analytics/link/a%2Fb/l", "", ""},
      {"GET", "/analytics/link", "dataverse=d&name=r&type=orvelle", ""},
      {"GET", "/analytics/link/a%2Fb/l%20x", "", ""},
  };
  std::vector<json> reqs = LinkRequests();
  // Fatal, because the loop indexes reqs by the positions of want.
  ASSERT_EQ(reqs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i]["method"], want[i].method);
    EXPECT_EQ(reqs[i]["path"], want[i].path);
    EXPECT_EQ(reqs[i]["query"], want[i].query);
    EXPECT_EQ(reqs[i]["body"], want[i].body);
    if (want[i].method != "GET") {
      EXPECT_EQ(reqs[i]["content_type"], "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(reqs[i]["status"], 200);
  }
  EXPECT_EQ(tracer_->Attribute("manager_analytics_get_all_links", "db.operation"), "GET /analytics/link/a%2Fb/l%20x");
  EXPECT_EQ(tracer_->Attribute("manager_analytics_drop_link", "db.operation"), "DELETE /analytics/link/a%2Fb/l");
}

TEST_F(AnalyticsIndexManagerSimTest, ListedLinksOfKnownKindsWithoutSecrets) {
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  OrvelleRemoteAnalyticsLink remote;
  remote.Dataverse = "a/b";
  remote.LinkName = "r";
  remote.Hostname = "h:8091";
  remote.Username = "u";
  remote.Password = "pw";
  remote.Encryption.EncryptionLevel = AnalyticsEncryptionLevelFull;
  remote.Encryption.Certificate = "CERT";
  remote.Encryption.ClientCertificate = "CC";
  remote.Encryption.ClientKey = "CK";
  ASSERT_FALSE(m->CreateLink(remote));
  ASSERT_FALSE(m->CreateLink(s3Link("d")));
  // These four entries are listed after the two links created above. Three of them have an
  // unknown, missing or non-string type and are skipped, so 6 listed entries give 3 links.
  Post("/_sim/analytics/put", {{"listed",
                                {{{"type", "kafka"}, {"name", "k"}},
                                 {{"name", "untyped"}},
                                 {{"type", 3}},
                                 {{"type", "azureblob"}, {"dataverse", "d"}, {"name", "z"}, {"accountName", 5},
                                  {"blobEndpoint", "https://b"}}}}});
  testutil::RecordingLogger log;
  auto links = m->GetLinks();
  ASSERT_TRUE(links) << links.error().Message();
  ASSERT_EQ(links->size(), 3u);

  // GetLinks returns pointers to the base type, and the cast checks that the entry's type selected
  // the right concrete link.
  const auto* r = dynamic_cast<const OrvelleRemoteAnalyticsLink*>((*links)[0].get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Dataverse, "a/b");  // listed under "scope"
  EXPECT_EQ(r->LinkName, "r");
  EXPECT_EQ(r->Hostname, "h:8091");  // from "activeHostname"
  EXPECT_EQ(r->Username, "u");
  EXPECT_EQ(r->Encryption.EncryptionLevel, AnalyticsEncryptionLevelFull);
  EXPECT_EQ(r->Encryption.Certificate, "CERT");
  EXPECT_EQ(r->Encryption.ClientCertificate, "CC");
  EXPECT_EQ(r->Password, "");
  EXPECT_EQ(r->Encryption.ClientKey, "");

  const auto* s = dynamic_cast<const S3ExternalAnalyticsLink*>((*links)[1].get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((std::vector<std::string>{s->Dataverse, s->LinkName, s->AccessKeyID, s->Region, s->SecretAccessKey}),
            (std::vector<std::string>{"d", "l", "AK", "eu-1", ""}));

  const auto* z = dynamic_cast<const AzureBlobExternalAnalyticsLink*>((*links)[2].get());
  ASSERT_NE(z, nullptr);
  EXPECT_EQ((std::vector<std::string>{z->Dataverse, z->LinkName, z->AccountName, z->BlobEndpoint}),
            (std::vector<std::string>{"d", "z", "", "https://b"}));  // a number reads as empty

  std::vector<std::string> warnings;
  for (const testutil::LogLine& l : log.Take())
    if (l.level == LogWarn) warnings.push_back(l.text);
  EXPECT_EQ(warnings, (std::vector<std::string>{"External analytics link type kafka unknown, skipping",
                                                "External analytics link missing type field, skipping",
                                                "External analytics link type field not a string, skipping"}));
}

TEST_F(AnalyticsIndexManagerSimTest, RefusedLinkRequestsReadTheCodesInTheBody) {
  struct Case {
    const char* what;
    std::string method;
    int status;
    std::string body;
    // Points to one of the library's error values and is matched with base::Is through the error
    // chain.
    const base::Error* want;  // null: a plain error of the body's text
  };
  // The codes are found in the body's text, whatever the status and even if the body is not JSON
  // ("failure 24055"). With both present, 24055 wins although 24034 stands first. A replace
  // answered 201 fails, since only 200 counts as success there.
  const std::vector<Case> cases = {
      {"exists", "POST", 409, R"({"errors":[{"code":24055,"msg":"Link [d, l] already exists"}]})",
       &ErrAnalyticsLinkExists},
      {"exists whatever the status", "POST", 500, "failure 24055", &ErrAnalyticsLinkExists},
      {"both codes", "PUT", 400, "24034 and 24055", &ErrAnalyticsLinkExists},
      {"no dataverse", "DELETE", 404, R"({"errors":[{"code":24034,"msg":"Cannot find dataverse d"}]})",
       &ErrDataverseNotFound},
      {"neither", "GET", 503, "service unavailable", nullptr},
      {"a replace answered 201", "PUT", 201, "", nullptr},
  };
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptLink(c.method, {{"status", c.status}, {"body", c.body}});
    base::Error err;
    if (c.method == "POST") err = m->CreateLink(s3Link("d"));
    if (c.method == "PUT") err = m->ReplaceLink(s3Link("d"));
    if (c.method == "DELETE") err = m->DropLink("l", "d");
    if (c.method == "GET") {
      auto r = m->GetLinks();
      err = r ? base::Error{} : r.error();
    }
    ASSERT_TRUE(err);
    const HTTPError* he = base::As<HTTPError>(err);
    ASSERT_NE(he, nullptr) << err.Message();
    EXPECT_EQ(he->StatusCode, static_cast<uint32_t>(c.status));
    EXPECT_EQ(he->ErrorText, c.body);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    } else {
      // Without a known code the body is the inner error's whole text, which for the 201 reply is
      // empty.
      EXPECT_EQ(he->InnerError.Message(), c.body);
    }
  }
  // A create answered 201 succeeds.
  ScriptLink("POST", {{"status", 201}, {"body", "{}"}});
  EXPECT_FALSE(m->CreateLink(s3Link("d")));
}

TEST_F(AnalyticsIndexManagerSimTest, LinkSecretsStayInTheFormBody) {
  std::optional<quillon::testutil::RecordingLogger> core;  // the core client's lines
  // Both recorders exist before manager() connects, so lines logged while connecting are searched
  // as well.
  core.emplace();
  testutil::RecordingLogger log;
  AnalyticsIndexManager* m = manager();
  ASSERT_NE(m, nullptr);
  // Distinct texts, so that a match can only be the secret itself. The client certificate "CC" is
  // not among them, as listings do return it.
  const std::vector<std::string> secrets = {"S3SECRET", "S3TOKEN", "AZKEY", "AZSIG", "AZCONN", "RPASS", "RCLIENTKEY"};

  S3ExternalAnalyticsLink s3 = s3Link("a/b");
  s3.SecretAccessKey = "S3SECRET";
  s3.SessionToken = "S3TOKEN";
  AzureBlobExternalAnalyticsLink azure;
  azure.Dataverse = "d";
  azure.LinkName = "z";
  azure.AccountKey = "AZKEY";
  azure.SharedAccessSignature = "AZSIG";
  azure.ConnectionString = "AZCONN";
  OrvelleRemoteAnalyticsLink remote;
  remote.Dataverse = "d";
  remote.LinkName = "r";
  remote.Hostname = "h";
  remote.Password = "RPASS";
  remote.Encryption.ClientCertificate = "CC";
  remote.Encryption.ClientKey = "RCLIENTKEY";
  std::vector<std::string> errors;
  auto note = [&](base::Error err) {
    if (err) errors.push_back(err.Message());
  };
  for (const AnalyticsLink* link : std::vector<const AnalyticsLink*>{&s3, &azure, &remote}) {
    EXPECT_FALSE(m->CreateLink(*link));
    note(m->CreateLink(*link));  // exists: refused with the service's reply
    EXPECT_FALSE(m->ReplaceLink(*link));
  }
  // Posted after the loop, since the next PUT takes it and the loop's own replacements have to
  // succeed.
  ScriptLink("PUT", {{"disconnect", "before_reply"}});  // a transport failure's record
  ReplaceAnalyticsLinkOptions once;
  // With a single attempt the dropped connection ends the call with an error, and that error's
  // text is one of those searched.
  once.RetryStrategy = std::make_shared<noRetry>();
  once.Timeout = 10s;
  note(m->ReplaceLink(remote, &once));
  // Three refused second creations, one for each link, plus the broken replacement.
  EXPECT_EQ(errors.size(), 4u);
  auto links = m->GetLinks();
  ASSERT_TRUE(links) << links.error().Message();
  EXPECT_EQ(links->size(), 3u);

  std::vector<std::string> texts = tracer_->Texts();
  texts.insert(texts.end(), errors.begin(), errors.end());
  for (const testutil::LogLine& l : log.Take()) texts.push_back(l.text);
  for (const quillon::testutil::LogLine& l : core->Take()) texts.push_back(l.text);
  core.reset();
  for (const std::string& secret : secrets)
    for (const std::string& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
  // They did travel: the service holds them.
  std::string kept = sim_->Send("GET", "/_sim/analytics/links").body.dump();
  // Without this the search above would also pass if the secrets had never been sent at all.
  for (const std::string& secret : secrets) EXPECT_NE(kept.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace plover
