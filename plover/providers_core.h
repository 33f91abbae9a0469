// What the core client's connection manager and its providers use of the core client's agent
// group, as two narrow interfaces (so tests drive the manager over a fake), their adapters over
// the real AgentGroup, and the provider types the manager's getters make.
//
// Ownership: a bucket agent shares its group, and every provider shares the agent or group it
// runs on and the tracer and meter wrappers, so an operation running across a close never
// touches freed state. A closed group stays usable: its calls fail with the core client's errors.
//
// Thread safety: the interfaces' methods may be called from any thread at once, as the core
// client's own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "plover/cluster_options.h"
#include "plover/collection.h"
#include "plover/kvprovider_core.h"
#include "plover/meter.h"
#include "plover/mgmt.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/search_options.h"
#include "plover/tracing.h"
#include "plover/transaction_hooks.h"
#include "quillon/agent/agent_group.h"
#include "quillon/transactions/transactions.h"

namespace plover {

struct searchIndexOpOptions;  // search_index_manager.h

// One bucket's agent.
class coreBucketAgent : public quillonHTTPProvider, public quillonDiagnosticsProvider, public quillonViewProvider {
 public:
  virtual quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability cap) = 0;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline deadline,
                                                                           quillon::WaitUntilReadyOptions opts,
                                                                           quillon::WaitUntilReadyCallback cb) = 0;
  // The core agent itself, for the key-value API and transactions; none in tests' fakes.
  virtual quillon::Agent* agent() = 0;
};

// The agent group: one cluster-level agent and the opened buckets' agents.
class coreAgentGroup : public quillonHTTPProvider,
                       public quillonDiagnosticsProvider,
                       public quillonAnalyticsProvider,
                       public quillonQueryProvider,
                       public quillonSearchProvider {
 public:
  virtual base::Error OpenBucket(const std::string& bucketName) = 0;
  // None for a bucket not opened.
  virtual std::shared_ptr<coreBucketAgent> GetAgent(const std::string& bucketName) = 0;
  virtual base::Error Close() = 0;
  virtual quillon::ClusterLabels ClusterLabels() = 0;
  virtual quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability cap) = 0;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline deadline,
                                                                           quillon::WaitUntilReadyOptions opts,
                                                                           quillon::WaitUntilReadyCallback cb) = 0;
};

// Creates the group from a configuration it keeps alive.
using coreAgentGroupFactory =
    std::function<base::Result<std::shared_ptr<coreAgentGroup>>(std::shared_ptr<quillon::AgentGroupConfig> config)>;

// The real core client: CreateAgentGroup, its error unchanged.
base::Result<std::shared_ptr<coreAgentGroup>> createCoreAgentGroup(std::shared_ptr<quillon::AgentGroupConfig> config);

// ---- An HTTP provider that owns its core side (the blocking wrapper of mgmt.h borrows it).
class sharedHTTPProvider final : public httpProvider {
 public:
  explicit sharedHTTPProvider(std::shared_ptr<quillonHTTPProvider> core) : core_(std::move(core)), wrapper_(*core_) {}
  base::Result<std::unique_ptr<quillon::HTTPResponse>> DoHTTPRequest(const base::Context& ctx,
                                                                     quillon::HTTPRequest req) override {
    return wrapper_.DoHTTPRequest(ctx, std::move(req));
  }
  const std::shared_ptr<quillonHTTPProvider>& core() const { return core_; }

 private:
  std::shared_ptr<quillonHTTPProvider> core_;
  httpProviderWrapper wrapper_;
};

// ---- The core providers. Their operations come with the APIs that use them; for now they hold
// what the connection manager gives them, which tests read. The diagnostics, internal and view
// providers are in diagnostics.h and views.h.

// What every core provider shares with its manager.
struct coreProviderBase {
  std::shared_ptr<coreRetryStrategyWrapper> retryStrategyWrapper;
  std::shared_ptr<Transcoder> transcoder;
  TimeoutsConfig timeouts;
  std::shared_ptr<tracerWrapper> tracer;
};

// Bulk operations over the core client (kvbulk_provider_core.cc): every entry sent at once from
// the calling task, no task per entry.
class kvBulkProviderCore final : public kvBulkProvider {
 public:
  base::Error Do(const Collection& c, const std::vector<BulkOp*>& ops, const BulkOpOptions& opts) override;
  std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c, std::string_view operationName,
                                              const std::shared_ptr<RequestSpan>& parent, bool noAttributes);

  std::shared_ptr<kvProviderCoreProvider> agent;
  std::shared_ptr<tracerWrapper> tracer;
  std::shared_ptr<meterWrapper> meter;
};

// The bucket agent's view of its features.
class bucketCapabilityVerifierCore final : public kvCapabilityVerifier {
 public:
  explicit bucketCapabilityVerifierCore(std::shared_ptr<coreBucketAgent> agent) : agent_(std::move(agent)) {}
  quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability cap) override {
    return agent_->BucketCapabilityStatus(cap);
  }

 private:
  std::shared_ptr<coreBucketAgent> agent_;
};

// The agent group's view of the search service's features.
class searchCapabilityVerifierCore final : public searchCapabilityVerifier {
 public:
  explicit searchCapabilityVerifierCore(std::shared_ptr<coreAgentGroup> group) : group_(std::move(group)) {}
  quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability cap) override {
    return group_->SearchCapabilityStatus(cap);
  }

 private:
  std::shared_ptr<coreAgentGroup> group_;
};



class queryWatchClock;  // query_index_provider_core.h

// Both the query provider and the query-index provider.
class queryProviderCore final : public queryProvider, public queryIndexProvider, public coreProviderBase {
 public:
  // query_provider.cc.
  base::Result<QueryResult> Query(const std::string& statement, const keyspace* scope,
                                  const QueryOptions& opts) override;

  // query_index_provider_core.cc: each operation as query-language statements run through Query.
  base::Result<std::vector<std::string>> BuildDeferredIndexes(const Collection* c, const std::string& bucketName,
                                                              const BuildDeferredQueryIndexOptions& opts) override;
  base::Error CreateIndex(const Collection* c, const std::string& bucketName, const std::string& indexName,
                          const std::vector<std::string>& keys, const CreateQueryIndexOptions& opts) override;
  base::Error CreatePrimaryIndex(const Collection* c, const std::string& bucketName,
                                 const CreatePrimaryQueryIndexOptions& opts) override;
  base::Error DropIndex(const Collection* c, const std::string& bucketName, const std::string& indexName,
                        const DropQueryIndexOptions& opts) override;
  base::Error DropPrimaryIndex(const Collection* c, const std::string& bucketName,
                               const DropPrimaryQueryIndexOptions& opts) override;
  base::Result<std::vector<QueryIndex>> GetAllIndexes(const Collection* c, const std::string& bucketName,
                                                      const GetAllQueryIndexesOptions& opts) override;
  base::Error WatchIndexes(const Collection* c, const std::string& bucketName,
                           const std::vector<std::string>& watchList, base::Duration timeout,
                           const WatchQueryIndexOptions& opts) override;

  std::shared_ptr<coreAgentGroup> group;  // through queryProviderWrapper
  std::shared_ptr<const queryWatchClock> watchClock;  // null: the steady clock
};

// Both the analytics provider and the analytics-index provider; timeouts.AnalyticsTimeout is its
// default.
class analyticsProviderCore final : public analyticsProvider,
                                    public analyticsIndexProvider,
                                    public coreProviderBase {
 public:
  std::shared_ptr<coreAgentGroup> group;  // through analyticsProviderWrapper
  // analytics.cc.
  base::Result<AnalyticsResult> AnalyticsQuery(const std::string& statement, const keyspace* scope,
                                               const AnalyticsOptions* opts) override;

  // analytics_index_manager.cc.
  base::Error ConnectLink(const ConnectAnalyticsLinkOptions* opts) override;
  base::Error CreateDataset(const std::string& datasetName, const std::string& bucketName,
                            const CreateAnalyticsDatasetOptions* opts) override;
  base::Error CreateDataverse(const std::string& dataverseName, const CreateAnalyticsDataverseOptions* opts) override;
  base::Error CreateIndex(const std::string& datasetName, const std::string& indexName,
                          const std::map<std::string, std::string>& fields,
                          const CreateAnalyticsIndexOptions* opts) override;
  base::Error DisconnectLink(const DisconnectAnalyticsLinkOptions* opts) override;
  base::Error DropDataset(const std::string& datasetName, const DropAnalyticsDatasetOptions* opts) override;
  base::Error DropDataverse(const std::string& dataverseName, const DropAnalyticsDataverseOptions* opts) override;
  base::Error DropIndex(const std::string& datasetName, const std::string& indexName,
                        const DropAnalyticsIndexOptions* opts) override;
  base::Result<std::vector<AnalyticsDataset>> GetAllDatasets(const GetAllAnalyticsDatasetsOptions* opts) override;
  base::Result<std::vector<AnalyticsIndex>> GetAllIndexes(const GetAllAnalyticsIndexesOptions* opts) override;
  base::Result<std::map<std::string, std::map<std::string, int64_t>>> GetPendingMutations(
      const GetPendingMutationsAnalyticsOptions* opts) override;
  // analytics_links.cc.
  base::Error CreateLink(const AnalyticsLink& link, const CreateAnalyticsLinkOptions* opts) override;
  base::Error DropLink(const std::string& linkName, const std::string& dataverseName,
                       const DropAnalyticsLinkOptions* opts) override;
  base::Result<std::vector<std::unique_ptr<AnalyticsLink>>> GetLinks(const GetAnalyticsLinksOptions* opts) override;
  base::Error ReplaceLink(const AnalyticsLink& link, const ReplaceAnalyticsLinkOptions* opts) override;

  std::shared_ptr<plover::mgmtProvider> mgmt;
  base::Duration analyticsTimeout{};
};

// search_provider.cc; timeouts.SearchTimeout is its default.
class searchProviderCore final : public searchProvider, public coreProviderBase {
 public:
  base::Result<SearchResult> Search(const keyspace* scope, const std::string& indexName, const SearchRequest& request,
                                    const SearchOptions& opts) override;
  base::Result<SearchResult> SearchQuery(const std::string& indexName, const search::Query& query,
                                         const SearchOptions& opts) override;

  std::shared_ptr<coreAgentGroup> group;  // through searchProviderWrapper

 private:
  base::Result<SearchResult> run(const keyspace* scope, const std::string& indexName, const search::Query* query,
                                 const vector::Search* vectorSearch, bool showRequest, const SearchOptions& opts);
};

// The search service's REST API (search_index_provider_core.cc).
class searchIndexProviderCore final : public searchIndexProvider {
 public:
  PLOVER_SEARCH_INDEX_PROVIDER_OVERRIDES

  std::shared_ptr<plover::mgmtProvider> mgmt;
  std::shared_ptr<searchCapabilityVerifier> searchCapVerifier;
  std::shared_ptr<tracerWrapper> tracer;

 private:
  // The six controls: a POST of <prefix>/<name><control>, idempotent.
  base::Error performControlRequest(const keyspace* scope, std::string_view opName, const std::string& indexName,
                                    std::string_view control, const searchIndexOpOptions& opts);
};


class waitUntilReadyProviderCore final : public waitUntilReadyProvider {
 public:
  // wait_until_ready.h: over the bucket's agent when set, else over the group.
  base::Error WaitUntilReady(std::chrono::steady_clock::time_point deadline,
                             const WaitUntilReadyOptions& opts) override;
  std::shared_ptr<coreAgentGroup> group;   // cluster level
  std::shared_ptr<coreBucketAgent> agent;  // bucket level
  std::shared_ptr<coreRetryStrategyWrapper> retryStrategyWrapper;
};

// The cluster manager's scope and collection REST API (collection_mgmt_provider_core.cc).
class collectionsManagementProviderCore final : public collectionsManagementProvider {
 public:
  base::Error CreateCollection(const std::string& scopeName, const std::string& collectionName,
                               const CreateCollectionSettings& settings, const CreateCollectionOptions& opts) override;
  base::Error CreateScope(const std::string& scopeName, const CreateScopeOptions& opts) override;
  base::Error DropCollection(const std::string& scopeName, const std::string& collectionName,
                             const DropCollectionOptions& opts) override;
  base::Error DropScope(const std::string& scopeName, const DropScopeOptions& opts) override;
  base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions& opts) override;
  base::Error UpdateCollection(const std::string& scopeName, const std::string& collectionName,
                               UpdateCollectionSettings settings, const UpdateCollectionOptions& opts) override;

  std::shared_ptr<plover::mgmtProvider> mgmt;
  std::shared_ptr<kvCapabilityVerifier> featureVerifier;
  std::string bucketName;
  std::shared_ptr<tracerWrapper> tracer;
};

// The cluster manager's REST API (bucket_mgmt_provider_core.cc).
class bucketManagementProviderCore final : public bucketManagementProvider {
 public:
  base::Error CreateBucket(const CreateBucketSettings& settings, const CreateBucketOptions& opts) override;
  base::Error DropBucket(const std::string& name, const DropBucketOptions& opts) override;
  base::Error FlushBucket(const std::string& name, const FlushBucketOptions& opts) override;
  base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(const GetAllBucketsOptions& opts) override;
  base::Result<BucketSettings> GetBucket(const std::string& name, const GetBucketOptions& opts) override;
  base::Error UpdateBucket(const BucketSettings& settings, const UpdateBucketOptions& opts) override;

  std::shared_ptr<plover::mgmtProvider> mgmt;
  std::shared_ptr<tracerWrapper> tracer;
};

// The eventing service's REST API (eventing_mgmt_provider_core.cc).
class eventingManagementProviderCore final : public eventingManagementProvider {
 public:
  base::Error DeployFunction(const keyspace* scope, const std::string& name,
                             const DeployEventingFunctionOptions& opts) override;
  base::Error DropFunction(const keyspace* scope, const std::string& name,
                           const DropEventingFunctionOptions& opts) override;
  base::Result<EventingStatus> FunctionsStatus(const keyspace* scope, const EventingFunctionsStatusOptions& opts) override;
  base::Result<std::vector<EventingFunction>> GetAllFunctions(const keyspace* scope,
                                                              const GetAllEventingFunctionsOptions& opts) override;
  base::Result<EventingFunction> GetFunction(const keyspace* scope, const std::string& name,
                                             const GetEventingFunctionOptions& opts) override;
  base::Error PauseFunction(const keyspace* scope, const std::string& name,
                            const PauseEventingFunctionOptions& opts) override;
  base::Error ResumeFunction(const keyspace* scope, const std::string& name,
                             const ResumeEventingFunctionOptions& opts) override;
  base::Error UndeployFunction(const keyspace* scope, const std::string& name,
                               const UndeployEventingFunctionOptions& opts) override;
  base::Error UpsertFunction(const keyspace* scope, const EventingFunction& f,
                             const UpsertEventingFunctionOptions& opts) override;

  std::shared_ptr<plover::mgmtProvider> mgmt;
  std::shared_ptr<tracerWrapper> tracer;
};

// The cluster manager's REST API for users, groups and roles (user_mgmt_provider_core.cc).
class userManagerProviderCore final : public userManagerProvider {
 public:
  base::Error ChangePassword(const std::string& newPassword, const ChangePasswordOptions& opts) override;
  base::Error DropGroup(const std::string& groupName, const DropGroupOptions& opts) override;
  base::Error DropUser(const std::string& name, const DropUserOptions& opts) override;
  base::Result<std::vector<Group>> GetAllGroups(const GetAllGroupsOptions& opts) override;
  base::Result<std::vector<UserAndMetadata>> GetAllUsers(const GetAllUsersOptions& opts) override;
  base::Result<Group> GetGroup(const std::string& groupName, const GetGroupOptions& opts) override;
  base::Result<std::vector<RoleAndDescription>> GetRoles(const GetRolesOptions& opts) override;
  base::Result<UserAndMetadata> GetUser(const std::string& name, const GetUserOptions& opts) override;
  base::Error UpsertGroup(const Group& group, const UpsertGroupOptions& opts) override;
  base::Error UpsertUser(const User& user, const UpsertUserOptions& opts) override;
  std::shared_ptr<plover::mgmtProvider> mgmt;
  std::shared_ptr<tracerWrapper> tracer;
};


// Transactions over the agent group. Init turns the SDK's configuration into the engine's and
// starts the engine's manager, which the provider owns until Close; Run runs the caller's logic
// once per attempt of one engine transaction. The engine calls agentProvider and atrLocationsProvider from its own tasks: both
// only read what Init wrote.
class Cluster;
class transactionsProviderCore final : public transactionsProvider,
                                       public std::enable_shared_from_this<transactionsProviderCore> {
 public:
  explicit transactionsProviderCore(std::shared_ptr<coreAgentGroup> agentProvider)
      : getAgentProvider_(std::move(agentProvider)) {}
  // Once, before the provider is handed out.
  base::Error Init(const TransactionsConfig& config, Cluster& cluster);
  // Close of the engine's manager; once it returns, the engine uses no agent any more.
  base::Error Close();
  // Blocks the caller until the transaction has ended (transactions.cc).
  base::Result<TransactionResult> Run(const AttemptFunc& logic, const TransactionOptions* opts,
                                      bool singleQueryMode) override;
  std::unique_ptr<transactionsInternal> Internal() override;

  // The engine's bucket agent provider: opens the bucket, then takes its agent; no user.
  base::Result<quillon::TransactionsBucketAgent> agentProvider(const std::string& bucketName) const;
  // The agent of a bucket that is open already; opens none. Cleanup resolves the documents an ATR
  // entry names through it.
  base::Result<quillon::TransactionsBucketAgent> openedAgentProvider(const std::string& bucketName) const;
  // The engine's lost-cleanup locations: the configured cleanup collections.
  base::Result<std::vector<quillon::TransactionLostATRLocation>> atrLocationsProvider() const;

  const TransactionsConfig& config() const { return config_; }
  quillon::TransactionsManager* manager() const { return txns_.get(); }
  const std::shared_ptr<JSONTranscoder>& transcoder() const { return transcoder_; }

  // ---- Hook adapters.
  const std::shared_ptr<transactionHooksWrapper>& hooksWrapper() const { return hooksWrapper_; }
  const std::shared_ptr<transactionCleanupHooksWrapper>& cleanupHooksWrapper() const { return cleanupHooksWrapper_; }
  // The hooks adapter of one run: with hooks of its own (opts' Internal.Hooks) a fresh adapter,
  // also set as the engine options' hooks, so that it serves that transaction alone; otherwise
  // the provider's, and the engine options keep the configured hooks.
  std::shared_ptr<transactionHooksWrapper> hooksWrapperForRun(const TransactionOptions* opts,
                                                              quillon::TransactionOptions& engineOpts) const;

 private:
  TransactionsConfig config_;
  const Cluster* cluster_ = nullptr;  // the cluster whose connection manager owns this provider
  std::shared_ptr<JSONTranscoder> transcoder_;
  std::shared_ptr<coreAgentGroup> getAgentProvider_;
  std::unique_ptr<quillon::TransactionsManager> txns_;
  std::shared_ptr<transactionHooksWrapper> hooksWrapper_;
  std::shared_ptr<transactionCleanupHooksWrapper> cleanupHooksWrapper_;
  std::vector<quillon::TransactionLostATRLocation> cleanupCollections_;
};

class transactionAttemptBackend;
class transactionLogger;

// The attempts of one begun transaction, as Run runs them: the logic once per attempt, commit or
// rollback as the state bits allow, retry from the state bits alone, and the final reason as the
// result or one of the three transaction errors. Tests give their own backend and sleep.
struct transactionRunParams {
  std::shared_ptr<quillon::Transaction> txn;
  std::shared_ptr<transactionLogger> logger;
  std::shared_ptr<Transcoder> transcoder;
  const Cluster* cluster = nullptr;
  uint32_t queryScanConsistency = 0;
  std::string preferredServerGroup;
  // None: the engine's transaction over the cluster's connections.
  std::function<std::shared_ptr<transactionAttemptBackend>(const std::shared_ptr<quillon::Transaction>&)> backend;
  // None: the calling thread sleeps.
  std::function<void(base::Duration)> sleep;
  // The hooks adapter that serves this run; none: no hooks see the attempts.
  std::shared_ptr<transactionHooksWrapper> hooksWrapper;
};
base::Result<TransactionResult> runTransactionAttempts(const AttemptFunc& logic, bool singleQueryMode,
                                                       const transactionRunParams& p);

// The wait before retry n (from 1): 2^n ms, at most 100 ms, at least 1 ms.
base::Duration transactionRetryBackoff(int n);

}  // namespace plover
