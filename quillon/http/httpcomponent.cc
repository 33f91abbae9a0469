/*
 * Runs HTTP requests against the cluster's services, from choosing an endpoint to handing back a
 * response body that is still streaming. DoHTTPRequest turns the caller's request into a shared
 * httpRequest and runs DoInternalHTTPRequest on an executor task. That call waits for a
 * configuration, builds the headers once, then loops over doHTTPRequestAttempt until an attempt
 * yields a response or a final error. Attempts share one httpRequestState, whose deny list steers
 * endpoint choice and whose flag tells a deadline from a plain cancellation. Each call derives its
 * own context: a failure cancels it, while a success passes its cancel function to the returned
 * body.
 */
#include "quillon/http/httpcomponent.h"

#include <execinfo.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/timer.h"
#include "base/url.h"
#include "base/uuid.h"
#include "quillon/core/client_info.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/http/http_client.h"
#include "quillon/http/httpmux.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/telemetry/telemetry_component.h"
#include "quillon/topology/config_hosts.h"
#include "toolshed/http/util/errors.h"

namespace quillon {

namespace httputil = toolshed::http::util;

// ---- httpRequest

void httpRequest::Cancel() {
  // A request built without a CancelFunc ignores the cancellation.
  if (CancelFunc) CancelFunc();
}

std::vector<const RetryReason*> httpRequest::RetryReasons() const {
  // Returns a copy made under the lock, so the caller can walk it while another thread records a
  // further reason.
  std::lock_guard lock(retryReasonsLock);
  return retryReasons;
}

void httpRequest::recordRetryAttempt(const RetryReason& reason) {
  // Counts every attempt, while the list below takes each reason once: three retries for the same
  // reason give a count of 3 and a list of one.
  retryCount.fetch_add(1);
  std::lock_guard lock(retryReasonsLock);
  if (std::none_of(retryReasons.begin(), retryReasons.end(), [&](const RetryReason* r) { return *r == reason; })) {
    // Keeps the address of the caller's object, so a reason must outlive the request; a temporary
    // would leave a dangling pointer in later error records.
    retryReasons.push_back(&reason);
  }
}

base::Result<std::string> ReadAllHTTPBody(base::Reader& body) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    base::ReadResult r = body.Read(buf);
    // Compares with the room left instead of adding, and out never exceeds the bound, so the
    // subtraction cannot wrap. With 67,100,000 bytes held, 8,864 remain of 67,108,864: a read of
    // 8,864 is accepted, one of 8,865 fails.
    if (r.n > kMaxHTTPBodyBytes - out.size())
      return std::unexpected(base::Error::New(fmt::format("response body longer than {} bytes", kMaxHTTPBodyBytes)));
    // Appended before the error is looked at, because a read may deliver its last bytes together
    // with the end-of-file mark.
    out.append(buf.data(), r.n);
    if (base::Is(r.err, base::ErrEOF)) return out;
    // Any error but end of file drops the bytes gathered so far; the caller gets no partial body.
    if (r.err) return std::unexpected(r.err);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// A response body that releases the call's context when it is closed: the context has to live as
// long as the body is read under it.
class callBody final : public HTTPResponseBody {
 public:
  callBody(httputil::Response resp, base::CancelFunc release) : resp_(std::move(resp)), release_(std::move(release)) {}
  ~callBody() override { (void)Close(); }  // Close always succeeds
  callBody(const callBody&) = delete;
  callBody& operator=(const callBody&) = delete;

  base::ReadResult Read(std::span<char> buf) override {
    base::Result<std::size_t> r = resp_.Read(buf);
    if (!r) return {0, r.error()};
    return {*r, {}};
  }

  // May run twice, by an explicit call and again from the destructor. The response is closed
  // before the context is released, and clearing release_ makes the release happen once.
  base::Error Close() override {
    resp_.Close();
    if (release_) {
      release_();
      release_ = nullptr;
    }
    return {};
  }

 private:
  httputil::Response resp_;
  base::CancelFunc release_;
};

// Header names as they go on the wire: each letter after the start or a "-" upper-case, the others
// lower-case; a name holding anything but token characters is left as it is.
std::string canonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // One character outside the token set, such as a space, returns the whole name with its letter
    // case untouched.
    if (!std::isalnum(u) && kTokenPunct.find(c) == std::string_view::npos) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The next letter is raised only after a hyphen, so "ov-on-behalf-of" becomes
    // "Ov-On-Behalf-Of" and "CONTENT-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

// Sets name to value, replacing an earlier setting of the same (case-insensitive) name in place.
void setHeader(httputil::Header& header, std::string_view name, std::string value) {
  std::string key = canonicalHeaderKey(name);
  auto same = [&](const auto& kv) {
    return std::equal(kv.first.begin(), kv.first.end(), key.begin(), key.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  auto it = std::find_if(header.begin(), header.end(), same);
  if (it != header.end()) {
    // Only the value changes; the key keeps the spelling and position it was first added with.
    // This keeps one entry per name, so a later call overrides an earlier one.
    it->second = std::move(value);
  } else {
    header.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace

// Works in two passes. The first asks the first matching error type whether it is a time-out, and
// a time-out wins over everything else. The second sorts the rest by how far the exchange got: a
// failed dial or name lookup means no connection was available, other network failures mean one
// broke while in use.
const RetryReason* sendFailureRetryReason(const base::Error& err) {
  bool timeout = false;
  if (const auto* u = base::As<httputil::URLError>(err)) {
    timeout = u->Timeout();
  } else if (const auto* op = base::As<httputil::OpError>(err)) {
    timeout = op->Timeout();
  } else if (const auto* dns = base::As<httputil::DNSError>(err)) {
    timeout = dns->Timeout();
  } else if (base::As<httputil::TimeoutError>(err) != nullptr) {
    timeout = true;
  }
  if (timeout) return &SocketNotAvailableRetryReason;
  if (base::Is(err, base::ErrUnexpectedEOF)) return &SocketCloseInFlightRetryReason;
  if (const auto* op = base::As<httputil::OpError>(err)) {
    return op->op == "dial" ? &SocketNotAvailableRetryReason : &SocketCloseInFlightRetryReason;
  }
  if (base::As<httputil::DNSError>(err) != nullptr) return &SocketNotAvailableRetryReason;
  return nullptr;
}

namespace {

// A repeated idempotent request does no harm, so its time-out counts as unambiguous; for others
// the server may or may not have acted.
const base::Error& timeoutKind(bool idempotent) { return idempotent ? errUnambiguousTimeout : errAmbiguousTimeout; }

// The clock's zero time point stands for "no deadline", so it cannot be used as a real one.
bool hasDeadline(HTTPDeadline d) { return d != HTTPDeadline{}; }

std::size_t randomIndex(std::size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // n must be at least 1, since n - 1 would wrap at 0; randomEndpoint rejects an empty list first.
  // The result lies in 0 to n - 1, and the per-thread generator needs no lock.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

// ---- Leak tracking

namespace {

// Read once for each body handed out, so a change affects later bodies; those already recorded
// stay recorded until they end.
std::atomic<bool> leakTrackingEnabled{false};

class leakTrackingReadCloser;
std::mutex trackedRespsLock;                       // guards trackedResps
// The pointers do not own. Each record takes itself out in its destructor, which is what keeps the
// list free of dangling entries.
std::vector<leakTrackingReadCloser*> trackedResps;  // live records, in the order made

void removeTrackedHttpBodyRecord(const leakTrackingReadCloser* rec) {
  std::lock_guard lock(trackedRespsLock);
  auto it = std::find(trackedResps.begin(), trackedResps.end(), rec);
  // A record already removed is not an error: a body read to its end, then closed, then destroyed
  // comes here three times.
  if (it != trackedResps.end()) trackedResps.erase(it);
}

std::string captureStack() {
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  // backtrace_symbols returns one allocated block holding both the array and its strings, so a
  // single free releases it. On failure it returns null and the trace stays empty.
  if (char** names = backtrace_symbols(frames.data(), n)) {
    for (int i = 0; i < n; ++i) out.append(names[i]).append("\n");
    std::free(names);
  }
  return out;
}

class leakTrackingReadCloser final : public HTTPResponseBody {
 public:
  leakTrackingReadCloser(std::unique_ptr<HTTPResponseBody> parent, std::string stackTrace)
      : parent_(std::move(parent)), stackTrace_(std::move(stackTrace)) {}
  // Removal waits for the list's lock before the members are destroyed, so trackedHTTPBodies can
  // read stackTrace_ through the raw pointer while it holds that lock.
  ~leakTrackingReadCloser() override { removeTrackedHttpBodyRecord(this); }
  leakTrackingReadCloser(const leakTrackingReadCloser&) = delete;
  leakTrackingReadCloser& operator=(const leakTrackingReadCloser&) = delete;

  base::ReadResult Read(std::span<char> buf) override {
    base::ReadResult r = parent_->Read(buf);
    // At the end of the stream or after a cancellation the body no longer counts as a leak, even
    // if it is not closed. Other read errors leave it recorded until Close or destruction.
    if (base::Is(r.err, base::ErrEOF) || base::Is(r.err, base::Canceled)) removeTrackedHttpBodyRecord(this);
    return r;
  }
  base::Error Close() override {
    removeTrackedHttpBodyRecord(this);
    return parent_->Close();
  }
  const std::string& stackTrace() const { return stackTrace_; }

 private:
  std::unique_ptr<HTTPResponseBody> parent_;
  std::string stackTrace_;
};

// The body as it is while tracking is off; else wrapped and recorded.
std::unique_ptr<HTTPResponseBody> wrapHttpResponse(std::unique_ptr<HTTPResponseBody> body) {
  if (!leakTrackingEnabled.load()) return body;
  auto rec = std::make_unique<leakTrackingReadCloser>(std::move(body), captureStack());
  // Taken after the stack is captured, which keeps that slow step outside the lock. It is also
  // declared after rec, so if push_back throws, the lock is released before rec's destructor asks
  // for it.
  std::lock_guard lock(trackedRespsLock);
  trackedResps.push_back(rec.get());
  return rec;
}

}  // namespace

void setHTTPLeakTracking(bool enabled) { leakTrackingEnabled.store(enabled); }

std::vector<std::string> trackedHTTPBodies() {
  std::lock_guard lock(trackedRespsLock);
  std::vector<std::string> out;
  for (const leakTrackingReadCloser* rec : trackedResps) out.push_back(rec->stackTrace());
  return out;
}

// ---- Per-call records

struct httpComponent::httpRequestState {
  std::vector<std::string> denylist;  // only grows
  Clock::time_point start;
  // Reset by each attempt and used for telemetry durations, whereas start covers the whole call
  // and feeds the time-out record.
  Clock::time_point lastAttemptStart;
  routeEndpoint endpoint;
  // 1: the watcher cancelled the call because the deadline passed; written before it cancels.
  std::atomic<uint32_t> cancellationIsTimeout{0};
};

// Borrows the request, so it must not outlive the call that made it. The prepared headers are
// copied into each attempt's transport request, so one attempt's Authorization value does not
// carry over to the next.
struct httpComponent::httpRequestGenerator {
  const httpRequest* request = nullptr;
  httputil::Header header;  // prepared once per call

  // The transport request of one attempt. token and creds are those fetched for it (either may
  // be empty).
  httputil::Request NewRequest(std::string_view endpoint, std::string_view token, const UserPassPair* creds) const {
    httputil::Request r;
    r.method = request->Method;
    r.url = std::string(endpoint) + request->Path;
    r.header = header;
    std::string auth;
    // Explicit credentials win, then a token, then a provider's pair. Either explicit field is
    // enough: a username with an empty password is still sent as "name:".
    if (!request->Username.empty() || !request->Password.empty()) {
      auth = "Basic " + base::Base64Encode(request->Username + ":" + request->Password);
    } else if (!token.empty()) {
      auth = "Bearer " + std::string(token);
    } else if (creds != nullptr) {
      auth = "Basic " + base::Base64Encode(creds->username + ":" + creds->password);
    }
    // Replaces an Authorization header given among the request's own headers; with no credentials
    // at all, that header is left in place.
    if (!auth.empty()) setHeader(r.header, "Authorization", std::move(auth));
    r.body = request->Body;
    return r;
  }
};

// Read in order: err set means the call is over, else retry asks for another attempt, else resp
// holds the response.
struct httpComponent::attemptResult {
  std::optional<httputil::Response> resp{};
  bool retry = false;
  base::Error err{};
};

namespace {

// The record of a call whose deadline passed, as the retry wait and the send report it.
base::Error httpTimeoutError(const httpRequest& req, Clock::time_point start, base::Error inner,
                             std::string_view endpoint) {
  TimeoutError rec;
  rec.InnerError = std::move(inner);
  rec.OperationID = "http";
  rec.Opaque = req.UniqueID;
  // Measured from the start of the call, so the wait for a configuration and earlier attempts are
  // included.
  rec.TimeObserved = Clock::now() - start;
  rec.RetryReasons = req.RetryReasons();
  rec.RetryAttempts = req.RetryAttempts();
  rec.LastDispatchedTo = std::string(endpoint);
  return MakeError(std::move(rec));
}

}  // namespace

// ---- The component

httpComponent::httpComponent(httpComponentProps props, const httpClientProps& clientProps,
                             std::shared_ptr<httpMux> m, const tracerComponent* t, telemetryComponent* tel)
    : muxer(std::move(m)),
      cli(createHTTPClient(clientProps, muxer)),
      userAgent(std::move(props.UserAgent)),
      tracer(t),
      telemetry(tel),
      defaultRetryStrategy(std::move(props.DefaultRetryStrategy)),
      allowBrennic(props.AllowBrennic) {
  std::tie(shutdownSig, closeShutdown) = base::WithCancel(base::Context::Background());
}

httpComponent::~httpComponent() {
  // Cancelling first makes running and queued requests end early. The wait must follow, because
  // their tasks use this component through a captured this.
  closeShutdown();
  tasks.Wait();
}

base::Error canSendAnalyticsRequest(std::string_view product) {
  std::string lower(product);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The whole name must match: "Analytics" is refused, "analytics-x" and an empty name pass.
  if (lower == "analytics") {
    return base::Error::New(
        "this 'analytics' cluster cannot be used with this SDK, which is intended for use with operational clusters, "
        "for this cluster, an Brennic SDK should be use");
  }
  return {};
}

base::Result<std::shared_ptr<PendingOp>> httpComponent::DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb) {
  std::optional<opTelemetryHandler> handler;
  if (tracer != nullptr) handler.emplace(tracer->StartTelemeteryHandler("http", "http", req.TraceContext));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  auto ireq = std::make_shared<httpRequest>();
  ireq->Service = req.Service;
  ireq->Endpoint = std::move(req.Endpoint);
  ireq->Method = std::move(req.Method);
  ireq->Path = std::move(req.Path);
  ireq->Headers = std::move(req.Headers);
  ireq->ContentType = std::move(req.ContentType);
  ireq->Username = std::move(req.Username);
  ireq->Password = std::move(req.Password);
  ireq->Body = std::move(req.Body);
  ireq->IsIdempotent = req.IsIdempotent;
  ireq->UniqueID = std::move(req.UniqueID);
  ireq->Deadline = req.Deadline;
  ireq->User = std::move(req.User);
  ireq->RetryStrategy = req.RetryStrategy ? std::move(req.RetryStrategy) : defaultRetryStrategy;
  ireq->RootTraceContext = handler ? handler->RootContext() : req.TraceContext;
  ireq->Context = ctx;
  // Lets the returned handle cancel the request while it is queued, while it is running, and while
  // its body is being read.
  ireq->CancelFunc = cancel;

  // The task shares ownership of ireq, so the caller may drop the handle without ending the
  // request.
  tasks.Go([this, ireq, cb = std::move(cb), handler = std::move(handler), cancel = cancel] {
    base::Result<HTTPResponse> res = DoInternalHTTPRequest(ireq, false);
    if (res) {
      // The context stays alive: the body is read under it.
      if (handler) handler->Finish();
      cb(std::make_unique<HTTPResponse>(std::move(*res)), {});
      return;
    }
    cancel();
    // Passed on unwrapped, so the receiver can recognise its own cancellation; other errors are
    // wrapped with the endpoint and retry history.
    if (base::Is(res.error(), ErrRequestCanceled)) {
      cb(nullptr, res.error());
      return;
    }
    if (handler) handler->Finish();
    cb(nullptr, MakeError(HTTPError{.InnerError = res.error(),
                                    .UniqueID = ireq->UniqueID,
                                    .Endpoint = ireq->Endpoint,
                                    .RetryReasons = ireq->RetryReasons(),
                                    .RetryAttempts = ireq->RetryAttempts()}));
  });
  return std::shared_ptr<PendingOp>(ireq);
}

base::Result<HTTPResponse> httpComponent::DoInternalHTTPRequest(const std::shared_ptr<httpRequest>& reqPtr,
                                                                bool skipConfigCheck) {
  httpRequest& req = *reqPtr;
  if (req.Service == MemdService) return std::unexpected(errInvalidService);

  auto state = std::make_shared<httpRequestState>();
  state->start = Clock::now();
  // A child of the request's context: cancelling this call leaves the parent usable, so the same
  // httpRequest can be run again by a later call.
  auto [ctx, cancel] = base::WithCancel(req.Context.value_or(base::Context::Background()));

  // The watcher: the deadline's timer sets the flag before it cancels; shutdown cancels.
  base::Timer deadlineTimer;
  if (hasDeadline(req.Deadline)) {
    // The callback shares ownership of the state, so the flag remains valid if the timer fires
    // just as the call returns.
    deadlineTimer = base::Timer::At(req.Deadline, [state, cancel = cancel] {
      state->cancellationIsTimeout.store(1);
      cancel();
    });
  }
  std::function<bool()> unwatchShutdown = shutdownSig.AfterFunc([cancel = cancel] { cancel(); });
  // Detaches the deadline and the shutdown signal. On success this happens before the body is
  // handed out, so neither cuts off the reading of it.
  auto done = [&] {
    deadlineTimer.Stop();
    unwatchShutdown();
  };
  auto fail = [&](base::Error err) -> base::Result<HTTPResponse> {
    cancel();
    done();
    return std::unexpected(std::move(err));
  };

  if (!skipConfigCheck) {
    if (base::Error err = waitForConfig(ctx, req.IsIdempotent, *state)) return fail(std::move(err));
  }

  if (!allowBrennic && req.Service == WrenqService) {
    std::shared_ptr<const httpClientMux> mux = muxer->Get();
    // No routing state at this point, after the wait for a configuration, is reported as a
    // shutdown.
    if (!mux) return fail(errShutdown);
    if (base::Error err = canSendAnalyticsRequest(mux->prod)) return fail(std::move(err));
  }

  httpRequestGenerator gen;
  gen.request = &req;
  setHeader(gen.header, "Content-Type", req.ContentType.empty() ? "application/json" : req.ContentType);
  if (!req.User.empty()) setHeader(gen.header, "ov-on-behalf-of", req.User);
  // Order decides who wins. The caller's headers come after Content-Type and the on-behalf-of user
  // and so can replace them; User-Agent is set last and replaces a caller's value.
  for (const auto& [name, value] : req.Headers) setHeader(gen.header, name, value);
  std::string clientID = req.UniqueID;
  if (clientID.empty()) {
    // The generated id goes into the User-Agent alone; req.UniqueID stays empty, so error records
    // show no operation id.
    base::Result<std::string> id = base::NewUUID();
    if (!id) return fail(base::Errorf("could not generate a request id: {}", id.error()));
    clientID = std::move(*id);
  }
  setHeader(gen.header, "User-Agent", clientInfoString(clientID, userAgent));

  base::Error err;
  for (;;) {
    attemptResult r = doHTTPRequestAttempt(ctx, req, gen, *state);
    if (r.err) {
      err = std::move(r.err);
      break;
    }
    if (!r.retry) {
      // Success here means that a response arrived; a status of 500 is recorded the same way as
      // 200.
      recordTelemetry(*state, req, telemetryOutcomeSuccess);
      done();
      HTTPResponse out;
      out.Endpoint = state->endpoint.Address;
      out.StatusCode = r.resp->status_code;
      out.ContentLength = r.resp->content_length;
      // Last, because it moves the response away after its status and length have been read. The
      // body takes over cancel, which keeps the context alive until the body is closed or
      // destroyed.
      out.Body = wrapHttpResponse(std::make_unique<callBody>(std::move(*r.resp), cancel));
      return out;
    }
    recordTelemetry(*state, req, telemetryOutcomeError);
  }

  int outcome = telemetryOutcomeError;
  if (base::Is(err, ErrTimeout)) {
    outcome = telemetryOutcomeTimedout;
  } else if (base::Is(err, ErrRequestCanceled)) {
    outcome = telemetryOutcomeCanceled;
  }
  recordTelemetry(*state, req, outcome);
  return fail(std::move(err));
}

base::Error httpComponent::waitForConfig(const base::Context& ctx, bool idempotent,
                                         const httpRequestState& state) const {
  // The mux wakes the wait at each new state and at the context's end, instead of a 0.5 ms poll.
  base::Error err = muxer->WaitForFirstConfig(ctx);
  if (!err) return {};
  if (base::Is(err, ErrShutdown)) return errShutdown;
  if (!base::Is(err, base::Canceled)) return err;
  // A cancelled context looks the same whether the caller, a shutdown or the deadline ended it;
  // the flag, stored before the timer cancels, tells them apart.
  if (state.cancellationIsTimeout.load() != 1) return errRequestCanceled;
  return timeoutKind(idempotent);
}

httpComponent::attemptResult httpComponent::doHTTPRequestAttempt(const base::Context& ctx, httpRequest& req,
                                                                 const httpRequestGenerator& gen,
                                                                 httpRequestState& state) const {
  auto failed = [](base::Error err) { return attemptResult{.err = std::move(err)}; };
  auto retry = [] { return attemptResult{.retry = true}; };

  state.lastAttemptStart = Clock::now();
  // Set before anything can fail, so telemetry for a failed attempt does not name the previous
  // attempt's endpoint.
  state.endpoint = routeEndpoint{.Address = req.Endpoint, .NodeUUID = req.NodeUUID};

  if (!req.Endpoint.empty()) {
    // Checked on every attempt, so a pinned endpoint that leaves the routing state between retries
    // ends the call. The deny list is not consulted for a pinned endpoint.
    if (base::Error err = checkEndpointAddressExists(req.Service, req.Endpoint)) return failed(std::move(err));
  } else {
    base::Result<routeEndpoint> ep = randomEndpoint(req.Service, state.denylist);
    if (!ep) return failed(ep.error());
    state.endpoint = std::move(*ep);
  }
  const std::string address = state.endpoint.Address;

  std::string token;
  std::optional<UserPassPair> creds;
  // The provider is asked afresh on each attempt, because the answer may depend on the endpoint
  // and may change between retries.
  if (req.Username.empty() && req.Password.empty()) {
    std::shared_ptr<const httpClientMux> mux = muxer->Get();
    if (!mux || !mux->auth) return failed(errCliInternalError);
    const AuthCredsRequest question{.service = req.Service, .endpoint = address};
    base::Error credErr;
    if (auto* jwt = dynamic_cast<AuthProviderJWT*>(mux->auth.get())) {
      base::Result<std::string> t = jwt->JWT(question);
      if (!t) {
        credErr = t.error();
      } else {
        token = std::move(*t);
      }
    }
    // Pairs are the fallback for a provider without tokens or one that returned an empty token; a
    // failed token request skips them.
    if (!credErr && token.empty()) {
      base::Result<std::vector<UserPassPair>> pairs = mux->auth->Credentials(question);
      if (!pairs) {
        // Zero pairs or two are both refused, as there would be no single pair to send.
        credErr = pairs.error();
      } else if (pairs->size() != 1) {
        credErr = errInvalidCredentials;
      } else {
        creds = std::move(pairs->front());
      }
    }
    if (credErr) {
      if (base::Error err = maybeWait(ctx, req, CredentialsFetchFailedRetryReason, credErr, state, address, true)) {
        return failed(std::move(err));
      }
      // Reached only when a retry was granted. Failed credentials exclude the address for the rest
      // of this call; a failed send does not, so that endpoint may be drawn again.
      state.denylist.push_back(address);
      return retry();
    }
  }

  httputil::Request treq = gen.NewRequest(address, token, creds ? &*creds : nullptr);
  // Must be taken before the send, which moves treq away. An unparsable URL gives an empty host
  // for the span and does not stop the request.
  const std::string host = [&] {
    base::Result<base::URL> u = base::ParseURL(treq.url);
    return u ? u->host : std::string();
  }();

  spanWrapper span;
  if (tracer != nullptr) span = tracer->StartHTTPDispatchSpan(req.RootTraceContext, "dispatch_to_server");
  base::Result<httputil::Response> resp = cli->Do(ctx, std::move(treq));
  // Ends the span before the result is examined, so failed sends are traced too. The attempt count
  // does not yet include a retry for this send.
  if (tracer != nullptr) tracer->StopHTTPDispatchSpan(span, host, req.UniqueID, req.RetryAttempts());

  if (resp) return attemptResult{.resp = std::move(*resp)};

  const base::Error& sendErr = resp.error();
  if (const RetryReason* reason = sendFailureRetryReason(sendErr)) {
    if (base::Error err = maybeWait(ctx, req, *reason, sendErr, state, address, false)) return failed(std::move(err));
    return retry();
  }
  if (base::Is(sendErr, base::Canceled)) {
    if (state.cancellationIsTimeout.load() == 1) {
      // The request may already have reached the server, so the kind of time-out depends on
      // whether it is idempotent.
      return failed(httpTimeoutError(req, state.start, timeoutKind(req.IsIdempotent), address));
    }
    return failed(errRequestCanceled);
  }
  return failed(sendErr);
}

base::Error httpComponent::maybeWait(const base::Context& ctx, httpRequest& req, const RetryReason& reason,
                                     base::Error failure, const httpRequestState& state, std::string_view endpoint,
                                     bool returnOriginalOnTimeout) const {
  const RetryDecision decision = retryOrchMaybeRetry(req, reason);
  // An empty error returned from this method means "try again now"; anything else ends the call. A
  // refused retry hands back the original failure.
  if (!decision.retry) return failure;

  // No deadline counts as one already passed.
  bool retryFirst = false;
  if (hasDeadline(req.Deadline)) {
    // With a retry due in 100 ms and the deadline in 60 ms, this is false: the wait lasts 60 ms
    // and the call then ends. With the deadline in 200 ms it waits 100 ms and retries.
    retryFirst = decision.at < req.Deadline;
    // The call's context also ends at the deadline (the watcher) and on a cancel or shutdown.
    ctx.WaitUntil(retryFirst ? decision.at : req.Deadline);
    // The wait also returns early when the context ends. Without the flag that was a cancel or a
    // shutdown, and it must not be reported as a time-out or retried.
    if (ctx.IsDone() && state.cancellationIsTimeout.load() != 1) return errRequestCanceled;
  }
  if (retryFirst) return {};

  // For a credentials failure the cause says more than a time-out would, so it is kept unless it
  // is itself an exceeded deadline.
  if (returnOriginalOnTimeout && !base::Is(failure, base::DeadlineExceeded)) return failure;
  return httpTimeoutError(req, state.start, errUnambiguousTimeout, endpoint);
}

namespace {

// The service's endpoint list, or none for a service without one.
std::optional<std::vector<routeEndpoint>> serviceEndpoints(const httpMux& mux, ServiceType service) {
  switch (service) {
    case MgmtService:
      return mux.MgmtEps();
    case CapiService:
      return mux.CapiEps();
    case QervaService:
      return mux.QervaEps();
    case FtsService:
      return mux.FtsEps();
    case WrenqService:
      return mux.WrenqEps();
    case EventingService:
      return mux.EventingEps();
    case GSIService:
      return mux.GSIEps();
    case BackupService:
      return mux.BackupEps();
    // No list differs from an empty list. Without one, randomEndpoint returns an endpoint with an
    // empty address and checkEndpointAddressExists accepts any address; an empty list makes both
    // fail.
    default:
      return std::nullopt;
  }
}

}  // namespace

base::Result<routeEndpoint> httpComponent::randomEndpoint(ServiceType service,
                                                          const std::vector<std::string>& denylist) const {
  std::optional<std::vector<routeEndpoint>> eps = serviceEndpoints(*muxer, service);
  if (!eps) return routeEndpoint{};
  std::vector<routeEndpoint> allowed;
  for (routeEndpoint& ep : *eps) {
    if (std::find(denylist.begin(), denylist.end(), ep.Address) == denylist.end()) allowed.push_back(std::move(ep));
  }
  // Also reached when every endpoint has been denied: with two nodes that both failed on
  // credentials, the third attempt ends the call here.
  if (allowed.empty()) return std::unexpected(errServiceNotAvailable);
  return std::move(allowed[randomIndex(allowed.size())]);
}

base::Error httpComponent::checkEndpointAddressExists(ServiceType service, std::string_view address) const {
  std::optional<std::vector<routeEndpoint>> eps = serviceEndpoints(*muxer, service);
  if (!eps) return {};
  for (const routeEndpoint& ep : *eps) {
    // An exact text comparison: scheme, port and any trailing slash must match the routing state's
    // form.
    if (ep.Address == address) return {};
  }
  return errInvalidServer;
}

void httpComponent::recordTelemetry(const httpRequestState& state, const httpRequest& req, int outcome) const {
  if (telemetry == nullptr) return;
  switch (req.Service) {
    case MgmtService:
    case QervaService:
    case FtsService:
    case WrenqService:
    case EventingService:
      break;
    // Requests to the remaining services are left out of telemetry.
    default:
      return;
  }
  telemetryOperationAttributes attrs;
  const routeEndpoint& ep = state.endpoint;
  // When the node was reached by an address other than its canonical one, both are reported: the
  // canonical host as node, the one used as altNode. Otherwise altNode stays unset.
  if (!ep.CanonicalAddress.empty() && ep.CanonicalAddress != ep.Address) {
    attrs.node = hostnameFromURI(ep.CanonicalAddress);
    attrs.altNode = hostnameFromURI(ep.Address);
  } else {
    attrs.node = hostnameFromURI(ep.Address);
  }
  attrs.duration = Clock::now() - state.lastAttemptStart;
  attrs.nodeUUID = ep.NodeUUID;
  attrs.service = req.Service;
  telemetry->RecordOp(static_cast<telemetryOutcome>(outcome), std::move(attrs));
}

base::Error httpComponent::Close() {
  // The exchange lets one caller through; a second or concurrent Close returns at once, possibly
  // before the first has finished.
  if (closed.exchange(true)) return {};
  // Signalled before the mux closes, so calls in progress are cancelled first. Close does not wait
  // for them; the destructor waits for the executor's tasks.
  closeShutdown();
  // A mux that fails to close is logged and not returned, so the idle connections are still
  // closed.
  if (base::Error err = muxer->Close()) LogExf(LogDebug, 0, "Failed to close http mux: {}", err.Message());
  cli->CloseIdleConnections();
  return {};
}

std::unique_ptr<httpComponent> newHTTPComponent(httpComponentProps props, const httpClientProps& clientProps,
                                                std::shared_ptr<httpMux> muxer, const tracerComponent* tracer,
                                                telemetryComponent* telemetry) {
  return std::make_unique<httpComponent>(std::move(props), clientProps, std::move(muxer), tracer, telemetry);
}

}  // namespace quillon
