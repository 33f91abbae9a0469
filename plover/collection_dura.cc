// Observe-based durability: after a write, every copy of its vBucket is polled with the observe
// operation until enough copies hold and have persisted it, the deadline passes or the operation
// is cancelled.
#include <algorithm>
#include <atomic>
#include <utility>

#include "base/executor.h"
#include "base/sync.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kvopmanager_core.h"
#include "plover/kvprovider_core.h"
#include "plover/logging.h"
#include "quillon/core/timer_pool.h"

namespace plover {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Signal = base::Channel<std::monostate>;

// The polling tasks of every durability wait share a bounded set of threads instead of one thread
// each. A poll waits only for the core client and its own timer, never for another poll, so a
// queued poll only starts later.
base::Executor& pollers() {
  static base::Executor executor(32);
  return executor;
}

// 10 µs doubled per poll, at most 100 ms.
base::Duration pollBackoff(uint32_t poll) {
  constexpr base::Duration kMin = microseconds(10), kMax = milliseconds(100);
  if (poll >= 14) return kMax;  // 10 µs << 14 is past the cap already
  return std::clamp<base::Duration>(kMin * (int64_t{1} << poll), kMin, kMax);
}

bool closed(const Signal& ch) {
  auto got = ch.TryReceive();
  return got.has_value() && !got->has_value();
}

struct seqNoState {
  bool replicated = false;
  bool persisted = false;
};

}  // namespace

// One observe poll of one copy: whether its current and persisted sequence numbers have reached
// the token's.
static base::Result<seqNoState> observeOnceSeqNo(kvProviderCore& p, const base::Context& ctx, const Collection& c,
                                                 const std::shared_ptr<RequestSpan>& span, const std::string& key,
                                                 int replicaIdx, const MutationToken& token, const Signal& cancelCh,
                                                 base::Duration timeout, const std::string& user) {
  kvOpManagerCore m(c, "observe_once", span, p);
  m.SetDocumentID(key);
  m.SetCancelCh(cancelCh);
  m.SetTimeout(timeout);
  m.SetImpersonate(user);
  m.SetContext(ctx);

  quillon::ObserveVbOptions opts;
  opts.VbID = token.PartitionID;
  opts.VbUUID = token.PartitionUUID;
  opts.ReplicaIdx = replicaIdx;
  opts.Deadline = m.Deadline();
  opts.User = user;
  opts.TraceContext = m.TraceSpanContext();

  seqNoState state;
  base::Error failed;
  auto dispatched = p.agent->ObserveVb(std::move(opts), [&](const quillon::ObserveVbResult* res, const base::Error& err) {
    if (err || !res) {
      failed = m.EnhanceErr(err ? err : base::Error::New("the core client answered without a result"));
      m.Reject();
      return;
    }
    state.replicated = res->CurrentSeqNo >= token.SequenceNumber;
    state.persisted = res->PersistSeqNo >= token.SequenceNumber;
    m.Resolve(std::nullopt);
  });
  base::Error waited = m.Wait(dispatched);
  m.Finish();
  if (waited) return std::unexpected(waited);
  if (failed) return std::unexpected(failed);
  return state;
}

// One copy's polling task: reports each of its two events at most once, and ends once it has
// reported both, once a poll fails, or once the sub-operation signal is closed.
static void observeOne(kvProviderCore& p, const base::Context& ctx, const Collection& c,
                       const std::shared_ptr<RequestSpan>& span, const std::string& key, int replicaIdx,
                       const MutationToken& token, const Signal& replicated, const Signal& persisted,
                       const Signal& subOp, base::Duration timeout, const std::string& user) {
  bool sentReplicated = false, sentPersisted = false;
  for (uint32_t poll = 0;; ++poll) {
    if (closed(subOp)) return;
    base::Result<seqNoState> state = observeOnceSeqNo(p, ctx, c, span, key, replicaIdx, token, subOp, timeout, user);
    if (!state) {
      logDebugf("ObserveOnce failed unexpected: {}", state.error().Message());
      return;
    }
    // The queues hold one event per copy, so these never block.
    if (state->replicated && !sentReplicated) sentReplicated = !replicated.TrySend(std::monostate{});
    if (state->persisted && !sentPersisted) sentPersisted = !persisted.TrySend(std::monostate{});
    if (sentReplicated && sentPersisted) return;

    std::shared_ptr<quillon::poolTimer> timer = quillon::AcquireTimer(pollBackoff(poll));
    auto fired = base::Select(base::Context::Background(), base::RecvCase(timer->C()), base::RecvCase(subOp));
    quillon::ReleaseTimer(std::move(timer), fired.has_value() && fired->index() == 0);
  }
}

base::Error kvProviderCore::waitForDurability(const base::Context& ctx, const Collection& c,
                                              const std::shared_ptr<RequestSpan>& parentSpan, const std::string& key,
                                              unsigned replicateTo, const MutationToken& token, unsigned persistTo,
                                              clock::time_point deadline, const Signal& cancelCh,
                                              const std::string& user) {
  kvOpManagerCore m(c, "observe", parentSpan, *this);
  m.SetDocumentID(key);
  struct finishOnExit {
    kvOpManagerCore& m;
    ~finishOnExit() { m.Finish(); }
  } finish{m};

  base::Result<std::shared_ptr<const coreConfigSnapshot>> snapshot = snapshotProvider->WaitForConfigSnapshot(ctx, deadline);
  if (!snapshot) return snapshot.error();
  base::Result<int> replicas = (*snapshot)->NumReplicas();
  if (!replicas) return replicas.error();
  if (*replicas < 0 || static_cast<unsigned>(*replicas) < replicateTo || static_cast<unsigned>(*replicas) + 1 < persistTo)
    return maybeEnhanceCoreErr(ErrDurabilityImpossible);

  const int servers = *replicas + 1;
  const Signal subOp = Signal::New(1);  // only ever closed
  const Signal replicatedCh = Signal::New(static_cast<std::size_t>(servers));
  const Signal persistedCh = Signal::New(static_cast<std::size_t>(servers));
  const base::Duration timeout =
      std::max(std::chrono::duration_cast<base::Duration>(deadline - clock::now()), base::Duration::zero());
  const std::shared_ptr<RequestSpan>& span = m.TraceSpan();

  base::WaitGroup polls;
  polls.Add(servers);
  for (int idx = 0; idx < servers; ++idx)
    pollers().Go([&, idx] {
      observeOne(*this, ctx, c, span, key, idx, token, replicatedCh, persistedCh, subOp, timeout, user);
      polls.Done();
    });
  // Every way out stops the polls and waits for each of them.
  auto stopPolls = [&] {
    subOp.Close();
    polls.Wait();
  };

  unsigned replicatedCount = 0, persistedCount = 0;
  while (replicatedCount < replicateTo || persistedCount < persistTo) {
    const base::Duration left =
        std::max(std::chrono::duration_cast<base::Duration>(deadline - clock::now()), base::Duration::zero());
    std::shared_ptr<quillon::poolTimer> timer = quillon::AcquireTimer(left);
    auto fired = base::Select(base::Context::Background(), base::RecvCase(cancelCh), base::RecvCase(timer->C()),
                              base::RecvCase(persistedCh), base::RecvCase(replicatedCh));
    const std::size_t which = fired.has_value() ? fired->index() : 1;
    quillon::ReleaseTimer(std::move(timer), which == 1);
    switch (which) {
      case 0:
        stopPolls();
        return maybeEnhanceCoreErr(ErrRequestCanceled);
      case 1:
        stopPolls();
        return maybeEnhanceCoreErr(ErrAmbiguousTimeout);
      case 2:
        ++persistedCount;
        break;
      default:
        ++replicatedCount;
        break;
    }
  }
  stopPolls();
  return {};
}

}  // namespace plover
