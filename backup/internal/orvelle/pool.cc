/*
 * Sends documents to a data service through a pool of workers. Each worker has its own ingestion
 * stream and two tasks: the dispatcher turns a document into an operation and sends it through the
 * agent, and the handler waits for those operations in the order they were sent, then updates the
 * bucket's stats and reports errors. Write records pass from the dispatcher over the operation
 * stream to the handler and come back through a free list, while a linked list of sent writes lets
 * a cancel reach them. A third task warns when a worker stops making progress. Stop lets the
 * queued work finish, whereas Close cancels what is left and then closes the agents. The allocator
 * at the end gives each vBucket a worker id of its own for as long as it needs one.
 */
#include "backup/internal/orvelle/pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "backup/internal/orvelle/quillon_agent.h"
#include "backup/internal/value/vbucket.h"
#include "base/duration.h"
#include "base/io.h"
#include "plumelog/plumelog.h"
#include "quillon/core/errors.h"
#include "toolshed/environment/variable/variable.h"

namespace backup::orvelle {
namespace {

namespace env = toolshed::environment::variable;
using namespace std::chrono_literals;

// Used for each worker's stream when the environment sets no size, so memory grows with the number
// of workers.
constexpr int64_t kDefaultIngestionStreamSize = 4096;
constexpr int64_t kDefaultOperationStreamSize = 1024;
constexpr base::Duration kDefaultOperationTimeout = 300s;
constexpr uint64_t kDefaultOperationMaxRetries = 5;
constexpr base::Duration kDefaultMonitorFrequency = 60s;
// Step of the wait after an overloaded send: attempt 0 retries at once, attempt 1 waits 50ms,
// attempt 3 waits 150ms, and from attempt 5 on each wait is 250ms.
constexpr base::Duration kOverloadPause = 50ms;
constexpr int kOverloadMaxPauses = 5;
constexpr int kSkipConflictResolutionBit = 0x08;  // of the with-metadata options; set in -1 too

// A queue size: used when at least 0, else the default.
std::size_t streamSize(const char* name, int64_t fallback, std::string_view line) {
  // Unset and negative values take the default without a log line; 0 counts as a chosen size. So
  // -1 gives the fallback and 0 gives 0.
  std::optional<int64_t> v = env::GetInt(name);
  if (!v || *v < 0) return static_cast<std::size_t>(fallback);
  plumelog::Log("{}{}", line, *v);
  return static_cast<std::size_t>(*v);
}

// Keys are user data, so log lines carry them tagged rather than bare.
std::string userData(const value::Document& doc) { return plumelog::Tag(plumelog::UserData, doc.key); }

}  // namespace

// Typed, so that a caller can recognise a permission failure by its type and read which API was
// refused, instead of matching the message.
base::Error NewAccessViolationError(std::string_view api) {
  return base::Error::Typed(AccessViolationError{std::string(api)},
                            fmt::format("Invalid permissions for `{}` API in the data service", api));
}

// A write and the document it reads, which must live as long as the write may; reused from write
// to write, so the document stays until the record's next write (within the memory bound).
struct MemcachedWorker::inFlight {
  // Declared before room, so it is destroyed after the operation that reads it.
  std::shared_ptr<const value::Document> doc;
  // Holds the operation in place: dispatch emplaces it and releaseItem resets it, so a reused
  // record needs no new room.
  OperationRoom room;
  // Links the record into the list of sent writes without a separate list node.
  inFlight* nextSent = nullptr;  // guarded by sentMu_
  // The last-write check's, the dispatcher's: the write's key and where the record is indexed.
  uint16_t vbID = 0;
  // Set by awaitEarlierWrite and reused by rememberWrite, so a key is hashed once per write.
  std::size_t keyHash = 0;
  std::size_t keyAt = SIZE_MAX;  // not indexed
};

// Every vBucket starts with its failed flag false. Last-write mode follows the option bit: options
// of 0x08 or -1 turn it on, 0 leaves it off.
MemcachedWorker::MemcachedWorker(const MemcachedWorkerOptions& opts, std::unique_ptr<MemcachedAgent> agent,
                                 OperationOptions operationOptions)
    : bucket_(opts.Pool.Bucket),
      metaOptions_(opts.Pool.MetaOptions),
      agent_(std::move(agent)),
      errorStream_(opts.ErrorStream),
      fail_(opts.Fail),
      ingestionStream_(opts.IngestionStream),
      monitorTicks_(opts.Pool.MonitorTicks),
      operationOptions_(std::move(operationOptions)),
      failedVBs_(std::make_unique<std::atomic<bool>[]>(value::MaxVBuckets)),
      lastWriteWins_((opts.Pool.MetaOptions & kSkipConflictResolutionBit) != 0) {}

// Joins the tasks before any member goes away, since they run on this object. A worker that was
// only stopped comes through here too; its tasks have ended, so the waits return at once.
MemcachedWorker::~MemcachedWorker() {
  if (started_ && !finished_) {
    Cancel();
    finishTasks();
  }
}

base::Result<std::unique_ptr<MemcachedWorker>> NewMemcachedWorker(const MemcachedWorkerOptions& opts) {
  base::Duration timeout = kDefaultOperationTimeout;
  if (std::optional<base::Duration> v = env::GetDuration(kEnvOperationTimeout)) {
    timeout = *v;
    plumelog::Log("(Pool) Set operation timeout to: {}", base::FormatDuration(timeout));
  }
  uint64_t retries = kDefaultOperationMaxRetries;
  if (std::optional<uint64_t> v = env::GetUint64(kEnvOperationMaxRetries)) {
    retries = *v;
    plumelog::Log("(Pool) Set max operation retries to: {}", retries);
  }
  // The conditional yields a temporary, which this reference keeps alive to the end of the
  // function.
  const AgentFactory& make = opts.Pool.NewAgent ? opts.Pool.NewAgent : AgentFactory(NewQuillonAgent);
  base::Result<std::unique_ptr<MemcachedAgent>> agent =
      make(opts.Pool.Host, opts.Pool.Bucket, opts.Pool.BaseProvider, opts.Pool.TLSConfig.get());
  if (!agent) return std::unexpected(base::Wrap("failed to create Memcached agent", agent.error()));
  OperationOptions operationOptions{timeout, NewPoolRetryStrategy(static_cast<uint32_t>(retries)),
                                    opts.Pool.MetaOptions};
  return std::make_unique<MemcachedWorker>(opts, std::move(*agent), std::move(operationOptions));
}

// The stream and the context must exist before the tasks that use them. The monitor gets a context
// of its own, so cancelling the worker does not end it; Stop and finishTasks do.
void MemcachedWorker::Start(std::size_t operationStreamSize) {
  operationStream_ = base::Channel<inFlight*>::New(operationStreamSize);
  std::tie(ctx_, cancelFunc_) = base::WithCancel(base::Context());
  startActivityMonitor();
  started_ = true;
  ingestionWg_.Go([this] { dispatch(); });
  operationWg_.Go([this] { handle(); });
}

// Lets queued work finish. The ingestion stream must be closed first, as the pool's Stop does, or
// the dispatcher would wait for more documents. Only once the dispatcher has ended can the
// operation stream be closed, which lets the handler work through what is left and return.
void MemcachedWorker::Stop() {
  if (!started_ || finished_) return;
  ingestionWg_.Wait();
  operationStream_.Close();
  operationWg_.Wait();
  checkerCancelFunc_();
  checkerWg_.Wait();
}

// Also right after Stop, which leaves finished_ false: the cancel and the waits then find nothing
// running. A worker that was never started only closes its agent.
base::Error MemcachedWorker::Close() {
  if (started_ && !finished_) {
    Cancel();
    finishTasks();
  }
  base::Error err = agent_->Close();
  // Only now can no write read the documents of the writes nobody waited for.
  if (operationStream_) {
    operationStream_.Close();
    // Empties the queue of record pointers; the records themselves belong to items_ and live on.
    while (base::Result<std::optional<inFlight*>> left = operationStream_.TryReceive()) {
      if (!*left) break;
    }
  }
  // A Cancel that comes after Close then walks an empty list instead of old writes.
  std::lock_guard l(sentMu_);
  sentHead_ = sentTail_ = nullptr;
  return err;
}

void MemcachedWorker::Cancel() {
  if (!started_) return;
  cancelFunc_();
  // Under the lock, so that the handler cannot end an operation being cancelled: a cancel runs
  // only the write's completion callback, which takes no lock of the pool.
  std::lock_guard l(sentMu_);
  // Set under the same lock as the walk, so no write slips between: it is either in the list
  // already and cancelled here, or track sees the flag and cancels it.
  cancelled_ = true;
  for (inFlight* item = sentHead_; item; item = item->nextSent) item->room.get()->Cancel();
}

// The dispatcher first: a cancelled one no longer sends through the agent about to be closed.
void MemcachedWorker::finishTasks() {
  ingestionWg_.Wait();
  operationWg_.Wait();
  // The monitor goes last and needs its own cancel, as its context is separate from the worker's.
  checkerCancelFunc_();
  checkerWg_.Wait();
  finished_ = true;
}

void MemcachedWorker::dispatch() {
  // Options of -1 choose the plain set and delete operations; any other value chooses the
  // with-metadata ones.
  const bool plain = metaOptions_ == -1;
  using Kind = OperationRoom::Kind;
  const Kind set = plain ? Kind::Set : Kind::SetWithMeta;
  const Kind del = plain ? Kind::Delete : Kind::DeleteWithMeta;
  for (;;) {
    base::Result<std::optional<ingestionPayload>> got = ingestionStream_.Receive(ctx_);
    // Either the worker was cancelled, which gives an error, or the stream was closed and is
    // empty, which gives no value.
    if (!got || !*got) return;
    inFlight* item = takeItem();
    // Stored in the record before the operation is built, because the operation reads the document
    // from there until it ends.
    item->doc = std::move((*got)->document);
    const uint16_t vbID = (*got)->vbID;
    Operation& op = item->room.Emplace(item->doc->Deleted() ? del : set, vbID, *item->doc, operationOptions_);
    item->vbID = vbID;
    // Before the send, so that two writes of one key are never in flight together; with conflict
    // resolution skipped, whichever landed last would win, even an older one.
    if (lastWriteWins_) awaitEarlierWrite(*item);
    // The earlier write may have ended because of a cancel, in which case this one must not go
    // out.
    if (ctx_.IsDone()) return;
    sendOutcome sent = dispatchOperation(op, vbID, *item->doc);
    if (sent == sendOutcome::cancelled) return;
    if (sent == sendOutcome::failed) {
      // Never tracked and never queued, so the dispatcher itself hands the record back.
      releaseItem(item);
      continue;
    }
    // Before the record is queued: otherwise the handler could finish it and call untrack first,
    // and the later track would leave a finished write in the list.
    track(item);
    // Only a write that was sent is indexed; after a failed send the key's earlier entry stays.
    if (lastWriteWins_) rememberWrite(item);
    // A write the handler will not take stays tracked until Close.
    if (operationStream_.Send(ctx_, item)) return;
  }
}

// Prefers a record the handler has returned and makes a new one only when none is free, so the
// number of records follows the most writes held at one time.
MemcachedWorker::inFlight* MemcachedWorker::takeItem() {
  inFlight* item = nullptr;
  {
    std::lock_guard l(freeMu_);
    if (!free_.empty()) {
      item = free_.back();
      free_.pop_back();
    }
  }
  if (item) {
    if (lastWriteWins_) forgetWrite(item);  // its entry names its previous document
    return item;
  }
  items_.push_back(std::make_unique<inFlight>());
  item = items_.back().get();
  // Grown with the records rather than on insert: each record has at most one entry, so the table
  // stays at most half full.
  if (lastWriteWins_) growLastWrites();
  // Room for every record, so that handing one back never allocates.
  std::lock_guard l(freeMu_);
  free_.reserve(items_.size());
  return item;
}

// The operation ends here, on the handler's thread, so the core client's request record is let go
// of at once; the document stays until the record's next write.
void MemcachedWorker::releaseItem(inFlight* item) {
  // Reset before the record is put on the free list, since from then on the dispatcher may take it
  // and emplace the next operation.
  item->room.Reset();
  std::lock_guard l(freeMu_);
  free_.push_back(item);
}

void MemcachedWorker::track(inFlight* item) {
  bool cancelled = false;
  {
    std::lock_guard l(sentMu_);
    // A reused record still carries the link from its previous write.
    item->nextSent = nullptr;
    (sentTail_ ? sentTail_->nextSent : sentHead_) = item;
    sentTail_ = item;
    cancelled = cancelled_;
  }
  // Sent after Cancel went through the list: cancelled here.
  if (cancelled) item->room.get()->Cancel();
}

// Looking at the head is enough, because writes are tracked, queued and handled in the same order.
void MemcachedWorker::untrack(const inFlight* item) {
  std::lock_guard l(sentMu_);
  if (sentHead_ != item) return;
  sentHead_ = sentHead_->nextSent;
  if (!sentHead_) sentTail_ = nullptr;
}

namespace {

// A view into the document's key without a copy, valid only while the document lives.
std::string_view keyView(const value::Document& doc) {
  return {reinterpret_cast<const char*>(doc.key.data()), doc.key.size()};
}

// The vBucket and collection are mixed in because equal keys there are different documents. The
// final shift brings high bits down, as the table's mask uses only the low ones.
std::size_t hashOfKey(uint16_t vbID, const value::Document& doc) {
  const uint64_t where = (uint64_t{vbID} << 32 | doc.collection_id) * 0x9e3779b97f4a7c15ULL;
  return std::hash<std::string_view>{}(keyView(doc)) ^ static_cast<std::size_t>(where ^ (where >> 29));
}

// A power of two, and growth doubles it, so that size minus one works as a mask.
constexpr std::size_t kLastWritesMin = 128;

}  // namespace

// The entry of the item's key, or the free entry where it would go; the table is never more than
// half full, so the probe ends.
std::size_t MemcachedWorker::probeLastWrite(const inFlight& item) const {
  // The table is never empty here, as making the first record grows it.
  const std::size_t mask = lastWriteOfKey_.size() - 1;
  // Linear probing that wraps at the end: in a table of 128, a hash of 300 starts at slot 44, then
  // tries 45, 46 and so on.
  for (std::size_t i = item.keyHash & mask;; i = (i + 1) & mask) {
    const keyEntry& e = lastWriteOfKey_[i];
    if (!e.item) return i;
    // The stored hash rules out most other keys cheaply; the full comparison is still needed
    // because different keys can share a hash.
    if (e.hash == item.keyHash && e.item->vbID == item.vbID && e.item->doc->collection_id == item.doc->collection_id &&
        keyView(*e.item->doc) == keyView(*item.doc))
      return i;
  }
}

// Bounded by the writes in flight like the handler's wait: a write completes by its deadline.
void MemcachedWorker::awaitEarlierWrite(inFlight& item) {
  // Cannot find the item itself, since takeItem removed its old entry when it was reused. The
  // earlier write may have been handled already, and its record keeps its document for the
  // comparison.
  item.keyHash = hashOfKey(item.vbID, *item.doc);
  // The completion, not the operation, which the handler may be ending meanwhile.
  if (const inFlight* earlier = lastWriteOfKey_[probeLastWrite(item)].item) earlier->room.Wait();
}

void MemcachedWorker::rememberWrite(inFlight* item) {
  const std::size_t at = probeLastWrite(*item);
  keyEntry& e = lastWriteOfKey_[at];
  // The newer write takes over the slot. The older record must forget it, or its next reuse would
  // delete the newer write's entry.
  if (e.item) e.item->keyAt = SIZE_MAX;
  e = {item, item->keyHash};
  item->keyAt = at;
}

// Backward-shift deletion: an entry after the hole moves into it unless its home lies between the
// two, so every probe still finds its key without tombstones.
void MemcachedWorker::forgetWrite(inFlight* item) {
  std::size_t hole = item->keyAt;
  // Never indexed, or its slot was taken over by a later write of the same key.
  if (hole == SIZE_MAX) return;
  item->keyAt = SIZE_MAX;
  const std::size_t mask = lastWriteOfKey_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; lastWriteOfKey_[j].item; j = (j + 1) & mask) {
    keyEntry& e = lastWriteOfKey_[j];
    // Compares distances back from j, to the entry's home and to the hole. With the hole at 10, an
    // entry at 11 whose home is 11 has 0 < 1 and stays; one at 12 whose home is 10 has 2 < 2
    // false, so it moves to 10 and the hole becomes 12.
    if (((j - (e.hash & mask)) & mask) < ((j - hole) & mask)) continue;
    lastWriteOfKey_[hole] = e;
    e.item->keyAt = hole;
    hole = j;
  }
  lastWriteOfKey_[hole] = {};
}

// The first record makes a table of 128 slots, which serves 64 records; the 65th needs 130, so the
// table doubles to 256.
void MemcachedWorker::growLastWrites() {
  if (items_.size() * 2 <= lastWriteOfKey_.size()) return;
  std::vector<keyEntry> old(std::max(kLastWritesMin, 2 * lastWriteOfKey_.size()));
  old.swap(lastWriteOfKey_);
  const std::size_t mask = lastWriteOfKey_.size() - 1;
  for (const keyEntry& e : old) {
    if (!e.item) continue;
    // Homes depend on the mask, so each entry is placed anew and its record told the new slot. The
    // stored hash saves hashing the key again.
    std::size_t i = e.hash & mask;
    while (lastWriteOfKey_[i].item) i = (i + 1) & mask;
    lastWriteOfKey_[i] = e;
    e.item->keyAt = i;
  }
}

// Retries in place when the agent is overloaded, which keeps the writes in order and holds back
// the ingestion stream. Any other error ends this one write, and the dispatcher goes on with the
// next document.
MemcachedWorker::sendOutcome MemcachedWorker::dispatchOperation(Operation& op, uint16_t vbID,
                                                                const value::Document& doc) {
  for (int attempt = 0;; ++attempt) {
    base::Error err = op.Dispatch(*agent_);
    if (!err) return sendOutcome::sent;
    if (base::Is(err, quillon::ErrOverload)) {
      // Without limit, as the agent's queue drains, unless the worker is cancelled.
      if (ctx_.WaitFor(std::min(attempt, kOverloadMaxPauses) * kOverloadPause)) return sendOutcome::cancelled;
      continue;
    }
    plumelog::Errorf("(Pool) ({}) Received unexpected error when queuing operation: {}", bucket_, err.Message());
    // Writes to this vBucket still waiting for the handler then no longer move its resume point
    // either.
    failedVBs_[vbID].store(true, std::memory_order_relaxed);
    if (stats_) stats_->DocumentReceived(vbID, doc, false);
    report(base::Wrap("failed to queue operation", err));
    return sendOutcome::failed;
  }
}

// Operations may complete in any order, but they are waited for in the order sent, so the stats
// and resume points advance in that order too.
void MemcachedWorker::handle() {
  // Cancellation stops at the next turn; what is left stays in the queue until Close.
  while (!ctx_.IsDone()) {
    base::Result<std::optional<inFlight*>> got = operationStream_.Receive(ctx_);
    if (!got || !*got) return;
    inFlight* const item = **got;
    Operation& op = *item->room.get();
    op.Wait();
    processOperation(op);
    // Before the release, because a reused record gets a new list link.
    untrack(item);
    releaseItem(item);
    // Counts failed and skipped writes too: the monitor looks for progress, not success.
    checkerItemsProcessed_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Sorts each result into written, skipped or failed. A skipped write counts as done and lets the
// resume point pass it; a failed one holds the point back and is reported.
void MemcachedWorker::processOperation(const Operation& op) {
  const base::Error err = op.Error();
  const value::Document& doc = op.Document();
  auto is = [&err](const base::Error& target) { return base::Is(err, target); };
  if (!err) return incrementAndHandleError(op, false, {});
  // The write was not applied because of the document already there, which is an expected outcome
  // and not an error.
  if (is(quillon::ErrDocumentExists)) return incrementAndHandleError(op, true, {});
  if (is(quillon::ErrDocumentNotFound)) {
    // With the bit set, as in 0x08 or -1, a missing document is skipped without an error; with
    // options of 0 it is reported as a failure.
    const bool skip = (metaOptions_ & kSkipConflictResolutionBit) != 0;
    return incrementAndHandleError(op, skip, skip ? base::Error() : err);
  }
  if (is(quillon::ErrValueTooLarge)) {
    plumelog::Warnf("(Pool) ({}) Skipped document '{}' because it was too large", bucket_, userData(doc));
    // Skipped rather than failed, so one oversized document neither stops the transfer nor holds
    // the resume point back; the warning is its trace.
    return incrementAndHandleError(op, true, {});
  }
  if (is(quillon::ErrCollectionNotFound)) {
    plumelog::Warnf("(Pool) ({}) Failed to send document with key '{}' because collection with id {} does not exist",
                    bucket_, userData(doc), doc.collection_id);
    return incrementAndHandleError(op, false, err);
  }
  if (is(quillon::ErrInvalidArgument)) {
    plumelog::Warnf("(Pool) ({}) Failed to send document with key '{}' because it produced an invalid packet",
                    bucket_, userData(doc));
    return incrementAndHandleError(op, false, err);
  }
  if (is(quillon::ErrMemdAccessError)) return incrementAndHandleError(op, false, NewAccessViolationError(op.String()));
  if (is(base::ErrEOF)) {
    plumelog::Warnf("(Pool) ({}) Failed to send document with key '{}' because of an unexpected EOF", bucket_,
                    userData(doc));
    return incrementAndHandleError(op, false, err);
  }
  if (is(quillon::ErrAmbiguousTimeout) || is(quillon::ErrUnambiguousTimeout)) {
    plumelog::Warnf("(Pool) ({}) Failed to send document with key '{}' due to a timeout: {}", bucket_, userData(doc),
                    err.Message());
    // Both kinds of timeout are reported as one error; the original message appears only in the
    // log.
    return incrementAndHandleError(op, false, ErrOperationTimedOut);
  }
  if (is(quillon::ErrDocumentLocked)) {
    plumelog::Warnf("(Pool) ({}) Failed to send document with key '{}' due to it being locked", bucket_,
                    userData(doc));
    return incrementAndHandleError(op, false, ErrDocumentLocked);
  }
  plumelog::Log("(Pool) ({}) Failed to send key '{}' due to error '{}'", bucket_, userData(doc), err.Message());
  incrementAndHandleError(op, false, err);
}

// Callers pass one of three combinations: no error for a write that succeeded, skipped without an
// error, or an error without skipped.
void MemcachedWorker::incrementAndHandleError(const Operation& op, bool skipped, const base::Error& err) {
  const uint16_t vbID = op.VBID();
  const value::Document& doc = op.Document();
  const bool done = skipped || !err;
  // After a failed write the vBucket's resume point stays before it, so a resumed transfer sends
  // the failed document again.
  if (!done) failedVBs_[vbID].store(true, std::memory_order_relaxed);
  if (!stats_) {
    if (err) report(err);
    return;
  }
  // If sequence number 10 failed and 11 succeeds, 11 is counted as received but does not update
  // the resume point.
  if (done && !failedVBs_[vbID].load(std::memory_order_relaxed)) {
    // A failed update is only logged, as the document itself was handled.
    if (base::Error e = stats_->UpdateLPS(vbID, doc.seq_no, false)) {
      plumelog::Warnf("(Pool) ({}) Failed to updated last persisted seqno due to error '{}'", bucket_, e.Message());
    }
  }
  if (skipped) {
    stats_->DocumentSkipped(vbID, doc);
    return;
  }
  stats_->DocumentReceived(vbID, doc, !err);
  if (err) report(err);
}

// Signals the failure first, so it is passed on even if the error queue is full. The send does not
// wait, so a reader that has stopped cannot block the dispatcher or the handler.
void MemcachedWorker::report(const base::Error& err) {
  if (fail_) fail_(err);
  if (!errorStream_.TrySend(err)) return;
  droppedErrors_.fetch_add(1, std::memory_order_relaxed);
  plumelog::Warnf("(Pool) ({}) Error queue full, dropped error: {}", bucket_, err.Message());
}

void MemcachedWorker::startActivityMonitor() {
  base::Duration frequency = kDefaultMonitorFrequency;
  if (std::optional<base::Duration> v = env::GetDuration(kEnvActivityMonitorFrequency)) {
    // A ticker needs a positive period.
    if (*v > base::Duration::zero()) frequency = *v;
    plumelog::Log("(Pool) ({}) activity monitor tick rate changed to: {}", bucket_, base::FormatDuration(frequency));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  checkerCancelFunc_ = cancel;
  // The context is captured by value, since the task outlives this call.
  checkerWg_.Go([this, ctx = ctx, frequency] { driveActivityMonitor(ctx, frequency); });
}

// Takes its ticks from the channel in the options if there is one, else from a ticker of its own.
void MemcachedWorker::driveActivityMonitor(const base::Context& ctx, base::Duration frequency) {
  std::optional<base::Ticker> ticker;
  base::Channel<base::TimePoint> ticks = monitorTicks_;
  if (!ticks) {
    ticker.emplace(ctx, frequency);
    ticks = ticker->C();
  }
  uint64_t seen = 0;
  bool inactive = false;
  for (;;) {
    base::Result<std::optional<base::TimePoint>> tick = ticks.Receive(ctx);
    if (!tick || !*tick) break;
    const uint64_t count = checkerItemsProcessed_.load(std::memory_order_relaxed);
    // Warns once per change of state: with counts of 0, 0 and 7 on three ticks, the first warns of
    // inactivity, the second is silent and the third says the worker is active again.
    if (count > seen) {
      seen = count;
      if (inactive) {
        inactive = false;
        plumelog::Warnf("(Pool) ({}) Memcached worker is no longer inactive, last item count {}", bucket_, count);
      }
    } else if (!inactive) {
      inactive = true;
      plumelog::Warnf("(Pool) ({}) Memcached has been inactive for {}, last item count {}", bucket_,
                      base::FormatDuration(frequency), seen);
    }
  }
  if (ticker) ticker->Stop();
}

MemcachedWorkerPool::MemcachedWorkerPool(base::Channel<base::Error> errorStream,
                                         std::vector<base::Channel<ingestionPayload>> ingestion,
                                         std::size_t operationStreamSize,
                                         std::vector<std::unique_ptr<MemcachedWorker>> workers,
                                         std::pair<base::Context, base::CancelCauseFunc> failure)
    : errorStream_(std::move(errorStream)),
      ingestionStreams_(std::move(ingestion)),
      operationStreamSize_(operationStreamSize),
      workers_(std::move(workers)),
      failed_(std::move(failure.first)),
      fail_(std::move(failure.second)) {}

base::Result<std::unique_ptr<MemcachedWorkerPool>> NewMemcachedWorkerPool(const MemcachedWorkerPoolOptions& opts) {
  const std::size_t ingestionSize =
      streamSize(kEnvIngestionStreamSize, kDefaultIngestionStreamSize, "(Pool) Set ingestion stream size to: ");
  const std::size_t operationSize =
      streamSize(kEnvOperationStreamSize, kDefaultOperationStreamSize, "(Pool) Set operation stream size to: ");
  // A negative worker count becomes 0 and makes a pool without workers.
  const std::size_t n = static_cast<std::size_t>(std::max(opts.NumWorkers, 0));
  // Room for one error per document that can be queued, plus one: four workers with the default
  // sizes give (4096 + 1024) * 4 + 1 = 20481.
  auto errorStream = base::Channel<base::Error>::New((ingestionSize + operationSize) * n + 1);
  std::vector<base::Channel<ingestionPayload>> ingestion;
  std::vector<std::unique_ptr<MemcachedWorker>> workers;
  auto failure = base::WithCancelCause(base::Context());
  for (std::size_t i = 0; i < n; ++i) {
    // The pool and the worker share this channel, which is how the pool's Stop ends the
    // dispatcher.
    ingestion.push_back(base::Channel<ingestionPayload>::New(ingestionSize));
    // All workers get the same error stream and failure function, so a failure in one is signalled
    // for the whole pool.
    base::Result<std::unique_ptr<MemcachedWorker>> worker =
        NewMemcachedWorker({opts, ingestion.back(), errorStream, failure.second});
    if (!worker) {
      // The agents already connected would otherwise stay open. They have written nothing yet, so
      // a failing close loses nothing: the error to report is why the pool could not be made.
      for (auto& built : workers) (void)built->Close();
      return std::unexpected(base::Errorf("failed to initialise worker {}: {}", i, worker.error()));
    }
    workers.push_back(std::move(*worker));
  }
  return std::make_unique<MemcachedWorkerPool>(std::move(errorStream), std::move(ingestion), operationSize,
                                               std::move(workers), std::move(failure));
}

void MemcachedWorkerPool::Start() {
  for (auto& w : workers_) w->Start(operationStreamSize_);
}

void MemcachedWorkerPool::Stop() {
  // All streams are closed before the first wait, so the workers drain side by side while they are
  // waited for in turn.
  for (const auto& s : ingestionStreams_) s.Close();
  for (auto& w : workers_) w->Stop();
}

base::Error MemcachedWorkerPool::Close() {
  // Gives the pool's context its reason before the workers are torn down.
  fail_(ErrWriterPoolClosed);
  // Every worker, so that no agent stays open behind a failing one.
  base::Error first;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    base::Error err = workers_[i]->Close();
    // Keeps the first error and the index of its worker; later ones are not returned.
    if (err && !first) first = base::Errorf("failed to close worker {}: {}", i, err);
  }
  return first;
}

// Does not wait for the tasks to end; Close does that.
void MemcachedWorkerPool::Cancel() {
  fail_(ErrWriterPoolClosed);
  for (auto& w : workers_) w->Cancel();
}

// A worker without stats still marks failed vBuckets and reports errors, but records no counts and
// no resume points.
void MemcachedWorkerPool::SetBucketStats(const std::shared_ptr<value::BucketStats>& stats) {
  for (auto& w : workers_) w->SetBucketStats(stats);
}

// A sum of the workers' counters, which may still rise while it is taken.
uint64_t MemcachedWorkerPool::DroppedErrors() const {
  uint64_t n = 0;
  for (const auto& w : workers_) n += w->DroppedErrors();
  return n;
}

// Fills the free list with ids from 0 up: three workers give 0, 1 and 2, and a count of 0 or less
// gives none.
unusedWorkerAllocator::unusedWorkerAllocator(int workers)
    : fl_(static_cast<std::size_t>(std::max(workers, 0))) {
  for (uint32_t id = 0; id < static_cast<uint32_t>(std::max(workers, 0)); ++id) {
    if (base::Error err = fl_.Put(base::Context(), id)) {
      plumelog::Errorf("(VBWorkerAllocator) Failed to put worker ID {} into freelist when initializing: {}", id,
                       err.Message());
    }
  }
}

// Blocks while all ids are taken, until one is handed back or the context ends. A vBucket must be
// deallocated before it is allocated again, because the map keeps only its latest id.
base::Error unusedWorkerAllocator::allocate(uint16_t vbID, const base::Context& ctx) {
  // Waits outside mu_, so that deallocate can hand back the id this wait needs.
  base::Result<uint32_t> id = fl_.Get(ctx);
  if (!id) {
    plumelog::Errorf("(VBWorkerAllocator) Failed to get worker ID: {}", id.error().Message());
    return base::Wrap("failed to get worker ID", id.error());
  }
  std::lock_guard l(mu_);
  vbToWorker_[vbID] = *id;
  return {};
}

// Falls back to worker 0 with a warning, so the caller gets an id even for a vBucket that holds
// none.
uint32_t unusedWorkerAllocator::getWorkerID(uint16_t vbID) {
  std::lock_guard l(mu_);
  auto it = vbToWorker_.find(vbID);
  if (it != vbToWorker_.end()) return it->second;
  plumelog::Warnf("(VBWorkerAllocator) No worker allocated for vBucket {}, using worker 0", vbID);
  return 0;
}

base::Error unusedWorkerAllocator::deallocate(uint16_t vbID) {
  uint32_t id = 0;
  {
    std::lock_guard l(mu_);
    auto it = vbToWorker_.find(vbID);
    if (it == vbToWorker_.end()) {
      plumelog::Warnf("(VBWorkerAllocator) No worker allocated for vBucket {}", vbID);
      // Nothing to hand back, so a repeated deallocate succeeds and no id enters the list twice.
      return {};
    }
    id = it->second;
    // Erased before the id is put back, so the next vBucket to get it never shares it in the map
    // with this one.
    vbToWorker_.erase(it);
  }
  // Every id out is one the list has room for, so this does not wait.
  if (base::Error err = fl_.Put(base::Context(), id)) {
    plumelog::Errorf("(VBWorkerAllocator) Failed to put worker ID {} into freelist when deallocating vBucket {}: {}",
                     id, vbID, err.Message());
    return base::Errorf("failed to put worker ID {} into freelist when deallocating vBucket {}: {}", id, vbID, err);
  }
  return {};
}

}  // namespace backup::orvelle
