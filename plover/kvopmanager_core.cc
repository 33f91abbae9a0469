/*
 * Carries one key-value operation of the core client from its options to its result, and holds the
 * expiry, timeout and durability rules it needs. The setters return nothing: a failure is kept in
 * err_, and CheckReadyForOp reports it before dispatch. Then the callback calls Resolve or Reject,
 * Wait returns to the caller, and Finish ends the span. The transcoder must be set before the
 * value, and the timeout and durability before the first call of Deadline, which fixes its answer.
 */
#include "plover/kvopmanager_core.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/timer.h"
#include "plover/error_records.h"
#include "plover/fl_op_manager.h"
#include "plover/kvprovider_core.h"
#include "plover/levels.h"
#include "plover/logging.h"

namespace plover {
namespace {

using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// 30 days, or 2,592,000 s: a shorter expiry is sent as a number of seconds, one of this length or
// more as a Unix time.
constexpr base::Duration kRelativeExpiryLimit = seconds(30 * 24 * 3600);
constexpr int64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// A negative value becomes 0 and one too large becomes 2^32 - 1, where a plain cast would wrap
// around.
uint32_t clampU32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, kMaxU32)); }

}  // namespace

uint32_t durationToExpiry(base::Duration d) { return durationToExpiry(d, base::Time::Now()); }

// Zero means no expiry, so anything else below a second, negative durations included, becomes 1
// rather than being cut to 0. 10 s gives 10; 30 days at Unix time 1,700,000,000 gives
// 1,702,592,000.
uint32_t durationToExpiry(base::Duration d, base::Time now) {
  if (d == base::Duration::zero()) return 0;
  if (d < seconds(1)) return 1;
  if (d < kRelativeExpiryLimit) return static_cast<uint32_t>(std::chrono::duration_cast<seconds>(d).count());
  // Split so that no sum can overflow, whatever the duration.
  const int64_t ns = d.count();
  // Both nanosecond parts are below a second, so together they carry at most 1: 0.6 s and 0.7 s
  // add one second.
  const int64_t at = now.Unix() + ns / kNanosPerSecond + (now.Nanosecond() + ns % kNanosPerSecond) / kNanosPerSecond;
  return clampU32(at);
}

// Whole seconds without the special cases of durationToExpiry: 500 ms gives 0, and a long duration
// stays relative.
uint32_t durationToSeconds32(base::Duration d) {
  return clampU32(std::chrono::duration_cast<seconds>(d).count());
}

// A caller's timeout that is too short for a durable write is raised in place, so later calls find
// it raised and do not warn again. Zero or less counts as not set.
base::Duration kvEffectiveTimeout(base::Duration& timeout, bool levelSet, bool durableDefault,
                                  const TimeoutsConfig& timeouts) {
  auto coerced = [] {
    logWarnf("Durable operation in use so timeout value coerced up to {}", base::FormatDuration(durabilityTimeoutFloor));
    return durabilityTimeoutFloor;
  };
  if (timeout > base::Duration::zero()) {
    if (levelSet && timeout < durabilityTimeoutFloor) timeout = coerced();
    return timeout;
  }
  // The default is not stored: every computation that raises it says so again.
  base::Duration d = durableDefault ? timeouts.KVDurableTimeout : timeouts.KVTimeout;
  if (levelSet && d < durabilityTimeoutFloor) return coerced();
  return d;
}

// The protocol's number is the distance from DurabilityLevelNone, so no durability is 0. The span
// gets its attribute only for a real level.
base::Result<uint8_t> kvDurabilityLevel(DurabilityLevel level, RequestSpan* span) {
  if (level == DurabilityLevelUnknown) level = DurabilityLevelNone;
  if (level > DurabilityLevelPersistToMajority)
    return std::unexpected(makeInvalidArgumentsError("unexpected durability level"));
  const auto protocol = static_cast<uint8_t>(level - DurabilityLevelNone);
  if (protocol > 0 && span) {
    base::Result<std::string> name = toManagementAPI(level);
    if (name) span->SetAttribute("db.orvelle.durability", *name);
  }
  return protocol;
}

void kvOpDocument::SetTranscoder(std::shared_ptr<const plover::Transcoder> transcoder) {
  transcoder_ = transcoder ? std::move(transcoder) : parent_->transcoder;
}

void kvOpDocument::encodeValue(const plover::Value& value, const tracerWrapper* tracer,
                               const std::shared_ptr<RequestSpan>& span) {
  // The first error is kept; encoding after it could only hide the cause.
  if (err_) return;
  if (!transcoder_) {
    err_ = base::Error::New("expected a transcoder to be specified first");
    return;
  }
  std::shared_ptr<RequestSpan> encoding;
  if (tracer) encoding = parent_->startKvOpTrace("request_encoding", span, *tracer, true);
  base::Result<encodedValue> encoded = transcoder_->Encode(value);
  // Ended before the result is looked at, so that a failed encoding closes its span too.
  if (encoding) encoding->End();
  if (!encoded) {
    err_ = encoded.error();
    return;
  }
  bytes_ = std::move(encoded->bytes);
  flags_ = encoded->flags;
}

kvOpManagerCore::kvOpManagerCore(const Collection& parent, std::string operationName,
                                 const std::shared_ptr<RequestSpan>& parentSpan, kvProviderCore& kv)
    : kvOpDocument(parent), kv_(&kv), operationName_(std::move(operationName)) {
  if (kv.tracer) span_ = parent.startKvOpTrace(operationName_, parentSpan, *kv.tracer, false);
  // Gives the setters and Wait an operation to work on even if SetContext is never called.
  op_.emplace(base::Context::Background());
}

void kvOpManagerCore::SetValue(const Value& value) { encodeValue(value, kv_->tracer.get(), span_); }

// The observe counts need mutation tokens and exclude a synchronous level. A refused combination
// leaves the stored settings as they were.
void kvOpManagerCore::SetDuraOptions(unsigned persistTo, unsigned replicateTo, plover::DurabilityLevel level) {
  if (persistTo > 0 || replicateTo > 0) {
    if (!parent_->useMutationTokens) {
      err_ = makeInvalidArgumentsError("cannot use observe based durability without mutation tokens");
      return;
    }
    // An explicit DurabilityLevelNone counts as a level here.
    if (level != DurabilityLevelUnknown) {
      err_ = makeInvalidArgumentsError("cannot mix observe based durability and synchronous durability");
      return;
    }
  }
  persistTo_ = persistTo;
  replicateTo_ = replicateTo;
  base::Result<uint8_t> protocol = kvDurabilityLevel(level, span_.get());
  if (!protocol) {
    err_ = protocol.error();
    return;
  }
  durabilityLevel_ = *protocol;
}

void kvOpManagerCore::SetRetryStrategy(const std::shared_ptr<plover::RetryStrategy>& strategy) {
  retryStrategy_ = strategy ? newCoreRetryStrategyWrapper(strategy) : parent_->retryStrategyWrapper;
}

void kvOpManagerCore::SetContext(base::Context ctx) {
  ctx_ = std::move(ctx);
  // The new operation knows nothing of a channel set earlier, so it is attached again; SetContext
  // and SetCancelCh may come in either order.
  op_.emplace(ctx_);
  if (cancelCh_) op_->SetCancelCh(cancelCh_);
}

void kvOpManagerCore::SetCancelCh(base::Channel<std::monostate> ch) {
  cancelCh_ = std::move(ch);
  op_->SetCancelCh(cancelCh_);
}

RequestSpanContext kvOpManagerCore::TraceSpanContext() const { return span_ ? span_->Context() : RequestSpanContext{}; }

base::Duration kvOpManagerCore::getTimeout() {
  const bool durableDefault = durabilityLevel_ >= quillon::memd::DurabilityLevelMajorityAndPersistOnMaster || persistTo_ > 0;
  return kvEffectiveTimeout(timeout_, durabilityLevel_ != 0, durableDefault, parent_->timeoutsConfig);
}

base::Error kvOpManagerCore::CheckReadyForOp() {
  if (err_) return err_;
  // Zero is left only when neither the caller nor the configuration gives a timeout.
  if (getTimeout() == base::Duration::zero()) return ErrOpManagerNoTimeout;
  return {};
}

kvOpManagerCore::clock::time_point kvOpManagerCore::Deadline() {
  // Computed once, so the operation and the durability wait after it share one deadline.
  if (!deadline_) deadline_ = base::Timer::Due(getTimeout());
  return *deadline_;
}

base::Duration kvOpManagerCore::DurabilityTimeout() {
  if (durabilityLevel_ == 0) return base::Duration::zero();
  // For t = 25: 2 * 9 + 5 * 9 / 10 = 22. The result is then raised to the floor if it is below it.
  const int64_t t = getTimeout().count();
  // 0.9 of it, truncated, without the overflow of t * 9.
  const base::Duration d(t / 10 * 9 + t % 10 * 9 / 10);
  return std::max(d, durabilityTimeoutFloor);
}

base::Error kvOpManagerCore::EnhanceErr(const base::Error& err) const {
  return maybeEnhanceCollKVErr(err, parent_->collectionName, documentID_);
}

std::optional<MutationToken> kvOpManagerCore::EnhanceMt(const quillon::MutationToken& token) const {
  if (token.VbUUID == 0) return std::nullopt;
  return MutationToken{token.VbID, token.VbUUID, token.SeqNo, BucketName()};
}

void kvOpManagerCore::Resolve(std::optional<MutationToken> token) {
  // Stored before the operation is resolved, because Wait reads it as soon as it wakes.
  mutationToken_ = std::move(token);
  op_->Resolve();
}

void kvOpManagerCore::Reject() { op_->Reject(); }

base::Error kvOpManagerCore::Wait(const quillon::OpResult& dispatched) {
  if (!dispatched) return dispatched.error();
  // A dispatched operation that already has an error is cancelled, but still waited for below.
  if (err_ && *dispatched) (*dispatched)->Cancel();
  if (base::Error err = op_->Wait(dispatched)) return err;
  // A rejected operation returns no error from here, and the durability wait is for a resolved one
  // with observe counts.
  if (!op_->WasResolved() || (persistTo_ == 0 && replicateTo_ == 0)) return {};
  if (!mutationToken_) return base::Error::New("expected a mutation token");
  return kv_->waitForDurability(ctx_, *parent_, span_, documentID_, replicateTo_, *mutationToken_, persistTo_,
                                Deadline(), cancelCh_, impersonate_);
}

void kvOpManagerCore::Finish() {
  // Makes a second call harmless: the span is ended once.
  if (finished_ || !span_) return;
  finished_ = true;
  span_->End();
}

}  // namespace plover
