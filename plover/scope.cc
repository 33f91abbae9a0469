/*
 * Runs query, analytics and search statements against one scope and hands out the collection and
 * manager handles below it. Each statement builds a controller from the scope's shared state
 * (operation controller, meter, keyspace), and autoOpControl then calls the lambda with the
 * provider to use. Handles are built from copies of the scope's members, or of the whole scope.
 */
#include <memory>
#include <utility>

#include "plover/analytics.h"
#include "plover/bucket.h"
#include "plover/eventing_manager.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/runner.h"
#include "plover/search_options.h"
#include "plover/search_result.h"

namespace plover {

namespace {

// The controller of one scope-level statement; the scope outlives the call that uses it.
template <class P>
providerController<std::shared_ptr<P>> statementController(const Scope& scope, const providerGetter<P>& get,
                                                            std::string service) {
  providerController<std::shared_ptr<P>> c;
  c.get = get;
  // The controller takes a raw pointer here and the address of the scope's keyspace below, so it
  // owns neither and must not be kept after the statement returns.
  c.opController = scope.opController.get();
  c.meter = scope.opController->getMeter();  // at each call: the manager drops it at close
  c.keyspace = &scope.keyspace;
  c.service = std::move(service);
  return c;
}

}  // namespace

const std::string& Scope::BucketName() const { return bucket->Name(); }

// The return type is qualified because inside the class the plain name Collection means this
// method.
plover::Collection Scope::Collection(const std::string& name) const {
  plover::Collection c;
  // Assigns just the handleCopies part of the collection; its other members are filled one by one
  // below.
  static_cast<handleCopies&>(c) = *this;
  c.collectionName = name;
  c.scopeName = scopeName;
  c.bucket = bucket;
  c.keyspace = {keyspace.bucketName, scopeName, name};
  c.opController = opController;
  c.getKvProvider = getKvProvider;
  c.getKvBulkProvider = getKvBulkProvider;
  c.getQueryIndexProvider = getQueryIndexProvider;
  return c;
}

// The manager gets its own shared copy of the scope, so it may outlive the handle it was asked
// from.
ScopeSearchIndexManager Scope::SearchIndexes() const {
  return ScopeSearchIndexManager(std::make_shared<const Scope>(*this), getSearchIndexProvider);
}

ScopeEventingFunctionManager Scope::EventingFunctions() const {
  return ScopeEventingFunctionManager(std::make_shared<const Scope>(*this), getEventingManagementProvider);
}

base::Result<QueryResult> Scope::Query(const std::string& statement, const QueryOptions* opts) const {
  auto controller = statementController(*this, getQueryProvider, "query");
  // Null opts means default options, made inside the callback so that they live through the call.
  // A transactional query goes to the transactions object instead of the provider, still under the
  // same controller.
  return autoOpControl<QueryResult>(controller, "query", [&](std::shared_ptr<queryProvider>& provider) {
    const QueryOptions none;
    const QueryOptions& o = opts ? *opts : none;
    if (o.AsTransaction) return getTransactions()->singleQuery(statement, this, o);
    return provider->Query(statement, &keyspace, o);
  });
}

base::Result<AnalyticsResult> Scope::AnalyticsQuery(const std::string& statement,
                                                    const AnalyticsOptions* opts) const {
  auto controller = statementController(*this, getAnalyticsProvider, "analytics");
  return autoOpControl<AnalyticsResult>(controller, "analytics", [&](std::shared_ptr<analyticsProvider>& provider) {
    const AnalyticsOptions none;
    return provider->AnalyticsQuery(statement, &keyspace, opts ? opts : &none);
  });
}

base::Result<SearchResult> Scope::Search(const std::string& indexName, const SearchRequest& request,
                                         const SearchOptions* opts) const {
  // A malformed request returns here, before a controller is built or a provider asked for.
  if (base::Error err = checkSearchRequest(request)) return std::unexpected(err);
  auto controller = statementController(*this, getSearchProvider, "search");
  return autoOpControl<SearchResult>(controller, "search", [&](std::shared_ptr<searchProvider>& provider) {
    const SearchOptions none;
    return provider->Search(&keyspace, indexName, request, opts ? *opts : none);
  });
}

}  // namespace plover
