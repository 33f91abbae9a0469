// The configuration pollers' settings: how often and how long the pollers ask for the cluster's
// configuration over the key-value connections and over HTTP.
//
// Plain data, part of the agent's configuration (agent_config.h, which also defines fromSpec with
// the other records' option readers); the pollers take their defaults
// (configPollerConfigWithDefaults in pollers.h).
#pragma once

#include "base/duration.h"
#include "base/error.h"

namespace quillon {

namespace connstr {
struct ResolvedConnSpec;
}

// Zero durations take the defaults when the agent is created.
struct ConfigPollerConfig {
  base::Duration HTTPRedialPeriod{};  // 10 s
  base::Duration HTTPRetryDelay{};    // 10 s
  base::Duration HTTPMaxWait{};       // 5 s
  base::Duration CccpMaxWait{};       // 3 s
  base::Duration CccpPollPeriod{};    // 2.5 s

  base::Result<ConfigPollerConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

}  // namespace quillon
