/*
 * Connects the key-value provider to the core client. Requests are forwarded to the bucket's
 * agent, which is looked up anew on each call, and a bucket without an agent yields an error in
 * place of a dispatched operation. Configuration snapshots are wrapped behind the
 * coreConfigSnapshot interface, and the snapshot provider at the end turns the callback-based wait
 * for one into a blocking call.
 */
#include "plover/kvprovider_core_provider.h"

#include <utility>

#include "plover/async_op.h"
#include "plover/errors.h"
#include "plover/providers_core.h"

namespace plover {
namespace {

// The core client's snapshot, which keeps its multiplexer state alive.
class configSnapshotView final : public coreConfigSnapshot {
 public:
  // Takes the snapshot over by value, so the view can be shared and kept after the callback that
  // delivered it has ended.
  explicit configSnapshotView(quillon::ConfigSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  base::Result<std::map<std::string, std::vector<int>>> KeyToServersByServerGroup(
      std::string_view key) const override {
    return snapshot_.KeyToServersByServerGroup(key);
  }
  base::Result<int> NumReplicas() const override { return snapshot_.NumReplicas(); }
  int NumServers() const override { return snapshot_.NumServers(); }
  base::Result<int> NumVbuckets() const override { return snapshot_.NumVbuckets(); }
  int64_t RevID() const override { return snapshot_.RevID(); }
  base::Result<std::vector<uint16_t>> VbucketsOnServer(int index) const override {
    return snapshot_.VbucketsOnServer(index);
  }

 private:
  quillon::ConfigSnapshot snapshot_;
};

// The error is returned as the dispatch result and the callback is dropped without being called.
// Callers must therefore check the result and not wait for a callback.
quillon::OpResult noAgent() {
  return std::unexpected(base::Wrap("the bucket has no core agent", ErrFeatureNotAvailable));
}

}  // namespace

// The bucket is kept and not its agent, as agent() may be null when asked.
bucketAgentKvProvider::bucketAgentKvProvider(std::shared_ptr<coreBucketAgent> bucket) : bucket_(std::move(bucket)) {}

// Defines one forwarding method: Name is both the method here and the agent's method, while Opts
// and Cb are type names within quillon. It fits only calls that take exactly an options struct and
// a callback.
#define TW_AGENT_CALL(Name, Opts, Cb)                                                       \
  quillon::OpResult bucketAgentKvProvider::Name(quillon::Opts opts, quillon::Cb cb) {       \
    quillon::Agent* a = bucket_->agent();                                                   \
    return a ? a->Name(std::move(opts), std::move(cb)) : noAgent();                        \
  }
// Related operations share types: Add, Replace and Set use StoreCallback, Append and Prepend the
// adjoin types, Increment and Decrement the counter types.
TW_AGENT_CALL(Add, AddOptions, StoreCallback)
TW_AGENT_CALL(Append, AdjoinOptions, AdjoinCallback)
TW_AGENT_CALL(Decrement, CounterOptions, CounterCallback)
TW_AGENT_CALL(Delete, DeleteOptions, DeleteCallback)
TW_AGENT_CALL(Get, GetOptions, GetCallback)
TW_AGENT_CALL(GetAndLock, GetAndLockOptions, GetAndLockCallback)
TW_AGENT_CALL(GetAndTouch, GetAndTouchOptions, GetAndTouchCallback)
TW_AGENT_CALL(GetMeta, GetMetaOptions, GetMetaCallback)
TW_AGENT_CALL(GetOneReplica, GetOneReplicaOptions, GetReplicaCallback)
TW_AGENT_CALL(Increment, CounterOptions, CounterCallback)
TW_AGENT_CALL(LookupIn, LookupInOptions, LookupInCallback)
TW_AGENT_CALL(MutateIn, MutateInOptions, MutateInCallback)
TW_AGENT_CALL(Observe, ObserveOptions, ObserveCallback)
TW_AGENT_CALL(ObserveVb, ObserveVbOptions, ObserveVbCallback)
TW_AGENT_CALL(Prepend, AdjoinOptions, AdjoinCallback)
TW_AGENT_CALL(Replace, ReplaceOptions, StoreCallback)
TW_AGENT_CALL(Set, SetOptions, StoreCallback)
TW_AGENT_CALL(Touch, TouchOptions, TouchCallback)
TW_AGENT_CALL(Unlock, UnlockOptions, UnlockCallback)
#undef TW_AGENT_CALL

quillon::OpResult bucketAgentKvProvider::GetCollectionID(const std::string& scopeName,
                                                         const std::string& collectionName,
                                                         quillon::GetCollectionIDOptions opts,
                                                         quillon::GetCollectionIDCallback cb) {
  // Written out because the scope and collection names come before the options, which the macro
  // has no place for.
  quillon::Agent* a = bucket_->agent();
  return a ? a->GetCollectionID(scopeName, collectionName, std::move(opts), std::move(cb)) : noAgent();
}

quillon::OpResult bucketAgentKvProvider::RangeScanCreate(uint16_t vbID, quillon::RangeScanCreateOptions opts,
                                                         quillon::RangeScanCreateCallback cb) {
  // Written out for the same reason, here because of the leading vbID.
  quillon::Agent* a = bucket_->agent();
  return a ? a->RangeScanCreate(vbID, std::move(opts), std::move(cb)) : noAgent();
}

quillon::OpResult bucketAgentKvProvider::WaitForConfigSnapshot(clock::time_point deadline,
                                                               quillon::WaitForConfigSnapshotOptions opts,
                                                               coreConfigSnapshotCallback cb) {
  quillon::Agent* a = bucket_->agent();
  // Tested first because, unlike the forwarders, this method wraps the callback before passing it
  // on.
  if (!a) return noAgent();
  return a->WaitForConfigSnapshot(
      deadline, opts,
      [cb = std::move(cb)](std::optional<quillon::kvMux::WaitForConfigSnapshotResult> result, base::Error err) {
        // A missing result without an error gets an error of its own, so cb receives either a
        // snapshot or a non-empty error and need not handle neither.
        if (err || !result) {
          cb(nullptr, err ? err : base::Error::New("no configuration snapshot"));
          return;
        }
        cb(std::make_shared<configSnapshotView>(std::move(result->Snapshot)), {});
      });
}

base::Result<std::shared_ptr<const coreConfigSnapshot>> stdCoreConfigSnapshotProvider::WaitForConfigSnapshot(
    const base::Context& ctx, kvProviderCoreProvider::clock::time_point deadline) {
  // The callback writes to op, snapshot and failed in this stack frame, so the function must not
  // return before op.Wait has.
  asyncOpManager op(ctx);
  std::shared_ptr<const coreConfigSnapshot> snapshot;
  base::Error failed;
  auto dispatched = agent_->WaitForConfigSnapshot(
      deadline, quillon::WaitForConfigSnapshotOptions{},
      [&](std::shared_ptr<const coreConfigSnapshot> s, const base::Error& err) {
        if (err) {
          // The outcome is stored before Reject or Resolve, since either may wake the waiting
          // thread, which then reads these variables.
          failed = err;
          op.Reject();
          return;
        }
        snapshot = std::move(s);
        op.Resolve();
      });
  // The dispatch result goes to Wait, so a request that never started is handled there too. An
  // error from Wait replaces the one the callback stored; if Wait reports none, the callback's
  // error still counts.
  if (base::Error err = op.Wait(dispatched)) failed = err;
  if (failed) return std::unexpected(failed);
  return snapshot;
}

}  // namespace plover
