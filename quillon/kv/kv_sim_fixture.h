// Test fixture: one simulated cluster with its key-value service (testing/cluster_sim --kv) per
// test suite, started once for the suite and reset before every test.
//
// A suite derives from kvSimSuite<N> for N nodes; a SetUp of its own calls kvSimSuite::SetUp
// first and returns when that failed (HasFatalFailure). Suites of the same N share the static
// members one after the other (gtest runs one suite at a time), so nothing of one suite survives
// into the next. Only the test thread uses the simulator.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "toolshed/testutil/cluster_sim.h"

namespace quillon::testutil {

template <std::size_t Nodes = 1>
class kvSimSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new toolshed::testutil::ClusterSim({.nodes = static_cast<int>(Nodes), .args = {"--kv"}});
    if (!sim_->ok()) return;
    // The second stdout line holds the key-value ports in node order.
    std::istringstream in(sim_->ReadLine().value_or(""));
    for (int& p : kvPorts_) in >> p;
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    kvPorts_ = {};
  }

  void SetUp() override {
    ASSERT_TRUE(sim_ != nullptr && sim_->ok()) << "the cluster simulator did not start";
    ASSERT_NE(kvPorts_[Nodes - 1], 0) << "no key-value ports line";
    sim_->Reset();
  }

  // A control call that must succeed (200); its JSON answer.
  static nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    toolshed::testutil::ClusterSim::Reply r = sim_->Send("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body.dump() << ": " << r.body.dump();
    return r.body;
  }

  // Waits on the simulator's record ("/_sim/kv/await" with doc's counts) for up to `seconds`,
  // five seconds a call, so that no call outlasts the control client's own time limit on a loaded
  // machine. The counts reached.
  static nlohmann::json AwaitRecord(nlohmann::json doc, int seconds = 60) {
    doc["timeout"] = 5;
    toolshed::testutil::ClusterSim::Reply r;
    for (int waited = 0; waited < seconds; waited += 5) {
      r = sim_->Send("POST", "/_sim/kv/await", doc);
      if (r.status == 200) return r.body;
    }
    ADD_FAILURE() << "/_sim/kv/await " << doc.dump() << ": " << r.body.dump();
    return r.body;
  }

  static int KvPort(std::size_t node = 0) { return kvPorts_.at(node); }

  static inline toolshed::testutil::ClusterSim* sim_ = nullptr;
  static inline std::array<int, Nodes> kvPorts_{};
};

}  // namespace quillon::testutil
