// Test helper: testing/farlight_sim in a child process over the throw-away test certificates, and
// the calls it recorded. The SDK's gRPC-path tests connect to it with "orvelle2://127.0.0.1:<port>"
// and the test authority's pool as TLSRootCAs. Only the owning test thread uses an object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "plover/auth.h"
#include "plover/cluster.h"
#include "plover/cluster_options.h"
#include "plover/provider_test_util.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/farlight_sim.h"
#include "toolshed/testutil/test_certs.h"

namespace plover::testing {

using toolshed::testutil::FarlightSimProcess;
using toolshed::testutil::testAuthority;

// The requests of a path as the server received them (an undecodable one as an empty message).
template <class Request>
std::vector<Request> receivedRequests(const FarlightSimProcess& sim, std::string_view path) {
  std::vector<Request> out;
  for (const auto& call : sim.calls(path)) {
    base::Result<std::string> raw = base::Base64DecodeString(call["request_b64"].template get<std::string>());
    Request req;
    if (raw) req.ParseFromString(*raw);
    out.push_back(std::move(req));
  }
  return out;
}

// Options for the simulator's user "u" (password "p") over the test authority, with a query
// timeout long enough for a loaded machine; the pool is null when the authority cannot be read.
inline ClusterOptions simClusterOptions(const toolshed::testutil::TestCerts& certs) {
  ClusterOptions opts;
  opts.Authenticator = std::make_shared<PasswordAuthenticator>("u", "p");
  opts.SecurityConfig.TLSRootCAs = testAuthority(certs);
  opts.TimeoutsConfig.QueryTimeout = 20 * base::kSecond;
  return opts;
}

// The management managers' gRPC tests: a cluster connected to the server with a recording tracer
// and a management timeout (1 s) unlike the gRPC providers' default, the query timeout (20 s).
class mgmtFlSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(sim_.ok());
    ClusterOptions opts = simClusterOptions(certs_);
    ASSERT_TRUE(opts.SecurityConfig.TLSRootCAs);
    opts.TimeoutsConfig.ManagementTimeout = std::chrono::seconds(1);
    opts.Tracer = spans_;
    auto cluster = Connect(sim_.connStr(), opts);
    ASSERT_TRUE(cluster) << cluster.error().Message();
    cluster_ = std::move(*cluster);
  }

  void TearDown() override {
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  template <class Req>
  std::vector<Req> received(std::string_view path) const {
    return receivedRequests<Req>(sim_, path);
  }

  // The last span of that name.
  std::shared_ptr<testutil::recordedSpan> Span(const std::string& name) const {
    for (auto it = spans_->spans.rbegin(); it != spans_->spans.rend(); ++it)
      if ((*it)->name == name) return *it;
    return nullptr;
  }

  toolshed::testutil::TestCerts certs_;
  FarlightSimProcess sim_{certs_};
  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  std::unique_ptr<Cluster> cluster_;
};

}  // namespace plover::testing
