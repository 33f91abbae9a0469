// kvProviderCore: the key-value provider of a collection reached through the core client. Each
// document operation is one asynchronous request to the bucket's agent; the caller blocks on the
// operation's kvOpManagerCore until the request's callback has run, and gets the SDK's result
// record. LookupIn, MutateIn and the replica lookups are in kvprovider_coresubdoc.cc; the replica
// reads fan out without blocking (kvprovider_core_replicas.h). Scans are in collection_rangescan.cc;
// bulk operations have their own provider (kvBulkProviderCore).
//
// Also here: the collection-id lookup of the range scans and the observe-based durability wait
// that the core manager's Wait runs after a write with PersistTo or ReplicateTo.
//
// Ownership: the provider shares the agent, the snapshot source and the tracer; it keeps no other
// state and has nothing to close. Thread safety: any number of operations may run at once from
// any threads; the provider takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/collection.h"
#include "plover/kvprovider_core_provider.h"
#include "plover/mutation_state.h"
#include "plover/tracing.h"

namespace plover {

// A write that happened but whose observe-based durability failed travels as the durability
// error (its text and chain unchanged) carrying the write's result; resultOfUndurableWrite gives
// that result back.
template <class R>
struct writtenNotDurable {
  R Result;
};
template <class R>
const R* resultOfUndurableWrite(const base::Error& err) {
  const auto* w = base::As<writtenNotDurable<R>>(err);
  return w ? &w->Result : nullptr;
}

class kvProviderCore final : public kvProviderPending {
 public:
  using clock = std::chrono::steady_clock;

  base::Result<MutationResult> Insert(const Collection& c, const Key& id, const Value& val,
                                      const InsertOptions& opts) override;
  base::Result<MutationResult> Upsert(const Collection& c, const Key& id, const Value& val,
                                      const UpsertOptions& opts) override;
  base::Result<MutationResult> Replace(const Collection& c, const Key& id, const Value& val,
                                       const ReplaceOptions& opts) override;
  // A projection or WithExpiry is the projected read: one lookup under the "get" span, rebuilt
  // into a document.
  base::Result<GetResult> Get(const Collection& c, const Key& id, const GetOptions& opts) override;
  // One read per copy (or per copy in preferredServerGroup), each the core client's asynchronous
  // call reporting into the stream; a closer on base's timer thread and the caller's context ends
  // the stream at the deadline. Returns once the reads have started.
  base::Result<GetAllReplicasResult> GetAllReplicas(const Collection& c, const Key& id,
                                                    const GetAllReplicaOptions& opts) override;
  // The first copy to answer; the others are cancelled and have finished when it returns.
  base::Result<GetReplicaResult> GetAnyReplica(const Collection& c, const Key& id,
                                               const GetAnyReplicaOptions& opts) override;
  base::Result<GetResult> GetAndTouch(const Collection& c, const Key& id, base::Duration expiry,
                                      const GetAndTouchOptions& opts) override;
  base::Result<GetResult> GetAndLock(const Collection& c, const Key& id, base::Duration lockTime,
                                     const GetAndLockOptions& opts) override;
  base::Result<ExistsResult> Exists(const Collection& c, const Key& id, const ExistsOptions& opts) override;
  base::Result<MutationResult> Remove(const Collection& c, const Key& id, const RemoveOptions& opts) override;
  base::Error Unlock(const Collection& c, const Key& id, uint64_t cas, const UnlockOptions& opts) override;
  base::Result<MutationResult> Touch(const Collection& c, const Key& id, base::Duration expiry,
                                     const TouchOptions& opts) override;
  base::Result<MutationResult> Append(const Collection& c, const Key& id, const std::vector<uint8_t>& val,
                                      const AppendOptions& opts) override;
  base::Result<MutationResult> Prepend(const Collection& c, const Key& id, const std::vector<uint8_t>& val,
                                       const PrependOptions& opts) override;
  base::Result<CounterResult> Increment(const Collection& c, const Key& id, const IncrementOptions& opts) override;
  base::Result<CounterResult> Decrement(const Collection& c, const Key& id, const DecrementOptions& opts) override;
  // A per-path failure stays in its part; only the request's own failure fails the call.
  base::Result<LookupInResult> LookupIn(const Collection& c, const Key& id, const std::vector<LookupInSpec>& ops,
                                        const LookupInOptions& opts) override;
  base::Result<MutateInResult> MutateIn(const Collection& c, const Key& id, const std::vector<MutateInSpec>& ops,
                                        const MutateInOptions& opts) override;
  // As GetAllReplicas and GetAnyReplica, after the bucket's replica-read capability was asked
  // (ErrFeatureNotAvailable without it, nothing sent); the copies also run under the caller's
  // context.
  base::Result<LookupInAllReplicasResult> LookupInAllReplicas(const Collection& c, const Key& id,
                                                              const std::vector<LookupInSpec>& ops,
                                                              const LookupInAllReplicaOptions& opts) override;
  base::Result<LookupInReplicaResult> LookupInAnyReplica(const Collection& c, const Key& id,
                                                         const std::vector<LookupInSpec>& ops,
                                                         const LookupInAnyReplicaOptions& opts) override;

  // A range or sampling scan (collection_rangescan.h), prepared here and run by its
  // rangeScanOpManager; returns at the first item.
  base::Result<std::shared_ptr<ScanResult>> Scan(const Collection& c, const ScanType& scanType,
                                                 const ScanOptions& opts) override;

  // 0 for the default collection without asking anybody; else the cluster's id for the
  // collection's scope and name.
  base::Result<uint32_t> getCollectionID(const base::Context& ctx, const Collection& c,
                                         const std::shared_ptr<RequestSpan>& parentSpan, base::Duration timeout,
                                         const std::string& user);

  // Polls every copy of the token's vBucket until replicateTo copies hold the write and persistTo
  // have persisted it (the active copy counts towards both). ErrDurabilityImpossible before any
  // poll when the bucket has too few copies; ErrAmbiguousTimeout at the deadline;
  // ErrRequestCanceled when cancelCh fires. ctx reaches the polls only. Every poll has ended when
  // it returns.
  base::Error waitForDurability(const base::Context& ctx, const Collection& c,
                                const std::shared_ptr<RequestSpan>& parentSpan, const std::string& key,
                                unsigned replicateTo, const MutationToken& token, unsigned persistTo,
                                clock::time_point deadline, const base::Channel<std::monostate>& cancelCh,
                                const std::string& user);

  std::shared_ptr<kvProviderCoreProvider> agent;
  std::shared_ptr<kvProviderConfigSnapshotProvider> snapshotProvider;
  std::string preferredServerGroup;
  // Replaces a zero sampling seed; none: a random device.
  std::function<uint64_t()> scanSeedSource;
  // tracer: kvProviderPending's.

 private:
  base::Result<GetResult> getProjected(const Collection& c, const Key& id, const GetOptions& opts);
};

}  // namespace plover
