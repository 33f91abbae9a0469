/*
 * Manages one gRPC routing client and hands out the SDK's service providers built on it. Settings
 * pass through buildConfig into a host and dial options, connect dials with them and publishes the
 * client, and open takes a snapshot of client, tracer and meter for the builders to use. close
 * sets the closed flag first, then closes the client, waits for running operations and lets go of
 * the tracer and meter. buildConfig must succeed before connect. Getters for services this
 * connection does not offer answer ErrFeatureNotAvailable in any state.
 */
#include "plover/fl_connection_mgr.h"

#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "dialspec/dialspec.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/logging.h"
#include "plover/logging_rpc.h"
#include "plover/query_result.h"

namespace plover {

namespace {

// Before connect there is no routing client to hand out; Connect never shares the manager then.
const base::Error errNotConnected = base::Error::New("cluster not yet connected");

// Looks at no connection state, so these getters give the same answer before connect and after
// close.
template <class P>
base::Result<std::shared_ptr<P>> notAvailable() {
  return std::unexpected(ErrFeatureNotAvailable);
}

// A provider of the query, search or management services over its service client.
template <class Fl, class Client>
std::shared_ptr<Fl> serviceProvider(std::shared_ptr<Client> client,
                                    std::shared_ptr<const flOpManagerProvider> managerProvider) {
  // Works for any provider type with assignable provider and managerProvider members; fields
  // beyond those two are for the caller to set on the result.
  auto p = std::make_shared<Fl>();
  p->provider = std::move(client);
  p->managerProvider = std::move(managerProvider);
  return p;
}

}  // namespace

// Only stores its arguments; nothing is dialled until buildConfig and connect have run.
flConnectionMgr::flConnectionMgr(const TimeoutsConfig& timeouts, std::shared_ptr<tracerWrapper> tracer,
                                 std::shared_ptr<meterWrapper> meter, std::shared_ptr<const RetryStrategy> defaultRetry)
    : timeouts_(timeouts), defaultRetry_(std::move(defaultRetry)), tracer_(std::move(tracer)), meter_(std::move(meter)) {}

std::shared_ptr<connectionManager> newFlConnectionMgr(const TimeoutsConfig& timeouts,
                                                      std::shared_ptr<tracerWrapper> tracer,
                                                      std::shared_ptr<meterWrapper> meter,
                                                      std::shared_ptr<const RetryStrategy> defaultRetry) {
  return std::make_shared<flConnectionMgr>(timeouts, std::move(tracer), std::move(meter), std::move(defaultRetry));
}

// Fills host_ and config_, which connect reads. config_ is assigned at the very end, so a failure
// on the way leaves its previous value, though host_ may already be new.
base::Error flConnectionMgr::buildConfig(const clusterSettings& cluster) {
  base::Result<dialspec::ResolvedConnSpec> resolved = dialspec::Resolve(cluster.cSpec);
  if (!resolved) return resolved.error();
  // A connection string may resolve well and still name no host for this kind of connection; that
  // is reported as a bad scheme. Otherwise host "node1" and port 1234 become "node1:1234".
  if (!resolved->Orvelle2Host) return dialspec::ErrBadScheme;
  host_ = fmt::format("{}:{}", resolved->Orvelle2Host->Host, resolved->Orvelle2Host->Port);

  // No authenticator and an authenticator with an empty list give the same error, while a failure
  // of the authenticator itself is passed on as it is.
  if (!cluster.auth) return ErrNoGrpcCredentials;
  base::Result<std::vector<UserPassPair>> creds = cluster.auth->Credentials(AuthCredsRequest{});
  if (!creds) return creds.error();
  if (creds->empty()) return ErrNoGrpcCredentials;

  quillonrpc::DialOptions opts;
  // Only the first pair is used, which is why the empty list has to be ruled out above.
  opts.Username = creds->front().username;
  opts.Password = creds->front().password;
  opts.InsecureSkipVerify = cluster.securityConfig.TLSSkipVerify;
  opts.ClientCertificate = cluster.securityConfig.TLSRootCAs;
  opts.Logger = newRPCClientLogger();
  // The dial options get a tracer provider only when the wrapped tracer is backed by a tracing
  // library; with any other tracer the field keeps its default. The meter below is treated the
  // same way.
  if (std::shared_ptr<tracerWrapper> tracer = tracer_.load())
    if (auto* aware = dynamic_cast<OtelAwareRequestTracer*>(tracer->tracer().get()))
      opts.TracerProvider = aware->Provider();
  if (std::shared_ptr<meterWrapper> meter = meter_.load())
    if (auto* aware = dynamic_cast<OtelAwareMeter*>(meter->meter().get())) opts.MeterProvider = aware->Provider();
  config_ = std::move(opts);
  return {};
}

// The lock lets one dial run at a time on this manager.
base::Error flConnectionMgr::connect() {
  std::lock_guard lock(lock_);
  base::Result<std::unique_ptr<quillonrpc::RoutingClient>> client =
      quillonrpc::DialContext(base::Context::Background(), host_, config_);
  if (!client) return client.error();
  // Published only after the dial succeeded. If the first dial fails, agent_ stays null and open
  // keeps answering errNotConnected.
  agent_.store(std::shared_ptr<quillonrpc::RoutingClient>(std::move(*client)));
  return {};
}

base::Error flConnectionMgr::close() {
  bool wasClosed = false;
  // The exchange lets exactly one caller through; a second close returns ErrShutdown at once,
  // without waiting for the first to finish. From here on open refuses new work.
  if (!closed_.compare_exchange_strong(wasClosed, true)) return ErrShutdown;

  base::Error err;
  // A manager that never connected has no client, so the error stays nil. A failure to close is
  // kept and returned at the end, so the wait and the releases below still happen.
  if (std::shared_ptr<quillonrpc::RoutingClient> agent = agent_.load()) err = agent->Close();

  logDebugf("Waiting for any active requests to complete");
  // Must come before the wrappers are released, since operations still running may use the tracer
  // and meter.
  activeOps_.waitUntilZero();

  releaseTracer(tracer_.load());
  tracer_.store(nullptr);
  releaseMeter(meter_.load());
  meter_.store(nullptr);
  return err;
}

// Reads the three shared pointers once, so a builder works from one set of objects even if close
// runs meanwhile. The closed flag is tested first, so a manager closed without ever connecting
// reports ErrShutdown, not errNotConnected.
base::Result<flConnectionMgr::connected> flConnectionMgr::open() const {
  if (closed_.load()) return std::unexpected(ErrShutdown);
  connected c{agent_.load(), tracer_.load(), meter_.load()};
  if (!c.agent) return std::unexpected(errNotConnected);
  // A close that began after the check above may already have let go of the wrappers.
  if (!c.tracer || !c.meter) return std::unexpected(ErrShutdown);
  return c;
}

// Takes the tracer and meter from the snapshot rather than from the members, which a concurrent
// close may already have set to null.
std::shared_ptr<const flOpManagerProvider> flConnectionMgr::managerProvider(const connected& c,
                                                                            std::string service) const {
  return std::make_shared<flOpManagerProvider>(defaultRetry_, c.tracer, timeouts_.QueryTimeout, c.meter,
                                               std::move(service));
}

// The bucket name is ignored: the provider gets the connection's key-value client whatever the
// bucket. It is handed no op manager provider, only the client and the tracer.
base::Result<std::shared_ptr<kvProvider>> flConnectionMgr::getKvProvider(const std::string&) {
  return provide<kvProvider>([](const connected& c) {
    auto p = std::make_shared<kvProviderFl>();
    p->client = c.agent->KvV1();
    p->tracer = c.tracer;
    return p;
  });
}

// Uses the same service client as the single-operation provider but is also given the meter.
base::Result<std::shared_ptr<kvBulkProvider>> flConnectionMgr::getKvBulkProvider(const std::string&) {
  return provide<kvBulkProvider>([](const connected& c) {
    auto p = std::make_shared<kvBulkProviderFl>();
    p->client = c.agent->KvV1();
    p->tracer = c.tracer;
    p->meter = c.meter;
    return p;
  });
}

base::Result<std::shared_ptr<queryProvider>> flConnectionMgr::getQueryProvider() {
  return provide<queryProvider>([this](const connected& c) {
    return serviceProvider<queryProviderFl>(c.agent->QueryV1(), managerProvider(c, "query"));
  });
}

// Index administration has a service client of its own and runs under the "management" label, not
// "query". Search indexes, collections and buckets follow the same pattern.
base::Result<std::shared_ptr<queryIndexProvider>> flConnectionMgr::getQueryIndexProvider() {
  return provide<queryIndexProvider>([this](const connected& c) {
    return serviceProvider<queryIndexProviderFl>(c.agent->QueryAdminV1(), managerProvider(c, "management"));
  });
}

base::Result<std::shared_ptr<searchProvider>> flConnectionMgr::getSearchProvider() {
  return provide<searchProvider>([this](const connected& c) {
    return serviceProvider<searchProviderFl>(c.agent->SearchV1(), managerProvider(c, "search"));
  });
}

base::Result<std::shared_ptr<searchIndexProvider>> flConnectionMgr::getSearchIndexProvider() {
  return provide<searchIndexProvider>([this](const connected& c) {
    return serviceProvider<searchIndexProviderFl>(c.agent->SearchAdminV1(), managerProvider(c, "management"));
  });
}

base::Result<std::shared_ptr<collectionsManagementProvider>> flConnectionMgr::getCollectionsManagementProvider(
    const std::string& bucketName) {
  // The builder captures the bucket name by reference, so it has to run before this getter
  // returns. The name is then copied into the provider.
  return provide<collectionsManagementProvider>([&](const connected& c) {
    auto p = serviceProvider<collectionsManagementProviderFl>(c.agent->CollectionV1(), managerProvider(c, "management"));
    p->bucketName = bucketName;
    return p;
  });
}

base::Result<std::shared_ptr<bucketManagementProvider>> flConnectionMgr::getBucketManagementProvider() {
  return provide<bucketManagementProvider>([this](const connected& c) {
    return serviceProvider<bucketManagementProviderFl>(c.agent->BucketV1(), managerProvider(c, "management"));
  });
}

// Readiness concerns the connection as a whole, so this provider gets the routing client itself
// instead of one service's client. The default retry strategy is set directly because no op
// manager provider is passed along.
base::Result<std::shared_ptr<waitUntilReadyProvider>> flConnectionMgr::getWaitUntilReadyProvider(const std::string&) {
  return provide<waitUntilReadyProvider>([this](const connected& c) {
    auto p = std::make_shared<waitUntilReadyProviderFl>();
    p->defaultRetryStrategy = defaultRetry_;
    p->client = c.agent;
    return p;
  });
}

base::Result<std::shared_ptr<transactionsProvider>> flConnectionMgr::getTransactionsProvider() {
  // The snapshot is not used; nothing of the connection is put into this provider here.
  return provide<transactionsProvider>([](const connected&) { return std::make_shared<transactionsProviderFl>(); });
}

base::Result<std::shared_ptr<coreBucketAgent>> flConnectionMgr::connection(const std::string&) {
  return notAvailable<coreBucketAgent>();
}
base::Result<std::shared_ptr<analyticsIndexProvider>> flConnectionMgr::getAnalyticsIndexProvider() {
  return notAvailable<analyticsIndexProvider>();
}
base::Result<std::shared_ptr<analyticsProvider>> flConnectionMgr::getAnalyticsProvider() {
  return notAvailable<analyticsProvider>();
}
base::Result<std::shared_ptr<diagnosticsProvider>> flConnectionMgr::getDiagnosticsProvider(const std::string&) {
  return notAvailable<diagnosticsProvider>();
}
// Callers must be ready for this error: eventing functions cannot be managed through this
// connection manager.
base::Result<std::shared_ptr<eventingManagementProvider>> flConnectionMgr::getEventingManagementProvider() {
  return notAvailable<eventingManagementProvider>();
}
// There is no HTTP path to the cluster over this connection.
base::Result<std::shared_ptr<httpProvider>> flConnectionMgr::getHTTPProvider(const std::string&) {
  return notAvailable<httpProvider>();
}
base::Result<std::shared_ptr<internalProvider>> flConnectionMgr::getInternalProvider() {
  return notAvailable<internalProvider>();
}
base::Result<std::shared_ptr<kvCapabilityVerifier>> flConnectionMgr::getKvCapabilitiesProvider(const std::string&) {
  return notAvailable<kvCapabilityVerifier>();
}
// The search service's features are not reported over this connection.
base::Result<std::shared_ptr<searchCapabilityVerifier>> flConnectionMgr::getSearchCapabilitiesProvider() {
  return notAvailable<searchCapabilityVerifier>();
}
base::Result<std::shared_ptr<userManagerProvider>> flConnectionMgr::getUserManagerProvider() {
  return notAvailable<userManagerProvider>();
}
base::Result<std::shared_ptr<viewIndexProvider>> flConnectionMgr::getViewIndexProvider(const std::string&) {
  return notAvailable<viewIndexProvider>();
}
base::Result<std::shared_ptr<viewProvider>> flConnectionMgr::getViewProvider(const std::string&) {
  return notAvailable<viewProvider>();
}

}  // namespace plover
