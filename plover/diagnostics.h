// Health and topology reports: Ping of Cluster and Bucket probes every endpoint of the services
// asked for; Diagnostics of Cluster reports the key-value connections without sending anything;
// InternalCluster reads the node list of GET "/pools/default" and InternalBucket answers what the
// bucket's agent knows of its features. They exist over the core client only: on a gRPC
// connection the manager refuses their providers with ErrFeatureNotAvailable before anything is
// sent.
//
// Ping, Diagnostics and GetNodesMetadata run through the operation runner with no operation name,
// so they count as active (a Close waits for them) but record no metric. The reports are plain
// values; their JSON forms carry "version": 2. Two quirks peers read: a ping entry's "latency_us"
// and a diagnostics entry's "last_activity_us" hold nanosecond counts, not microseconds.
//
// Thread safety: the handles are read-only and shared freely; the reports belong to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "plover/cluster_options.h"
#include "plover/mgmt.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/runner.h"
#include "plover/tracing.h"
#include "plover/wait_until_ready.h"

namespace plover {

class Bucket;
class coreBucketAgent;

// "plover/v2.10.0 quillon/v10.9.0": the SDK build the reports name.
extern const char* const kReportSDK;

enum PingState : uint32_t {
  PingStateOk = 1,
  PingStateTimeout = 2,
  PingStateError = 3,
};

enum EndpointState : uint32_t {
  EndpointStateDisconnected = 1,
  EndpointStateConnecting = 2,
  EndpointStateConnected = 3,
  EndpointStateDisconnecting = 4,
};

struct PingOptions {
  std::vector<ServiceType> ServiceTypes{};  // empty: the level's default
  std::string ReportID{};                   // empty: a random UUID
  base::Duration Timeout{};               // zero: each service's own timeout
  std::shared_ptr<RequestSpan> ParentSpan{};
  base::Context Context{};  // its end cancels the ping
};

struct EndpointPingReport {
  std::string ID{};
  std::string Local{};  // never filled
  std::string Remote{};
  PingState State = static_cast<PingState>(0);
  std::string Error{};
  std::string Namespace{};
  base::Duration Latency{};
};

class PingResult {
 public:
  std::string ID{};
  std::map<ServiceType, std::vector<EndpointPingReport>> Services{};

  const std::string& SDK() const { return sdk_; }
  void MarshalJSON(base::JsonWriter& w) const;

 private:
  friend class diagnosticsProviderCore;
  std::string sdk_{};
};

struct DiagnosticsOptions {
  std::string ReportID{};  // empty: a random UUID
};

struct EndPointDiagnostics {
  ServiceType Type{};
  std::string ID{};
  std::string Local{};
  std::string Remote{};
  std::chrono::system_clock::time_point LastActivity{};  // the zero time: none
  EndpointState State = static_cast<EndpointState>(0);
  std::string Namespace{};
};

class DiagnosticsResult {
 public:
  std::string ID{};
  std::map<std::string, std::vector<EndPointDiagnostics>> Services{};
  ClusterState State = static_cast<ClusterState>(0);

  const std::string& SDK() const { return sdk_; }
  // "last_activity_us" is measured at `now`.
  void MarshalJSON(base::JsonWriter& w) const { marshalAt(w, std::chrono::system_clock::now()); }
  void marshalAt(base::JsonWriter& w, std::chrono::system_clock::time_point now) const;

 private:
  friend class diagnosticsProviderCore;
  std::string sdk_{};
};

struct GetNodesMetadataOptions {
  base::Duration Timeout{};  // zero: the connection's management timeout
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy{};
  std::shared_ptr<RequestSpan> ParentSpan{};
  base::Context Context{};
};

struct NodeMetadata {
  int64_t ClusterCompatibility = 0;
  std::string ClusterMembership{};
  std::string RavelAPIBase{};
  std::string Hostname{};
  std::map<std::string, double> InterestingStats{};
  double MCDMemoryAllocated = 0;
  double MCDMemoryReserved = 0;
  double MemoryFree = 0;
  double MemoryTotal = 0;
  std::string OS{};
  std::map<std::string, int64_t> Ports{};
  std::string Status{};
  int64_t Uptime = 0;
  std::string Version{};
  bool ThisNode = false;
};

enum Capability : uint32_t {
  CapabilityDurableWrites = 1,
  CapabilityCreateAsDeleted = 2,
  CapabilityReplaceBodyWithXattr = 3,
};

using CapabilityStatus = quillon::CapabilityStatus;
inline constexpr CapabilityStatus CapabilityStatusUnknown = quillon::CapabilityStatusUnknown;
inline constexpr CapabilityStatus CapabilityStatusSupported = quillon::CapabilityStatusSupported;
inline constexpr CapabilityStatus CapabilityStatusUnsupported = quillon::CapabilityStatusUnsupported;

// ---- Over the core client.

class diagnosticsProviderCore final : public diagnosticsProvider {
 public:
  base::Result<PingResult> Ping(const PingOptions& opts) override;
  base::Result<DiagnosticsResult> Diagnostics(const DiagnosticsOptions& opts) override;

  std::shared_ptr<quillonDiagnosticsProvider> core{};  // the group for cluster level, else the bucket's agent
  std::shared_ptr<tracerWrapper> tracer{};
  TimeoutsConfig timeouts{};
};

class internalProviderCore final : public internalProvider {
 public:
  base::Result<std::vector<NodeMetadata>> GetNodesMetadata(const GetNodesMetadataOptions& opts) override;

  std::shared_ptr<plover::mgmtProvider> mgmt{};
  std::shared_ptr<tracerWrapper> tracer{};
  std::shared_ptr<meterWrapper> meter{};
};

// ---- The internal views.

class InternalCluster {
 public:
  explicit InternalCluster(providerController<std::shared_ptr<internalProvider>> controller)
      : controller_(std::move(controller)) {}
  base::Result<std::vector<NodeMetadata>> GetNodesMetadata(const GetNodesMetadataOptions* opts = nullptr) const;

 private:
  providerController<std::shared_ptr<internalProvider>> controller_{};
};

class InternalBucket {
 public:
  explicit InternalBucket(std::shared_ptr<const plover::Bucket> bucket) : bucket_(std::move(bucket)) {}
  // The bucket's core agent, as the connection manager gives it.
  base::Result<std::shared_ptr<coreBucketAgent>> IORouter() const;
  // A capability outside the three known ones is unsupported, without asking anything.
  base::Result<plover::CapabilityStatus> CapabilityStatus(Capability cap) const;
  // The bucket's key-value capability verifier asked for one core capability: the replica-read
  // check of the replica lookups, which CapabilityStatus answers without asking.
  base::Result<plover::CapabilityStatus> bucketCapabilityStatus(quillon::BucketCapability cap) const;

 private:
  std::shared_ptr<const plover::Bucket> bucket_{};
};

// The ping entries' and diagnostics entries' service names: "kv", "mgmt", "views", "query",
// "search", "analytics"; any other number the empty text.
std::string serviceName(ServiceType service);

}  // namespace plover
