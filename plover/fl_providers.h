// The provider types the gRPC connection manager's getters make: each holds the routing client's
// service client it runs on, and the gRPC providers other than key-value an flOpManagerProvider
// whose default timeout is the connection's query timeout. Their operations come with the APIs
// that use them; for now they hold what the manager gives them, which tests read.
//
// Ownership: service clients hold the routing client's table, not the client, and the wait
// provider shares the routing client, so a provider used across a close touches no freed state
// (its calls then fail as the routing client's do once closed).
//
// Thread safety: a provider belongs to the operation that got it; the service clients, the
// routing client and the wrappers allow concurrent use.
#pragma once

#include <memory>
#include <string>

#include "plover/collection.h"
#include "plover/fl_op_manager.h"
#include "plover/meter.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/tracing.h"
#include "quillonrpc/routingclient.h"

namespace plover {

// Key-value operations over the gRPC key-value service (kvprovider_fl.cc): each document operation
// is one call through the call runner; the replica lookups and scans are refused with
// ErrFeatureNotAvailable before any span. No state besides the client and the tracer, so any
// number of operations may run at once.
class kvProviderFl final : public kvProviderPending {
 public:
  base::Result<MutationResult> Append(const Collection& c, const Key& id, const std::vector<uint8_t>& val,
                                      const AppendOptions& opts) override;
  base::Result<CounterResult> Decrement(const Collection& c, const Key& id, const DecrementOptions& opts) override;
  base::Result<ExistsResult> Exists(const Collection& c, const Key& id, const ExistsOptions& opts) override;
  base::Result<GetResult> Get(const Collection& c, const Key& id, const GetOptions& opts) override;
  base::Result<GetResult> GetAndLock(const Collection& c, const Key& id, base::Duration lockTime,
                                     const GetAndLockOptions& opts) override;
  // The stream outlives the call, under the operation's effective timeout; the span ends on return.
  base::Result<GetAllReplicasResult> GetAllReplicas(const Collection& c, const Key& id,
                                                    const GetAllReplicaOptions& opts) override;
  // The first copy of GetAllReplicas; ErrDocumentUnretrievable when the stream gives none.
  base::Result<GetReplicaResult> GetAnyReplica(const Collection& c, const Key& id,
                                               const GetAnyReplicaOptions& opts) override;
  base::Result<GetResult> GetAndTouch(const Collection& c, const Key& id, base::Duration expiry,
                                      const GetAndTouchOptions& opts) override;
  // Its own check of a CAS comes first: "cas is not supported for the increment operation".
  base::Result<CounterResult> Increment(const Collection& c, const Key& id, const IncrementOptions& opts) override;
  base::Result<MutationResult> Insert(const Collection& c, const Key& id, const Value& val,
                                      const InsertOptions& opts) override;
  // A path operation's failure stays in its part; a response with another number of results than
  // the request's operations fails, naming both counts.
  base::Result<LookupInResult> LookupIn(const Collection& c, const Key& id, const std::vector<LookupInSpec>& ops,
                                        const LookupInOptions& opts) override;
  // A macro value is refused with ErrFeatureNotAvailable and an opcode without a gRPC operation
  // with "unknown mutatein op", nothing sent; a CAS mismatch comes back as ErrDocumentExists.
  base::Result<MutateInResult> MutateIn(const Collection& c, const Key& id, const std::vector<MutateInSpec>& ops,
                                        const MutateInOptions& opts) override;
  base::Result<MutationResult> Prepend(const Collection& c, const Key& id, const std::vector<uint8_t>& val,
                                       const PrependOptions& opts) override;
  base::Result<MutationResult> Remove(const Collection& c, const Key& id, const RemoveOptions& opts) override;
  base::Result<MutationResult> Replace(const Collection& c, const Key& id, const Value& val,
                                       const ReplaceOptions& opts) override;
  base::Result<MutationResult> Touch(const Collection& c, const Key& id, base::Duration expiry,
                                     const TouchOptions& opts) override;
  base::Error Unlock(const Collection& c, const Key& id, uint64_t cas, const UnlockOptions& opts) override;
  base::Result<MutationResult> Upsert(const Collection& c, const Key& id, const Value& val,
                                      const UpsertOptions& opts) override;

  std::shared_ptr<quillonrpc::KvServiceClient> client;
};

// Bulk operations over the gRPC key-value service (kvbulk_provider_fl.cc): each entry's call on a
// bounded set of worker threads under one batch context, without retries.
class kvBulkProviderFl final : public kvBulkProvider {
 public:
  base::Error Do(const Collection& c, const std::vector<BulkOp*>& ops, const BulkOpOptions& opts) override;
  std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c, std::string_view operationName,
                                              const std::shared_ptr<RequestSpan>& parent, bool noAttributes);
  // The most calls of one batch in flight at once.
  static constexpr int maxWorkers = 32;

  std::shared_ptr<quillonrpc::KvServiceClient> client;
  std::shared_ptr<tracerWrapper> tracer;
  std::shared_ptr<meterWrapper> meter;
};

// What the gRPC providers of the query, search and management services hold besides their client.
struct flProviderBase {
  std::shared_ptr<const flOpManagerProvider> managerProvider;  // never null
};

// Query over the gRPC query service (query_provider_fl.h).
class queryProviderFl final : public queryProvider, public flProviderBase {
 public:
  base::Result<QueryResult> Query(const std::string& statement, const keyspace* scope,
                                  const QueryOptions& opts) override;

  // A failure to open the stream or to get its first response as the caller sees it: an error
  // without a GenericError inside unchanged; a cancellation the timeout or the caller's deadline
  // caused a TimeoutError (unambiguous when read-only); else the GenericError with "statement"
  // added to its context (kept inside its TimeoutError when there is one).
  static base::Error makeError(const base::Error& err, const std::string& statement, bool readOnly, bool timedOut,
                               base::Duration elapsed, const retriedRequestInfo* retryReq);

  std::shared_ptr<quillonrpc::QueryServiceClient> provider;
};

// The query admin service (query_index_provider_fl.cc).
class queryIndexProviderFl final : public queryIndexProvider, public flProviderBase {
 public:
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
  // One WaitForIndexOnline per name, all at once; the first failure cancels the others, and
  // every wait has ended before this returns.
  base::Error WatchIndexes(const Collection* c, const std::string& bucketName,
                           const std::vector<std::string>& watchList, base::Duration timeout,
                           const WatchQueryIndexOptions& opts) override;

  std::shared_ptr<quillonrpc::QueryAdminServiceClient> provider;
};

// Search over the gRPC search service (search_provider_fl.h).
class searchProviderFl final : public searchProvider, public flProviderBase {
 public:
  // Not offered over gRPC: ErrFeatureNotAvailable, nothing sent.
  base::Result<SearchResult> Search(const keyspace* scope, const std::string& indexName, const SearchRequest& request,
                                    const SearchOptions& opts) override;
  base::Result<SearchResult> SearchQuery(const std::string& indexName, const search::Query& query,
                                         const SearchOptions& opts) override;

  std::shared_ptr<quillonrpc::SearchServiceClient> provider;
};

// The gRPC search admin service (search_index_provider_fl.cc): one call per operation, no
// capability or argument check of its own.
class searchIndexProviderFl final : public searchIndexProvider, public flProviderBase {
 public:
  PLOVER_SEARCH_INDEX_PROVIDER_OVERRIDES

  std::shared_ptr<quillonrpc::SearchAdminServiceClient> provider;
};

// The gRPC collection admin service (collection_mgmt_provider_fl.cc): one call per operation,
// the listing read back in the service's order. A maximum expiry whose whole seconds do not fit
// the protocol's 32 bits is refused with an invalid-argument error, nothing sent.
class collectionsManagementProviderFl final : public collectionsManagementProvider, public flProviderBase {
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

  std::shared_ptr<quillonrpc::CollectionAdminServiceClient> provider;
  std::string bucketName;
};

// The gRPC bucket admin service (bucket_mgmt_provider_fl.h).
class bucketManagementProviderFl final : public bucketManagementProvider, public flProviderBase {
 public:
  base::Error CreateBucket(const CreateBucketSettings& settings, const CreateBucketOptions& opts) override;
  base::Error DropBucket(const std::string& name, const DropBucketOptions& opts) override;
  base::Error FlushBucket(const std::string& name, const FlushBucketOptions& opts) override;
  base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(const GetAllBucketsOptions& opts) override;
  base::Result<BucketSettings> GetBucket(const std::string& name, const GetBucketOptions& opts) override;
  base::Error UpdateBucket(const BucketSettings& settings, const UpdateBucketOptions& opts) override;

  std::shared_ptr<quillonrpc::BucketAdminServiceClient> provider;
};

// Polls the routing client's state; the same for every bucket.
class waitUntilReadyProviderFl final : public waitUntilReadyProvider {
 public:
  // wait_until_ready.h: waitUntilReadyFl over client.
  base::Error WaitUntilReady(std::chrono::steady_clock::time_point deadline,
                             const WaitUntilReadyOptions& opts) override;
  std::shared_ptr<const RetryStrategy> defaultRetryStrategy;
  std::shared_ptr<quillonrpc::RoutingClient> client;
};

}  // namespace plover
