// The key-value operation frame: the option records and enumerations of the key-value
// operations, the kvProvider interface that both providers implement, and the handle types that
// Collection (bucket.h) gives out.
//
// Every options pointer may be null: an all-zero record, whose zero fields take the handle's
// defaults. A provider gets the options record after that replacement, never null.
// Thread safety: plain values; a provider belongs to the operation that got it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/kv_specs.h"
#include "plover/levels.h"
#include "plover/results.h"
#include "plover/tracing.h"
#include "plover/transcoding.h"

namespace plover {

// A declaration is enough because this header uses Collection only by reference. Code that reads
// its members has to include bucket.h as well.
struct Collection;
// Held only through shared_ptr here, which accepts an incomplete type.
class RetryStrategy;
class ScanType;  // with range scans
struct ScanOptions;
// Appears only inside a shared_ptr, so Scan can be declared without the full definition.
class ScanResult;

// 0 behaves as none: any copy may answer.
enum ReadPreference : uint8_t {
  // The enumerators start at 1, so a value-initialised ReadPreference{}, as in replicaOptions,
  // holds 0 and equals neither of them. A switch over this type has to handle 0 as well.
  ReadPreferenceNone = 1,
  ReadPreferenceSelectedServerGroup = 2,
};

// Replace is the zero value, so an all-zero MutateInOptions asks for it; renumbering would change
// what callers without options get.
enum StoreSemantics : uint8_t {
  StoreSemanticsReplace = 0,
  StoreSemanticsUpsert = 1,
  StoreSemanticsInsert = 2,
};

using SubdocDocFlag = quillon::memd::SubdocDocFlag;

// Carried as Internal by the whole-document, binary and counter option records; the sub-document
// records use kvSubdocInternal instead.
struct kvInternal {
  std::string User;  // empty: no impersonation
};
// The sub-document counterpart of kvInternal: the same User, plus document flags that start out as
// none.
struct kvSubdocInternal {
  SubdocDocFlag DocFlags = quillon::memd::SubdocDocFlagNone;
  std::string User;
};

using TranscoderRef = std::shared_ptr<const Transcoder>;
using RetryStrategyRef = std::shared_ptr<RetryStrategy>;
using SpanRef = std::shared_ptr<RequestSpan>;

// Has neither Cas nor PreserveExpiry, unlike ReplaceOptions. The field defaults must stay at zero
// or null, because runKv builds the record for absent options from them.
struct InsertOptions {
  base::Duration Expiry{};
  unsigned PersistTo = 0;
  unsigned ReplicateTo = 0;
  // The type is written with plover:: because the member has the same name and hides it inside the
  // struct. The later records and ReadPreference do this for the same reason.
  plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  TranscoderRef Transcoder;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  base::Context Context;
  kvInternal Internal;
};

// The fields of InsertOptions plus PreserveExpiry. Collection::Upsert hands them all to the
// provider as they are.
struct UpsertOptions {
  base::Duration Expiry{};
  unsigned PersistTo = 0;
  unsigned ReplicateTo = 0;
  plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  TranscoderRef Transcoder;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  bool PreserveExpiry = false;
  base::Context Context;
  kvInternal Internal;
};

// The fields of UpsertOptions plus Cas. One pair is restricted: Collection::Replace refuses a
// positive Expiry together with PreserveExpiry.
struct ReplaceOptions {
  // Zero counts as not set in the check against PreserveExpiry.
  base::Duration Expiry{};
  uint64_t Cas = 0;
  unsigned PersistTo = 0;
  unsigned ReplicateTo = 0;
  plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  TranscoderRef Transcoder;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  bool PreserveExpiry = false;
  base::Context Context;
  kvInternal Internal;
};

// Collection::Get does not interpret WithExpiry or Project; a default record has the first false
// and the second empty.
struct GetOptions {
  bool WithExpiry = false;
  std::vector<std::string> Project;
  TranscoderRef Transcoder;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  base::Context Context;
  kvInternal Internal;
};

// Shared fields for operations that need nothing more. The derived structs are empty but distinct
// types, so an ExistsOptions pointer cannot be passed where TouchOptions is expected. Designated
// initialisers cannot reach base members, so callers set the fields after constructing the record.
struct plainOptions {
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  base::Context Context;
  kvInternal Internal;
};
struct ExistsOptions : plainOptions {};
// The cas to unlock with is an argument of Unlock, not a field here.
struct UnlockOptions : plainOptions {};
// The new expiry is an argument of Touch, so this record only controls how the request is made.
struct TouchOptions : plainOptions {};

// Shared by the two whole-document replica reads. It adds a Transcoder and a read preference to
// the fields of plainOptions.
struct replicaOptions {
  TranscoderRef Transcoder;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  // Starts as 0, which is not a named enumerator and behaves as no preference.
  plover::ReadPreference ReadPreference{};
  base::Context Context;
  kvInternal Internal;
};
struct GetAllReplicaOptions : replicaOptions {};
struct GetAnyReplicaOptions : replicaOptions {};

// Carries the cas and durability fields of a mutation but no Transcoder or Expiry, since a removal
// has no value to encode or keep.
struct RemoveOptions {
  uint64_t Cas = 0;
  unsigned PersistTo = 0;
  unsigned ReplicateTo = 0;
  plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  base::Context Context;
  kvInternal Internal;
};

// For the reads that also change the document's state. The expiry or lock time comes as a call
// argument, so neither is found here.
struct readOptions {
  TranscoderRef Transcoder;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  base::Context Context;
  kvInternal Internal;
};
struct GetAndTouchOptions : readOptions {};
struct GetAndLockOptions : readOptions {};

// Has no Transcoder, because Append and Prepend take raw bytes. Cas is handed to the provider,
// unlike the one in counterOptions, which has to stay zero.
struct binaryOptions {
  base::Duration Timeout{};
  plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  unsigned PersistTo = 0;
  unsigned ReplicateTo = 0;
  uint64_t Cas = 0;
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  base::Context Context;
  kvInternal Internal;
};
struct AppendOptions : binaryOptions {};
struct PrependOptions : binaryOptions {};

// Shared by Increment and Decrement, so a field added here reaches both operations.
struct counterOptions {
  base::Duration Timeout{};
  base::Duration Expiry{};
  // Signed, while Delta is not, so a negative value can be expressed here and reaches the provider
  // as given.
  int64_t Initial = 0;
  // Unsigned, so the direction comes from the method called and not from a sign: a Delta of 5 is
  // passed as 5 to both Increment and Decrement. The default is 0, not 1.
  uint64_t Delta = 0;
  plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  unsigned PersistTo = 0;
  unsigned ReplicateTo = 0;
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  // Must be zero. BinaryCollection answers any other value with an invalid-argument error before
  // the provider's operation is called.
  uint64_t Cas = 0;
  base::Context Context;
  kvInternal Internal;
};
struct IncrementOptions : counterOptions {};
struct DecrementOptions : counterOptions {};

// Has no Transcoder and no read preference; its Internal is the sub-document form with document
// flags.
struct LookupInOptions {
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  base::Context Context;
  kvSubdocInternal Internal;
};

// LookupInOptions plus a read preference, shared by the any-replica and all-replicas lookups
// through two distinct empty types.
struct lookupInReplicaOptions {
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  plover::ReadPreference ReadPreference{};
  base::Context Context;
  kvSubdocInternal Internal;
};
struct LookupInAnyReplicaOptions : lookupInReplicaOptions {};
struct LookupInAllReplicaOptions : lookupInReplicaOptions {};

// The only record that combines mutation fields with the sub-document Internal.
// Collection::MutateIn passes every field on without checking it.
struct MutateInOptions {
  base::Duration Expiry{};
  uint64_t Cas = 0;
  unsigned PersistTo = 0;
  unsigned ReplicateTo = 0;
  plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  // Defaults to the zero enumerator, so leaving it alone asks for replace semantics.
  StoreSemantics StoreSemantic = StoreSemanticsReplace;
  base::Duration Timeout{};
  RetryStrategyRef RetryStrategy;
  SpanRef ParentSpan;
  bool PreserveExpiry = false;
  base::Context Context;
  kvSubdocInternal Internal;
};

// The 22 key-value operations, in the order of the type record. Every operation gets the handle
// first and its options after an absent record was replaced.
class kvProvider {
 public:
  // Virtual because providers are held and destroyed through shared_ptr and pointers of this base
  // type.
  virtual ~kvProvider() = default;
  using Key = std::string;
  // The references, options included, are good only until the call returns: an absent record is
  // replaced by one on runKv's stack. An implementation that goes on working afterwards has to
  // copy what it needs.
  virtual base::Result<MutationResult> Append(const Collection& c, const Key& id, const std::vector<uint8_t>& val,
                                              const AppendOptions& opts) = 0;
  // Calls that come through BinaryCollection arrive with Cas equal to zero. A direct call on the
  // provider skips that check, and the same holds for Increment.
  virtual base::Result<CounterResult> Decrement(const Collection& c, const Key& id, const DecrementOptions& opts) = 0;
  virtual base::Result<ExistsResult> Exists(const Collection& c, const Key& id, const ExistsOptions& opts) = 0;
  virtual base::Result<GetResult> Get(const Collection& c, const Key& id, const GetOptions& opts) = 0;
  virtual base::Result<GetAllReplicasResult> GetAllReplicas(const Collection& c, const Key& id,
                                                            const GetAllReplicaOptions& opts) = 0;
  // lockTime arrives exactly as the caller gave it, so an implementation has to cope with zero and
  // with large values.
  virtual base::Result<GetResult> GetAndLock(const Collection& c, const Key& id, base::Duration lockTime,
                                             const GetAndLockOptions& opts) = 0;
  virtual base::Result<GetResult> GetAndTouch(const Collection& c, const Key& id, base::Duration expiry,
                                              const GetAndTouchOptions& opts) = 0;
  virtual base::Result<GetReplicaResult> GetAnyReplica(const Collection& c, const Key& id,
                                                       const GetAnyReplicaOptions& opts) = 0;
  virtual base::Result<CounterResult> Increment(const Collection& c, const Key& id, const IncrementOptions& opts) = 0;
  virtual base::Result<MutationResult> Insert(const Collection& c, const Key& id, const Value& val,
                                              const InsertOptions& opts) = 0;
  // The specs come in the caller's order, and the list may be empty, as Collection does not check
  // it.
  virtual base::Result<LookupInResult> LookupIn(const Collection& c, const Key& id,
                                                const std::vector<LookupInSpec>& ops,
                                                const LookupInOptions& opts) = 0;
  virtual base::Result<LookupInAllReplicasResult> LookupInAllReplicas(const Collection& c, const Key& id,
                                                                      const std::vector<LookupInSpec>& ops,
                                                                      const LookupInAllReplicaOptions& opts) = 0;
  virtual base::Result<LookupInReplicaResult> LookupInAnyReplica(const Collection& c, const Key& id,
                                                                 const std::vector<LookupInSpec>& ops,
                                                                 const LookupInAnyReplicaOptions& opts) = 0;
  virtual base::Result<MutateInResult> MutateIn(const Collection& c, const Key& id,
                                                const std::vector<MutateInSpec>& ops,
                                                const MutateInOptions& opts) = 0;
  virtual base::Result<MutationResult> Prepend(const Collection& c, const Key& id, const std::vector<uint8_t>& val,
                                               const PrependOptions& opts) = 0;
  virtual base::Result<MutationResult> Remove(const Collection& c, const Key& id, const RemoveOptions& opts) = 0;
  // Through Collection, a positive Expiry never arrives together with PreserveExpiry; a direct
  // caller has to keep that rule itself.
  virtual base::Result<MutationResult> Replace(const Collection& c, const Key& id, const Value& val,
                                               const ReplaceOptions& opts) = 0;
  // The result is shared because ScanResult is only declared here, and a Result holding it by
  // value would need the full type.
  virtual base::Result<std::shared_ptr<ScanResult>> Scan(const Collection& c, const ScanType& scanType,
                                                         const ScanOptions& opts) = 0;
  // Returns a span and not a Result, so an implementation has no way to report a failure from
  // here.
  virtual std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c, std::string_view operationName,
                                                      const std::shared_ptr<RequestSpan>& parent, bool noAttributes) = 0;
  virtual base::Result<MutationResult> Touch(const Collection& c, const Key& id, base::Duration expiry,
                                             const TouchOptions& opts) = 0;
  // Returns the error itself, which is why Collection::Unlock uses the error-only runner.
  virtual base::Error Unlock(const Collection& c, const Key& id, uint64_t cas, const UnlockOptions& opts) = 0;
  virtual base::Result<MutationResult> Upsert(const Collection& c, const Key& id, const Value& val,
                                              const UpsertOptions& opts) = 0;
};

// The span of a key-value operation: with noAttributes a bare span without service (the
// operation managers' "request_encoding"); otherwise service "kv" and then "db.operation",
// "db.name", "db.orvelle.collection" and "db.orvelle.scope", in that order.
std::shared_ptr<RequestSpan> startKvOpTrace(const Collection& c, std::string_view operationName,
                                            const std::shared_ptr<RequestSpan>& parent, const tracerWrapper& tracer,
                                            bool noAttributes);

// The base of both providers and of tests' fakes: an operation a provider does not offer (the
// gRPC provider's replica sub-document lookups and scans) fails with ErrFeatureNotAvailable and
// sends nothing; StartKvOpTrace opens spans on the provider's tracer.
class kvProviderPending : public kvProvider {
 public:
  // Every pure virtual is overridden, so the class can be instantiated, and a derived type
  // implements only what it supports. A fake that overrides just Get still compiles, and its other
  // operations, spans aside, fail with the same error. The override keyword turns any drift from
  // the interface's signatures into a compile error.
  base::Result<MutationResult> Append(const Collection&, const Key&, const std::vector<uint8_t>&,
                                      const AppendOptions&) override;
  base::Result<CounterResult> Decrement(const Collection&, const Key&, const DecrementOptions&) override;
  base::Result<ExistsResult> Exists(const Collection&, const Key&, const ExistsOptions&) override;
  base::Result<GetResult> Get(const Collection&, const Key&, const GetOptions&) override;
  base::Result<GetAllReplicasResult> GetAllReplicas(const Collection&, const Key&, const GetAllReplicaOptions&) override;
  base::Result<GetResult> GetAndLock(const Collection&, const Key&, base::Duration, const GetAndLockOptions&) override;
  base::Result<GetResult> GetAndTouch(const Collection&, const Key&, base::Duration,
                                      const GetAndTouchOptions&) override;
  base::Result<GetReplicaResult> GetAnyReplica(const Collection&, const Key&, const GetAnyReplicaOptions&) override;
  base::Result<CounterResult> Increment(const Collection&, const Key&, const IncrementOptions&) override;
  base::Result<MutationResult> Insert(const Collection&, const Key&, const Value&, const InsertOptions&) override;
  base::Result<LookupInResult> LookupIn(const Collection&, const Key&, const std::vector<LookupInSpec>&,
                                        const LookupInOptions&) override;
  base::Result<LookupInAllReplicasResult> LookupInAllReplicas(const Collection&, const Key&,
                                                              const std::vector<LookupInSpec>&,
                                                              const LookupInAllReplicaOptions&) override;
  base::Result<LookupInReplicaResult> LookupInAnyReplica(const Collection&, const Key&,
                                                         const std::vector<LookupInSpec>&,
                                                         const LookupInAnyReplicaOptions&) override;
  base::Result<MutateInResult> MutateIn(const Collection&, const Key&, const std::vector<MutateInSpec>&,
                                        const MutateInOptions&) override;
  base::Result<MutationResult> Prepend(const Collection&, const Key&, const std::vector<uint8_t>&,
                                       const PrependOptions&) override;
  base::Result<MutationResult> Remove(const Collection&, const Key&, const RemoveOptions&) override;
  base::Result<MutationResult> Replace(const Collection&, const Key&, const Value&, const ReplaceOptions&) override;
  base::Result<std::shared_ptr<ScanResult>> Scan(const Collection&, const ScanType&, const ScanOptions&) override;
  // The one override that does real work instead of refusing. It passes its arguments and the
  // tracer to the free startKvOpTrace, so derived providers get the same span attributes.
  std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c, std::string_view operationName,
                                              const std::shared_ptr<RequestSpan>& parent, bool noAttributes) override;
  base::Result<MutationResult> Touch(const Collection&, const Key&, base::Duration, const TouchOptions&) override;
  // Refuses like the others, but as a plain error rather than a failed Result.
  base::Error Unlock(const Collection&, const Key&, uint64_t, const UnlockOptions&) override;
  base::Result<MutationResult> Upsert(const Collection&, const Key&, const Value&, const UpsertOptions&) override;

  // Starts out null, and StartKvOpTrace dereferences it without a check, so a derived provider
  // assigns it before opening a span. The refusing operations do not touch it, so a fake that
  // opens no spans may leave it unset.
  std::shared_ptr<tracerWrapper> tracer;
};

}  // namespace plover
