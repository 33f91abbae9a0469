#include "quillon/ops/diagnostics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/timer.h"
#include "base/url.h"
#include "base/uuid.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/kv/dispatch.h"
#include "quillon/kv/memdpipeline.h"

namespace quillon {

// The pending wait: its completion, its deadline timer and the retry bookkeeping that every
// checker of the wait shares.
struct waitUntilOpState final : PendingOp, RetryRequest {
  waitUntilOpState(int32_t entries, WaitUntilReadyCallback cb, std::shared_ptr<const RetryStrategy> strategy,
                   ClusterState desiredState, bool force)
      : remaining(entries), callback(std::move(cb)), retryStrat(std::move(strategy)), desired(desiredState),
        forceWait(force) {
    std::tie(stopCtx, stopCancel) = base::WithCancel(base::Context::Background());
    std::tie(httpCtx, httpCancel) = base::WithCancel(base::Context::Background());
  }

  // PendingOp.
  void Cancel() override { cancelWait(errRequestCanceled); }

  // RetryRequest.
  bool Idempotent() const override { return true; }
  std::string Identifier() const override { return "waituntilready"; }
  uint32_t RetryAttempts() const override { return retries.load(); }
  std::vector<const RetryReason*> RetryReasons() const override {
    std::lock_guard guard(retryLock);
    return retryReasons;
  }
  void recordRetryAttempt(const RetryReason& reason) override {
    retries.fetch_add(1);
    std::lock_guard guard(retryLock);
    const bool listed =
        std::any_of(retryReasons.begin(), retryReasons.end(), [&](const RetryReason* r) { return *r == reason; });
    if (!listed) retryReasons.push_back(&reason);
  }
  std::shared_ptr<const RetryStrategy> retryStrategy() const override { return retryStrat; }

  // One entry is ready; the last one completes the wait. The decision is taken under the lock and
  // the callback runs after it, so that the callback may cancel its own wait.
  void reportReady() {
    WaitUntilReadyCallback cb;
    {
      std::lock_guard guard(lock);
      if (remaining.fetch_sub(1) - 1 != 0 || closed) return;
      timer.Stop();
      closed = true;
      cb = std::move(callback);
    }
    httpCancel();
    const WaitUntilReadyResult result;
    cb(&result, base::Error());
  }

  void cancelWait(const base::Error& err) {
    WaitUntilReadyCallback cb;
    {
      std::lock_guard guard(lock);
      timer.Stop();
      if (closed) return;
      closed = true;
      cb = std::move(callback);
    }
    stopCancel();
    httpCancel();
    cb(nullptr, err);
  }

  void onDeadline() {
    TimeoutError e;
    e.InnerError = errUnambiguousTimeout;
    e.OperationID = "WaitUntilReady";
    e.TimeObserved = std::chrono::duration_cast<base::Duration>(base::Timer::Clock::now() - start);
    e.RetryReasons = RetryReasons();
    e.RetryAttempts = RetryAttempts();
    cancelWait(MakeError(std::move(e)));
  }

  bool stopped() const { return stopCtx.IsDone(); }

  // Asks the retry orchestration about reason and pauses until its answer. False when the wait
  // ends here: the retry was refused (the wait is then cancelled with connErr) or the wait was
  // cancelled during the pause.
  bool retryOrEnd(const RetryReason& reason, const base::Error& connErr) {
    const RetryDecision decision = retryOrchMaybeRetry(*this, reason);
    if (!decision.retry) {
      cancelWait(connErr);
      return false;
    }
    const auto wait = std::chrono::duration_cast<base::Duration>(decision.at - base::Timer::Clock::now());
    return !base::SleepContext(stopCtx, wait);
  }
  // The not-ready step: a connection error goes to the strategy, else the always-retry ladder.
  bool notReady(const base::Error& connErr) {
    if (!connErr) return retryOrEnd(NotReadyRetryReason, connErr);
    if (base::Is(connErr, ErrBucketNotFound)) return retryOrEnd(BucketNotReadyReason, connErr);
    return retryOrEnd(ConnectionErrorRetryReason, connErr);
  }

  std::mutex lock;  // guards timer, closed and callback
  std::atomic<int32_t> remaining;
  WaitUntilReadyCallback callback;
  base::Context stopCtx;  // done once the wait is cancelled
  base::CancelFunc stopCancel;
  base::Timer timer;
  base::Timer::Clock::time_point start{};
  base::Context httpCtx;  // every readiness request of the wait runs below it
  base::CancelFunc httpCancel;
  bool closed = false;
  mutable std::mutex retryLock;  // guards retryReasons
  std::atomic<uint32_t> retries{0};
  std::vector<const RetryReason*> retryReasons;
  const std::shared_ptr<const RetryStrategy> retryStrat;
  const ClusterState desired;  // 0 already taken as online
  const bool forceWait;
};

// The pending ping: the results gathered so far and the key-value no-ops still out.
struct pingOp final : PendingOp {
  pingOp(int32_t probes, PingCallback cb, std::string scope, std::string impersonated)
      : remaining(probes), callback(std::move(cb)), bucketName(std::move(scope)), user(std::move(impersonated)) {
    std::tie(ctx, httpCancel) = base::WithCancel(base::Context::Background());
  }

  // PendingOp: the no-ops first, then every probe's context; the ping still completes.
  void Cancel() override {
    std::vector<std::shared_ptr<PendingOp>> ops;
    {
      std::lock_guard guard(lock);
      cancelled = true;
      for (const auto& sub : subops) ops.push_back(sub.first);
    }
    for (const auto& o : ops) o->Cancel();
    httpCancel();
  }

  void add(ServiceType service, EndpointPingResult r) {
    std::lock_guard guard(lock);
    results[service].push_back(std::move(r));
  }
  // A no-op dispatched after Cancel read the list is cancelled here, so none is left running.
  void addSubop(const std::shared_ptr<PendingOp>& o, std::string address) {
    {
      std::lock_guard guard(lock);
      subops.emplace_back(o, std::move(address));
      if (!cancelled) return;
    }
    o->Cancel();
  }
  // An entry of a probe that ended without reaching an endpoint.
  void addFailure(ServiceType service, base::Error err, PingState state) {
    add(service, EndpointPingResult{.Endpoint = {},
                                    .Error = std::move(err),
                                    .Latency = {},
                                    .ID = base::NewUUID().value_or(std::string()),
                                    .Scope = bucketName,
                                    .State = state});
  }

  // One probe has finished; the last one completes the ping. The decision is taken under the lock
  // and the callback runs after it, so that the callback may cancel its own ping.
  void finish(int64_t rev) {
    PingCallback cb;
    PingResult result;
    // The no-ops' callbacks hold this ping: letting go of them here breaks that cycle.
    std::vector<std::pair<std::shared_ptr<PendingOp>, std::string>> done;
    {
      std::lock_guard guard(lock);
      if (remaining.fetch_sub(1) - 1 != 0) return;
      cb = std::move(callback);
      result.ConfigRev = rev;
      result.Services = std::move(results);
      done.swap(subops);
    }
    httpCancel();
    if (cb) cb(result, base::Error());
  }

  std::mutex lock;  // guards subops, cancelled, results, callback and the completion
  bool cancelled = false;
  std::vector<std::pair<std::shared_ptr<PendingOp>, std::string>> subops;
  std::atomic<int32_t> remaining;
  std::map<ServiceType, std::vector<EndpointPingResult>> results;
  PingCallback callback;
  const std::string bucketName;  // "<md>bucket</md>", empty without a bucket
  const std::string user;
  base::Context ctx;  // every probe runs below it
  base::CancelFunc httpCancel;
};

// The open waits and pings and the checker threads, so that the destructor can end the first and
// wait for the second.
struct diagnosticsComponent::taskTracker {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  int running = 0;
  std::vector<std::weak_ptr<waitUntilOpState>> waits;
  std::vector<std::weak_ptr<pingOp>> pings;

  void addWait(const std::shared_ptr<waitUntilOpState>& op) {
    std::lock_guard guard(mu);
    std::erase_if(waits, [](const std::weak_ptr<waitUntilOpState>& w) { return w.expired(); });
    waits.push_back(op);
  }
  void addPing(const std::shared_ptr<pingOp>& op) {
    std::lock_guard guard(mu);
    std::erase_if(pings, [](const std::weak_ptr<pingOp>& w) { return w.expired(); });
    pings.push_back(op);
  }
  void start(std::function<void()> fn, const std::shared_ptr<taskTracker>& self) {
    {
      std::lock_guard guard(mu);
      ++running;
    }
    std::thread([self, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the owner may be told that nothing runs
      std::lock_guard guard(self->mu);
      if (--self->running == 0) self->cv.notify_all();
    }).detach();
  }
};

namespace {

class dispatcherSource final : public diagnosticsKvSource {
 public:
  explicit dispatcherSource(dispatcher* mux) : mux_(mux) {}
  base::Result<pipelineSnapshot> PipelineSnapshot() const override { return mux_->PipelineSnapshot(); }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                   const std::string& address) override {
    return mux_->DispatchDirectToAddress(req, address);
  }

 private:
  dispatcher* const mux_;
};

// The HTTP mux's state and the HTTP component's dispatch.
class httpSource final : public diagnosticsHTTPSource {
 public:
  httpSource(httpMux* mux, httpComponentInterface* http) : mux_(mux), http_(http) {}

  std::optional<serviceEndpoints> ServiceEndpoints(ServiceType service) const override {
    const std::shared_ptr<const httpClientMux> st = mux_->Get();
    if (!st) return std::nullopt;
    serviceEndpoints out{.revID = st->revID, .bucket = st->bucket, .endpoints = {}};
    switch (service) {
      case MgmtService:
        out.endpoints = st->eps.mgmtEpList;
        break;
      case CapiService:
        out.endpoints = st->eps.capiEpList;
        break;
      case QervaService:
        out.endpoints = st->eps.qervaEpList;
        break;
      case FtsService:
        out.endpoints = st->eps.ftsEpList;
        break;
      case WrenqService:
        out.endpoints = st->eps.wrenqEpList;
        break;
      default:
        break;
    }
    return out;
  }

  base::Result<probeResponse> Probe(const base::Context& ctx, const probeRequest& probe) override {
    auto req = std::make_shared<httpRequest>();
    req->Service = probe.Service;
    req->Method = "GET";
    req->Endpoint = probe.Endpoint;
    req->NodeUUID = probe.NodeUUID;
    req->Path = probe.Path;
    req->IsIdempotent = true;
    req->UniqueID = probe.UniqueID;
    req->RetryStrategy = failFast;
    req->Context = ctx;
    base::Result<HTTPResponse> resp = http_->DoInternalHTTPRequest(req, false);
    if (!resp) return std::unexpected(resp.error());
    probeResponse out{.StatusCode = resp->StatusCode, .Body = {}};
    if (resp->Body) {
      if (probe.ReadBody && resp->StatusCode > 200) {
        // A failed read keeps what came before it.
        std::array<char, 4096> buf{};
        for (;;) {
          const base::ReadResult r = resp->Body->Read(buf);
          out.Body.append(buf.data(), r.n);
          if (r.err || r.n == 0) break;
        }
      }
      (void)resp->Body->Close();  // a failed close changes nothing here
    }
    return out;
  }

 private:
  httpMux* const mux_;
  httpComponentInterface* const http_;
  const std::shared_ptr<const RetryStrategy> failFast = std::make_shared<failFastRetryStrategy>();
};

// The health GET of one endpoint, pinned to it.
diagnosticsHTTPSource::probeRequest healthRequest(ServiceType service, const routeEndpoint& ep,
                                                  const std::string& bucket, const std::string& path) {
  return diagnosticsHTTPSource::probeRequest{
      .Service = service,
      // The dispatch accepts a pinned views endpoint only with its bucket path.
      .Endpoint = service == CapiService ? ep.Address + "/" + base::PathEscape(bucket) : ep.Address,
      .NodeUUID = ep.NodeUUID,
      .Path = path,
      .UniqueID = base::NewUUID().value_or(std::string()),  // empty: the component makes one
      .ReadBody = false,
  };
}

}  // namespace

std::string readinessPath(ServiceType service) {
  switch (service) {
    case MgmtService:
      return "/whoami";
    case CapiService:
      return "/";
    case QervaService:
    case WrenqService:
      return "/admin/ping";
    case FtsService:
      return "/api/ping";
    default:
      return "";
  }
}

diagnosticsComponent::diagnosticsComponent(dispatcher* mux, httpMux* httpRouting, httpComponentInterface* httpComp,
                                           std::string bucketName,
                                           std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                                           std::function<base::Error()> pollerError)
    : diagnosticsComponent(mux ? std::make_shared<dispatcherSource>(mux) : nullptr,
                           std::make_shared<httpSource>(httpRouting, httpComp), std::move(bucketName),
                           std::move(defaultRetryStrategy), std::move(pollerError)) {}

diagnosticsComponent::diagnosticsComponent(std::shared_ptr<diagnosticsKvSource> kvSource,
                                           std::shared_ptr<diagnosticsHTTPSource> httpSource, std::string bucketName,
                                           std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                                           std::function<base::Error()> pollerError)
    : kv(std::move(kvSource)),
      http(std::move(httpSource)),
      bucket(std::move(bucketName)),
      defaultRetry(std::move(defaultRetryStrategy)),
      pollerErrorProvider(std::move(pollerError)),
      failFast(std::make_shared<failFastRetryStrategy>()),
      tasks(std::make_shared<taskTracker>()) {}

diagnosticsComponent::~diagnosticsComponent() {
  std::vector<std::shared_ptr<waitUntilOpState>> open;
  {
    std::lock_guard guard(tasks->mu);
    for (const auto& w : tasks->waits) {
      if (auto op = w.lock()) open.push_back(std::move(op));
    }
  }
  for (const auto& op : open) op->cancelWait(errShutdown);
  std::vector<std::shared_ptr<pingOp>> pings;
  {
    std::lock_guard guard(tasks->mu);
    for (const auto& w : tasks->pings) {
      if (auto op = w.lock()) pings.push_back(std::move(op));
    }
  }
  for (const auto& op : pings) op->Cancel();
  std::unique_lock guard(tasks->mu);
  tasks->cv.wait(guard, [&] { return tasks->running == 0; });
}

base::Result<std::shared_ptr<PendingOp>> diagnosticsComponent::WaitUntilReady(WaitUntilReadyDeadline deadline,
                                                                              bool forceWait,
                                                                              WaitUntilReadyOptions opts,
                                                                              WaitUntilReadyCallback cb) {
  if (opts.DesiredState == ClusterStateOffline) {
    return std::unexpected(wrapError(errInvalidArgument, "cannot use offline as a desired state"));
  }
  const ClusterState desired = opts.DesiredState == 0 ? ClusterStateOnline : opts.DesiredState;
  auto strategy = opts.RetryStrategy ? std::move(opts.RetryStrategy) : defaultRetry;
  auto op = std::make_shared<waitUntilOpState>(static_cast<int32_t>(opts.ServiceTypes.size()), std::move(cb),
                                               std::move(strategy), desired, forceWait);
  tasks->addWait(op);
  {
    std::lock_guard guard(op->lock);
    op->start = base::Timer::Clock::now();
    // The zero time point is no deadline.
    if (deadline != WaitUntilReadyDeadline{}) op->timer = base::Timer::At(deadline, [op] { op->onDeadline(); });
  }
  for (const ServiceType service : opts.ServiceTypes) {
    switch (service) {
      case MemdService:
        tasks->start([this, op] { kvCheck(op); }, tasks);
        break;
      case MgmtService:
      case CapiService:
      case QervaService:
      case FtsService:
      case WrenqService:
        tasks->start([this, op, service] { httpCheck(op, service); }, tasks);
        break;
      default:
        break;  // not covered: never ready
    }
  }
  return op;
}

void diagnosticsComponent::onBootstrapFail(const base::Error& err) {
  std::lock_guard guard(preConfigBootstrapErrorLock);
  preConfigBootstrapError = err;
}

base::Error diagnosticsComponent::preConfigBootstrapErr() const {
  std::lock_guard guard(preConfigBootstrapErrorLock);
  return preConfigBootstrapError;
}

base::Error diagnosticsComponent::pollerErr() const {
  if (!pollerErrorProvider) return {};
  base::Error err = pollerErrorProvider();
  // A poll that timed out says nothing about the connection.
  if (base::Is(err, ErrTimeout)) return {};
  return err;
}

base::Error diagnosticsComponent::collectPreConfigError() const {
  if (base::Error err = preConfigBootstrapErr()) return err;
  return pollerErr();
}

void diagnosticsComponent::kvCheck(const std::shared_ptr<waitUntilOpState>& op) const {
  while (!op->stopped()) {
    base::Result<pipelineSnapshot> snap =
        kv ? kv->PipelineSnapshot() : base::Result<pipelineSnapshot>(std::unexpected(errShutdown));
    if (!snap) {
      op->cancelWait(errShutdown);
      return;
    }
    base::Error connErr;
    if (snap->RevID() < 0) {
      connErr = collectPreConfigError();
    } else {
      const int expected = snap->NumPipelines();
      int connected = 0;
      snap->Iterate(0, [&](const std::shared_ptr<memdPipeline>& pipeline) {
        for (const auto& client : pipeline->Clients()) {
          if (client->State() == EndpointStateConnected) {
            ++connected;
            return op->desired == ClusterStateDegraded;  // one is enough; else a pipeline counts once
          }
          if (base::Error err = client->Error()) {
            connErr = std::move(err);
            if (op->desired == ClusterStateOnline) return true;
          }
        }
        return false;
      });
      if (!connErr) connErr = pollerErr();
      // Readiness before errors: a failing client elsewhere does not hold a met state back.
      const bool met = (op->desired == ClusterStateOnline && connected == expected) ||
                       (op->desired == ClusterStateDegraded && connected > 0);
      if (met) {
        op->reportReady();
        return;
      }
    }
    if (!op->notReady(connErr)) return;
  }
}

void diagnosticsComponent::httpCheck(const std::shared_ptr<waitUntilOpState>& op, ServiceType service) const {
  const std::string path = readinessPath(service);
  while (!op->stopped()) {
    std::optional<diagnosticsHTTPSource::serviceEndpoints> st;
    if (http) st = http->ServiceEndpoints(service);
    if (!st) {
      op->cancelWait(errShutdown);
      return;
    }
    base::Error connErr;
    if (st->revID < 0) {
      connErr = collectPreConfigError();
    } else {
      const auto n = st->endpoints.size();
      std::atomic<uint32_t> connected{0};
      auto [passCtx, passCancel] = base::WithCancel(op->httpCtx);
      std::vector<std::thread> requests;
      requests.reserve(n);
      for (const routeEndpoint& ep : st->endpoints) {
        diagnosticsHTTPSource::probeRequest req = healthRequest(service, ep, st->bucket, path);
        requests.emplace_back([&, req = std::move(req)] {
          base::Result<diagnosticsHTTPSource::probeResponse> resp = http->Probe(passCtx, req);
          if (!resp) {
            if (base::Is(resp.error(), base::Canceled) || base::Is(resp.error(), ErrRequestCanceled)) return;
            if (op->desired == ClusterStateOnline) passCancel();
            return;
          }
          if (resp->StatusCode == 200) {
            connected.fetch_add(1);
            if (op->desired == ClusterStateDegraded) passCancel();
          } else if (op->desired == ClusterStateOnline) {
            passCancel();
          }
        });
      }
      for (auto& t : requests) t.join();
      passCancel();
      const uint32_t c = connected.load();
      const bool some = !op->forceWait || n > 0;
      const bool met = (op->desired == ClusterStateOnline && c == n && some) ||
                       (op->desired == ClusterStateDegraded && (c > 0 || n == 0) && some);
      if (met) {
        op->reportReady();
        return;
      }
    }
    if (!op->notReady(connErr)) return;
  }
}

namespace {

constexpr auto pingConfigPoll = std::chrono::milliseconds(10);

// A stable identity for the lifetime of the object, in the "%p" form.
std::string identityOf(const void* p) { return fmt::format("{}", fmt::ptr(p)); }

PingState pingStateOf(const base::Error& err) {
  if (!err) return PingStateOK;
  return base::Is(err, ErrTimeout) ? PingStateTimeout : PingStateError;
}

// The error of a probe whose context ended before the first configuration.
base::Error noConfigError(const base::Context& ctx) {
  if (base::Is(ctx.Err(), base::Canceled)) return ctx.Err();
  return errUnambiguousTimeout;
}

std::pair<base::Context, base::CancelFunc> probeContext(const base::Context& parent,
                                                        std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point{}) return base::WithCancel(parent);
  return base::WithDeadline(parent, deadline);
}

// Counts the outstanding requests of one probe pass.
struct passLatch {
  std::mutex mu;  // guards left
  std::condition_variable cv;
  size_t left = 0;

  void done() {
    std::lock_guard guard(mu);
    if (--left == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock guard(mu);
    cv.wait(guard, [&] { return left == 0; });
  }
};

}  // namespace

base::Result<std::shared_ptr<PendingOp>> diagnosticsComponent::Ping(PingOptions opts, PingCallback cb) {
  std::string scope = bucket.empty() ? std::string() : "<md>" + bucket + "</md>";
  std::vector<ServiceType> services = std::move(opts.ServiceTypes);
  bool ignoreMissing = opts.ignoreMissingServices;
  if (services.empty()) {
    services = {MemdService, CapiService, QervaService, FtsService, WrenqService, MgmtService};
    ignoreMissing = true;
  }
  // A service type outside 1 to 6 starts no probe and so is not counted: the ping still completes.
  std::erase_if(services, [](ServiceType s) { return s < MemdService || s > WrenqService; });
  // With nothing to probe, one empty step completes the ping on a task of its own.
  const auto probes = static_cast<int32_t>(std::max<size_t>(services.size(), 1));
  auto op = std::make_shared<pingOp>(probes, std::move(cb), std::move(scope), std::move(opts.User));
  tasks->addPing(op);
  if (services.empty()) tasks->start([op] { op->finish(0); }, tasks);
  for (const ServiceType service : services) {
    switch (service) {
      case MemdService:
        tasks->start([this, op, d = opts.KVDeadline] { pingKv(op, d); }, tasks);
        break;
      default: {
        std::chrono::steady_clock::time_point d{};
        if (service == MgmtService) d = opts.MgmtDeadline;
        if (service == CapiService) d = opts.CapiDeadline;
        if (service == QervaService) d = opts.QERVADeadline;
        if (service == FtsService) d = opts.FtsDeadline;
        if (service == WrenqService) d = opts.WrenqDeadline;
        tasks->start([this, op, service, d, ignoreMissing] { pingHTTP(op, service, d, ignoreMissing); }, tasks);
        break;
      }
    }
  }
  return std::shared_ptr<PendingOp>(op);
}

void diagnosticsComponent::pingKv(const std::shared_ptr<pingOp>& op,
                                  std::chrono::steady_clock::time_point deadline) const {
  std::optional<memd::UserImpersonationFrame> frame;
  if (!op->user.empty()) frame = memd::UserImpersonationFrame{memd::Bytes::Copy(op->user)};
  auto [ctx, cancel] = probeContext(op->ctx, deadline);
  for (;;) {
    base::Result<pipelineSnapshot> snap =
        kv ? kv->PipelineSnapshot() : base::Result<pipelineSnapshot>(std::unexpected(errShutdown));
    if (!snap) {
      op->addFailure(MemdService, errShutdown, PingStateError);
      cancel();
      op->finish(0);
      return;
    }
    if (snap->RevID() < 0) {
      if (base::SleepContext(ctx, pingConfigPoll)) {
        op->addFailure(MemdService, noConfigError(ctx), PingStateTimeout);
        cancel();
        op->finish(snap->RevID());
        return;
      }
      continue;
    }
    std::vector<std::shared_ptr<memdPipeline>> pipelines;
    snap->Iterate(0, [&](const std::shared_ptr<memdPipeline>& p) {
      pipelines.push_back(p);
      return false;
    });
    auto latch = std::make_shared<passLatch>();
    latch->left = pipelines.size() + 1;  // one more for this loop, so no completion ends the pass early
    for (const auto& pipeline : pipelines) {
      const std::string address = pipeline->Address();
      const auto start = std::chrono::steady_clock::now();
      auto req = std::make_shared<memdQRequest>();
      req->magic = memd::CmdMagicReq;
      req->command = memd::CmdNoop;
      req->cas = 0;
      req->user_impersonation_frame = frame;
      req->RetryStrategy = failFast;
      req->Callback = [op, latch, address, start, id = identityOf(pipeline.get())](
                          const memdQResponse*, memdQRequest&, const base::Error& err) {
        op->add(MemdService, EndpointPingResult{.Endpoint = address,
                                                .Error = err,
                                                .Latency = std::chrono::duration_cast<base::Duration>(
                                                    std::chrono::steady_clock::now() - start),
                                                .ID = id,
                                                .Scope = op->bucketName,
                                                .State = pingStateOf(err)});
        latch->done();
      };
      base::Result<std::shared_ptr<PendingOp>> handle = kv->DispatchDirectToAddress(req, address);
      if (!handle) {
        op->add(MemdService, EndpointPingResult{.Endpoint = "<sd>" + address + "</sd>",
                                                .Error = handle.error(),
                                                .Latency = {},
                                                .ID = {},
                                                .Scope = op->bucketName,
                                                .State = static_cast<PingState>(0)});
        latch->done();
        continue;
      }
      if (deadline != std::chrono::steady_clock::time_point{}) {
        const auto armed = std::chrono::steady_clock::now();
        std::weak_ptr<memdQRequest> weak = req;
        req->SetTimer(base::Timer::At(deadline, [weak, armed] {
          auto r = weak.lock();
          if (!r) return;
          r->cancelWithCallback(MakeError(makeTimeoutError(armed, "PingKV", errUnambiguousTimeout, *r)));
        }));
      }
      op->addSubop(*handle, address);
    }
    latch->done();
    latch->wait();
    cancel();
    op->finish(snap->RevID());
    return;
  }
}

void diagnosticsComponent::pingHTTP(const std::shared_ptr<pingOp>& op, ServiceType service,
                                    std::chrono::steady_clock::time_point deadline, bool ignoreMissing) const {
  const std::string path = readinessPath(service);
  auto [ctx, cancel] = probeContext(op->ctx, deadline);
  for (;;) {
    std::optional<diagnosticsHTTPSource::serviceEndpoints> st;
    if (http) st = http->ServiceEndpoints(service);
    if (!st) {
      op->addFailure(service, errShutdown, PingStateError);
      cancel();
      op->finish(0);
      return;
    }
    if (st->revID < 0) {
      if (base::SleepContext(ctx, pingConfigPoll)) {
        op->addFailure(service, noConfigError(ctx), PingStateTimeout);
        cancel();
        op->finish(st->revID);
        return;
      }
      continue;
    }
    if (st->endpoints.empty()) {
      if (!ignoreMissing) op->addFailure(service, errServiceNotAvailable, static_cast<PingState>(0));
      cancel();
      op->finish(st->revID);
      return;
    }
    std::vector<std::thread> requests;
    requests.reserve(st->endpoints.size());
    for (const routeEndpoint& ep : st->endpoints) {
      diagnosticsHTTPSource::probeRequest req = healthRequest(service, ep, st->bucket, path);
      req.ReadBody = true;
      requests.emplace_back([&, address = ep.Address, req = std::move(req)] {
        const auto start = std::chrono::steady_clock::now();
        base::Result<diagnosticsHTTPSource::probeResponse> resp = http->Probe(ctx, req);
        const auto latency = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
        base::Error err;
        PingState state = PingStateOK;
        if (!resp) {
          err = resp.error();
          state = pingStateOf(err);
        } else if (resp->StatusCode > 200) {
          err = base::Error::New(resp->Body);
          state = PingStateError;
        }
        op->add(service, EndpointPingResult{.Endpoint = address,
                                            .Error = std::move(err),
                                            .Latency = latency,
                                            .ID = base::NewUUID().value_or(std::string()),
                                            .Scope = op->bucketName,
                                            .State = state});
      });
    }
    for (auto& t : requests) t.join();
    cancel();
    op->finish(st->revID);
    return;
  }
}

base::Result<DiagnosticInfo> diagnosticsComponent::Diagnostics(const DiagnosticsOptions&) const {
  if (!kv) return std::unexpected(errShutdown);
  const std::string scope = bucket.empty() ? std::string() : "<md>" + bucket + "</md>";
  for (;;) {
    base::Result<pipelineSnapshot> first = kv->PipelineSnapshot();
    if (!first) return std::unexpected(errShutdown);
    std::vector<MemdConnInfo> conns;
    first->Iterate(0, [&](const std::shared_ptr<memdPipeline>& pipeline) {
      for (const auto& client : pipeline->Clients()) {
        MemdConnInfo info{.LocalAddr = {}, .RemoteAddr = {}, .LastActivity = {}, .Scope = scope,
                          .ID = identityOf(client.get()), .State = client->State()};
        if (const std::shared_ptr<memdPipelineConn> conn = client->Conn()) {
          info.LocalAddr = conn->LocalAddress();
          info.RemoteAddr = conn->RemoteAddress();
          if (const int64_t ns = conn->LastActivity(); ns != 0) {
            info.LastActivity = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
          }
        }
        conns.push_back(std::move(info));
      }
      return false;
    });
    base::Result<pipelineSnapshot> second = kv->PipelineSnapshot();
    if (!second) return std::unexpected(errShutdown);
    // A configuration change during the read: read again, so revisions never mix.
    if (second->RevID() != first->RevID()) continue;
    const auto connected = static_cast<size_t>(std::count_if(
        conns.begin(), conns.end(), [](const MemdConnInfo& c) { return c.State == EndpointStateConnected; }));
    ClusterState state = ClusterStateOffline;
    if (connected == conns.size()) {
      state = ClusterStateOnline;
    } else if (connected > 0) {
      state = ClusterStateDegraded;
    }
    return DiagnosticInfo{.ConfigRev = first->RevID(), .MemdConns = std::move(conns), .State = state};
  }
}

}  // namespace quillon
