#include "quillon/diagnostics.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/timer.h"
#include "base/url.h"
#include "quillon/error_records.h"
#include "quillon/errors.h"
#include "quillon/httpcomponent.h"
#include "quillon/httpmux.h"
#include "quillon/kvmux.h"
#include "quillon/memdpipeline.h"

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

// The open waits and the checker threads, so that the destructor can end the first and wait for
// the second.
struct diagnosticsComponent::taskTracker {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  int running = 0;
  std::vector<std::weak_ptr<waitUntilOpState>> waits;

  void addWait(const std::shared_ptr<waitUntilOpState>& op) {
    std::lock_guard guard(mu);
    std::erase_if(waits, [](const std::weak_ptr<waitUntilOpState>& w) { return w.expired(); });
    waits.push_back(op);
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

// A random (version 4) UUID in its 36-character text form.
std::string newUUIDText() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The identifier only tells requests apart in logs and errors; a weaker one still does.
    thread_local uint64_t n = 0;
    const uint64_t v = ++n ^ static_cast<uint64_t>(base::Timer::Clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(v >> ((i % 8) * 8));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

class kvMuxSource final : public diagnosticsKvSource {
 public:
  explicit kvMuxSource(kvMux* mux) : mux_(mux) {}
  base::Result<pipelineSnapshot> PipelineSnapshot() const override { return mux_->PipelineSnapshot(); }

 private:
  kvMux* const mux_;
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
    if (resp->Body) (void)resp->Body->Close();  // a failed close changes nothing here
    return probeResponse{.StatusCode = resp->StatusCode};
  }

 private:
  httpMux* const mux_;
  httpComponentInterface* const http_;
  const std::shared_ptr<const RetryStrategy> failFast = std::make_shared<failFastRetryStrategy>();
};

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

diagnosticsComponent::diagnosticsComponent(kvMux* mux, httpMux* httpRouting, httpComponentInterface* httpComp,
                                           std::string bucketName,
                                           std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                                           std::function<base::Error()> pollerError)
    : diagnosticsComponent(mux ? std::make_shared<kvMuxSource>(mux) : nullptr,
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
        diagnosticsHTTPSource::probeRequest req{
            .Service = service,
            // The dispatch accepts a pinned views endpoint only with its bucket path.
            .Endpoint = service == CapiService ? ep.Address + "/" + base::PathEscape(st->bucket) : ep.Address,
            .NodeUUID = ep.NodeUUID,
            .Path = path,
            .UniqueID = newUUIDText(),
        };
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

}  // namespace quillon
