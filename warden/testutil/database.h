// Test helper: the credentials database that the cluster manager pushes over the reverse-RPC link,
// with every check endpoint pointing at the simulated cluster manager ("/_warden/..." areas of
// testing/cluster_sim). Tests of warden and of its users share it.
#pragma once

#include <nlohmann/json.hpp>

#include "toolshed/testutil/cluster_sim.h"

namespace warden::testutil {

// The special user "@warden" with password "sp-1", versions "a1", "p1" and "c1", client
// certificates enabled, and the given nodes' internal credentials.
inline nlohmann::json SimDatabase(const toolshed::testutil::ClusterSim& sim,
                                  nlohmann::json nodes = nlohmann::json::array()) {
  return {{"Nodes", std::move(nodes)},
          {"authCheckUrl", sim.Base() + "/_warden/auth"},
          {"permissionCheckUrl", sim.Base() + "/_warden/permission"},
          {"UuidCheckURL", sim.Base() + "/_warden/uuid"},
          {"UserBucketsURL", sim.Base() + "/_warden/buckets"},
          {"extractUserFromCertURL", sim.Base() + "/_warden/cert"},
          {"specialUser", "@warden"},
          {"specialPasswords", {"sp-1"}},
          {"AuthVersion", "a1"},
          {"PermissionsVersion", "p1"},
          {"clientCertAuthState", "enable"},
          {"clientCertAuthVersion", "c1"}};
}

}  // namespace warden::testutil
