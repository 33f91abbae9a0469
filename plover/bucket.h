// The bucket handle: opens the bucket on the cluster's connection manager, hands out the
// bucket's providers, and makes the Scope and Collection handles.
//
// Opening failures surface lazily: the handle comes back either way, and every later call
// through a provider getter that is not cluster-wide only (see bucket.cc's table) returns the
// stored error first. There is no retry of the opening; a new Bucket of Cluster opens again.
// Connection-manager errors pass through the getters unchanged.
//
// Ownership: a Bucket lives in a shared_ptr, and the handles it makes share it, so a Scope or
// Collection never outlives the bucket whose getters it calls. The bucket shares the connection
// manager and lives as long as its cluster is meant to.
//
// Thread safety: Bucket, Scope and Collection are read-only after they are made and are shared
// freely.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "plover/cluster.h"
#include "plover/collection.h"
#include "plover/connection_manager.h"
#include "plover/wait_until_ready.h"

namespace plover {

class Bucket;
struct Collection;
class ScopeSearchIndexManager;
class ScopeEventingFunctionManager;
class InternalBucket;  // diagnostics.h
class ViewResult;      // views.h
struct ViewOptions;
class ViewIndexManager;

using compressorConfig = decltype(Cluster::compressor);

template <class P>
using providerGetter = std::function<base::Result<std::shared_ptr<P>>()>;

// What the handles made from a bucket copy of it.
struct handleCopies {
  TimeoutsConfig timeoutsConfig;
  std::shared_ptr<Transcoder> transcoder;
  std::shared_ptr<coreRetryStrategyWrapper> retryStrategyWrapper;
  compressorConfig compressor;
  bool useMutationTokens = true;
};

// A scope of a bucket (scope.cc). Name, BucketName, Collection, SearchIndexes and
// EventingFunctions only build handles; Query and AnalyticsQuery run through the operation runner
// like the cluster's, but name the scope to the provider and are metered under its keyspace.
struct Scope : handleCopies {
  const std::string& Name() const { return scopeName; }
  const std::string& BucketName() const;
  // A new handle each call; the name is not checked.
  plover::Collection Collection(const std::string& name) const;
  ScopeSearchIndexManager SearchIndexes() const;
  ScopeEventingFunctionManager EventingFunctions() const;
  // With opts->AsTransaction the statement goes to the cluster's Transactions, never the provider.
  base::Result<QueryResult> Query(const std::string& statement, const QueryOptions* opts = nullptr) const;
  base::Result<AnalyticsResult> AnalyticsQuery(const std::string& statement,
                                               const AnalyticsOptions* opts = nullptr) const;
  // A search of the scope's index, named to the provider with the scope's bucket and scope.
  base::Result<SearchResult> Search(const std::string& indexName, const SearchRequest& request,
                                    const SearchOptions* opts = nullptr) const;

  std::string scopeName;
  std::shared_ptr<const Bucket> bucket;
  plover::keyspace keyspace;  // bucket, scope, empty collection
  std::shared_ptr<connectionManager> opController;
  providerGetter<kvProvider> getKvProvider;
  providerGetter<kvBulkProvider> getKvBulkProvider;
  providerGetter<queryProvider> getQueryProvider;
  providerGetter<queryIndexProvider> getQueryIndexProvider;
  providerGetter<searchProvider> getSearchProvider;
  providerGetter<searchIndexProvider> getSearchIndexProvider;
  providerGetter<analyticsProvider> getAnalyticsProvider;
  providerGetter<eventingManagementProvider> getEventingManagementProvider;
  std::function<std::shared_ptr<plover::Transactions>()> getTransactions;
};

class BinaryCollection;
class CollectionQueryIndexManager;  // query_index_manager.h
class OrvelleList;  // collection_ds.h
class OrvelleMap;
class OrvelleSet;
class OrvelleQueue;
class BulkOp;  // collection_bulk.h
struct BulkOpOptions;

// A collection of a bucket. Each key-value operation runs through the operation runner with a
// controller built on every call (service "kv", the collection's keyspace) and delegates to the
// bucket's key-value provider; a null options pointer is an all-zero record. The argument checks
// refuse before the provider is called, with the metric still recorded.
struct Collection : handleCopies {
  using Key = std::string;
  const std::string& Name() const { return collectionName; }
  const std::string& ScopeName() const { return scopeName; }
  const std::shared_ptr<const plover::Bucket>& Bucket() const { return bucket; }
  // A new view on each call.
  BinaryCollection Binary() const;
  CollectionQueryIndexManager QueryIndexes() const;

  base::Result<MutationResult> Insert(const Key& id, const Value& val, const InsertOptions* opts = nullptr) const;
  base::Result<MutationResult> Upsert(const Key& id, const Value& val, const UpsertOptions* opts = nullptr) const;
  // Expiry above 0 together with PreserveExpiry is refused.
  base::Result<MutationResult> Replace(const Key& id, const Value& val, const ReplaceOptions* opts = nullptr) const;
  base::Result<GetResult> Get(const Key& id, const GetOptions* opts = nullptr) const;
  base::Result<ExistsResult> Exists(const Key& id, const ExistsOptions* opts = nullptr) const;
  base::Result<GetAllReplicasResult> GetAllReplicas(const Key& id, const GetAllReplicaOptions* opts = nullptr) const;
  base::Result<GetReplicaResult> GetAnyReplica(const Key& id, const GetAnyReplicaOptions* opts = nullptr) const;
  base::Result<MutationResult> Remove(const Key& id, const RemoveOptions* opts = nullptr) const;
  base::Result<GetResult> GetAndTouch(const Key& id, base::Duration expiry,
                                      const GetAndTouchOptions* opts = nullptr) const;
  base::Result<GetResult> GetAndLock(const Key& id, base::Duration lockTime,
                                     const GetAndLockOptions* opts = nullptr) const;
  base::Error Unlock(const Key& id, uint64_t cas, const UnlockOptions* opts = nullptr) const;
  base::Result<MutationResult> Touch(const Key& id, base::Duration expiry, const TouchOptions* opts = nullptr) const;
  base::Result<LookupInResult> LookupIn(const Key& id, const std::vector<LookupInSpec>& ops,
                                        const LookupInOptions* opts = nullptr) const;
  base::Result<LookupInReplicaResult> LookupInAnyReplica(const Key& id, const std::vector<LookupInSpec>& ops,
                                                         const LookupInAnyReplicaOptions* opts = nullptr) const;
  base::Result<LookupInAllReplicasResult> LookupInAllReplicas(const Key& id, const std::vector<LookupInSpec>& ops,
                                                              const LookupInAllReplicaOptions* opts = nullptr) const;
  base::Result<MutateInResult> MutateIn(const Key& id, const std::vector<MutateInSpec>& ops,
                                        const MutateInOptions* opts = nullptr) const;
  // Views of document id as a data structure (collection_ds.h); nothing is sent.
  OrvelleList List(const std::string& id) const;
  OrvelleMap Map(const std::string& id) const;
  OrvelleSet Set(const std::string& id) const;
  OrvelleQueue Queue(const std::string& id) const;
  // A range or sampling scan (collection_rangescan.h), run as "range_scan"; a zero Timeout
  // becomes KVScanTimeout.
  base::Result<std::shared_ptr<ScanResult>> Scan(const ScanType& scanType, const ScanOptions* opts = nullptr) const;
  // The batch of collection_bulk.h; fails only when the bulk provider cannot be had, every
  // operation's outcome is in its record.
  base::Error Do(const std::vector<BulkOp*>& ops, const BulkOpOptions* opts = nullptr) const;

  // Inside the SDK.
  const std::string& name() const { return collectionName; }
  const std::string& bucketName() const { return keyspace.bucketName; }
  // Scope and collection each empty or "_default".
  bool isDefault() const;
  providerController<std::shared_ptr<kvProvider>> kvController() const;
  // No meter, keyspace or service: the batch itself records no metric.
  providerController<std::shared_ptr<kvBulkProvider>> kvBulkController() const;
  std::shared_ptr<RequestSpan> startKvOpTrace(std::string_view operationName, const std::shared_ptr<RequestSpan>& parent,
                                              const tracerWrapper& tracer, bool noAttributes) const {
    return plover::startKvOpTrace(*this, operationName, parent, tracer, noAttributes);
  }

  std::string collectionName;
  std::string scopeName;
  std::shared_ptr<const plover::Bucket> bucket;
  plover::keyspace keyspace;  // bucket, scope, collection
  std::shared_ptr<connectionManager> opController;
  providerGetter<kvProvider> getKvProvider;
  providerGetter<kvBulkProvider> getKvBulkProvider;
  providerGetter<queryIndexProvider> getQueryIndexProvider;
};

// The binary and counter view of a collection.
class BinaryCollection {
 public:
  explicit BinaryCollection(plover::Collection c) : collection(std::move(c)) {}
  base::Result<MutationResult> Append(const Collection::Key& id, const std::vector<uint8_t>& val,
                                      const AppendOptions* opts = nullptr) const;
  base::Result<MutationResult> Prepend(const Collection::Key& id, const std::vector<uint8_t>& val,
                                       const PrependOptions* opts = nullptr) const;
  // A non-zero Cas is refused.
  base::Result<CounterResult> Increment(const Collection::Key& id, const IncrementOptions* opts = nullptr) const;
  base::Result<CounterResult> Decrement(const Collection::Key& id, const DecrementOptions* opts = nullptr) const;

  plover::Collection collection;
};


// The bulk of the scope-level management facades: the provider controller of their operations
// (service "management", the scope's keyspace) and the scope. The scope is shared so that the
// controller's keyspace pointer stays valid in every copy of the facade.
template <class P>
class scopeManagementFacade {
 public:
  scopeManagementFacade(std::shared_ptr<const plover::Scope> scope, providerGetter<P> get)
      : scope_(std::move(scope)) {
    controller_.get = std::move(get);
    controller_.opController = scope_->opController.get();
    controller_.meter = scope_->opController->getMeter();
    controller_.keyspace = &scope_->keyspace;
    controller_.service = "management";
  }
  const providerController<std::shared_ptr<P>>& controller() const { return controller_; }
  const plover::Scope& scope() const { return *scope_; }

 private:
  std::shared_ptr<const plover::Scope> scope_;
  providerController<std::shared_ptr<P>> controller_;
};

// The search indexes of one scope (search_index_manager.h).
class ScopeSearchIndexManager final : public scopeManagementFacade<searchIndexProvider>,
                                      public searchIndexOps<ScopeSearchIndexManager> {
 public:
  using scopeManagementFacade::scopeManagementFacade;
  const keyspace* searchScope() const { return &scope().keyspace; }

  base::Error DisallowQuerying(const std::string& indexName,
                               const DisallowQueryingSearchIndexOptions* opts = nullptr) const;
  base::Error FreezePlan(const std::string& indexName, const FreezePlanSearchIndexOptions* opts = nullptr) const;
  base::Error UnfreezePlan(const std::string& indexName, const UnfreezePlanSearchIndexOptions* opts = nullptr) const;
};

// What a bucket copies of its cluster.
struct bucketParams {
  handleCopies copies;
  bool useServerDurations = true;
  std::shared_ptr<::plover::connectionManager> connectionManager;
  std::function<std::shared_ptr<plover::Transactions>()> getTransactions;
};

class CollectionManagerV2;  // collection_manager.h
class CollectionManager;

class Bucket : public std::enable_shared_from_this<Bucket> {
 public:
  // Bucket of Cluster: the cluster's copies, then openBucket of its manager; a failure is kept.
  static std::shared_ptr<Bucket> open(const Cluster& cluster, std::string name);
  // The same from the copies directly.
  static std::shared_ptr<Bucket> open(bucketParams params, std::string name);

  const std::string& Name() const { return bucketName_; }
  plover::Scope Scope(const std::string& name) const;
  plover::Scope DefaultScope() const { return Scope("_default"); }
  // Of the default scope.
  plover::Collection Collection(const std::string& name) const;
  plover::Collection DefaultCollection() const { return Collection("_default"); }

  // Waits on the bucket-level provider; a stored opening error comes back once the provider has
  // been got, before any waiting. The provider's error is returned unchanged.
  base::Error WaitUntilReady(base::Duration timeout, const WaitUntilReadyOptions* opts = nullptr) const;

  // One view of a design document, its rows streamed (views.h); run by the runner as "views".
  base::Result<plover::ViewResult> ViewQuery(const std::string& designDoc, const std::string& viewName,
                                             const ViewOptions* opts = nullptr) const;
  plover::ViewIndexManager ViewIndexes() const;
  // The bucket's scopes and collections (collection_manager.h); the manager keeps the bucket.
  CollectionManagerV2 CollectionsV2() const;
  CollectionManager Collections() const;
  // Over the core client only (diagnostics.h).
  base::Result<PingResult> Ping(const PingOptions* opts = nullptr) const;
  InternalBucket Internal() const;

  const base::Error& bootstrapError() const { return bootstrapError_; }
  const std::shared_ptr<connectionManager>& connectionMgr() const { return params_.connectionManager; }
  const plover::keyspace& keyspace() const { return keyspace_; }
  const handleCopies& copies() const { return params_.copies; }

  // The provider getters of the handles made from this bucket.
  base::Result<std::shared_ptr<kvProvider>> getKvProvider() const;
  base::Result<std::shared_ptr<kvCapabilityVerifier>> getKvCapabilitiesProvider() const;
  base::Result<std::shared_ptr<kvBulkProvider>> getKvBulkProvider() const;
  base::Result<std::shared_ptr<viewProvider>> getViewProvider() const;
  base::Result<std::shared_ptr<viewIndexProvider>> getViewIndexProvider() const;
  base::Result<std::shared_ptr<collectionsManagementProvider>> getCollectionsManagementProvider() const;
  base::Result<std::shared_ptr<queryProvider>> getQueryProvider() const;
  base::Result<std::shared_ptr<queryIndexProvider>> getQueryIndexProvider() const;
  base::Result<std::shared_ptr<searchProvider>> getSearchProvider() const;
  base::Result<std::shared_ptr<analyticsProvider>> getAnalyticsProvider() const;
  base::Result<std::shared_ptr<eventingManagementProvider>> getEventingManagementProvider() const;
  base::Result<std::shared_ptr<searchIndexProvider>> getSearchIndexProvider() const;
  base::Result<std::shared_ptr<diagnosticsProvider>> getDiagnosticsProvider() const;
  base::Result<std::shared_ptr<waitUntilReadyProvider>> getWaitUntilReadyProvider() const;

 private:
  Bucket(bucketParams params, std::string name);

  // The stored error when there is one, else the manager's answer.
  template <class P, class Get>
  base::Result<std::shared_ptr<P>> checked(Get&& get) const;

  const bucketParams params_;
  const std::string bucketName_;
  const plover::keyspace keyspace_;
  base::Error bootstrapError_;  // set once, by open
};

}  // namespace plover
