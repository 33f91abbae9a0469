#include "quillonrpc/routingclient.h"

#include <utility>
#include <vector>

#include "quillonrpc/grpclog.h"
#include "quillonrpc/routingconn.h"
#include "quillonrpc/routingtable.h"

namespace quillonrpc {

namespace {

class DiscardHandler final : public base::slog::Handler {
 public:
  bool Enabled(const base::Context&, base::slog::Level) const override { return false; }
  base::Error Handle(const base::Context&, const base::slog::Record&) override { return {}; }
  std::shared_ptr<base::slog::Handler> WithAttrs(std::vector<base::slog::Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<base::slog::Handler> WithGroup(std::string) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

RoutingClient::RoutingClient(std::shared_ptr<atomicRoutingTable> routing, base::slog::Logger logger)
    : routing_(std::move(routing)),
      logger_(std::move(logger)),
      grpcLogger_(std::make_shared<const base::slog::Logger>(logger_)) {}

// Closing the channels loses nothing of ours (a call in flight ends with its own error), and a
// destructor has nobody to hand the error to.
RoutingClient::~RoutingClient() { (void)Close(); }

ConnState RoutingClient::ConnectionState() const {
  std::shared_ptr<const routingTable> table = routing_->Load();
  if (!table || !table->Conns) return ConnStateOffline;
  return table->Conns->State();
}

std::shared_ptr<routingConn> RoutingClient::fetchConn() const { return quillonrpc::fetchConn(*routing_); }
std::shared_ptr<routingConn> RoutingClient::fetchConnForBucket(std::string_view) const { return fetchConn(); }
std::shared_ptr<routingConn> RoutingClient::fetchConnForKey(std::string_view, std::string_view) const {
  return fetchConn();
}

void RoutingClient::releaseBucketLocked(std::map<std::string, routingClient_Bucket>::iterator it) {
  if (--it->second.RefCount == 0) buckets_.erase(it);
}

base::Error RoutingClient::Close() {
  if (!routing_->Load()) return {};
  std::lock_guard lock(lock_);
  std::shared_ptr<const routingTable> table = routing_->Load();
  if (!table) return {};  // a Close on another thread came first
  base::Error err = table->Conns ? table->Conns->Close() : base::Error();
  routing_->Store(nullptr);
  table.reset();  // each connection goes with its last call in flight
  // Every watcher stops, however often its bucket was opened: with the table gone, a watcher
  // left running would only fail and log for ever.
  while (!buckets_.empty()) {
    auto it = buckets_.begin();
    it->second.RefCount = 1;
    releaseBucketLocked(it);
  }
  ReleaseGrpcLogger(grpcLogger_);
  return err;
}

base::Result<std::unique_ptr<RoutingClient>> DialContext(const base::Context& ctx, std::string_view target,
                                                         const DialOptions& opts) {
  std::string dialled = dialTarget(target);
  base::slog::Logger logger = opts.Logger ? *opts.Logger : base::slog::Logger(std::make_shared<DiscardHandler>());

  routingConnOptions conn_opts{
      .InsecureSkipVerify = opts.InsecureSkipVerify,
      .ClientCertificate = opts.ClientCertificate,
      .Username = opts.Username,
      .Password = opts.Password,
      .TracerProvider = opts.TracerProvider,
      .MeterProvider = opts.MeterProvider,
  };
  uint32_t pool_size = opts.PoolSize == 0 ? 1 : opts.PoolSize;
  std::vector<std::shared_ptr<routingConn>> conns;
  conns.reserve(pool_size);
  for (uint32_t i = 0; i < pool_size; ++i) {
    auto conn = dialRoutingConn(ctx, dialled, conn_opts);
    if (!conn) return std::unexpected(conn.error());
    conns.push_back(std::move(*conn));
  }

  auto routing = std::make_shared<atomicRoutingTable>();
  auto table = std::make_shared<routingTable>();
  table->Conns = std::make_shared<routingConnPool>(std::move(conns));
  routing->Store(std::move(table));
  std::unique_ptr<RoutingClient> client(new RoutingClient(std::move(routing), std::move(logger)));
  SetGrpcLogger(client->grpcLogger_);
  return client;
}

base::Result<std::unique_ptr<RoutingClient>> Dial(std::string_view target, const DialOptions& opts) {
  return DialContext(base::Context::Background(), target, opts);
}

}  // namespace quillonrpc
