#include "quillon/ops/stats.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "quillon/ops/crud_internal.h"

namespace quillon {

using namespace crudimpl;

namespace {

// One Stats call: the result map and the count of servers handled, under statsLock. The requests'
// callbacks hold it; it does not hold the caller's handle (which holds the requests), so nothing
// is kept alive in a cycle.
struct statsCall {
  std::mutex statsLock;  // guards result, handled and every request's done mark
  StatsResult result;
  uint32_t handled = 0;
  uint32_t expected = 0;
  StatsCallback cb;
  std::shared_ptr<telemetry> tel;

  // Counts one server; true when it was the last. Called under statsLock.
  bool countLocked() { return ++handled == expected; }
  // Every server was counted: nothing touches the result any more.
  void deliver() {
    tel->finish();
    cb(&result, {});
  }
};

// One server's request: done once the server was counted, so that a success that races with the
// request's end is ignored.
struct serverRequest {
  bool done = false;      // guarded by the call's statsLock
  std::size_t bytes = 0;  // of the keys and values kept; likewise
};

}  // namespace

statsComponent::statsComponent(dispatcher* mux, const tracerComponent* tracer,
                               std::shared_ptr<const RetryStrategy> defaultRetryStrategy)
    : mux_(mux), tracer_(tracer), defaultRetryStrategy_(std::move(defaultRetryStrategy)) {}

OpResult statsComponent::Stats(StatsOptions opts, StatsCallback cb) const {
  auto call = std::make_shared<statsCall>();
  auto op = std::make_shared<multiPendingOp>(true);
  call->tel = std::make_shared<telemetry>(tracer_->StartTelemeteryHandler("kv", "Stats", opts.TraceContext));
  auto fail = [&call](base::Error err) -> OpResult {
    call->tel->finish();
    return std::unexpected(std::move(err));
  };
  base::Result<pipelineSnapshot> snap = mux_->PipelineSnapshot();
  if (!snap) return fail(errShutdown);

  std::vector<std::shared_ptr<memdPipeline>> targets;
  if (!opts.Target) {
    snap->Iterate(0, [&targets](const std::shared_ptr<memdPipeline>& p) {
      targets.push_back(p);
      return false;
    });
  } else if (const auto* vb = dynamic_cast<const VBucketIDStatsTarget*>(opts.Target.get())) {
    base::Result<int> server = snap->NodeByVbucket(vb->VbID, 0);
    if (!server) return fail(server.error());
    targets.push_back(snap->PipelineAt(*server));  // the dead pipe for -1
  } else {
    return fail(errInvalidArgument);
  }
  call->expected = static_cast<uint32_t>(targets.size());
  call->cb = std::move(cb);
  if (targets.empty()) {
    // Nothing to ask: the empty result at once rather than a callback that never comes.
    call->deliver();
    return op;
  }

  for (const auto& pipeline : targets) {
    const std::string address = pipeline->Address();
    auto server = std::make_shared<serverRequest>();
    auto req = std::make_shared<memdQRequest>();
    req->command = memd::CmdStat;
    req->key = memd::Bytes::Copy(opts.Key);
    req->Persistent = true;
    if (!opts.User.empty()) req->user_impersonation_frame = memd::UserImpersonationFrame{memd::Bytes::Copy(opts.User)};
    req->RetryStrategy = opts.RetryStrategy ? opts.RetryStrategy : defaultRetryStrategy_;
    RequestSpanContext root = call->tel->h.RootContext();
    req->RootTraceContext = root.has_value() ? std::move(root) : opts.TraceContext;
    req->Callback = [call, server, address](const memdQResponse* resp, memdQRequest& r, const base::Error& err) {
      bool last = false;
      {
        std::lock_guard g(call->statsLock);
        if (server->done) return;
        SingleServerStats& entry = call->result.Servers[address];
        if (err) {
          // Only the first error of a server is kept.
          if (!entry.Error) entry.Error = err;
          server->done = true;
          last = call->countLocked();
        } else if (resp && resp->packet && (!resp->packet->key.empty() || !resp->packet->value.empty())) {
          const memd::Packet& p = *resp->packet;
          const std::size_t bytes = p.key.size() + p.value.size();
          if (entry.StatsKeys.size() == statsMaxPerServer || bytes > statsMaxBytesPerServer - server->bytes) {
            const base::Error tooMany =
                wrapError(errProtocol, fmt::format("a stats reply of more than {} statistics or {} bytes",
                                                   statsMaxPerServer, statsMaxBytesPerServer));
            if (!entry.Error) entry.Error = tooMany;
            if (r.internalCancel(tooMany)) {
              server->done = true;
              last = call->countLocked();
            }
          } else {
            server->bytes += bytes;
            entry.StatsKeys.push_back(p.key);
            entry.StatsChunks.push_back(p.value);
            entry.Stats[p.key.str()] += p.value.view();
          }
        } else if (r.internalCancel({})) {
          server->done = true;
          last = call->countLocked();
        }
      }
      if (last) call->deliver();
    };

    auto handle = mux_->DispatchDirectToAddress(req, address);
    if (!handle) {
      bool last = false;
      {
        std::lock_guard g(call->statsLock);
        call->result.Servers[address] = SingleServerStats{.Stats = {}, .StatsKeys = {}, .StatsChunks = {},
                                                          .Error = handle.error()};
        server->done = true;
        last = call->countLocked();
      }
      if (last) call->deliver();
      continue;
    }
    if (opts.Deadline != OpDeadline{}) {
      const auto start = std::chrono::steady_clock::now();
      std::weak_ptr<memdQRequest> weak = req;
      req->SetTimer(base::Timer::At(opts.Deadline, [weak, start]() {
        if (auto r = weak.lock()) r->cancelWithCallback(MakeError(makeTimeoutError(start, "Stats", errAmbiguousTimeout, *r)));
      }));
    }
    op->AddOp(*handle);
  }
  return op;
}

}  // namespace quillon
