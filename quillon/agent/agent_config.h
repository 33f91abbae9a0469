// Everything an agent of the core client is built from, and FromConnStr, which fills it from a
// connection string and its options.
//
// An AgentConfig is plain data: callers set fields directly and then usually call FromConnStr,
// whose options override single fields. No defaults are applied here: a field that is zero or
// below takes its default when the agent is created, so an option value of 0 asks for the default.
// The interfaces and functions inside (root-CA function, AuthProvider, retry strategy, tracer,
// meter, telemetry reporter) are shared with the caller.
//
// Credentials are only ever held through the AuthProvider: no field here is a secret, and
// redacted() forms carry none. One configuration is not to be filled from two threads at once;
// the root-CA function FromConnStr installs may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quillon/connstr/connstr.h"
#include "quillon/core/auth_provider.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/core/tracing.h"
#include "quillon/kv/circuitbreaker.h"
#include "quillon/pollers/poller_config.h"

namespace quillon {

class RetryStrategy;
class TelemetryReporter;

struct SRVRecord {
  std::string Proto{};
  std::string Scheme{};
  std::string Host{};

  friend bool operator==(const SRVRecord&, const SRVRecord&) = default;
  // "proto scheme host", the host wrapped as "<sd>host</sd>" under full log redaction.
  std::string redacted() const;
};

struct SeedConfig {
  std::vector<std::string> HTTPAddrs{};  // host:port; the agent adds the URL scheme
  std::vector<std::string> MemdAddrs{};
  std::optional<quillon::SRVRecord> SRVRecord{};  // where MemdAddrs came from; looked up again on total loss

  base::Result<quillon::SeedConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
  quillon::SeedConfig redacted() const;
};

struct SecurityConfig {
  bool UseTLS = false;
  // Asked for the trusted roots at every TLS connection; none at agent creation: the system pool
  // (plus the hosted service's root when configured). A function that returns no pool is the
  // caller's explicit way to skip verification of the server.
  RootCAProvider TLSRootCAProvider{};
  bool NoTLSSeedNode = false;  // the single, loopback seed is reached over plain HTTP
  std::shared_ptr<AuthProvider> Auth{};
  std::vector<AuthMechanism> AuthMechanisms{};  // empty: authMechanismsFromConfig's choice

  base::Result<SecurityConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

struct CompressionConfig {
  bool Enabled = false;
  bool DisableDecompression = false;
  int64_t MinSize = 0;     // 0: 32 bytes
  double MinRatio = 0;     // zero, negative or NaN: 0.83; 1 or more: 1

  base::Result<CompressionConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

struct IoConfig {
  std::string NetworkType{};  // empty: chosen with the first configuration, as "auto"
  bool UseMutationTokens = false;
  bool UseDurations = false;
  bool UseOutOfOrderResponses = false;
  bool DisableXErrorHello = false;
  bool DisableJSONHello = false;
  bool DisableSyncReplicationHello = false;
  bool EnablePITRHello = false;
  bool UseCollections = false;
  bool UseClusterMapNotifications = false;

  base::Result<IoConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

struct KVConfig {
  base::Duration ConnectTimeout{};     // 7 s
  base::Duration ServerWaitBackoff{};  // 5 s
  int64_t PoolSize = 0;                // 1
  int64_t MaxQueueSize = 0;            // 2048 per server queue
  uint64_t ConnectionBufferSize = 0;   // 20 MiB, applied by the connection

  base::Result<KVConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

struct HTTPConfig {
  int64_t MaxIdleConns = 0;  // 0 and the two below are passed on as they are
  int64_t MaxIdleConnsPerHost = 0;
  int64_t MaxConnsPerHost = 0;
  base::Duration ConnectTimeout{};         // 30 s
  base::Duration IdleConnectionTimeout{};  // 1 s

  base::Result<HTTPConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

struct OrphanReporterConfig {
  bool Enabled = false;
  base::Duration ReportInterval{};  // 10 s
  int64_t SampleSize = 0;           // 10

  base::Result<OrphanReporterConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

struct TelemetryConfig {
  std::shared_ptr<quillon::TelemetryReporter> TelemetryReporter{};
};

struct InternalConfig {
  bool EnableResourceUnitsTrackingHello = false;
  bool AllowBrennic = false;

  base::Result<InternalConfig> fromSpec(const connstr::ResolvedConnSpec& cs) const;
};

struct AgentConfig {
  std::string BucketName{};  // empty: a cluster-level agent
  std::string UserAgent{};
  quillon::SeedConfig SeedConfig{};
  quillon::SecurityConfig SecurityConfig{};
  quillon::CompressionConfig CompressionConfig{};
  quillon::ConfigPollerConfig ConfigPollerConfig{};
  quillon::IoConfig IoConfig{};
  quillon::KVConfig KVConfig{};
  quillon::HTTPConfig HTTPConfig{};
  std::shared_ptr<RetryStrategy> DefaultRetryStrategy{};  // none: fail fast
  quillon::CircuitBreakerConfig CircuitBreakerConfig{};
  quillon::OrphanReporterConfig OrphanReporterConfig{};
  quillon::TracerConfig TracerConfig{};
  quillon::MeterConfig MeterConfig{};
  quillon::ObservabilityConfig ObservabilityConfig{};
  quillon::TelemetryConfig TelemetryConfig{};
  quillon::InternalConfig InternalConfig{};

  // Parses and resolves connStr, then lets its options override fields, sub-record by sub-record;
  // the first error stops it, with the failing sub-record reset to zero values. A configuration
  // whose FromConnStr failed is to be discarded.
  base::Error FromConnStr(std::string_view connStr);
  base::Error FromConnStr(std::string_view connStr, const toolshed::orvelle::connstr::SrvResolver& resolver);

  // A copy for log output: seeds as "<sd>…</sd>" and the bucket as "<md>…</md>" under full redaction.
  AgentConfig redacted() const;
};

// A Go duration text ("2.5s", "1m30s", "0"), else an integer count of milliseconds.
base::Result<base::Duration> parseDurationOrInt(std::string_view text);

// None without UseTLS. With it and no root-CA function, the roots are the system's plus the
// hosted service's root certificate when "OV_CORVANE_PROD_CA_FILE" names one; a set but unreadable
// file, or one without a certificate, is an error.
base::Result<std::optional<dynTLSConfig>> setupTLSConfig(const SecurityConfig& config);

}  // namespace quillon
