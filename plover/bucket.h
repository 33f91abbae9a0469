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
#include "plover/connection_manager.h"
#include "plover/wait_until_ready.h"

namespace plover {

class Bucket;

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

// A scope of a bucket; its operations come with the scope handle's API.
struct Scope : handleCopies {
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

// A collection of a bucket; its operations come with the key-value API.
struct Collection : handleCopies {
  std::string collectionName;
  std::string scopeName;
  std::shared_ptr<const Bucket> bucket;
  plover::keyspace keyspace;  // bucket, scope, collection
  std::shared_ptr<connectionManager> opController;
  providerGetter<kvProvider> getKvProvider;
  providerGetter<kvBulkProvider> getKvBulkProvider;
  providerGetter<queryIndexProvider> getQueryIndexProvider;
};

// What a bucket copies of its cluster.
struct bucketParams {
  handleCopies copies;
  bool useServerDurations = true;
  std::shared_ptr<::plover::connectionManager> connectionManager;
  std::function<std::shared_ptr<plover::Transactions>()> getTransactions;
};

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

  const base::Error& bootstrapError() const { return bootstrapError_; }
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
