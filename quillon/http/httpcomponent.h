// The HTTP component: every request of the core client to the cluster's HTTP services
// (management, views, query, search, analytics, eventing, index, backup) goes through it.
//
// One logical request (httpRequest) may take several attempts. Each attempt picks an endpoint of
// the service from the HTTP mux's current routing state (a pinned Endpoint must be in that list),
// resolves credentials (explicit Username/Password, else the routing state's AuthProvider: a token
// of an AuthProviderJWT first, else exactly one user/password pair), sends the request on the
// agent's shared HTTP client and, when the send fails, names a retry reason that the retry
// orchestration (retry.h) grants or refuses. A non-success HTTP status is not a failure here: the
// response is returned and the caller interprets it.
//
// Entries:
// - DoInternalHTTPRequest blocks until the response headers are in or the request failed; the
//   caller then reads the body and closes it. The call's context stays alive for the body and is
//   released when the body is closed (or destroyed).
// - DoHTTPRequest runs DoInternalHTTPRequest on the component's bounded executor and calls back
//   exactly once; a cancellation reaches the callback as the request-cancelled error itself, every
//   other failure inside an HTTPError. At most kHTTPRequestWorkers of them are in progress at once;
//   the others wait their turn in arrival order with their deadlines running.
//
// Deadlines and shutdown: a call arms one timer on base's shared timer thread at the request's
// Deadline (the timeout flag is set before the call's context is cancelled, so a cancellation
// caused by the deadline is always seen as a time-out) and registers on the component's shutdown
// signal; no call costs a watcher thread. Both bound obtaining the response only: once a call has
// returned one, neither ends the body (the request's own Context still does). Before the cluster's
// first configuration (routing revision -1) a call waits for the mux to publish it. Retry
// counts and reasons live in the httpRequest and carry over between calls; the deny list and the
// timeout flag belong to one call.
//
// Secrets: credentials and the Authorization header are never logged.
//
// Thread safety: any number of calls may run at once from any threads; the component holds no
// lock. An httpRequest is run by one call at a time; its retry count is atomic and its reasons are
// guarded by its own lock, so they may be read from any thread. Close may be called from any
// thread; destroying the component waits for the requests of DoHTTPRequest, queued ones included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/io.h"
#include "base/sync.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/retry.h"
#include "quillon/core/retry_reason.h"
#include "quillon/core/service_type.h"
#include "quillon/core/tracing.h"
#include "quillon/topology/route_config.h"

namespace quillon {

class httpMux;
class httpClient;
struct httpClientProps;
class tracerComponent;
class telemetryComponent;

using HTTPDeadline = std::chrono::steady_clock::time_point;

// Requests that one asynchronous HTTP entry (this component's DoHTTPRequest, each query,
// analytics, search and views component) runs at once, each on a worker of its bounded
// executor; a request that finds no worker free waits in the executor's queue. So the threads
// they cost are bounded by this figure, whatever the number of requests.
inline constexpr int kHTTPRequestWorkers = 32;

// A request as the caller fills it.
struct HTTPRequest {
  ServiceType Service{};
  std::string Method{};
  // Base address of one endpoint as the routing state holds it ("http://host:port"; for views
  // with "/" and the escaped bucket name); empty: the component chooses.
  std::string Endpoint{};
  std::string Path{};  // path and query, appended to the endpoint address
  // When either is non-empty, sent as Basic credentials and no provider is asked.
  std::string Username{};
  std::string Password{};
  std::string Body{};  // sent whole on every attempt
  std::map<std::string, std::string> Headers{};
  std::string ContentType{};  // empty: "application/json"
  bool IsIdempotent = false;
  // Operation id in errors and client id in the User-Agent; empty: a random UUID per call.
  std::string UniqueID{};
  HTTPDeadline Deadline{};  // zero: none
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};  // null: the component's default
  std::string User{};                                               // sent as "Ov-On-Behalf-Of"
  RequestSpanContext TraceContext{};
};

// The body of a response: read it to its end (that hands the connection back for reuse) and close
// it. Closing or destroying it also releases the call's context.
using HTTPResponseBody = base::ReadCloser;

struct HTTPResponse {
  std::string Endpoint{};  // base address of the endpoint that answered
  int StatusCode = 0;
  int64_t ContentLength = -1;  // -1: not given
  std::unique_ptr<HTTPResponseBody> Body{};
};

// Management replies and error bodies run to kilobytes, a few megabytes at most; a peer that
// keeps sending past this is cut off instead of growing the client's memory without end.
inline constexpr std::size_t kMaxHTTPBodyBytes = 64u << 20;

// The rest of a body (the body is not closed). More than kMaxHTTPBodyBytes fail with an error
// naming that bound, and nothing past it is read.
base::Result<std::string> ReadAllHTTPBody(base::Reader& body);

// The internal request, shared by all attempts and calls of one logical request. It is the
// PendingOp handle of DoHTTPRequest and the RetryRequest that retry orchestration sees. Fill the
// public fields before handing it to a call; they are not changed afterwards.
class httpRequest final : public PendingOp, public RetryRequest {
 public:
  ServiceType Service{};
  std::string Endpoint{};
  std::string NodeUUID{};  // recorded in telemetry; set by callers that know the node
  std::string Method{};
  std::string Path{};
  std::string Username{};
  std::string Password{};
  std::map<std::string, std::string> Headers{};
  std::string ContentType{};
  std::string Body{};
  bool IsIdempotent = false;
  std::string UniqueID{};
  HTTPDeadline Deadline{};
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};
  RequestSpanContext RootTraceContext{};  // parent of the dispatch spans
  std::optional<base::Context> Context{};  // none: a background context
  base::CancelFunc CancelFunc{};           // cancels Context; may be empty
  std::string User{};

  // PendingOp: calls CancelFunc when set.
  void Cancel() override;

  // RetryRequest.
  bool Idempotent() const override { return IsIdempotent; }
  std::string Identifier() const override { return UniqueID; }
  uint32_t RetryAttempts() const override { return retryCount.load(); }
  std::vector<const RetryReason*> RetryReasons() const override;
  void recordRetryAttempt(const RetryReason& reason) override;
  std::shared_ptr<const quillon::RetryStrategy> retryStrategy() const override { return RetryStrategy; }

 private:
  std::atomic<uint32_t> retryCount{0};
  mutable std::mutex retryReasonsLock;              // guards retryReasons
  std::vector<const RetryReason*> retryReasons{};  // each distinct reason once, first-recorded order
};

// Called exactly once, from the request's task: a response (its body the receiver's to read and
// close) and no error, or no response and an error.
using DoHTTPRequestCallback = std::function<void(std::unique_ptr<HTTPResponse> resp, const base::Error& err)>;

struct httpComponentProps {
  std::string UserAgent{};
  std::shared_ptr<const quillon::RetryStrategy> DefaultRetryStrategy{};
  bool AllowBrennic = false;  // analytics requests may go to an analytics-product cluster
};

// What the query component and the pollers need of the HTTP component.
class httpComponentInterface {
 public:
  virtual ~httpComponentInterface() = default;
  virtual base::Result<HTTPResponse> DoInternalHTTPRequest(const std::shared_ptr<httpRequest>& req,
                                                           bool skipConfigCheck) = 0;
};

class httpComponent final : public httpComponentInterface {
 public:
  // Use newHTTPComponent. Builds the HTTP client from clientProps over muxer's routing state.
  // tracer and telemetry may be null, else they outlive the component.
  httpComponent(httpComponentProps props, const httpClientProps& clientProps, std::shared_ptr<httpMux> muxer,
                const tracerComponent* tracer, telemetryComponent* telemetry);
  ~httpComponent() override;
  httpComponent(const httpComponent&) = delete;
  httpComponent& operator=(const httpComponent&) = delete;

  // Never an immediate error: the result always holds the request's handle.
  base::Result<std::shared_ptr<PendingOp>> DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb);

  // skipConfigCheck: do not wait for a first cluster configuration (only the HTTP config poller,
  // which fetches it, passes true).
  base::Result<HTTPResponse> DoInternalHTTPRequest(const std::shared_ptr<httpRequest>& req,
                                                   bool skipConfigCheck) override;

  // The client every request goes through, the same for the component's life.
  const std::shared_ptr<httpClient>& Client() const { return cli; }

  // Cancels every call in progress (they fail with the request-cancelled error), closes the HTTP
  // mux and the client's idle connections. Later calls find no routing state. Idempotent.
  base::Error Close();

 private:
  struct httpRequestState;
  struct httpRequestGenerator;
  struct attemptResult;

  base::Error waitForConfig(const base::Context& ctx, bool idempotent, const httpRequestState& state) const;
  attemptResult doHTTPRequestAttempt(const base::Context& ctx, httpRequest& req, const httpRequestGenerator& gen,
                                     httpRequestState& state) const;
  base::Error maybeWait(const base::Context& ctx, httpRequest& req, const RetryReason& reason, base::Error failure,
                        const httpRequestState& state, std::string_view endpoint,
                        bool returnOriginalOnTimeout) const;
  base::Result<routeEndpoint> randomEndpoint(ServiceType service, const std::vector<std::string>& denylist) const;
  base::Error checkEndpointAddressExists(ServiceType service, std::string_view address) const;
  void recordTelemetry(const httpRequestState& state, const httpRequest& req, int outcome) const;

  const std::shared_ptr<httpMux> muxer;
  std::shared_ptr<httpClient> cli;
  const std::string userAgent;
  const tracerComponent* const tracer;
  telemetryComponent* const telemetry;
  const std::shared_ptr<const quillon::RetryStrategy> defaultRetryStrategy;
  const bool allowBrennic;
  // Cancelled once by Close; every call's watcher listens to it.
  base::Context shutdownSig;
  base::CancelFunc closeShutdown;
  std::atomic<bool> closed{false};
  base::Executor tasks{kHTTPRequestWorkers};  // DoHTTPRequest's requests; last, so it is joined first
};

std::unique_ptr<httpComponent> newHTTPComponent(httpComponentProps props, const httpClientProps& clientProps,
                                                std::shared_ptr<httpMux> muxer, const tracerComponent* tracer,
                                                telemetryComponent* telemetry);

// The retry reason of a failed send, by the first that applies: a failure that reports itself as a
// time-out, SocketNotAvailable; a stream cut short, SocketCloseInFlight; a failed dial,
// SocketNotAvailable; another failed network operation, SocketCloseInFlight; a failed name
// lookup, SocketNotAvailable. Null for anything else (the failure is then final).
const RetryReason* sendFailureRetryReason(const base::Error& err);

// Leak tracking of response bodies, process-wide and off in this system (nothing but a test turns it
// on). While on, every body handed out is recorded with the call stack of the call that received it,
// until it is read to its end, a read is cancelled, or it is closed or destroyed; the call stacks of
// the records still open are the leaks.
void setHTTPLeakTracking(bool enabled);
std::vector<std::string> trackedHTTPBodies();

// The analytics-product gate: an error for a cluster whose product name is "analytics" in any
// letter case, nil for any other name (or none).
base::Error canSendAnalyticsRequest(std::string_view product);

}  // namespace quillon
