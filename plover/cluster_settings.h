// clusterSettings: what Connect settles about a cluster from its options and connection string,
// and what the connection managers read to build their clients (buildConfig). The Cluster facade
// is one (cluster.h), so that the managers, below the facade, need nothing of it.
//
// Plain data, written only by Connect and read-only afterwards (see cluster.h).
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "dialspec/dialspec.h"
#include "plover/authenticator.h"
#include "plover/cluster_options.h"

namespace plover {

class coreRetryStrategyWrapper;  // retry.h

struct clusterSettings {
  dialspec::ConnSpec cSpec;
  std::shared_ptr<Authenticator> auth;
  bool useServerDurations = true;
  bool useMutationTokens = true;
  TimeoutsConfig timeoutsConfig;
  std::shared_ptr<coreRetryStrategyWrapper> retryStrategyWrapper;
  bool orphanLoggerEnabled = true;
  base::Duration orphanLoggerInterval{};
  uint32_t orphanLoggerSampleSize = 0;
  plover::CircuitBreakerConfig circuitBreakerConfig;
  plover::SecurityConfig securityConfig;
  plover::InternalConfig internalConfig;
  plover::CompressionConfig compressionConfig;
  plover::AppTelemetryConfig appTelemetryConfig;
};

}  // namespace plover
