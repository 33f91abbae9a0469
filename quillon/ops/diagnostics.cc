#include "quillon/ops/diagnostics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "base/executor.h"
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

  // Asks the retry orchestration about reason: when the next pass is due, or none when the wait
  // ends here (the retry was refused, and the wait is then cancelled with connErr).
  std::optional<base::Timer::Clock::time_point> retryOrEnd(const RetryReason& reason, const base::Error& connErr) {
    const RetryDecision decision = retryOrchMaybeRetry(*this, reason);
    if (!decision.retry) {
      cancelWait(connErr);
      return std::nullopt;
    }
    return decision.at;
  }
  // The not-ready step: a connection error goes to the strategy, else the always-retry ladder.
  std::optional<base::Timer::Clock::time_point> notReady(const base::Error& connErr) {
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

// The open waits and pings, and the executor their steps run on. Nothing a step waits for runs on
// the executor: a pause between passes is a timer, a pass's endpoint probes are tasks of their own
// and the last one to end takes the pass on, and a key-value no-op's completion hands the end of
// its pass back to the executor. So a full executor only queues work, and steps of one wait or
// ping never hold a worker while they wait for another.
struct diagnosticsComponent::taskTracker {
  std::mutex mu;  // guards everything below but pool
  std::condition_variable cv;
  int running = 0;  // steps queued, running or due after a pause, and key-value passes out
  std::vector<std::weak_ptr<waitUntilOpState>> waits;
  std::vector<std::weak_ptr<pingOp>> pings;
  base::Executor pool{kHTTPRequestWorkers};  // last: joined after the destructor's wait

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
  // Counts work that will end in goHeld.
  void hold() {
    std::lock_guard guard(mu);
    ++running;
  }
  void go(std::function<void()> fn) {
    hold();
    goHeld(std::move(fn));
  }
  void goHeld(std::function<void()> fn) {
    pool.Go([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the owner may be told that nothing runs
      std::lock_guard guard(mu);
      if (--running == 0) cv.notify_all();
    });
  }
  // Runs fn as a step at `at`, or as soon as ctx is done if that comes first (fn then finds it
  // done).
  void after(base::Timer::Clock::time_point at, const base::Context& ctx, std::function<void()> fn) {
    struct pending {
      std::mutex mu;  // guards the fields below
      bool fired = false;
      std::function<void()> fn;
      base::Timer timer;
      std::function<bool()> unregister;
    };
    hold();
    auto p = std::make_shared<pending>();
    p->fn = std::move(fn);
    auto fire = [this, p] {
      std::function<void()> run;
      base::Timer timer;
      std::function<bool()> unregister;
      {
        std::lock_guard guard(p->mu);
        if (p->fired) return;
        p->fired = true;
        run = std::move(p->fn);
        timer = p->timer;
        unregister = std::move(p->unregister);
      }
      (void)timer.Stop();
      if (unregister) (void)unregister();
      goHeld(std::move(run));
    };
    const base::Timer timer = base::Timer::At(at, fire);
    {
      std::lock_guard guard(p->mu);
      p->timer = timer;
    }
    std::function<bool()> unregister = ctx.AfterFunc(fire);
    {
      std::lock_guard guard(p->mu);
      if (!p->fired) {
        p->unregister = std::move(unregister);
        return;
      }
    }
    (void)unregister();  // fired meanwhile: the context forgets fire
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
                                           std::function<base::Error()> pollerError, deadlineTimer deadlines)
    : kv(std::move(kvSource)),
      http(std::move(httpSource)),
      bucket(std::move(bucketName)),
      defaultRetry(std::move(defaultRetryStrategy)),
      pollerErrorProvider(std::move(pollerError)),
      armDeadline(std::move(deadlines)),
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
    if (deadline != WaitUntilReadyDeadline{}) {
      base::TimerFn fire([op] { op->onDeadline(); });
      op->timer = armDeadline ? armDeadline(deadline, std::move(fire)) : base::Timer::At(deadline, std::move(fire));
    }
  }
  for (const ServiceType service : opts.ServiceTypes) {
    switch (service) {
      case MemdService:
        tasks->go([this, op] { kvCheck(op); });
        break;
      case MgmtService:
      case CapiService:
      case QervaService:
      case FtsService:
      case WrenqService:
        tasks->go([this, op, service] { httpCheck(op, service); });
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
  if (op->stopped()) return;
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
  if (const auto next = op->notReady(connErr)) tasks->after(*next, op->stopCtx, [this, op] { kvCheck(op); });
}

// One HTTP readiness pass: its endpoints' probes, each a step of its own; the last to end judges it.
struct diagnosticsComponent::httpPass {
  std::shared_ptr<waitUntilOpState> op;
  ServiceType service{};
  size_t endpoints = 0;
  std::atomic<uint32_t> connected{0};
  std::atomic<size_t> left{0};
  base::Context ctx;
  base::CancelFunc cancel;
};

void diagnosticsComponent::httpCheck(const std::shared_ptr<waitUntilOpState>& op, ServiceType service) const {
  if (op->stopped()) return;
  std::optional<diagnosticsHTTPSource::serviceEndpoints> st;
  if (http) st = http->ServiceEndpoints(service);
  if (!st) {
    op->cancelWait(errShutdown);
    return;
  }
  if (st->revID < 0) {
    if (const auto next = op->notReady(collectPreConfigError()))
      tasks->after(*next, op->stopCtx, [this, op, service] { httpCheck(op, service); });
    return;
  }
  auto pass = std::make_shared<httpPass>();
  pass->op = op;
  pass->service = service;
  pass->endpoints = st->endpoints.size();
  std::tie(pass->ctx, pass->cancel) = base::WithCancel(op->httpCtx);
  if (st->endpoints.empty()) {
    httpPassEnded(pass);
    return;
  }
  pass->left.store(st->endpoints.size());
  const std::string path = readinessPath(service);
  for (const routeEndpoint& ep : st->endpoints) {
    tasks->go([this, pass, req = healthRequest(service, ep, st->bucket, path)] {
      const ClusterState desired = pass->op->desired;
      base::Result<diagnosticsHTTPSource::probeResponse> resp = http->Probe(pass->ctx, req);
      if (!resp) {
        const bool cancelled = base::Is(resp.error(), base::Canceled) || base::Is(resp.error(), ErrRequestCanceled);
        if (!cancelled && desired == ClusterStateOnline) pass->cancel();
      } else if (resp->StatusCode == 200) {
        pass->connected.fetch_add(1);
        if (desired == ClusterStateDegraded) pass->cancel();
      } else if (desired == ClusterStateOnline) {
        pass->cancel();
      }
      if (pass->left.fetch_sub(1) == 1) httpPassEnded(pass);
    });
  }
}

void diagnosticsComponent::httpPassEnded(const std::shared_ptr<httpPass>& pass) const {
  pass->cancel();
  const std::shared_ptr<waitUntilOpState>& op = pass->op;
  const uint32_t c = pass->connected.load();
  const size_t n = pass->endpoints;
  const bool some = !op->forceWait || n > 0;
  const bool met = (op->desired == ClusterStateOnline && c == n && some) ||
                   (op->desired == ClusterStateDegraded && (c > 0 || n == 0) && some);
  if (met) {
    op->reportReady();
    return;
  }
  const ServiceType service = pass->service;
  if (const auto next = op->notReady({}))
    tasks->after(*next, op->stopCtx, [this, op, service] { httpCheck(op, service); });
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
  if (services.empty()) tasks->go([op] { op->finish(0); });
  for (const ServiceType service : services) {
    switch (service) {
      case MemdService:
        tasks->go([this, op, probe = newProbe(op, opts.KVDeadline)] { pingKv(op, probe); });
        break;
      default: {
        std::chrono::steady_clock::time_point d{};
        if (service == MgmtService) d = opts.MgmtDeadline;
        if (service == CapiService) d = opts.CapiDeadline;
        if (service == QervaService) d = opts.QERVADeadline;
        if (service == FtsService) d = opts.FtsDeadline;
        if (service == WrenqService) d = opts.WrenqDeadline;
        tasks->go([this, op, service, probe = newProbe(op, d), ignoreMissing] {
          pingHTTP(op, service, probe, ignoreMissing);
        });
        break;
      }
    }
  }
  return std::shared_ptr<PendingOp>(op);
}

// One service's probes of a ping: their deadline and context, kept over the polls for a first
// configuration.
struct diagnosticsComponent::pingProbe {
  std::chrono::steady_clock::time_point deadline{};
  base::Context ctx;
  base::CancelFunc cancel;
};

std::shared_ptr<diagnosticsComponent::pingProbe> diagnosticsComponent::newProbe(
    const std::shared_ptr<pingOp>& op, std::chrono::steady_clock::time_point deadline) {
  auto probe = std::make_shared<pingProbe>();
  probe->deadline = deadline;
  std::tie(probe->ctx, probe->cancel) = probeContext(op->ctx, deadline);
  return probe;
}

void diagnosticsComponent::pingKv(const std::shared_ptr<pingOp>& op, const std::shared_ptr<pingProbe>& probe) const {
  base::Result<pipelineSnapshot> snap =
      kv ? kv->PipelineSnapshot() : base::Result<pipelineSnapshot>(std::unexpected(errShutdown));
  if (!snap) {
    op->addFailure(MemdService, errShutdown, PingStateError);
    probe->cancel();
    op->finish(0);
    return;
  }
  if (snap->RevID() < 0) {
    if (probe->ctx.IsDone()) {
      op->addFailure(MemdService, noConfigError(probe->ctx), PingStateTimeout);
      probe->cancel();
      op->finish(snap->RevID());
      return;
    }
    tasks->after(base::Timer::Due(pingConfigPoll), probe->ctx, [this, op, probe] { pingKv(op, probe); });
    return;
  }
  std::optional<memd::UserImpersonationFrame> frame;
  if (!op->user.empty()) frame = memd::UserImpersonationFrame{memd::Bytes::Copy(op->user)};
  std::vector<std::shared_ptr<memdPipeline>> pipelines;
  snap->Iterate(0, [&](const std::shared_ptr<memdPipeline>& p) {
    pipelines.push_back(p);
    return false;
  });
  // The no-ops' completions come on read threads: the last one hands the ping's end back to the
  // executor, and the pass counts as running until then.
  struct pass {
    std::atomic<size_t> left;
    std::function<void()> end;
    void done() {
      if (left.fetch_sub(1) == 1) end();
    }
  };
  auto latch = std::make_shared<pass>();
  latch->left.store(pipelines.size() + 1);  // one more for this step, so no completion ends the pass early
  tasks->hold();
  latch->end = [this, op, probe, rev = snap->RevID()] {
    tasks->goHeld([op, probe, rev] {
      probe->cancel();
      op->finish(rev);
    });
  };
  const auto deadline = probe->deadline;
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
}

void diagnosticsComponent::pingHTTP(const std::shared_ptr<pingOp>& op, ServiceType service,
                                    const std::shared_ptr<pingProbe>& probe, bool ignoreMissing) const {
  std::optional<diagnosticsHTTPSource::serviceEndpoints> st;
  if (http) st = http->ServiceEndpoints(service);
  if (!st) {
    op->addFailure(service, errShutdown, PingStateError);
    probe->cancel();
    op->finish(0);
    return;
  }
  if (st->revID < 0) {
    if (probe->ctx.IsDone()) {
      op->addFailure(service, noConfigError(probe->ctx), PingStateTimeout);
      probe->cancel();
      op->finish(st->revID);
      return;
    }
    tasks->after(base::Timer::Due(pingConfigPoll), probe->ctx,
                 [this, op, service, probe, ignoreMissing] { pingHTTP(op, service, probe, ignoreMissing); });
    return;
  }
  if (st->endpoints.empty()) {
    if (!ignoreMissing) op->addFailure(service, errServiceNotAvailable, static_cast<PingState>(0));
    probe->cancel();
    op->finish(st->revID);
    return;
  }
  // Each endpoint's GET is a step of its own; the last to end completes this service's part.
  auto left = std::make_shared<std::atomic<size_t>>(st->endpoints.size());
  const std::string path = readinessPath(service);
  for (const routeEndpoint& ep : st->endpoints) {
    diagnosticsHTTPSource::probeRequest req = healthRequest(service, ep, st->bucket, path);
    req.ReadBody = true;
    tasks->go([this, op, service, probe, left, rev = st->revID, address = ep.Address, req = std::move(req)] {
      const auto start = std::chrono::steady_clock::now();
      base::Result<diagnosticsHTTPSource::probeResponse> resp = http->Probe(probe->ctx, req);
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
      if (left->fetch_sub(1) != 1) return;
      probe->cancel();
      op->finish(rev);
    });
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
