// Test helper: testing/farlight_sim (the gRPC test server) in a child process over the throw-away
// test certificates, its HTTP control and the calls it recorded. Its first stdout line holds the
// gRPC and control ports. The child is killed when the object goes. Only the owning test thread
// uses an object.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/process.h"
#include "toolshed/testutil/test_certs.h"

namespace toolshed::testutil {

class FarlightSimProcess {
 public:
  // extraArgs: such as {"--user", "u", "--password", "p"}.
  FarlightSimProcess(const TestCerts& certs, std::vector<std::string> extraArgs = {})
      : child_(argv(certs, std::move(extraArgs))),
        http_(toolshed::http::util::NewHTTPTransport(std::nullopt, {})) {
    std::istringstream ports(child_.first_line());
    ports >> grpcPort_ >> controlPort_;
  }

  bool ok() const { return grpcPort_ > 0 && controlPort_ > 0; }
  std::string target() const { return "127.0.0.1:" + std::to_string(grpcPort_); }
  std::string connStr() const { return "orvelle2://" + target(); }

  // Starts listening on the gRPC port of a simulator started with "--offline".
  bool listen() const {
    auto r = http_->RoundTrip(base::Context::Background(),
                              {.method = "POST",
                               .url = "http://127.0.0.1:" + std::to_string(controlPort_) + "/_sim/listen",
                               .body = R"({"listening": true})"});
    return r && r->status_code == 200;
  }

  // A control request (see testing/README.md): its status and JSON answer; 0 when it failed.
  std::pair<int, nlohmann::json> control(std::string method, std::string_view path,
                                         const nlohmann::json& body = nlohmann::json::object()) const {
    auto resp = http_->RoundTrip(base::Context::Background(),
                                 {.method = std::move(method),
                                  .url = "http://127.0.0.1:" + std::to_string(controlPort_) + std::string(path),
                                  .body = body.dump()});
    if (!resp) return {0, nullptr};
    auto text = resp->ReadAll();
    return {resp->status_code, text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json()};
  }

  // Queues the replies for the next calls of the path.
  bool script(std::string_view path, const nlohmann::json& replies) const {
    return control("POST", "/_sim/script", {{"path", path}, {"replies", replies}}).first == 200;
  }

  // Waits until the record holds what `want` asks ({"calls": n, "ended": n, "active": n}).
  bool await(std::string_view path, nlohmann::json want) const {
    want["path"] = path;
    return control("POST", "/_sim/await", want).first == 200;
  }

  // Every recorded call of the path, in arrival order.
  nlohmann::json calls(std::string_view path) const {
    auto resp = http_->RoundTrip(
        base::Context::Background(),
        {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(controlPort_) + "/_sim/calls?path=" +
                                     std::string(path)});
    if (!resp) return nlohmann::json::array();
    auto body = resp->ReadAll();
    return body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json::array();
  }

  // The values of a recorded call's "authorization" entries.
  static std::vector<std::string> authorizationOf(const nlohmann::json& call) {
    std::vector<std::string> values;
    for (const auto& entry : call["metadata"])
      if (entry[0] == "authorization") values.push_back(entry[1]);
    return values;
  }

 private:
  static std::vector<std::string> argv(const TestCerts& certs, std::vector<std::string> extra) {
    std::vector<std::string> args{"/usr/bin/python3",
                                  FindInTree("testing/farlight_sim/main.py"),
                                  "--cert",
                                  certs.Path("server.pem"),
                                  "--key",
                                  certs.Path("server.key"),
                                  "--proto-root",
                                  FindInTree("farlightdefs/genproto")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ChildProcess child_;
  std::shared_ptr<toolshed::http::util::HTTPTransport> http_;
  int grpcPort_ = 0;
  int controlPort_ = 0;
};

// The test authority as a trust pool; null when it cannot be read.
inline std::shared_ptr<const http::tls::CertPool> testAuthority(const TestCerts& certs) {
  std::ifstream in(certs.Path("ca.pem"));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pool = http::tls::CertPool::New(false);
  if (!pool->AppendCertsFromPEM(pem)) return nullptr;
  return pool;
}

}  // namespace toolshed::testutil
