// The fan-out the core key-value provider's replica reads and replica lookups share: the copies
// to read, one asynchronous read per copy reporting into a coreReplicasResult, the stopper that
// cancels the reads in flight and the closer that ends the stream at the deadline or when the
// caller's context ends. No thread waits for a copy: each reports from the core client's callback.
// Internal to the provider's sources.
//
// Ownership: each read shares its fan-out's copy of the collection handle until it has reported;
// it refers to the stream without owning it, as coreReplicasResult allows, and the provider must
// outlive the reads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kvprovider_core_request.h"
#include "plover/logging.h"
#include "plover/results.h"

namespace plover::kvcore {

// The copies to read: those of the preferred server group in their listed order, else the
// active copy and every replica.
inline base::Result<std::vector<int>> replicaCopies(const coreConfigSnapshot& snap, const std::string& id,
                                             ReadPreference pref, const std::string& group) {
  if (pref == ReadPreferenceSelectedServerGroup) {
    base::Result<std::map<std::string, std::vector<int>>> byGroup = snap.KeyToServersByServerGroup(id);
    if (!byGroup) return std::unexpected(byGroup.error());
    auto it = byGroup->find(group);
    return it == byGroup->end() ? std::vector<int>{} : it->second;
  }
  base::Result<int> replicas = snap.NumReplicas();
  if (!replicas) return std::unexpected(replicas.error());
  std::vector<int> copies;
  for (int i = 0; i <= *replicas; ++i) copies.push_back(i);
  return copies;
}

// What the copy reads of one fan-out share. The handle is copied, since a read may end after the
// caller's handle has gone; ctx is what the reads run under, and cancelling it cancels each read
// still in flight.
struct replicaFanOut {
  Collection c;
  kvProviderCore* p = nullptr;
  base::Context ctx;
  base::CancelFunc cancel;
};

struct replicaCopy {
  replicaCopy(const std::shared_ptr<replicaFanOut>& fanOut, std::string_view name,
              const std::shared_ptr<RequestSpan>& parent, int copyIdx)
      : fan(fanOut), m(fanOut->c, std::string(name), parent, *fanOut->p), idx(copyIdx) {}
  std::shared_ptr<replicaFanOut> fan;
  kvOpManagerCore m;
  int idx;
};

// Starts one copy's read with send(manager, callback) and returns at once (a refusal of send is
// the copy's failure, unenhanced); fix rewrites an answered error before enhancement: the callback reports
// to the stream, which it must not touch after reporting. No thread waits for the read.
template <class Item, class CoreR, class Send, class Build>
void startReplicaCopy(const std::shared_ptr<replicaCopy>& rc, coreReplicasResult<Item>* stream, Send&& send,
                      Build build, base::Error (*fix)(const base::Error&) = nullptr) {
  auto fail = [stream](replicaCopy& copy, const base::Error& err) {
    copy.m.Finish();
    logDebugf("Failed to fetch replica from replica {}: {}", copy.idx, err.Message());
    stream->addFailed();
  };
  quillon::crudCallback<CoreR> cb = [rc, stream, build, fail, fix](const CoreR* res, const base::Error& err) {
    if (!err && res) {
      Item item = build(rc->m, *res);
      rc->m.Finish();
      stream->addResult(std::move(item));
      return;
    }
    base::Error e = err ? err : base::Error::New("the core client answered without a result");
    fail(*rc, rc->m.EnhanceErr(fix ? fix(e) : e));
  };
  quillon::OpResult op = send(rc->m, std::move(cb));
  if (!op) {
    fail(*rc, op.error());
    return;
  }
  // Runs at once when the fan-out has already stopped.
  (void)rc->fan->ctx.AfterFunc([pending = *op] { pending->Cancel(); });
}

// Opens the fan-out's span, waits for a snapshot and picks the copies.
struct replicaPlan {
  std::shared_ptr<RequestSpan> span;
  kvProviderCore::clock::time_point deadline;
  base::Duration timeout{};
  std::vector<int> copies;
};

template <class Opts>
base::Result<replicaPlan> planReplicas(kvProviderCore& p, const Collection& c, const std::string& id,
                                       std::string_view spanName, const Opts& opts, base::Error (*check)(kvProviderCore&, const Collection&)) {
  replicaPlan plan;
  if (p.tracer) plan.span = startKvOpTrace(c, spanName, opts.ParentSpan, *p.tracer, false);
  auto endSpan = [&plan] {
    if (plan.span) plan.span->End();
  };
  plan.timeout = opts.Timeout != base::Duration{} ? opts.Timeout : c.timeoutsConfig.KVTimeout;
  plan.deadline = base::Timer::Due(plan.timeout);
  base::Result<std::shared_ptr<const coreConfigSnapshot>> snapshot =
      p.snapshotProvider->WaitForConfigSnapshot(opts.Context, plan.deadline);
  if (!snapshot) {
    endSpan();
    return std::unexpected(snapshot.error());
  }
  if (check) {
    if (base::Error err = check(p, c)) {
      endSpan();
      return std::unexpected(err);
    }
  }
  base::Result<std::vector<int>> copies = replicaCopies(**snapshot, id, opts.ReadPreference, p.preferredServerGroup);
  if (!copies) {
    endSpan();
    return std::unexpected(copies.error());
  }
  plan.copies = std::move(*copies);
  return plan;
}

// The stream over the plan's copies, with its stopper and closer; start(copy, stream) starts one
// read.
template <class Item, class Start>
std::shared_ptr<coreReplicasResult<Item>> runReplicas(kvProviderCore& p, const Collection& c, replicaPlan& plan,
                                                      const base::Context& callerCtx, const base::Context& readCtx,
                                                      std::string_view copyName, Start&& start) {
  auto stream = std::make_shared<coreReplicasResult<Item>>(static_cast<uint32_t>(plan.copies.size()), plan.span);
  if (plan.copies.empty()) return stream;
  auto fan = std::make_shared<replicaFanOut>();
  fan->c = c;
  fan->p = &p;
  std::tie(fan->ctx, fan->cancel) = base::WithCancel(readCtx);
  stream->setStopper(fan->cancel);
  for (int idx : plan.copies) start(std::make_shared<replicaCopy>(fan, copyName, plan.span, idx), stream.get());
  stream->armCloser(plan.deadline, callerCtx);
  return stream;
}

// The "...AnyReplica" of an "...AllReplicas": all(allOpts) runs the fan-out under the span
// spanName; the copy that answered first, after the stream was closed (every other read cancelled
// and finished); ErrDocumentUnretrievable inside a KeyValueError when none did.
template <class Item, class AllOpts, class Opts, class All>
base::Result<Item> anyReplica(kvProviderCore& p, const Collection& c, std::string_view spanName, const Opts& opts,
                              All&& all) {
  std::shared_ptr<RequestSpan> span;
  if (p.tracer) span = startKvOpTrace(c, spanName, opts.ParentSpan, *p.tracer, false);
  AllOpts allOpts;
  allOpts.Timeout = opts.Timeout;
  if constexpr (requires { opts.Transcoder; }) allOpts.Transcoder = opts.Transcoder;
  allOpts.RetryStrategy = opts.RetryStrategy;
  if constexpr (requires { opts.Internal.DocFlags; }) allOpts.Internal.DocFlags = opts.Internal.DocFlags;
  allOpts.Internal.User = opts.Internal.User;
  allOpts.Context = opts.Context;
  allOpts.ReadPreference = opts.ReadPreference;
  allOpts.ParentSpan = span;
  auto stream = all(allOpts);
  base::Result<Item> out = [&]() -> base::Result<Item> {
    if (!stream) return std::unexpected(stream.error());
    std::optional<Item> first = stream->Next();
    (void)stream->Close();
    if (first) return std::move(*first);
    KeyValueError rec;
    rec.InnerError = ErrDocumentUnretrievable;
    rec.BucketName = c.bucketName();
    rec.ScopeName = c.scopeName;
    rec.CollectionName = c.collectionName;
    return std::unexpected(MakeError(std::move(rec)));
  }();
  if (span) span->End();
  return out;
}

}  // namespace plover::kvcore
