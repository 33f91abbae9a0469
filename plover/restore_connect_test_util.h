// Test helper: Connect to a simulated cluster as the restore does, with the program's credential
// provider over fixed credentials. A failure is reported to the running test and gives null.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backup/internal/orvelle/auth/provider.h"
#include "plover/cluster.h"

namespace plover::testutil {

inline std::unique_ptr<Cluster> connectAsTheRestore(int kvPort, const std::string& user, const std::string& password) {
  auto base = backup::orvelle::auth::NewBaseProvider(user, password, "127.0.0.1", nullptr);
  EXPECT_TRUE(base) << base.error().Message();
  if (!base) return nullptr;
  ClusterOptions opts;
  opts.Authenticator = std::make_shared<backup::orvelle::auth::PloverProvider>(*base);
  auto cluster = Connect("orvelle://127.0.0.1:" + std::to_string(kvPort), opts);
  EXPECT_TRUE(cluster) << cluster.error().Message();
  return cluster ? std::move(*cluster) : nullptr;
}

}  // namespace plover::testutil
