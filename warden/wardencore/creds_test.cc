/*
 * Runs the credential checks and lookups against a simulated cluster manager and judges them by
 * two things: the answer returned and the number of requests that reached each endpoint. A cached
 * answer shows as a count that stands still, a refused or failed one as a count that grows again.
 * Each test gets a fresh fixture, so simulator, caches and counts start anew; SetUp loads the
 * table of users and pushes a database whose URLs point at the simulator. Tests then edit db_ and
 * call Push to move a version stamp or remove an endpoint. The counts within a test are running
 * totals, so inserting or reordering calls shifts the later expectations.
 */
#include "warden/wardencore/creds.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/url.h"
#include "toolshed/http/util/errors.h"
#include "toolshed/testutil/cluster_sim.h"
#include "warden/wardencore/testutil.h"

namespace warden::wardencore {
namespace {

using nlohmann::json;
namespace http = toolshed::http::util;

// These paths serve twice: MakeDB builds the database's URLs from them, and the simulator's
// counts, scripts and request logs are looked up by them. The two uses must agree, or a count
// would refer to an endpoint that is not being asked.
constexpr std::string_view kAuth = "/_warden/auth";
constexpr std::string_view kCert = "/_warden/cert";
constexpr std::string_view kPermission = "/_warden/permission";
constexpr std::string_view kUuid = "/_warden/uuid";
constexpr std::string_view kBuckets = "/_warden/buckets";

// testing/cluster_sim; its authcheck area answers the verification and lookup endpoints from a
// table.
class Sim : public toolshed::testutil::ClusterSim {
 public:
  std::string Url(std::string_view path) const { return Base() + std::string(path); }
  void Table(const json& table) const { Control("POST", "/_sim/authcheck/table", table); }
  // Replies for requests of any method.
  void Script(std::string_view path, json replies) const {
    ClusterSim::Script(std::string(path), std::move(replies), "");
  }
  // The tests compare endpoints that were not asked with 0, so the simulator must list those too.
  // A path it does not list gives -1, which keeps a misspelt path from passing as "no request was
  // sent".
  int Count(std::string_view path) const { return Control("GET", "/_sim/authcheck/counts").value(path, -1); }
  std::vector<json> Requests(std::string_view path) const { return ClusterSim::Requests(std::string(path)); }
};

// A braced list whose elements are all pairs starting with a string becomes a JSON object, so
// "tokens" and "certs" map a credential to a user name, while "special" is an array of two
// strings. A list with a single string is spelled json::array, because braces around one value may
// also be taken as the value itself. Certificates are listed by the base64 of their bytes, as JSON
// text cannot hold arbitrary binary data.
const json kTable = {
    {"special", {"@warden", "sp-1"}},
    {"users",
     {{{"user", "alice"},
       {"domain", "local"},
       {"password", "pw-a"},
       {"uuid", "uuid-alice"},
       {"buckets", {"invoices", "orders"}},
       {"permissions", {"cluster.bucket[invoices].data!read", "cluster.admin.security.admin!impersonate"}}},
      {{"user", "ext"},
       {"domain", "external"},
       {"password", "pw-e"},
       {"permissions", json::array({"cluster.stats!read"})}},
      {{"user", "admin"}, {"domain", "admin"}, {"password", "pw-adm"}},
      {{"user", "reader"}, {"domain", "stats_reader"}, {"password", "pw-r"}},
      {{"user", "ro"}, {"domain", "ro_admin"}, {"password", "pw-ro"}},
      {{"user", "bob"}, {"domain", "local"}, {"password", "pw-b"}, {"extras", "id=7;expiry=63000000000"}},
      {{"user", "nouuid"}, {"domain", "local"}, {"password", "x"}}}},
    {"tokens", {{"tok-1", "alice"}}},
    {"certs", {{base::Base64Encode(std::string_view("der-of-alice")), "alice"}}},
};

class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    // The table must be in place before a test sends its first request, since the simulator
    // answers checks and lookups from it.
    sim_.Table(kTable);
    ASSERT_TRUE(svc_->UpdateDB(db_));
  }

  Cache MakeDB() const {
    Cache c;
    c.auth_check_url = sim_.Url(kAuth);
    c.permission_check_url = sim_.Url(kPermission);
    c.uuid_check_url = sim_.Url(kUuid);
    c.user_buckets_url = sim_.Url(kBuckets);
    c.extract_user_from_cert_url = sim_.Url(kCert);
    c.special_user = "@warden";
    // Lookups are sent with the first password, sp-1, which the simulator knows as well. sp-2
    // stands in the database alone, so a login with it can succeed only if it is decided locally.
    c.special_passwords = {"sp-1", "sp-2"};
    // The four stamps differ so that a test can move one and see which cache follows it: auth for
    // passwords, permissions for permission checks and buckets, user for uuids, client certificate
    // for certificates.
    c.auth_version = "a1";
    c.permissions_version = "p1";
    c.user_version = "u1";
    c.client_cert_auth_version = "c1";
    c.client_cert_auth_state = "enable";
    c.cache_config.auth_cache_size = 8;
    return c;
  }
  // Changes to db_ have no effect on svc_ before this call, and they add up: a later push still
  // carries the earlier edits of the same test. A failed assertion here ends Push but not the
  // calling test.
  void Push() { ASSERT_TRUE(svc_->UpdateDB(db_)); }

  // Builds an identity directly, with no login, so the authentication count stays untouched. The
  // default expiry 0 means that it does not expire.
  CredsImpl Identity(std::string name, std::string domain, int64_t expiry = 0) const {
    return CredsImpl(std::move(name), std::move(domain), "", expiry, svc_);
  }

  // The order of these members matters, as they are initialised from top to bottom: svc_ takes its
  // clock from fake_, and MakeDB, which fills db_, reads the simulator's base URL from sim_.
  Sim sim_;
  testutil::FakeClock fake_;
  std::shared_ptr<Svc> svc_ = NewSVC(base::Duration::zero(), NewDBStaleError(), fake_.clock());
  Cache db_ = MakeDB();
};

// The map compares names exactly, whereas a HeaderGetter is described as ignoring case. Entries
// must therefore be spelled just as the tested functions ask for them; otherwise the header counts
// as absent.
HeaderGetter Headers(std::map<std::string, std::string> h) {
  return [h = std::move(h)](std::string_view name) {
    auto it = h.find(std::string(name));
    return it == h.end() ? std::string() : it->second;
  };
}

TEST_F(CredsTest, PasswordChecksAreCachedUntilTheAuthVersionChanges) {
  // From here on requests carry this value as the query parameter uuid. Tests that leave it unset
  // see queries without that parameter.
  ASSERT_FALSE(svc_->SetExpectedClusterUuid("cluster-1"));
  auto first = VerifyPassword(svc_, "alice", "pw-a");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Name(), "alice");
  EXPECT_EQ(first->Domain(), "local");
  auto again = VerifyPassword(svc_, "alice", "pw-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->User(), (std::pair<std::string, std::string>{"alice", "local"}));
  EXPECT_EQ(sim_.Count(kAuth), 1);

  // The request carried the caller's credentials, the user agent and the cluster uuid only.
  const json req = sim_.Requests(kAuth).at(0);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["query"], "uuid=cluster-1");
  EXPECT_EQ(req["headers"]["Authorization"], "Basic " + base::Base64Encode(std::string_view("alice:pw-a")));
  EXPECT_TRUE(std::string(req["headers"]["User-Agent"]).ends_with("-warden"));

  // A wrong password is refused, not cached, and does not hit the right one's entry.
  EXPECT_EQ(VerifyPassword(svc_, "alice", "pw-b").error(), ErrNoAuth);
  EXPECT_EQ(VerifyPassword(svc_, "alice", "pw-b").error(), ErrNoAuth);
  // One request for the first correct login, none for the cached repeat and one for each of the
  // two wrong passwords.
  EXPECT_EQ(sim_.Count(kAuth), 3);

  // The cache holds no password, only its keyed hash, and was made with the configured size.
  const auto [ring, next] = svc_->auth_cache().Created()->Ring();
  // Stops the test before the entry is dereferenced below, should the first slot be empty.
  ASSERT_TRUE(ring.at(0));
  EXPECT_EQ(ring[0]->user, "alice");
  EXPECT_EQ(std::string(ring[0]->password_mac.begin(), ring[0]->password_mac.end()).find("pw-a"), std::string::npos);
  const CacheStats stats = svc_->GetStats({}).cache_stats.at(3);
  // Size 8 comes from auth_cache_size. The four logins so far left one entry and made one hit (the
  // repeated pw-a) and three misses (the first pw-a and pw-b twice).
  EXPECT_EQ(stats, (CacheStats{"auth_cache", 8, 1, 1, 3}));

  db_.auth_version = "a2";
  Push();
  ASSERT_TRUE(VerifyPassword(svc_, "alice", "pw-a"));
  EXPECT_EQ(sim_.Count(kAuth), 4);
}

TEST_F(CredsTest, OnlySomeDomainsArePasswordCached) {
  struct Case {
    std::string user, password, domain;
    bool cached;
  };
  // The domain column holds the mapped name. Both admin and ro are shown as "builtin", yet only
  // admin is cached, so the decision to cache must rest on the stored domain and not on what
  // Domain() returns.
  const std::vector<Case> cases = {
      {"admin", "pw-adm", "builtin", true},
      {"reader", "pw-r", "stats_reader", true},
      {"ro", "pw-ro", "builtin", false},
      {"ext", "pw-e", "external", false},
  };
  for (const Case& tc : cases) {
    // The count runs on across the cases, so each case looks at its own increase: two logins cost
    // one request when the first answer is kept and two when it is not.
    const int before = sim_.Count(kAuth);
    for (int i = 0; i < 2; ++i) {
      auto creds = VerifyPassword(svc_, tc.user, tc.password);
      ASSERT_TRUE(creds) << tc.user;
      EXPECT_EQ(creds->Domain(), tc.domain) << tc.user;
    }
    EXPECT_EQ(sim_.Count(kAuth) - before, tc.cached ? 1 : 2) << tc.user;
  }
  EXPECT_EQ(VerifyPassword(svc_, "ro", "pw-ro")->User().second, "ro_admin");  // stored unmapped
}

TEST_F(CredsTest, SpecialPasswordsAreAcceptedWithoutARequest) {
  // The user need not be the database's special user: "@backup" differs from "@warden", and the
  // leading "@" together with any of the special passwords is enough.
  auto special = VerifyPassword(svc_, "@backup", "sp-2");
  ASSERT_TRUE(special);
  EXPECT_EQ(special->User(), (std::pair<std::string, std::string>{"@backup", "admin"}));
  EXPECT_EQ(special->Domain(), "builtin");
  EXPECT_EQ(sim_.Count(kAuth), 0);

  EXPECT_EQ(VerifyPassword(svc_, "@backup", "sp-3").error(), ErrNoAuth);  // asked, refused
  EXPECT_EQ(VerifyPassword(svc_, "backup", "sp-1").error(), ErrNoAuth);   // not an "@" user
  EXPECT_EQ(sim_.Count(kAuth), 2);

  // An empty special password (a database made before the credentials were known) lets nobody in.
  db_.special_passwords = {""};
  Push();
  // An empty password equal to an empty special password is not a match. The login goes to the
  // cluster manager like any other, which raises the count from 2 to 3.
  EXPECT_EQ(VerifyPassword(svc_, "@backup", "").error(), ErrNoAuth);
  EXPECT_EQ(sim_.Count(kAuth), 3);
}

TEST_F(CredsTest, VerifyOnServerForwardsOnlyTheCredentialHeaders) {
  auto creds = VerifyOnServer(
      svc_,
      Headers(
          {{"Authorization", "Bearer tok-1"}, {"rampart-ui", "yes"}, {"rampart-auth-token", ""}, {"X-Other", "no"}}));
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->Name(), "alice");
  ASSERT_TRUE(VerifyOnServer(svc_, Headers({{"Cookie", "lang=en; ui-auth=tok-1"}})));
  // tok-2 is not in the simulator's table, so the cluster manager itself refuses it.
  EXPECT_EQ(VerifyOnServer(svc_, Headers({{"rampart-auth-token", "tok-2"}})).error(), ErrNoAuth);
  EXPECT_EQ(sim_.Count(kAuth), 3);  // never cached

  const json headers = sim_.Requests(kAuth).at(0)["headers"];
  EXPECT_EQ(headers["Authorization"], "Bearer tok-1");
  EXPECT_EQ(headers["rampart-ui"], "yes");
  // A header with an empty value is left out altogether, not forwarded as an empty header.
  EXPECT_FALSE(headers.contains("rampart-auth-token"));
  EXPECT_FALSE(headers.contains("X-Other"));
  EXPECT_EQ(sim_.Requests(kAuth).at(0)["query"], "");

  db_.auth_check_url.clear();
  Push();
  // The token is one that was accepted above. With no check endpoint the result is the same error
  // as a refusal, and the count below stays at 3 because nothing was sent.
  EXPECT_EQ(VerifyOnServer(svc_, Headers({{"Authorization", "Bearer tok-1"}})).error(), ErrNoAuth);
  EXPECT_EQ(sim_.Count(kAuth), 3);
}

// The scheme is matched with regard to case, so "bearer xyz" does not count, and neither does
// "Bearer " with nothing behind it.
TEST(IsJwtPresent, NeedsATokenBehindBearer) {
  EXPECT_TRUE(IsJwtPresent(Headers({{"Authorization", "Bearer x"}})));
  EXPECT_FALSE(IsJwtPresent(Headers({{"Authorization", "Bearer "}})));
  EXPECT_FALSE(IsJwtPresent(Headers({{"Authorization", "bearer xyz"}})));
  EXPECT_FALSE(IsJwtPresent(Headers({})));
}

TEST(ComputeExpiryFromExtras, TakesTheFirstParsableExpiry) {
  const int64_t g = kGregorianToUnixEpochSeconds;
  struct Case {
    std::string extras;
    int64_t want;
  };
  // Parts whose number does not parse are skipped and the search goes on. In the fifth row the
  // empty value, " 5", "5x" and "+-5" all fail, and "+9" is the first that counts. A number too
  // large for 64 bits fails to parse as well. In the last row the smallest int64_t less the epoch
  // offset wraps around to 9223371974687556608; the expected value is computed unsigned because
  // the signed subtraction would overflow.
  const std::vector<Case> cases = {
      {"", 0},
      {"id=7", 0},
      {"id=7;expiry=63000000000", 63000000000 - g},
      {"expiry=abc;expiry=5", 5 - g},  // negative: no expiry
      {"expiry=;expiry= 5;expiry=5x;expiry=+-5;expiry=+9", 9 - g},
      {"expiry=-3", -3 - g},
      {" expiry=5", 0},  // a part must begin with it
      {"expiry=99999999999999999999", 0},
      {"expiry=-9223372036854775808", static_cast<int64_t>(0x8000000000000000ULL - uint64_t(g))},
  };
  for (const Case& tc : cases) EXPECT_EQ(ComputeExpiryFromExtras(tc.extras), tc.want) << tc.extras;
}

TEST_F(CredsTest, IdentitiesCarryExtrasAndExpire) {
  auto bob = VerifyPassword(svc_, "bob", "pw-b");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Extras(), "id=7;expiry=63000000000");
  // 63000000000 - 62167219200 = 832780800 Unix seconds. VerifyPassword still returns the identity;
  // the expiry is enforced when the identity is used.
  EXPECT_EQ(bob->Expiry(), 63000000000 - kGregorianToUnixEpochSeconds);
  // From the cache: no extras, no expiry.
  auto cached = VerifyPassword(svc_, "bob", "pw-b");
  EXPECT_EQ(cached->Extras(), "");
  EXPECT_EQ(cached->Expiry(), 0);

  // Expiry is measured against the fake clock that svc_ was built with, so the boundary can be
  // tested to the second.
  const int64_t now = fake_.Now().Unix();
  EXPECT_EQ(Identity("alice", "local", now - 1).IsAllowed("cluster.bucket[invoices].data!read").error(),
            ErrCredentialsExpired);
  EXPECT_EQ(Identity("alice", "local", now - 1).IsAllowedInternal("x").error(), ErrCredentialsExpired);
  EXPECT_EQ(Identity("alice", "local", now - 1).GetBuckets().error(), ErrCredentialsExpired);
  // The expiry is looked at first, so an expired identity costs no request to either endpoint.
  EXPECT_EQ(sim_.Count(kPermission) + sim_.Count(kBuckets), 0);
  // An expiry equal to the current second has not passed yet; one second earlier, as above, has.
  // The next line shows that a negative expiry means none, not one long past.
  EXPECT_TRUE(Identity("alice", "local", now).IsAllowed("cluster.bucket[invoices].data!read").value());
  EXPECT_TRUE(Identity("alice", "local", -5).IsAllowed("cluster.bucket[invoices].data!read").value());
}

TEST_F(CredsTest, PermissionChecks) {
  ASSERT_FALSE(svc_->SetExpectedClusterUuid("cluster-1"));
  const std::string read = "cluster.bucket[invoices].data!read";
  const std::string write = "cluster.bucket[invoices].data!write";
  CredsImpl alice("alice", "local", "id=1", 0, svc_);
  EXPECT_TRUE(alice.IsAllowed(read).value());
  EXPECT_FALSE(alice.IsAllowed(write).value());  // a refusal is an answer
  EXPECT_TRUE(alice.IsAllowedInternal(read).value());
  EXPECT_FALSE(alice.IsAllowedInternal(write).value());
  // The four calls need two requests, one for each permission: both IsAllowedInternal calls are
  // answered from what the audited calls stored.
  EXPECT_EQ(sim_.Count(kPermission), 2);  // the cache key holds neither extras nor audit flag

  std::vector<json> reqs = sim_.Requests(kPermission);
  // Parameters come sorted by name and escaped. The extras are encoded twice: "id=1" becomes
  // aWQ9MQ== in base64 and then aWQ9MQ%3D%3D in the query.
  EXPECT_EQ(reqs[0]["query"],
            "audit=true&domain=local&extras=" + base::QueryEscape(base::Base64Encode(std::string_view("id=1"))) +
                "&permission=cluster.bucket%5Binvoices%5D.data%21read&user=alice&uuid=cluster-1");
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Basic " + base::Base64Encode(std::string_view("@warden:sp-1")));

  db_.permissions_version = "p2";
  Push();
  EXPECT_FALSE(CredsImpl("alice", "local", "", 0, svc_).IsAllowedInternal(write).value());
  reqs = sim_.Requests(kPermission);
  ASSERT_EQ(reqs.size(), 3u);
  // Empty extras leave the parameter out instead of sending it with no value.
  EXPECT_EQ(reqs[2]["query"],
            "audit=false&domain=local&permission=cluster.bucket%5Binvoices%5D.data%21write&"
            "user=alice&uuid=cluster-1");

  // External users are asked about every time.
  CredsImpl ext("ext", "external", "", 0, svc_);
  EXPECT_TRUE(ext.IsAllowed("cluster.stats!read").value());
  EXPECT_TRUE(ext.IsAllowed("cluster.stats!read").value());
  // Three requests so far for alice and one for each of the two identical external checks.
  EXPECT_EQ(sim_.Count(kPermission), 5);

  // Without special passwords the lookup goes unauthenticated (and is refused here).
  db_.special_passwords.clear();
  db_.permissions_version = "p3";
  Push();
  EXPECT_FALSE(alice.IsAllowed(read).value());
  EXPECT_FALSE(sim_.Requests(kPermission).back()["headers"].contains("Authorization"));
}

TEST_F(CredsTest, LookupErrorsAreReturnedAndNotCached) {
  CredsImpl alice = Identity("alice", "local");
  // A scripted reply is used up by one request; after that the simulator answers from its table
  // again.
  sim_.Script(kPermission, {{{"status", 500}, {"body", "boom"}}});
  EXPECT_EQ(alice.IsAllowed("p").error().Message(), "Unexpected return code 500");
  sim_.Script(kBuckets, {{{"status", 200}, {"body", "{not json"}}});
  EXPECT_TRUE(alice.GetBuckets().error().Message().starts_with("Unexpected json unmarshal error "));
  // The body is complete JSON, but the connection breaks while it is being sent. The read error
  // must win, or a truncated answer could be taken for a whole one.
  sim_.Script(kBuckets, {{{"status", 200}, {"body", "[\"invoices\", \"orders\"]"}, {"disconnect", "mid_body"}}});
  EXPECT_TRUE(alice.GetBuckets().error().Message().starts_with("Unexpected readErr "));
  // The same lookup as the two that failed now reaches the table's answer, which shows that
  // neither failure was stored.
  EXPECT_EQ(alice.GetBuckets().value(), (std::vector<std::string>{"invoices", "orders"}));
  EXPECT_EQ(sim_.Count(kBuckets), 3);

  EXPECT_EQ(GetUserUuid(*svc_, "stranger", "local").error().Message(), "Unexpected return code 404");

  // Transport failures come back as they are.
  db_.permission_check_url = "http://127.0.0.1:1/_warden/permission";
  db_.permissions_version = "p2";
  Push();
  auto refused = alice.IsAllowed("p");
  ASSERT_FALSE(refused);
  // The transport error can still be found by its type, so callers can tell an unreachable
  // endpoint from an unexpected status.
  EXPECT_NE(base::As<http::URLError>(refused.error()), nullptr) << refused.error().Message();

  sim_.Script(kAuth, {{{"status", 500}}});
  EXPECT_EQ(VerifyPassword(svc_, "alice", "pw-a").error().Message(),
            "Expecting 200 or 401 from palisade auth endpoint. Got: 500 Internal Server Error");
  // Status 200 alone does not make a login: a body that is valid JSON but not an object is a
  // failure, and the next login asks again.
  sim_.Script(kAuth, {{{"status", 200}, {"body", "[]"}}});
  EXPECT_FALSE(VerifyPassword(svc_, "alice", "pw-a"));
  ASSERT_TRUE(VerifyPassword(svc_, "alice", "pw-a"));
  EXPECT_EQ(sim_.Count(kAuth), 3);
}

TEST_F(CredsTest, UuidAndBucketLookups) {
  // Only local users have an identifier; nothing is asked, not even the database.
  auto stale = NewSVC(base::Duration::zero(), NewDBStaleError());
  // The domain is checked before the database is fetched. This service has no database yet, and
  // still "admin" gives ErrNoUuid, while "local" goes on and meets the stale failure.
  EXPECT_EQ(GetUserUuid(*stale, "alice", "admin").error(), ErrNoUuid);
  EXPECT_NE(base::As<DBStaleError>(GetUserUuid(*stale, "alice", "local").error()), nullptr);

  EXPECT_EQ(GetUserUuid(*svc_, "alice", "local").value(), "uuid-alice");  // "uuid" matches "Uuid"
  EXPECT_EQ(GetUserUuid(*svc_, "alice", "local").value(), "uuid-alice");
  EXPECT_EQ(GetUserUuid(*svc_, "nouuid", "local").error(), ErrNoUuid);
  EXPECT_EQ(GetUserUuid(*svc_, "nouuid", "local").error(), ErrNoUuid);
  // Two requests are for nouuid: an empty identifier is treated as a failure and asked for again,
  // while alice's second lookup comes from the cache.
  EXPECT_EQ(sim_.Count(kUuid), 3);
  EXPECT_EQ(sim_.Requests(kUuid).at(0)["query"], "audit=true&domain=local&user=alice");

  EXPECT_EQ(GetUserBuckets(*svc_, "alice", "local", "e1").value(), (std::vector<std::string>{"invoices", "orders"}));
  EXPECT_EQ(GetUserBuckets(*svc_, "alice", "local", "e2").value(), (std::vector<std::string>{"invoices", "orders"}));
  EXPECT_EQ(sim_.Count(kBuckets), 1);  // extras are not part of the key

  // The uuid cache follows the user version, the bucket cache the permissions version.
  db_.user_version = "u2";
  Push();
  ASSERT_TRUE(GetUserUuid(*svc_, "alice", "local"));
  ASSERT_TRUE(GetUserBuckets(*svc_, "alice", "local", ""));
  EXPECT_EQ(sim_.Count(kUuid), 4);
  // A new user version leaves the bucket answer reachable, as its key carries the permissions
  // version instead.
  EXPECT_EQ(sim_.Count(kBuckets), 1);
  db_.permissions_version = "p2";
  Push();
  ASSERT_TRUE(GetUserBuckets(*svc_, "alice", "local", ""));
  EXPECT_EQ(sim_.Count(kBuckets), 2);
}

TEST_F(CredsTest, OnBehalfIdentities) {
  CredsImpl alice = Identity("alice", "local");
  const int64_t g = kGregorianToUnixEpochSeconds;
  // The expiry is written in Gregorian seconds, 62167219200 + 2000000000 = 64167219200, and comes
  // back as 2000000000.
  const std::string extras = "x=1;expiry=" + std::to_string(g + 2'000'000'000);
  auto carol = VerifyOnBehalf(svc_, alice, "carol", "external", base::Base64Encode(extras));
  ASSERT_TRUE(carol) << carol.error().Message();
  EXPECT_EQ(carol->User(), (std::pair<std::string, std::string>{"carol", "external"}));
  EXPECT_EQ(carol->Extras(), extras);
  EXPECT_EQ(carol->Expiry(), 2'000'000'000);
  EXPECT_EQ(VerifyOnBehalf(svc_, alice, "carol", "local", "")->Extras(), "");

  EXPECT_EQ(VerifyOnBehalf(svc_, alice, "carol", "local", "%%%").error().Message(),
            "Failed to decode extras: illegal base64 data at input byte 0");
  // bob exists but his entry lists no permissions, so the impersonation check is answered with a
  // refusal, which becomes ErrNoAuth.
  EXPECT_EQ(VerifyOnBehalf(svc_, Identity("bob", "local"), "carol", "local", "").error(), ErrNoAuth);
  // Expiry 1 is one second into 1970. The expired acting identity is reported as such, not as a
  // missing permission.
  EXPECT_EQ(VerifyOnBehalf(svc_, Identity("alice", "local", 1), "carol", "local", "").error(), ErrCredentialsExpired);
  EXPECT_EQ(sim_.Count(kAuth), 0);  // nobody asks about carol
}

TEST_F(CredsTest, ClientCertificates) {
  const TLSConnectionState none;
  const TLSConnectionState alice{{"der-of-alice", "der-of-its-issuer"}};
  const TLSConnectionState stranger{{"der-of-someone"}};

  EXPECT_EQ(MaybeGetCredsFromCert(svc_, nullptr).value(), std::nullopt);
  EXPECT_EQ(MaybeGetCredsFromCert(svc_, &none).value(), std::nullopt);  // "enable": only when given
  auto creds = MaybeGetCredsFromCert(svc_, &alice);
  ASSERT_TRUE(creds) << creds.error().Message();
  ASSERT_TRUE(*creds);
  EXPECT_EQ((*creds)->User(), (std::pair<std::string, std::string>{"alice", "local"}));
  EXPECT_EQ(MaybeGetCredsFromCert(svc_, &alice).value()->Name(), "alice");
  // Two lookups of the same certificate make one request. The body checked below holds the peer's
  // own certificate, the first in the list, without its issuer's.
  EXPECT_EQ(sim_.Count(kCert), 1);
  const json req = sim_.Requests(kCert).at(0);
  EXPECT_EQ(req["body"], "der-of-alice");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/octet-stream");
  EXPECT_EQ(req["headers"]["Authorization"], "Basic " + base::Base64Encode(std::string_view("@warden:sp-1")));

  EXPECT_EQ(MaybeGetCredsFromCert(svc_, &stranger).error(), ErrUserNotFound);
  EXPECT_EQ(MaybeGetCredsFromCert(svc_, &stranger).error(), ErrUserNotFound);
  // The unknown certificate is asked about twice, since a refusal is not stored.
  EXPECT_EQ(sim_.Count(kCert), 3);

  db_.client_cert_auth_version = "c2";
  Push();
  ASSERT_TRUE(MaybeGetCredsFromCert(svc_, &alice).value());
  EXPECT_EQ(sim_.Count(kCert), 4);

  // Mandatory certificates: a connection without one is refused.
  db_.client_cert_auth_state = "mandatory";
  Push();
  EXPECT_EQ(MaybeGetCredsFromCert(svc_, &none).error(), ErrUserNotFound);
  db_.client_cert_auth_state = "";
  Push();
  // With an empty state the certificate is ignored: the one refused above now gives no identity
  // and no error.
  EXPECT_EQ(MaybeGetCredsFromCert(svc_, &stranger).value(), std::nullopt);

  db_.client_cert_auth_state = "hybrid";
  // A new stamp is needed here; under c2 alice's certificate is already cached and would be
  // answered without reaching the point being tested.
  db_.client_cert_auth_version = "c3";
  db_.auth_check_url.clear();
  Push();
  EXPECT_EQ(MaybeGetCredsFromCert(svc_, &alice).error(), ErrUserNotFound);
  // Still 4: with the authentication URL empty nothing is sent to the certificate endpoint,
  // although its own URL is set. The mandatory and empty states above sent nothing either.
  EXPECT_EQ(sim_.Count(kCert), 4);
}

TEST_F(CredsTest, StaleDatabaseFailsBeforeAnythingIsSent) {
  // Discards the database that SetUp pushed and records the reason that appears in each message
  // below.
  svc_->ResetSvc(NewDBStaleError(base::Error::New("EOF")));
  const std::string want = "Warden database is stale: last reason: EOF";
  EXPECT_EQ(VerifyPassword(svc_, "alice", "pw-a").error().Message(), want);
  // Even a special password, which needs no request, is refused now, because the list of special
  // passwords is part of the database.
  EXPECT_EQ(VerifyPassword(svc_, "@backup", "sp-1").error().Message(), want);
  EXPECT_EQ(VerifyOnServer(svc_, Headers({{"Authorization", "Bearer tok-1"}})).error().Message(), want);
  // Without TLS state the result would otherwise be no identity; the stale failure comes before
  // that decision.
  EXPECT_EQ(MaybeGetCredsFromCert(svc_, nullptr).error().Message(), want);
  EXPECT_EQ(Identity("alice", "local").IsAllowed("p").error().Message(), want);
  EXPECT_EQ(Identity("alice", "local").GetBuckets().error().Message(), want);
  EXPECT_EQ(GetUserUuid(*svc_, "alice", "local").error().Message(), want);
  EXPECT_EQ(sim_.Control("GET", "/_sim/requests").size(), 0u);
}

TEST_F(CredsTest, AtMostTenRequestsAreInFlight) {
  // While the hold is on, the simulator keeps requests unanswered, so they pile up in flight.
  sim_.Control("POST", "/_sim/authcheck/hold", {{"on", true}});
  std::vector<std::future<base::Result<bool>>> calls;
  for (int i = 0; i < 11; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      // Each call asks for a different permission, so no call can be answered from another's cache
      // entry.
      return CredsImpl("alice", "local", "", 0, svc_).IsAllowed("perm-" + std::to_string(i));
    }));
  }
  const json held = sim_.Control("POST", "/_sim/authcheck/await", {{"inflight", 10}, {"timeout", 60}});
  EXPECT_EQ(held["inflight"], 10);
  // Every place is taken, so the eleventh request waits in the client.
  EXPECT_FALSE(svc_->semaphore().try_acquire());
  // The hold must end before the results are collected, since the calls cannot finish under it.
  // The checks before this line do not end the test on failure: the futures of std::async wait for
  // their calls when destroyed, and would hang with the hold still on.
  sim_.Control("POST", "/_sim/authcheck/hold", {{"on", false}});
  for (auto& c : calls) EXPECT_EQ(c.get().value(), false);
  EXPECT_EQ(sim_.Control("GET", "/_sim/authcheck/inflight")["max"], 10);
  EXPECT_EQ(sim_.Count(kPermission), 11);
}

// The process's proxy settings must not divert requests that carry the special credentials.
TEST_F(CredsTest, ProxySettingsAreIgnored) {
  // A proxy on a port where nothing listens: a request sent there would fail at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then tells
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) setenv(n, proxy.c_str(), 1);
  // An exemption for the loopback address would let the requests bypass the proxy and the test
  // pass for the wrong reason.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  // Created after the variables are set, so settings read at construction are covered as well as
  // those read for each request. It needs its own UpdateDB, as SetUp pushed to svc_ only.
  auto svc = NewSVC(base::Duration::zero(), NewDBStaleError());
  ASSERT_TRUE(svc->UpdateDB(db_));
  auto creds = VerifyPassword(svc, "alice", "pw-a");
  // Comes before the assertion, which would otherwise leave the test on failure with the proxy
  // still set for the tests that follow.
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(sim_.Count(kAuth), 1);
}

}  // namespace
}  // namespace warden::wardencore
