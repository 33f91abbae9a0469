// Test helper: testing/farlight_sim in a child process over the throw-away test certificates, and
// the calls it recorded. The SDK's gRPC-path tests connect to it with "orvelle2://127.0.0.1:<port>"
// and the test authority's pool as TLSRootCAs. Only the owning test thread uses an object.
#pragma once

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
#include "plover/cluster_options.h"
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

}  // namespace plover::testing
