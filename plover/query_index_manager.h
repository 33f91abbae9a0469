// The query index manager: creates, drops, lists, builds and awaits the query service's secondary
// indexes. Cluster::QueryIndexes hands out QueryIndexManager, which names the bucket in every call
// and may narrow to a scope and collection through the options; Collection::QueryIndexes hands
// out CollectionQueryIndexManager, which always works on its one collection.
//
// Every operation runs through the operation runner (runner.h) with the connection's query-index
// provider, service "management" and its operation name ("manager_query_create_index" and so on)
// as span and metric name. After the provider was had the arguments are checked; a refusal is an
// invalid-argument error (matching ErrInvalidArgument) and nothing is sent. On a core-client
// connection the provider runs query-language statements through the query service
// (query_index_provider_core.cc); on an "orvelle2" connection it calls the gRPC query admin
// service (query_index_provider_fl.cc).
//
// Names and keys go into the statements between backquotes as given, so over the core client a
// name or key holding a backquote is refused (invalid argument, nothing sent), and a build whose
// listing holds such a name fails before the BUILD statement is sent.
//
// Thread safety: the managers hold only their controller; any number of threads may use them at
// once. Each call gets a provider of its own and blocks until the reply is read (a watch: until
// the indexes are online, one is missing, or its time is up).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

// "gsi" or "views".
using QueryIndexType = std::string;

struct QueryIndex {
  std::string Name;
  bool IsPrimary = false;
  QueryIndexType Type;
  std::string State;  // "online", "deferred", "building", ...
  std::string Keyspace;
  std::string Namespace;
  std::vector<std::string> IndexKey;
  std::string Condition;
  std::string Partition;
  std::string CollectionName;  // empty for a bucket-level index
  std::string ScopeName;       // empty for a bucket-level index
  std::string BucketName;
  friend bool operator==(const QueryIndex&, const QueryIndex&) = default;
};

// What every options record but the watch's has. Zero values: the transport's timeout (the
// management timeout over the core client, the query timeout over gRPC), the connection's retry
// strategy, no parent span, never cancelled, and the bucket itself rather than one of its
// collections.
struct queryIndexOpOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  std::string ScopeName;
  std::string CollectionName;
  base::Context Context;
};

struct CreateQueryIndexOptions : queryIndexOpOptions {
  bool IgnoreIfExists = false;
  bool Deferred = false;
  int NumReplicas = 0;  // zero or below: not sent over the core client
};

struct CreatePrimaryQueryIndexOptions : queryIndexOpOptions {
  bool IgnoreIfExists = false;
  bool Deferred = false;
  std::string CustomName;  // empty: the server's primary index name
  int NumReplicas = 0;
};

struct DropQueryIndexOptions : queryIndexOpOptions {
  bool IgnoreIfNotExists = false;
};

struct DropPrimaryQueryIndexOptions : queryIndexOpOptions {
  bool IgnoreIfNotExists = false;
  std::string CustomName;
};

struct GetAllQueryIndexesOptions : queryIndexOpOptions {};
struct BuildDeferredQueryIndexOptions : queryIndexOpOptions {};

// The watch takes its timeout as an argument.
struct WatchQueryIndexOptions {
  bool WatchPrimary = false;  // also waits for "#primary"
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  std::string ScopeName;
  std::string CollectionName;
  base::Context Context;
};

// opts: none for the defaults.
class QueryIndexManager final : public managementFacade<queryIndexProvider> {
 public:
  using managementFacade::managementFacade;

  base::Error CreateIndex(const std::string& bucketName, const std::string& indexName,
                          const std::vector<std::string>& keys, const CreateQueryIndexOptions* opts = nullptr) const;
  base::Error CreatePrimaryIndex(const std::string& bucketName,
                                 const CreatePrimaryQueryIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& bucketName, const std::string& indexName,
                        const DropQueryIndexOptions* opts = nullptr) const;
  base::Error DropPrimaryIndex(const std::string& bucketName, const DropPrimaryQueryIndexOptions* opts = nullptr) const;
  base::Result<std::vector<QueryIndex>> GetAllIndexes(const std::string& bucketName,
                                                      const GetAllQueryIndexesOptions* opts = nullptr) const;
  // The names of the indexes a build was asked of (none deferred: an empty list).
  base::Result<std::vector<std::string>> BuildDeferredIndexes(
      const std::string& bucketName, const BuildDeferredQueryIndexOptions* opts = nullptr) const;
  // Until every named index is online: ErrIndexNotFound at once for a name not listed,
  // ErrUnambiguousTimeout when timeout passes first.
  base::Error WatchIndexes(const std::string& bucketName, const std::vector<std::string>& watchList,
                           base::Duration timeout, const WatchQueryIndexOptions* opts = nullptr) const;
};

// The same operations on one collection; options naming a scope or collection are refused.
class CollectionQueryIndexManager {
 public:
  explicit CollectionQueryIndexManager(std::shared_ptr<const plover::Collection> c);
  const providerController<std::shared_ptr<queryIndexProvider>>& controller() const { return controller_; }
  const plover::Collection& collection() const { return *collection_; }

  base::Error CreateIndex(const std::string& indexName, const std::vector<std::string>& keys,
                          const CreateQueryIndexOptions* opts = nullptr) const;
  base::Error CreatePrimaryIndex(const CreatePrimaryQueryIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& indexName, const DropQueryIndexOptions* opts = nullptr) const;
  base::Error DropPrimaryIndex(const DropPrimaryQueryIndexOptions* opts = nullptr) const;
  base::Result<std::vector<QueryIndex>> GetAllIndexes(const GetAllQueryIndexesOptions* opts = nullptr) const;
  base::Result<std::vector<std::string>> BuildDeferredIndexes(
      const BuildDeferredQueryIndexOptions* opts = nullptr) const;
  base::Error WatchIndexes(const std::vector<std::string>& watchList, base::Duration timeout,
                           const WatchQueryIndexOptions* opts = nullptr) const;

 private:
  std::shared_ptr<const plover::Collection> collection_;  // shared: the controller points at its keyspace
  providerController<std::shared_ptr<queryIndexProvider>> controller_;
};

}  // namespace plover
