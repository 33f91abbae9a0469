/*
 * Takes the documents and markers of a restore per vBucket, filters each document and queues it to
 * the worker its vBucket is allocated to. SetBucketStats must come before the first document, as
 * it takes the baseline for the tallies. A queued document is not yet written: a write error shows
 * in a later Document call or in Close. Close lets the workers drain; after a write error, or when
 * the object goes without Close, release cancels them instead and uses the tallies to count what
 * was never finished as errored.
 */
#include "backup/internal/orvelle/callbacks.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/orvelle/txn_filter.h"
#include "backup/internal/value/vbucket.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/gofmt.h"
#include "plumelog/plumelog.h"

namespace backup::orvelle {
namespace {

constexpr std::size_t kKinds = 3;  // mutation, deletion, expiration

// The statistics' kind index of a document type, or nothing for a type they do not count.
std::optional<std::size_t> kindOf(value::DocumentType type) {
  // The type's own number becomes the index, so the three types must be numbered 0 to 2 in the
  // order used by kOverhead, countedIn and erroredCell.
  switch (type) {
    case value::DocumentTypeMutation:
    case value::DocumentTypeDeletion:
    case value::DocumentTypeExpiration:
      return static_cast<std::size_t>(type);
  }
  return std::nullopt;
}

// Added to Document::Size() so that the tallies measure a document as the record's byte counters
// do.
constexpr std::array<uint64_t, kKinds> kOverhead{value::MutationBytes, value::DeletionBytes, value::ExpirationBytes};

// What the record's document counters and bytes hold, per kind and in total.
struct counted {
  std::array<uint64_t, kKinds> docs{};
  uint64_t bytes = 0;
};

// Received, skipped and errored all count as finished, since each is an outcome. The cells are
// loaded one by one, so the sums are exact only while no worker is changing them.
counted countedIn(const value::VBucketStats& v) {
  counted c;
  c.docs[0] = v.mutations_received.Load() + v.mutations_skipped.Load() + v.mutations_errored.Load();
  c.docs[1] = v.deletions_received.Load() + v.deletions_skipped.Load() + v.deletions_errored.Load();
  c.docs[2] = v.expirations_received.Load() + v.expirations_skipped.Load() + v.expirations_errored.Load();
  c.bytes = v.bytes_received.Load() + v.bytes_errored.Load() + v.bytes_skipped.Load();
  return c;
}

value::RelaxedCell<uint64_t>& erroredCell(value::VBucketStats& v, std::size_t kind) {
  switch (kind) {
    case 0:
      return v.mutations_errored;
    case 1:
      return v.deletions_errored;
    default:
      return v.expirations_errored;
  }
}

}  // namespace

// Documents queued to the pool, and what got into the record's counters other than by the pool
// (its values when the statistics came, and the callbacks' own markers, logs and checksum
// failures). The rest of the counters is what the pool finished; the difference to what was
// queued is what it never did.
struct Callbacks::vbTally {
  // Relaxed order is enough for these counters: additions from several threads are not lost, and
  // no other data is published through them.
  std::array<std::atomic<uint64_t>, kKinds> queued{};
  std::atomic<uint64_t> queuedBytes{0};
  std::array<std::atomic<uint64_t>, kKinds> notPool{};
  std::atomic<uint64_t> notPoolBytes{0};
};

Callbacks::Callbacks(rest::Client* client, std::string bucket, bool forceTXN, bool disableHLV,
                     std::unique_ptr<MemcachedWorkerPool> pool, std::unique_ptr<workerAllocator> allocator,
                     std::function<base::Result<void>(value::Document&)> recompress)
    : rest_(client),
      bucket_(std::move(bucket)),
      forceTXN_(forceTXN),
      disableHLV_(disableHLV),
      memcachedPool_(std::move(pool)),
      vbWorkerAllocator_(std::move(allocator)),
      recompress_(std::move(recompress)),
      tally_(std::make_unique<vbTally[]>(value::MaxVBuckets)) {}

// Reached without Close when a restore is given up: the pool still has to be stopped and the
// leftovers counted. After Close, whatever its result, there is nothing to do.
Callbacks::~Callbacks() {
  if (!closed_) release();
}

base::Result<std::unique_ptr<Callbacks>> createCallbacks(const createCallbacksOptions& options) {
  // The name first, so that a refused one leaves no pool running.
  const int workers = std::max(options.Workers, 1);
  std::unique_ptr<workerAllocator> allocator;
  if (options.WorkerAllocator == kWorkerAllocatorModulo) {
    allocator = std::make_unique<moduloWorkerAllocator>(workers);
  } else if (options.WorkerAllocator == kWorkerAllocatorUnused) {
    allocator = newUnusedWorkerAllocator(workers);
  } else {
    return std::unexpected(base::Errorf("unknown worker allocator {}", base::Quote(options.WorkerAllocator)));
  }
  // The pool gets the same worker count as the allocator, so that a worker number is also the
  // index of a queue.
  MemcachedWorkerPoolOptions poolOptions{.Host = options.Host,
                                         .Bucket = options.Bucket,
                                         .BaseProvider = options.BaseProvider,
                                         .TLSConfig = options.TLSConfig,
                                         .NumWorkers = workers,
                                         .MetaOptions = options.MetaOptions,
                                         .NewAgent = options.NewAgent,
                                         .MonitorTicks = {}};
  base::Result<std::unique_ptr<MemcachedWorkerPool>> pool = NewMemcachedWorkerPool(poolOptions);
  if (!pool) return std::unexpected(pool.error());
  (*pool)->Start();
  return std::make_unique<Callbacks>(options.Client, options.Bucket, options.ForceTXN, options.DisableHLV,
                                     std::move(*pool), std::move(allocator), options.Recompress);
}

// Takes what the record already holds as not done by the pool and sets the queued counts to zero.
// A record that starts with 100 mutations gets notPool 100, so the pool's share begins at 0.
// Called after documents were queued, it would lose track of them.
void Callbacks::SetBucketStats(std::shared_ptr<value::BucketStats> stats) {
  // The pool gets its copy first, because the next line moves the pointer away.
  memcachedPool_->SetBucketStats(stats);
  stats_ = std::move(stats);
  for (uint16_t vb = 0; vb < value::MaxVBuckets; ++vb) {
    const value::VBucketStats* v = stats_ ? stats_->VBucket(vb) : nullptr;
    const counted c = v ? countedIn(*v) : counted{};
    vbTally& t = tally_[vb];
    for (std::size_t k = 0; k < kKinds; ++k) {
      t.queued[k].store(0, std::memory_order_relaxed);
      t.notPool[k].store(c.docs[k], std::memory_order_relaxed);
    }
    t.queuedBytes.store(0, std::memory_order_relaxed);
    t.notPoolBytes.store(c.bytes, std::memory_order_relaxed);
  }
}

base::Result<value::VBucketPriorities> Callbacks::GetVBPriorities() {
  // Without a REST client (tests) every vBucket has priority 0.
  if (!rest_) return value::VBucketPriorities{};
  base::Result<std::map<uint16_t, int>> got = rest_->GetVBucketPriorities(bucket_);
  if (!got) return std::unexpected(got.error());
  return value::VBucketPriorities(got->begin(), got->end());
}

// Stops at the first failure; the vBuckets before it in the list stay allocated.
base::Error Callbacks::OpenVBuckets(const std::vector<uint16_t>& vbs) {
  for (uint16_t vb : vbs) {
    if (base::Error err = vbWorkerAllocator_->allocate(vb)) return base::Errorf("failed to allocate vBucket {}: {}", vb, err);
  }
  return {};
}

base::Error Callbacks::CloseVBuckets(const std::vector<uint16_t>& vbs) {
  for (uint16_t vb : vbs) {
    if (base::Error err = vbWorkerAllocator_->deallocate(vb)) {
      return base::Errorf("failed to deallocate vBucket {}: {}", vb, err);
    }
  }
  // Reached only when every vBucket in the list was deallocated, so a failure leaves them all
  // unmarked here.
  return stats_ ? stats_->CompleteVBuckets(vbs) : base::Error();
}

base::Error Callbacks::SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) {
  if (!stats_ || vb >= value::MaxVBuckets) return {};
  stats_->SnapshotMarkerReceived(vb, snapshot, true);
  // Must be the size that the record adds for this marker. Left out of the tally, these bytes
  // would pass for document bytes finished by the pool, and release would add too few to
  // bytes_errored.
  const uint64_t bytes = snapshot.purge ? value::SnapshotMarkerv2_2Bytes : value::SnapshotMarkerBytes;
  tally_[vb].notPoolBytes.fetch_add(bytes, std::memory_order_relaxed);
  return {};
}

base::Error Callbacks::FailoverLog(uint16_t vb, const value::FailoverLog& log) {
  if (!stats_ || vb >= value::MaxVBuckets) return {};
  stats_->FailoverLogReceived(vb, log, true);
  tally_[vb].notPoolBytes.fetch_add(value::FailoverLogBytes + value::FailoverLogEntryBytes * log.size(),
                                    std::memory_order_relaxed);
  return {};
}

base::Error Callbacks::ChecksumFailed(uint16_t vb, const value::Document& document) {
  if (!stats_ || vb >= value::MaxVBuckets) return {};
  // The exchange succeeds once per record, so many bad documents, even from several threads, give
  // one warning.
  if (stats_->checksum_warning_printed.CompareAndSwap(false, true)) stats_->warnings.Append(kChecksumWarning);
  stats_->ChecksumFailed(vb, document);
  if (std::optional<std::size_t> kind = kindOf(document.type)) {
    // Keeps this document from hiding an unwritten one. With 5 queued, 4 finished and 1 checksum
    // failure the record shows 5; less the 1 noted here the pool finished 4, so 1 is missing.
    tally_[vb].notPool[*kind].fetch_add(1, std::memory_order_relaxed);
    tally_[vb].notPoolBytes.fetch_add(document.Size() + kOverhead[*kind], std::memory_order_relaxed);
  }
  return {};
}

// On success the document has been moved into the queue or filtered out. The caller must not rely
// on its contents afterwards, whatever the result.
base::Error Callbacks::Document(uint16_t vb, value::Document& document) {
  bool recompress = false;
  if (!forceTXN_) {
    const TXNFilterResult txn = FilterOutTXN(document);
    if (txn.skip) {
      if (stats_ && stats_->txn_warning_printed.CompareAndSwap(false, true)) stats_->warnings.Append(kTXNWarning);
      return {};
    }
    recompress = txn.recompress;
  }
  // The filter stands left of the || because it must run even when recompress is already true; the
  // other way round, short-circuiting would leave the HLV attributes in.
  if (disableHLV_) recompress = FilterOutHLVXattrs(document).recompress || recompress;
  if (recompress && !(recompress_ ? recompress_(document) : document.Compress())) {
    plumelog::Warnf("(Xattrs) Failed to re-compress document it will be sent uncompressed");
  }

  const uint32_t worker = vbWorkerAllocator_->getWorkerID(vb);
  const std::vector<base::Channel<ingestionPayload>>& queues = memcachedPool_->IngestionStreams();
  // Guards both the queue index and the tally_ index below.
  if (worker >= queues.size() || vb >= value::MaxVBuckets) {
    return base::Errorf("no worker {} for vBucket {} of bucket '{}'", worker, vb, bucket_);
  }
  // Kind and size are taken now, since the next step moves the document away.
  const std::optional<std::size_t> kind = kindOf(document.type);
  const uint64_t bytes = document.Size() + (kind ? kOverhead[*kind] : 0);
  auto payload = ingestionPayload{vb, std::make_shared<const value::Document>(std::move(document))};
  // Without waiting first: the pool's context costs a lock, paid only by a sender that must wait.
  auto picked = base::TrySelect(base::SendCase(queues[worker], payload), base::RecvCase(memcachedPool_->ErrorStream()));
  // The first attempt was given payload as an lvalue, so it is still there to send again; only the
  // waiting attempt moves it.
  if (!picked && base::Is(picked.error(), base::ErrWouldBlock)) {
    const base::Context& failed = memcachedPool_->Failed();
    picked = base::Select(failed, base::SendCase(queues[worker], std::move(payload)),
                          base::RecvCase(memcachedPool_->ErrorStream()));
    // Woken by a failure whose error another sender took, or by the pool's end.
    if (!picked && failed.IsDone()) return failed.Cause();
  }
  if (!picked) return picked.error();
  // Index 0 is the send, index 1 the error stream. An error taken here belongs to an earlier
  // write, and this document was not queued. An empty optional means that the stream was closed.
  if (picked->index() == 1) {
    const std::optional<base::Error>& err = std::get<1>(*picked);
    return err ? *err : base::Errorf("the error queue of bucket '{}' was closed", bucket_);
  }
  // Counted only after the send succeeded; otherwise release would report a document as unwritten
  // that the pool never took.
  if (kind) {
    tally_[vb].queued[*kind].fetch_add(1, std::memory_order_relaxed);
    tally_[vb].queuedBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  return {};
}

base::Error Callbacks::Close() {
  if (closed_) return {};
  // Set before anything can fail, so the destructor does not release a second time. A repeated
  // Close returns no error, even if the first one did.
  closed_ = true;
  // The workers drain what was queued. A write error meanwhile fails the bucket whatever the rest
  // does, so the writes still in flight are then cancelled rather than waited for: one that hangs
  // would hold the restore up until its timeout.
  for (const auto& queue : memcachedPool_->IngestionStreams()) queue.Close();
  auto stopped = base::Channel<bool>::New(0);
  // Stop blocks until the workers are done, so it runs on its own thread while this one watches
  // for a write error. The thread uses this object and must be joined on both paths below.
  std::thread stopper([this, stopped] {
    memcachedPool_->Stop();
    stopped.Close();
  });
  // The pool's context too: a Document may have taken the failure off the error queue.
  const base::Context& failed = memcachedPool_->Failed();
  auto picked = base::Select(failed, base::RecvCase(stopped), base::RecvCase(memcachedPool_->ErrorStream()));
  // Without a pick, the pool's context decides; with one, only an error received from the stream
  // counts, not the end of Stop.
  const bool writeFailed = picked ? picked->index() == 1 && std::get<1>(*picked) : failed.IsDone();
  if (writeFailed) {
    // Cancel comes before join: the writes that Stop waits for end through it, and joining first
    // would wait for a hanging one.
    memcachedPool_->Cancel();
    stopper.join();
    release();
    return picked ? *std::get<1>(*picked) : failed.Cause();
  }
  stopper.join();
  if (base::Error err = memcachedPool_->Close()) return err;
  // An error may have arrived just as Stop finished and the select took the other case, so the
  // queue is looked at once more, without waiting. Only then may the statistics be marked
  // complete.
  base::Result<std::optional<base::Error>> left = memcachedPool_->ErrorStream().TryReceive();
  if (left && *left) return **left;
  return stats_ ? stats_->MarkComplete() : base::Error();
}

void Callbacks::release() {
  closed_ = true;
  // Nothing more is taken; Close cancels each worker and its writes in flight, waits for its tasks
  // and closes its agent.
  for (const auto& queue : memcachedPool_->IngestionStreams()) queue.Close();
  if (base::Error err = memcachedPool_->Close()) {
    plumelog::Warnf("(Pool) ({}) Failed to close the writers of a stopped restore: {}", bucket_, err.Message());
  }
  // Drops the documents no worker took. They are not counted here; the tallies below already
  // include them. An empty optional marks a closed queue with nothing left.
  for (const auto& queue : memcachedPool_->IngestionStreams()) {
    while (base::Result<std::optional<ingestionPayload>> left = queue.TryReceive()) {
      if (!*left) break;
    }
  }
  if (!stats_) return;
  uint64_t unfinished = 0;
  for (uint16_t vb = 0; vb < value::MaxVBuckets; ++vb) {
    value::VBucketStats* v = stats_->VBucket(vb);
    if (!v) continue;
    const vbTally& t = tally_[vb];
    const counted now = countedIn(*v);
    // The min keeps the unsigned subtraction from wrapping: 10 counted with 12 noted as not the
    // pool's gives 0, not a huge number.
    const uint64_t finishedBytes = now.bytes - std::min(now.bytes, t.notPoolBytes.load(std::memory_order_relaxed));
    const uint64_t queuedBytes = t.queuedBytes.load(std::memory_order_relaxed);
    bool errored = false;
    for (std::size_t k = 0; k < kKinds; ++k) {
      // For example, a record that began with 100 mutations and now shows 105 has 5 finished; if 8
      // were queued, 3 are added as errored.
      const uint64_t finished = now.docs[k] - std::min(now.docs[k], t.notPool[k].load(std::memory_order_relaxed));
      const uint64_t queued = t.queued[k].load(std::memory_order_relaxed);
      if (queued <= finished) continue;
      erroredCell(*v, k).Add(queued - finished);
      unfinished += queued - finished;
      errored = true;
    }
    // Bytes are corrected only where a document is missing, so a mere difference in bytes does not
    // mark a vBucket as errored.
    if (!errored) continue;
    v->errored.Store(true);
    if (queuedBytes > finishedBytes) v->bytes_errored.Add(queuedBytes - finishedBytes);
  }
  if (unfinished > 0) {
    plumelog::Warnf("(Pool) ({}) Stopped with {} documents queued but not written; they are counted as errored",
                    bucket_, unfinished);
  }
}

}  // namespace backup::orvelle
