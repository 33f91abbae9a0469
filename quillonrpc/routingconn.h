// One pooled connection of the routing client: a gRPC channel and the ten service clients over
// it, and the dial that makes it.
//
// A connection is made once and never changes. Its state is read from the channel: ready is
// online, anything else (idle, connecting, transient failure, shutdown) offline, and an idle
// channel is asked to connect again. A channel closes when the last holder of the connection lets
// it go (a call in flight, a stream's reader, the pool), so Close itself has nothing to do.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quillonrpc/routingclient.h"

namespace grpc {
class Channel;
}

namespace quillonrpc {

// The ten service clients of one connection, in the client's order.
struct routingConnServices {
  std::shared_ptr<RoutingServiceClient> routingV1;
  std::shared_ptr<KvServiceClient> kvV1;
  std::shared_ptr<QueryServiceClient> queryV1;
  std::shared_ptr<CollectionAdminServiceClient> collectionV1;
  std::shared_ptr<BucketAdminServiceClient> bucketV1;
  std::shared_ptr<AnalyticsServiceClient> analyticsV1;
  std::shared_ptr<SearchServiceClient> searchV1;
  std::shared_ptr<ViewServiceClient> viewV1;
  std::shared_ptr<QueryAdminServiceClient> queryAdminV1;
  std::shared_ptr<SearchAdminServiceClient> searchAdminV1;
};

// The services over the generated stubs of one channel (generated stub_services.cc).
routingConnServices NewStubServices(const std::shared_ptr<grpc::Channel>& channel);

class routingConn {
 public:
  // state reads the connection's state (tests give fakes); services are its clients.
  routingConn(std::function<ConnState()> state, routingConnServices services)
      : state_(std::move(state)), services_(std::move(services)) {}

  const std::shared_ptr<RoutingServiceClient>& RoutingV1() const { return services_.routingV1; }
  const std::shared_ptr<KvServiceClient>& KvV1() const { return services_.kvV1; }
  const std::shared_ptr<QueryServiceClient>& QueryV1() const { return services_.queryV1; }
  const std::shared_ptr<CollectionAdminServiceClient>& CollectionV1() const { return services_.collectionV1; }
  const std::shared_ptr<BucketAdminServiceClient>& BucketV1() const { return services_.bucketV1; }
  const std::shared_ptr<AnalyticsServiceClient>& AnalyticsV1() const { return services_.analyticsV1; }
  const std::shared_ptr<SearchServiceClient>& SearchV1() const { return services_.searchV1; }
  const std::shared_ptr<ViewServiceClient>& ViewV1() const { return services_.viewV1; }
  const std::shared_ptr<QueryAdminServiceClient>& QueryAdminV1() const { return services_.queryAdminV1; }
  const std::shared_ptr<SearchAdminServiceClient>& SearchAdminV1() const { return services_.searchAdminV1; }

  // Never blocks.
  ConnState State() const { return state_(); }
  // The channel closes by release; there is no close error.
  base::Error Close() { return {}; }

 private:
  const std::function<ConnState()> state_;
  const routingConnServices services_;
};

// What one connection is dialled with, copied from the DialOptions.
struct routingConnOptions {
  bool InsecureSkipVerify = false;
  std::shared_ptr<const toolshed::http::tls::CertPool> ClientCertificate{};
  std::string Username{};
  std::string Password{};
  std::shared_ptr<quillonrpc::TracerProvider> TracerProvider{};
  std::shared_ptr<quillonrpc::MeterProvider> MeterProvider{};
};

// The target as dialled: one that does not split into host and port gets DefaultPort, a bare
// IPv6 address in brackets ("::1" -> "[::1]:18098"); one that splits is kept, an empty port too.
std::string dialTarget(std::string_view target);

// A channel to target (as dialTarget made it) that starts connecting at once.
base::Result<std::shared_ptr<routingConn>> dialRoutingConn(const base::Context& ctx, const std::string& target,
                                                           const routingConnOptions& opts);

}  // namespace quillonrpc
