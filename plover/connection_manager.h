// connectionManager: the contract between every SDK handle (Cluster, Bucket, Scope, Collection and
// the management facades) and the connection to the cluster. Two implementations: the core
// client's (std_connection_mgr.h) and the gRPC one, which Connect picks for the "orvelle2" scheme.
//
// Connect calls buildConfig, connect and initTransactions, in that order, once each; Bucket calls
// openBucket; every operation calls MarkOpBeginning, one getter, the provider's operation and
// MarkOpCompleted (runner.h); Cluster's Close calls close. An empty bucket name means cluster level
// wherever a getter takes one.
//
// Every getter makes a new provider. After close the getters that would work answer ErrShutdown
// and a second close answers ErrShutdown; close returns only once every operation marked before
// it began has been marked completed.
//
// Thread safety: getters, MarkOpBeginning, MarkOpCompleted and getMeter may be called from any
// thread at any time, close included. buildConfig, connect and initTransactions are called by
// Connect alone, before the manager is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "plover/cluster_options.h"
#include "plover/cluster_settings.h"
#include "plover/meter.h"
#include "plover/mgmt.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/runner.h"
#include "plover/tracing.h"

namespace plover {

class Cluster;
class coreBucketAgent;  // providers_core.h

class connectionManager : public opController {
 public:
  ~connectionManager() override = default;

  virtual base::Error buildConfig(const clusterSettings& cluster) = 0;
  virtual base::Error close() = 0;
  virtual base::Error connect() = 0;
  // The bucket's core agent, for the transactions engine.
  virtual base::Result<std::shared_ptr<coreBucketAgent>> connection(const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<analyticsIndexProvider>> getAnalyticsIndexProvider() = 0;
  virtual base::Result<std::shared_ptr<analyticsProvider>> getAnalyticsProvider() = 0;
  virtual base::Result<std::shared_ptr<bucketManagementProvider>> getBucketManagementProvider() = 0;
  virtual base::Result<std::shared_ptr<collectionsManagementProvider>> getCollectionsManagementProvider(
      const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<diagnosticsProvider>> getDiagnosticsProvider(const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<eventingManagementProvider>> getEventingManagementProvider() = 0;
  virtual base::Result<std::shared_ptr<httpProvider>> getHTTPProvider(const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<internalProvider>> getInternalProvider() = 0;
  virtual base::Result<std::shared_ptr<kvBulkProvider>> getKvBulkProvider(const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<kvCapabilityVerifier>> getKvCapabilitiesProvider(
      const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<kvProvider>> getKvProvider(const std::string& bucketName) = 0;
  // None once close has released it; never fails.
  virtual std::shared_ptr<meterWrapper> getMeter() = 0;
  virtual base::Result<std::shared_ptr<queryIndexProvider>> getQueryIndexProvider() = 0;
  virtual base::Result<std::shared_ptr<queryProvider>> getQueryProvider() = 0;
  virtual base::Result<std::shared_ptr<searchCapabilityVerifier>> getSearchCapabilitiesProvider() = 0;
  virtual base::Result<std::shared_ptr<searchIndexProvider>> getSearchIndexProvider() = 0;
  virtual base::Result<std::shared_ptr<searchProvider>> getSearchProvider() = 0;
  virtual base::Result<std::shared_ptr<transactionsProvider>> getTransactionsProvider() = 0;
  virtual base::Result<std::shared_ptr<userManagerProvider>> getUserManagerProvider() = 0;
  virtual base::Result<std::shared_ptr<viewIndexProvider>> getViewIndexProvider(const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<viewProvider>> getViewProvider(const std::string& bucketName) = 0;
  virtual base::Result<std::shared_ptr<waitUntilReadyProvider>> getWaitUntilReadyProvider(
      const std::string& bucketName) = 0;
  virtual base::Error initTransactions(const TransactionsConfig& config, Cluster& cluster) = 0;
  virtual base::Error openBucket(const std::string& bucketName) = 0;
};

// A tracer that counts its users: Connect calls AddRef once, the connection's close DecRef once.
// A tracer that implements it may start work at the first AddRef and stop it at the last DecRef.
class refCountedRequestTracer {
 public:
  virtual ~refCountedRequestTracer() = default;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t DecRef() = 0;
};

// The last steps of both managers' close: DecRef of a counting tracer, and the stop of a
// LoggingMeter's reporting task (which returns once the task has ended). Either may be none.
void releaseTracer(const std::shared_ptr<tracerWrapper>& tracer);
void releaseMeter(const std::shared_ptr<meterWrapper>& meter);

// How Connect makes the manager of each kind, from the cluster built so far and the wrappers.
using connectionMgrFactory = std::function<std::shared_ptr<connectionManager>(
    const Cluster& cluster, std::shared_ptr<tracerWrapper> tracer, std::shared_ptr<meterWrapper> meter)>;

// The gRPC connection manager, for the "orvelle2" scheme. defaultRetry is the cluster's strategy
// itself, not the core client's wrapper.
std::shared_ptr<connectionManager> newFlConnectionMgr(const TimeoutsConfig& timeouts,
                                                      std::shared_ptr<tracerWrapper> tracer,
                                                      std::shared_ptr<meterWrapper> meter,
                                                      std::shared_ptr<const RetryStrategy> defaultRetry);

}  // namespace plover
