// How the core key-value provider reaches the core client: the bucket agent's 22 key-value
// operations as an interface (so the provider's tests run over a fake agent), the read-only view
// of the cluster map it takes from a configuration snapshot, and the snapshot source over an
// agent.
//
// Every operation has the core client's contract: a returned error means nothing was sent and the
// callback never runs; otherwise the callback runs exactly once, on a core-client thread, with a
// result or an error. A snapshot delivered to a WaitForConfigSnapshot callback stays valid for as
// long as it is held, whatever the cluster map does meanwhile.
//
// Ownership: bucketAgentKvProvider shares the bucket agent, which keeps its group and agent alive.
// Thread safety: every operation may be called from any thread at once, as the agent's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillon/agent/agent.h"

namespace plover {

class coreBucketAgent;  // providers_core.h

// The cluster map as the SDK reads it (quillon::ConfigSnapshot's operations of the same names).
class coreConfigSnapshot {
 public:
  virtual ~coreConfigSnapshot() = default;
  virtual base::Result<std::map<std::string, std::vector<int>>> KeyToServersByServerGroup(
      std::string_view key) const = 0;
  virtual base::Result<int> NumReplicas() const = 0;
  virtual int NumServers() const = 0;
  virtual base::Result<int> NumVbuckets() const = 0;
  virtual int64_t RevID() const = 0;
  virtual base::Result<std::vector<uint16_t>> VbucketsOnServer(int index) const = 0;
};

// A snapshot, or none and the error.
using coreConfigSnapshotCallback =
    std::function<void(std::shared_ptr<const coreConfigSnapshot> snapshot, const base::Error& err)>;

class kvProviderCoreProvider {
 public:
  using clock = std::chrono::steady_clock;

  virtual ~kvProviderCoreProvider() = default;
  virtual quillon::OpResult Add(quillon::AddOptions opts, quillon::StoreCallback cb) = 0;
  virtual quillon::OpResult Append(quillon::AdjoinOptions opts, quillon::AdjoinCallback cb) = 0;
  virtual quillon::OpResult Decrement(quillon::CounterOptions opts, quillon::CounterCallback cb) = 0;
  virtual quillon::OpResult Delete(quillon::DeleteOptions opts, quillon::DeleteCallback cb) = 0;
  virtual quillon::OpResult Get(quillon::GetOptions opts, quillon::GetCallback cb) = 0;
  virtual quillon::OpResult GetAndLock(quillon::GetAndLockOptions opts, quillon::GetAndLockCallback cb) = 0;
  virtual quillon::OpResult GetAndTouch(quillon::GetAndTouchOptions opts, quillon::GetAndTouchCallback cb) = 0;
  virtual quillon::OpResult GetCollectionID(const std::string& scopeName, const std::string& collectionName,
                                            quillon::GetCollectionIDOptions opts,
                                            quillon::GetCollectionIDCallback cb) = 0;
  virtual quillon::OpResult GetMeta(quillon::GetMetaOptions opts, quillon::GetMetaCallback cb) = 0;
  virtual quillon::OpResult GetOneReplica(quillon::GetOneReplicaOptions opts, quillon::GetReplicaCallback cb) = 0;
  virtual quillon::OpResult Increment(quillon::CounterOptions opts, quillon::CounterCallback cb) = 0;
  virtual quillon::OpResult LookupIn(quillon::LookupInOptions opts, quillon::LookupInCallback cb) = 0;
  virtual quillon::OpResult MutateIn(quillon::MutateInOptions opts, quillon::MutateInCallback cb) = 0;
  virtual quillon::OpResult Observe(quillon::ObserveOptions opts, quillon::ObserveCallback cb) = 0;
  virtual quillon::OpResult ObserveVb(quillon::ObserveVbOptions opts, quillon::ObserveVbCallback cb) = 0;
  virtual quillon::OpResult Prepend(quillon::AdjoinOptions opts, quillon::AdjoinCallback cb) = 0;
  virtual quillon::OpResult RangeScanCreate(uint16_t vbID, quillon::RangeScanCreateOptions opts,
                                            quillon::RangeScanCreateCallback cb) = 0;
  virtual quillon::OpResult Replace(quillon::ReplaceOptions opts, quillon::StoreCallback cb) = 0;
  virtual quillon::OpResult Set(quillon::SetOptions opts, quillon::StoreCallback cb) = 0;
  virtual quillon::OpResult Touch(quillon::TouchOptions opts, quillon::TouchCallback cb) = 0;
  virtual quillon::OpResult Unlock(quillon::UnlockOptions opts, quillon::UnlockCallback cb) = 0;
  // Answers once the agent has a cluster map, or fails at the deadline.
  virtual quillon::OpResult WaitForConfigSnapshot(clock::time_point deadline,
                                                  quillon::WaitForConfigSnapshotOptions opts,
                                                  coreConfigSnapshotCallback cb) = 0;
};

// The bucket's core agent. Without one (a bucket agent of the connection manager's tests) every
// operation fails at once with ErrFeatureNotAvailable.
class bucketAgentKvProvider final : public kvProviderCoreProvider {
 public:
  explicit bucketAgentKvProvider(std::shared_ptr<coreBucketAgent> bucket);
  const std::shared_ptr<coreBucketAgent>& bucket() const { return bucket_; }

  quillon::OpResult Add(quillon::AddOptions opts, quillon::StoreCallback cb) override;
  quillon::OpResult Append(quillon::AdjoinOptions opts, quillon::AdjoinCallback cb) override;
  quillon::OpResult Decrement(quillon::CounterOptions opts, quillon::CounterCallback cb) override;
  quillon::OpResult Delete(quillon::DeleteOptions opts, quillon::DeleteCallback cb) override;
  quillon::OpResult Get(quillon::GetOptions opts, quillon::GetCallback cb) override;
  quillon::OpResult GetAndLock(quillon::GetAndLockOptions opts, quillon::GetAndLockCallback cb) override;
  quillon::OpResult GetAndTouch(quillon::GetAndTouchOptions opts, quillon::GetAndTouchCallback cb) override;
  quillon::OpResult GetCollectionID(const std::string& scopeName, const std::string& collectionName,
                                    quillon::GetCollectionIDOptions opts, quillon::GetCollectionIDCallback cb) override;
  quillon::OpResult GetMeta(quillon::GetMetaOptions opts, quillon::GetMetaCallback cb) override;
  quillon::OpResult GetOneReplica(quillon::GetOneReplicaOptions opts, quillon::GetReplicaCallback cb) override;
  quillon::OpResult Increment(quillon::CounterOptions opts, quillon::CounterCallback cb) override;
  quillon::OpResult LookupIn(quillon::LookupInOptions opts, quillon::LookupInCallback cb) override;
  quillon::OpResult MutateIn(quillon::MutateInOptions opts, quillon::MutateInCallback cb) override;
  quillon::OpResult Observe(quillon::ObserveOptions opts, quillon::ObserveCallback cb) override;
  quillon::OpResult ObserveVb(quillon::ObserveVbOptions opts, quillon::ObserveVbCallback cb) override;
  quillon::OpResult Prepend(quillon::AdjoinOptions opts, quillon::AdjoinCallback cb) override;
  quillon::OpResult RangeScanCreate(uint16_t vbID, quillon::RangeScanCreateOptions opts,
                                    quillon::RangeScanCreateCallback cb) override;
  quillon::OpResult Replace(quillon::ReplaceOptions opts, quillon::StoreCallback cb) override;
  quillon::OpResult Set(quillon::SetOptions opts, quillon::StoreCallback cb) override;
  quillon::OpResult Touch(quillon::TouchOptions opts, quillon::TouchCallback cb) override;
  quillon::OpResult Unlock(quillon::UnlockOptions opts, quillon::UnlockCallback cb) override;
  quillon::OpResult WaitForConfigSnapshot(clock::time_point deadline, quillon::WaitForConfigSnapshotOptions opts,
                                          coreConfigSnapshotCallback cb) override;

 private:
  std::shared_ptr<coreBucketAgent> bucket_;
};

class kvProviderConfigSnapshotProvider {
 public:
  virtual ~kvProviderConfigSnapshotProvider() = default;
  // A snapshot once the agent has a cluster map; the agent's error at the deadline, or the
  // cancellation the core client reports when ctx ends first.
  virtual base::Result<std::shared_ptr<const coreConfigSnapshot>> WaitForConfigSnapshot(
      const base::Context& ctx, kvProviderCoreProvider::clock::time_point deadline) = 0;
};

// Waits through asyncOpManager, so the agent's callback has run when it returns.
class stdCoreConfigSnapshotProvider final : public kvProviderConfigSnapshotProvider {
 public:
  explicit stdCoreConfigSnapshotProvider(std::shared_ptr<kvProviderCoreProvider> agent) : agent_(std::move(agent)) {}
  const std::shared_ptr<kvProviderCoreProvider>& agent() const { return agent_; }

  base::Result<std::shared_ptr<const coreConfigSnapshot>> WaitForConfigSnapshot(
      const base::Context& ctx, kvProviderCoreProvider::clock::time_point deadline) override;

 private:
  std::shared_ptr<kvProviderCoreProvider> agent_;
};

}  // namespace plover
