// Connect, the entry to the SDK: it fills the options' defaults, applies the timeout keys of the
// connection string, picks the connection manager by scheme (the gRPC one for "orvelle2", the
// core client's for every other), connects it, sets up transactions and returns the Cluster.
//
// Ownership: the Cluster owns its connection manager, tracer and meter. A failed Connect releases
// what it made (the meter's reporting task, the tracer's reference, a connected manager) and
// returns no handle. Close closes the manager; a Cluster destroyed without Close closes itself, so
// no task of it outlives it. The management facades and Transactions share the manager, so they
// stay safe to call after Close (every call then fails with ErrShutdown).
//
// Connection-string keys read here, each its last value: kv_timeout, kv_durable_timeout,
// kv_scan_timeout, query_timeout, analytics_timeout, search_timeout, view_timeout and
// management_timeout in whole milliseconds (no lower bound: 0 and negatives are kept), and
// disable_app_telemetry as a boolean text. The whole string also reaches the core client, which
// reads its own keys.
//
// Query and AnalyticsQuery hand the statement to the manager's provider through the operation
// runner (runner.h), which counts it as active, so a Close waits for it, and meters it. Their
// results are the caller's; one dropped unread closes its stream (query_result.h).
//
// Thread safety: Connect runs on the caller's thread. A Cluster's fields are written only by
// Connect; afterwards every method may be called from any thread, Close included.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <atomic>

#include "base/error.h"
#include "dialspec/dialspec.h"
#include "plover/cluster_options.h"
#include "plover/cluster_settings.h"
#include "plover/compressor.h"
#include "plover/connection_manager.h"
#include "plover/meter.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/runner.h"

namespace plover {

class AnalyticsIndexManager;   // analytics_index_manager.h
class Bucket;                  // bucket.h
struct Scope;                  // bucket.h
class BucketManager;           // bucket_manager.h
class EventingFunctionManager; // eventing_manager.h
class UserManager;             // user_manager.h
class QueryIndexManager;       // query_index_manager.h
class InternalCluster;         // diagnostics.h
struct WaitUntilReadyOptions;  // wait_until_ready.h

struct ClusterCloseOptions {};

// The bulk of every management facade: the provider controller of its operations, and the manager
// it shares so that the controller's pointers stay valid.
template <class P>
class managementFacade {
 public:
  managementFacade(std::shared_ptr<connectionManager> mgr, providerController<std::shared_ptr<P>> controller)
      : mgr_(std::move(mgr)), controller_(std::move(controller)) {}
  const providerController<std::shared_ptr<P>>& controller() const { return controller_; }

 private:
  std::shared_ptr<connectionManager> mgr_;
  providerController<std::shared_ptr<P>> controller_;
};

// The nine operations both search index facades share (search_index_manager.h); F gives
// controller() and searchScope() (none at cluster level).
template <class F>
class searchIndexOps {
 public:
  base::Result<std::vector<SearchIndex>> GetAllIndexes(const GetAllSearchIndexOptions* opts = nullptr) const;
  base::Result<SearchIndex> GetIndex(const std::string& indexName, const GetSearchIndexOptions* opts = nullptr) const;
  base::Error UpsertIndex(const SearchIndex& index, const UpsertSearchIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& indexName, const DropSearchIndexOptions* opts = nullptr) const;
  base::Result<std::vector<nlohmann::json>> AnalyzeDocument(const std::string& indexName, const nlohmann::json& document,
                                                            const AnalyzeDocumentOptions* opts = nullptr) const;
  base::Result<uint64_t> GetIndexedDocumentsCount(const std::string& indexName,
                                                  const GetIndexedDocumentsCountOptions* opts = nullptr) const;
  base::Error PauseIngest(const std::string& indexName, const PauseIngestSearchIndexOptions* opts = nullptr) const;
  base::Error ResumeIngest(const std::string& indexName, const ResumeIngestSearchIndexOptions* opts = nullptr) const;
  base::Error AllowQuerying(const std::string& indexName, const AllowQueryingSearchIndexOptions* opts = nullptr) const;
};

// The cluster-level search indexes. DisallowQuerying, FreezePlan and UnfreezePlan take the
// querying options, as the scope-level manager's do not.
class SearchIndexManager final : public managementFacade<searchIndexProvider>,
                                 public searchIndexOps<SearchIndexManager> {
 public:
  using managementFacade::managementFacade;
  const keyspace* searchScope() const { return nullptr; }

  base::Error DisallowQuerying(const std::string& indexName, const AllowQueryingSearchIndexOptions* opts = nullptr) const;
  base::Error FreezePlan(const std::string& indexName, const AllowQueryingSearchIndexOptions* opts = nullptr) const;
  base::Error UnfreezePlan(const std::string& indexName, const AllowQueryingSearchIndexOptions* opts = nullptr) const;
};

class TransactionsInternal;

// The cluster's transactions handle: its provider comes from the manager at each use.
class Transactions final : public managementFacade<transactionsProvider> {
 public:
  using managementFacade::managementFacade;

  // Runs logic once per attempt of one transaction, then commits or rolls back, retrying while
  // the engine allows; blocks the caller until the transaction has ended. Errors: the provider's
  // (ErrShutdown after close), the engine's when it cannot begin, or a TransactionFailedError,
  // TransactionExpiredError or TransactionCommitAmbiguousError (errors_transactions.h). The logs
  // are in the result or in the error's result. opts: none for the configured defaults.
  base::Result<TransactionResult> Run(const AttemptFunc& logic, const TransactionOptions* opts = nullptr) const;

  // Runs the statement as one transaction under opts.AsTransaction (scope: none at cluster
  // level), which the query service carries out alone ("tximplicit"); the result carries the
  // transaction's id, so that its Err and Close report the transaction's errors. A Context in
  // opts is refused before anything is begun; a transaction that expires gives
  // ErrUnambiguousTimeout.
  base::Result<QueryResult> singleQuery(const std::string& statement, const Scope* scope, QueryOptions opts) const;
  TransactionsInternal Internal() const;
};

// Inspection of the transactions machinery, for tests. Each call runs through the operation
// runner; when that fails (after close, say) it gives its empty answer.
class TransactionsInternal {
 public:
  explicit TransactionsInternal(const Transactions& parent) : parent_(&parent) {}
  // Cleans every queued request now and waits for the outcomes.
  std::vector<TransactionCleanupAttempt> ForceCleanupQueue() const;
  int32_t CleanupQueueLength() const;
  bool ClientCleanupEnabled() const;
  std::vector<quillon::TransactionLostATRLocation> CleanupLocations() const;

 private:
  const Transactions* parent_;
};

class Cluster : public clusterSettings {
 public:
  ~Cluster();  // Close, when not closed yet
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The manager's close; a failure is logged at warn and returned. A second call: ErrShutdown.
  base::Error Close(const ClusterCloseOptions* opts = nullptr);

  UserManager Users() const;
  BucketManager Buckets() const;
  AnalyticsIndexManager AnalyticsIndexes() const;
  QueryIndexManager QueryIndexes() const;
  SearchIndexManager SearchIndexes() const;
  EventingFunctionManager EventingFunctions() const;

  // The bucket's handle (bucket.h); opening it again makes a new one.
  std::shared_ptr<plover::Bucket> Bucket(const std::string& name) const;
  // Until the cluster can serve the services asked for, or timeout has passed (wait_until_ready.h).
  base::Error WaitUntilReady(base::Duration timeout, const WaitUntilReadyOptions* opts = nullptr) const;

  // One statement of the query service (query_result.h; opts: none for the defaults), run by the
  // operation runner as "query"; with opts->AsTransaction it goes to Transactions' singleQuery.
  base::Result<QueryResult> Query(const std::string& statement, const QueryOptions* opts = nullptr) const;
  // One statement of the analytics service (analytics.h), run by the runner as "analytics".
  base::Result<AnalyticsResult> AnalyticsQuery(const std::string& statement,
                                               const AnalyticsOptions* opts = nullptr) const;
  // A search of the index (search_result.h; opts: none for the defaults), run by the runner as
  // "search": the older form with one query, and a request with a query, a vector search or both
  // (refused when it has neither).
  base::Result<SearchResult> SearchQuery(const std::string& indexName, const search::Query& query,
                                         const SearchOptions* opts = nullptr) const;
  base::Result<SearchResult> Search(const std::string& indexName, const SearchRequest& request,
                                    const SearchOptions* opts = nullptr) const;
  const std::shared_ptr<plover::Transactions>& Transactions() const { return transactions; }

  // Health reports and the internal view (diagnostics.h); over the core client only.
  base::Result<PingResult> Ping(const PingOptions* opts = nullptr) const;
  base::Result<DiagnosticsResult> Diagnostics(const DiagnosticsOptions* opts = nullptr) const;
  InternalCluster Internal() const;

  // Set by Connect, read by the handles afterwards (the connection managers read the settings).
  std::shared_ptr<plover::connectionManager> connectionMgr;
  std::shared_ptr<Transcoder> transcoder;
  std::shared_ptr<const RetryStrategy> retryStrategy;  // the chosen strategy itself
  plover::TransactionsConfig transactionsConfig;
  plover::compressor compressor;
  std::shared_ptr<plover::Transactions> transactions;
  plover::keyspace keyspace;  // empty at cluster level
  std::string preferredServerGroup;

 private:
  friend base::Result<std::unique_ptr<Cluster>> clusterFromOptions(const ClusterOptions& opts);
  Cluster() = default;

  std::atomic<bool> closeCalled_{false};

  template <class Facade, class P>
  Facade makeFacade(base::Result<std::shared_ptr<P>> (connectionManager::*getter)()) const;
};

base::Result<std::unique_ptr<Cluster>> Connect(std::string_view connStr, const ClusterOptions& opts);

// ---- The steps of Connect, for its tests.

// The cluster of the options with every default filled in; no connection, no manager.
base::Result<std::unique_ptr<Cluster>> clusterFromOptions(const ClusterOptions& opts);
// Applies the connection string's own keys to the cluster; the first bad value's error.
base::Error parseExtraConnStrOptions(Cluster& cluster, const dialspec::ConnSpec& connSpec);

// How Connect makes the manager of each kind (connectionMgrFactory: connection_manager.h).
struct connectionMgrFactories {
  connectionMgrFactory core;  // every scheme but "orvelle2"
  connectionMgrFactory fl;    // "orvelle2"
};
// The real managers.
connectionMgrFactories defaultConnectionMgrFactories();
// Connect with the managers the factories make.
base::Result<std::unique_ptr<Cluster>> connectWith(std::string_view connStr, const ClusterOptions& opts,
                                                   const connectionMgrFactories& factories);

}  // namespace plover
