/*
 * Adapts the core client's agent group and bucket agents to the two narrow interfaces of the
 * header, and runs the engine's transactions manager on top of them. createCoreAgentGroup builds
 * the group adapter; GetAgent on it hands out bucket adapters that share the group, so an agent
 * pointer cannot outlast its owner. transactionsProviderCore::Init must succeed before Internal's
 * views are used, because those go straight to the manager it creates. The engine then calls back
 * into the provider for agents and cleanup locations, through weak references that fail with
 * ErrShutdown once the provider is gone.
 */
#include "plover/providers_core.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/context.h"
#include "plover/cluster.h"
#include "plover/query_options.h"

#include "plover/errors.h"

namespace plover {
namespace {

// The real group; the configuration outlives it, as the core client requires.
class realAgentGroup final : public coreAgentGroup, public std::enable_shared_from_this<realAgentGroup> {
 public:
  realAgentGroup(std::shared_ptr<quillon::AgentGroupConfig> config, std::unique_ptr<quillon::AgentGroup> group)
      : config_(std::move(config)), group_(std::move(group)) {}

  base::Error OpenBucket(const std::string& bucketName) override { return group_->OpenBucket(bucketName); }
  // Defined below realBucketAgent, since building one needs the complete class.
  std::shared_ptr<coreBucketAgent> GetAgent(const std::string& bucketName) override;
  // Closes the group but keeps the object, so group_ stays non-null and later calls still reach
  // the core client, which answers them with its own errors.
  base::Error Close() override { return group_->Close(); }
  quillon::ClusterLabels ClusterLabels() override { return group_->Internal().ClusterLabels(); }
  quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability cap) override {
    return group_->Internal().SearchCapabilityStatus(cap);
  }
  quillon::OpResult SearchQuery(quillon::SearchQueryOptions opts, quillon::SearchQueryCallback cb) override {
    return group_->SearchQuery(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline deadline,
                                                                   quillon::WaitUntilReadyOptions opts,
                                                                   quillon::WaitUntilReadyCallback cb) override {
    return group_->WaitUntilReady(deadline, std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest req,
                                                                  quillon::DoHTTPRequestCallback cb) override {
    return group_->DoHTTPRequest(std::move(req), std::move(cb));
  }
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions& opts) override {
    return group_->Diagnostics(opts);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions opts, quillon::PingCallback cb) override {
    return group_->Ping(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> AnalyticsQuery(quillon::AnalyticsQueryOptions opts,
                                                                   quillon::AnalyticsQueryCallback cb) override {
    return group_->AnalyticsQuery(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> QERVAQuery(quillon::QERVAQueryOptions opts,
                                                               quillon::QERVAQueryCallback cb) override {
    return group_->QERVAQuery(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> PreparedQERVAQuery(quillon::QERVAQueryOptions opts,
                                                                       quillon::QERVAQueryCallback cb) override {
    return group_->PreparedQERVAQuery(std::move(opts), std::move(cb));
  }

 private:
  std::shared_ptr<quillon::AgentGroupConfig> config_;  // declared first: destroyed after the group
  std::unique_ptr<quillon::AgentGroup> group_;
};

// A bound agent stays bound until its group is destroyed, which the shared group prevents.
class realBucketAgent final : public coreBucketAgent {
 public:
  realBucketAgent(std::shared_ptr<realAgentGroup> group, quillon::Agent* agent)
      : group_(std::move(group)), agent_(agent) {}

  quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability cap) override {
    return agent_->Internal().BucketCapabilityStatus(cap);
  }
  // Waits on this bucket's agent alone; the method of the same name on the group adapter goes
  // through the group instead.
  base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline deadline,
                                                                   quillon::WaitUntilReadyOptions opts,
                                                                   quillon::WaitUntilReadyCallback cb) override {
    return agent_->WaitUntilReady(deadline, std::move(opts), std::move(cb));
  }
  // Lends the pointer without ownership: whoever keeps it must also keep this adapter or the group
  // alive.
  quillon::Agent* agent() override { return agent_; }
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest req,
                                                                  quillon::DoHTTPRequestCallback cb) override {
    return agent_->DoHTTPRequest(std::move(req), std::move(cb));
  }
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions& opts) override {
    return agent_->Diagnostics(opts);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions opts, quillon::PingCallback cb) override {
    return agent_->Ping(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> ViewQuery(quillon::ViewQueryOptions opts,
                                                              quillon::ViewQueryCallback cb) override {
    return agent_->ViewQuery(std::move(opts), std::move(cb));
  }

 private:
  std::shared_ptr<realAgentGroup> group_;
  quillon::Agent* agent_;  // never null
};

// Makes a new adapter on each call, so two calls for one bucket give different coreBucketAgent
// pointers; compare agent() to tell whether they stand for the same agent. shared_from_this
// requires the group to be held by a shared_ptr already, which createCoreAgentGroup ensures.
std::shared_ptr<coreBucketAgent> realAgentGroup::GetAgent(const std::string& bucketName) {
  quillon::Agent* agent = group_->GetAgent(bucketName);
  if (agent == nullptr) return nullptr;
  return std::make_shared<realBucketAgent>(shared_from_this(), agent);
}

}  // namespace

base::Result<std::shared_ptr<coreAgentGroup>> createCoreAgentGroup(std::shared_ptr<quillon::AgentGroupConfig> config) {
  // The group is created from a raw pointer to the configuration, so config may be moved into the
  // adapter only afterwards. On failure nothing else holds this reference, and it is dropped on
  // return.
  auto group = quillon::CreateAgentGroup(config.get());
  if (!group) return std::unexpected(std::move(group).error());
  return std::make_shared<realAgentGroup>(std::move(config), std::move(*group));
}

namespace {

// The view of the provider's engine manager.
class transactionsInternalCore final : public transactionsInternal {
 public:
  explicit transactionsInternalCore(std::shared_ptr<transactionsProviderCore> parent) : parent_(std::move(parent)) {}

  // Turns the engine's callback into a blocking call: the callback puts its list into the channel
  // and this thread waits for it there, with no deadline of its own. Do not call it from a task
  // the engine needs to finish the cleanup.
  std::vector<TransactionCleanupAttempt> ForceCleanupQueue() override {
    // The single slot lets the callback deliver even if it runs before Receive is reached. The
    // lambda holds its own reference to the channel, so the channel lives as long as either side
    // needs it.
    auto done = base::Channel<std::vector<quillon::TransactionsCleanupAttempt>>::New(1);
    parent_->manager()->Internal().ForceCleanupQueue(
        [done](std::vector<quillon::TransactionsCleanupAttempt> got) { (void)done.TrySend(std::move(got)); });
    base::Result<std::optional<std::vector<quillon::TransactionsCleanupAttempt>>> got =
        done.Receive(base::Context::Background());
    std::vector<TransactionCleanupAttempt> out;
    // A failed receive and a receive without a value both give an empty list, which the caller
    // cannot tell from a queue that had nothing to clean.
    if (!got || !*got) return out;
    out.reserve((*got)->size());
    for (const quillon::TransactionsCleanupAttempt& a : **got) out.push_back(cleanupAttemptFromCore(a));
    return out;
  }
  int32_t CleanupQueueLength() override {
    return static_cast<int32_t>(parent_->manager()->Internal().CleanupQueueLength());
  }
  // Reads the setting from the manager's configuration, where its sense is the opposite of the SDK
  // option DisableClientAttemptCleanup.
  bool ClientCleanupEnabled() override { return parent_->manager()->Config().CleanupClientAttempts; }
  std::vector<quillon::TransactionLostATRLocation> CleanupLocations() override {
    return parent_->manager()->Internal().CleanupLocations();
  }

 private:
  // Shared, so a view still in a caller's hands keeps the provider and its manager alive.
  std::shared_ptr<transactionsProviderCore> parent_;
};

// Every transaction run of this provider uses this many parallel unstaging writes at most.
constexpr int transactionsUnstagingParallelismLimit = 1000;

}  // namespace

// Copies the configuration, fills its gaps in the copy, translates it for the engine and starts
// the manager last. The provider must already be held by a shared_ptr: otherwise weak_from_this
// gives an empty pointer and each engine callback would answer ErrShutdown. On any error txns_
// stays null, so a later Close does nothing and succeeds.
base::Error transactionsProviderCore::Init(const TransactionsConfig& config, Cluster& cluster) {
  config_ = config;
  cluster_ = &cluster;
  quillon::TransactionsConfig engine;

  // Missing hooks are replaced by no-op adapters rather than null, so the code below can call
  // engineHooks() without a check.
  if (config_.Internal.Hooks)
    hooksWrapper_ = coreTxnsHooksWrapper::New(config_.Internal.Hooks);
  else
    hooksWrapper_ = std::make_shared<noopHooksWrapper>();
  if (config_.Internal.CleanupHooks)
    cleanupHooksWrapper_ = std::make_shared<coreTxnsCleanupHooksWrapper>(config_.Internal.CleanupHooks);
  else
    cleanupHooksWrapper_ = std::make_shared<noopCleanupHooksWrapper>();
  // Unlike the other two adapters this one is not kept in a member; it is moved into the engine's
  // configuration below.
  std::shared_ptr<clientRecordHooksWrapper> clientRecordHooks;
  if (config_.Internal.ClientRecordHooks)
    clientRecordHooks = std::make_shared<coreTxnsClientRecordHooksWrapper>(config_.Internal.ClientRecordHooks);
  else
    clientRecordHooks = std::make_shared<noopClientRecordHooksWrapper>();

  if (config_.MetadataCollection) {
    const TransactionKeyspace& meta = *config_.MetadataCollection;
    (void)cluster.Bucket(meta.BucketName);  // opens the bucket; a failure shows in connection
    base::Result<std::shared_ptr<coreBucketAgent>> agent = cluster.connectionMgr->connection(meta.BucketName);
    if (!agent) return agent.error();
    engine.CustomATRLocation = {(*agent)->agent(), "", meta.ScopeName, meta.CollectionName};
    // The metadata collection must be cleaned too, so it joins the list unless already there: with
    // metadata B, the list {A} becomes {A, B}, while {A, B} stays as it is. This has to come
    // before the list is converted into cleanupCollections_.
    std::vector<TransactionKeyspace>& cleanup = config_.CleanupConfig.CleanupCollections;
    if (std::find(cleanup.begin(), cleanup.end(), meta) == cleanup.end()) cleanup.push_back(meta);
  }

  cleanupCollections_.clear();
  for (const TransactionKeyspace& k : config_.CleanupConfig.CleanupCollections)
    cleanupCollections_.push_back({k.BucketName, k.ScopeName, k.CollectionName});

  // Zero or unknown means unset here. The defaults are written into config_ itself, so config()
  // shows the effective values, and they must be in place before the engine's fields are filled.
  if (config_.DurabilityLevel == DurabilityLevelUnknown) config_.DurabilityLevel = DurabilityLevelMajority;
  if (config_.QueryConfig.ScanConsistency == 0) config_.QueryConfig.ScanConsistency = QueryScanConsistencyRequestPlus;
  transcoder_ = std::make_shared<JSONTranscoder>();

  engine.ExpirationTime = config_.Timeout;
  // The cast carries the number over unchanged, so both enums must give each durability level the
  // same value.
  engine.DurabilityLevel = static_cast<quillon::TransactionDurabilityLevel>(config_.DurabilityLevel);
  engine.KeyValueTimeout = cluster.timeoutsConfig.KVTimeout;
  engine.CleanupWindow = config_.CleanupConfig.CleanupWindow;
  // The SDK options disable and the engine's enable, hence the negation:
  // DisableClientAttemptCleanup = false gives CleanupClientAttempts = true.
  engine.CleanupClientAttempts = !config_.CleanupConfig.DisableClientAttemptCleanup;
  engine.CleanupLostAttempts = !config_.CleanupConfig.DisableLostAttemptCleanup;
  engine.CleanupQueueSize = config_.CleanupConfig.CleanupQueueSize;
  // Weakly held: the manager these go into belongs to the provider, and a transaction may outlive
  // both.
  std::weak_ptr<const transactionsProviderCore> self = weak_from_this();
  // A strong capture would form a cycle from provider to manager to callback and back, and neither
  // would be freed. lock() also keeps the provider alive for the length of the call.
  engine.BucketAgentProvider = [self](const std::string& bucket) -> base::Result<quillon::TransactionsBucketAgent> {
    std::shared_ptr<const transactionsProviderCore> p = self.lock();
    if (!p) return std::unexpected(ErrShutdown);
    return p->agentProvider(bucket);
  };
  // Separate from BucketAgentProvider because this one must not open a bucket as a side effect.
  engine.Internal.OpenedBucketAgentProvider =
      [self](const std::string& bucket) -> base::Result<quillon::TransactionsBucketAgent> {
    std::shared_ptr<const transactionsProviderCore> p = self.lock();
    if (!p) return std::unexpected(ErrShutdown);
    return p->openedAgentProvider(bucket);
  };
  engine.LostCleanupATRLocationProvider =
      [self]() -> base::Result<std::vector<quillon::TransactionLostATRLocation>> {
    std::shared_ptr<const transactionsProviderCore> p = self.lock();
    if (!p) return std::unexpected(ErrShutdown);
    return p->atrLocationsProvider();
  };
  engine.CleanupWatchATRs = false;
  engine.Internal.Hooks = hooksWrapper_->engineHooks();
  engine.Internal.CleanUpHooks = cleanupHooksWrapper_;
  engine.Internal.ClientRecordHooks = std::move(clientRecordHooks);
  engine.Internal.NumATRs = config_.Internal.NumATRs;
  engine.Internal.EnableParallelUnstaging = true;
  engine.Internal.UnstagingParallelismLimit = transactionsUnstagingParallelismLimit;
  engine.Internal.EnableNonFatalGets = false;
  engine.Internal.EnableExplicitATRs = false;

  // Comes last because it starts the manager, whose tasks may call the providers at once; all they
  // read, such as cleanupCollections_, is written by now.
  base::Result<std::unique_ptr<quillon::TransactionsManager>> m = quillon::InitTransactions(&engine);
  if (!m) return m.error();
  txns_ = std::move(*m);
  return {};
}

std::shared_ptr<transactionHooksWrapper> transactionsProviderCore::hooksWrapperForRun(
    const TransactionOptions* opts, quillon::TransactionOptions& engineOpts) const {
  // Null options and options without hooks both share the provider's adapter and leave engineOpts
  // untouched. With own hooks engineOpts is changed, so call this before the transaction is begun
  // with it.
  if (!opts || !opts->Internal.Hooks) return hooksWrapper_;
  std::shared_ptr<coreTxnsHooksWrapper> own = coreTxnsHooksWrapper::New(opts->Internal.Hooks);
  engineOpts.Internal.Hooks = own->engineHooks();
  return own;
}

base::Result<quillon::TransactionsBucketAgent> transactionsProviderCore::agentProvider(
    const std::string& bucketName) const {
  // Opening comes first on each call, since GetAgent has nothing for a bucket that was not opened.
  if (base::Error err = getAgentProvider_->OpenBucket(bucketName)) return std::unexpected(std::move(err));
  std::shared_ptr<coreBucketAgent> agent = getAgentProvider_->GetAgent(bucketName);
  // The engine takes a missing agent for an unset location, so it must not get one.
  if (!agent || agent->agent() == nullptr) return std::unexpected(base::Error::New("bucket not yet connected"));
  // The adapter is released on return, but the raw pointer stays good: the agent belongs to the
  // group, which getAgentProvider_ holds.
  return quillon::TransactionsBucketAgent{agent->agent(), ""};
}

base::Result<quillon::TransactionsBucketAgent> transactionsProviderCore::openedAgentProvider(
    const std::string& bucketName) const {
  std::shared_ptr<coreBucketAgent> agent = getAgentProvider_->GetAgent(bucketName);
  // Both a bucket that is not open and an adapter without a core agent, as in tests' fakes, end in
  // this error instead of a null agent.
  if (!agent || agent->agent() == nullptr)
    return std::unexpected(base::Error::New(
        fmt::format("bucket {} is not open in this client, and transaction cleanup opens none", bucketName)));
  return quillon::TransactionsBucketAgent{agent->agent(), ""};
}

// Returns a copy, so the engine can keep or change its list freely. Without configured collections
// the list is empty, which is not an error.
base::Result<std::vector<quillon::TransactionLostATRLocation>> transactionsProviderCore::atrLocationsProvider() const {
  return cleanupCollections_;
}

base::Error transactionsProviderCore::Close() {
  // Without a successful Init there is no manager to close. After a close txns_ is kept, so
  // manager() still returns it to views that are in use.
  if (!txns_) return {};
  return txns_->Close();
}

std::unique_ptr<transactionsInternal> transactionsProviderCore::Internal() {
  return std::make_unique<transactionsInternalCore>(shared_from_this());
}

}  // namespace plover
