// The core client's bulk provider: every entry is sent from the calling task with its own
// deadline, the core client's callbacks write their own record and queue it, and the calling task
// takes the completions and runs each record's finish.
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/timer.h"
#include "plover/collection_bulk.h"
#include "plover/error_records.h"
#include "plover/kvbulk_common.h"
#include "plover/kvopmanager_core.h"
#include "plover/providers_core.h"
#include "quillon/ops/crud.h"

namespace plover {
namespace {

using Bytes = quillon::memd::Bytes;
using bulkClock = std::chrono::steady_clock;

// One batch: what every entry is issued with.
struct coreBatch {
  // Held by reference, as is p: the batch lives on Do's stack, and Do waits for the completions of
  // what it issued before it returns.
  const Collection& c;
  kvBulkProviderCore& p;
  std::shared_ptr<RequestSpan> span;
  std::shared_ptr<const Transcoder> transcoder;
  // Has room for one completion per entry of the list. As an issued record is queued once, TrySend
  // never finds the channel full, and its result can be ignored.
  base::Channel<BulkOp*> done;
  std::shared_ptr<coreRetryStrategyWrapper> retry;
  base::Duration timeout;
};

// What one entry keeps alive until its callback has run: the encoded value.
struct coreEntry {
  // Commands borrow these bytes, so the string must neither change nor move until the callback has
  // run. Short strings keep their bytes inside the object, so even moving the entry would break
  // the borrow.
  std::string value;
};

// Called once per entry just before its dispatch, so the deadline counts from that moment and not
// from the start of the batch: an entry issued 10 ms after another gets a deadline 10 ms later.
quillon::CommonKVOptions batchCommonOf(const coreBatch& b, const std::shared_ptr<RequestSpan>& span) {
  quillon::CommonKVOptions common;
  common.CollectionName = b.c.collectionName;
  common.ScopeName = b.c.scopeName;
  common.RetryStrategy = b.retry;
  common.Deadline = base::Timer::Due(b.timeout);
  common.TraceContext = span ? span->Context() : RequestSpanContext{};
  return common;
}

std::optional<MutationToken> batchTokenOf(const coreBatch& b, const quillon::MutationToken& t) {
  // A zero VbUUID means the result carries no token. Passing it on would hand the caller a
  // position that looks real.
  if (t.VbUUID == 0) return std::nullopt;
  return MutationToken{t.VbID, t.VbUUID, t.SeqNo, b.c.bucketName()};
}

// Sends one command through send (which gets the callback) and queues the record when the core
// client refuses it at once or once its callback has stored the outcome.
template <class Op, class CoreR, class Send, class Build>
void dispatch(const coreBatch& b, Op* op, Send&& send, Build&& build) {
  // The callback gets its own channel handle. Once the record is queued, Do may take it and
  // return, ending b while TrySend is still finishing.
  base::Channel<BulkOp*> done = b.done;
  const std::string collection = b.c.collectionName;
  // May run inside send or later on another thread. The outcome is written before the record is
  // queued, since queuing hands the record to the calling task, whose finish reads Err. For the
  // same reason build, which refers to b, runs before TrySend.
  quillon::crudCallback<CoreR> cb = [op, done, collection, build](const CoreR* res, const base::Error& err) {
    // No error and no result still counts as a failure, so the entry can't pass for a success with
    // an empty result.
    if (err || !res)
      op->Err = maybeEnhanceCollKVErr(err ? err : base::Error::New("the core client answered without a result"),
                                      collection, op->ID);
    else
      op->Result = build(*res);
    (void)done.TrySend(op);
  };
  // The pending op is not kept, so nothing here cancels a command: it ends by its answer or its
  // deadline.
  quillon::OpResult sent = send(std::move(cb));
  // This relies on a refused command never running its callback. Otherwise the record would be
  // queued twice, and the wait would count it in place of another entry.
  if (!sent) {
    op->Err = sent.error();
    (void)b.done.TrySend(op);
  }
}

// Also serves get_and_touch. The batch's transcoder goes into the result along with the flags, so
// the contents can be decoded later with the one chosen for this call.
GetResult batchReadOf(const coreBatch& b, const quillon::GetResult& r) {
  GetResult g;
  g.cas = r.Cas;
  g.transcoder = b.transcoder;
  g.flags = r.Flags;
  g.contents = r.Value.str();
  return g;
}

// A template because touch, delete, store and adjoin results are separate types that share the Cas
// and MutationToken fields used here.
template <class CoreR>
MutationResult batchMutationOf(const coreBatch& b, const CoreR& r) {
  MutationResult m;
  m.cas = r.Cas;
  m.mt = batchTokenOf(b, r.MutationToken);
  return m;
}

CounterResult batchCounterOf(const coreBatch& b, const quillon::CounterResult& r) {
  CounterResult m;
  m.cas = r.Cas;
  m.mt = batchTokenOf(b, r.MutationToken);
  m.content = r.Value;
  return m;
}

// All bits set: no initial value, so a missing counter is not created.
uint64_t initialOf(int64_t initial) {
  // Zero counts as no initial value too: 5 is sent as 5, while 0 and -1 are both sent as
  // 18446744073709551615.
  return initial > 0 ? static_cast<uint64_t>(initial) : std::numeric_limits<uint64_t>::max();
}

// The kind's command; entry holds what the command borrows.
void issue(const coreBatch& b, BulkOp* any, coreEntry& entry) {
  // Each path below must queue the record exactly once, because Do counts every issued entry and
  // waits for that many completions. A kind accepted by isBulkKind but without a branch here would
  // leave Do waiting forever.
  kvProviderCoreProvider& agent = *b.p.agent;
  // Must come before encoding and dispatch: both can complete the record at once, and its finish
  // has to be set by then.
  auto open = [&](auto* op, std::string_view name) {
    return openBulkEntry(b.c, op, name, b.span, *b.p.tracer, b.p.meter);
  };
  if (auto* op = dynamic_cast<GetOp*>(any)) {
    auto span = open(op, "get");
    quillon::GetOptions o;
    // The key stays in the caller's record, which must not be changed or freed while Do runs.
    o.Key = Bytes::Borrow(op->ID);
    o.Common = batchCommonOf(b, span);
    // The send lambda may capture locals by reference because dispatch calls it before returning.
    // The build lambda lives on in the callback, so it captures only b, which outlasts the wait.
    dispatch<GetOp, quillon::GetResult>(
        b, op, [&](quillon::GetCallback cb) { return agent.Get(std::move(o), std::move(cb)); },
        [&b](const quillon::GetResult& r) { return batchReadOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<GetAndTouchOp*>(any)) {
    auto span = open(op, "get_and_touch");
    quillon::GetAndTouchOptions o;
    o.Key = Bytes::Borrow(op->ID);
    o.Expiry = durationToExpiry(op->Expiry);
    o.Common = batchCommonOf(b, span);
    dispatch<GetAndTouchOp, quillon::GetAndTouchResult>(
        b, op, [&](quillon::GetAndTouchCallback cb) { return agent.GetAndTouch(std::move(o), std::move(cb)); },
        [&b](const quillon::GetAndTouchResult& r) { return batchReadOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<TouchOp*>(any)) {
    auto span = open(op, "touch");
    quillon::TouchOptions o;
    o.Key = Bytes::Borrow(op->ID);
    o.Expiry = durationToExpiry(op->Expiry);
    o.Common = batchCommonOf(b, span);
    dispatch<TouchOp, quillon::TouchResult>(
        b, op, [&](quillon::TouchCallback cb) { return agent.Touch(std::move(o), std::move(cb)); },
        [&b](const quillon::TouchResult& r) { return batchMutationOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<RemoveOp*>(any)) {
    auto span = open(op, "remove");
    quillon::DeleteOptions o;
    o.Key = Bytes::Borrow(op->ID);
    // Of the eleven kinds, only remove and replace pass a Cas along.
    o.Cas = op->Cas;
    o.Common = batchCommonOf(b, span);
    dispatch<RemoveOp, quillon::DeleteResult>(
        b, op, [&](quillon::DeleteCallback cb) { return agent.Delete(std::move(o), std::move(cb)); },
        [&b](const quillon::DeleteResult& r) { return batchMutationOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<UpsertOp*>(any)) {
    auto span = open(op, "upsert");
    uint32_t flags = 0;
    // On failure the record already holds its error and is queued, so returning here still gives
    // Do the completion it counts, and the finish ends the span.
    if (!encodeBulkValue(b.c, op, op->Value, *b.transcoder, span, *b.p.tracer, entry.value, flags, b.done)) return;
    quillon::SetOptions o;
    o.Key = Bytes::Borrow(op->ID);
    // Borrowed only after encoding has filled entry.value, since the encoder's bytes are moved
    // into it.
    o.Value = Bytes::Borrow(entry.value);
    o.Flags = flags;
    o.Expiry = durationToExpiry(op->Expiry);
    o.Common = batchCommonOf(b, span);
    dispatch<UpsertOp, quillon::StoreResult>(
        b, op, [&](quillon::StoreCallback cb) { return agent.Set(std::move(o), std::move(cb)); },
        [&b](const quillon::StoreResult& r) { return batchMutationOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<InsertOp*>(any)) {
    auto span = open(op, "insert");
    uint32_t flags = 0;
    if (!encodeBulkValue(b.c, op, op->Value, *b.transcoder, span, *b.p.tracer, entry.value, flags, b.done)) return;
    quillon::AddOptions o;
    o.Key = Bytes::Borrow(op->ID);
    o.Value = Bytes::Borrow(entry.value);
    o.Flags = flags;
    o.Expiry = durationToExpiry(op->Expiry);
    o.Common = batchCommonOf(b, span);
    dispatch<InsertOp, quillon::StoreResult>(
        b, op, [&](quillon::StoreCallback cb) { return agent.Add(std::move(o), std::move(cb)); },
        [&b](const quillon::StoreResult& r) { return batchMutationOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<ReplaceOp*>(any)) {
    auto span = open(op, "replace");
    uint32_t flags = 0;
    if (!encodeBulkValue(b.c, op, op->Value, *b.transcoder, span, *b.p.tracer, entry.value, flags, b.done)) return;
    quillon::ReplaceOptions o;
    o.Key = Bytes::Borrow(op->ID);
    o.Value = Bytes::Borrow(entry.value);
    o.Flags = flags;
    o.Cas = op->Cas;
    o.Expiry = durationToExpiry(op->Expiry);
    o.Common = batchCommonOf(b, span);
    dispatch<ReplaceOp, quillon::StoreResult>(
        b, op, [&](quillon::StoreCallback cb) { return agent.Replace(std::move(o), std::move(cb)); },
        [&b](const quillon::StoreResult& r) { return batchMutationOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<AppendOp*>(any)) {
    auto span = open(op, "append");
    quillon::AdjoinOptions o;
    o.Key = Bytes::Borrow(op->ID);
    // The record's own bytes are sent as they are, without transcoder or flags, so entry stays
    // unused.
    o.Value = Bytes::Borrow(op->Value);
    o.Common = batchCommonOf(b, span);
    dispatch<AppendOp, quillon::AdjoinResult>(
        b, op, [&](quillon::AdjoinCallback cb) { return agent.Append(std::move(o), std::move(cb)); },
        [&b](const quillon::AdjoinResult& r) { return batchMutationOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<PrependOp*>(any)) {
    auto span = open(op, "prepend");
    quillon::AdjoinOptions o;
    o.Key = Bytes::Borrow(op->ID);
    o.Value = Bytes::Borrow(op->Value);
    o.Common = batchCommonOf(b, span);
    dispatch<PrependOp, quillon::AdjoinResult>(
        b, op, [&](quillon::AdjoinCallback cb) { return agent.Prepend(std::move(o), std::move(cb)); },
        [&b](const quillon::AdjoinResult& r) { return batchMutationOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<IncrementOp*>(any)) {
    auto span = open(op, "increment");
    quillon::CounterOptions o;
    o.Key = Bytes::Borrow(op->ID);
    o.Delta = static_cast<uint64_t>(op->Delta);
    o.Initial = initialOf(op->Initial);
    o.Expiry = durationToExpiry(op->Expiry);
    o.Common = batchCommonOf(b, span);
    dispatch<IncrementOp, quillon::CounterResult>(
        b, op, [&](quillon::CounterCallback cb) { return agent.Increment(std::move(o), std::move(cb)); },
        [&b](const quillon::CounterResult& r) { return batchCounterOf(b, r); });
    return;
  }
  if (auto* op = dynamic_cast<DecrementOp*>(any)) {
    auto span = open(op, "decrement");
    quillon::CounterOptions o;
    o.Key = Bytes::Borrow(op->ID);
    // The delta is not negated: the direction comes from calling Decrement, so a Delta of 3 takes
    // a counter from 10 to 7.
    o.Delta = static_cast<uint64_t>(op->Delta);
    o.Initial = initialOf(op->Initial);
    o.Expiry = durationToExpiry(op->Expiry);
    o.Common = batchCommonOf(b, span);
    dispatch<DecrementOp, quillon::CounterResult>(
        b, op, [&](quillon::CounterCallback cb) { return agent.Decrement(std::move(o), std::move(cb)); },
        [&b](const quillon::CounterResult& r) { return batchCounterOf(b, r); });
  }
}

}  // namespace

std::shared_ptr<RequestSpan> kvBulkProviderCore::StartKvOpTrace(const Collection& c, std::string_view operationName,
                                                               const std::shared_ptr<RequestSpan>& parent,
                                                               bool noAttributes) {
  return c.startKvOpTrace(operationName, parent, *tracer, noAttributes);
}

// Returns an empty error even when entries fail; callers must look at each record's Err. An empty
// list issues nothing and returns without waiting.
base::Error kvBulkProviderCore::Do(const Collection& c, const std::vector<BulkOp*>& ops, const BulkOpOptions& opts) {
  std::shared_ptr<RequestSpan> span = StartKvOpTrace(c, "bulk", opts.ParentSpan, false);
  // Ends the batch span on leaving Do, which is after the wait, so it closes later than the spans
  // of the entries below it.
  struct ender {
    std::shared_ptr<RequestSpan>& s;
    ~ender() { s->End(); }
  } end{span};

  // Filled by position, so the order must match the fields of coreBatch. A transcoder or retry
  // strategy in the options takes precedence over the collection's.
  coreBatch b{c,
              *this,
              span,
              opts.Transcoder ? opts.Transcoder : std::shared_ptr<const Transcoder>(c.transcoder),
              base::Channel<BulkOp*>::New(ops.size()),
              opts.RetryStrategy ? newCoreRetryStrategyWrapper(opts.RetryStrategy) : c.retryStrategyWrapper,
              bulkBatchTimeout(c, opts, ops.size())};
  // Sized once up front and never grown, because a reallocation would move values that commands
  // already sent still borrow.
  std::vector<coreEntry> entries(ops.size());
  size_t issued = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    // A null entry or unknown kind is neither sent nor counted, and its finish is not run. With 3
    // entries of which one is null, the wait takes 2 completions.
    if (!isBulkKind(ops[i])) continue;
    issue(b, ops[i], entries[i]);
    ++issued;
  }
  // Completions that arrived during the loop are waiting in the channel. This must stay ahead of
  // the return, as callbacks and commands still use b, entries and the caller's records until
  // then.
  awaitBulkCompletions(b.done, issued);
  return {};
}

}  // namespace plover
