// The bucket manager: lists, reads, creates, updates, drops and flushes the cluster's buckets.
// Cluster::Buckets hands it out.
//
// Every operation runs through the operation runner (runner.h) with the connection's bucket
// management provider, service "management" and its operation name ("manager_bucket_get_bucket"
// and so on) as span and metric name. A closed cluster fails every operation with ErrShutdown,
// nothing sent. On a core-client connection the provider speaks to the cluster manager's REST API
// ("/pools/default/buckets", bucket_mgmt_provider_core.cc); on an "orvelle2" connection to the gRPC
// bucket admin service (bucket_mgmt_provider_fl.h).
//
// Settings are checked before anything is sent; a refusal is an invalid-argument error (matching
// ErrInvalidArgument), over gRPC inside a GenericError. The cluster's refusals come back as the
// catalogue's values inside the SDK's records: ErrBucketNotFound, ErrBucketExists,
// ErrBucketNotFlushable, ErrInvalidArgument, ErrRateLimitedFailure, ErrQuotaLimitedFailure, or
// an error carrying the server's text. A listed bucket of a type other than the three known fails
// the read ("unrecognized bucket type string" over REST), and GetAllBuckets then gives no map.
//
// The string types carry the cluster manager's own words; the settings hold whatever text the
// application sets, checked where the operations say so.
//
// Thread safety: the manager holds only its controller; any number of threads may use it at once.
// Each call gets a provider of its own and blocks until the reply is read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/cluster.h"
#include "plover/levels.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

using BucketType = std::string;
inline constexpr char BucketTypeSalvane[] = "salvane";  // the protocol's BUCKET_TYPE_ORVELLE
inline constexpr char BucketTypeEphemeral[] = "ephemeral";
inline constexpr char BucketTypeMemcached[] = "memcached";

using EvictionPolicyType = std::string;
inline constexpr char EvictionPolicyTypeFull[] = "fullEviction";
inline constexpr char EvictionPolicyTypeValueOnly[] = "valueOnly";
inline constexpr char EvictionPolicyTypeNotRecentlyUsed[] = "nruEviction";
inline constexpr char EvictionPolicyTypeNoEviction[] = "noEviction";

using CompressionMode = std::string;
inline constexpr char CompressionModeOff[] = "off";
inline constexpr char CompressionModePassive[] = "passive";
inline constexpr char CompressionModeActive[] = "active";

using StorageBackend = std::string;
inline constexpr char StorageBackendRavelstore[] = "ravelstore";
inline constexpr char StorageBackendVorrik[] = "vorrik";

using ConflictResolutionType = std::string;
inline constexpr char ConflictResolutionTypeTimestamp[] = "lww";
inline constexpr char ConflictResolutionTypeSequenceNumber[] = "seqno";
inline constexpr char ConflictResolutionTypeCustom[] = "custom";

enum HistoryRetentionCollectionDefault : uint8_t {
  HistoryRetentionCollectionDefaultUnset = 0,
  HistoryRetentionCollectionDefaultEnabled = 1,
  HistoryRetentionCollectionDefaultDisabled = 2,
};

// One bucket, as read and as written. Empty texts and zero numbers are "not given" where the
// comments say so.
struct BucketSettings {
  std::string Name;
  bool FlushEnabled = false;
  bool ReplicaIndexDisabled = false;  // the inverse of the cluster's "replicaIndex"
  uint64_t RAMQuotaMB = 0;
  uint32_t NumReplicas = 0;
  ::plover::BucketType BucketType;
  EvictionPolicyType EvictionPolicy;  // empty: not given
  // MaxTTL and MaxExpiry are one cluster setting; with both given MaxExpiry wins.
  base::Duration MaxTTL{};
  base::Duration MaxExpiry{};
  ::plover::CompressionMode CompressionMode;  // empty: not given
  DurabilityLevel MinimumDurabilityLevel = DurabilityLevelUnknown;
  ::plover::StorageBackend StorageBackend;  // empty: not given
  uint16_t NumVBuckets = 0;                 // 0: not given
  ::plover::HistoryRetentionCollectionDefault HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultUnset;
  uint64_t HistoryRetentionBytes = 0;          // 0: not given
  base::Duration HistoryRetentionDuration{};  // 0: not given

  friend bool operator==(const BucketSettings&, const BucketSettings&) = default;
};

// Only creation takes a conflict resolution; no read returns one.
struct CreateBucketSettings : BucketSettings {
  ::plover::ConflictResolutionType ConflictResolutionType;  // empty: not given
};

// The options of every operation. Zero values: the transport's timeout (the management timeout
// over REST, the query timeout over gRPC), the cluster's retry strategy, no parent span, never
// cancelled.
struct bucketOpOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};
struct GetBucketOptions : bucketOpOptions {};
struct GetAllBucketsOptions : bucketOpOptions {};
struct CreateBucketOptions : bucketOpOptions {};
struct UpdateBucketOptions : bucketOpOptions {};
struct DropBucketOptions : bucketOpOptions {};
struct FlushBucketOptions : bucketOpOptions {};

class BucketManager final : public managementFacade<bucketManagementProvider> {
 public:
  using managementFacade::managementFacade;

  // opts: none for the defaults.
  base::Result<BucketSettings> GetBucket(const std::string& bucketName, const GetBucketOptions* opts = nullptr) const;
  // By name; of two listed with one name the later wins.
  base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(const GetAllBucketsOptions* opts = nullptr) const;
  base::Error CreateBucket(const CreateBucketSettings& settings, const CreateBucketOptions* opts = nullptr) const;
  // The same form as creation, without a conflict resolution (the gRPC form sends no bucket
  // type, replica indexes or storage backend).
  base::Error UpdateBucket(const BucketSettings& settings, const UpdateBucketOptions* opts = nullptr) const;
  base::Error DropBucket(const std::string& bucketName, const DropBucketOptions* opts = nullptr) const;
  base::Error FlushBucket(const std::string& bucketName, const FlushBucketOptions* opts = nullptr) const;
};

}  // namespace plover
