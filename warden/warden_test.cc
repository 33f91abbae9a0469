#include "warden/warden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/io.h"
#include "base/json.h"
#include "toolshed/testutil/cluster_sim.h"
#include "warden/guard.h"
#include "warden/testutil/database.h"

namespace warden {
namespace {

using nlohmann::json;
using toolshed::testutil::ClusterSim;
namespace util = toolshed::brisk::rest::util;

const json kTable = {
    {"special", {"@warden", "sp-1"}},
    {"users",
     {{{"user", "alice"},
       {"domain", "local"},
       {"password", "pw-a"},
       {"uuid", "uuid-alice"},
       {"buckets", {"invoices", "orders"}},
       {"permissions", {"cluster.admin.security.admin!impersonate"}}},
      {{"user", "reader"},
       {"domain", "stats_reader"},
       {"password", "pw-r"},
       {"permissions", {"cluster.admin.internal.stats!read"}}}}},
    {"tokens", {{"tok-1", "alice"}}},
    {"certs", {{base::Base64Encode(std::string_view("der-of-alice")), "alice"}}},
};

// The database the cluster manager pushes: three nodes' internal credentials, and the
// simulator's check endpoints.
json Database(const ClusterSim& sim) {
  return testutil::SimDatabase(
      sim, {{{"Host", "10.0.0.1"}, {"User", "@node1"}, {"Password", "pw-1"}, {"Ports", {8091, 11210}}},
            {{"Host", "node2.internal"}, {"User", "@node2"}, {"Password", "pw-2"}, {"Ports", {8091}}},
            {{"Host", "fd00::2"}, {"User", "@node3"}, {"Password", "pw-3"}, {"Ports", {8091}}}});
}

wardencore::Cache CacheOf(const json& db) {
  wardencore::Cache c;
  EXPECT_TRUE(base::Unmarshal(db.dump(), c));
  return c;
}

util::Request Req(const std::vector<std::pair<std::string, std::string>>& fields) {
  util::Request r{.method = "GET", .target = "/"};
  for (const auto& [k, v] : fields) r.header.Add(k, v);
  return r;
}

std::string Basic(std::string_view user_password) { return "Basic " + base::Base64Encode(user_password); }

int Count(const ClusterSim& sim, const std::string& path) {
  return sim.Control("GET", "/_sim/authcheck/counts").value(path, -1);
}

// A request of another framework, with a TLS state.
class TLSRequest final : public HttpRequest {
 public:
  TLSRequest(std::map<std::string, std::string, std::less<>> h, wardencore::TLSConnectionState tls)
      : h_(std::move(h)), tls_(std::move(tls)) {}
  std::string Get(std::string_view name) const override {
    auto it = h_.find(name);
    return it == h_.end() ? "" : it->second;
  }
  void Set(std::string_view name, std::string_view value) override { h_[std::string(name)] = value; }
  std::string GetHost() const override { return "127.0.0.1"; }
  const wardencore::TLSConnectionState* GetTLS() const override { return &tls_; }

 private:
  std::map<std::string, std::string, std::less<>> h_;
  wardencore::TLSConnectionState tls_;
};

// An authenticator over a database handed to it directly.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    sim_.Control("POST", "/_sim/authcheck/table", kTable);
    ASSERT_TRUE(svc_->UpdateDB(CacheOf(Database(sim_))));
  }

  ClusterSim sim_;
  std::shared_ptr<wardencore::Svc> svc_ = wardencore::NewSVC(base::Duration::zero(), wardencore::NewDBStaleError());
  AuthImpl auth_{svc_};
};

TEST_F(AuthTest, AuthWebCredsLooksForCredentialsInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> header;
    std::string user, domain, err;
  };
  const Case cases[] = {
      {"basic", {{"Authorization", Basic("alice:pw-a")}}, "alice", "local", ""},
      {"wrong password", {{"Authorization", Basic("alice:nope")}}, "", "", "Authentication failure"},
      {"nothing", {}, "", "", "no web credentials found in request"},
      {"empty authorization", {{"Authorization", ""}}, "", "", "no web credentials found in request"},
      {"bearer without token", {{"Authorization", "Bearer "}}, "", "", "Non-basic auth is not supported"},
      {"bearer", {{"Authorization", "Bearer tok-1"}}, "alice", "local", ""},
      {"web console", {{"rampart-ui", "yes"}, {"rampart-auth-token", "tok-1"}}, "alice", "local", ""},
      {"web console without token", {{"rampart-ui", "yes"}}, "", "", "Authentication failure"},
      {"no colon", {{"Authorization", Basic("alice")}}, "", "", "Malformed header"},
      {"bad on-behalf header",
       {{"Authorization", Basic("alice:pw-a")}, {"ov-on-behalf-of", "bob:local"}},
       "",
       "",
       "illegal base64 data at input byte 3"},
      {"on behalf",
       {{"Authorization", Basic("alice:pw-a")}, {"ov-on-behalf-of", base::Base64Encode(std::string_view("bob:local"))}},
       "bob",
       "local",
       ""},
      {"on behalf without the right",
       {{"Authorization", Basic("reader:pw-r")}, {"ov-on-behalf-of", base::Base64Encode(std::string_view("bob:local"))}},
       "",
       "",
       "Authentication failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = auth_.AuthWebCreds(Req(c.header));
    if (!c.err.empty()) {
      ASSERT_FALSE(creds);
      EXPECT_EQ(creds.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(creds) << creds.error().Message();
    EXPECT_EQ((*creds)->User(), (std::pair<std::string, std::string>{c.user, c.domain}));
  }
}

TEST_F(AuthTest, EmptyPasswordGoesToTheClusterManager) {
  const int before = Count(sim_, "/_warden/auth");
  auto creds = auth_.AuthWebCreds(Req({{"Authorization", Basic("alice:")}}));
  ASSERT_FALSE(creds);
  EXPECT_TRUE(base::Is(creds.error(), ErrNoAuth));
  EXPECT_EQ(Count(sim_, "/_warden/auth"), before + 1);
}

TEST_F(AuthTest, OnBehalfExtrasAreDecoded) {
  auto creds = auth_.AuthWebCreds(Req({{"Authorization", Basic("alice:pw-a")},
                                       {"ov-on-behalf-of", base::Base64Encode(std::string_view("bob:local"))},
                                       {"ov-on-behalf-extras", base::Base64Encode(std::string_view("id=7;expiry=63000000000"))}}));
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ((*creds)->Extras(), "id=7;expiry=63000000000");
  EXPECT_EQ((*creds)->Expiry(), 63000000000 - wardencore::kGregorianToUnixEpochSeconds);
}

TEST_F(AuthTest, ClientCertificateComesBeforeBasicCredentials) {
  // The certificate's identity wins over Basic credentials of someone else.
  auto by_cert = auth_.AuthWebCredsGeneric(TLSRequest({{"Authorization", Basic("reader:pw-r")}}, {{"der-of-alice"}}));
  ASSERT_TRUE(by_cert) << by_cert.error().Message();
  EXPECT_EQ((*by_cert)->Name(), "alice");

  // Certificates are asked for only when given: without one, Basic credentials count.
  auto by_basic = auth_.AuthWebCredsGeneric(TLSRequest({{"Authorization", Basic("reader:pw-r")}}, {}));
  ASSERT_TRUE(by_basic) << by_basic.error().Message();
  EXPECT_EQ((*by_basic)->Name(), "reader");

  auto unknown = auth_.AuthWebCredsGeneric(TLSRequest({{"Authorization", Basic("reader:pw-r")}}, {{"der-of-eve"}}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), wardencore::ErrUserNotFound));
}

TEST_F(AuthTest, ServiceAuthOfANode) {
  struct Case {
    std::string hostport;
    ServiceAuth want;
    std::string err;
  };
  const Case cases[] = {
      {"10.0.0.1:8091", {"@warden", "pw-1"}, ""},
      {"node2.internal:8091", {"@warden", "pw-2"}, ""},
      {"[fd00::2]:8091", {"@warden", "pw-3"}, ""},
      {"10.0.0.1:9999", {}, "Unable to find given hostport in warden database: `10.0.0.1:9999'"},
      {"10.0.0.1:99999",
       {},
       "port of `10.0.0.1:99999' is expected to be numeric but isn't: "
       "strconv.ParseUint: parsing \"99999\": value out of range"},
      {"10.0.0.1:http",
       {},
       "port of `10.0.0.1:http' is expected to be numeric but isn't: strconv.ParseUint: parsing \"http\": invalid syntax"},
      {"10.0.0.1", {}, "address 10.0.0.1: missing port in address"},
      {"fd00::2:8091", {}, "address fd00::2:8091: too many colons in address"},
      {"[fd00::2]8091", {}, "address [fd00::2]8091: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostport);
    auto got = auth_.GetHTTPServiceAuth(c.hostport);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto unknown = auth_.GetHTTPServiceAuth("10.0.0.9:8091");
  ASSERT_FALSE(unknown);
  const UnknownHostPortError* rec = base::As<UnknownHostPortError>(unknown.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->hostport, "10.0.0.9:8091");

  auto memcached = auth_.GetMemcachedServiceAuth("10.0.0.1:11210");
  ASSERT_TRUE(memcached) << memcached.error().Message();
  EXPECT_EQ(*memcached, (ServiceAuth{"@node1", "pw-1"}));
}

TEST_F(AuthTest, UserLookupsAskTheClusterManager) {
  auto uuid = auth_.GetUserUuid("alice", "local");
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, "uuid-alice");
  auto buckets = auth_.GetUserBuckets("alice", "local");
  ASSERT_TRUE(buckets) << buckets.error().Message();
  EXPECT_EQ(*buckets, (std::vector<std::string>{"invoices", "orders"}));
}

// Reconnects at once, without logging, so that tests need not wait.
const revrpc::DefaultErrorPolicy kQuickRedial(-1, base::Duration::zero(), [](std::string_view) {});

TEST(ErrorPolicy, VerdictsAndStaleReasons) {
  const base::Error http400 = base::Error::From(revrpc::HttpError{400, "Version is not supported"});
  const base::Error other400 = base::Error::From(revrpc::HttpError{400, "Bad request"});
  struct Case {
    std::string name;
    bool external;
    base::Error link_err;
    base::Error verdict;  // nil: reconnect
  };
  const Case cases[] = {
      {"internal end of stream", false, base::ErrEOF, {}},
      {"internal refused credentials", false, revrpc::ErrRevRpcUnauthorized, revrpc::ErrRevRpcUnauthorized},
      {"internal old version", false, http400, {}},
      {"external end of stream", true, base::ErrEOF, ErrDisconnected},
      {"external old version", true, http400, ErrUnrecoverable},
      {"external other refusal", true, other400, {}},
      {"external refused credentials", true, revrpc::ErrRevRpcUnauthorized, revrpc::ErrRevRpcUnauthorized},
  };
  std::vector<std::string> lines;
  const revrpc::DefaultErrorPolicy logged(-1, base::Duration::zero(),
                                          [&](std::string_view line) { lines.emplace_back(line); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = wardencore::NewSVC(base::Duration::zero(), wardencore::NewDBStaleError());
    ASSERT_TRUE(svc->UpdateDB(wardencore::Cache{}));
    const base::Error verdict = NewErrorPolicy(svc, c.external, logged)->New()(c.link_err);
    EXPECT_EQ(verdict.IsNil(), c.verdict.IsNil()) << verdict.Message();
    if (c.verdict) {
      EXPECT_TRUE(base::Is(verdict, c.verdict)) << verdict.Message();
    }
    // Every end of the link makes the database stale with the link's error.
    auto db = svc->FetchDB();
    ASSERT_FALSE(db);
    ASSERT_NE(base::As<DBStaleError>(db.error()), nullptr);
    EXPECT_EQ(db.error().Message(), "Warden database is stale: last reason: " + c.link_err.Message());
  }
  EXPECT_EQ(lines.front(), "revrpc: Got error (EOF) and will retry in 0s");
}

// The simulator's end of the reverse-RPC link.
json Call(const ClusterSim& sim, const std::string& method, const json& params, int id) {
  return sim.Control("POST", "/_sim/revrpc/call",
                     {{"method", method}, {"params", params}, {"id", id}, {"wait", true}})["json"];
}
json WaitLinks(const ClusterSim& sim, int links, int closed = 0) {
  return sim.Control("POST", "/_sim/revrpc/wait", {{"links", links}, {"closed", closed}});
}

std::shared_ptr<Library> StartOn(const std::string& url, base::Duration wait_before_stale = kWaitBeforeStale) {
  return Library::Start({.service = [url] { return revrpc::NewService(url); },
                         .wait_before_stale = wait_before_stale,
                         .fallback_policy = &kQuickRedial});
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    sim_.Control("POST", "/_sim/authcheck/table", kTable);
  }
  void Push(int id) {
    EXPECT_EQ(Call(sim_, "AuthCacheSvc.UpdateDB", json::array({Database(sim_)}), id),
              (json{{"id", id}, {"result", true}, {"error", nullptr}}));
  }

  ClusterSim sim_;
};

TEST_F(LinkTest, APushedDatabaseAnswersWaitingCallers) {
  sim_.Cluster({{"auth", {"cm", "secret"}}});
  auto lib = StartOn("http://cm:secret@" + sim_.ConnStr() + "/_revrpc-warden");
  ASSERT_NE(lib->Default(), nullptr);

  // Asked before any database: waits for the first push.
  auto early = std::async(std::launch::async, [&] { return lib->GetHTTPServiceAuth("10.0.0.1:8091"); });
  const json st = WaitLinks(sim_, 1);
  ASSERT_EQ(st["links"].size(), 1u) << st.dump();
  EXPECT_EQ(st["links"][0]["path"], "/_revrpc-warden");
  Push(1);
  auto got = early.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (ServiceAuth{"@warden", "pw-1"}));
}

TEST_F(LinkTest, AnEndedLinkMakesTheDatabaseStaleUntilTheNextPush) {
  auto lib = StartOn(sim_.Base() + "/_revrpc-warden");
  WaitLinks(sim_, 1);
  Push(1);
  ASSERT_TRUE(lib->GetHTTPServiceAuth("10.0.0.1:8091"));

  sim_.Control("POST", "/_sim/revrpc/drop");
  const json st = WaitLinks(sim_, 2, 1);
  ASSERT_EQ(st["links"].size(), 2u) << st.dump();
  auto stale = lib->GetHTTPServiceAuth("10.0.0.1:8091");
  ASSERT_FALSE(stale);
  EXPECT_NE(base::As<DBStaleError>(stale.error()), nullptr);
  EXPECT_EQ(stale.error().Message(), "Warden database is stale: last reason: EOF");

  Push(2);
  EXPECT_TRUE(lib->GetHTTPServiceAuth("10.0.0.1:8091"));
}

TEST_F(LinkTest, RefusedLinkCredentialsAreTheStaleReason) {
  sim_.Cluster({{"auth", {"cm", "secret"}}});
  auto lib = StartOn("http://cm:wrong@" + sim_.ConnStr() + "/_revrpc-warden");
  auto got = lib->GetHTTPServiceAuth("10.0.0.1:8091");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Warden database is stale: last reason: invalid revrpc credentials");
}

TEST_F(LinkTest, ExternalModeFillsOnlyTheExternalAuthenticator) {
  auto lib = Library::Start({.service = [&] { return revrpc::NewService(sim_.Base() + "/_revrpc-warden"); },
                             .external = true,
                             .fallback_policy = &kQuickRedial});
  EXPECT_EQ(lib->Default(), nullptr);
  EXPECT_EQ(lib->ErrNotInitialized().Message(), "warden was not initialized");
  ASSERT_NE(lib->External(), nullptr);
  WaitLinks(sim_, 1);
  Push(1);
  auto creds = lib->External()->Auth("alice", "pw-a");
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ((*creds)->Name(), "alice");
}

TEST(Library, StartWithoutAServiceLeavesTheReason) {
  auto lib = Library::Start({.service = [] { return revrpc::NewService("http://10.1.2.3:8091/x"); }});
  EXPECT_EQ(lib->Default(), nullptr);
  EXPECT_TRUE(lib->ErrNotInitialized().Message().starts_with("Unable to initialize warden's revrpc: revrpc URL "))
      << lib->ErrNotInitialized().Message();
  auto got = lib->GetHTTPServiceAuth("10.0.0.1:8091");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), lib->ErrNotInitialized()));
}

// The process's library in this binary is never started with a URL, so this is the whole life
// of a program run without "WARDEN_REVRPC_URL".
TEST(Process, WithoutTheURLTheLibraryStaysOff) {
  ::unsetenv("WARDEN_REVRPC_URL");
  EXPECT_EQ(ErrNotInitialized().Message(), "warden was not initialized");
  Init();
  Init();
  const std::string why =
      "Unable to initialize warden's revrpc: warden environment variable WARDEN_REVRPC_URL is not set";
  EXPECT_EQ(Default(), nullptr);
  EXPECT_EQ(ErrNotInitialized().Message(), why);
  auto got = GetHTTPServiceAuth("10.0.0.1:8091");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), why);

  // The guard answers nothing itself: the server's empty reply goes out.
  util::ResponseRecorder w;
  const base::Error err = util::AuthMiddlewareHandler(*ProcessGuardLibrary(), false, "cluster.admin.internal.stats!read",
                                                      "", w, Req({{"Authorization", Basic("reader:pw-r")}}));
  EXPECT_TRUE(base::Is(err, ErrNotInitialized())) << err.Message();
  EXPECT_EQ(w.status(), 0);
}

}  // namespace
}  // namespace warden
