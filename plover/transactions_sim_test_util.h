// Test helper: a simulated cluster of Nodes nodes with bucket "b" and user "alice", connected with
// a given transactions configuration, and the core provider that Connect set up for it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "plover/cluster.h"
#include "plover/providers_core.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover::testutil {

template <std::size_t Nodes = 1>
class transactionsSimSuite : public quillon::testutil::kvSimSuite<Nodes> {
 protected:
  using base_suite = quillon::testutil::kvSimSuite<Nodes>;
  using base_suite::Post;

  void SetUp() override {
    base_suite::SetUp();
    if (this->HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", "b"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
  }

  base::Result<std::unique_ptr<Cluster>> connect(const TransactionsConfig& txns) {
    ClusterOptions opts;
    opts.Username = "alice";
    opts.Password = "pw";
    opts.TransactionsConfig = txns;
    return Connect("orvelle://127.0.0.1:" + std::to_string(this->KvPort()), opts);
  }

  static std::shared_ptr<transactionsProviderCore> provider(Cluster& c) {
    base::Result<std::shared_ptr<transactionsProvider>> p = c.connectionMgr->getTransactionsProvider();
    EXPECT_TRUE(p);
    return p ? std::dynamic_pointer_cast<transactionsProviderCore>(*p) : nullptr;
  }
};

}  // namespace plover::testutil
