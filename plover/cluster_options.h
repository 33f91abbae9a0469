// What a caller configures a cluster connection with. Every field is optional: a zero value means
// the default, which Connect (cluster.h) fills in. Plain data; copy freely.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "plover/authenticator.h"
#include "plover/meter.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/tracing.h"
#include "quillon/kv/circuitbreaker.h"
#include "toolshed/http/tls/tls.h"

namespace plover {

using CertPool = toolshed::http::tls::CertPool;

// A value of zero or less takes the default given with each field.
struct TimeoutsConfig {
  base::Duration ConnectTimeout{};     // 10 s
  base::Duration KVTimeout{};          // 2.5 s
  base::Duration KVDurableTimeout{};   // 10 s
  base::Duration KVScanTimeout{};      // 10 s
  base::Duration ViewTimeout{};        // 75 s
  base::Duration QueryTimeout{};       // 75 s
  base::Duration AnalyticsTimeout{};   // 75 s
  base::Duration SearchTimeout{};      // 75 s
  base::Duration ManagementTimeout{};  // 75 s
};

// Zero values are passed on; the core client applies its own defaults.
struct OrphanReporterConfig {
  bool Disabled = false;
  base::Duration ReportInterval{};
  uint32_t SampleSize = 0;
};

using CircuitBreakerCallback = quillon::CircuitBreakerCallback;

// Zero values are passed on to the core client.
struct CircuitBreakerConfig {
  bool Disabled = false;
  int64_t VolumeThreshold = 0;
  double ErrorThresholdPercentage = 0;
  base::Duration SleepWindow{};
  base::Duration RollingWindow{};
  CircuitBreakerCallback CompletionCallback{};  // may be empty
  base::Duration CanaryTimeout{};
};

struct IoConfig {
  bool DisableMutationTokens = false;
  bool DisableServerDurations = false;
};

using SaslMechanism = std::string;

struct SecurityConfig {
  std::shared_ptr<const CertPool> TLSRootCAs{};  // none: see TLSSkipVerify
  // Connect without verifying the server's certificate. Only for test clusters.
  bool TLSSkipVerify = false;
  std::vector<SaslMechanism> AllowedSaslMechanisms{};  // empty: the core client's choice
};

struct CompressionConfig {
  bool Disabled = false;
  uint32_t MinSize = 0;
  double MinRatio = 0;
};

struct AppTelemetryConfig {
  bool Disabled = false;
  std::string ExternalEndpoint{};
  base::Duration Backoff{};
  base::Duration PingInterval{};
  base::Duration PingTimeout{};
};

struct InternalConfig {
  std::function<std::shared_ptr<const CertPool>()> TLSRootCAProvider{};  // may be empty
  uint64_t ConnectionBufferSize = 0;
};

struct ClusterOptions {
  std::shared_ptr<plover::Authenticator> Authenticator{};  // none: a PasswordAuthenticator of the two below
  std::string Username{};
  std::string Password{};
  plover::TimeoutsConfig TimeoutsConfig{};
  std::shared_ptr<plover::Transcoder> Transcoder{};           // none: JSONTranscoder
  std::shared_ptr<const plover::RetryStrategy> RetryStrategy{};  // none: best effort, 1 ms to 500 ms
  std::shared_ptr<RequestTracer> Tracer{};                    // none: the SDK's default tracer
  std::shared_ptr<plover::Meter> Meter{};                     // none: a LoggingMeter
  plover::OrphanReporterConfig OrphanReporterConfig{};
  plover::CircuitBreakerConfig CircuitBreakerConfig{};
  plover::IoConfig IoConfig{};
  plover::SecurityConfig SecurityConfig{};
  plover::TransactionsConfig TransactionsConfig{};
  plover::CompressionConfig CompressionConfig{};
  plover::AppTelemetryConfig AppTelemetryConfig{};
  std::string PreferredServerGroup{};
  plover::InternalConfig InternalConfig{};
};

}  // namespace plover
