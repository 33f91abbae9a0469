/*
 * Passes each request to a shared transport, which performs the round trip and owns the idle
 * connections that can be closed here. createHTTPClient gives each client a transport of its own,
 * built with default options.
 */
#include "quillon/http_client.h"

#include <utility>

#include "quillon/httpmux.h"

namespace quillon {

namespace util = toolshed::http::util;

httpClient::httpClient(std::shared_ptr<util::HTTPTransport> transport) : transport_(std::move(transport)) {}

base::Result<util::Response> httpClient::Do(const base::Context& ctx, util::Request req) const {
  return transport_->RoundTrip(ctx, std::move(req));
}

void httpClient::CloseIdleConnections() const { transport_->CloseIdleConnections(); }

std::shared_ptr<httpClient> createHTTPClient(const httpClientProps& props, std::shared_ptr<const httpMux> mux) {
  (void)props;
  (void)mux;
  return std::make_shared<httpClient>(util::NewHTTPTransport(util::TransportOptions{}));
}

}  // namespace quillon
