// The statistics endpoint guarded by the real cluster-authentication library, whose credentials
// database the simulated cluster manager pushes over the reverse-RPC link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backup/internal/continuous/stats/server/server.h"
#include "base/base64.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/cluster_sim.h"
#include "warden/guard.h"
#include "warden/testutil/database.h"
#include "warden/warden.h"

namespace backup::continuous::stats::server {
namespace {

using nlohmann::json;
using toolshed::testutil::ClusterSim;
namespace listeners = toolshed::orvelle::rest::server;

// "reader" holds the endpoint's permission, "alice" does not.
const json kTable = {
    {"special", {"@warden", "sp-1"}},
    {"users",
     {{{"user", "alice"},
       {"domain", "local"},
       {"password", "pw-a"},
       {"permissions", {"cluster.admin.security.admin!impersonate"}}},
      {{"user", "reader"},
       {"domain", "stats_reader"},
       {"password", "pw-r"},
       {"permissions", {std::string(kStatsPermission)}}}}},
};

// Joins nothing itself: the caller passes "user:password" as one string, and the whole of it is
// Base64-encoded, as HTTP basic authentication expects.
std::string Basic(std::string_view user_password) { return "Basic " + base::Base64Encode(user_password); }

// Reconnects at once, without logging, so that tests need not wait.
const warden::revrpc::DefaultErrorPolicy kQuickRedial(-1, base::Duration::zero(), [](std::string_view) {});

// The address of kQuickRedial can be handed out because it is a namespace-scope constant, which
// outlives the libraries that the tests start. The service is given as a callable, with the URL
// captured by value, so it does not depend on the caller's string.
std::shared_ptr<warden::Library> StartOn(const std::string& url, base::Duration wait_before_stale) {
  return warden::Library::Start({.service = [url] { return warden::revrpc::NewService(url); },
                                 .wait_before_stale = wait_before_stale,
                                 .fallback_policy = &kQuickRedial});
}

// The statistics endpoint on a loopback IPv4 port.
class StatsServer {
 public:
  // Asks for port 0, so that the system picks a free one and test runs do not collide; Get reads
  // the real port back from the server. If the server cannot be built, server_ stays null and no
  // thread is started.
  explicit StatsServer(std::shared_ptr<const toolshed::brisk::rest::util::AuthLibrary> auth) {
    auto s = NewServer(0, listeners::ListenerModeMust, listeners::ListenerModeSkip, NewStatistician(), std::move(auth));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server_ = std::move(*s);
    // Run gets its own thread so that the test can send requests meanwhile. The thread writes
    // run_err_ through this object, and the destructor reads it only after the join, so the two
    // never touch it at once.
    run_ = std::thread([this] { run_err_ = server_->Run(); });
  }
  // Stop has to come before the join, since the thread ends only when Run returns. A null server_
  // means that run_ was never started, and joining such a thread would throw.
  ~StatsServer() {
    if (!server_) return;
    EXPECT_FALSE(server_->Stop(base::Context::Background()));
    run_.join();
    EXPECT_FALSE(run_err_) << run_err_.Message();
  }

  // A status of 0 is no HTTP status, so the default value marks a request that got no response.
  struct Reply {
    int status = 0;
    std::string content_type, body;
  };
  Reply Get(const std::string& authorization) const {
    toolshed::http::util::Request req{.url = "http://127.0.0.1:" + std::to_string(server_->IPv4Port()) +
                                             std::string(kMetricsPath)};
    // An empty string leaves the header out altogether, which differs from sending it with an
    // empty value.
    if (!authorization.empty()) req.header.emplace_back("Authorization", authorization);
    auto r = transport_->RoundTrip(base::Context::Background(), std::move(req));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    auto body = r->ReadAll();
    // A body that cannot be read is reported as an empty string, while the status and content type
    // are kept.
    return {r->status_code, r->Get("Content-Type"), body ? *body : ""};
  }

 private:
  std::shared_ptr<toolshed::http::util::HTTPTransport> transport_ =
      toolshed::http::util::NewHTTPTransport(std::nullopt, {});
  std::unique_ptr<Server> server_;
  std::thread run_;
  base::Error run_err_;
};

class WardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp also keeps the test body from running, so no test goes on without
    // a simulator.
    ASSERT_TRUE(sim_.ok());
    // The user table is installed before a test starts the library or pushes a database.
    sim_.Control("POST", "/_sim/authcheck/table", kTable);
  }
  std::shared_ptr<warden::Library> Start(base::Duration wait_before_stale = warden::kWaitBeforeStale) {
    return StartOn(sim_.Base() + "/_revrpc-warden", wait_before_stale);
  }
  // Waits for the library's link and pushes the database over it.
  void Push() {
    // The call below travels over the link that the library opens, so the link has to exist first.
    // One open link and no closed ones are expected, which fits a test that starts one library and
    // pushes once.
    sim_.Control("POST", "/_sim/revrpc/wait", {{"links", 1}, {"closed", 0}});
    const json reply = sim_.Control(
        "POST", "/_sim/revrpc/call",
        {{"method", "AuthCacheSvc.UpdateDB"}, {"params", json::array({warden::testutil::SimDatabase(sim_)})}, {"id", 1}, {"wait", true}});
    // Comparing the whole reply also checks that the library answered the same call id and
    // reported no error.
    EXPECT_EQ(reply["json"], (json{{"id", 1}, {"result", true}, {"error", nullptr}}));
  }

  ClusterSim sim_;
};

TEST_F(WardenTest, RequestsAreAuthorisedThroughTheLibrary) {
  auto lib = Start();
  Push();
  // Declared after lib, so it is destroyed first: the server stops while the test still holds the
  // library.
  StatsServer srv(warden::NewGuardLibrary(lib));

  const auto reader = srv.Get(Basic("reader:pw-r"));
  EXPECT_EQ(reader.status, 200);
  // Holds even if no bucket was ever watched, because the unlabelled gauge of watched buckets has
  // its series from registration on.
  EXPECT_NE(reader.body.find("# TYPE"), std::string::npos) << reader.body;

  struct Case {
    std::string name, authorization;
    int status;
    std::string content_type, body;
  };
  // The first three rows separate known users without the permission (403) from callers who are
  // not authenticated (401); a missing header and a wrong password get the same reply. Credentials
  // of a kind that the library does not handle are an error, 500, and not a refusal.
  const Case cases[] = {
      {"without the permission", Basic("alice:pw-a"), 403, "application/json",
       R"({"message":"Forbidden. User needs one of the following permissions","permissions":[""]})"},
      {"without credentials", "", 401, "text/plain; charset=utf-8", "Authentication Failure.\n"},
      {"wrong password", Basic("alice:nope"), 401, "text/plain; charset=utf-8", "Authentication Failure.\n"},
      {"unusable credentials", "Bearer ", 500, "application/json",
       R"({"status":500,"msg":"Could not authenticate user","extras":"Non-basic auth is not supported"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = srv.Get(c.authorization);
    // These checks are not fatal, so one failing row does not hide the rows after it; the trace
    // above names the row.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(WardenTest, RequestBeforeAnyDatabaseFailsAfterTheWait) {
  // Push is deliberately absent here. The one-millisecond wait lets the request give up quickly,
  // and valid credentials show that the failure comes from the lacking database.
  auto lib = Start(base::kMillisecond);
  StatsServer srv(warden::NewGuardLibrary(lib));
  const auto r = srv.Get(Basic("reader:pw-r"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"status":500,"msg":"Could not authenticate user","extras":"Warden database is stale. Was never updated yet."})");
}

// The process's library in this binary is never started with a URL: the endpoint of a program run
// without "WARDEN_REVRPC_URL" answers with the server's empty reply.
TEST(Process, WithoutTheLibraryTheReplyIsEmpty) {
  ::unsetenv("WARDEN_REVRPC_URL");
  // The variable is cleared before this call, so a value inherited from the environment cannot
  // influence the test.
  warden::Init();
  ASSERT_EQ(warden::Default(), nullptr);
  StatsServer srv(warden::ProcessGuardLibrary());
  const auto r = srv.Get(Basic("reader:pw-r"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace backup::continuous::stats::server
