// The attempt's bucket-capability queries against the simulated cluster's key-value service.
#include <gtest/gtest.h>

#include <future>

#include "quillon/core/errors.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "quillon/telemetry/telemetry_test_util.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

class BucketCapSimTest : public testutil::kvSimSuite<1> {
 protected:
  std::unique_ptr<Agent> connect() {
    Post("/_sim/buckets/add", {{"name", "b"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN"}});
    AgentConfig cfg;
    cfg.KVConfig.ConnectTimeout = 60s;
    cfg.IoConfig.UseCollections = true;
    cfg.SecurityConfig.Auth = std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{"alice", "pw"}});
    EXPECT_FALSE(cfg.FromConnStr("orvelle://127.0.0.1:" + std::to_string(KvPort()) + "/b"));
    auto a = createAgent(cfg);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }
};

TEST_F(BucketCapSimTest, ReviveDocumentDecidesAndAnAbsentCapabilityIsFalse) {
  // Replace-body-with-attribute listed, revive-document not: the unstaging write may not revive.
  Post("/_sim/kv/set", {{"bucket_capabilities", {"subdoc.ReplaceBodyWithXattr", "subdoc.BinaryXattr"}}});
  std::unique_ptr<Agent> agent = connect();
  ASSERT_NE(agent, nullptr);
  transactionAttemptSettings s = testutil::attemptSettings(60s);
  s.expiryTime = TransactionClock::now() + 60s;  // the wait's deadline is real time
  auto a = transactionAttempt::New(s, "attempt");

  struct Case {
    BucketCapability cap;
    bool want;
  };
  for (const Case& c : {Case{BucketCapabilityBinaryXattr, true}, Case{BucketCapabilityReplaceBodyWithXattr, true},
                        Case{BucketCapabilityReviveDocument, false}}) {
    std::promise<std::pair<bool, base::Error>> got;
    ASSERT_FALSE(a->supportsBucketCap(agent.get(), c.cap, "setATRPendingLocked", [&](bool ok, base::Error err) {
      got.set_value({ok, err});
    }));
    auto [ok, err] = got.get_future().get();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(ok, c.want) << static_cast<int>(c.cap);
  }
  std::promise<std::pair<bool, base::Error>> got;
  ASSERT_FALSE(a->supportsReplaceBodyWithXattr(agent.get(), "commitDoc", [&](bool ok, base::Error err) {
    got.set_value({ok, err});
  }));
  auto [ok, err] = got.get_future().get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(a->CanCommit()) << "an answer is no failure";
  (void)agent->Close();
}

}  // namespace
}  // namespace quillon
