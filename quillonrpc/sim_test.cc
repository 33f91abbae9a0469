// The routing client against testing/farlight_sim over TLS: the transport modes, the basic
// credentials, the pool's connections, its state, the receive limit, contexts and streams.
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "quillonrpc/routingclient.h"
#include "quillonrpc/services.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/farlight_sim.h"
#include "toolshed/testutil/test_certs.h"

namespace quillonrpc {
namespace {

using nlohmann::json;
using toolshed::testutil::Eventually;

namespace bucket = ::orvelle::admin::bucket::v1;
namespace kv = ::orvelle::kv::v1;
namespace query = ::orvelle::query::v1;

constexpr std::string_view kListBuckets = "/orvelle.admin.bucket.v1.BucketAdminService/ListBuckets";
constexpr std::string_view kGet = "/orvelle.kv.v1.KvService/Get";
constexpr std::string_view kQuery = "/orvelle.query.v1.QueryService/Query";

using FarlightSim = toolshed::testutil::FarlightSimProcess;

std::shared_ptr<const toolshed::http::tls::CertPool> PoolOf(const std::string& pem_file) {
  std::ifstream in(pem_file);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pool = toolshed::http::tls::CertPool::New(false);
  EXPECT_TRUE(pool->AppendCertsFromPEM(pem)) << pem_file;
  return pool;
}

base::Context Within(base::Duration d) {
  static std::vector<base::CancelFunc> cancels;  // the contexts live for the test binary
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  cancels.push_back(cancel);
  return ctx;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.ok()); }

  std::unique_ptr<RoutingClient> DialVerified(const FarlightSim& sim, DialOptions opts = {}) {
    opts.ClientCertificate = PoolOf(certs_.Path("ca.pem"));
    auto client = Dial(sim.target(), opts);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  toolshed::testutil::TestCerts certs_;
};

// A simulator without credentials and a client that verifies it.
class DialedSimTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim_.emplace(certs_);
    ASSERT_TRUE(sim_->ok());
    client_ = DialVerified(*sim_);
    ASSERT_TRUE(client_);
  }

  std::optional<FarlightSim> sim_;
  std::unique_ptr<RoutingClient> client_;
};

TEST_F(SimTest, TransportIsAlwaysTLS) {
  FarlightSim sim(certs_);
  ASSERT_TRUE(sim.ok());
  struct Case {
    std::string name;
    std::string pool;  // PEM file of the roots; empty: none
    bool skip_verify;
    bool connects;
  };
  for (const Case& c : {Case{"the server's authority", "ca.pem", false, true},
                        Case{"another authority", "other-ca.pem", false, false},
                        Case{"a pool wins over skip-verify", "other-ca.pem", true, false},
                        Case{"skip-verify of an untrusted certificate", "", true, true},
                        Case{"the system's roots", "", false, false}}) {
    sim.control("POST", "/_sim/clear");
    DialOptions opts{.InsecureSkipVerify = c.skip_verify};
    if (!c.pool.empty()) opts.ClientCertificate = PoolOf(certs_.Path(c.pool));
    auto client = Dial(sim.target(), opts);
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->BucketV1()->ListBuckets(Within(20 * base::kSecond), {});
    EXPECT_EQ(got.has_value(), c.connects) << c.name << ": " << (got ? "ok" : got.error().Message());
    if (!c.connects) {
      EXPECT_EQ(CodeOf(got.error()), StatusCode::Unavailable) << c.name;
      // A refused certificate is not a server without TLS.
      EXPECT_FALSE(base::Is(got.error(), ErrServerNotTLS)) << c.name << ": " << got.error().Message();
    }
    EXPECT_EQ(sim.calls(kListBuckets).size(), c.connects ? 1u : 0u) << c.name;
  }
}

// A server that does not speak TLS fails the call with an error that says so, verified or not.
TEST_F(SimTest, AServerWithoutTLSFailsTheCallNamingTLS) {
  FarlightSim sim(certs_, {"--plaintext"});
  ASSERT_TRUE(sim.ok());
  for (bool skip_verify : {false, true}) {
    DialOptions opts{.InsecureSkipVerify = skip_verify};
    if (!skip_verify) opts.ClientCertificate = PoolOf(certs_.Path("ca.pem"));
    auto client = Dial(sim.target(), opts);
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->BucketV1()->ListBuckets(Within(60 * base::kSecond), {});
    ASSERT_FALSE(got) << skip_verify;
    EXPECT_EQ(CodeOf(got.error()), StatusCode::Unavailable) << skip_verify;
    EXPECT_TRUE(base::Is(got.error(), ErrServerNotTLS)) << skip_verify << ": " << got.error().Message();
    EXPECT_TRUE(got.error().Message().starts_with(
        "rpc error: code = Unavailable desc = the server does not speak TLS, and the gRPC connection always uses "
        "TLS: "))
        << got.error().Message();
  }
  EXPECT_TRUE(sim.calls(kListBuckets).empty());
}

// The values of one metadata key of a recorded call, in order.
json Header(const json& call, std::string_view key) {
  json out = json::array();
  for (const json& kv_pair : call["metadata"])
    if (kv_pair[0] == key) out.push_back(kv_pair[1]);
  return out;
}

TEST_F(SimTest, BasicCredentialsOnEveryCallAndNoneWithoutAPassword) {
  FarlightSim sim(certs_, {"--user", "tw-user", "--password", "se:cret"});
  ASSERT_TRUE(sim.ok());
  auto client = DialVerified(sim, {.Username = "tw-user", .Password = "se:cret"});
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->KvV1()->Get(Within(20 * base::kSecond), {}));
  std::string want = "Basic " + base::Base64Encode(std::string_view("tw-user:se:cret"));
  for (const json& call : sim.calls(kGet)) EXPECT_EQ(Header(call, "authorization"), json::array({want}));

  sim.control("POST", "/_sim/credentials", {{"user", nullptr}, {"password", nullptr}});
  sim.control("POST", "/_sim/clear");
  auto anonymous = DialVerified(sim, {.Username = "tw-user"});
  ASSERT_TRUE(anonymous->KvV1()->Get(Within(20 * base::kSecond), {}));
  json calls = sim.calls(kGet);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Header(calls[0], "authorization"), json::array());
}

TEST_F(SimTest, EachPooledConnectionIsAPeerOfItsOwnInRotation) {
  FarlightSim sim(certs_);
  ASSERT_TRUE(sim.ok());
  for (uint32_t size : {0u, 3u}) {
    sim.control("POST", "/_sim/clear");
    auto client = DialVerified(sim, {.PoolSize = size});
    ASSERT_TRUE(client);
    ASSERT_TRUE(Eventually([&] { return client->ConnectionState() == ConnStateOnline; }));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(client->KvV1()->Get(Within(20 * base::kSecond), {}));
    std::vector<std::string> peers;
    for (const json& call : sim.calls(kGet)) peers.push_back(call["peer"]);
    ASSERT_EQ(peers.size(), 6u);
    std::size_t conns = size == 0 ? 1 : size;  // 0 means one connection
    EXPECT_EQ(std::set(peers.begin(), peers.end()).size(), conns) << size;
    for (std::size_t i = conns; i < peers.size(); ++i) EXPECT_EQ(peers[i], peers[i - conns]) << size << " " << i;
  }
}

TEST_F(SimTest, OfflineBeforeTheServerListensAndOnlineAfter) {
  FarlightSim sim(certs_, {"--offline"});
  ASSERT_TRUE(sim.ok());
  auto client = DialVerified(sim, {.PoolSize = 2});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ConnectionState(), ConnStateOffline);
  auto refused = client->KvV1()->Get(Within(20 * base::kSecond), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), StatusCode::Unavailable);
  EXPECT_EQ(client->ConnectionState(), ConnStateOffline);

  sim.control("POST", "/_sim/listen", {{"listening", true}});
  EXPECT_TRUE(Eventually([&] { return client->ConnectionState() == ConnStateOnline; }, 30 * base::kSecond));
  EXPECT_TRUE(client->KvV1()->Get(Within(20 * base::kSecond), {}));
}

TEST_F(DialedSimTest, ReceiveLimitButNoSendLimit) {
  sim_->script(kGet, {{{"messages", {{{"_fill", {{"field", "content_uncompressed"}, {"size", maxMsgSize}}}}}}}});
  auto got = client_->KvV1()->Get(Within(60 * base::kSecond), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), StatusCode::ResourceExhausted) << got.error().Message();

  kv::UpsertRequest big;
  big.set_content_uncompressed(std::string(8 << 20, 'x'));
  EXPECT_TRUE(client_->KvV1()->Upsert(Within(60 * base::kSecond), big));
}

TEST_F(DialedSimTest, CallsAfterCloseNeverReachTheServer) {
  std::shared_ptr<KvServiceClient> kv_client = client_->KvV1();
  ASSERT_TRUE(kv_client->Get(Within(20 * base::kSecond), {}));
  EXPECT_EQ(client_->Close(), base::Error());
  auto got = kv_client->Get(Within(20 * base::kSecond), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rpc error: code = Unavailable desc = routing client closed");
  EXPECT_EQ(client_->ConnectionState(), ConnStateOffline);
  EXPECT_EQ(sim_->calls(kGet).size(), 1u);
}

TEST_F(DialedSimTest, ContextDeadlineAndCancellationEndTheCall) {
  sim_->control("POST", "/_sim/script", {{"path", kGet}, {"replies", {{{"hang", true}}}}, {"keep", true}});

  auto late = client_->KvV1()->Get(Within(300 * base::kMillisecond), {});
  ASSERT_FALSE(late);
  EXPECT_EQ(CodeOf(late.error()), StatusCode::DeadlineExceeded) << late.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(sim_->await(kGet, {{"calls", 2}, {"active", 1}}));
    cancel();
  });
  auto cancelled = client_->KvV1()->Get(ctx, {});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(CodeOf(cancelled.error()), StatusCode::Canceled) << cancelled.error().Message();

  auto done = client_->KvV1()->Get(ctx, {});  // already cancelled: nothing is sent
  ASSERT_FALSE(done);
  EXPECT_EQ(CodeOf(done.error()), StatusCode::Canceled);
  EXPECT_EQ(sim_->calls(kGet).size(), 2u);
}

TEST_F(DialedSimTest, StreamsEndWithEOFAndFailuresCarryTheStatus) {

  sim_->script(kQuery, {{{"messages", {{{"rows", {"MQ=="}}}, {{"rows", {"Mg=="}}}}}}});
  auto stream = client_->QueryV1()->Query(Within(20 * base::kSecond), {});
  ASSERT_TRUE(stream) << stream.error().Message();
  std::vector<std::string> rows;
  base::Result<query::QueryResponse> next;
  while ((next = (*stream)->Recv())) rows.push_back(next->rows(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(base::Is(next.error(), base::ErrEOF)) << next.error().Message();
  EXPECT_TRUE(base::Is((*stream)->Recv().error(), base::ErrEOF));

  json not_found = {{"code", "NOT_FOUND"},
                    {"message", "bucket missing"},
                    {"details", {{{"@type", "google.rpc.ResourceInfo"}, {"resource_type", "bucket"}}}}};
  sim_->script(kGet, {{{"status", not_found}}});
  auto failed = client_->KvV1()->Get(Within(20 * base::kSecond), {});
  ASSERT_FALSE(failed);
  const RpcStatus* status = base::As<RpcStatus>(failed.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, StatusCode::NotFound);
  EXPECT_EQ(status->message, "bucket missing");
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(status->details));
  google::rpc::ResourceInfo info;
  ASSERT_EQ(details.details_size(), 1);
  ASSERT_TRUE(details.details(0).UnpackTo(&info));
  EXPECT_EQ(info.resource_type(), "bucket");

  // A refusal shows at the first Recv; Cancel from another thread ends a blocked one.
  sim_->script(kQuery, {{{"hang", true}}});
  auto hanging = client_->QueryV1()->Query(base::Context::Background(), {});
  ASSERT_TRUE(hanging);
  std::thread canceller([&] {
    EXPECT_TRUE(sim_->await(kQuery, {{"calls", 2}, {"active", 1}}));
    (*hanging)->Cancel();
  });
  auto blocked = (*hanging)->Recv();
  canceller.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(CodeOf(blocked.error()), StatusCode::Canceled);
}

TEST_F(DialedSimTest, TraceParentOnlyFromTheCallsSpan) {
  SpanContext span;
  span.trace_id.fill(0x11);
  span.span_id.fill(0x22);
  span.flags = 1;
  ASSERT_TRUE(client_->KvV1()->Get(Within(20 * base::kSecond), {}, {.span = span}));
  ASSERT_TRUE(client_->KvV1()->Get(Within(20 * base::kSecond), {}));
  json calls = sim_->calls(kGet);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Header(calls[0], "traceparent"), json::array({span.TraceParent()}));
  EXPECT_EQ(Header(calls[1], "traceparent"), json::array());
}

// Providers that record what the interceptor asks of them.
struct RecordingTelemetry final : TracerProvider, MeterProvider {
  struct Span final : CallSpan {
    RecordingTelemetry* owner;
    explicit Span(RecordingTelemetry* o) : owner(o) {}
    SpanContext Context() const override { return owner->child; }
    void End(StatusCode code, std::string_view) override {
      std::lock_guard lock(owner->mu);
      owner->ended.push_back(code);
    }
  };
  std::unique_ptr<CallSpan> StartCallSpan(std::string_view path, const std::optional<SpanContext>& parent) override {
    std::lock_guard lock(mu);
    started.emplace_back(path, parent ? parent->TraceParent() : "");
    return std::make_unique<Span>(this);
  }
  void RecordCall(std::string_view path, StatusCode code, base::Duration) override {
    std::lock_guard lock(mu);
    recorded.emplace_back(path, code);
  }

  SpanContext child;
  std::mutex mu;  // guards the lists
  std::vector<std::pair<std::string, std::string>> started;  // path, parent's traceparent
  std::vector<StatusCode> ended;
  std::vector<std::pair<std::string, StatusCode>> recorded;
};

TEST_F(DialedSimTest, ProvidersSpanEveryCallUnderTheCallersSpan) {
  auto telemetry = std::make_shared<RecordingTelemetry>();
  telemetry->child.trace_id.fill(0x11);
  telemetry->child.span_id.fill(0x33);
  auto client = DialVerified(*sim_, {.TracerProvider = telemetry, .MeterProvider = telemetry});
  ASSERT_TRUE(client);
  SpanContext parent;
  parent.trace_id.fill(0x11);
  parent.span_id.fill(0x22);
  sim_->script(kGet, {{{"status", {{"code", "NOT_FOUND"}}}}});
  EXPECT_FALSE(client->KvV1()->Get(Within(20 * base::kSecond), {}, {.span = parent}));

  json calls = sim_->calls(kGet);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Header(calls[0], "traceparent"), json::array({telemetry->child.TraceParent()}));
  std::lock_guard lock(telemetry->mu);
  EXPECT_EQ(telemetry->started, (std::vector<std::pair<std::string, std::string>>{
                                    {std::string(kGet), parent.TraceParent()}}));
  EXPECT_EQ(telemetry->ended, std::vector<StatusCode>{StatusCode::NotFound});
  EXPECT_EQ(telemetry->recorded,
            (std::vector<std::pair<std::string, StatusCode>>{{std::string(kGet), StatusCode::NotFound}}));
}

}  // namespace
}  // namespace quillonrpc
