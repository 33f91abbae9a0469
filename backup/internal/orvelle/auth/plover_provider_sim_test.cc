// The program's credential provider under the client SDK, as the restore's statements use it,
// against the simulated cluster: the SDK bootstraps over the key-value service and reaches the
// query service with the provider's credentials (both refuse others), and Close leaves nothing
// open.
#include <gtest/gtest.h>

#include <chrono>

#include "backup/internal/orvelle/auth/plover_connect_test.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace backup::orvelle::auth {
namespace {

using namespace std::chrono_literals;

class PloverProviderSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
  }
};

TEST_F(PloverProviderSimTest, TheSDKGetsReadyWithTheProvidersCredentials) {
  auto cluster = testutil::connectAsTheRestore(KvPort(), "alice", "pw");
  ASSERT_NE(cluster, nullptr);
  const plover::WaitUntilReadyOptions wait{.ServiceTypes = {plover::ServiceTypeQuery}};
  base::Error err = cluster->WaitUntilReady(60s, &wait);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(cluster->Close());
  EXPECT_EQ(sim_->Send("POST", "/_sim/kv/connections", {{"open", 0}, {"timeout", 10}}).status, 200);
}

}  // namespace
}  // namespace backup::orvelle::auth
