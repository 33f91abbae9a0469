// Wait until ready: blocks the caller until the cluster (or one bucket) can serve the services
// asked for in the state asked for, or until a deadline passes.
//
// Two paths, one per connection kind:
// - The core client's (waitUntilReadyProviderCore, providers_core.h): the core client checks the
//   services itself; this side copies the options over, waits for its one callback (after a
//   cancellation too, so no callback outlives the call) and enhances its error.
// - The gRPC one (waitUntilReadyFl): polls the routing client's connection state on the always-
//   retry schedule (1, 10, 50, 100, 500 ms, then 1 s) until it equals the desired state. The
//   service types play no part there. Everything runs on the caller's task; the derived context
//   and each poll's timer are released on every way out.
//
// Thread safety: one call is one wait; nothing is shared between calls but the providers, which
// allow concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/authenticator.h"
#include "plover/retry.h"
#include "quillon/ops/diagnostics.h"

namespace quillonrpc {
class RoutingClient;
}

namespace plover {

class connectionManager;

// The core client's numbers, passed over unchanged.
enum ClusterState : uint32_t {
  ClusterStateOnline = 1,
  ClusterStateDegraded = 2,
  ClusterStateOffline = 3,
};

// The core client's service numbers (authenticator.h names the type).
inline constexpr ServiceType ServiceTypeKeyValue = quillon::MemdService;
inline constexpr ServiceType ServiceTypeManagement = quillon::MgmtService;
inline constexpr ServiceType ServiceTypeViews = quillon::CapiService;
inline constexpr ServiceType ServiceTypeQuery = quillon::QervaService;
inline constexpr ServiceType ServiceTypeSearch = quillon::FtsService;
inline constexpr ServiceType ServiceTypeAnalytics = quillon::WrenqService;
inline constexpr ServiceType ServiceTypeEventing = quillon::EventingService;

struct WaitUntilReadyOptions {
  ClusterState DesiredState = static_cast<ClusterState>(0);  // 0: online
  std::vector<ServiceType> ServiceTypes{};                  // empty: the level's default
  std::optional<base::Context> Context{};                   // none: never ends
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy{};  // none: the connection's
};

// The poll loop's time, injectable so that tests follow the schedule without waiting it out.
struct waitPollClock {
  RetryClock::time_point (*now)() = nullptr;  // null: RetryClock::now
  // Waits until `at` unless ctx ends first. Empty: a timer on base's timer thread.
  std::function<void(const base::Context& ctx, RetryClock::time_point at)> sleepUntil;
};

// The core path. wait is the agent group's or a bucket agent's WaitUntilReady; defaultWrapper the
// connection's strategy, used when the options carry none.
using coreWaitFunc = std::function<base::Result<std::shared_ptr<quillon::PendingOp>>(
    quillon::WaitUntilReadyDeadline, quillon::WaitUntilReadyOptions, quillon::WaitUntilReadyCallback)>;
base::Error waitUntilReadyCore(const coreWaitFunc& wait, const std::shared_ptr<coreRetryStrategyWrapper>& defaultWrapper,
                               RetryClock::time_point deadline, const WaitUntilReadyOptions& opts);

// The gRPC path. Offline as the desired state is an invalid argument; the deadline passing a
// TimeoutError around ErrUnambiguousTimeout with the not-ready reason and the attempt count; the
// caller's context ending ErrRequestCanceled.
base::Error waitUntilReadyFl(const quillonrpc::RoutingClient& client,
                             const std::shared_ptr<const RetryStrategy>& defaultStrategy,
                             RetryClock::time_point deadline, const WaitUntilReadyOptions& opts,
                             const waitPollClock& clock = {});

// WaitUntilReady of Cluster over its connection manager: the cluster-level provider, deadline now
// + timeout, the error enhanced. No metric is recorded.
base::Error clusterWaitUntilReady(connectionManager& mgr, base::Duration timeout, const WaitUntilReadyOptions* opts);

}  // namespace plover
