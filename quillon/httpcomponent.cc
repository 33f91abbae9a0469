/*
 * Keeps the retry record of a request, reads whole response bodies and ties a component's lifetime
 * to a shutdown context. That context is created with the component and cancelled by Close or by
 * destruction, whichever comes first.
 */
#include "quillon/httpcomponent.h"

#include <algorithm>
#include <array>

#include "quillon/errors.h"

namespace quillon {

// Does nothing for a request whose CancelFunc has not been set.
void httpRequest::Cancel() {
  if (CancelFunc) CancelFunc();
}

// Returns a copy made under the lock, so the caller can walk it while further attempts are
// recorded.
std::vector<const RetryReason*> httpRequest::RetryReasons() const {
  std::lock_guard lock(retryReasonsLock);
  return retryReasons;
}

// Counts every attempt but keeps each distinct reason once: two attempts for an equal reason give
// a count of 2 and one entry. The list holds the address of the argument, so a reason must outlive
// the request.
void httpRequest::recordRetryAttempt(const RetryReason& reason) {
  retryCount.fetch_add(1);
  std::lock_guard lock(retryReasonsLock);
  if (std::none_of(retryReasons.begin(), retryReasons.end(), [&](const RetryReason* r) { return *r == reason; })) {
    retryReasons.push_back(&reason);
  }
}

base::Result<std::string> ReadAllHTTPBody(base::Reader& body) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    base::ReadResult r = body.Read(buf);
    // Appended before the error is looked at, because a read may deliver its last bytes together
    // with the end of the stream. Any other error drops what was read so far.
    out.append(buf.data(), r.n);
    if (base::Is(r.err, base::ErrEOF)) return out;
    if (r.err) return std::unexpected(r.err);
  }
}

// Stubs until the HTTP mux and client land.
httpComponent::httpComponent(httpComponentProps props, const httpClientProps&, httpMux* m, const tracerComponent* t,
                             telemetryComponent* tel)
    : muxer(m),
      userAgent(std::move(props.UserAgent)),
      tracer(t),
      telemetry(tel),
      defaultRetryStrategy(std::move(props.DefaultRetryStrategy)),
      allowBrennic(props.AllowBrennic) {
  std::tie(shutdownSig, closeShutdown) = base::WithCancel(base::Context::Background());
}

httpComponent::~httpComponent() { closeShutdown(); }

base::Result<std::shared_ptr<PendingOp>> httpComponent::DoHTTPRequest(HTTPRequest, DoHTTPRequestCallback cb) {
  auto req = std::make_shared<httpRequest>();
  cb(nullptr, errCliInternalError);
  return req;
}

base::Result<HTTPResponse> httpComponent::DoInternalHTTPRequest(const std::shared_ptr<httpRequest>&, bool) {
  return std::unexpected(errCliInternalError);
}

base::Error httpComponent::Close() {
  closeShutdown();
  return {};
}

std::unique_ptr<httpComponent> newHTTPComponent(httpComponentProps props, const httpClientProps& clientProps,
                                                httpMux* muxer, const tracerComponent* tracer,
                                                telemetryComponent* telemetry) {
  return std::make_unique<httpComponent>(std::move(props), clientProps, muxer, tracer, telemetry);
}

base::Error canSendAnalyticsRequest(std::string_view) { return {}; }

}  // namespace quillon
