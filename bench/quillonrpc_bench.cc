// Unary key-value Get calls from 8 threads against an in-process gRPC server over TLS: through the
// routing client's forwarder on pools of 1 and 4 connections, next to the generated stub on one
// channel with a fresh ClientContext per call (the baseline). Each thread takes its service client
// once, as the SDK's providers do.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "orvelle/kv/v1/kv.grpc.pb.h"
#include "quillonrpc/routingclient.h"
#include "quillonrpc/services.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/testutil/test_certs.h"

namespace quillonrpc {
namespace {

namespace kv = ::orvelle::kv::v1;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KvServer final : public kv::KvService::Service {
 public:
  grpc::Status Get(grpc::ServerContext*, const kv::GetRequest* req, kv::GetResponse* resp) override {
    resp->set_content_uncompressed(req->key());
    resp->set_cas(1);
    return grpc::Status::OK;
  }
};

// The server and its certificates, for the life of the process.
struct Fixture {
  toolshed::testutil::TestCerts certs;
  KvServer service;
  std::unique_ptr<grpc::Server> server;
  std::string target;

  Fixture() {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({ReadFile(certs.Path("server.key")), ReadFile(certs.Path("server.pem"))});
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    target = "127.0.0.1:" + std::to_string(port);
  }

  static Fixture& Get() {
    static Fixture* f = new Fixture();
    return *f;
  }
};

kv::GetRequest Request() {
  kv::GetRequest req;
  req.set_bucket_name("default");
  req.set_key("bench-key");
  return req;
}

void BM_GeneratedStub(benchmark::State& state) {
  static std::shared_ptr<grpc::Channel> channel = [] {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ReadFile(Fixture::Get().certs.Path("ca.pem"));
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(maxMsgSize);
    return grpc::CreateCustomChannel(Fixture::Get().target, grpc::SslCredentials(ssl), args);
  }();
  auto stub = kv::KvService::NewStub(channel);
  kv::GetRequest req = Request();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    kv::GetResponse resp;
    grpc::Status status = stub->Get(&ctx, req, &resp);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
}

void BM_Forwarder(benchmark::State& state) {
  static RoutingClient* clients[5] = {};
  auto pool = static_cast<uint32_t>(state.range(0));
  if (state.thread_index() == 0 && clients[pool] == nullptr) {
    auto roots = toolshed::http::tls::CertPool::New(false);
    roots->AppendCertsFromPEM(ReadFile(Fixture::Get().certs.Path("ca.pem")));
    auto client = Dial(Fixture::Get().target, {.ClientCertificate = roots, .PoolSize = pool});
    if (!client) state.SkipWithError(client.error().Message().c_str());
    clients[pool] = client->release();  // lives until exit
  }
  // Threads start the loop together, after thread 0 has dialled.
  std::shared_ptr<KvServiceClient> kv_client;
  kv::GetRequest req = Request();
  for (auto _ : state) {
    if (!kv_client) kv_client = clients[pool]->KvV1();
    auto resp = kv_client->Get(base::Context::Background(), req);
    if (!resp) state.SkipWithError(resp.error().Message().c_str());
  }
}

BENCHMARK(BM_GeneratedStub)->Threads(8)->UseRealTime();
BENCHMARK(BM_Forwarder)->Arg(1)->Arg(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace quillonrpc
