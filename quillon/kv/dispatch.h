// The key-value floor as the operations above it reach it: small interfaces over the multiplexer
// (dispatch, the first configuration's snapshot, a connection by id, the bucket's type and key
// mapping, its capabilities), so that the operations need no part of the multiplexer's header.
// The agent adapts its multiplexer with the ...Of functions; tests fake the interfaces.
//
// Thread safety: every adapter only forwards to the multiplexer, whose methods may be called from
// any thread; each adapter borrows the multiplexer, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quillon/core/pendingop.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "quillon/topology/route_config.h"

namespace quillon {

class kvMux;
class ConfigSnapshot;
class memdPipelineConn;

enum BucketCapability : int {
  BucketCapabilityDurableWrites = 0,
  BucketCapabilityCreateAsDeleted = 1,
  BucketCapabilityReplaceBodyWithXattr = 2,
  BucketCapabilityRangeScan = 3,
  BucketCapabilityReplicaRead = 4,
  BucketCapabilityNonDedupedHistory = 5,
  BucketCapabilityReviveDocument = 6,
  BucketCapabilityBinaryXattr = 7,
  BucketCapabilitySubdocAccessDeleted = 8,
};
inline constexpr int kNumBucketCapabilities = 9;

enum CapabilityStatus : int {
  CapabilityStatusUnknown = 0,
  CapabilityStatusSupported = 1,
  CapabilityStatusUnsupported = 2,
};
inline constexpr CapabilityStatus BucketCapabilityStatusUnknown = CapabilityStatusUnknown;
inline constexpr CapabilityStatus BucketCapabilityStatusSupported = CapabilityStatusSupported;
inline constexpr CapabilityStatus BucketCapabilityStatusUnsupported = CapabilityStatusUnsupported;

// The multiplexer as the resolver and the key-value operations reach it (kvMux offers these;
// dispatcherOf adapts it, tests fake it).
class dispatcher {
 public:
  virtual ~dispatcher() = default;
  virtual bool CollectionsEnabled() const = 0;
  virtual base::Result<std::shared_ptr<PendingOp>> DispatchDirect(const std::shared_ptr<memdQRequest>& req) = 0;
  virtual base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                           const std::string& address) = 0;
  virtual base::Result<pipelineSnapshot> PipelineSnapshot() const = 0;
  virtual void RequeueDirect(const std::shared_ptr<memdQRequest>& req, bool isRetry) = 0;
  virtual void SetPostCompleteErrorHandler(postCompleteErrorHandler handler) = 0;
  virtual bool SupportsCollections() const = 0;
};

// Waits for the first configuration and hands a snapshot of it over (the multiplexer serves it).
class configSnapshotProvider {
 public:
  virtual ~configSnapshotProvider() = default;
  using snapshotCallback = std::function<void(std::optional<ConfigSnapshot> snapshot, base::Error err)>;
  // The zero deadline means none.
  virtual base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(std::chrono::steady_clock::time_point deadline,
                                                                         snapshotCallback cb) = 0;
};

// The connection of a connection id, among the multiplexer's pipelines (range scans).
class clientProvider {
 public:
  virtual ~clientProvider() = default;
  virtual base::Result<std::shared_ptr<memdPipelineConn>> GetByConnID(const std::string& connID) const = 0;
};

// The bucket's type and a key's vBucket (the multiplexer serves them).
class bucketUtilsProvider {
 public:
  virtual ~bucketUtilsProvider() = default;
  virtual bucketType BucketType() const = 0;
  virtual base::Result<uint16_t> KeyToVbucket(std::string_view key) const = 0;
};

// Answers whether the current bucket's capability has the given status (the multiplexer serves it).
class bucketCapabilityVerifier {
 public:
  virtual ~bucketCapabilityVerifier() = default;
  virtual bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const = 0;
};

// The multiplexer's own methods behind each interface.
std::unique_ptr<dispatcher> dispatcherOf(kvMux& mux);
std::unique_ptr<configSnapshotProvider> snapshotProviderOf(kvMux& mux);
std::unique_ptr<clientProvider> clientProviderOf(const kvMux& mux);
std::unique_ptr<bucketUtilsProvider> bucketUtilsOf(const kvMux& mux);
std::unique_ptr<bucketCapabilityVerifier> capabilityVerifierOf(const kvMux& mux);

}  // namespace quillon
