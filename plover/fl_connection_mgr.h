// flConnectionMgr: the connection manager for the "orvelle2" scheme. Every operation goes over
// gRPC through one routing client, a pool of TLS connections to the single host the connection
// string names (port 18098 unless it gives one).
//
// buildConfig resolves the connection string, takes the first user and password the
// authenticator gives (an authenticator that gives none fails with ErrNoGrpcCredentials), and
// hands the TLS settings on as they are: TLSRootCAs is the pool the server must chain to,
// TLSSkipVerify connects without verifying it, neither verifies against the system's roots. The
// routing client sends the pair as basic credentials with every call. connect dials; the pool
// connects in the background.
//
// Only key-value, query, search, query-index, search-index, collection and bucket management,
// wait until ready and the (refusing) transactions provider work here; they answer ErrShutdown
// once closed and otherwise never fail. Every other getter answers ErrFeatureNotAvailable at once,
// before and after close alike. Buckets need no opening.
//
// close: the closed flag (a second close is ErrShutdown), the routing client's close, the wait for
// every operation in flight, the tracer's DecRef and the LoggingMeter's stop; the routing client's
// close error is returned.
//
// A tracer or meter that also implements OtelAwareRequestTracer or OtelAwareMeter hands its
// telemetry provider to the routing client, which reports every call to it.
//
// Thread safety: see connection_manager.h. lock_ serialises connect; the routing client, tracer
// and meter are read atomically, so getters and close never wait for each other.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/atomic_shared_ptr.h"
#include "base/error.h"
#include "plover/connection_manager.h"
#include "plover/fl_op_manager.h"
#include "quillonrpc/routingclient.h"
#include "quillonrpc/telemetry.h"

namespace plover {

// A tracer backed by a distributed-tracing library whose spans the gRPC calls can join.
class OtelAwareRequestTracer {
 public:
  virtual ~OtelAwareRequestTracer() = default;
  virtual std::shared_ptr<quillonrpc::TracerProvider> Provider() = 0;
  // The library's tracer behind this one; the SDK does not look into it.
  virtual std::shared_ptr<void> Wrapped() = 0;
};

// A meter backed by a metrics library that the gRPC calls can report to.
class OtelAwareMeter {
 public:
  virtual ~OtelAwareMeter() = default;
  virtual std::shared_ptr<quillonrpc::MeterProvider> Provider() = 0;
  // The library's meter behind this one; the SDK does not look into it.
  virtual std::shared_ptr<void> Wrapped() = 0;
};

inline const base::Error ErrNoGrpcCredentials =
    base::Error::New("the authenticator gave no username and password for the orvelle2 connection");

class flConnectionMgr final : public connectionManager {
 public:
  flConnectionMgr(const TimeoutsConfig& timeouts, std::shared_ptr<tracerWrapper> tracer,
                  std::shared_ptr<meterWrapper> meter, std::shared_ptr<const RetryStrategy> defaultRetry);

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
  // Nothing to set up: the gRPC connection has no transactions.
  base::Error initTransactions(const TransactionsConfig&, Cluster&) override { return {}; }
  // Nothing to open.
  base::Error openBucket(const std::string&) override { return {}; }

  // What buildConfig made, for tests.
  const std::string& host() const { return host_; }
  const quillonrpc::DialOptions& dialOptions() const { return config_; }

 private:
  // What a working getter hands on; ErrShutdown once closed.
  struct connected {
    std::shared_ptr<quillonrpc::RoutingClient> agent;
    std::shared_ptr<tracerWrapper> tracer;
    std::shared_ptr<meterWrapper> meter;
  };
  base::Result<connected> open() const;
  // open()'s error, or the provider make(connected) gives.
  template <class P, class Make>
  base::Result<std::shared_ptr<P>> provide(Make&& make) const {
    base::Result<connected> c = open();
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<P>(make(*c));
  }
  // A new op-manager provider for a service, with the query timeout as its default.
  std::shared_ptr<const flOpManagerProvider> managerProvider(const connected& c, std::string service) const;

  const TimeoutsConfig timeouts_;
  const std::shared_ptr<const RetryStrategy> defaultRetry_;
  base::AtomicSharedPtr<tracerWrapper> tracer_;  // none once closed
  base::AtomicSharedPtr<meterWrapper> meter_;    // none once closed

  // Written by buildConfig, read by connect; both run before the manager is shared.
  std::string host_;
  quillonrpc::DialOptions config_;

  std::mutex lock_;  // held by connect
  base::AtomicSharedPtr<quillonrpc::RoutingClient> agent_;  // none until connect succeeds

  std::atomic<bool> closed_{false};
  activeOpCounter activeOps_;
};

}  // namespace plover
