// The routing client without a server: the dial target, the pool's state and rotation over fake
// connections, what a closed client answers, and gRPC's log slot.
#include "quillonrpc/routingclient.h"

#include <atomic>
#include <latch>
#include <thread>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "base/slog_capture.h"
#include "quillonrpc/auth.h"
#include "quillonrpc/grpclog.h"
#include "quillonrpc/routingconn.h"
#include "quillonrpc/routingtable.h"
#include "quillonrpc/services.h"
#include "toolshed/testutil/library_sanitizers.h"

namespace quillonrpc {

// Makes clients over fake connections.
class RoutingClientTestPeer {
 public:
  static std::unique_ptr<RoutingClient> Over(std::vector<std::shared_ptr<routingConn>> conns) {
    auto routing = std::make_shared<atomicRoutingTable>();
    auto table = std::make_shared<routingTable>();
    table->Conns = std::make_shared<routingConnPool>(std::move(conns));
    routing->Store(std::move(table));
    return std::unique_ptr<RoutingClient>(new RoutingClient(std::move(routing), base::slog::Capture().logger()));
  }
};

namespace {

namespace kv = ::orvelle::kv::v1;
namespace routing = ::orvelle::routing::v1;

// A key-value client that answers Get with its connection's number in the key; Touch waits for
// the test to let it go.
class FakeKv final : public UnimplementedKvServiceClient {
 public:
  explicit FakeKv(int conn) : conn_(conn) {}
  base::Result<kv::GetResponse> Get(const base::Context&, const kv::GetRequest&, const CallOptions&) override {
    kv::GetResponse resp;
    resp.set_cas(static_cast<uint64_t>(conn_));
    return resp;
  }
  base::Result<kv::TouchResponse> Touch(const base::Context&, const kv::TouchRequest&, const CallOptions&) override {
    entered.count_down();
    release.wait();
    return kv::TouchResponse();
  }

  std::latch entered{1};
  std::latch release{1};

 private:
  const int conn_;
};

struct FakeConn {
  std::shared_ptr<std::atomic<ConnState>> state = std::make_shared<std::atomic<ConnState>>(ConnStateOffline);
  std::shared_ptr<FakeKv> kv;
  std::shared_ptr<routingConn> conn;

  explicit FakeConn(int n) : kv(std::make_shared<FakeKv>(n)) {
    routingConnServices services;
    services.kvV1 = kv;
    conn = std::make_shared<routingConn>([s = state] { return s->load(); }, services);
  }
};

std::vector<std::shared_ptr<routingConn>> Conns(const std::vector<FakeConn>& fakes) {
  std::vector<std::shared_ptr<routingConn>> out;
  for (const auto& f : fakes) out.push_back(f.conn);
  return out;
}

std::vector<FakeConn> MakeFakes(int n) {
  std::vector<FakeConn> fakes;
  for (int i = 0; i < n; ++i) fakes.emplace_back(i);
  return fakes;
}

TEST(DialTarget, PortRule) {
  struct Case {
    std::string_view target, want;
  };
  for (const Case& c : {Case{"h1", "h1:18098"}, Case{"h1:1234", "h1:1234"}, Case{"127.0.0.1", "127.0.0.1:18098"},
                        Case{"[::1]", "[::1]:18098"}, Case{"::1", "[::1]:18098"}, Case{"[::1]:99", "[::1]:99"},
                        Case{"h1:", "h1:"}})
    EXPECT_EQ(dialTarget(c.target), c.want) << c.target;
}

TEST(RoutingConnPool, StateCountsReadyConnections) {
  struct Case {
    std::vector<ConnState> states;
    ConnState want;
  };
  for (const Case& c : {Case{{ConnStateOffline, ConnStateOffline, ConnStateOffline}, ConnStateOffline},
                        Case{{ConnStateOffline, ConnStateOnline, ConnStateOffline}, ConnStateDegraded},
                        Case{{ConnStateOnline, ConnStateOnline, ConnStateOffline}, ConnStateDegraded},
                        Case{{ConnStateOnline, ConnStateOnline, ConnStateOnline}, ConnStateOnline},
                        Case{{ConnStateOnline}, ConnStateOnline}}) {
    std::vector<FakeConn> fakes = MakeFakes(static_cast<int>(c.states.size()));
    for (std::size_t i = 0; i < c.states.size(); ++i) fakes[i].state->store(c.states[i]);
    auto client = RoutingClientTestPeer::Over(Conns(fakes));
    EXPECT_EQ(client->ConnectionState(), c.want) << ::testing::PrintToString(c.states);
  }
  EXPECT_EQ(routingConnPool({}).State(), ConnStateOffline);
  EXPECT_EQ(routingConnPool({}).Conn(), nullptr);
}

TEST(RoutingClient, CallsRotateThroughThePoolStartingAtOne) {
  for (int size : {1, 3}) {
    std::vector<FakeConn> fakes = MakeFakes(size);
    auto client = RoutingClientTestPeer::Over(Conns(fakes));
    std::vector<uint64_t> used;
    for (int i = 0; i < 6; ++i) used.push_back(client->KvV1()->Get(base::Context::Background(), {})->cas());
    if (size == 1)
      EXPECT_EQ(used, (std::vector<uint64_t>{0, 0, 0, 0, 0, 0}));
    else
      EXPECT_EQ(used, (std::vector<uint64_t>{1, 2, 0, 1, 2, 0}));
  }
}

TEST(RoutingClient, AfterCloseCallsAreUnavailableAndStateOffline) {
  std::vector<FakeConn> fakes = MakeFakes(2);
  for (auto& f : fakes) f.state->store(ConnStateOnline);
  auto client = RoutingClientTestPeer::Over(Conns(fakes));
  std::shared_ptr<KvServiceClient> before = client->KvV1();
  EXPECT_EQ(client->Close(), base::Error());
  EXPECT_EQ(client->Close(), base::Error());
  EXPECT_EQ(client->ConnectionState(), ConnStateOffline);

  for (const auto& kv_client : {before, client->KvV1()}) {
    auto got = kv_client->Get(base::Context::Background(), {});
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), StatusCode::Unavailable);
    EXPECT_EQ(got.error().Message(), "rpc error: code = Unavailable desc = routing client closed");
  }
  auto stream = client->RoutingV1()->WatchRouting(base::Context::Background(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(CodeOf(stream.error()), StatusCode::Unavailable);
  // The pool went with the table.
  for (auto& f : fakes) EXPECT_EQ(f.conn.use_count(), 1);
}

TEST(RoutingClient, CallInFlightKeepsItsConnectionPastClose) {
  std::vector<FakeConn> fakes = MakeFakes(1);
  std::weak_ptr<routingConn> conn = fakes[0].conn;
  auto client = RoutingClientTestPeer::Over(Conns(fakes));
  fakes.front().conn.reset();
  std::shared_ptr<FakeKv> kv_fake = fakes.front().kv;

  std::thread call([&] { EXPECT_TRUE(client->KvV1()->Touch(base::Context::Background(), {})); });
  kv_fake->entered.wait();
  EXPECT_EQ(client->Close(), base::Error());
  EXPECT_FALSE(conn.expired());
  kv_fake->release.count_down();
  call.join();
  EXPECT_TRUE(conn.expired());
}

TEST(GrpcBasicAuth, EncodesUserColonPassword) {
  auto auth = NewGrpcBasicAuth("Administrator", "pa:ss");
  EXPECT_EQ(auth->GetRequestMetadata(),
            (std::map<std::string, std::string>{{"authorization", "Basic QWRtaW5pc3RyYXRvcjpwYTpzcw=="}}));
}

TEST(SpanContext, TraceParent) {
  SpanContext span;
  EXPECT_FALSE(span.IsValid());
  for (uint8_t i = 0; i < 16; ++i) span.trace_id[i] = static_cast<uint8_t>(i + 0xa0);
  span.span_id = {0, 1, 2, 3, 4, 5, 6, 0xff};
  span.flags = 1;
  EXPECT_TRUE(span.IsValid());
  EXPECT_EQ(span.TraceParent(), "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-00010203040506ff-01");
}

TEST(GrpcLogger, LastLoggerWinsAndAReleasedOneHearsNothing) {
  grpc_init();  // reads the log verbosity; a dial's channel does it
  base::slog::Capture first(base::slog::Level::Debug), second(base::slog::Level::Debug);
  auto first_logger = std::make_shared<const base::slog::Logger>(first.logger());
  auto second_logger = std::make_shared<const base::slog::Logger>(second.logger());

  SetGrpcLogger(first_logger);
  gpr_log(__FILE__, 7, GPR_LOG_SEVERITY_ERROR, "%s", "one");
  SetGrpcLogger(second_logger);
  gpr_log(__FILE__, 8, GPR_LOG_SEVERITY_ERROR, "%s", "two");
  ReleaseGrpcLogger(first_logger);  // not in the slot: changes nothing
  gpr_log(__FILE__, 9, GPR_LOG_SEVERITY_ERROR, "%s", "three");
  EXPECT_TRUE(first.Has("one", {{"line", "7"}})) << first.Text();
  EXPECT_FALSE(first.Has("two"));
  EXPECT_TRUE(second.Has("two"));
  EXPECT_TRUE(second.Has("three"));

  // gRPC logs from its own threads while dials replace the logger.
  std::atomic<bool> stop{false};
  std::thread logging([&] {
    while (!stop.load()) gpr_log(__FILE__, 10, GPR_LOG_SEVERITY_ERROR, "%s", "busy");
  });
  for (int i = 0; i < 200; ++i) {
    auto logger = std::make_shared<const base::slog::Logger>(base::slog::Capture().logger());
    SetGrpcLogger(logger);
    ReleaseGrpcLogger(logger);
  }
  SetGrpcLogger(second_logger);
  stop.store(true);
  logging.join();
  ReleaseGrpcLogger(second_logger);
  second.Clear();
  gpr_log(__FILE__, 11, GPR_LOG_SEVERITY_ERROR, "%s", "after");
  EXPECT_FALSE(second.Has("after"));
  grpc_shutdown();
}

}  // namespace
}  // namespace quillonrpc
