/*
 * Blocks the caller until the cluster or a bucket reaches the wanted state, and returns an empty
 * error once it has. Cluster::WaitUntilReady goes through clusterWaitUntilReady, which turns the
 * timeout into a deadline and calls the provider that the connection manager hands out. The core
 * provider passes the request to its agent or agent group and sleeps until the callback has run.
 * The gRPC provider instead compares the connection state in a loop, pausing between looks as the
 * retry strategy says. Both treat an unset desired state as online.
 */
#include "plover/wait_until_ready.h"

#include <utility>

#include "base/timer.h"
#include "plover/async_op.h"
#include "plover/cluster.h"
#include "plover/connection_manager.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_op_manager.h"
#include "plover/fl_providers.h"
#include "plover/providers_core.h"
#include "quillonrpc/routingclient.h"

namespace plover {

namespace {

constexpr char kOperation[] = "WaitUntilReady";

ClusterState desiredOrOnline(ClusterState s) { return s == 0 ? ClusterStateOnline : s; }

// A state outside the three listed gives 0. desiredOrOnline never returns 0, so such a state
// matches nothing and the polling goes on.
ClusterState mapConnState(quillonrpc::ConnState s) {
  switch (s) {
    case quillonrpc::ConnStateOffline:
      return ClusterStateOffline;
    case quillonrpc::ConnStateDegraded:
      return ClusterStateDegraded;
    case quillonrpc::ConnStateOnline:
      return ClusterStateOnline;
  }
  return static_cast<ClusterState>(0);
}

}  // namespace

base::Error waitUntilReadyCore(const coreWaitFunc& wait, const std::shared_ptr<coreRetryStrategyWrapper>& defaultWrapper,
                               RetryClock::time_point deadline, const WaitUntilReadyOptions& opts) {
  quillon::WaitUntilReadyOptions coreOpts;
  coreOpts.ServiceTypes = opts.ServiceTypes;
  if (opts.RetryStrategy)
    coreOpts.RetryStrategy = newCoreRetryStrategyWrapper(opts.RetryStrategy);
  else
    coreOpts.RetryStrategy = defaultWrapper;
  // The cast relies on both enums using the same numbers; a change to either has to be made in
  // both.
  coreOpts.DesiredState = static_cast<quillon::ClusterState>(desiredOrOnline(opts.DesiredState));

  // The waiter runs the callback's signal; Wait returns only after it has run, so the callback may
  // write to this frame.
  asyncOpManager waiter(opts.Context.value_or(base::Context::Background()));
  // Holds the callback's error, already enhanced, for the case that Wait itself has nothing to
  // report.
  base::Error stored;
  auto dispatched = wait(deadline, std::move(coreOpts),
                         [&](const quillon::WaitUntilReadyResult*, const base::Error& err) {
                           if (err) {
                             // Has to be written before Reject: the signal lets the caller's frame
                             // go on, and stored lives in that frame.
                             stored = maybeEnhanceCoreErr(err);
                             waiter.Reject();
                           } else {
                             waiter.Resolve();
                           }
                         });
  if (base::Error err = waiter.Wait(dispatched)) return maybeEnhanceCoreErr(err);
  return stored;
}

base::Error waitUntilReadyFl(const quillonrpc::RoutingClient& client,
                             const std::shared_ptr<const RetryStrategy>& defaultStrategy,
                             RetryClock::time_point deadline, const WaitUntilReadyOptions& opts,
                             const waitPollClock& clock) {
  auto now = clock.now ? clock.now : &RetryClock::now;
  const auto start = now();
  // Without this check the loop would wait for the connection to go down.
  if (opts.DesiredState == ClusterStateOffline)
    return makeInvalidArgumentsError("cannot use offline as a desired state");
  const ClusterState desired = desiredOrOnline(opts.DesiredState);

  // Lives outside the loop because it gathers the attempts and reasons that the timeout error
  // reports.
  retriableRequestFl req(kOperation, true, nullptr, kOperation,
                         opts.RetryStrategy ? opts.RetryStrategy : defaultStrategy);

  const base::Context parent = opts.Context.value_or(base::Context::Background());
  auto [ctx, cancel] = base::WithDeadline(parent, deadline);
  struct releaser {
    base::CancelFunc& f;
    ~releaser() { f(); }
  } release{cancel};

  for (;;) {
    // Checked before any sleep, so a connection that is ready returns at once, even with a
    // deadline already past. The match is exact: waiting for degraded is not satisfied by online.
    if (mapConnState(client.ConnectionState()) == desired) return {};

    // A strategy that declines does not fail the call. The wait then lasts until the deadline, and
    // the timeout is returned without another look at the state.
    RetryDecision next = retryOrchMaybeRetry(req, quillon::NotReadyRetryReason, clock.now);
    RetryClock::time_point at = next.retry ? next.at : deadline;
    // With 200 ms left and the next attempt due in 500 ms, the sleep ends after 200 ms.
    if (at > deadline) at = deadline;
    if (clock.sleepUntil)
      clock.sleepUntil(ctx, at);
    else
      (void)ctx.WaitUntil(at);

    const base::Error ended = ctx.Err();
    // The clock is compared as well, because the context may not be marked as ended yet when the
    // sleep returns on the deadline.
    if (base::Is(ended, base::DeadlineExceeded) || (!ended && now() >= deadline)) {
      TimeoutError e;
      e.InnerError = ErrUnambiguousTimeout;
      // The time really spent since entry, not the timeout that was asked for.
      e.TimeObserved = std::chrono::duration_cast<base::Duration>(now() - start);
      e.RetryReasons = req.RetryReasons();
      e.RetryAttempts = req.RetryAttempts();
      return MakeError(std::move(e));
    }
    // What is left is the caller's own context ending, since the deadline was handled above.
    if (ended) return ErrRequestCanceled;
  }
}

base::Error waitUntilReadyProviderCore::WaitUntilReady(RetryClock::time_point deadline,
                                                       const WaitUntilReadyOptions& opts) {
  // Capturing this is enough, as the function is used only while this call is running. The agent
  // is preferred when set; otherwise the group must be.
  coreWaitFunc wait = [this](quillon::WaitUntilReadyDeadline d, quillon::WaitUntilReadyOptions o,
                             quillon::WaitUntilReadyCallback cb) {
    return agent ? agent->WaitUntilReady(d, std::move(o), std::move(cb))
                 : group->WaitUntilReady(d, std::move(o), std::move(cb));
  };
  return waitUntilReadyCore(wait, retryStrategyWrapper, deadline, opts);
}

base::Error waitUntilReadyProviderFl::WaitUntilReady(RetryClock::time_point deadline,
                                                     const WaitUntilReadyOptions& opts) {
  return waitUntilReadyFl(*client, defaultRetryStrategy, deadline, opts);
}

base::Error clusterWaitUntilReady(connectionManager& mgr, base::Duration timeout, const WaitUntilReadyOptions* opts) {
  const WaitUntilReadyOptions none;
  // May refer to the local default, because the whole wait finishes before this function returns.
  const WaitUntilReadyOptions& o = opts ? *opts : none;
  providerController<std::shared_ptr<waitUntilReadyProvider>> controller{
      .get = [&mgr] { return mgr.getWaitUntilReadyProvider(""); },
      .opController = &mgr,
      .meter = nullptr,
      .keyspace = nullptr,
      .service = "",
  };
  return autoOpControlErrorOnly(controller, "", [&](std::shared_ptr<waitUntilReadyProvider>& p) {
    // The deadline is computed when the provider is called, so time spent on getting the provider
    // does not use up the timeout.
    return maybeEnhanceCoreErr(p->WaitUntilReady(base::Timer::Due(timeout), o));
  });
}

base::Error Cluster::WaitUntilReady(base::Duration timeout, const WaitUntilReadyOptions* opts) const {
  return clusterWaitUntilReady(*connectionMgr, timeout, opts);
}

}  // namespace plover
