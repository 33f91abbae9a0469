// Test helper: Connect the client SDK to a simulated cluster as the restore does, with the
// program's credential provider over fixed credentials. A failure is reported to the running test
// and gives null.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backup/internal/orvelle/auth/provider.h"
#include "plover/cluster.h"

namespace backup::orvelle::auth::testutil {

inline std::unique_ptr<plover::Cluster> connectAsTheRestore(int kvPort, const std::string& user,
                                                            const std::string& password) {
  auto base = NewBaseProvider(user, password, "127.0.0.1", nullptr);
  EXPECT_TRUE(base) << base.error().Message();
  if (!base) return nullptr;
  plover::ClusterOptions opts;
  opts.Authenticator = std::make_shared<PloverProvider>(*base);
  auto cluster = plover::Connect("orvelle://127.0.0.1:" + std::to_string(kvPort), opts);
  EXPECT_TRUE(cluster) << cluster.error().Message();
  return cluster ? std::move(*cluster) : nullptr;
}

}  // namespace backup::orvelle::auth::testutil
