// The routing client of the farlight gRPC protocol: a fixed pool of connections to one target,
// one client per service of the protocol that sends each call over the next connection of the
// pool in rotation, one connection state for the whole pool, and per-bucket routing watches.
//
// Transport: always TLS. With DialOptions::ClientCertificate the server is verified against that
// pool (and the system's roots when the pool trusts them); else with InsecureSkipVerify neither
// the chain nor the host name is checked; else the server is verified against the system's
// roots. There is no plaintext path. With both Username and Password set, every call carries them
// as basic credentials ("authorization: Basic ..."). Nothing prints the options or the credential.
//
// Each pooled connection is its own channel with its own subchannel (its own TCP connection),
// receives messages of up to 25 MiB and sends any size. DialContext never waits: every channel
// starts connecting at once and reconnects on its own; ConnectionState asks idle channels to
// connect again.
//
// The gRPC library's process-wide log goes to the logger of the last client dialled (grpclog.h).
//
// Lifetime: usable from DialContext until Close. Close empties the routing table (later calls fail
// with UNAVAILABLE "routing client closed" and the state reads offline), lets each connection go
// once its calls in flight have ended, and stops the open buckets' watchers. The service clients
// handed out hold the table, not the RoutingClient, so they may outlive it. Destroying an open
// client closes it.
//
// Thread safety: the service clients, their calls and ConnectionState take no lock (one atomic
// load of the table and, for a call, one atomic increment) and may be used from any number of
// threads. lock_ guards buckets_; OpenBucket, CloseBucket and Close hold it, Close for the whole
// shutdown including the wait for stopped watchers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/slog.h"
#include "quillonrpc/telemetry.h"

namespace toolshed::http::tls {
class CertPool;
}

namespace quillonrpc {

class RoutingServiceClient;
class KvServiceClient;
class QueryServiceClient;
class CollectionAdminServiceClient;
class BucketAdminServiceClient;
class AnalyticsServiceClient;
class SearchServiceClient;
class ViewServiceClient;
class QueryAdminServiceClient;
class SearchAdminServiceClient;

class atomicRoutingTable;
class routingConn;
class routingWatcher;

enum class ConnState : uint8_t { Offline = 0, Degraded = 1, Online = 2 };
inline constexpr ConnState ConnStateOffline = ConnState::Offline;
inline constexpr ConnState ConnStateDegraded = ConnState::Degraded;
inline constexpr ConnState ConnStateOnline = ConnState::Online;

// The port a target without one is dialled on.
inline constexpr std::string_view DefaultPort = ":18098";
// The largest message a call may receive.
inline constexpr int maxMsgSize = 26214400;

struct DialOptions {
  // Trusted roots (not a client certificate); null: see InsecureSkipVerify.
  std::shared_ptr<const toolshed::http::tls::CertPool> ClientCertificate{};
  std::string Username{};
  std::string Password{};
  // None: a logger that discards everything.
  std::optional<base::slog::Logger> Logger{};
  // Consulted only without ClientCertificate.
  bool InsecureSkipVerify = false;
  // 0 means 1.
  uint32_t PoolSize = 0;
  std::shared_ptr<quillonrpc::TracerProvider> TracerProvider{};
  std::shared_ptr<quillonrpc::MeterProvider> MeterProvider{};
};

// A routing update as WatchTopology hands it over.
struct Node {
  std::string NodeID;
  std::string ServerGroup;
};
struct DataNode {
  quillonrpc::Node Node;
  std::vector<uint32_t> LocalVbuckets;
  std::vector<uint32_t> GroupVbuckets;
};
struct VbucketRouting {
  std::vector<DataNode> Nodes;
  uint32_t NumVbuckets = 0;
};
struct Topology {
  std::vector<uint64_t> Revision;
  std::vector<quillonrpc::Node> Nodes;
  std::optional<quillonrpc::VbucketRouting> VbucketRouting;
};

// One open bucket: how many opens are not yet closed, and its watcher. The entry owns the watcher:
// dropping the last reference stops it and waits for its task.
struct routingClient_Bucket {
  uint32_t RefCount = 0;
  std::shared_ptr<routingWatcher> Watcher;
};

class RoutingClient {
 public:
  RoutingClient(const RoutingClient&) = delete;
  RoutingClient& operator=(const RoutingClient&) = delete;
  ~RoutingClient();

  ConnState ConnectionState() const;

  // A new forwarder per call, bound to this client's table; never null.
  std::shared_ptr<RoutingServiceClient> RoutingV1() const;
  std::shared_ptr<KvServiceClient> KvV1() const;
  std::shared_ptr<QueryServiceClient> QueryV1() const;
  std::shared_ptr<CollectionAdminServiceClient> CollectionV1() const;
  std::shared_ptr<BucketAdminServiceClient> BucketV1() const;
  std::shared_ptr<AnalyticsServiceClient> AnalyticsV1() const;
  std::shared_ptr<SearchServiceClient> SearchV1() const;
  std::shared_ptr<ViewServiceClient> ViewV1() const;
  std::shared_ptr<QueryAdminServiceClient> QueryAdminV1() const;
  std::shared_ptr<SearchAdminServiceClient> SearchAdminV1() const;

  // The last connection-close error (C++ channels close by release: none); a second Close does
  // nothing and returns none.
  base::Error Close();

  // Reference-counted routing watch of a bucket (routing_watch.cc).
  void OpenBucket(const std::string& bucket_name);
  void CloseBucket(const std::string& bucket_name);
  // Routing updates of the cluster (empty name: no bucket named) until ctx ends.
  base::Result<base::Channel<Topology>> WatchTopology(const base::Context& ctx, const std::string& bucket_name);

 private:
  friend base::Result<std::unique_ptr<RoutingClient>> DialContext(const base::Context& ctx, std::string_view target,
                                                                   const DialOptions& opts);
  friend class RoutingClientTestPeer;

  RoutingClient(std::shared_ptr<atomicRoutingTable> routing, base::slog::Logger logger);

  // The connection for the next call, holding the table it came from; null once closed. The
  // bucket and key are not consulted.
  std::shared_ptr<routingConn> fetchConn() const;
  std::shared_ptr<routingConn> fetchConnForBucket(std::string_view bucket_name) const;
  std::shared_ptr<routingConn> fetchConnForKey(std::string_view bucket_name, std::string_view key) const;

  base::Result<base::Channel<Topology>> watchTopology(const base::Context& ctx, std::optional<std::string> bucket_name);

  // Releases one open of the bucket, as CloseBucket does: at zero the entry goes, which stops its
  // watcher and waits for its task. Called with lock_ held.
  void releaseBucketLocked(std::map<std::string, routingClient_Bucket>::iterator it);

  const std::shared_ptr<atomicRoutingTable> routing_;
  std::mutex lock_;  // guards buckets_; not re-entrant
  std::map<std::string, routingClient_Bucket> buckets_;
  const base::slog::Logger logger_;
  // The same logger as gRPC's log reads it (grpclog.h); Close takes it back out of the slot.
  const std::shared_ptr<const base::slog::Logger> grpcLogger_;
  // The wait between failed openings of a routing watch; tests replace it.
  std::function<base::Error(const base::Context&, base::Duration)> watchSleep_ = base::SleepContext;
};

// Dials the pool; never waits for a connection. The first dial error is returned unchanged and no
// client is made.
base::Result<std::unique_ptr<RoutingClient>> DialContext(const base::Context& ctx, std::string_view target,
                                                         const DialOptions& opts);
// DialContext with a context that never ends.
base::Result<std::unique_ptr<RoutingClient>> Dial(std::string_view target, const DialOptions& opts);

}  // namespace quillonrpc
