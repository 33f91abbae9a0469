/*
 * Runs a range or sampling scan over many vBuckets at once and feeds the items into one bounded
 * queue that the caller's ScanResult reads. New checks the options; Scan then starts
 * maxConcurrency_ runners on a shared executor, each taking vBuckets from the load balancer and
 * creating, continuing and, if need be, cancelling a server stream. A runner that meets a full
 * queue parks its partition and gives its thread back until the reader makes room or the scan is
 * cancelled. The last runner to finish closes the queue, which tells the reader that the scan is
 * over. The result owns the manager and waits for the runners before letting it go.
 */
#include "plover/rangescanopmanager.h"

#include <limits>
#include <random>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/time.h"
#include "base/timer.h"
#include "plover/async_op.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using Bytes = quillon::memd::Bytes;

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string hexOf(std::string_view bytes) {
  std::string out;
  // The cast keeps a byte such as 0xab from printing as a negative number where char is signed,
  // and the width keeps leading zeros: the bytes 01 ab give "01ab".
  for (char ch : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(ch));
  return out;
}

std::string scanID(const quillon::RangeScanCreateResult& stream) { return "0x" + hexOf(stream.ScanUUID().view()); }

uint64_t randomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

// Range scan cancelled by the server: the request-canceled error, kept inside the operation's
// record when there is one.
base::Error requestCanceledFrom(const base::Error& err) {
  const auto* rec = base::As<KeyValueError>(err);
  if (!rec) return ErrRequestCanceled;
  // Changes a copy, so the caller's error keeps its cause. base::Is then finds the
  // request-canceled error, while the record's other fields stay as they were.
  KeyValueError copy = *rec;
  copy.InnerError = ErrRequestCanceled;
  return MakeError(std::move(copy));
}

}  // namespace

// ---- rangeScanLoadBalancer

std::vector<uint16_t> rangeScanLoadBalancer::shuffled(std::vector<uint16_t> vbs, int64_t seed) {
  // A Fisher-Yates shuffle: position i - 1 swaps with one of 0 to i - 1, and lists of no or one
  // entry stay as they are. The generator starts anew on each call, so a seed gives the same order
  // each time.
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  for (size_t i = vbs.size(); i > 1; --i) {
    const size_t j = static_cast<size_t>(gen() % i);
    std::swap(vbs[i - 1], vbs[j]);
  }
  return vbs;
}

rangeScanLoadBalancer::rangeScanLoadBalancer(const std::map<int, std::vector<uint16_t>>& serverToVbucketMap,
                                             int64_t seed) {
  // The map is walked in ascending order, so servers_ is sorted, and selectVbucket relies on that
  // to give ties to the lowest index.
  for (const auto& [server, vbs] : serverToVbucketMap) {
    servers_.push_back(server);
    // The capacity is the whole list, so the sends below cannot find the channel full, and a
    // vBucket put back later finds the place it left.
    auto ch = base::Channel<uint16_t>::New(vbs.size());
    for (uint16_t vb : shuffled(vbs, seed)) (void)ch.TrySend(vb);
    vbucketChannels_.emplace(server, ch);
    activeScansPerNode_.emplace(server, std::make_unique<std::atomic<uint32_t>>(0));
  }
}

std::optional<rangeScanVbucket> rangeScanLoadBalancer::selectVbucket() {
  // Choosing a server, taking its vBucket and raising its count must be one step. Otherwise two
  // runners could read the same counts and both go to the same server.
  std::lock_guard lk(selectLock_);
  std::optional<int> winner;
  uint32_t least = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < servers_.size(); ++i) {
    const int server = servers_[i];
    if (vbucketChannels_.at(server).Len() == 0) continue;
    const uint32_t active = activeScans(server);
    // The strict comparison keeps the earlier server on a tie: counts of 1 and 1 pick the first,
    // counts of 2 and 1 the second.
    if (!winner || active < least) {
      least = active;
      winner = server;
    }
  }
  if (!winner) return std::nullopt;
  base::Result<std::optional<uint16_t>> vb = vbucketChannels_.at(*winner).TryReceive();
  if (!vb || !*vb) return std::nullopt;
  rangeScanVbucket chosen{**vb, *winner};
  scanStarting(chosen);
  return chosen;
}

void rangeScanLoadBalancer::scanStarting(const rangeScanVbucket& vb) {
  activeScansPerNode_.at(vb.server)->fetch_add(1, std::memory_order_acq_rel);
}

// Call once for each selection. The count is unsigned, so a second call could wrap it round and
// make the server look like the busiest of all.
void rangeScanLoadBalancer::scanEnded(const rangeScanVbucket& vb) {
  activeScansPerNode_.at(vb.server)->fetch_sub(1, std::memory_order_acq_rel);
}

// The vBucket goes to the back of its server's queue, behind those not tried yet.
void rangeScanLoadBalancer::putBack(const rangeScanVbucket& vb) { (void)vbucketChannels_.at(vb.server).TrySend(vb.id); }

void rangeScanLoadBalancer::close() {
  for (auto& [server, ch] : vbucketChannels_) ch.Close();
}

uint32_t rangeScanLoadBalancer::activeScans(int server) const {
  auto it = activeScansPerNode_.find(server);
  return it == activeScansPerNode_.end() ? 0 : it->second->load(std::memory_order_acquire);
}

// ---- rangeScanOpManager: building

base::Result<std::shared_ptr<rangeScanOpManager>> rangeScanOpManager::New(
    const Collection& c, const ScanType* scanType, std::shared_ptr<kvProviderCoreProvider> agent,
    std::shared_ptr<tracerWrapper> tracer, const SpanRef& parentSpan, const MutationState* consistentWith,
    bool keysOnly, const randomSource& random) {
  std::shared_ptr<rangeScanOpManager> m(new rangeScanOpManager());
  m->span_ = tracer->createSpan(parentSpan, "range_scan", "kv_scan");
  m->span_->SetAttribute("db.name", c.bucketName());
  m->span_->SetAttribute("db.orvelle.collection", c.collectionName);
  m->span_->SetAttribute("db.orvelle.scope", c.scopeName);
  m->span_->SetAttribute("db.operation", std::string("range_scan"));
  m->span_->SetAttribute("without_content", boolText(keysOnly));
  // No runner will exist to end the span after a failed preparation, so it is ended here.
  auto fail = [&](std::string message) -> base::Result<std::shared_ptr<rangeScanOpManager>> {
    m->span_->End();
    return std::unexpected(makeInvalidArgumentsError(std::move(message)));
  };

  if (const auto* r = dynamic_cast<const RangeScan*>(scanType)) {
    const ScanTerm from = r->From.value_or(ScanTerm{std::string(1, '\0'), false});
    const ScanTerm to = r->To.value_or(ScanTerm{std::string(rangeScanHighestKey), false});
    m->span_->SetAttribute("scan_type", std::string("range"));
    m->span_->SetAttribute("from_term", from.Term);
    m->span_->SetAttribute("to_term", to.Term);
    // One field of each pair is filled. An exclusive "a" sets ExclusiveStart and leaves Start
    // empty, and an empty field stands for no bound of that kind.
    quillon::RangeScanCreateRangeScanConfig cfg;
    (from.Exclusive ? cfg.ExclusiveStart : cfg.Start) = Bytes::Copy(from.Term);
    (to.Exclusive ? cfg.ExclusiveEnd : cfg.End) = Bytes::Copy(to.Term);
    m->rangeOptions_ = std::move(cfg);
  } else if (const auto* s = dynamic_cast<const SamplingScan*>(scanType)) {
    const uint64_t seed = s->Seed != 0 ? s->Seed : (random ? random() : randomSeed());
    m->span_->SetAttribute("scan_type", std::string("sampling"));
    m->span_->SetAttribute("limit", std::to_string(s->Limit));
    m->span_->SetAttribute("seed", std::to_string(seed));
    // A limit of 0 has to be refused, because ScanResult takes 0 to mean no limit.
    if (s->Limit == 0) return fail("sampling scan limit must be greater than 0");
    m->samplingOptions_ = quillon::RangeScanCreateRandomSamplingConfig{seed, s->Limit};
  } else {
    // Kept and not returned: CheckReadyForOp reports it ahead of its own checks.
    m->err_ = makeInvalidArgumentsError("only RangeScan and SamplingScan are supported for ScanType");
  }

  if (consistentWith) {
    for (const MutationToken& t : consistentWith->Tokens()) {
      // Tokens of one partition merge into its highest sequence number, so 5, 9 and 2 with the
      // same uuid become 9. A second uuid for the partition is an error.
      auto [it, fresh] = m->vBucketToSnapshotOpts_.try_emplace(
          t.PartitionID, quillon::RangeScanCreateSnapshotRequirements{t.PartitionUUID, t.SequenceNumber, false});
      if (fresh) continue;
      if (it->second.VbUUID != t.PartitionUUID)
        return fail("mutation state contained two token with same partition id but different partition uuids");
      it->second.SeqNo = std::max(it->second.SeqNo, t.SequenceNumber);
    }
  }

  // Nothing is sent on this channel; closing it wakes whatever waits on it.
  m->cancelCh_ = base::Channel<std::monostate>::New(0);
  m->agent_ = std::move(agent);
  m->tracer_ = std::move(tracer);
  m->bucketName_ = c.bucketName();
  m->scopeName_ = c.scopeName;
  m->collectionName_ = c.collectionName;
  m->defaultTimeout_ = c.timeoutsConfig.KVScanTimeout;
  m->defaultTranscoder_ = c.transcoder;
  m->transcoder_ = c.transcoder;
  m->keysOnly_ = keysOnly;
  return m;
}

rangeScanOpManager::~rangeScanOpManager() {
  // Without started runners finished_ would never reach maxConcurrency_, and the wait would not
  // end.
  if (!started_) return;
  Cancel({});
  joinRunners();
}

base::Error rangeScanOpManager::CheckReadyForOp() const {
  if (err_) return err_;
  if (Timeout() == base::Duration::zero()) return base::Error::New("range scan op manager had no timeout specified");
  if (numVbuckets_ == 0) return base::Error::New("range scan op manager had no number of partitions specified");
  return {};
}

// ---- Running

namespace {

// Every scan's runners, so that open scans cost a bounded number of threads. Never destroyed: a
// scan still open at exit must not hold the exit up.
base::Executor& scanExecutor() {
  static base::Executor* const pool = new base::Executor(kRangeScanWorkers);
  return *pool;
}

}  // namespace

// One vBucket's scan between steps: where its stream stands and the items not yet queued.
struct rangeScanOpManager::partition {
  rangeScanVbucket vb;
  base::Context runCtx;  // the runner's, for its later vBuckets
  // Set once per selection of the vBucket. Parking and new streams after a lost one do not extend
  // it.
  clock::time_point deadline{};
  std::shared_ptr<RequestSpan> span;  // ended with the partition
  base::Context createCtx;
  // The last key received, which may still be in pending and not yet with the reader.
  std::optional<std::string> lastSeen;
  std::shared_ptr<const quillon::RangeScanCreateResult> stream;  // none: a new one is created
  std::deque<std::shared_ptr<ScanResultItem>> pending;
  bool complete = false;   // the last continue reported completion
  bool takeTurn = false;   // a batch was delivered: the next continue queues behind other steps
};

base::Result<std::shared_ptr<ScanResult>> rangeScanOpManager::Scan(std::shared_ptr<rangeScanOpManager> m,
                                                                  const base::Context& ctx) {
  // The steps and callbacks hold this raw pointer. The manager outlives them because the result
  // owns it and waits for the runners before releasing it.
  rangeScanOpManager* raw = m.get();
  const uint64_t limit = raw->samplingOptions_ ? raw->samplingOptions_->Samples : 0;
  raw->resultChan_ = base::Channel<std::shared_ptr<ScanResultItem>>::New(rangeScanDefaultResultBufferSize);
  auto result = std::make_shared<ScanResult>(
      raw->resultChan_, [raw](const base::Error& err) { raw->Cancel(err); }, limit);
  raw->result_ = result.get();

  const int64_t seed = raw->samplingOptions_ && raw->samplingOptions_->Seed != 0
                           ? static_cast<int64_t>(raw->samplingOptions_->Seed)
                           : base::Time::Now().UnixNano();
  raw->balancer_ = std::make_unique<rangeScanLoadBalancer>(raw->serverToVbucketMap_, seed);
  // These must be set before the first runner starts, since it may finish at once. running_ drops
  // with each "busy" answer, alive_ when a runner stops taking vBuckets.
  raw->running_.store(raw->maxConcurrency_);
  raw->alive_ = raw->maxConcurrency_;
  raw->started_ = true;
  for (uint16_t i = 0; i < raw->maxConcurrency_; ++i) raw->go([raw, ctx] { raw->runScanner(ctx); });
  result->setOwner(
      std::move(m),
      [raw] {
        raw->Cancel({});
        raw->joinRunners();
      },
      [raw] { raw->roomFreed(); });

  // Waiting for the first item lets a scan that fails early return its error from here and not
  // through Err. A queue that closes empty is a scan without results, and its result is returned.
  auto fired = base::Select(base::Context::Background(), base::RecvCase(raw->resultChan_),
                            base::RecvCase(raw->cancelCh_));
  if (fired && fired->index() == 0) {
    if (auto& item = std::get<0>(*fired)) {
      result->setPeeked(std::move(*item));
      // Taking the peeked item freed a place, so a partition parked on the full queue can go on
      // before the caller reads anything.
      raw->resumeParked();
    }
    return result;
  }
  base::Error err = result->Err();
  if (!err) return result;
  return std::unexpected(std::move(err));
}

void rangeScanOpManager::Cancel(const base::Error& err) {
  // Only the first call has an effect, so the first reason stands: an error that follows a
  // sampling scan's quiet stop at its limit does not reach Err.
  uint32_t expected = 0;
  if (!cancelled_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  // The error is recorded before the channel closes, because Scan reads Err as soon as the close
  // wakes it. With an empty error the result is not touched, which matters while it is being
  // destroyed.
  if (err && result_) result_->setErr(err);
  cancelCh_.Close();
  // After the flag: a partition that parks later sees it under the park lock and stays.
  resumeParked();
}

void rangeScanOpManager::go(std::function<void()> fn) {
  {
    std::lock_guard lk(stepsLock_);
    // Counted before the step is submitted, so joinRunners cannot see 0 while one is still on its
    // way to the executor.
    ++steps_;
  }
  scanExecutor().Go([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it holds goes before joinRunners may return
    std::lock_guard lk(stepsLock_);
    // Notified with the lock held: the waiter cannot return and destroy the manager until this
    // step has let go of it.
    if (--steps_ == 0) stepsDone_.notify_all();
  });
}

void rangeScanOpManager::resumeParked() {
  std::vector<std::shared_ptr<partition>> parked;
  {
    std::lock_guard lk(parkLock_);
    parked.swap(parked_);
  }
  for (auto& p : parked) go([this, p = std::move(p)] { resumePartition(p); });
}

// Next calls this after each item it takes from the queue. With a capacity of 8, 5 items left do
// nothing and 4 or fewer resume what is parked.
void rangeScanOpManager::roomFreed() {
  // Only once the reader has drained half the queue: resuming at every item read would cost a slow
  // reader a step per item for each parked partition. A partition parks only on a full queue, so
  // the reader passes this mark again before it can run dry.
  if (resultChan_.Len() > resultChan_.Cap() / 2) return;
  resumeParked();
}

void rangeScanOpManager::joinRunners() {
  // The last runner finishes inside a step, so steps_ reaches 0 only after it.
  std::unique_lock lk(stepsLock_);
  // Both conditions are needed, since a parked partition has no step while its runner is
  // unfinished. Calling this from within a step would wait for that step itself.
  stepsDone_.wait(lk, [&] { return steps_ == 0 && finished_.load(std::memory_order_acquire) == maxConcurrency_; });
}

void rangeScanOpManager::runnerFinished() {
  // fetch_add returns the old value, so of three runners the third sees 2 + 1 and does the closing
  // work. The span ends before the queue closes, so a reader that has seen the end finds it ended.
  if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 != maxConcurrency_) return;
  span_->End();
  balancer_->close();
  resultChan_.Close();
}

void rangeScanOpManager::leave() {
  {
    std::lock_guard lk(runnersLock_);
    --alive_;
  }
  runnerFinished();
}

void rangeScanOpManager::runScanner(const base::Context& ctx) {
  while (true) {
    std::optional<rangeScanVbucket> vb = balancer_->selectVbucket();
    if (!vb) {
      // Once more under the lock a put-back after "busy" takes, so no vBucket is left behind.
      std::unique_lock lk(runnersLock_);
      vb = balancer_->selectVbucket();
      if (!vb) {
        --alive_;
        lk.unlock();
        runnerFinished();
        return;
      }
    }
    if (isCancelled()) return leave();

    // Each selection gets a full timeout of its own, also when the vBucket was put back and is
    // tried again.
    const clock::time_point deadline = base::Timer::Due(Timeout());
    auto [failPoint, rawErr] = scanPartition(ctx, deadline, *vb);
    // The partition now belongs to a parked list or another step, which carries this runner on
    // through resumePartition, so the runner is not counted as finished.
    if (failPoint == scanPartitionMovedOn) return;
    if (!partitionEnded(*vb, failPoint, rawErr)) return;
  }
}

// Returns true if the runner should take another vBucket. On false the runner has already been
// counted out, and the caller must simply return.
bool rangeScanOpManager::partitionEnded(const rangeScanVbucket& vb, int failPoint, const base::Error& rawErr) {
  const bool sampling = samplingOptions_.has_value();
  balancer_->scanEnded(vb);
  if (!rawErr) return true;
  const base::Error err = maybeEnhanceCoreErr(rawErr);

  if (failPoint == scanFailPointCreate) {
    // At create this means a vBucket without documents. The same error from a continue fails a
    // range scan.
    if (base::Is(err, ErrDocumentNotFound)) {
      logDebugf("Ignoring vbid {} as no documents exist for that vbucket", vb.id);
      return true;
    }
    if (base::Is(err, quillon::ErrTemporaryFailure)) {
      balancer_->putBack(vb);
      return true;
    }
    if (base::Is(err, quillon::ErrBusy)) {
      std::unique_lock lk(runnersLock_);
      balancer_->putBack(vb);
      const int32_t remaining = running_.fetch_sub(1, std::memory_order_acq_rel) - 1;
      // With two runners the first "busy" leaves 1 running and ends this runner; a second leaves
      // 0, and that runner stays. alive_ matters as well: if the others have already left, no one
      // else would take the vBucket just put back. The lock keeps the last of them from leaving
      // between the put-back and this check.
      if (remaining > 0 && alive_ > 1) {
        --alive_;
        lk.unlock();
        logDebugf("Shutting down scan runner, remaining {}", remaining);
        runnerFinished();
        return false;
      }
      return true;
    }
    if (sampling) return true;
    // Cancel comes before leave, because leave may close the queue, and a reader that sees the end
    // then asks Err for the reason.
    Cancel(err);
    leave();
    return false;
  }

  if (base::Is(err, ErrDocumentNotFound) || base::Is(err, quillon::ErrAuthenticationFailure) ||
      base::Is(err, quillon::ErrCollectionNotFound)) {
    if (sampling) return true;
    Cancel(err);
    leave();
    return false;
  }
  if (base::Is(err, quillon::ErrRangeScanCancelled)) {
    if (sampling) return true;
    Cancel(requestCanceledFrom(err));
    leave();
    return false;
  }
  // Any other failure of a continue ends a sampling scan too. A temporary failure is retried at
  // create but not here.
  Cancel(err);
  leave();
  return false;
}

std::pair<int, base::Error> rangeScanOpManager::scanPartition(const base::Context& ctx, clock::time_point deadline,
                                                              const rangeScanVbucket& vb) {
  auto p = std::make_shared<partition>();
  p->vb = vb;
  p->runCtx = ctx;
  p->deadline = deadline;
  p->span = tracer_->createSpan(span_, "range_scan_partition", "");
  p->span->SetAttribute("partition_id", static_cast<int64_t>(vb.id));
  p->createCtx = ctx;
  return runPartition(p);
}

// Takes the runner's place on whichever worker got the step: it finishes the partition and then
// goes on to further vBuckets.
void rangeScanOpManager::resumePartition(const std::shared_ptr<partition>& p) {
  auto [failPoint, rawErr] = runPartition(p);
  if (failPoint == scanPartitionMovedOn) return;
  if (partitionEnded(p->vb, failPoint, rawErr)) runScanner(p->runCtx);
}

std::pair<int, base::Error> rangeScanOpManager::runPartition(const std::shared_ptr<partition>& p) {
  std::pair<int, base::Error> out = stepPartition(p);
  // Once moved on, the partition may already be running on another thread, so nothing of it may be
  // touched here.
  if (out.first != scanPartitionMovedOn) p->span->End();
  return out;
}

rangeScanOpManager::delivery rangeScanOpManager::deliver(const std::shared_ptr<partition>& p) {
  while (!p->pending.empty()) {
    if (isCancelled()) return delivery::cancelled;
    // An item leaves pending after the queue has taken it, so a parked partition resumes with the
    // very item that did not fit.
    if (!resultChan_.TrySend(p->pending.front())) {
      p->pending.pop_front();
      continue;
    }
    // Full: park, unless the reader made room or the scan ended since. Both are checked under the
    // lock that resumeParked takes after them, so the partition is never left parked unseen.
    std::lock_guard lk(parkLock_);
    if (isCancelled()) return delivery::cancelled;
    if (!resultChan_.TrySend(p->pending.front())) {
      p->pending.pop_front();
      continue;
    }
    parked_.push_back(p);
    return delivery::parked;
  }
  return delivery::done;
}

std::pair<int, base::Error> rangeScanOpManager::stepPartition(const std::shared_ptr<partition>& p) {
  while (true) {
    switch (deliver(p)) {
      case delivery::done:
        break;
      case delivery::parked:
        return {scanPartitionMovedOn, {}};
      case delivery::cancelled:
        // There is always a stream here: delivery reports a cancel just when items are pending,
        // and those came from one. A stream that has completed needs no cancel.
        if (!p->complete) cancelStream(p->span, p->deadline, *p->stream);
        return {0, {}};
    }
    if (p->complete) return {0, {}};
    // One batch per step: going back to the executor's queue lets more open scans than workers all
    // make progress. The flag is cleared first, because the new step may start before go returns.
    if (p->takeTurn) {
      p->takeTurn = false;
      go([this, p] { resumePartition(p); });
      return {scanPartitionMovedOn, {}};
    }

    if (!p->stream) {
      // A copy, since the runners share rangeOptions_ and the new start applies to this vBucket
      // alone.
      std::optional<quillon::RangeScanCreateRangeScanConfig> rangeOpts = rangeOptions_;
      if (rangeOpts && p->lastSeen) {
        // The new stream includes the last key seen, so that key is delivered twice: "b", "c" and
        // then "c", "d". An exclusive start from the caller has to go, or the request would have
        // two starts.
        rangeOpts->Start = Bytes::Copy(*p->lastSeen);
        rangeOpts->ExclusiveStart = {};
      }
      auto stream = createStream(p->createCtx, p->span, p->deadline, p->vb.id, rangeOpts);
      if (!stream) return {scanFailPointCreate, stream.error()};
      // Later creates for this partition no longer follow the caller's context; the deadline and
      // the scan's cancel channel still apply to them.
      p->createCtx = base::Context::Background();
      p->stream = std::move(*stream);
    }

    continued batch = continueStream(p->span, *p->stream);
    if (batch.err) {
      if (!base::Is(batch.err, quillon::ErrNotMyVBucket) && !base::Is(batch.err, base::ErrEOF))
        return {scanFailPointContinue, batch.err};
      logInfof("Received NotMyVbucket or EOF, will retry");
      if (isCancelled()) {
        cancelStream(p->span, p->deadline, *p->stream);
        return {0, {}};
      }
      // Items that the failed continue brought are dropped, and lastSeen has not moved past them,
      // so the new stream starts early enough to bring them again.
      p->stream = nullptr;  // a new stream, from the last key seen
      continue;
    }
    for (const quillon::RangeScanItem& it : batch.items) {
      auto item = std::make_shared<ScanResultItem>();
      item->cas = it.Cas;
      item->transcoder = transcoder_;
      item->id = it.Key.str();
      item->flags = it.Flags;
      item->contents = it.Value.str();
      if (it.Expiry != 0) item->expiryTime = base::Time::Unix(it.Expiry, 0);
      item->keysOnly = keysOnly_;
      p->pending.push_back(std::move(item));
    }
    if (!batch.items.empty()) p->lastSeen = batch.items.back().Key.str();
    p->complete = batch.complete;
    p->takeTurn = true;
  }
}

base::Result<std::shared_ptr<const quillon::RangeScanCreateResult>> rangeScanOpManager::createStream(
    const base::Context& ctx, const std::shared_ptr<RequestSpan>& parent, clock::time_point deadline, uint16_t vbID,
    const std::optional<quillon::RangeScanCreateRangeScanConfig>& rangeOpts) {
  std::shared_ptr<RequestSpan> span = tracer_->createSpan(parent, "range_scan_create", "");
  scopedSpan end(span);
  span->SetAttribute("without_content", boolText(keysOnly_));
  if (samplingOptions_) {
    span->SetAttribute("scan_type", std::string("sampling"));
    span->SetAttribute("limit", std::to_string(samplingOptions_->Samples));
    span->SetAttribute("seed", std::to_string(samplingOptions_->Seed));
  } else if (rangeOpts) {
    span->SetAttribute("scan_type", std::string("range"));
    span->SetAttribute("from_term", rangeOpts->Start.str());
    span->SetAttribute("to_term", rangeOpts->End.str());
    span->SetAttribute("from_exclusive", boolText(!rangeOpts->ExclusiveStart.empty()));
    span->SetAttribute("to_exclusive", boolText(!rangeOpts->ExclusiveEnd.empty()));
  }

  quillon::RangeScanCreateOptions o;
  o.Deadline = deadline;
  o.CollectionID = cid_;
  o.KeysOnly = keysOnly_;
  o.Range = rangeOpts;
  o.Sampling = samplingOptions_;
  if (auto it = vBucketToSnapshotOpts_.find(vbID); it != vBucketToSnapshotOpts_.end()) o.Snapshot = it->second;
  o.User = impersonate_;
  o.TraceContext = span->Context();

  asyncOpManager op(ctx);
  op.SetCancelCh(cancelCh_);
  std::shared_ptr<const quillon::RangeScanCreateResult> created;
  base::Error err;
  quillon::OpResult sent = agent_->RangeScanCreate(
      vbID, std::move(o), [&](std::shared_ptr<const quillon::RangeScanCreateResult> r, const base::Error& e) {
        // An answer with neither error nor result becomes an error, so a stream returned from here
        // is not null and the caller can use it unchecked.
        if (e || !r) {
          err = e ? e : base::Error::New("the core client answered without a result");
          op.Reject();
          return;
        }
        created = std::move(r);
        op.Resolve();
      });
  if (base::Error waited = op.Wait(sent)) return std::unexpected(waited);
  if (err) return std::unexpected(err);
  return created;
}

rangeScanOpManager::continued rangeScanOpManager::continueStream(const std::shared_ptr<RequestSpan>& parent,
                                                                 const quillon::RangeScanCreateResult& stream) {
  std::shared_ptr<RequestSpan> span = tracer_->createSpan(parent, "range_scan_continue", "");
  scopedSpan end(span);
  span->SetAttribute("item_limit", itemLimit_);
  span->SetAttribute("byte_limit", byteLimit_);
  span->SetAttribute("time_limit", static_cast<int64_t>(0));
  span->SetAttribute("range_scan_id", scanID(stream));

  quillon::RangeScanContinueOptions o;
  o.MaxCount = itemLimit_;
  o.MaxBytes = byteLimit_;
  o.User = impersonate_;
  o.TraceContext = span->Context();

  // The cancel channel is what can cut this wait short; neither the caller's context nor the
  // partition's deadline is passed on.
  asyncOpManager op;
  op.SetCancelCh(cancelCh_);
  continued out;
  quillon::OpResult sent = stream.RangeScanContinue(
      std::move(o),
      [&](std::vector<quillon::RangeScanItem> items) {
        // A continue brings at most the items it asked for; what goes past them ends the continue.
        if (out.err) return;
        // The items may come in several calls, and the subtraction cannot go below 0 because this
        // check holds after each one. With a limit of 2, one item followed by two is refused, as 2
        // > 2 - 1. A limit of 0 turns the check off.
        if (itemLimit_ != 0 && items.size() > itemLimit_ - out.items.size()) {
          out.err = quillon::wrapError(quillon::errProtocol,
                                       fmt::format("range scan continue of more than the {} items asked for", itemLimit_));
          return;
        }
        for (quillon::RangeScanItem& it : items) out.items.push_back(std::move(it));
      },
      [&](const quillon::RangeScanContinueResult* r, const base::Error& e) {
        if (e || out.err) {
          if (!out.err) out.err = e;
          op.Reject();
          return;
        }
        out.complete = r && r->Complete;
        op.Resolve();
      });
  if (base::Error waited = op.Wait(sent)) out.err = waited;
  return out;
}

void rangeScanOpManager::cancelStream(const std::shared_ptr<RequestSpan>& parent, clock::time_point deadline,
                                      const quillon::RangeScanCreateResult& stream) {
  std::shared_ptr<RequestSpan> span = tracer_->createSpan(parent, "range_scan_cancel", "");
  scopedSpan end(span);
  span->SetAttribute("range_scan_id", scanID(stream));
  quillon::RangeScanCancelOptions o;
  o.Deadline = deadline;
  o.User = impersonate_;
  o.TraceContext = span->Context();
  // No cancel channel here: it is already closed when a stream gets cancelled and would end the
  // wait at once. A failure is just logged, as the scan is over anyway.
  asyncOpManager op;
  base::Error err;
  quillon::OpResult sent = stream.RangeScanCancel(std::move(o), [&](const quillon::RangeScanCancelResult*,
                                                                    const base::Error& e) {
    err = e;
    if (e)
      op.Reject();
    else
      op.Resolve();
  });
  if (base::Error waited = op.Wait(sent)) err = waited;
  if (err) logDebugf("Failed to cancel scan {}: {}", scanID(stream), err.Message());
}

// ---- ScanResult

ScanResult::ScanResult(base::Channel<std::shared_ptr<ScanResultItem>> resultChan, cancelFunc cancel, uint64_t limit)
    : resultChan_(std::move(resultChan)), cancelFn_(std::move(cancel)), limit_(limit) {}

ScanResult::~ScanResult() {
  // Runs before the members go, so the queue and the manager still exist while the runners finish.
  if (waitRunners_) waitRunners_();
}

void ScanResult::setOwner(std::shared_ptr<void> owner, std::function<void()> waitRunners,
                          std::function<void()> roomFreed) {
  owner_ = std::move(owner);
  waitRunners_ = std::move(waitRunners);
  roomFreed_ = std::move(roomFreed);
}

void ScanResult::setPeeked(std::shared_ptr<ScanResultItem> item) { peeked_.store(std::move(item)); }

std::shared_ptr<ScanResultItem> ScanResult::Next() {
  std::shared_ptr<ScanResultItem> expected = peeked_.load();
  // The exchange hands the peeked item to one caller even if several call Next together. It needs
  // no limit check, because a sampling limit is at least 1.
  if (expected && peeked_.compare_exchange(expected, nullptr)) {
    numItems_.fetch_add(1, std::memory_order_acq_rel);
    return expected;
  }
  base::Result<std::optional<std::shared_ptr<ScanResultItem>>> got = resultChan_.Receive(base::Context::Background());
  if (!got || !*got) return nullptr;
  if (roomFreed_) roomFreed_();
  // The count includes the peeked item. With a limit of 3 the fourth item is dropped and the scan
  // cancelled with an empty error, so Err stays empty.
  const uint64_t n = numItems_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (limit_ == 0 || limit_ >= n) return std::move(**got);
  cancelFn_({});
  return nullptr;
}

base::Error ScanResult::Err() const {
  std::lock_guard lk(errLock_);
  return err_;
}

void ScanResult::setErr(const base::Error& err) {
  std::lock_guard lk(errLock_);
  err_ = err;
}

base::Error ScanResult::Close() {
  {
    // The lock must be released before cancelFn_ runs, because Cancel records the error through
    // setErr, which takes it again. An error recorded earlier is returned and nothing is
    // cancelled.
    std::lock_guard lk(errLock_);
    if (err_) return err_;
  }
  cancelFn_(ErrRequestCanceled);
  return {};
}

base::Error ScanResultItem::Content(const ValueTarget& target) const {
  // Checked before decoding, so the caller gets this explanation and not a decoding error for
  // contents that were never asked for.
  if (keysOnly) return makeInvalidArgumentsError("scan was called with IDsOnly set to true, content can never be set");
  return transcoder->Decode(contents, flags, target);
}

}  // namespace plover
