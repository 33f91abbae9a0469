// stdConnectionMgr: the connection manager over the core client's agent group (one cluster-level
// agent plus one agent per opened bucket), for every scheme but "orvelle2".
//
// buildConfig turns the cluster's options into the core client's configuration, then hands the
// connection string, written back, to the core client, whose own keys override (so
// enable_mutation_tokens=false wins over the options). With TLS, the trust roots are the
// InternalConfig provider's; else, when TLSRootCAs or TLSSkipVerify is set, a provider that gives
// no pool for skip-verify and the given pool otherwise; else the core client's own roots.
//
// Getters: ErrShutdown once closed; "cluster not yet connected" before connect; "bucket not yet
// connected" for a bucket not opened ("provider not yet connected" from the wait-until-ready
// getter). A getter that uses another returns that getter's error first.
//
// close: closed flag (a second close is ErrShutdown), the transactions manager's close (a failure
// is only logged), the agent group's close (under the lock), the wait for every operation in
// flight (not under the lock, which an operation may need to finish), the tracer's DecRef, the
// LoggingMeter's stop, the telemetry reporter's close (under the lock); the group's close error is
// returned.
//
// Thread safety: see connection_manager.h. lock_ guards agentGroup_ writes, config_, txns_ and
// appTelemetryReporter_; getters read agentGroup_ and txns_ atomically without it, so a getter
// never waits for a close.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/atomic_shared_ptr.h"
#include "plover/connection_manager.h"
#include "plover/providers_core.h"
#include "quillon/agent/agent_group.h"
#include "quillon/telemetry/telemetry_component.h"

namespace plover {

struct stdConnectionMgrParams {
  std::shared_ptr<coreRetryStrategyWrapper> retryStrategyWrapper;
  std::shared_ptr<Transcoder> transcoder;
  TimeoutsConfig timeouts;
  std::shared_ptr<tracerWrapper> tracer;
  std::shared_ptr<meterWrapper> meter;
  std::string preferredServerGroup;
  coreAgentGroupFactory createAgentGroup;  // empty: the real core client
};

class stdConnectionMgr final : public connectionManager {
 public:
  explicit stdConnectionMgr(stdConnectionMgrParams params);
  ~stdConnectionMgr() override;

  void MarkOpBeginning() override { activeOps_.MarkOpBeginning(); }
  void MarkOpCompleted() override { activeOps_.MarkOpCompleted(); }

  base::Error buildConfig(const clusterSettings& cluster) override;
  base::Error close() override;
  base::Error connect() override;
  base::Result<std::shared_ptr<coreBucketAgent>> connection(const std::string& bucketName) override;
  base::Result<std::shared_ptr<analyticsIndexProvider>> getAnalyticsIndexProvider() override;
  base::Result<std::shared_ptr<analyticsProvider>> getAnalyticsProvider() override;
  base::Result<std::shared_ptr<bucketManagementProvider>> getBucketManagementProvider() override;
  base::Result<std::shared_ptr<collectionsManagementProvider>> getCollectionsManagementProvider(
      const std::string& bucketName) override;
  base::Result<std::shared_ptr<diagnosticsProvider>> getDiagnosticsProvider(const std::string& bucketName) override;
  base::Result<std::shared_ptr<eventingManagementProvider>> getEventingManagementProvider() override;
  base::Result<std::shared_ptr<httpProvider>> getHTTPProvider(const std::string& bucketName) override;
  base::Result<std::shared_ptr<internalProvider>> getInternalProvider() override;
  base::Result<std::shared_ptr<kvBulkProvider>> getKvBulkProvider(const std::string& bucketName) override;
  base::Result<std::shared_ptr<kvCapabilityVerifier>> getKvCapabilitiesProvider(const std::string& bucketName) override;
  base::Result<std::shared_ptr<kvProvider>> getKvProvider(const std::string& bucketName) override;
  std::shared_ptr<meterWrapper> getMeter() override { return meter_.load(); }
  base::Result<std::shared_ptr<queryIndexProvider>> getQueryIndexProvider() override;
  base::Result<std::shared_ptr<queryProvider>> getQueryProvider() override;
  base::Result<std::shared_ptr<searchCapabilityVerifier>> getSearchCapabilitiesProvider() override;
  base::Result<std::shared_ptr<searchIndexProvider>> getSearchIndexProvider() override;
  base::Result<std::shared_ptr<searchProvider>> getSearchProvider() override;
  base::Result<std::shared_ptr<transactionsProvider>> getTransactionsProvider() override;
  base::Result<std::shared_ptr<userManagerProvider>> getUserManagerProvider() override;
  base::Result<std::shared_ptr<viewIndexProvider>> getViewIndexProvider(const std::string& bucketName) override;
  base::Result<std::shared_ptr<viewProvider>> getViewProvider(const std::string& bucketName) override;
  base::Result<std::shared_ptr<waitUntilReadyProvider>> getWaitUntilReadyProvider(
      const std::string& bucketName) override;
  base::Error initTransactions(const TransactionsConfig& config, Cluster& cluster) override;
  base::Error openBucket(const std::string& bucketName) override;

  // What buildConfig made, for tests; none before it.
  std::shared_ptr<const quillon::AgentGroupConfig> config() const;
  bool hasAppTelemetryReporter() const;

 private:
  // ErrShutdown, "cluster not yet connected", or the group.
  base::Result<std::shared_ptr<coreAgentGroup>> group() const;
  // group()'s errors, notConnected's text, or the bucket's agent.
  base::Result<std::shared_ptr<coreBucketAgent>> bucketAgent(const std::string& bucketName,
                                                             const char* notConnected) const;
  // A mgmtProviderCore over getHTTPProvider(bucketName).
  base::Result<std::shared_ptr<mgmtProvider>> mgmtProviderFor(const std::string& bucketName);
  // What every provider shares; ErrShutdown once close has released the tracer.
  base::Result<coreProviderBase> providerBase() const;
  base::Result<std::shared_ptr<queryProviderCore>> makeQueryProvider();
  base::Result<std::shared_ptr<analyticsProviderCore>> makeAnalyticsProvider();
  // A cluster-level REST provider: a mgmtProviderCore over getHTTPProvider("") and the tracer.
  template <class Provider, class Interface>
  base::Result<std::shared_ptr<Interface>> makeMgmtProvider();

  const std::shared_ptr<coreRetryStrategyWrapper> retryStrategyWrapper_;
  const std::shared_ptr<Transcoder> transcoder_;
  const TimeoutsConfig timeouts_;
  base::AtomicSharedPtr<tracerWrapper> tracer_;  // none once closed
  base::AtomicSharedPtr<meterWrapper> meter_;    // none once closed
  const std::string preferredServerGroup_;
  const coreAgentGroupFactory createAgentGroup_;

  mutable std::mutex lock_;
  std::shared_ptr<quillon::AgentGroupConfig> config_;
  base::AtomicSharedPtr<coreAgentGroup> agentGroup_;
  base::AtomicSharedPtr<transactionsProviderCore> txns_;
  std::shared_ptr<quillon::TelemetryReporter> appTelemetryReporter_;

  std::atomic<bool> closed_{false};
  activeOpCounter activeOps_;
};

// Connect's factory of this manager, over the given agent groups (empty: the real core client).
connectionMgrFactory stdConnectionMgrFactory(coreAgentGroupFactory createAgentGroup = {});

}  // namespace plover
