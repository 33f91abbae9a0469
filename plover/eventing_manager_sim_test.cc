// The eventing managers end to end over the core client against the simulated eventing service:
// a function's whole life at both levels with the requests and spans as sent, and the scope
// filter over functions of both levels.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/cluster.h"
#include "plover/errors.h"
#include "plover/eventing_manager.h"
#include "plover/provider_test_util.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Connects a real cluster object to the simulator for each test and records what both sides saw:
// the simulator's request log and the client's spans.
class EventingManagerSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the simulator is used.
    if (HasFatalFailure()) return;
    // The bucket, the user and the cluster's credentials are set up before Connect, as the client
    // signs in with them and then waits for b1 to be ready.
    Post("/_sim/buckets/add", {{"name", "b1"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
    ClusterOptions opts;
    opts.Username = "alice";
    opts.Password = "pw";
    opts.TimeoutsConfig.ManagementTimeout = 20s;
    // The recorder is shared with the client, so the test can read the spans while the connection
    // is still open.
    opts.Tracer = spans_;
    auto c = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("b1");
    base::Error err = bucket_->WaitUntilReady(60s);
    ASSERT_FALSE(err) << err.Message();
  }

  void TearDown() override {
    // Null when SetUp stopped before or at Connect; there is then nothing to close.
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // "METHOD path?query" of the eventing API's requests since the last call.
  std::vector<std::string> EventingRequests() {
    std::vector<std::string> out;
    // The simulator returns its whole request log each time, so seen_ marks where the previous
    // call stopped. With seen_ at 7 and 10 entries logged, only entries 7, 8 and 9 are looked at.
    const json all = sim_->Send("GET", "/_sim/requests").body;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const json& r = all[i];
      const std::string path = r["path"];
      if (!path.starts_with("/api/v1/")) continue;
      // A request without a query may carry a non-string value here, which get<std::string>()
      // would throw on.
      const std::string query = r["query"].is_string() ? r["query"].get<std::string>() : "";
      out.push_back(r["method"].get<std::string>() + " " + path + (query.empty() ? "" : "?" + query));
    }
    // Counts every logged request, not just the eventing ones kept in out, because seen_ is an
    // index into the full log.
    seen_ = all.size();
    return out;
  }

  // The last span of that name.
  std::shared_ptr<testutil::recordedSpan> Span(const std::string& name) const {
    std::shared_ptr<testutil::recordedSpan> out;
    // Runs through to the end on purpose: spans pile up over a test, and the latest one belongs to
    // the level being checked. Null if no span has the name.
    for (const auto& s : spans_->spans)
      if (s->name == name) out = s;
    return out;
  }

  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<Bucket> bucket_;
  // Position in the simulator's request log up to which EventingRequests has read.
  std::size_t seen_ = 0;
};

// A function with distinct source and metadata collections, since the service refuses identical
// keyspaces, and with settings that can be recognised when read back.
EventingFunction simFunction(std::string name) {
  EventingFunction f;
  f.Name = std::move(name);
  f.Code = "function OnUpdate(doc, meta) {}";
  f.SourceKeyspace = {"b1", "_default", "_default"};
  f.MetadataKeyspace = {"b1", "_default", "meta"};
  f.Settings.ExecutionTimeout = 60s;
  return f;
}

// Both managers take the same steps; only the query and the span's names differ.
template <class M>
void aFunctionsLife(const M& mgr, const std::string& name, const std::string& query,
                    const std::string& bucket, const std::string& scope,
                    const std::function<std::vector<std::string>()>& requests,
                    const std::function<std::shared_ptr<testutil::recordedSpan>(const std::string&)>& span) {
  // The escaped name is fixed, so callers must pass "f 1" as name; its space is sent as %20.
  const std::string path = "/api/v1/functions/" + std::string("f%201");
  ASSERT_FALSE(mgr.UpsertFunction(simFunction(name)));
  base::Result<EventingFunction> got = mgr.GetFunction(name);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Code, "function OnUpdate(doc, meta) {}");
  EXPECT_EQ(got->Settings.ExecutionTimeout, 60s);
  EXPECT_EQ(got->MetadataKeyspace.Collection, "meta");
  base::Result<std::vector<EventingFunction>> all = mgr.GetAllFunctions();
  ASSERT_TRUE(all) << all.error().Message();
  // Exactly one function is expected, so the level must be empty at the start. The final drop
  // leaves it that way again.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, name);

  // Pausing needs a deployed function. The refusal comes from the service, so this request is
  // still in the log, as the first of the two pauses in want.
  EXPECT_TRUE(base::Is(mgr.PauseFunction(name), ErrEventingFunctionNotDeployed));
  ASSERT_FALSE(mgr.DeployFunction(name));
  // A deployed function can't be dropped; it has to be undeployed first, as the steps below do.
  EXPECT_TRUE(base::Is(mgr.DropFunction(name), ErrEventingFunctionDeployed));
  base::Result<EventingStatus> st = mgr.FunctionsStatus();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Functions.size(), 1u);
  EXPECT_EQ(st->Functions[0].Status, "deployed");
  EXPECT_EQ(st->NumEventingNodes, 1);
  ASSERT_FALSE(mgr.PauseFunction(name));
  ASSERT_FALSE(mgr.ResumeFunction(name));
  ASSERT_FALSE(mgr.UndeployFunction(name));
  ASSERT_FALSE(mgr.DropFunction(name));
  // Shows the second drop took effect, and adds the last GET to the log.
  EXPECT_TRUE(base::Is(mgr.GetFunction(name).error(), ErrEventingFunctionNotFound));

  // Twelve requests in call order, the three refused ones included. Each call appears once, so a
  // refusal that was retried would break the comparison. The list and the status carry no scope
  // query at either level.
  const std::vector<std::string> want = {
      "POST " + path + query,          "GET " + path + query,
      "GET /api/v1/functions",         "POST " + path + "/pause" + query,
      "POST " + path + "/deploy" + query, "DELETE " + path + query,
      "GET /api/v1/status",            "POST " + path + "/pause" + query,
      "POST " + path + "/resume" + query, "POST " + path + "/undeploy" + query,
      "DELETE " + path + query,        "GET " + path + query,
  };
  // Reading the log also moves the mark forward, so the next level's run starts with an empty
  // list.
  EXPECT_EQ(requests(), want);
  for (const char* shortName : {"upsert_function", "get_function", "get_all_functions", "deploy_function",
                                "functions_status", "pause_function", "resume_function", "undeploy_function",
                                "drop_function"}) {
    SCOPED_TRACE(shortName);
    auto s = span(std::string("manager_eventing_") + shortName);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->attr("db.name"), bucket);
    EXPECT_EQ(s->attr("db.orvelle.scope"), scope);
    EXPECT_NE(s->attr("db.operation"), "<unset>");
  }
  // For an operation run more than once this is its last span. The operation attribute holds the
  // escaped path and the query exactly as sent, while the name and scope attributes above hold the
  // raw values.
  EXPECT_EQ(span("manager_eventing_drop_function")->attr("db.operation"), "DELETE " + path + query);
  EXPECT_EQ(span("manager_eventing_functions_status")->attr("db.operation"), "GET /api/v1/status");
}

// Both levels use the same function name and share one simulator and one span recorder, so the
// second run also depends on the first having cleaned up.
TEST_F(EventingManagerSimTest, AFunctionsLifeAtBothLevels) {
  auto requests = [this] { return EventingRequests(); };
  auto span = [this](const std::string& n) { return Span(n); };
  {
    SCOPED_TRACE("cluster level");
    aFunctionsLife(cluster_->EventingFunctions(), "f 1", "", "*", "*", requests, span);
  }
  {
    SCOPED_TRACE("scope level");
    // The slash in the scope's name shows the two forms apart: s%2F1 in the query, s/1 in the
    // span.
    aFunctionsLife(bucket_->Scope("s/1").EventingFunctions(), "f 1", "?bucket=b1&scope=s%2F1", "b1", "s/1",
                   requests, span);
  }
}

// The list and status requests name no scope, so the service answers with functions of all levels
// and the client has to pick out its own. Four functions over three levels make a wrong pick
// visible.
TEST_F(EventingManagerSimTest, EachLevelSeesOnlyItsOwnFunctions) {
  const EventingFunctionManager cluster = cluster_->EventingFunctions();
  const ScopeEventingFunctionManager s1 = bucket_->Scope("s1").EventingFunctions();
  const ScopeEventingFunctionManager s2 = bucket_->Scope("s2").EventingFunctions();
  ASSERT_FALSE(cluster.UpsertFunction(simFunction("top")));
  ASSERT_FALSE(s1.UpsertFunction(simFunction("one")));
  ASSERT_FALSE(s1.UpsertFunction(simFunction("two")));
  ASSERT_FALSE(s2.UpsertFunction(simFunction("other")));
  ASSERT_FALSE(s1.DeployFunction("two"));

  // A failed result gives an empty list, which then fails the comparison since each expected list
  // has at least one name.
  auto names = [](const base::Result<std::vector<EventingFunction>>& r) {
    std::vector<std::string> out;
    if (r)
      for (const EventingFunction& f : *r) out.push_back(f.Name);
    return out;
  };
  EXPECT_EQ(names(cluster.GetAllFunctions()), (std::vector<std::string>{"top"}));
  EXPECT_EQ(names(s1.GetAllFunctions()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(names(s2.GetAllFunctions()), (std::vector<std::string>{"other"}));
  base::Result<EventingStatus> st = s1.FunctionsStatus();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Functions.size(), 2u);
  // Reply order is kept by the filter: "one" comes first and "two", the only one deployed, second.
  EXPECT_EQ(st->Functions[1], (EventingFunctionState{"two", "deployed", 0, 1, true, true}));
  // The same name at another level is another function.
  EXPECT_TRUE(base::Is(cluster.GetFunction("one").error(), ErrEventingFunctionNotFound));
}

}  // namespace
}  // namespace plover
