/*
 * Sends REST requests to a cluster and keeps its view of that cluster current. NewClient resolves
 * the connection string, fetches a first configuration, learns the cluster's UUID and, in the
 * default mode unless told otherwise, starts a thread that refetches the configuration as it
 * expires. A request passes through Do, which retries, to Prepare, which picks a host by attempt
 * number, and Perform, which makes one exchange. Configuration fetches use InternalGet instead, so
 * that a retry waiting for a configuration does not wait on itself. poll_mu_ guards the polling
 * context, which is also the default context of requests.
 */
#include "toolshed/orvelle/rest/client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cctype>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fields.h"
#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "toolshed/environment/variable/variable.h"
#include "toolshed/http/util/errors.h"
#include "toolshed/http/util/timeouts.h"
#include "toolshed/http/util/util.h"
#include "toolshed/orvelle/connstr/connstr.h"
#include "toolshed/orvelle/rest/errors.h"
#include "toolshed/orvelle/rest/line_splitter.h"
#include "toolshed/utils/retry/retry.h"

namespace toolshed::orvelle::rest {

namespace {

namespace env = toolshed::environment::variable;
namespace hu = toolshed::http::util;
using base::slog::Level;

constexpr std::size_t kReadBufferSize = 4096;
// Bounds one InternalGet, but not the fetching of credentials before it. UpdateCC may need two per
// node, the UUID check and the configuration itself.
constexpr base::Duration kInternalRequestDeadline = 5 * base::kSecond;
constexpr base::Duration kMaxRetryAfter = 60 * base::kSecond;
// A marker, not a length: Perform turns it into no timeout, while a request's timeout of 0 asks
// for the client's own.
constexpr base::Duration kNoTimeout = base::Duration(-1);

// The cluster manager's answer for a node that has not been initialised: "uuid" as an empty list.
constexpr std::string_view kUninitialisedUUID = R"("uuid":[])";

struct ClusterMetadata {
  bool enterprise = false;
  std::string uuid;
  bool developer_preview = false;
  static constexpr auto kFields = std::make_tuple(base::F("Enterprise", &ClusterMetadata::enterprise, "isEnterprise"),
                                                  base::F("UUID", &ClusterMetadata::uuid, "uuid"),
                                                  base::F("DeveloperPreview", &ClusterMetadata::developer_preview,
                                                          "isDeveloperPreview"));
};

struct PoolsUUID {
  std::string uuid;
  static constexpr auto kFields = std::make_tuple(base::F("UUID", &PoolsUUID::uuid, "uuid"));
};

// A response body as a base::ReadCloser, for the body readers of errors.h.
class BodyReader : public base::ReadCloser {
 public:
  explicit BodyReader(HTTPResponsePtr response) : response_(std::move(response)) {}
  // Gives either a count or an error, never both, so the end of the body arrives as an error after
  // the last bytes have been handed over.
  base::ReadResult Read(std::span<char> buf) override {
    base::Result<std::size_t> n = response_->Read(buf);
    if (!n) return {0, n.error()};
    return {*n, {}};
  }
  base::Error Close() override {
    response_->Close();
    return {};
  }

 private:
  HTTPResponsePtr response_;
};

// "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts to unsigned char are needed because tolower is undefined for negative values other than
// EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Sets one value under name, replacing every earlier value of that header.
void SetHeader(hu::Request& req, std::string_view name, std::string value) {
  // The comparison ignores case, so a caller's "user-agent" goes away when "User-Agent" is set and
  // the request does not carry both.
  std::erase_if(req.header, [&](const auto& h) { return EqualFold(h.first, name); });
  req.header.emplace_back(std::string(name), std::move(value));
}

bool Contains(const std::vector<int>& list, int v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// What a retry may cure among failed exchanges.
bool ShouldRetry(const base::Error& err) {
  return hu::IsTemporaryError(err) || base::As<SocketClosedInFlightError>(err) != nullptr ||
         base::As<UnknownAuthorityError>(err) != nullptr;
}

// Pauses only for a 503 that names a time: "Retry-After: 5" sleeps 5 s, "Retry-After: 300" is cut
// to 60 s. A date already past gives a negative wait and no sleep.
void WaitForRetryAfter(const hu::Response& response) {
  if (response.status_code != 503) return;
  const std::string value = response.Get("Retry-After");
  if (value.empty()) return;
  base::Duration wait = RetryAfterDuration(value);
  if (wait == base::Duration(0)) return;
  // Deliberately not cut short by the request's context: the server asked for this pause.
  if (wait > base::Duration(0)) std::this_thread::sleep_for(std::min(wait, kMaxRetryAfter));
}

base::Error WrapErr(std::string_view context, const base::Error& err) {
  return base::Errorf("{}: {}", context, err);
}

}  // namespace

// Takes both forms of the header. "120" gives 120 s; an HTTP date gives the time from now until
// then, negative when it has passed. The number must fill the whole value: "12x" stops before the
// end, is tried as a date, fails, and gives 0, which the caller takes as no wait.
base::Duration RetryAfterDuration(std::string_view value) {
  int64_t secs = 0;
  const char* end = value.data() + value.size();
  if (auto [p, ec] = std::from_chars(value.data(), end, secs); ec == std::errc() && p == end && !value.empty())
    return secs * base::kSecond;
  // The first argument is a layout in the style of Go's reference time, not a date to compare
  // with.
  if (base::Result<base::Time> t = base::ParseTime("Mon, 02 Jan 2006 15:04:05 MST", value))
    return t->Sub(base::Time::Now());
  return base::Duration(0);
}

// ---- construction, bootstrap and polling ----

base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options) {
  base::slog::Logger logger = options.logger ? *options.logger : base::slog::Default();

  base::Duration timeout = kDefaultClientTimeout;
  // Zero or less is accepted here and means no timeout: Perform then sets none, whatever the
  // request asks for.
  if (std::optional<base::Duration> v = env::GetDurationBC("OV_REST_CLIENT_TIMEOUT_SECS")) {
    timeout = *v;
    logger.Info("set HTTP client timeout", "timeout", timeout);
  }
  int retries = kDefaultRequestRetries;
  // Zero and negative values are ignored and the default stays. The cap at 1 << 20 (1048576) is
  // applied before the cast, so a huge value cannot overflow int.
  if (std::optional<int64_t> v = env::GetInt("OV_REST_CLIENT_NUM_RETRIES"); v && *v > 0) {
    retries = static_cast<int>(std::min<int64_t>(*v, 1 << 20));
    logger.Info("set number of retries for requests", "retries", retries);
  }
  base::Duration poll_timeout = kDefaultPollTimeout;
  if (std::optional<base::Duration> v = env::GetDuration("OV_REST_CLIENT_POLL_TIMEOUT")) {
    poll_timeout = *v;
    logger.Info("set poll timeout", "timeout", poll_timeout);
  }

  base::Result<connstr::ConnectionString> parsed = connstr::Parse(options.connection_string);
  if (!parsed) return std::unexpected(base::Error::New("failed to parse connection string: " + parsed.error().Message()));
  // A mode that talks to a single node could not tell which of several addresses is meant. This is
  // checked before Resolve, on the addresses as the caller wrote them.
  if (ThisNodeOnly(options.connection_mode) && parsed->addresses.size() > 1)
    return std::unexpected(ErrThisNodeOnlyExpectsASingleAddress);
  base::Result<connstr::ResolvedConnectionString> resolved = parsed->Resolve();
  if (!resolved) return std::unexpected(WrapErr("failed to resolve connection string", resolved.error()));
  // Whether TLS is used is known only after resolving, so this check cannot move up beside the
  // other one.
  if (!AllowTLS(options.connection_mode) && resolved->use_ssl) return std::unexpected(ErrConnectionModeRequiresNonTLS);

  hu::HTTPTimeouts defaults{.dialer = 30 * base::kSecond,
                            .keep_alive = 30 * base::kSecond,
                            .transport_idle_conn = 90 * base::kSecond,
                            .transport_continue = base::Duration(0),
                            .transport_response_header = base::Duration(0),
                            .transport_tls_handshake = 10 * base::kSecond};
  base::Result<hu::HTTPTimeouts> timeouts = hu::GetHTTPTimeouts("OV_REST_HTTP_TIMEOUTS", defaults);
  if (!timeouts) return std::unexpected(WrapErr("failed to get timeouts for REST HTTP client", timeouts.error()));

  std::unique_ptr<Client> c(new Client());
  c->transport_ = hu::NewHTTPTransport(options.tls_config, *timeouts);
  c->timeout_ = timeout;
  c->auth_provider_ = std::make_unique<AuthProvider>(std::move(*resolved), options.provider,
                                                     NewClusterConfigManager(logger));
  c->connection_mode_ = options.connection_mode;
  c->hostname_transform_ = std::move(options.hostname_transform);
  c->poll_timeout_ = poll_timeout;
  c->request_retries_ = retries;
  c->req_res_log_level_ = options.req_res_log_level;
  c->logger_ = logger;

  // The order of these steps matters. GetClusterInfo is routed through the configuration that
  // Bootstrap stores, and it fills info_ before the polling thread exists, which reads info_ in
  // ValidHost without a lock. On failure the client is destroyed here, and Close finds no polling
  // to stop.
  if (base::Error err = c->Bootstrap()) return std::unexpected(WrapErr("failed to bootstrap client", err));
  if (base::Error err = c->GetClusterInfo()) return std::unexpected(WrapErr("failed to get cluster information", err));
  logger.Info("successfully connected to cluster", "enterprise", c->EnterpriseCluster(), "uuid", c->ClusterUUID(),
              "developer_preview", c->DeveloperPreview());
  if (options.connection_mode == ConnectionModeDefault && !options.disable_ccp) c->BeginCCP();
  return c;
}

Client::~Client() { Close(); }

// Ends polling and waits for its thread; a second call, or a call on a client that never polled,
// returns at once. The wait can last as long as an update already under way, since the requests of
// UpdateCC do not run under the polling context. Afterwards DefaultContext gives a background
// context again.
void Client::Close() {
  base::CancelCauseFunc cancel;
  {
    // The lock is released before the wait below, so that DefaultContext and WaitUntilUpdated do
    // not block for as long as the thread takes to finish.
    std::lock_guard lock(poll_mu_);
    if (!ctx_) return;
    cancel = cancel_;
  }
  cancel(base::Error());
  wg_.Wait();
  std::lock_guard lock(poll_mu_);
  ctx_.reset();
  cancel_ = nullptr;
}

// While the client polls, this is the polling context, so Close or a poller that gives up also
// ends the requests made without a context of their own.
base::Context Client::DefaultContext() const {
  std::lock_guard lock(poll_mu_);
  return ctx_ ? *ctx_ : base::Context::Background();
}

// Called between two attempts of a request so that the next one can use fresher addresses. With
// polling it waits for the manager to receive an update; without, it fetches one itself on the
// calling thread. A client bound to one node has no other node to learn about and goes on at once.
base::Error Client::WaitUntilUpdated(const base::Context& ctx) {
  if (ThisNodeOnly(connection_mode_)) return {};
  bool polling = false;
  {
    std::lock_guard lock(poll_mu_);
    polling = ctx_.has_value();
  }
  if (polling) return auth_provider_->manager()->WaitUntilUpdated(ctx);
  // The failure is logged but not returned: the request may still be retried with the
  // configuration at hand. Only the wait in the polling case can stop a retry.
  if (base::Error err = UpdateCC()) logger_.Warn("failed to update cluster config, will retry", "error", err);
  return {};
}

// Tries the addresses in connection-string order and stops at the first that delivers a
// configuration the provider accepts. When none does, the last authentication and the last
// authorization error seen are reported together, so the caller can tell refused credentials from
// unreachable hosts.
base::Error Client::Bootstrap() {
  std::function<std::string()> next = auth_provider_->BootstrapHostFunc();
  base::Error authn, authz;
  for (std::string host = next(); !host.empty(); host = next()) {
    base::Error err = UpdateCCFromHost(host);
    if (!err) return {};
    // A certificate problem ends the bootstrap at once instead of being passed over for the next
    // address.
    if (base::As<UnknownAuthorityError>(err) || base::As<UnknownX509Error>(err)) return err;
    if (base::As<AuthenticationError>(err)) authn = err;
    if (base::As<AuthorizationError>(err)) authz = err;
    logger_.Warn("failed to bootstrap client, will retry", "error", err);
  }
  return base::Error::From(BootstrapFailureError{.err_authentication = authn, .err_authorization = authz});
}

// Goes through the ordinary request path with its retries. Polling has not started when NewClient
// calls this, so a retry that needs a configuration fetches it itself through WaitUntilUpdated.
base::Error Client::GetClusterInfo() {
  Request request{.method = "GET",
                  .content_type = "application/x-www-form-urlencoded",
                  .endpoint = "/pools",
                  .service = ServiceManagement,
                  .expected_status_code = 200};
  auto metadata = [&]() -> base::Result<ClusterMetadata> {
    auto [response, err] = ExecuteWithContext(base::Context::Background(), request);
    if (err) return std::unexpected(WrapErr("failed to execute request", err));
    ClusterMetadata out;
    // An uninitialised node sends a list where the UUID string belongs, so decoding fails. Only
    // then is the body searched for that list, to give the caller ErrNodeUninitialized in place of
    // a decoding error.
    if (base::Result<void> ok = base::Unmarshal(response->body, out); !ok) {
      if (response->body.find(kUninitialisedUUID) != std::string::npos) return std::unexpected(ErrNodeUninitialized);
      return std::unexpected(WrapErr("failed to unmarshal response", ok.error()));
    }
    return out;
  }();
  if (!metadata) return WrapErr("failed to get cluster metadata", metadata.error());
  info_ = ClusterInfo{metadata->enterprise, metadata->uuid, metadata->developer_preview};
  return {};
}

// Fetches the configuration from one base URL and stores it. The host name is passed on without
// port or brackets, the form in which SetClusterConfig compares it with the nodes' external names.
base::Error Client::UpdateCCFromHost(const std::string& host) {
  base::Result<std::string> body = InternalGet(host, "/pools/default/nodeServices");
  if (!body) return WrapErr("failed to execute request", body.error());
  base::Result<base::URL> url = base::ParseURL(host);
  if (!url) return base::Errorf("failed to parse host '{}': {}", host, url.error());
  const std::string hostname = url->Hostname();
  base::Result<ClusterConfig> config = UnmarshalClusterConfig(*body, hostname);
  if (!config) return WrapErr("failed to unmarshal cluster config", config.error());
  // The other nodes are removed before the configuration is stored, so no request can be routed to
  // them in the single-node modes.
  if (ThisNodeOnly(connection_mode_)) config->FilterOtherNodes();
  return auth_provider_->SetClusterConfig(hostname, std::move(*config));
}

// Tells whether the host still belongs to the cluster this client connected to, by comparing
// UUIDs. An uninitialised node is a plain false; failing to reach or decode it is an error.
// UpdateCCFromNode asks this before it takes a configuration, since a node may have been moved to
// another cluster while its address stayed the same.
base::Result<bool> Client::ValidHost(const std::string& host) {
  // Before GetClusterInfo has succeeded there is no UUID to compare with. That happens when its
  // own first request is retried and triggers an update.
  if (!info_) return true;
  base::Result<std::string> body = InternalGet(host, "/pools");
  if (!body) return std::unexpected(WrapErr("failed to execute request", body.error()));
  PoolsUUID decoded;
  if (base::Result<void> ok = base::Unmarshal(*body, decoded); !ok) {
    if (body->find(kUninitialisedUUID) != std::string::npos) return false;
    return std::unexpected(WrapErr("failed to unmarshal cluster config", ok.error()));
  }
  return decoded.uuid == info_->uuid;
}

base::Error Client::UpdateCCFromNode(const Node& node) {
  base::Result<std::string> host = node.GetQualifiedHostname(ServiceManagement, TLS(), AltAddr());
  if (!host) return host.error();
  // The node has no management port under the current TLS and address choice. Returning an error
  // lets UpdateCC go on to the next node.
  if (host->empty()) return base::Error::From(ServiceNotAvailableError{ServiceManagement});
  base::Result<bool> valid = ValidHost(*host);
  if (!valid) return WrapErr("failed to check if node is valid", valid.error());
  if (!*valid) return base::Error::New("node is a member of a different cluster");
  return UpdateCCFromHost(*host);
}

// Asks the nodes of the current configuration one after another until one supplies a newer view
// that is accepted. Any error, a refused older revision included, moves on to the next node; with
// no nodes at all the result is ErrExhaustedClusterNodes.
base::Error Client::UpdateCC() {
  std::shared_ptr<const ClusterConfig> current = auth_provider_->manager()->GetClusterConfig();
  // Works on a copy, since the stored configuration is shared and const, and a success below
  // replaces it.
  Nodes nodes = current ? current->nodes : Nodes{};
  // The node that served the configuration is asked first; the stable partition leaves the others
  // in their order.
  std::stable_partition(nodes.begin(), nodes.end(), [](const Node& n) { return n.bootstrap_node; });
  for (const Node& node : nodes) {
    base::Error err = UpdateCCFromNode(node);
    if (!err) return {};
    logger_.Warn("failed to update config using host", "hostname", node.hostname, "error", err);
  }
  return ErrExhaustedClusterNodes;
}

// Makes a single GET with no retries. It calls Perform and not Do, because the retries of Do wait
// for a configuration update and that update itself comes through here. Any status but 200 becomes
// an error, so callers see only the body of a good answer.
base::Result<std::string> Client::InternalGet(const std::string& host, const std::string& endpoint) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kInternalRequestDeadline);
  const std::string url = host + endpoint;
  if (base::Result<base::URL> u = base::ParseURL(url); !u) return std::unexpected(WrapErr("failed to create request", u.error()));
  hu::Request req{.method = "GET", .url = url};
  if (base::Error err = SetAuthHeaders(host, req)) {
    cancel();
    return std::unexpected(WrapErr("failed to set auth headers", err));
  }
  base::Result<HTTPResponsePtr> response = Perform(ctx, 1, std::move(req), Level::Debug, base::Duration(0));
  if (!response) {
    cancel();
    return std::unexpected(response.error());
  }
  BodyReader reader(*response);
  // The body is read before cancel, as the exchange runs under ctx. The status is copied out so
  // that the response can be cleaned up on every path before the results are looked at.
  base::Result<std::string> body = ReadBody("GET", endpoint, reader, (*response)->content_length);
  const int status = (*response)->status_code;
  CleanupResp(*response, logger_);
  cancel();
  if (!body) return std::unexpected(WrapErr("failed to read response body", body.error()));
  if (status != 200) return std::unexpected(HandleResponseError("GET", endpoint, status, *body));
  return body;
}

// Starts the polling thread. The context is stored before the thread starts, so that Close can end
// it and WaitUntilUpdated knows to wait for the poller instead of fetching.
void Client::BeginCCP() {
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  {
    std::lock_guard lock(poll_mu_);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // The thread uses the client through this. That holds because the destructor calls Close, which
  // waits on wg_ before any member goes away.
  wg_.Go([this, ctx = ctx, cancel = cancel] {
    const std::shared_ptr<ClusterConfigManager>& manager = auth_provider_->manager();
    int failures = 0;
    for (;;) {
      manager->WaitUntilExpired(ctx);
      // WaitUntilExpired also returns when the context ends, so the context is checked before
      // another update is tried.
      if (ctx.IsDone()) return;
      base::Error err = UpdateCC();
      if (!err) {
        failures = 0;
        continue;
      }
      // Counts failures in a row, as a success resets the count. With request_retries_ = 3 the
      // first two failures raise it to 1 and 2, and the third finds 2 >= 2 and gives up.
      if (failures >= request_retries_ - 1) {
        logger_.Error("failed to update cluster config too many times, giving up", "maxRetries", request_retries_,
                      "error", err);
        // Ends the context with the polling error as its cause. ctx_ stays set, so later requests
        // that rely on DefaultContext start with an ended context and do not go on with stale
        // addresses.
        cancel(NewClusterConfigPollingError(err));
        return;
      }
      ++failures;
      logger_.Warn("failed attempt to update cluster config, will retry", "attempt", failures, "error", err);
      manager->MarkPollFailed();
    }
  });
}

Nodes Client::GetNodes() const {
  std::shared_ptr<const ClusterConfig> config = auth_provider_->manager()->GetClusterConfig();
  return config ? config->nodes : Nodes{};
}

// ---- request execution ----

std::pair<std::optional<Response>, base::Error> Client::Execute(const Request& request) {
  return ExecuteWithContext(DefaultContext(), request);
}

// The response and the error are not exclusive. No response means that no exchange succeeded; an
// unexpected status comes with both the body and the error made from it; a body that cannot be
// read leaves a response with only the status.
std::pair<std::optional<Response>, base::Error> Client::ExecuteWithContext(const base::Context& ctx,
                                                                           const Request& request) {
  base::Result<HTTPResponsePtr> http = Do(ctx, request);
  if (!http) return {std::nullopt, WrapErr("failed to execute request", http.error())};
  Response response{.status_code = (*http)->status_code};
  BodyReader reader(*http);
  base::Result<std::string> body = ReadBody(request.method, request.endpoint.String(), reader, (*http)->content_length);
  CleanupResp(*http, logger_);
  if (!body) return {std::move(response), WrapErr("failed to read response body", body.error())};
  response.body = std::move(*body);
  if (response.status_code == request.expected_status_code) return {std::move(response), {}};
  base::Error err =
      HandleResponseError(request.method, request.endpoint.String(), response.status_code, response.body);
  return {std::move(response), err};
}

base::Result<Stream> Client::ExecuteStream(Request& request) {
  return ExecuteStreamWithContext(DefaultContext(), request);
}

// Only the start of a stream is retried, through Do. Once the expected status has arrived, a
// thread takes over the body, and later failures reach the consumer as the stream's last item.
base::Result<Stream> Client::ExecuteStreamWithContext(const base::Context& ctx, Request& request) {
  if (request.timeout != base::Duration(0) && request.timeout != kNoTimeout) return std::unexpected(ErrStreamWithTimeout);
  // Written into the caller's request, which is why the parameter is not const. The check above
  // accepts this value, so the same request can be used for another stream.
  request.timeout = kNoTimeout;
  base::Result<HTTPResponsePtr> http = Do(ctx, request);
  if (!http) return std::unexpected(WrapErr("failed to execute request", http.error()));
  if ((*http)->status_code != request.expected_status_code) {
    BodyReader reader(*http);
    base::Result<std::string> body =
        ReadBody(request.method, request.endpoint.String(), reader, (*http)->content_length);
    const int status = (*http)->status_code;
    CleanupResp(*http, logger_);
    if (!body) return std::unexpected(WrapErr("failed to read response body", body.error()));
    return std::unexpected(HandleResponseError(request.method, request.endpoint.String(), status, *body));
  }
  logger_.Log(req_res_log_level_, "beginning stream for endpoint", "attempt", 1, "method", request.method, "endpoint",
              request.endpoint.String());
  Stream stream = Stream::New(1);
  // The thread is detached and gets copies of its arguments and no pointer to the client, so it
  // does not depend on the client's lifetime. From here on it owns the cleanup of the response and
  // the closing of the stream.
  std::thread(ReadStream, ctx, request, *http, stream, logger_, req_res_log_level_).detach();
  return stream;
}

// Sends one item per complete line. A read may bring several lines or only part of one, so after
// each read all finished lines are taken out before the next read. Every way out cleans up the
// response and then closes the stream.
void Client::ReadStream(base::Context ctx, Request request, HTTPResponsePtr response, Stream stream,
                        base::slog::Logger logger, base::slog::Level level) {
  std::array<char, kReadBufferSize> buf;
  LineSplitter lines;
  base::Error err;
  while (!err) {
    base::Result<std::size_t> n = response->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    lines.Feed(std::string_view(buf.data(), *n));
    for (;;) {
      base::Result<std::optional<std::string_view>> line = lines.Next();
      if (!line) {
        err = line.error();
        break;
      }
      if (!*line) break;
      // Send fails when the consumer's context has ended. No one is left to read an error, so none
      // is offered.
      if (stream.Send(ctx, StreamingResponse{.payload = std::string(**line)})) {
        CleanupResp(response, logger);
        stream.Close();
        return;
      }
    }
  }
  const std::string endpoint = request.endpoint.String();
  // The end of the body is how a stream normally finishes, and a connection cut short counts the
  // same here. The consumer sees just the closing, with no error item.
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) {
    logger.Log(level, "closing stream which completed successfully", "attempt", 1, "method", request.method,
               "endpoint", endpoint);
  } else {
    logger.Log(level, "closing stream which failed due to error", "attempt", 1, "method", request.method, "endpoint",
               endpoint, "error", err);
    // A consumer that ended the context has stopped reading: offer the error without waiting for it.
    if (ctx.IsDone())
      (void)stream.TrySend(StreamingResponse{.error = err});
    else
      (void)stream.Send(base::Context::Background(), StreamingResponse{.error = err});
  }
  CleanupResp(response, logger);
  stream.Close();
}

// Runs Prepare and Perform under the retryer. Each attempt is prepared anew, so it picks the next
// host and uses the configuration and credentials of that moment. A response with an unexpected
// status that is not worth a retry is returned as a result, not an error; both callers compare the
// status themselves.
base::Result<HTTPResponsePtr> Client::Do(const base::Context& ctx, const Request& request) {
  namespace retry = toolshed::utils::retry;
  retry::RetryerOptions<HTTPResponsePtr> options{
      .algorithm = retry::AlgorithmFibonacci,
      .max_retries = request_retries_,
      .should_retry =
          [&](const retry::Context& rctx, const HTTPResponsePtr& response, const base::Error& err) {
            // A response, whatever its status, is judged by its status; the error is looked at
            // only when there was no exchange to judge.
            if (response) return ShouldRetryWithResponse(rctx, rctx.Attempt(), request, *response);
            return ShouldRetryWithError(rctx, rctx.Attempt(), request, err);
          },
      .log =
          [&](const retry::Context& rctx, const HTTPResponsePtr& response, const base::Error& err) {
            const int attempt = rctx.Attempt();
            const std::string endpoint = request.endpoint.String();
            if (err && response)
              logger_.Warn("retrying request", "attempt", attempt, "method", request.method, "endpoint", endpoint,
                           "error", err, "status_code", response->status_code);
            else if (response)
              logger_.Warn("retrying request", "attempt", attempt, "method", request.method, "endpoint", endpoint,
                           "status_code", response->status_code);
            else
              logger_.Warn("retrying request", "attempt", attempt, "method", request.method, "endpoint", endpoint,
                           "error", err);
          },
      .cleanup = [&](HTTPResponsePtr& response) { CleanupResp(response, logger_); },
  };
  retry::Retryer<HTTPResponsePtr> retryer(std::move(options));
  retry::Outcome<HTTPResponsePtr> out = retryer.DoWithContext(ctx, [&](const retry::Context& rctx) {
    retry::Outcome<HTTPResponsePtr> o;
    base::Result<hu::Request> req = Prepare(rctx.Attempt(), request);
    if (!req) {
      o.err = WrapErr("failed to prepare request", req.error());
      return o;
    }
    base::Result<HTTPResponsePtr> response =
        Perform(rctx, rctx.Attempt(), std::move(*req), req_res_log_level_, request.timeout);
    if (!response) {
      o.err = WrapErr("failed to perform request", response.error());
      return o;
    }
    o.payload = std::move(*response);
    return o;
  });
  if (!out.err) return std::move(out.payload);
  if (retry::IsRetriesExhausted(out.err)) {
    const retry::RetriesExhaustedError* exhausted = base::As<retry::RetriesExhaustedError>(out.err);
    base::Error last = exhausted ? exhausted->err : base::Error();
    // When the attempts ended with a response, its body may explain the failure. EnhanceError is
    // given a reader over it, so this has to happen before CleanupResp drains and closes the body.
    if (out.payload) {
      HTTPResponse response{.status_code = out.payload->status_code,
                            .content_length = out.payload->content_length,
                            .body = std::make_unique<BodyReader>(out.payload)};
      last = EnhanceError(last, request, &response);
    }
    CleanupResp(out.payload, logger_);
    return std::unexpected(NewRetriesExhaustedError(request_retries_, last));
  }
  // Reached when the retrying stopped for another reason, such as an error not worth a retry or an
  // ended context. CleanupResp accepts a null response.
  CleanupResp(out.payload, logger_);
  return std::unexpected(out.err);
}

bool Client::ShouldRetryWithError(const base::Context& ctx, int attempt, const Request& request,
                                  const base::Error& err) {
  logger_.Warn("request failed", "attempt", attempt, "method", request.method, "endpoint", request.endpoint.String(),
               "error", err);
  if (!ShouldRetry(err)) return false;
  // Waits before allowing the retry, so that the next Prepare can route by a newer configuration.
  // If the wait itself fails, as when the context ends, the request is given up.
  if (base::Error werr = WaitUntilUpdated(ctx)) {
    logger_.Warn("failed to wait for cluster config update, will not retry", "error", werr);
    return false;
  }
  return true;
}

// Decides by status alone, and its order is its rule: the expected status is a success, a request
// that is not idempotent is never sent again, and the caller's list of statuses not to retry beats
// every reason to retry. A 503 found in both of the caller's lists is therefore not retried.
bool Client::ShouldRetryWithResponse(const base::Context& ctx, int attempt, const Request& request,
                                     const hu::Response& response) {
  const int status = response.status_code;
  if (status == request.expected_status_code) return false;
  logger_.Warn("request failed", "attempt", attempt, "method", request.method, "endpoint", request.endpoint.String(),
               "status_code", status);
  if (!request.IsIdempotent()) return false;
  if (Contains(request.no_retry_on_status_codes, status)) return false;
  const bool retryable = status == 401 || hu::IsTemporaryFailure(status) || status == 403 ||
                         Contains(request.retry_on_status_codes, status);
  if (!retryable) return false;
  // Only a 401 waits for a new configuration. The other statuses are retried with the one at hand,
  // where the higher attempt number already leads to the next host.
  if (status == 401) {
    if (base::Error werr = WaitUntilUpdated(ctx)) {
      logger_.Warn("failed to wait for cluster config update, will not retry", "error", werr);
      return false;
    }
  }
  WaitForRetryAfter(response);
  return true;
}

base::Result<std::string> Client::ServiceHost(const Service& service, int offset) const {
  base::Result<std::string> host = auth_provider_->GetServiceHost(service, offset);
  if (!host) return std::unexpected(base::Errorf("failed to get host for service '{}': {}", service, host.error()));
  base::Result<base::URL> url = base::ParseURL(*host);
  if (!url) return std::unexpected(base::Errorf("failed to parse host '{}': {}", *host, url.error()));
  // Hostname gives an IPv6 address without its brackets, and they have to be back before a port is
  // appended.
  std::string hostname = hu::ReconstructIPV6(url->Hostname());
  const std::string port = url->Port();
  if (connection_mode_ == ConnectionModeLoopback) return "http://localhost:" + port;
  if (hostname_transform_) {
    std::string transformed = hostname_transform_(hostname);
    if (transformed != hostname) {
      logger_.Info("successfully transformed hostname", "before", hostname, "after", transformed);
      hostname = std::move(transformed);
    }
  }
  return fmt::format("{}://{}:{}", url->scheme, hostname, port);
}

base::Result<std::string> Client::GetServiceHost(const Service& service) const { return ServiceHost(service, 0); }

// The default mode lists every node that offers the service. The other modes talk to one node, so
// they give a list of one, made by ServiceHost with its loopback or transformed name.
base::Result<std::vector<std::string>> Client::GetAllServiceHosts(const Service& service) const {
  if (connection_mode_ == ConnectionModeDefault) return auth_provider_->GetAllServiceHosts(service);
  base::Result<std::string> host = ServiceHost(service, 0);
  if (!host) return std::unexpected(WrapErr("failed to get service host for single node", host.error()));
  return std::vector<std::string>{*host};
}

// Builds the request for one attempt. A host set on the request is used as it is, without
// rotation, loopback or transform.
base::Result<hu::Request> Client::Prepare(int attempt, const Request& request) {
  std::string host = request.host;
  if (host.empty()) {
    // Attempt 1 asks for offset 0, the node that served the configuration when it offers the
    // service. Each later attempt moves one host on, and the provider wraps around at the end of
    // its list.
    base::Result<std::string> h = ServiceHost(request.service, attempt - 1);
    if (!h) return std::unexpected(base::Errorf("failed to get host for service '{}': {}", request.service, h.error()));
    host = std::move(*h);
  }
  hu::Request req{.method = request.method, .url = host + request.endpoint.String(), .body = request.body};
  if (base::Result<base::URL> u = base::ParseURL(req.url); !u) return std::unexpected(WrapErr("failed to create request", u.error()));
  if (!request.query_parameters.empty()) req.url += "?" + request.query_parameters.Encode();
  // The caller's headers go in first. SetHeader replaces, so the User-Agent, Authorization and
  // Content-Type set below win over values the caller gave for them.
  for (const auto& [name, value] : request.header) SetHeader(req, CanonicalHeaderKey(name), value);
  if (base::Error err = SetAuthHeaders(host, req)) return std::unexpected(WrapErr("failed to set auth headers", err));
  SetHeader(req, "Content-Type", request.content_type);
  return req;
}

// Makes one exchange and returns any response as a success, whatever its status. With a client
// timeout of 60 s, a request asking for 0 or 10 s gets 60 s, one asking for 90 s gets 90 s, and
// kNoTimeout gets none.
base::Result<HTTPResponsePtr> Client::Perform(const base::Context& ctx, int attempt, hu::Request req, Level level,
                                              base::Duration timeout) {
  logger_.Log(level, "dispatching request", "attempt", attempt, "method", req.method, "url", req.url);
  // The client's timeout applies unless the request asks for longer, or for none at all.
  if (timeout == kNoTimeout)
    req.timeout = base::Duration(0);
  else if (timeout > timeout_ && timeout_ > base::Duration(0))
    req.timeout = timeout;
  else
    req.timeout = timeout_ > base::Duration(0) ? timeout_ : base::Duration(0);
  // Copied because the request is moved into RoundTrip, while the method and URL are still needed
  // for the log and the error.
  const std::string method = req.method;
  const std::string url = req.url;
  base::Result<hu::Response> response = transport_->RoundTrip(ctx, std::move(req));
  if (!response) {
    logger_.Error("failed to perform request", "attempt", attempt, "method", method, "url", url, "error",
                  response.error());
    return std::unexpected(HandleRequestError(method, url, response.error()));
  }
  logger_.Log(level, "received response", "attempt", attempt, "method", method, "status_code",
              response->status_code, "url", url);
  return std::make_shared<hu::Response>(std::move(*response));
}

base::Error Client::SetAuthHeaders(const std::string& host, hu::Request& req) {
  const std::shared_ptr<Provider>& provider = auth_provider_->provider();
  SetHeader(req, "User-Agent", provider->GetUserAgent());
  base::Result<Credentials> creds = GetCredentials(host);
  if (!creds) return creds.error();
  SetHeader(req, "Authorization", "Basic " + base::Base64Encode(creds->username + ":" + creds->password));
  return {};
}

// Asks the provider with retries of its own, waiting from 250 ms up to 2.5 s between them plus
// jitter. No context is passed, so an ended request context does not cut these waits short. The
// log line names the attempt and the error but leaves the credentials out.
base::Result<Credentials> Client::GetCredentials(const std::string& host) {
  namespace retry = toolshed::utils::retry;
  retry::Retryer<Credentials> retryer(retry::RetryerOptions<Credentials>{
      .algorithm = retry::AlgorithmExponential,
      .max_retries = 3,
      .min_delay = 250 * base::kMillisecond,
      .max_delay = 2500 * base::kMillisecond,
      .min_jitter = 50 * base::kMillisecond,
      .max_jitter = 250 * base::kMillisecond,
      .log = [&](const retry::Context& rctx, const Credentials&,
                 const base::Error& err) { logger_.Warn("failed to get credentials", "attempt", rctx.Attempt(), "error", err); },
  });
  retry::Outcome<Credentials> out = retryer.Do([&](const retry::Context&) {
    retry::Outcome<Credentials> o;
    base::Result<Credentials> c = auth_provider_->provider()->GetCredentials(host);
    if (c)
      o.payload = std::move(*c);
    else
      o.err = c.error();
    return o;
  });
  if (out.err) return std::unexpected(out.err);
  return std::move(out.payload);
}

// Reads the rest of the body and then closes it; a kept-alive HTTP/1.1 connection can carry
// another request only once the previous body has been consumed. Null is accepted, so callers need
// not check whether a response exists.
void Client::CleanupResp(const HTTPResponsePtr& response, const base::slog::Logger& logger) {
  if (!response) return;
  std::array<char, kReadBufferSize> buf;
  for (;;) {
    base::Result<std::size_t> n = response->Read(buf);
    if (n) continue;
    const base::Error& err = n.error();
    // The end of the body is the normal way out of the loop, and a body closed earlier is expected
    // as well. The message is also compared because such an error may arrive without being
    // ErrBodyReadAfterClose.
    if (!base::Is(err, base::ErrEOF) && !base::Is(err, hu::ErrBodyReadAfterClose) &&
        err.Message().find("http: read on closed response body") == std::string::npos)
      logger.Warn("failed to drain response body", "error", err);
    break;
  }
  response->Close();
}

// ---- polling ----

base::Result<bool> Client::Poll(const PollFunc& fn) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), poll_timeout_);
  base::Result<bool> out = PollWithContext(ctx, fn);
  cancel();
  return out;
}

// Calls fn at least once, even with an ended context, then about once a second until it reports
// done, fails or the context ends. True means that the context had ended when polling stopped;
// false means that fn reported done in time.
base::Result<bool> Client::PollWithContext(const base::Context& ctx, const PollFunc& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    base::Result<bool> done = fn(attempt);
    if (!done) return std::unexpected(done.error());
    // Ticks are counted from the start and not from the last call, so a slow fn does not shift
    // them. If the first call takes 2.5 s, the ticks at 1 s and 2 s have passed and the next two
    // calls follow without a pause.
    if (*done || ctx.IsDone()) break;
    // The tick does not watch the context: an ended context is noticed after one more call.
    std::this_thread::sleep_until(start + std::chrono::seconds(attempt + 1));
  }
  base::Error err = ctx.Err();
  return base::Is(err, base::DeadlineExceeded) || base::Is(err, base::Canceled);
}

}  // namespace toolshed::orvelle::rest
