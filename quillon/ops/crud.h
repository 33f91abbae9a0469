// crudComponent: the core client's document operations. Each call turns one options record into
// one key-value request, hands it to the collection-aware dispatch and turns the server's answer
// into a typed result for the caller's callback.
//
// Contract of every operation: a returned error means nothing was sent and the callback never
// runs; otherwise the callback runs exactly once (result or error) on whichever thread completes
// the request: a connection's read thread, the timer thread, or the thread that cancels. The
// returned PendingOp is the request record; its Cancel completes the operation with the
// request-canceled error. The component never resends: retries belong to the multiplexer.
//
// A result's Value (and GetRandom's Key) shares the reply's buffer instead of copying it, and stays
// valid for as long as the caller keeps the result.
//
// Thread safety: the component has no mutable state; any thread may call any operation at once.
// The with-metadata writes (SetMeta, DeleteMeta) and Set/Delete are the continuous restore's
// write path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/resource_units.h"
#include "quillon/core/retry.h"
#include "quillon/core/tracing.h"
#include "quillon/kv/dispatch.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/memd/bytes.h"
#include "quillon/memd/enums.h"

namespace quillon {

class tracerComponent;
class collectionsComponent;
class errMapComponent;
class memdPipelineConn;
class ConfigSnapshot;
struct LookupInOptions;
struct LookupInResult;
struct MutateInOptions;
struct MutateInResult;
struct RangeScanCreateOptions;
class RangeScanCreateResult;
class rangeScanCreateResult;

using Cas = uint64_t;
using VbUUID = uint64_t;
using SeqNo = uint64_t;

struct MutationToken {
  uint16_t VbID = 0;
  uint64_t VbUUID = 0;
  uint64_t SeqNo = 0;
  friend bool operator==(const MutationToken&, const MutationToken&) = default;
};

struct ResultInternal {
  std::optional<ResourceUnitResult> ResourceUnits;  // none when the server reported none
};

// The zero time means no deadline.
using OpDeadline = std::chrono::steady_clock::time_point;

// The collection-aware dispatch: the only way a request leaves the component.
class crudDispatcher {
 public:
  virtual ~crudDispatcher() = default;
  virtual base::Result<std::shared_ptr<PendingOp>> Dispatch(const std::shared_ptr<memdQRequest>& req) = 0;
};

// The collections component as that dispatch; it must outlive this adapter.
class collectionsDispatch final : public crudDispatcher {
 public:
  explicit collectionsDispatch(collectionsComponent* cidMgr) : cidMgr_(cidMgr) {}
  base::Result<std::shared_ptr<PendingOp>> Dispatch(const std::shared_ptr<memdQRequest>& req) override;

 private:
  collectionsComponent* cidMgr_;
};

// The fields that every key-value operation's options carry, in each record's Common member.
struct CommonKVOptions {
  std::string CollectionName{};  // empty or "_default": the default collection (and scope)
  std::string ScopeName{};
  uint32_t CollectionID = 0;  // non-zero: the caller resolved the collection already
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};  // none: the component's default
  OpDeadline Deadline{};  // the zero time: none
  std::string User{};     // non-empty: sent on behalf of that user
  RequestSpanContext TraceContext{};
};

struct GetOptions {
  memd::Bytes Key{};
  CommonKVOptions Common{};
};

struct GetResult {
  memd::Bytes Value{};
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint64_t Cas = 0;
  ResultInternal Internal{};
};

struct TouchOptions {
  memd::Bytes Key{};
  uint32_t Expiry = 0;
  CommonKVOptions Common{};
};

struct GetAndTouchOptions {
  memd::Bytes Key{};
  uint32_t Expiry = 0;
  CommonKVOptions Common{};
};

struct GetAndLockOptions {
  memd::Bytes Key{};
  uint32_t LockTime = 0;
  CommonKVOptions Common{};
};

struct GetOneReplicaOptions {
  memd::Bytes Key{};
  CommonKVOptions Common{};
  int ReplicaIdx = 0;  // 1 or more
  std::string ServerGroup{};
};

struct UnlockOptions {
  memd::Bytes Key{};
  uint64_t Cas = 0;
  CommonKVOptions Common{};
};

// No key: the request goes to the node of vBucket 0's active copy.
struct GetRandomOptions {
  CommonKVOptions Common{};
};

struct GetAndTouchResult : GetResult {};
struct GetAndLockResult : GetResult {};
struct GetReplicaResult : GetResult {};

struct GetRandomResult {
  memd::Bytes Key{};
  memd::Bytes Value{};
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint64_t Cas = 0;
  ResultInternal Internal{};
};

struct TouchResult {
  uint64_t Cas = 0;
  quillon::MutationToken MutationToken{};
  ResultInternal Internal{};
};

struct GetMetaOptions : GetOptions {};

struct GetMetaResult {
  memd::Bytes Value{};
  uint32_t Flags = 0;
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  uint64_t SeqNo = 0;
  uint8_t Datatype = 0;
  uint32_t Deleted = 0;
  ResultInternal Internal{};
};

struct SetOptions {
  memd::Bytes Key{};
  CommonKVOptions Common{};
  memd::Bytes Value{};
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint32_t Expiry = 0;
  memd::DurabilityLevel DurabilityLevel{};
  base::Duration DurabilityLevelTimeout{};
  bool PreserveExpiry = false;
};

struct AddOptions {
  memd::Bytes Key{};
  CommonKVOptions Common{};
  memd::Bytes Value{};
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint32_t Expiry = 0;
  memd::DurabilityLevel DurabilityLevel{};
  base::Duration DurabilityLevelTimeout{};
};

struct ReplaceOptions {
  memd::Bytes Key{};
  CommonKVOptions Common{};
  memd::Bytes Value{};
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  memd::DurabilityLevel DurabilityLevel{};
  base::Duration DurabilityLevelTimeout{};
  bool PreserveExpiry = false;
};

struct DeleteOptions {
  memd::Bytes Key{};
  CommonKVOptions Common{};
  uint64_t Cas = 0;
  memd::DurabilityLevel DurabilityLevel{};
  base::Duration DurabilityLevelTimeout{};
};

struct AdjoinOptions {
  memd::Bytes Key{};
  memd::Bytes Value{};
  CommonKVOptions Common{};
  uint64_t Cas = 0;
  memd::DurabilityLevel DurabilityLevel{};
  base::Duration DurabilityLevelTimeout{};
  bool PreserveExpiry = false;
};

// Initial of all ones: do not create a missing document (then Expiry must be 0).
struct CounterOptions {
  memd::Bytes Key{};
  uint64_t Delta = 0;
  uint64_t Initial = 0;
  uint32_t Expiry = 0;
  CommonKVOptions Common{};
  uint64_t Cas = 0;
  memd::DurabilityLevel DurabilityLevel{};
  base::Duration DurabilityLevelTimeout{};
  bool PreserveExpiry = false;
};

// The longest Extra of SetMeta and DeleteMeta: with the 30 fixed bytes it fills the 255 bytes
// that the header's extras length can tell.
inline constexpr std::size_t kMaxWithMetaExtra = 255 - 30;

// SetMeta and DeleteMeta: Options and Extra are the server's and pass through unchanged.
struct SetMetaOptions {
  memd::Bytes Key{};
  memd::Bytes Value{};
  memd::Bytes Extra{};  // at most kMaxWithMetaExtra bytes, else refused at the call
  uint8_t Datatype = 0;
  uint32_t Options = 0;
  uint32_t Flags = 0;
  uint32_t Expiry = 0;
  uint64_t Cas = 0;
  uint64_t RevNo = 0;
  CommonKVOptions Common{};
};
struct DeleteMetaOptions : SetMetaOptions {};

struct MutationResult {
  uint64_t Cas = 0;
  quillon::MutationToken MutationToken{};
  ResultInternal Internal{};
};
struct StoreResult : MutationResult {};
struct UnlockResult : MutationResult {};
struct AdjoinResult : MutationResult {};
struct CounterResult {
  uint64_t Value = 0;  // the counter after the operation
  uint64_t Cas = 0;
  quillon::MutationToken MutationToken{};
  ResultInternal Internal{};
};
struct DeleteResult : MutationResult {};
struct SetMetaResult : MutationResult {};
struct DeleteMetaResult : MutationResult {};

// Called with a result and no error, or with no result and an error.
template <class R>
using crudCallback = std::function<void(const R* result, const base::Error& err)>;
using GetCallback = crudCallback<GetResult>;
using GetAndTouchCallback = crudCallback<GetAndTouchResult>;
using GetAndLockCallback = crudCallback<GetAndLockResult>;
using GetReplicaCallback = crudCallback<GetReplicaResult>;
using TouchCallback = crudCallback<TouchResult>;
using UnlockCallback = crudCallback<UnlockResult>;
using GetRandomCallback = crudCallback<GetRandomResult>;
using AdjoinCallback = crudCallback<AdjoinResult>;
using CounterCallback = crudCallback<CounterResult>;
using GetMetaCallback = crudCallback<GetMetaResult>;
using StoreCallback = crudCallback<StoreResult>;
using DeleteCallback = crudCallback<DeleteResult>;
using SetMetaCallback = crudCallback<SetMetaResult>;
using DeleteMetaCallback = crudCallback<DeleteMetaResult>;

using OpResult = base::Result<std::shared_ptr<PendingOp>>;

// The sub-document operations' callbacks (crud_subdoc.h has the records).
using LookupInCallback = crudCallback<LookupInResult>;
using MutateInCallback = crudCallback<MutateInResult>;
// The range-scan handle, or none and the error (crud_rangescan.h has the records).
using RangeScanCreateCallback =
    std::function<void(std::shared_ptr<const RangeScanCreateResult> result, const base::Error& err)>;

// What only the sub-document and range-scan operations need; each may be left out, and an
// operation that needs a missing one reports "feature is not available".
struct crudProviders {
  const errMapComponent* errMapManager = nullptr;  // none: an empty map for the agent's bucket ""
  const clientProvider* clients = nullptr;
  bool disableDecompression = false;
  configSnapshotProvider* snapshots = nullptr;
};

class crudComponent {
 public:
  // cidMgr and tracer must outlive the component; featureVerifier may be null (nothing known);
  // the providers must outlive it too.
  crudComponent(crudDispatcher* cidMgr, std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                const tracerComponent* tracer, const bucketCapabilityVerifier* featureVerifier,
                crudProviders providers = {});

  OpResult Get(GetOptions opts, GetCallback cb) const;
  OpResult GetAndTouch(GetAndTouchOptions opts, GetAndTouchCallback cb) const;
  OpResult GetAndLock(GetAndLockOptions opts, GetAndLockCallback cb) const;
  OpResult GetOneReplica(GetOneReplicaOptions opts, GetReplicaCallback cb) const;
  OpResult Touch(TouchOptions opts, TouchCallback cb) const;
  OpResult Unlock(UnlockOptions opts, UnlockCallback cb) const;
  OpResult GetRandom(GetRandomOptions opts, GetRandomCallback cb) const;
  OpResult GetMeta(GetMetaOptions opts, GetMetaCallback cb) const;

  OpResult Set(SetOptions opts, StoreCallback cb) const;
  OpResult Add(AddOptions opts, StoreCallback cb) const;
  OpResult Replace(ReplaceOptions opts, StoreCallback cb) const;
  OpResult Delete(DeleteOptions opts, DeleteCallback cb) const;
  OpResult Append(AdjoinOptions opts, AdjoinCallback cb) const;
  OpResult Prepend(AdjoinOptions opts, AdjoinCallback cb) const;
  OpResult Increment(CounterOptions opts, CounterCallback cb) const;
  OpResult Decrement(CounterOptions opts, CounterCallback cb) const;
  OpResult SetMeta(SetMetaOptions opts, SetMetaCallback cb) const;
  OpResult DeleteMeta(DeleteMetaOptions opts, DeleteMetaCallback cb) const;

  // Sub-document operations (crud_subdoc.cc).
  OpResult LookupIn(LookupInOptions opts, LookupInCallback cb) const;
  OpResult MutateIn(MutateInOptions opts, MutateInCallback cb) const;
  // The lookup of every copy (or of those in serverGroup, when not empty); the first that
  // succeeds answers.
  OpResult LookupInAnyReplica(std::string serverGroup, LookupInOptions opts, LookupInCallback cb) const;

  // A range scan of the vBucket (crud_rangescan.cc); the handle continues and cancels it.
  OpResult RangeScanCreate(uint16_t vbID, RangeScanCreateOptions opts, RangeScanCreateCallback cb) const;

 private:
  friend class rangeScanCreateResult;

  OpResult adjoin(std::string_view name, memd::CmdCode command, AdjoinOptions opts, AdjoinCallback cb) const;
  OpResult counter(std::string_view name, memd::CmdCode command, CounterOptions opts, CounterCallback cb) const;

  crudDispatcher* cidMgr_;
  std::shared_ptr<const RetryStrategy> defaultRetryStrategy_;
  const tracerComponent* tracer_;
  const bucketCapabilityVerifier* featureVerifier_;
  crudProviders providers_;
};

}  // namespace quillon
