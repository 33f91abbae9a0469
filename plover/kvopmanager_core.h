// The per-operation state of a key-value call on the core-client path (kvOpManagerCore), the
// rules it shares with the gRPC path's manager (kvopmanager_fl.h), and the conversion of SDK
// durations to the key-value protocol's 32-bit times.
//
// A provider makes one manager per operation and drives it in this order: SetDocumentID,
// SetTranscoder, SetValue (writes), SetDuraOptions (writes), SetRetryStrategy, SetTimeout,
// SetImpersonate, SetContext, SetPreserveExpiry; CheckReadyForOp (on error: Finish and return
// it); build the core request from the accessors, DurabilityTimeout, Deadline and
// durationToExpiry; dispatch with a callback that stores its outcome and then calls Resolve
// (with EnhanceMt of the token) or stores EnhanceErr of the error and calls Reject; Wait with
// what the dispatch returned; Finish on every way out. A failing setter records its error (a
// later failure replaces it, a later success never clears it) and CheckReadyForOp reports it
// before anything is sent.
//
// Ownership: the manager borrows the collection and the provider, which outlive the call; the
// callback may capture the manager by reference, since Wait returns only after it has run.
// Thread safety: the calling task owns the manager; only Resolve and Reject run on the core
// client's callback thread, and the waiting task reads what they wrote only after their signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "plover/async_op.h"
#include "plover/bucket.h"
#include "plover/collection.h"
#include "plover/mutation_state.h"
#include "plover/retry.h"
#include "plover/tracing.h"
#include "quillon/ops/crud.h"

namespace plover {

class kvProviderCore;

// A write with synchronous durability is never given less time than this.
inline constexpr base::Duration durabilityTimeoutFloor = std::chrono::milliseconds(1500);

// The 32-bit expiry of the key-value protocol: 0 stays 0 (no expiry), anything below a second
// (negative included) is 1, below 30 days the whole seconds, else the absolute Unix time of now
// plus d. An absolute time past what 32 bits hold is sent as 0xFFFFFFFF, the latest expiry the
// protocol can carry: cut to 32 bits it would name a time long gone, or a short relative expiry,
// and the document would vanish at once.
uint32_t durationToExpiry(base::Duration d);
uint32_t durationToExpiry(base::Duration d, base::Time now);

// Whole seconds truncated toward zero, held within 0 ... 0xFFFFFFFF instead of wrapping: the
// lock times of the core path and the whole-second times of the gRPC path.
uint32_t durationToSeconds32(base::Duration d);

// ---- Shared by both managers.

// The effective timeout. timeout: the caller's (0 = none), raised and stored when a durability
// level is set and it lies below the floor; durableDefault: the default is KVDurableTimeout rather
// than KVTimeout. Every raise to the floor is logged at warning level.
base::Duration kvEffectiveTimeout(base::Duration& timeout, bool levelSet, bool durableDefault,
                                  const TimeoutsConfig& timeouts);

// The SDK level as the key-value protocol's (0 none, 1 majority, 2 majority and persist on
// active, 3 persist to majority), after DurabilityLevelUnknown became none; a real level sets
// "db.orvelle.durability" on span. Above DurabilityLevelPersistToMajority: invalid arguments,
// "unexpected durability level".
base::Result<uint8_t> kvDurabilityLevel(DurabilityLevel level, RequestSpan* span);

// What both managers hold of the operation's document and its encoded value, with the setters and
// accessors of it and the error slot every setter writes.
class kvOpDocument {
 public:
  void SetDocumentID(std::string id) { documentID_ = std::move(id); }
  // Null: the collection's.
  void SetTranscoder(std::shared_ptr<const plover::Transcoder> transcoder);

  const std::string& DocumentID() const { return documentID_; }
  const std::string& CollectionName() const { return parent_->collectionName; }
  const std::string& ScopeName() const { return parent_->scopeName; }
  const std::string& BucketName() const { return parent_->bucketName(); }
  const std::string& ValueBytes() const { return bytes_; }
  uint32_t ValueFlags() const { return flags_; }
  const std::shared_ptr<const plover::Transcoder>& Transcoder() const { return transcoder_; }

 protected:
  explicit kvOpDocument(const Collection& parent) : parent_(&parent) {}
  // SetValue of both: nothing after an earlier error; else the value encoded under a
  // "request_encoding" span below span (none without a tracer), or the transcoder's error.
  void encodeValue(const plover::Value& value, const tracerWrapper* tracer, const std::shared_ptr<RequestSpan>& span);

  const Collection* parent_;
  base::Error err_;
  std::string documentID_;
  std::shared_ptr<const plover::Transcoder> transcoder_;
  std::string bytes_;
  uint32_t flags_ = 0;
};

class kvOpManagerCore : public kvOpDocument {
 public:
  using clock = std::chrono::steady_clock;

  // Opens the operation's span under parentSpan with the provider's tracer.
  kvOpManagerCore(const Collection& parent, std::string operationName, const std::shared_ptr<RequestSpan>& parentSpan,
                  kvProviderCore& kv);
  kvOpManagerCore(const kvOpManagerCore&) = delete;
  kvOpManagerCore& operator=(const kvOpManagerCore&) = delete;

  void SetValue(const Value& value);
  void SetDuraOptions(unsigned persistTo, unsigned replicateTo, plover::DurabilityLevel level);
  // Null: the collection's wrapper; else a new wrapper around it.
  void SetRetryStrategy(const std::shared_ptr<plover::RetryStrategy>& strategy);
  void SetTimeout(base::Duration timeout) { timeout_ = timeout; }
  void SetImpersonate(std::string user) { impersonate_ = std::move(user); }
  // Call before dispatching: the callback's signal goes to the context's waiter.
  void SetContext(base::Context ctx);
  void SetCancelCh(base::Channel<std::monostate> ch);
  void SetPreserveExpiry(bool preserve) { preserveTTL_ = preserve; }

  quillon::memd::DurabilityLevel DurabilityLevel() const {
    return static_cast<quillon::memd::DurabilityLevel>(durabilityLevel_);
  }
  const std::shared_ptr<coreRetryStrategyWrapper>& RetryStrategy() const { return retryStrategy_; }
  const std::string& Impersonate() const { return impersonate_; }
  bool PreserveExpiry() const { return preserveTTL_; }
  const std::shared_ptr<RequestSpan>& TraceSpan() const { return span_; }
  RequestSpanContext TraceSpanContext() const;
  const base::Context& Context() const { return ctx_; }

  // The recorded error; else "op manager had no timeout specified" when the effective timeout is 0.
  base::Error CheckReadyForOp();
  // Now plus the effective timeout on the first call, the same point after.
  clock::time_point Deadline();
  // 0 without a durability level; else 0.9 of the effective timeout, at least the floor.
  base::Duration DurabilityTimeout();
  // The core client's error records as the SDK's.
  base::Error EnhanceErr(const base::Error& err) const;
  // None for a token whose vBucket UUID is 0.
  std::optional<MutationToken> EnhanceMt(const quillon::MutationToken& token) const;

  // For the callback: exactly one of them, after storing its outcome.
  void Resolve(std::optional<MutationToken> token);
  void Reject();
  // Blocks until the callback has run (cancelling the request when the context ends or the cancel
  // channel fires), then waits for observe-based durability after a resolved write that asked
  // for it. A dispatch error comes back at once.
  base::Error Wait(const quillon::OpResult& dispatched);
  // Ends the span; later calls do nothing.
  void Finish();

  bool WasResolved() const { return op_->WasResolved(); }
  const std::optional<MutationToken>& MutationTokenOf() const { return mutationToken_; }

 private:
  base::Duration getTimeout();

  kvProviderCore* kv_;
  std::optional<asyncOpManager> op_;  // the signal, the cancel channel and the context's waiter
  std::optional<MutationToken> mutationToken_;
  std::shared_ptr<RequestSpan> span_;
  base::Duration timeout_{};
  std::optional<clock::time_point> deadline_;
  unsigned persistTo_ = 0;
  unsigned replicateTo_ = 0;
  uint8_t durabilityLevel_ = 0;
  std::shared_ptr<coreRetryStrategyWrapper> retryStrategy_;
  base::Channel<std::monostate> cancelCh_;
  std::string impersonate_;
  std::string operationName_;
  bool preserveTTL_ = false;
  base::Context ctx_ = base::Context::Background();
  bool finished_ = false;
};

}  // namespace plover
