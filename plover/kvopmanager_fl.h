// kvOpManagerFl: the per-operation state of a key-value call on the gRPC path, and the operation
// object the gRPC call runner (fl_call_runner.h) drives. It shares the runner's side with the
// general manager (flOpManagerCommon) and the timeout, durability and encoding rules with the core
// path (kvopmanager_core.h).
//
// Order of use: SetDocumentID, SetTranscoder, SetRetryStrategy, SetValue (writes), SetDuraOptions
// (writes), SetTimeout, SetContext, SetIsIdempotent; CheckReadyForOp (its error returned); build
// the request from the accessors, Value and DurabilityLevel; hand the manager to the runner; Finish
// on every way out. A failing setter records its error; a later success never clears it.
//
// Ownership: borrows the collection, which outlives the call. Thread safety: one task (and the
// runner on it) uses a manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "plover/bucket.h"
#include "plover/collection.h"
#include "plover/compressor.h"
#include "plover/fl_op_manager.h"
#include "plover/fl_providers.h"
#include "plover/kvopmanager_core.h"

namespace grpc {
class Status;
}

namespace plover {

// The gRPC protocol's levels and compression switch, by their values on the wire (checked against
// the generated enumerations where plover's sources see them).
enum class flDurabilityLevel : int32_t {
  Majority = 0,
  MajorityAndPersistToActive = 1,
  PersistToMajority = 2,
};
enum class flCompressionEnabled : int32_t {
  Optional = 0,
};

class kvOpManagerFl final : public flOpManagerCommon, public kvOpDocument {
 public:
  // Opens the span under parentSpan with the provider's tracer and makes the operation id.
  kvOpManagerFl(const Collection& parent, std::string operationName, const std::shared_ptr<RequestSpan>& parentSpan,
                const kvProviderFl& provider);

  void SetTimeout(base::Duration timeout) { timeout_ = timeout; }
  void SetValue(const plover::Value& value);
  void SetDuraOptions(plover::DurabilityLevel level);
  // Null: the SDK strategy inside the collection's wrapper.
  void SetRetryStrategy(std::shared_ptr<const plover::RetryStrategy> strategy);

  // KVLockedRetryReason for ErrDocumentLocked, ServiceNotAvailableRetryReason for
  // ErrServiceNotAvailable (also wrapped), else none.
  const RetryReason* RetryReasonFor(const base::Error& err) const override;
  // The effective timeout (a raised explicit one is stored).
  base::Duration Timeout() const override;

  RequestSpanContext TraceSpanContext() const;
  std::optional<flDurabilityLevel> DurabilityLevel() const { return durabilityLevel_; }
  // The encoded value through the collection's compressor.
  compressedValue Value() const { return compressor_.Compress(bytes_); }
  // Optional when the compressor is enabled, else none.
  std::optional<flCompressionEnabled> CompressionEnabled() const;

  // The recorded error; else ErrOpManagerNoTimeout when the effective timeout is 0.
  base::Error CheckReadyForOp() const;
  // The gRPC error mapping, readOnly choosing the unambiguous timeout.
  base::Error EnhanceErr(const base::Error& err, bool readOnly) const;
  base::Error EnhanceErrorStatus(const grpc::Status& status, bool readOnly) const;

 private:
  mutable base::Duration timeout_{};  // raised by Timeout, as the core path does
  std::optional<flDurabilityLevel> durabilityLevel_;
  plover::compressor compressor_;
};

}  // namespace plover
