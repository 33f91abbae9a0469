// diagnosticsComponent: the health operations of one agent (or cluster agent). This file holds its
// WaitUntilReady waits, up to an absolute deadline, until chosen services reach a desired
// ClusterState, and reports through its callback exactly once. Ping probes services (a key-value
// no-op per pipeline, a health GET per HTTP endpoint) and reports one entry per endpoint; Diagnostics
// reports the key-value connections without probing. All three read the same sources.
//
// The component reads the key-value multiplexer's pipeline snapshots, the HTTP mux's routing state
// and sends readiness requests through the HTTP component's dispatch; it reaches them through the
// two small interfaces below, so that tests drive fakes. The agent builds it from its components
// with the first constructor.
//
// A wait completes exactly once, by the first of: every service entry ready (success), the
// deadline (a TimeoutError "WaitUntilReady" around the unambiguous timeout), Cancel (the
// request-cancelled error), a closed multiplexer or HTTP mux (the shutdown error), or a connection
// error that the retry strategy declines (that error). The decision is taken under the wait's lock;
// the callback runs after the lock is released, on the thread that completed the wait (a checker,
// the timer thread, the canceller, or the destructor), so a callback may cancel its own wait.
//
// Thread safety: every method may be called from any thread. The checks of a wait's services and
// the probes of a ping run as steps on the component's bounded executor (kHTTPRequestWorkers, as
// the HTTP component's requests), each HTTP endpoint's request a step of its own; pauses between
// passes are timers, and no step waits for another, so any number of waits and pings cost at most
// that many threads and a full executor only queues them. Callbacks run on a worker, the timer
// thread or the canceller, never on a key-value read thread. The destructor ends every wait still
// open with the shutdown error and returns once their steps have ended; until then the sources
// given at construction must stay alive; it cancels open pings the same way.
// A ping's callback, like a wait's, runs after the ping's lock is released, so it may cancel its own
// ping. Lock order: a wait's lock, then its retry lock; a ping's lock alone; the bootstrap-error lock
// is taken alone. No lock is held while a callback runs.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/retry.h"
#include "quillon/core/service_type.h"
#include "quillon/kv/memdclient_dialer.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "quillon/topology/route_config.h"

namespace quillon {

class dispatcher;
class httpMux;
class httpComponentInterface;
struct waitUntilOpState;
struct pingOp;

// An integer, so that a desired state of 0 (online) or above 3 (never met) can be held.
enum ClusterState : int {
  ClusterStateOnline = 1,
  ClusterStateDegraded = 2,
  ClusterStateOffline = 3,
};

struct WaitUntilReadyOptions {
  ClusterState DesiredState = static_cast<ClusterState>(0);  // 0 means online
  std::vector<ServiceType> ServiceTypes{};  // each entry is waited for; duplicates count separately
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};  // none: the component's default
};

struct WaitUntilReadyResult {};

// (an empty result, no error) on success; (null, the error) on failure.
using WaitUntilReadyCallback = std::function<void(const WaitUntilReadyResult* result, const base::Error& err)>;

// The zero time point means no deadline.
using WaitUntilReadyDeadline = std::chrono::steady_clock::time_point;

// The readiness path of an HTTP service; empty for the key-value service and the services the
// check does not cover.
std::string readinessPath(ServiceType service);

enum PingState : int {
  PingStateOK = 1,
  PingStateTimeout = 2,
  PingStateError = 3,
};

struct EndpointPingResult {
  std::string Endpoint{};
  base::Error Error{};
  base::Duration Latency{};
  std::string ID{};
  std::string Scope{};
  PingState State = static_cast<PingState>(0);  // 0: the probe could not start (dispatch failed, no endpoint)
};

struct PingResult {
  int64_t ConfigRev = 0;
  std::map<ServiceType, std::vector<EndpointPingResult>> Services{};  // each in the order the probes finished
};

// The zero time point of a deadline means none.
struct PingOptions {
  std::any TraceContext{};  // carried only
  std::chrono::steady_clock::time_point KVDeadline{};
  std::chrono::steady_clock::time_point WrenqDeadline{};
  std::chrono::steady_clock::time_point QERVADeadline{};
  std::chrono::steady_clock::time_point FtsDeadline{};
  std::chrono::steady_clock::time_point CapiDeadline{};
  std::chrono::steady_clock::time_point MgmtDeadline{};
  std::vector<ServiceType> ServiceTypes{};  // empty: the default set
  std::string User{};  // impersonated by the key-value no-ops when not empty
  bool ignoreMissingServices = false;  // set by the component and the cluster agent only
};

// Called once; the error is always none, failures are reported per endpoint.
using PingCallback = std::function<void(const PingResult& result, const base::Error& err)>;

struct DiagnosticsOptions {};

struct MemdConnInfo {
  std::string LocalAddr{};
  std::string RemoteAddr{};
  std::chrono::system_clock::time_point LastActivity{};  // the zero time without a connection or activity
  std::string Scope{};
  std::string ID{};
  EndpointState State = EndpointStateDisconnected;
};

struct DiagnosticInfo {
  int64_t ConfigRev = 0;
  std::vector<MemdConnInfo> MemdConns{};
  ClusterState State = ClusterStateOnline;
};

// What the key-value checks read of the multiplexer.
class diagnosticsKvSource {
 public:
  virtual ~diagnosticsKvSource() = default;
  // The current state's pipelines; the shutdown error once the multiplexer is closed.
  virtual base::Result<pipelineSnapshot> PipelineSnapshot() const = 0;
  // Sends req to the pipeline of address, as the multiplexer's DispatchDirectToAddress.
  virtual base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                           const std::string& address) = 0;
};

// What the HTTP check reads of the HTTP mux and sends through the HTTP component.
class diagnosticsHTTPSource {
 public:
  virtual ~diagnosticsHTTPSource() = default;

  // One service of the current routing state.
  struct serviceEndpoints {
    int64_t revID = -1;  // -1 until the first configuration from the cluster
    std::string bucket{};  // the configuration's bucket name
    std::vector<routeEndpoint> endpoints{};  // as the state lists them (views: plain addresses)
  };
  // None once the HTTP mux is closed.
  virtual std::optional<serviceEndpoints> ServiceEndpoints(ServiceType service) const = 0;

  struct probeRequest {
    ServiceType Service = MgmtService;
    std::string Endpoint{};  // pinned, in the form the dispatch accepts (views: with the bucket)
    std::string NodeUUID{};
    std::string Path{};
    std::string UniqueID{};
    bool ReadBody = false;  // a status above 200 brings its body
  };
  struct probeResponse {
    int StatusCode = 0;
    std::string Body{};  // with ReadBody and a status above 200: what could be read of it
  };
  // An idempotent GET through the dispatch with the configuration check, a fail-fast strategy and
  // ctx as its cancellation; blocks until the status arrives (the body is closed, read only as
  // ReadBody asks) or the request fails.
  virtual base::Result<probeResponse> Probe(const base::Context& ctx, const probeRequest& req) = 0;
};

class diagnosticsComponent final : public memdBoostrapFailHandler {
 public:
  // The agent's: mux is null for the cluster agent (no key-value side); pollerError is empty when
  // no configuration poller runs, else the poller controller's PollerError. The components must
  // outlive this one. http is the HTTP component (httpcomponent.h).
  diagnosticsComponent(dispatcher* mux, httpMux* httpRouting, httpComponentInterface* http, std::string bucket,
                       std::shared_ptr<const RetryStrategy> defaultRetry, std::function<base::Error()> pollerError);
  // Arms a wait's deadline timer, as base::Timer::At, which is the default; for tests that fire
  // deadlines themselves. It must not run the function before it returns.
  using deadlineTimer = std::function<base::Timer(WaitUntilReadyDeadline, base::TimerFn)>;
  // Over any sources; kv may be null (no key-value side).
  diagnosticsComponent(std::shared_ptr<diagnosticsKvSource> kv, std::shared_ptr<diagnosticsHTTPSource> http,
                       std::string bucket, std::shared_ptr<const RetryStrategy> defaultRetry,
                       std::function<base::Error()> pollerError, deadlineTimer deadlines = {});
  ~diagnosticsComponent() override;
  diagnosticsComponent(const diagnosticsComponent&) = delete;
  diagnosticsComponent& operator=(const diagnosticsComponent&) = delete;

  // Starts the wait and returns its handle; the only immediate error is a desired state of
  // offline ("cannot use offline as a desired state", wrapping the invalid-argument error), and
  // then the callback never runs. forceWait false lets an HTTP service without endpoints count as
  // ready at once. Service types outside 1 to 6 start no check, so such an entry is never ready.
  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(WaitUntilReadyDeadline deadline, bool forceWait,
                                                          WaitUntilReadyOptions opts, WaitUntilReadyCallback cb);

  // Probes the services (the default set when none are named) and reports once through cb, on
  // another thread, after the last probe; the handle's Cancel hastens the end. Never fails at once.
  base::Result<std::shared_ptr<PendingOp>> Ping(PingOptions opts, PingCallback cb);

  // The key-value connections of the current pipelines, read again until two snapshots agree;
  // the shutdown error once the multiplexer is closed (or without a key-value side).
  base::Result<DiagnosticInfo> Diagnostics(const DiagnosticsOptions& opts) const;

  // The key-value dialer's bootstrap-failure handler: the last report wins.
  void onBootstrapFail(const base::Error& err) override;

  const std::string& Bucket() const { return bucket; }

 private:
  struct taskTracker;
  struct httpPass;
  struct pingProbe;

  base::Error preConfigBootstrapErr() const;
  base::Error pollerErr() const;
  base::Error collectPreConfigError() const;
  // Each check and probe step runs on the executor and ends without waiting: what comes next is
  // queued, timed or handed to the last probe of the pass.
  void kvCheck(const std::shared_ptr<waitUntilOpState>& op) const;
  void httpCheck(const std::shared_ptr<waitUntilOpState>& op, ServiceType service) const;
  void httpPassEnded(const std::shared_ptr<httpPass>& pass) const;
  static std::shared_ptr<pingProbe> newProbe(const std::shared_ptr<pingOp>& op,
                                             std::chrono::steady_clock::time_point deadline);
  void pingKv(const std::shared_ptr<pingOp>& op, const std::shared_ptr<pingProbe>& probe) const;
  void pingHTTP(const std::shared_ptr<pingOp>& op, ServiceType service, const std::shared_ptr<pingProbe>& probe,
                bool ignoreMissing) const;

  const std::shared_ptr<diagnosticsKvSource> kv;
  const std::shared_ptr<diagnosticsHTTPSource> http;
  const std::string bucket;
  const std::shared_ptr<const RetryStrategy> defaultRetry;
  const std::function<base::Error()> pollerErrorProvider;
  const deadlineTimer armDeadline;  // none: base::Timer::At

  mutable std::mutex preConfigBootstrapErrorLock;  // guards preConfigBootstrapError
  base::Error preConfigBootstrapError;

  const std::shared_ptr<const RetryStrategy> failFast;  // the ping's: no probe is retried
  const std::shared_ptr<taskTracker> tasks;  // the open waits and their checker threads
};

}  // namespace quillon
