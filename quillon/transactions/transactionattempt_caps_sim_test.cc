// The attempt's bucket-capability queries against the simulated cluster's key-value service.
#include <gtest/gtest.h>

#include <future>

#include "quillon/core/errors.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

class BucketCapSimTest : public testutil::transactionsSimSuite {
 protected:
  std::unique_ptr<Agent> connect() { return connectBucketB(); }
};

// The cluster lists two of the three capabilities asked for; the missing one must come back as
// false without an error, and the replace-body query must follow it.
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
    // One promise per query, since the answer may arrive on another thread; get() below blocks
    // until it does.
    std::promise<std::pair<bool, base::Error>> got;
    // An error returned here means the query did not start and the callback will not run, so the
    // assertion has to stop the test before get() waits.
    ASSERT_FALSE(a->supportsBucketCap(agent.get(), c.cap, "setATRPendingLocked", [&](bool ok, base::Error err) {
      got.set_value({ok, err});
    }));
    auto [ok, err] = got.get_future().get();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(ok, c.want) << static_cast<int>(c.cap);
  }
  std::promise<std::pair<bool, base::Error>> got;
  // ReplaceBodyWithXattr is listed, yet this answers false, because the unstaging write also needs
  // to revive a staged insert's tombstone.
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
