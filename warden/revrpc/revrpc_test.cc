#include "warden/revrpc/revrpc.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/io.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"
#include "warden/revrpc/authcache.h"
#include "warden/revrpc/babysitter.h"
#include "warden/wardencore/testutil.h"

namespace warden::revrpc {
namespace {

using nlohmann::json;

// testing/cluster_sim; its revrpc area is the cluster manager's end of the link.
class Sim : public toolshed::testutil::ClusterSim {
 public:
  // "http://[userinfo@]127.0.0.1:<port><path>"
  std::string URL(const std::string& path, const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + ConnStr() + path;
  }

  json Post(const std::string& op, const json& body = json::object()) const {
    const Reply reply = ClusterSim::Send("POST", "/_sim/revrpc/" + op, body);
    EXPECT_EQ(reply.status, 200) << op << " " << body.dump();
    return reply.body;
  }
  // Sends a call on the newest link and returns its response.
  json Call(const std::string& method, const json& params, int id) const {
    return Post("call", {{"method", method}, {"params", params}, {"id", id}, {"wait", true}})["json"];
  }
  void Send(const std::string& method, const json& params, int id) const {
    Post("call", {{"method", method}, {"params", params}, {"id", id}});
  }
  // Until that many links were accepted, answers read and links closed.
  json Wait(int links, int answers = 0, int closed = 0) const {
    return Post("wait", {{"links", links}, {"answers", answers}, {"closed", closed}});
  }
  void Script(const std::string& path, const json& replies) const { ClusterSim::Script(path, replies, "RPCCONNECT"); }
};

std::shared_ptr<Service> MustService(const std::string& url) {
  auto s = NewService(url);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

// Run on a task of its own. A test that stops early disconnects the service, so it never waits
// for a link that would otherwise be served for ever.
class Running {
 public:
  Running(std::shared_ptr<Service> s, ServiceSetupCallback setup)
      : s_(std::move(s)), run_(std::async(std::launch::async, [s = s_, setup = std::move(setup)] { return s->Run(setup); })) {}
  ~Running() {
    if (run_.valid()) {
      (void)s_->Disconnect();
      run_.wait();
    }
  }
  base::Error get() { return run_.get(); }

 private:
  std::shared_ptr<Service> s_;
  std::future<base::Error> run_;
};

std::unique_ptr<Running> RunInBackground(const std::shared_ptr<Service>& s, ServiceSetupCallback setup = {}) {
  return std::make_unique<Running>(s, std::move(setup));
}

ServiceSetupCallback ServeDB(std::shared_ptr<wardencore::Svc> svc) {
  return [svc](RPCServer& server) { return RegisterAuthCacheSvc(server, svc); };
}

std::shared_ptr<wardencore::Svc> NewDBService() {
  return wardencore::NewSVC(base::kSecond * 60, wardencore::NewDBStaleError());
}

json SampleDB() { return json::parse(wardencore::testutil::kSampleDB); }

std::string Basic(const std::string& userpass) { return "Basic " + base::Base64Encode(userpass); }

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

TEST(LinkTest, HandshakeSendsTheCredentialsAndTheLinkServesTheDatabase) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  struct Case {
    std::string userinfo, want_auth;
  } cases[] = {{"admin:s3cret", Basic("admin:s3cret")}, {"", Basic(":")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo);
    sim.Reset();
    auto db = NewDBService();
    auto s = MustService(sim.URL("/revrpc?node=n1", c.userinfo));
    auto run = RunInBackground(s, ServeDB(db));
    sim.Wait(1);

    auto reqs = sim.Requests("/revrpc");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "RPCCONNECT");
    EXPECT_EQ(reqs[0]["query"], "node=n1");
    EXPECT_EQ(reqs[0]["headers"]["Authorization"], c.want_auth);
    EXPECT_EQ(reqs[0]["headers"]["User-Agent"], UserAgent());
    EXPECT_EQ(reqs[0]["headers"]["Host"], "127.0.0.1:" + std::to_string(sim.port()));
    EXPECT_TRUE(UserAgent().ends_with("-service"));

    EXPECT_EQ(sim.Call("AuthCacheSvc.UpdateDB", json::array({SampleDB()}), 1), json::parse(R"({"id":1,"result":true,"error":null})"));
    auto fetched = db->FetchDB();
    ASSERT_TRUE(fetched);
    EXPECT_EQ((*fetched)->special_user, "@warden-node1");
    EXPECT_EQ(sim.Call("AuthCacheSvc.Heartbeat", json::array({nullptr}), 2), json::parse(R"({"id":2,"result":null,"error":null})"));
    json stats = sim.Call("AuthCacheSvc.GetStats", json::array({nullptr}), 3);
    ASSERT_EQ(stats["result"]["cacheStats"].size(), 5u);
    EXPECT_EQ(stats["result"]["cacheStats"][0]["name"], "uuid_cache");

    sim.Post("drop");
    EXPECT_EQ(run->get(), base::ErrEOF);
  }
}

TEST(LinkTest, ServesAFrameThatArrivedWithTheResponseHead) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  json frame = {{"method", "AuthCacheSvc.UpdateDB"}, {"params", json::array({SampleDB()})}, {"id", 9}};
  sim.Post("early", {{"data", frame.dump()}});
  auto db = NewDBService();
  auto s = MustService(sim.URL("/revrpc"));
  auto run = RunInBackground(s, ServeDB(db));
  json st = sim.Wait(1, 1);
  ASSERT_EQ(st["answers"].size(), 1u);
  EXPECT_EQ(st["answers"][0]["json"], json::parse(R"({"id":9,"result":true,"error":null})"));
  EXPECT_TRUE(db->FetchDB());
  sim.Post("drop");
  EXPECT_EQ(run->get(), base::ErrEOF);
}

TEST(LinkTest, RefusedOrBrokenHandshakes) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  struct Case {
    const char* name;
    json reply;  // scripted; null: the simulator's own answer
    json auth;   // credentials the simulator wants
    std::string want;
    int http_status = 0;  // of an HttpError
  } cases[] = {
      {"401", {{"status", 401}}, nullptr, "invalid revrpc credentials"},
      {"wrong credentials", nullptr, {"admin", "other"}, "invalid revrpc credentials"},
      {"400", {{"status", 400}, {"body", "Version is not supported"}}, nullptr,
       "Need 200 status!. Got 400 Version is not supported", 400},
      {"503", {{"status", 503}, {"body", "busy"}}, nullptr, "Need 200 status!. Got 503 ", 503},
      {"closed", {{"disconnect", "before_reply"}}, nullptr, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.Reset();
    sim.Cluster({{"auth", c.auth}});
    if (!c.reply.is_null()) sim.Script("/revrpc", json::array({c.reply}));
    base::Error err = MustService(sim.URL("/revrpc", "admin:s3cret"))->Run(ServeDB(NewDBService()));
    EXPECT_EQ(err.Message(), c.want);
    const HttpError* h = base::As<HttpError>(err);
    EXPECT_EQ(h ? h->status_code : 0, c.http_status);
  }

  base::Error refused = MustService("http://127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort()) + "/revrpc")->Run({});
  EXPECT_NE(refused.Message().find("refused"), std::string::npos) << refused.Message();
  EXPECT_EQ(MustService("http://127.0.0.1/revrpc")->Run({}).Message(),
            "dial tcp: address 127.0.0.1: missing port in address");
}

TEST(LinkTest, SetupFailureEndsRunAfterTheHandshake) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  const base::Error failed = base::Error::New("no services");
  EXPECT_EQ(MustService(sim.URL("/revrpc"))->Run([&](RPCServer&) { return failed; }), failed);
  EXPECT_EQ(sim.Requests("/revrpc").size(), 1u);
}

TEST(LinkTest, UnknownCallsAreAnsweredAndAMalformedFrameEndsTheLink) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  auto s = MustService(sim.URL("/revrpc"));
  auto run = RunInBackground(s, ServeDB(NewDBService()));
  sim.Wait(1);
  EXPECT_EQ(sim.Call("Nope.UpdateDB", {1}, 1)["error"], "rpc: can't find service Nope.UpdateDB");
  EXPECT_EQ(sim.Call("AuthCacheSvc.Nope", {1}, 2)["error"], "rpc: can't find method AuthCacheSvc.Nope");
  EXPECT_EQ(sim.Call("AuthCacheSvc.UpdateDB", json::array({"not a database"}), 3)["result"], nullptr);
  EXPECT_EQ(sim.Call("AuthCacheSvc.UpdateDB", json::array({SampleDB()}), 4)["result"], true);

  sim.Post("raw", {{"data", R"({"method": "AuthCacheSvc.Heartbeat", "params": [null] "id": 5})"}});
  EXPECT_EQ(run->get(), base::ErrEOF);
  json st = sim.Wait(1, 4, 1);
  EXPECT_EQ(st["answers"].size(), 4u);
}

TEST(LinkTest, CallsRunConcurrentlyAndEachResponseIsOneLine) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  constexpr int kCalls = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each call waits for all the others: they can only all succeed if they run at the same time.
  auto rendezvous = [&](const int&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == kCalls; });
  };
  auto s = MustService(sim.URL("/revrpc"));
  auto run = RunInBackground(s, [&](RPCServer& server) {
    return server.RegisterName("Test", RPCMethods().Add<int>("Rendezvous", rendezvous));
  });
  sim.Wait(1);
  for (int i = 1; i <= kCalls; ++i) sim.Send("Test.Rendezvous", {i}, i);
  json st = sim.Wait(1, kCalls);
  ASSERT_EQ(st["answers"].size(), static_cast<std::size_t>(kCalls));
  for (const json& a : st["answers"]) {
    EXPECT_EQ(a["json"]["result"], true) << a["raw"];
    EXPECT_EQ(a["json"]["error"], nullptr) << a["raw"];
  }
  sim.Post("drop");
  EXPECT_EQ(run->get(), base::ErrEOF);
}

TEST(LinkTest, DisconnectEndsServingAndStopsTheService) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  auto s = MustService(sim.URL("/revrpc"));
  auto run = RunInBackground(s, ServeDB(NewDBService()));
  sim.Wait(1);
  EXPECT_EQ(s->Run({}), ErrAlreadyRunning);
  EXPECT_FALSE(s->Disconnect());
  EXPECT_EQ(run->get(), base::ErrEOF);
  EXPECT_EQ(s->Run({}), base::ErrEOF);
  EXPECT_FALSE(s->Disconnect());
  EXPECT_EQ(sim.Requests("/revrpc").size(), 1u);
}

TEST(LinkTest, DisconnectBreaksAHandshakeThePeerNeverAnswers) {
  // A peer that reads the request and says nothing.
  toolshed::testutil::LoopbackListener peer;
  ASSERT_NE(peer.port(), 0);
  auto s = MustService("http://127.0.0.1:" + std::to_string(peer.port()) + "/revrpc");
  auto run = RunInBackground(s);
  int cfd = peer.Accept();
  ASSERT_GE(cfd, 0);
  std::string request;
  char buf[512];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(cfd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    request.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(request.starts_with("RPCCONNECT /revrpc HTTP/1.1\r\n")) << request;
  EXPECT_FALSE(s->Disconnect());
  EXPECT_EQ(run->get(), base::ErrEOF);
  close(cfd);
}

// Log lines of a policy, as its LogPrint receives them.
class Lines {
 public:
  LogPrintFn fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(BabysitTest, RedialsAfterTheLinkDrops) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  Lines log;
  DefaultErrorPolicy redial(-1, base::kMillisecond, log.fn());
  ErrorPolicyFn redial_fn = redial.New();
  std::atomic<bool> stopping = false;
  FnBabysitErrorPolicy policy([&](const base::Error& err) { return stopping ? err : redial_fn(err); });

  auto db = NewDBService();
  auto s = MustService(sim.URL("/revrpc"));
  auto babysitter =
      std::async(std::launch::async, [&] { return BabysitService(ServeDB(db), *s, &policy); });
  sim.Wait(1);
  sim.Post("drop");
  sim.Wait(2, 0, 1);
  EXPECT_EQ(log.get(), std::vector<std::string>{"revrpc: Got error (EOF) and will retry in 1ms"});
  EXPECT_EQ(sim.Call("AuthCacheSvc.UpdateDB", json::array({SampleDB()}), 1)["result"], true);
  EXPECT_TRUE(db->FetchDB());

  stopping = true;
  EXPECT_FALSE(s->Disconnect());
  EXPECT_EQ(babysitter.get(), base::ErrEOF);
}

TEST(BabysitTest, TheDefaultPolicyGivesUpOnlyOnRefusedCredentials) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  sim.Cluster({{"auth", {"admin", "s3cret"}}});
  auto s = MustService(sim.URL("/revrpc", "admin:wrong"));
  EXPECT_EQ(BabysitService(ServeDB(NewDBService()), *s), ErrRevRpcUnauthorized);
  EXPECT_EQ(sim.Requests("/revrpc").size(), 1u);
}

TEST(DefaultErrorPolicyTest, RestartsToExit) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    int restarts_to_exit;
    std::vector<base::Error> errs;
    std::vector<bool> stops;
    std::vector<std::string> log;
  } cases[] = {
      {-1, {boom, boom, boom}, {false, false, false}, {"revrpc: Got error (boom) and will retry in 1ms",
                                                       "revrpc: Got error (boom) and will retry in 1ms",
                                                       "revrpc: Got error (boom) and will retry in 1ms"}},
      {0, {boom}, {true}, {"Will not retry on error: boom"}},
      {1, {boom}, {true}, {"Will not retry on error: boom"}},
      {2, {boom, boom}, {false, true}, {"revrpc: Got error (boom) and will retry in 1ms", "Will not retry on error: boom"}},
      {3, {base::Error(), boom, boom}, {false, false, true},
       {"revrpc: Got error (<nil>) and will retry in 1ms", "revrpc: Got error (boom) and will retry in 1ms",
        "Will not retry on error: boom"}},
      {1, {base::Error()}, {true}, {"Will not retry on error: Retries exceeded"}},
      {-1, {ErrRevRpcUnauthorized}, {true}, {}},
      {5, {base::Errorf("link: {}", ErrRevRpcUnauthorized)}, {true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restarts_to_exit);
    Lines log;
    DefaultErrorPolicy policy(c.restarts_to_exit, base::kMillisecond, log.fn());
    ErrorPolicyFn fn = policy.New();
    for (std::size_t i = 0; i < c.errs.size(); ++i) {
      base::Error verdict = fn(c.errs[i]);
      EXPECT_EQ(static_cast<bool>(verdict), c.stops[i]) << i;
      if (verdict && c.errs[i]) {
        EXPECT_EQ(verdict, c.errs[i]);
      }
    }
    EXPECT_EQ(log.get(), c.log);
    // Each New starts counting afresh.
    if (c.restarts_to_exit == 2) {
      EXPECT_FALSE(policy.New()(boom));
    }
  }
  EXPECT_EQ(DefaultBabysitErrorPolicy.restarts_to_exit(), -1);
  EXPECT_EQ(DefaultBabysitErrorPolicy.sleep_between_restarts(), base::kSecond);
}

TEST(ServiceTest, AcceptsOnlyLoopbackHosts) {
  for (const char* url : {"http://127.0.0.1:9000/x", "http://127.8.9.10:1", "http://[::1]:9000/", "http://localhost:9000",
                          "http://LocalHost:1/x", "https://user:pw@127.0.0.1:18091/x", "http://[::ffff:127.0.0.1]:1"}) {
    SCOPED_TRACE(url);
    auto s = NewService(url);
    EXPECT_TRUE(s) << s.error().Message();
  }
  for (const char* url : {"http://10.0.0.1:9000/x", "http://example.com:9000", "http://[::2]:1", "http://0.0.0.0:1",
                          "http://[::ffff:10.0.0.1]:1", "http://127.0.0.1.example.com:1", "http://localhost.example.com:1",
                          "http://:1/x", "http://user:topsecret@192.168.1.10:8091/x"}) {
    SCOPED_TRACE(url);
    auto s = NewService(url);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrNotLoopback)) << s.error().Message();
    EXPECT_EQ(s.error().Message().find("topsecret"), std::string::npos) << s.error().Message();
  }
  EXPECT_EQ(NewService("http://user:topsecret@192.168.1.10:8091/x").error().Message(),
            "revrpc URL \"http://user:xxxxx@192.168.1.10:8091/x\": host is not a loopback address (the link is plain "
            "TCP and carries credentials)");
}

TEST(ServiceTest, UpdateURLTakesOverATestedURLForTheNextConnection) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  auto s = MustService(sim.URL("/revrpc", "admin:s3cret"));
  auto run = RunInBackground(s, ServeDB(NewDBService()));
  sim.Wait(1);
  json moved = sim.Call("revrpc.UpdateURL", json::array({json{{"newURL", sim.URL("/moved", "u2:p2")}}}), 1);
  EXPECT_EQ(moved, json::parse(R"({"id":1,"result":{"isSucc":true,"description":""},"error":null})"));
  auto tests = sim.Requests("/moved/test");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0]["method"], "RPCCONNECT");
  EXPECT_EQ(tests[0]["headers"]["Authorization"], Basic("u2:p2"));
  EXPECT_EQ(tests[0]["headers"]["User-Agent"], UserAgent());
  EXPECT_EQ(s->url().path, "/moved");

  // The link in use goes on; the next one uses the new URL and credentials.
  EXPECT_EQ(sim.Call("AuthCacheSvc.UpdateDB", json::array({SampleDB()}), 2)["result"], true);
  sim.Post("drop");
  EXPECT_EQ(run->get(), base::ErrEOF);
  run = RunInBackground(s, ServeDB(NewDBService()));
  sim.Wait(2);
  auto next = sim.Requests("/moved");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["headers"]["Authorization"], Basic("u2:p2"));
  sim.Post("drop");
  EXPECT_EQ(run->get(), base::ErrEOF);

  sim.Script("/gone/test", json::array({json{{"status", 404}}}));
  struct Case {
    std::string url, want;  // want: the start of the description
  } failures[] = {
      {sim.URL("/gone"), "test RPCCONNECT failed: need 200 status!. Got 404"},
      {"http://10.0.0.1:8091/x", "revrpc URL \"http://10.0.0.1:8091/x\": host is not a loopback address"},
      {"http://127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort()) + "/x", "Rpcconnect \"http://127.0.0.1:"},
      {"http://[::1", "parse \"http://[::1\": "},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.url);
    URLChangeResult r = s->UpdateURL({.new_url = c.url});
    EXPECT_FALSE(r.is_succ);
    EXPECT_TRUE(r.description.starts_with(c.want)) << r.description;
  }
  EXPECT_EQ(s->url().path, "/moved");
}

TEST(ServiceTest, DefaultServiceFromTheEnvironment) {
  {
    ScopedEnv env("WARDEN_REVRPC_URL", nullptr);
    EXPECT_EQ(GetDefaultServiceFromEnv("warden").error().Message(),
              "warden environment variable WARDEN_REVRPC_URL is not set");
  }
  {
    // The password must not reach the error text, which ends up in logs.
    ScopedEnv env("WARDEN_REVRPC_URL", "http://warden:s3cret@[::1");
    const std::string msg = GetDefaultServiceFromEnv("warden").error().Message();
    EXPECT_TRUE(msg.starts_with("warden environment variable WARDEN_REVRPC_URL is malformed. Parsing it failed with: "))
        << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  }
  {
    ScopedEnv env("WARDEN_REVRPC_URL", "http://@warden:pw@192.0.2.1:8091/auth");
    EXPECT_TRUE(base::Is(GetDefaultServiceFromEnv("warden").error(), ErrNotLoopback));
  }
  ScopedEnv env("WARDEN_REVRPC_URL", "http://%40warden:pw@127.0.0.1:8091/auth?v=1");
  auto s = GetDefaultServiceFromEnv("warden");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->url().String(), "http://%40warden:pw@127.0.0.1:8091/auth-warden?v=1");
  EXPECT_EQ(GetDefaultServiceFromEnv("warden").error().Message(),
            "Service `warden' was already obtained (and presumably started)");
  EXPECT_TRUE(GetDefaultServiceFromEnv("other"));
}

}  // namespace
}  // namespace warden::revrpc
