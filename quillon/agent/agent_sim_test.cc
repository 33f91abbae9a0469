// The agent against the simulated cluster, configured as the continuous restore configures it:
// FromConnStr, createAgent, a wait for readiness, writes from many threads at once, Close. Also
// the adjoin and counter rows of the surface and the SRV refresh's own task.
#include "quillon/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/agent/agent_test_util.h"
#include "quillon/core/errors.h"
#include "quillon/telemetry/telemetry_test_util.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/threads.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolshed::testutil::ClusterSim;

constexpr const char* kBucket = "b";
constexpr int kNodes = 2;

// Completions counted and awaited without polling.
class latch {
 public:
  void Add(int n) {
    std::lock_guard l(mu_);
    pending_ += n;
  }
  void Done(const base::Error& err) {
    std::lock_guard l(mu_);
    if (err) errors_.push_back(err.Message());
    --pending_;
    cv_.notify_all();
  }
  // The errors seen, once every completion arrived (within 60 s).
  std::vector<std::string> Wait() {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, 60s, [&] { return pending_ == 0; })) << pending_ << " completions missing";
    return errors_;
  }

 private:
  std::mutex mu_;  // guards both
  std::condition_variable cv_;
  int pending_ = 0;
  std::vector<std::string> errors_;
};

// Threads that were joined leave /proc at once; give stragglers that end by themselves a moment.
bool threadsBackTo(int n) {
  for (int i = 0; i < 200; ++i) {
    if (toolshed::testutil::ThreadCount() <= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class AgentSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new ClusterSim({.nodes = kNodes, .args = {"--kv"}});
    if (!sim_->ok()) return;
    std::istringstream in(sim_->ReadLine().value_or(""));
    for (int& p : kvPorts_) in >> p;
    // Process-wide threads (the shared timer thread) start with the first agent and stay; one
    // agent before the thread counts leaves them out.
    Prepare();
    auto warm = createAgent(RestoreConfig());
    if (warm) {
      AwaitReady(**warm);
      (void)(*warm)->Close();
    }
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "the cluster simulator did not start";
    ASSERT_NE(kvPorts_[kNodes - 1], 0) << "no key-value ports line";
    sim_->Reset();
    Prepare();
  }

  static void Prepare() {
    Control("/_sim/buckets/add", {{"name", kBucket}});
    Control("/_sim/kv/set",
            {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN"}});
  }

  static json Control(const std::string& path, const json& body) {
    ClusterSim::Reply r = sim_->Send("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body.dump() << ": " << r.body.dump();
    return r.body;
  }

  static std::string KVAddr(int node) { return "127.0.0.1:" + std::to_string(kvPorts_[node]); }

  // The restore's settings, then its connection string.
  static AgentConfig RestoreConfig() {
    AgentConfig cfg;
    cfg.UserAgent = "tidewatch-test";
    cfg.KVConfig.ConnectTimeout = 60s;
    cfg.KVConfig.ServerWaitBackoff = 2500ms;
    cfg.KVConfig.MaxQueueSize = 4096;
    cfg.IoConfig.UseCollections = true;
    cfg.CompressionConfig.Enabled = true;
    cfg.CompressionConfig.DisableDecompression = false;
    cfg.SecurityConfig.Auth = std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{"alice", "pw"}});
    std::string connStr = "orvelle://";
    for (int n = 0; n < kNodes; ++n) connStr += (n ? "," : "") + KVAddr(n);
    connStr += "/";
    connStr += kBucket;
    EXPECT_FALSE(cfg.FromConnStr(connStr));
    return cfg;
  }

  // The restore's wait: the key-value service degraded, within 60 s.
  static void AwaitReady(Agent& a, ClusterState desired = ClusterStateDegraded) {
    auto done = base::Channel<base::Error>::New(1);
    auto op = a.WaitUntilReady(std::chrono::steady_clock::now() + 60s,
                               WaitUntilReadyOptions{.DesiredState = desired,
                                                     .ServiceTypes = {MemdService}},
                               [done](const WaitUntilReadyResult*, const base::Error& err) {
                                 EXPECT_FALSE(done.TrySend(err));
                               });
    ASSERT_TRUE(op) << op.error().Message();
    auto got = done.Receive(base::Context::Background());
    ASSERT_TRUE(got && *got);
    ASSERT_FALSE(**got) << (**got).Message();
  }

  // Until the simulator's nodes hold exactly `open` connections in all, within 10 s.
  static void AwaitOpen(int open) {
    ClusterSim::Reply r = sim_->Send("POST", "/_sim/kv/connections", {{"open", open}, {"timeout", 10}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }

  static json Documents() { return sim_->Control("GET", "/_sim/kv/documents"); }

  static inline ClusterSim* sim_ = nullptr;
  static inline int kvPorts_[kNodes] = {};
};

OpDeadline deadline() { return std::chrono::steady_clock::now() + 30s; }

TEST_F(AgentSimTest, RestoreRoadWritesExactlyWhatWasSent) {
  const int threadsBefore = toolshed::testutil::ThreadCount();
  AgentConfig cfg = RestoreConfig();
  auto created = createAgent(cfg);
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);
  EXPECT_EQ(a.MemdEps(), (std::vector<std::string>{"orvelle://" + KVAddr(0), "orvelle://" + KVAddr(1)}));
  EXPECT_TRUE(a.HasCollectionsSupport());
  EXPECT_FALSE(a.UsingGCCCP());
  EXPECT_EQ(a.Internal().BucketCapabilityStatus(BucketCapabilityDurableWrites), CapabilityStatusSupported);

  // The simulated buckets have the default collection alone: its numeric id 0 goes on every key.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  auto key = [](const char* kind, int t, int i) { return fmt::format("{}-{}-{}", kind, t, i); };
  std::vector<std::thread> writers;
  std::mutex errorsMu;  // guards errors
  std::vector<std::string> errors;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      latch first;
      auto done = [&first](const auto*, const base::Error& err) { first.Done(err); };
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t n = static_cast<uint64_t>(t * kPerThread + i);
        first.Add(4);
        SetOptions set;
        set.Key = memd::Bytes::Copy(key("set", t, i));
        set.Value = memd::Bytes::Copy(key("value", t, i));
        set.Flags = static_cast<uint32_t>(t);
        set.Common.Deadline = deadline();
        if (auto op = a.Set(set, done); !op) first.Done(op.error());
        set.Key = memd::Bytes::Copy(key("del", t, i));
        if (auto op = a.Set(set, done); !op) first.Done(op.error());

        SetMetaOptions meta;
        meta.Key = memd::Bytes::Copy(key("meta", t, i));
        meta.Value = memd::Bytes::Copy(key("metavalue", t, i));
        meta.Cas = 1000 + n;
        meta.RevNo = 5;
        meta.Flags = 7;
        meta.Common.Deadline = deadline();
        if (auto op = a.SetMeta(meta, done); !op) first.Done(op.error());

        DeleteMetaOptions dmeta;
        dmeta.Key = memd::Bytes::Copy(key("dmeta", t, i));
        dmeta.Cas = 5000 + n;
        dmeta.RevNo = 9;
        dmeta.Common.Deadline = deadline();
        if (auto op = a.DeleteMeta(dmeta, done); !op) first.Done(op.error());
      }
      auto errs = first.Wait();

      latch second;
      for (int i = 0; i < kPerThread; ++i) {
        second.Add(1);
        DeleteOptions del;
        del.Key = memd::Bytes::Copy(key("del", t, i));
        del.Common.Deadline = deadline();
        if (auto op = a.Delete(del, [&second](const DeleteResult*, const base::Error& err) { second.Done(err); });
            !op) {
          second.Done(op.error());
        }
      }
      for (auto& e : second.Wait()) errs.push_back(e);
      std::lock_guard l(errorsMu);
      errors.insert(errors.end(), errs.begin(), errs.end());
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, first: " << errors.front();

  EXPECT_FALSE(a.Close());
  created->reset();
  AwaitOpen(0);
  EXPECT_TRUE(threadsBackTo(threadsBefore)) << toolshed::testutil::ThreadCount() << " threads, " << threadsBefore << " before";

  // The store holds exactly what was written: every key once, in the state its writes left.
  std::map<std::string, json> docs;
  for (const json& d : Documents()) {
    ASSERT_EQ(d["bucket"], kBucket);
    ASSERT_EQ(d["collection"], 0);
    EXPECT_TRUE(docs.emplace(d["key"].get<std::string>(), d).second) << "twice: " << d["key"];
  }
  EXPECT_EQ(docs.size(), static_cast<std::size_t>(4 * kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const uint64_t n = static_cast<uint64_t>(t * kPerThread + i);
      const json& set = docs[key("set", t, i)];
      EXPECT_EQ(set["value"], key("value", t, i));
      EXPECT_EQ(set["flags"], t);
      EXPECT_EQ(set["deleted"], false);
      EXPECT_EQ(docs[key("del", t, i)]["deleted"], true);
      const json& meta = docs[key("meta", t, i)];
      EXPECT_EQ(meta["value"], key("metavalue", t, i));
      EXPECT_EQ(meta["cas"], 1000 + n);
      EXPECT_EQ(meta["revno"], 5);
      EXPECT_EQ(meta["flags"], 7);
      EXPECT_EQ(meta["deleted"], false);
      const json& dmeta = docs[key("dmeta", t, i)];
      EXPECT_EQ(dmeta["cas"], 5000 + n);
      EXPECT_EQ(dmeta["revno"], 9);
      EXPECT_EQ(dmeta["deleted"], true);
    }
  }
}

TEST_F(AgentSimTest, AdjoinAndCounterSendTheirOwnOpcodes) {
  auto created = createAgent(RestoreConfig());
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);

  auto run = [](auto start) {
    auto done = base::Channel<base::Error>::New(1);
    auto op = start([done](const auto*, const base::Error& err) { EXPECT_FALSE(done.TrySend(err)); });
    ASSERT_TRUE(op) << op.error().Message();
    auto got = done.Receive(base::Context::Background());
    ASSERT_TRUE(got && *got);
    EXPECT_FALSE(**got) << (**got).Message();
  };
  SetOptions set;
  set.Key = memd::Bytes::Copy("adj");
  set.Value = memd::Bytes::Copy("mid");
  run([&](auto cb) { return a.Set(set, cb); });
  AdjoinOptions adj;
  adj.Key = memd::Bytes::Copy("adj");
  adj.Value = memd::Bytes::Copy(">");
  run([&](auto cb) { return a.Append(adj, cb); });
  adj.Value = memd::Bytes::Copy("<");
  run([&](auto cb) { return a.Prepend(adj, cb); });
  CounterOptions ctr;
  ctr.Key = memd::Bytes::Copy("ctr");
  ctr.Initial = 10;
  ctr.Delta = 5;
  run([&](auto cb) { return a.Increment(ctr, cb); });  // created at 10
  run([&](auto cb) { return a.Increment(ctr, cb); });  // 15
  ctr.Delta = 3;
  run([&](auto cb) { return a.Decrement(ctr, cb); });  // 12
  EXPECT_FALSE(a.Close());

  std::map<std::string, std::string> values;
  for (const json& d : Documents()) values[d["key"]] = d["value"];
  EXPECT_EQ(values["adj"], "<mid>");
  EXPECT_EQ(values["ctr"], "12");
  std::multiset<int> opcodes;
  for (const json& c : sim_->Control("GET", "/_sim/kv/record"))
    for (const json& p : c["packets"])
      if (p["key"] == "adj" || p["key"] == "ctr") opcodes.insert(p["opcode"].get<int>());
  EXPECT_EQ(opcodes.count(0x0e), 1u);
  EXPECT_EQ(opcodes.count(0x0f), 1u);
  EXPECT_EQ(opcodes.count(0x05), 2u);
  EXPECT_EQ(opcodes.count(0x06), 1u);
}

TEST_F(AgentSimTest, ReauthenticateSendsTheTokenOnEveryConnection) {
  Control("/_sim/kv/set", {{"users", json::object()}, {"tokens", {{"TOKEN", "alice"}}}, {"mechs", "OAUTHBEARER"}});
  AgentConfig cfg = RestoreConfig();
  cfg.SecurityConfig.Auth = std::make_shared<testutil::TokenAuth>(true);
  auto created = createAgent(cfg);
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  // Every connection up on the agent's side too: one still bootstrapping is not re-authenticated.
  AwaitReady(a, ClusterStateOnline);
  AwaitOpen(kNodes);

  constexpr int kSaslAuth = 0x21;
  auto saslAuths = [] {
    int n = 0;
    for (const json& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const json& p : c["packets"])
        if (p["opcode"] == kSaslAuth && p["key"] == "OAUTHBEARER") ++n;
    return n;
  };
  const int before = saslAuths();
  EXPECT_EQ(before, kNodes);  // one bootstrap per connection
  EXPECT_FALSE(a.Reauthenticate({.Deadline = std::chrono::steady_clock::now() + 10s}));
  ClusterSim::Reply r = sim_->Send("POST", "/_sim/kv/await",
                                   {{"packets", 2 * kNodes}, {"opcode", kSaslAuth}, {"timeout", 10}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(saslAuths(), 2 * kNodes);
  EXPECT_FALSE(a.Close());
}

// Without a bucket the agent runs on the cluster-level configuration.
// An agent may be closed and destroyed at any point of its first bootstrap: the configuration
// that a bootstrap is still handing on must not reach the components destroyed with the agent.
// Closed at once, and right after readiness, when the hand-on to the other components may still
// be running; the interleaving is not forced, so the sanitizer builds see a fault here only when
// the threads happen to meet.
TEST_F(AgentSimTest, AnAgentClosedDuringItsFirstBootstrapCanBeDestroyedAtOnce) {
  for (int i = 0; i < 20; ++i) {
    auto created = createAgent(RestoreConfig());
    ASSERT_TRUE(created) << created.error().Message();
    if (i % 2 == 1) AwaitReady(**created);
    EXPECT_FALSE((*created)->Close());
    created->reset();
  }
}

TEST_F(AgentSimTest, ClusterLevelAgentUsesTheClusterConfiguration) {
  AgentConfig cfg = RestoreConfig();
  cfg.BucketName.clear();
  auto created = createAgent(cfg);
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);
  EXPECT_TRUE(a.UsingGCCCP());
  auto seen = a.HasSeenConfig();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  EXPECT_EQ(a.MemdEps().size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(a.Internal().BucketCapabilityStatus(BucketCapabilityDurableWrites), CapabilityStatusUnsupported);
  EXPECT_FALSE(a.Close());
}

// The agent's HTTP client, handed out, carries a caller's own request to the cluster manager.
TEST_F(AgentSimTest, TheHTTPClientReachesTheClusterManager) {
  auto created = createAgent(RestoreConfig());
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);
  const std::shared_ptr<httpClient> cli = a.HTTPClient();
  ASSERT_NE(cli, nullptr);
  const std::vector<std::string> mgmt = a.MgmtEps();
  ASSERT_FALSE(mgmt.empty());
  toolshed::http::util::Request req;
  req.url = mgmt[0] + "/pools";
  auto resp = cli->Do(base::Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(resp->status_code == 200 || resp->status_code == 401) << resp->status_code;
  resp->Close();
  EXPECT_FALSE(a.Close());
}

// Nodes that give no configuration over the key-value protocol: the agent turns to the cluster
// manager's bucket stream, from which it becomes ready.
TEST_F(AgentSimTest, WithoutCCCPTheBucketStreamBringsTheConfiguration) {
  Control("/_sim/kv/set", {{"no_config", true}});
  AgentConfig cfg = RestoreConfig();
  cfg.SeedConfig.HTTPAddrs = {"127.0.0.1:" + std::to_string(sim_->port(0))};
  auto created = createAgent(cfg);
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);
  auto snap = a.ConfigSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_GE(snap->RevID(), 0);
  bool streamed = false;
  for (const json& req : sim_->Requests()) {
    const std::string path = req["path"];
    if (path == "/pools/default/bs/b" || path == "/pools/default/bucketsStreaming/b") streamed = true;
  }
  EXPECT_TRUE(streamed);
  EXPECT_FALSE(a.Close());
}

// The query and analytics rows of the surface reach the services the configuration names.
TEST_F(AgentSimTest, QueryAndAnalyticsGoThroughTheAgent) {
  Control("/_sim/query/script", {{"service", "query"}, {"statement", "SELECT 1"}, {"replies", {{{"results", {1}}}}}});
  Control("/_sim/query/script",
          {{"service", "analytics"}, {"statement", "SELECT 2"}, {"replies", {{{"results", {2}}}}}});
  auto created = createAgent(RestoreConfig());
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);

  // Each reader is read to its end on the callback's thread; the rows and the error come back.
  auto collect = [](auto& reader, const base::Error& err) {
    std::vector<std::string> rows;
    if (err) return std::make_pair(rows, err);
    while (auto row = reader->NextRow()) rows.push_back(*row);
    return std::make_pair(rows, reader->Err());
  };
  std::promise<std::pair<std::vector<std::string>, base::Error>> q;
  auto qop = a.QERVAQuery(QERVAQueryOptions{.Payload = R"({"statement":"SELECT 1"})", .Deadline = deadline()},
                          [&](std::unique_ptr<QERVARowReader> r, const base::Error& err) { q.set_value(collect(r, err)); });
  ASSERT_TRUE(qop) << qop.error().Message();
  std::promise<std::pair<std::vector<std::string>, base::Error>> an;
  auto aop = a.AnalyticsQuery(
      AnalyticsQueryOptions{.Payload = R"({"statement":"SELECT 2"})", .Deadline = deadline()},
      [&](std::unique_ptr<AnalyticsRowReader> r, const base::Error& err) { an.set_value(collect(r, err)); });
  ASSERT_TRUE(aop) << aop.error().Message();

  auto qr = q.get_future().get();
  EXPECT_FALSE(qr.second) << qr.second.Message();
  EXPECT_EQ(qr.first, std::vector<std::string>{"1"});
  auto ar = an.get_future().get();
  EXPECT_FALSE(ar.second) << ar.second.Message();
  EXPECT_EQ(ar.first, std::vector<std::string>{"2"});
  json reqs = sim_->Control("GET", "/_sim/query/requests");
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_FALSE(a.Close());
}

// A scoped vector search through the agent: the configuration grants both capabilities, every
// name arrives as one segment and "ctl"."timeout" as whole milliseconds beside the caller's members.
TEST_F(AgentSimTest, SearchGoesThroughTheAgent) {
  Control("/_sim/search/set", {{"capabilities", {"vectorSearch", "scopedSearchIndex"}}, {"notify", false}});
  Control("/_sim/search/script",
          {{"index", "idx/1 a"}, {"replies", {{{"hits", {{{"id", "d1"}}, {{"id", "d2"}}}}}}}});
  auto created = createAgent(RestoreConfig());
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);

  std::promise<std::pair<std::vector<std::string>, base::Error>> done;
  auto op = a.SearchQuery(
      SearchQueryOptions{.BucketName = kBucket,
                         .ScopeName = "s/1",
                         .IndexName = "idx/1 a",
                         .Payload = R"({"query":{"match":"x"},"knn":[],"ctl":{"consistency":{"level":""}},)"
                                    R"("size":12345678901234567890})",
                         .Deadline = deadline()},
      [&](std::unique_ptr<SearchRowReader> r, const base::Error& err) {
        std::vector<std::string> rows;
        if (err) return done.set_value({rows, err});
        while (auto row = r->NextRow()) rows.push_back(*row);
        done.set_value({rows, r->Err()});
      });
  ASSERT_TRUE(op) << op.error().Message();
  auto got = done.get_future().get();
  EXPECT_FALSE(got.second) << got.second.Message();
  EXPECT_EQ(got.first, (std::vector<std::string>{R"({"id":"d1"})", R"({"id":"d2"})"}));

  json reqs = sim_->Control("GET", "/_sim/search/requests");
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["bucket"], kBucket);
  EXPECT_EQ(reqs[0]["scope"], "s/1");
  EXPECT_EQ(reqs[0]["index"], "idx/1 a");
  ASSERT_TRUE(reqs[0]["timeout"].is_number_integer()) << reqs[0].dump();
  EXPECT_GT(reqs[0]["timeout"].get<int64_t>(), 20000);
  const std::string body = reqs[0]["body"];
  EXPECT_NE(body.find(R"("size":12345678901234567890)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("consistency":{"level":""})"), std::string::npos) << body;
  EXPECT_FALSE(a.Close());
}

// Ping and Diagnostics through the agent: every service of the cluster answers, a scripted 503
// of one node's management port comes back as its body.
TEST_F(AgentSimTest, PingAndDiagnosticsThroughTheAgent) {
  Control("/_sim/health/set", {{"node", 1}, {"service", "mgmt"}, {"status", 503}, {"body", "mgmt down"}});
  auto created = createAgent(RestoreConfig());
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);

  std::promise<PingResult> pinged;
  PingOptions opts;
  opts.KVDeadline = opts.WrenqDeadline = opts.QERVADeadline = opts.FtsDeadline = opts.CapiDeadline =
      opts.MgmtDeadline = deadline();
  auto op = a.Ping(opts, [&](const PingResult& res, const base::Error&) { pinged.set_value(res); });
  ASSERT_TRUE(op) << op.error().Message();
  const PingResult r = pinged.get_future().get();
  EXPECT_GE(r.ConfigRev, 0);
  ASSERT_EQ(r.Services.count(MemdService), 1u);
  std::set<std::string> kvEndpoints;
  for (const auto& e : r.Services.at(MemdService)) {
    EXPECT_EQ(e.State, PingStateOK) << e.Error.Message();
    EXPECT_EQ(e.Scope, std::string("<md>") + kBucket + "</md>");
    kvEndpoints.insert(e.Endpoint);
  }
  EXPECT_EQ(kvEndpoints.size(), static_cast<size_t>(kNodes));
  ASSERT_EQ(r.Services.count(MgmtService), 1u);
  std::vector<std::string> mgmtErrors;
  for (const auto& e : r.Services.at(MgmtService)) {
    if (e.State != PingStateOK) mgmtErrors.push_back(e.Error.Message());
  }
  EXPECT_EQ(r.Services.at(MgmtService).size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(mgmtErrors, std::vector<std::string>{"mgmt down"});
  EXPECT_EQ(r.Services.count(CapiService), 1u) << "the views listener answers below the bucket";
  for (const auto& [service, entries] : r.Services) {
    if (service == MgmtService) continue;
    for (const auto& e : entries) {
      EXPECT_EQ(e.State, PingStateOK) << service << " " << e.Endpoint << ": " << e.Error.Message();
    }
  }

  base::Result<DiagnosticInfo> d = a.Diagnostics({});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ConfigRev, r.ConfigRev);
  EXPECT_GE(d->MemdConns.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(d->State, ClusterStateOnline);
  for (const auto& c : d->MemdConns) {
    EXPECT_NE(c.RemoteAddr, "");
    EXPECT_NE(c.LastActivity, std::chrono::system_clock::time_point{});
  }
  EXPECT_FALSE(a.Close());
}

// A view query through the agent reaches the bucket's views listener with its options sorted.
TEST_F(AgentSimTest, ViewQueryGoesThroughTheAgent) {
  Control("/_sim/views/script", {{"bucket", kBucket}, {"ddoc", "dd"}, {"view", "v"},
                                 {"replies", {{{"rows", {{{"id", "k1"}, {"key", 1}}}}}}}});
  auto created = createAgent(RestoreConfig());
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);
  ViewQueryOptions opts{.DesignDocumentName = "dd", .ViewType = "_view", .ViewName = "v", .Deadline = deadline()};
  opts.Options.Set("stale", "false");
  opts.Options.Set("limit", "5");
  std::promise<std::pair<std::vector<std::string>, base::Error>> done;
  auto op = a.ViewQuery(std::move(opts), [&](std::unique_ptr<ViewQueryRowReader> r, const base::Error& err) {
    std::vector<std::string> rows;
    if (err) return done.set_value({rows, err});
    while (auto row = r->NextRow()) rows.push_back(*row);
    done.set_value({rows, r->Err()});
  });
  ASSERT_TRUE(op) << op.error().Message();
  auto got = done.get_future().get();
  EXPECT_FALSE(got.second) << got.second.Message();
  EXPECT_EQ(got.first, std::vector<std::string>{R"({"id":"k1","key":1})"});
  json reqs = sim_->Control("GET", "/_sim/views/requests");
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["target"], std::string("/") + kBucket + "/_design/dd/_view/v?limit=5&stale=false");
  EXPECT_FALSE(a.Close());
}

// A resolver whose answer stays empty, as DNS does while the record is gone.
class emptySRV final : public toolshed::orvelle::connstr::SrvResolver {
 public:
  base::Result<std::vector<toolshed::orvelle::connstr::SrvRecord>> LookupSRV(std::string_view, std::string_view,
                                                                           std::string_view) const override {
    std::lock_guard l(mu);
    ++asked;
    cv.notify_all();
    return std::vector<toolshed::orvelle::connstr::SrvRecord>{};
  }
  bool AwaitAsked() const {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return asked > 0; });
  }
  mutable std::mutex mu;  // guards asked
  mutable std::condition_variable cv;
  mutable int asked = 0;
};

// The refresh waits for DNS on a task of its own: the connection whose loss started it redials
// meanwhile, so the nodes that come back are reached again; Close ends the wait.
TEST_F(AgentSimTest, SRVRefreshWaitsBesideTheRedial) {
  const int threadsBefore = toolshed::testutil::ThreadCount();
  AgentConfig cfg = RestoreConfig();
  cfg.SeedConfig.MemdAddrs = {KVAddr(0)};
  cfg.SeedConfig.SRVRecord = SRVRecord{.Proto = "tcp", .Scheme = "orvelle", .Host = "cluster.test"};
  cfg.KVConfig.ServerWaitBackoff = 1ms;
  emptySRV resolver;
  auto created = createAgent(cfg, resolver);
  ASSERT_TRUE(created) << created.error().Message();
  Agent& a = **created;
  AwaitReady(a);

  AwaitOpen(kNodes);

  // Every node goes away, and comes back while DNS still has no answer.
  for (int n = 0; n < kNodes; ++n) Control("/_sim/kv/stop", {{"node", n}});
  ASSERT_TRUE(resolver.AwaitAsked());
  for (int n = 0; n < kNodes; ++n) Control("/_sim/kv/start", {{"node", n}});
  AwaitOpen(kNodes);

  SetOptions set;
  set.Key = memd::Bytes::Copy("after");
  set.Value = memd::Bytes::Copy("v");
  set.Common.Deadline = deadline();
  auto done = base::Channel<base::Error>::New(1);
  auto op = a.Set(set, [done](const StoreResult*, const base::Error& err) { EXPECT_FALSE(done.TrySend(err)); });
  ASSERT_TRUE(op) << op.error().Message();
  auto got = done.Receive(base::Context::Background());
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(**got) << (**got).Message();

  EXPECT_FALSE(a.Close());  // ends the refresh's 10 s wait
  created->reset();
  EXPECT_TRUE(threadsBackTo(threadsBefore)) << toolshed::testutil::ThreadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
}  // namespace quillon
