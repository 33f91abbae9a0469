// For the transactions tests against the simulated cluster: bucket "b" with user alice, and an
// agent of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillon/agent/agent.h"
#include "quillon/core/retry.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "quillon/telemetry/telemetry_test_util.h"

namespace quillon::testutil {

// An agent of bucket "b" as alice on a simulator set up by connectBucketB (another process's,
// say), failing fast unless given a retry strategy; null (with the failure recorded) when it
// cannot be made.
inline std::unique_ptr<Agent> agentOfBucketB(int kvPort, std::shared_ptr<RetryStrategy> retry = nullptr) {
  AgentConfig cfg;
  cfg.DefaultRetryStrategy = std::move(retry);
  cfg.KVConfig.ConnectTimeout = std::chrono::seconds(60);
  cfg.IoConfig.UseCollections = true;
  cfg.SecurityConfig.Auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"alice", "pw"}});
  EXPECT_FALSE(cfg.FromConnStr("orvelle://127.0.0.1:" + std::to_string(kvPort) + "/b"));
  auto a = createAgent(cfg);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? std::move(*a) : nullptr;
}

class transactionsSimSuite : public kvSimSuite<1> {
 protected:
  // Adds the bucket (with the members of bucketExtra, a vbmap say), applies the key-value settings
  // given (bucket_capabilities, say) and connects; null (with the failure recorded) when the agent
  // cannot be made.
  static std::unique_ptr<Agent> connectBucketB(const nlohmann::json& kvSettings = nlohmann::json::object(),
                                               const nlohmann::json& bucketExtra = nlohmann::json::object(),
                                               std::shared_ptr<RetryStrategy> retry = nullptr) {
    nlohmann::json bucket = bucketExtra;
    bucket["name"] = "b";
    Post("/_sim/buckets/add", bucket);
    nlohmann::json set = kvSettings;
    set["users"] = {{"alice", "pw"}};
    set["mechs"] = "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN";
    Post("/_sim/kv/set", set);
    return agentOfBucketB(KvPort(), std::move(retry));
  }
};

}  // namespace quillon::testutil
