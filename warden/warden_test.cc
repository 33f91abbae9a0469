#include "warden/authenticator.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "toolshed/testutil/cluster_sim.h"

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
       {"buckets", {"travel", "beer"}},
       {"permissions", {"cluster.admin.security.admin!impersonate"}}},
      {{"user", "reader"},
       {"domain", "stats_reader"},
       {"password", "pw-r"},
       {"permissions", {"cluster.admin.internal.stats!read"}}}}},
    {"tokens", {{"tok-1", "alice"}}},
    {"certs", {{base::Base64Encode(std::string_view("der-of-alice")), "alice"}}},
};

// The database the cluster manager pushes: its check endpoints are the simulator's.
json Database(const ClusterSim& sim) {
  return {{"Nodes",
           {{{"Host", "10.0.0.1"}, {"User", "@node1"}, {"Password", "pw-1"}, {"Ports", {8091, 11210}}},
            {{"Host", "node2.internal"}, {"User", "@node2"}, {"Password", "pw-2"}, {"Ports", {8091}}},
            {{"Host", "fd00::2"}, {"User", "@node3"}, {"Password", "pw-3"}, {"Ports", {8091}}}}},
          {"authCheckUrl", sim.Base() + "/_warden/auth"},
          {"permissionCheckUrl", sim.Base() + "/_warden/permission"},
          {"UuidCheckURL", sim.Base() + "/_warden/uuid"},
          {"UserBucketsURL", sim.Base() + "/_warden/buckets"},
          {"extractUserFromCertURL", sim.Base() + "/_warden/cert"},
          {"specialUser", "@warden"},
          {"specialPasswords", {"sp-1"}},
          {"AuthVersion", "a1"},
          {"PermissionsVersion", "p1"},
          {"clientCertAuthState", "enable"},
          {"clientCertAuthVersion", "c1"}};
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
  EXPECT_EQ(*buckets, (std::vector<std::string>{"travel", "beer"}));
}

}  // namespace
}  // namespace warden
