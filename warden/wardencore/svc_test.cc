#include "warden/wardencore/svc.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "warden/wardencore/testutil.h"

namespace warden::wardencore {
namespace {

constexpr base::Duration kWaitBeforeStale = base::kSecond * 60;

Cache SampleDB() {
  Cache c;
  EXPECT_TRUE(base::Unmarshal(testutil::kSampleDB, c));
  return c;
}

std::string ErrText(const base::Error& e) { return e.Message(); }

class SvcTest : public ::testing::Test {
 protected:
  testutil::FakeClock fake_;
  std::shared_ptr<Svc> svc_ = NewSVC(kWaitBeforeStale, NewDBStaleError(), fake_.clock());

  std::future<base::Result<std::shared_ptr<const CredsDB>>> FetchInBackground() {
    return std::async(std::launch::async, [s = svc_] { return s->FetchDB(); });
  }
};

TEST_F(SvcTest, LookupWaitsForTheFirstPushAndNeverWaitsAgain) {
  auto pending = FetchInBackground();
  ASSERT_TRUE(svc_->UpdateDB(SampleDB()));
  auto db = pending.get();
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->special_user, "@warden-node1");

  // Once stale, lookups fail at once with the reason, which stays reachable.
  const base::Error closed = base::Error::New("EOF");
  svc_->ResetSvc(NewDBStaleError(closed));
  auto stale = svc_->GetClusterEncryptionConfig();
  ASSERT_FALSE(stale);
  EXPECT_EQ(ErrText(stale.error()), "Warden database is stale: last reason: EOF");
  ASSERT_NE(base::As<DBStaleError>(stale.error()), nullptr);
  EXPECT_TRUE(base::Is(stale.error(), closed));
}

TEST_F(SvcTest, WithoutAPushLookupsFailWhenTheWaitPeriodEnds) {
  const base::Time start = fake_.Now();
  EXPECT_EQ(fake_.WaitForTimers(1), (std::vector<base::Time>{start.Add(kWaitBeforeStale)}));
  auto pending = FetchInBackground();
  fake_.Advance(kWaitBeforeStale - base::kSecond);
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  fake_.Advance(base::kSecond);
  auto db = pending.get();
  ASSERT_FALSE(db);
  EXPECT_EQ(ErrText(db.error()), "Warden database is stale. Was never updated yet.");
  const DBStaleError* stale = base::As<DBStaleError>(db.error());
  ASSERT_NE(stale, nullptr);
  EXPECT_FALSE(stale->err);

  ASSERT_TRUE(svc_->UpdateDB(SampleDB()));
  EXPECT_TRUE(svc_->FetchDB());
}

TEST_F(SvcTest, LinkFailureBeforeAnyPushEndsTheWait) {
  auto pending = FetchInBackground();
  svc_->ResetSvc(NewDBStaleError(base::Error::New("invalid revrpc credentials")));
  auto db = pending.get();
  ASSERT_FALSE(db);
  EXPECT_EQ(ErrText(db.error()), "Warden database is stale: last reason: invalid revrpc credentials");
  fake_.Advance(kWaitBeforeStale);  // the timer has nothing left to end
  EXPECT_FALSE(svc_->FetchDB());
}

TEST(Svc, NoWaitPeriodMeansNoWait) {
  auto svc = NewSVC(base::Duration::zero(), base::Error::New("not yet"));
  auto db = svc->FetchDB();
  ASSERT_FALSE(db);
  EXPECT_EQ(ErrText(db.error()), "not yet");
}

TEST_F(SvcTest, HeartbeatCheckAndExternalDatabase) {
  svc_->SetConnectInfo("127.0.0.1:8091", "@ext", "ext-pw", 1, 5);
  CacheExt ext{.auth_check_endpoint = "/_auth",
               .auth_version = "a1",
               .permission_check_endpoint = "/_perm",
               .permissions_version = "p1",
               .extract_user_from_cert_endpoint = "/_cert",
               .client_cert_auth_version = "c1",
               .client_cert_auth_state = "mandatory",
               .node_uuid = "n1",
               .cluster_uuid = "cluster-1"};
  ASSERT_TRUE(svc_->UpdateDBExt(ext));
  auto db = svc_->FetchDB();
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->auth_check_url, "http://127.0.0.1:8091/_auth");
  EXPECT_EQ((*db)->permission_check_url, "http://127.0.0.1:8091/_perm");
  EXPECT_EQ((*db)->extract_user_from_cert_url, "http://127.0.0.1:8091/_cert");
  EXPECT_EQ((*db)->special_user, "@ext");
  EXPECT_EQ((*db)->special_passwords, (std::vector<std::string>{"ext-pw"}));
  EXPECT_EQ(svc_->GetClientCertAuthType().value(), RequireAndVerifyClientCert);
  EXPECT_EQ(svc_->GetNodeUuid().value(), "n1");
  EXPECT_EQ(svc_->GetClusterUuid().value(), "cluster-1");
  EXPECT_EQ(svc_->ExpectedClusterUuid(), "cluster-1");  // taken from the first database

  fake_.Advance(base::kSecond * 5);
  EXPECT_TRUE(svc_->FetchDB());  // 5 s is not more than the wait
  fake_.Advance(base::kSecond);
  auto overdue = svc_->GetNodeUuid();
  ASSERT_FALSE(overdue);
  EXPECT_EQ(overdue.error(), ErrHeartbeatOverdue);
  svc_->Heartbeat(Void{});
  EXPECT_TRUE(svc_->FetchDB());

  // A database of another cluster leaves none; the reason is the one from before.
  ext.cluster_uuid = "cluster-2";
  ASSERT_TRUE(svc_->UpdateDBExt(ext));
  auto foreign = svc_->FetchDB();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(ErrText(foreign.error()), "Warden database is stale. Was never updated yet.");

  // UpdateDB leaves the last heartbeat unset, so with a heartbeat check it is overdue at once.
  ASSERT_TRUE(svc_->UpdateDB(SampleDB()));
  EXPECT_EQ(svc_->FetchDB().error(), ErrHeartbeatOverdue);
}

TEST_F(SvcTest, ExpectedClusterUuidRejectsOtherClusters) {
  ASSERT_FALSE(svc_->SetExpectedClusterUuid("cluster-1"));
  ASSERT_TRUE(svc_->UpdateDBExt({.node_uuid = "n1", .cluster_uuid = "cluster-2"}));
  EXPECT_FALSE(svc_->FetchDB());
  ASSERT_TRUE(svc_->UpdateDBExt({.node_uuid = "n1", .cluster_uuid = ""}));  // no uuid: accepted
  EXPECT_EQ(svc_->GetNodeUuid().value(), "n1");
}

TEST_F(SvcTest, GetCredsMatchesHosts) {
  Cache c;
  c.special_user = "@special";
  c.nodes = {
      {"10.1.1.1", "u1", "p1", {8091, 11210}, false},
      {"node2.cluster.internal", "u2", "p2", {11210}, true},
      {"::ffff:10.1.1.3", "u3", "p3", {11210}, false},
      {"127.0.0.1", "lo", "plo", {12000}, false},  // answers for every host on its port
      {"10.1.1.9", "", "p9", {11210}, false},
  };
  ASSERT_TRUE(svc_->UpdateDB(c));
  struct Case {
    std::string host;
    int port;
    NodeCreds want;
  };
  const std::vector<Case> cases = {
      {"10.1.1.1", 8091, {"u1", "@special", "p1"}},
      {"10.1.1.1", 9000, {"", "", ""}},  // not one of its ports
      {"::ffff:10.1.1.1", 11210, {"u1", "@special", "p1"}},
      {"10.1.1.3", 11210, {"u3", "@special", "p3"}},
      {"127.0.0.1", 11210, {"u2", "@special", "p2"}},  // loopback: the local node
      {"::1", 11210, {"u2", "@special", "p2"}},
      {"127.0.0.2", 11210, {"u2", "@special", "p2"}},
      {"localhost", 11210, {"", "", ""}},  // a name, not a loopback address
      {"node2.cluster.internal", 11210, {"u2", "@special", "p2"}},
      {"NODE2.cluster.internal", 11210, {"", "", ""}},
      {"10.9.9.9", 12000, {"lo", "@special", "plo"}},
      {"10.1.1.9", 11210, {"", "", "p9"}},  // the last node matched, without a user
  };
  for (const Case& tc : cases) {
    auto got = svc_->GetCreds(tc.host, tc.port);
    ASSERT_TRUE(got) << tc.host;
    EXPECT_EQ(got->memcached_user, tc.want.memcached_user) << tc.host << ":" << tc.port;
    EXPECT_EQ(got->special_user, tc.want.special_user) << tc.host << ":" << tc.port;
    EXPECT_EQ(got->password, tc.want.password) << tc.host << ":" << tc.port;
  }
}

TEST_F(SvcTest, SettingsLookups) {
  Cache c = SampleDB();
  ASSERT_TRUE(svc_->UpdateDB(c));
  EXPECT_EQ(svc_->GetClusterEncryptionConfig().value(), (ClusterEncryptionConfig{true, false}));
  EXPECT_EQ(svc_->GetGuardrailStatuses().value(), (std::vector<GuardrailStatus>{{"disk", "serious"}}));
  EXPECT_EQ(svc_->GetClientCertAuthType().value(), VerifyClientCertIfGiven);
  auto tls = svc_->GetTLSConfig();
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->min_version, VersionTLS13);

  c.tls_config.present = false;
  ASSERT_TRUE(svc_->UpdateDB(c));
  EXPECT_EQ(svc_->GetTLSConfig().error(), ErrTLSConfigNotPresent);
}

TEST_F(SvcTest, StatsAndCacheResizing) {
  Cache c = SampleDB();
  ASSERT_TRUE(svc_->UpdateDB(c));
  svc_->uuid_cache().Get(0).Add({"u3", "alice", "local"}, "uuid-1");
  svc_->up_cache().Get(c.cache_config.up_cache_size);

  auto stats = svc_->GetStats({}).cache_stats;
  const std::vector<CacheStats> want = {{"uuid_cache", 256, 1, 0, 0},
                                        {"user_bkts_cache", 0, 0, 0, 0},
                                        {"up_cache", 64, 0, 0, 0},
                                        {"auth_cache", 0, 0, 0, 0},
                                        {"client_cert_cache", 0, 0, 0, 0}};
  EXPECT_EQ(stats, want);

  c.cache_config = {.uuid_cache_size = 10, .user_bkts_cache_size = 5, .up_cache_size = 0};
  ASSERT_TRUE(svc_->UpdateDB(c));
  stats = svc_->GetStats({}).cache_stats;
  EXPECT_EQ(stats[0].max_size, 10);
  EXPECT_EQ(stats[0].size, 1);
  EXPECT_EQ(stats[1].max_size, 0);   // not created: nothing to resize
  EXPECT_EQ(stats[2].max_size, 64);  // 0 leaves the size as it is

  // After a reset there is no database to compare with, so a new size is not applied.
  svc_->ResetSvc(NewDBStaleError(base::Error::New("EOF")));
  c.cache_config.uuid_cache_size = 20;
  ASSERT_TRUE(svc_->UpdateDB(c));
  EXPECT_EQ(svc_->GetStats({}).cache_stats[0].max_size, 10);
}

TEST_F(SvcTest, PushesNotifyTheRefreshCallbacks) {
  testutil::Recorder tls, cfg;
  ASSERT_FALSE(svc_->RegisterTLSRefreshCallback([run = tls.Callback()] { return run(1); }));
  ASSERT_FALSE(svc_->RegisterConfigRefreshCallback(cfg.Callback()));
  EXPECT_EQ(svc_->RegisterTLSRefreshCallback([] { return base::Error(); }), ErrCallbackAlreadyRegistered);
  EXPECT_EQ(svc_->RegisterConfigRefreshCallback([](uint64_t) { return base::Error(); }), ErrCallbackAlreadyRegistered);
  tls.WaitForCalls(1);
  EXPECT_EQ(cfg.WaitForCalls(1), (std::vector<uint64_t>{15}));  // a new callback runs at once

  Cache c = SampleDB();
  ASSERT_TRUE(svc_->UpdateDB(c));  // the first database changes everything
  tls.WaitForCalls(2);
  EXPECT_EQ(cfg.WaitForCalls(2), (std::vector<uint64_t>{15, 15}));

  ASSERT_TRUE(svc_->UpdateDB(c));  // the same again: nothing
  c.guardrail_statuses->push_back({"memory", "warning"});
  ASSERT_TRUE(svc_->UpdateDB(c));  // only the guardrails: 8, and the TLS callback still runs
  EXPECT_EQ(cfg.WaitForCalls(3), (std::vector<uint64_t>{15, 15, 8}));
  EXPECT_EQ(tls.WaitForCalls(3).size(), 3u);
  svc_.reset();  // stops the notifiers' tasks before the recorders go
}

}  // namespace
}  // namespace warden::wardencore
