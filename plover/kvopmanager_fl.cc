/*
 * Implements the gRPC path's key-value operation manager on top of the rules it shares with the
 * core path. The constructor opens the span and takes the collection's retry strategy; the setters
 * then fill in the value, level and strategy, and a failing one leaves its error in err_.
 * CheckReadyForOp reports that error or a zero timeout before anything is sent. Timeout is
 * computed on demand from the level and the collection's configuration, so it must be read after
 * the level is set.
 */
#include "plover/kvopmanager_fl.h"

#include <utility>

#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/errors.h"
#include "plover/grpc_errors.h"
#include "plover/kvopmanager_core.h"

namespace plover {
namespace {

namespace kvv1 = ::orvelle::kv::v1;
// The header states these values by hand, without the generated enumerations; a difference between
// the two stops the build here instead of sending a wrong level.
static_assert(static_cast<int>(flDurabilityLevel::Majority) == kvv1::DURABILITY_LEVEL_MAJORITY);
static_assert(static_cast<int>(flDurabilityLevel::MajorityAndPersistToActive) ==
              kvv1::DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE);
static_assert(static_cast<int>(flDurabilityLevel::PersistToMajority) == kvv1::DURABILITY_LEVEL_PERSIST_TO_MAJORITY);
static_assert(static_cast<int>(flCompressionEnabled::Optional) == kvv1::COMPRESSION_ENABLED_OPTIONAL);

std::shared_ptr<const RetryStrategy> collectionStrategy(const Collection& c) {
  return c.retryStrategyWrapper ? c.retryStrategyWrapper->wrapped() : nullptr;
}

// Null without a tracer, so users of the span have to allow for a null one.
std::shared_ptr<RequestSpan> openSpan(const Collection& c, std::string_view name,
                                      const std::shared_ptr<RequestSpan>& parent, const kvProviderFl& provider) {
  return provider.tracer ? c.startKvOpTrace(name, parent, *provider.tracer, false) : nullptr;
}

}  // namespace

// operationName is copied, not moved, because openSpan reads it in the same argument list, whose
// evaluation order is unspecified. The helpers take parent itself, as parent_ is not yet set while
// the first base is built.
kvOpManagerFl::kvOpManagerFl(const Collection& parent, std::string operationName,
                             const std::shared_ptr<RequestSpan>& parentSpan, const kvProviderFl& provider)
    : flOpManagerCommon(provider.tracer, clock::now(), openSpan(parent, operationName, parentSpan, provider),
                        operationName, shortRandomIdentifier(), collectionStrategy(parent)),
      kvOpDocument(parent),
      compressor_(parent.compressor) {}

void kvOpManagerFl::SetValue(const plover::Value& value) { encodeValue(value, tracer_.get(), span_); }

void kvOpManagerFl::SetDuraOptions(plover::DurabilityLevel level) {
  // Majority arrives as 1 and is stored as 0, persist to majority as 3 and is stored as 2. A
  // result of 0 means no durability and stores nothing.
  base::Result<uint8_t> protocol = kvDurabilityLevel(level, span_.get());
  if (!protocol) {
    err_ = protocol.error();
    return;
  }
  // The key-value protocol's 1 to 3 are the gRPC protocol's 0 to 2.
  if (*protocol > 0) durabilityLevel_ = static_cast<flDurabilityLevel>(*protocol - 1);
}

void kvOpManagerFl::SetRetryStrategy(std::shared_ptr<const plover::RetryStrategy> strategy) {
  retryStrategy_ = strategy ? std::move(strategy) : collectionStrategy(*parent_);
}

const RetryReason* kvOpManagerFl::RetryReasonFor(const base::Error& err) const {
  if (base::Is(err, ErrDocumentLocked)) return &KVLockedRetryReason;
  if (base::Is(err, ErrServiceNotAvailable)) return &ServiceNotAvailableRetryReason;
  return nullptr;
}

base::Duration kvOpManagerFl::Timeout() const {
  // Majority alone keeps KVTimeout; the two persisting levels take KVDurableTimeout.
  const bool durableDefault = durabilityLevel_ && *durabilityLevel_ != flDurabilityLevel::Majority;
  // timeout_ goes by reference and is mutable, so this const method can store a raised explicit
  // timeout.
  return kvEffectiveTimeout(timeout_, durabilityLevel_.has_value(), durableDefault, parent_->timeoutsConfig);
}

RequestSpanContext kvOpManagerFl::TraceSpanContext() const { return span_ ? span_->Context() : RequestSpanContext{}; }

std::optional<flCompressionEnabled> kvOpManagerFl::CompressionEnabled() const {
  if (!compressor_.CompressionEnabled) return std::nullopt;
  return flCompressionEnabled::Optional;
}

base::Error kvOpManagerFl::CheckReadyForOp() const {
  // The recorded error goes first, so a refused option is not hidden by a missing timeout.
  if (err_) return err_;
  if (Timeout() == base::Duration::zero()) return ErrOpManagerNoTimeout;
  return {};
}

base::Error kvOpManagerFl::EnhanceErr(const base::Error& err, bool readOnly) const {
  return mapFlErrorToPloverError(err, readOnly);
}

base::Error kvOpManagerFl::EnhanceErrorStatus(const grpc::Status& status, bool readOnly) const {
  return mapFlErrorStatusToPloverError(status, readOnly);
}

}  // namespace plover
