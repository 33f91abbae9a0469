// Answers of the cluster REST API as the tooling client reads them: the first byte picks the
// form. The cluster configuration of "/pools/default/nodeServices" decodes, and then every service
// URL built from it must parse back to the node's own host name and port (a host name that moved
// the request elsewhere would not). An error answer's body becomes a typed error for its status.
#include <cstdint>
#include <optional>
#include <string>

#include "base/url.h"
#include "fuzz/fuzz.h"
#include "toolshed/orvelle/rest/cluster_config.h"
#include "toolshed/orvelle/rest/errors.h"
#include "toolshed/orvelle/rest/request.h"

namespace {

namespace rest = toolshed::orvelle::rest;

void ClusterConfig(std::string_view body) {
  base::Result<rest::ClusterConfig> config = rest::UnmarshalClusterConfig(body, "10.0.0.5");
  if (!config) {
    TW_FUZZ_CHECK(config.error().Message().starts_with("failed to unmarshal response: "));
    return;
  }
  for (const rest::Node& node : config->nodes) {
    for (const rest::Service& service : {rest::ServiceData, rest::ServiceQuery, rest::ServiceViews,
                                         rest::ServiceBackup, rest::ServiceSearch, rest::ServiceEventing,
                                         rest::ServiceIndexing, rest::ServiceAnalytics, rest::ServiceManagement}) {
      for (bool tls : {false, true}) {
        for (bool alt : {false, true}) {
          base::Result<std::string> url = node.GetQualifiedHostname(service, tls, alt);
          TW_FUZZ_CHECK(url.has_value());
          if (url->empty()) continue;
          base::Result<base::URL> parsed = base::ParseURL(*url);
          TW_FUZZ_CHECK(parsed.has_value());
          TW_FUZZ_CHECK(parsed->Hostname() == rest::StripBrackets(node.GetHostname(alt)));
          TW_FUZZ_CHECK(parsed->Port() == std::to_string(*node.GetPort(service, tls, alt)));
          TW_FUZZ_CHECK(parsed->path.empty() && parsed->raw_query.empty() && parsed->fragment.empty());
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view body = tw_fuzz::Text(data + 2, size - 2);
  if (data[0] % 2 == 0) {
    ClusterConfig(body);
    return 0;
  }
  const int status = 400 + data[1] % 112;
  const base::Error err = rest::HandleResponseError("GET", "/pools", status, std::optional<std::string>(body));
  TW_FUZZ_CHECK(static_cast<bool>(err));
  return 0;
}
