#include "plover/bucket.h"

#include <utility>

#include "base/timer.h"
#include "plover/runner.h"

namespace plover {

Bucket::Bucket(bucketParams params, std::string name)
    : params_(std::move(params)), bucketName_(std::move(name)), keyspace_{bucketName_, "", ""} {}

std::shared_ptr<Bucket> Bucket::open(const Cluster& cluster, std::string name) {
  bucketParams p;
  p.copies = {cluster.timeoutsConfig, cluster.transcoder, cluster.retryStrategyWrapper, cluster.compressor,
              cluster.useMutationTokens};
  p.useServerDurations = cluster.useServerDurations;
  p.connectionManager = cluster.connectionMgr;
  // The cluster's handle is shared, so the bucket needs no pointer to the cluster itself.
  p.getTransactions = [txns = cluster.Transactions()] { return txns; };
  return open(std::move(p), std::move(name));
}

std::shared_ptr<Bucket> Cluster::Bucket(const std::string& name) const { return plover::Bucket::open(*this, name); }

std::shared_ptr<Bucket> Bucket::open(bucketParams params, std::string name) {
  std::shared_ptr<Bucket> b(new Bucket(std::move(params), std::move(name)));
  b->bootstrapError_ = b->params_.connectionManager->openBucket(b->bucketName_);
  return b;
}

template <class P, class Get>
base::Result<std::shared_ptr<P>> Bucket::checked(Get&& get) const {
  if (bootstrapError_) return std::unexpected(bootstrapError_);
  return get(*params_.connectionManager);
}

// Which getters pass the bucket name and which return the stored opening error first:
//   bucket name and stored error: kv, kv capabilities, kv bulk, view, view index, collections
//   stored error only: query, query index, search, analytics, eventing
//   neither: search index; bucket name only: diagnostics, wait until ready
base::Result<std::shared_ptr<kvProvider>> Bucket::getKvProvider() const {
  return checked<kvProvider>([&](connectionManager& m) { return m.getKvProvider(bucketName_); });
}
base::Result<std::shared_ptr<kvCapabilityVerifier>> Bucket::getKvCapabilitiesProvider() const {
  return checked<kvCapabilityVerifier>([&](connectionManager& m) { return m.getKvCapabilitiesProvider(bucketName_); });
}
base::Result<std::shared_ptr<kvBulkProvider>> Bucket::getKvBulkProvider() const {
  return checked<kvBulkProvider>([&](connectionManager& m) { return m.getKvBulkProvider(bucketName_); });
}
base::Result<std::shared_ptr<viewProvider>> Bucket::getViewProvider() const {
  return checked<viewProvider>([&](connectionManager& m) { return m.getViewProvider(bucketName_); });
}
base::Result<std::shared_ptr<viewIndexProvider>> Bucket::getViewIndexProvider() const {
  return checked<viewIndexProvider>([&](connectionManager& m) { return m.getViewIndexProvider(bucketName_); });
}
base::Result<std::shared_ptr<collectionsManagementProvider>> Bucket::getCollectionsManagementProvider() const {
  return checked<collectionsManagementProvider>(
      [&](connectionManager& m) { return m.getCollectionsManagementProvider(bucketName_); });
}
base::Result<std::shared_ptr<queryProvider>> Bucket::getQueryProvider() const {
  return checked<queryProvider>([](connectionManager& m) { return m.getQueryProvider(); });
}
base::Result<std::shared_ptr<queryIndexProvider>> Bucket::getQueryIndexProvider() const {
  return checked<queryIndexProvider>([](connectionManager& m) { return m.getQueryIndexProvider(); });
}
base::Result<std::shared_ptr<searchProvider>> Bucket::getSearchProvider() const {
  return checked<searchProvider>([](connectionManager& m) { return m.getSearchProvider(); });
}
base::Result<std::shared_ptr<analyticsProvider>> Bucket::getAnalyticsProvider() const {
  return checked<analyticsProvider>([](connectionManager& m) { return m.getAnalyticsProvider(); });
}
base::Result<std::shared_ptr<eventingManagementProvider>> Bucket::getEventingManagementProvider() const {
  return checked<eventingManagementProvider>([](connectionManager& m) { return m.getEventingManagementProvider(); });
}
base::Result<std::shared_ptr<searchIndexProvider>> Bucket::getSearchIndexProvider() const {
  return params_.connectionManager->getSearchIndexProvider();
}
base::Result<std::shared_ptr<diagnosticsProvider>> Bucket::getDiagnosticsProvider() const {
  return params_.connectionManager->getDiagnosticsProvider(bucketName_);
}
base::Result<std::shared_ptr<waitUntilReadyProvider>> Bucket::getWaitUntilReadyProvider() const {
  return params_.connectionManager->getWaitUntilReadyProvider(bucketName_);
}

plover::Scope Bucket::Scope(const std::string& name) const {
  plover::Scope s;
  static_cast<handleCopies&>(s) = params_.copies;
  s.scopeName = name;
  s.bucket = shared_from_this();
  s.keyspace = {bucketName_, name, ""};
  s.opController = params_.connectionManager;
  // Each getter holds the bucket, so the scope may outlive the caller's reference to it.
  auto b = s.bucket;
  s.getKvProvider = [b] { return b->getKvProvider(); };
  s.getKvBulkProvider = [b] { return b->getKvBulkProvider(); };
  s.getQueryProvider = [b] { return b->getQueryProvider(); };
  s.getQueryIndexProvider = [b] { return b->getQueryIndexProvider(); };
  s.getSearchProvider = [b] { return b->getSearchProvider(); };
  s.getSearchIndexProvider = [b] { return b->getSearchIndexProvider(); };
  s.getAnalyticsProvider = [b] { return b->getAnalyticsProvider(); };
  s.getEventingManagementProvider = [b] { return b->getEventingManagementProvider(); };
  s.getTransactions = params_.getTransactions;
  return s;
}

plover::Collection Bucket::Collection(const std::string& name) const { return DefaultScope().Collection(name); }

base::Error Bucket::WaitUntilReady(base::Duration timeout, const WaitUntilReadyOptions* opts) const {
  const WaitUntilReadyOptions none;
  const WaitUntilReadyOptions& o = opts ? *opts : none;
  providerController<std::shared_ptr<waitUntilReadyProvider>> controller{
      .get = [this] { return getWaitUntilReadyProvider(); },
      .opController = params_.connectionManager.get(),
      .meter = nullptr,
      .keyspace = nullptr,
      .service = "",
  };
  return autoOpControlErrorOnly(controller, "", [&](std::shared_ptr<waitUntilReadyProvider>& p) -> base::Error {
    if (bootstrapError_) return bootstrapError_;
    return p->WaitUntilReady(base::Timer::Due(timeout), o);
  });
}

}  // namespace plover
