// Test helper: Connect to a simulated cluster with a user name and password (the SDK's own
// password authenticator). A failure is reported to the running test and gives null.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plover/cluster.h"

namespace plover::testutil {

inline std::unique_ptr<Cluster> connectWithPassword(int kvPort, const std::string& user, const std::string& password) {
  ClusterOptions opts;
  opts.Username = user;
  opts.Password = password;
  auto cluster = Connect("orvelle://127.0.0.1:" + std::to_string(kvPort), opts);
  EXPECT_TRUE(cluster) << cluster.error().Message();
  return cluster ? std::move(*cluster) : nullptr;
}

}  // namespace plover::testutil
