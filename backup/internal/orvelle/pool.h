// The key-value writer pool of a restore: one worker per agent, each with a dispatcher that sends
// queued documents as writes, a handler that waits for them in the order they were queued and
// counts their outcomes, and an activity monitor; plus the two ways of mapping vBuckets to workers.
//
// Lifecycle: build (agents connected), Start, then the document callbacks put documents on the
// ingestion queues and read the error queue; Stop (queues closed and drained), then Close (agents
// closed). Cancel, or a Close that finds a worker still running, cancels the writes in flight
// instead of waiting for them, so a failed restore does not wait out a hung write's timeout. Memory: at most ingestion size + operation size + 2 documents per worker are held, and
// no value is copied (the documents are shared with the operations).
//
// Threads: the pool's and the worker's methods are called from one controlling thread; the
// queues may be used from any thread. SetBucketStats comes before the first document is queued:
// the queues order it before the worker's tasks read it. No worker ever blocks on the error queue:
// an error that finds it full is counted (DroppedErrors) and dropped, the earlier ones kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/operation.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/stats.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/types/freelist/freelist.h"

namespace backup::orvelle {

inline constexpr char kEnvIngestionStreamSize[] = "OV_POOL_INGESTION_STREAM_SIZE";
inline constexpr char kEnvOperationStreamSize[] = "OV_POOL_OPERATION_STREAM_SIZE";
inline constexpr char kEnvOperationTimeout[] = "OV_MEMCACHED_OPERATION_TIMEOUT";
inline constexpr char kEnvOperationMaxRetries[] = "OV_MEMCACHED_OPERATION_MAX_RETRIES";
inline constexpr char kEnvActivityMonitorFrequency[] = "OV_POOL_ACTIVITY_MONITOR_FREQUENCY";

inline const base::Error ErrOperationTimedOut = base::Error::New("operation failed: timeout reached");
// The cause of Failed() when the pool was closed or cancelled before any write failed.
inline const base::Error ErrWriterPoolClosed = base::Error::New("the writer pool was closed");
inline const base::Error ErrDocumentLocked = base::Error::New(
    "one of the documents being restored is marked as locked in the target cluster; check the logs for the key "
    "of the document and consider unlocking it or waiting for the lock to expire before retrying with the "
    "'--resume' flag");

// A write refused for want of access rights; api is the operation's name ("set", "delete", ...).
struct AccessViolationError {
  std::string api;
};
base::Error NewAccessViolationError(std::string_view api);

using AgentFactory = std::function<base::Result<std::unique_ptr<MemcachedAgent>>(
    const std::string& host, const std::string& bucket, const std::shared_ptr<auth::BaseProvider>& provider,
    const toolshed::http::tls::Config* tls)>;

struct MemcachedWorkerPoolOptions {
  std::string Host;
  std::string Bucket;
  std::shared_ptr<auth::BaseProvider> BaseProvider;
  std::shared_ptr<const toolshed::http::tls::Config> TLSConfig;  // none: plain connections
  int NumWorkers = 0;
  int MetaOptions = -1;  // -1: plain set and delete
  // How each worker's agent is made; empty: NewQuillonAgent. Tests put a fake here.
  AgentFactory NewAgent;
  // The monitor's beat; nil: a ticker of the monitor frequency. Tests drive the monitor with it.
  base::Channel<base::TimePoint> MonitorTicks;
};

struct ingestionPayload {
  uint16_t vbID = 0;
  std::shared_ptr<const value::Document> document;
};

struct MemcachedWorkerOptions {
  MemcachedWorkerPoolOptions Pool;
  base::Channel<ingestionPayload> IngestionStream;
  base::Channel<base::Error> ErrorStream;
  // Called with every error the worker reports; the pool's Failed() takes the first.
  base::CancelCauseFunc Fail;
};

class MemcachedWorker {
 public:
  MemcachedWorker(const MemcachedWorkerOptions& opts, std::unique_ptr<MemcachedAgent> agent,
                  OperationOptions operationOptions);
  // Cancels and waits for the tasks if Close was not called; the agent is not closed then.
  ~MemcachedWorker();
  MemcachedWorker(const MemcachedWorker&) = delete;
  MemcachedWorker& operator=(const MemcachedWorker&) = delete;

  void SetBucketStats(std::shared_ptr<value::BucketStats> stats) { stats_ = std::move(stats); }
  void Start(std::size_t operationStreamSize);
  // Once the ingestion queue is closed: waits until everything queued was written and processed.
  void Stop();
  // Cancels the tasks and the writes in flight, waits for all three tasks, closes the agent and
  // returns its error.
  base::Error Close();
  // Cancels the tasks and completes the writes in flight with the request-canceled error, without
  // waiting. A Stop under way then returns once the tasks have seen it. Any thread.
  void Cancel();

  const OperationOptions& operationOptions() const { return operationOptions_; }
  uint64_t DroppedErrors() const { return droppedErrors_.load(std::memory_order_relaxed); }

 private:
  struct inFlight;
  struct keyEntry {
    inFlight* item = nullptr;  // none: free
    std::size_t hash = 0;
  };
  enum class sendOutcome { sent, failed, cancelled };

  void dispatch();
  inFlight* takeItem();
  void releaseItem(inFlight* item);
  void track(inFlight* item);
  void untrack(const inFlight* item);
  std::size_t probeLastWrite(const inFlight& item) const;
  void awaitEarlierWrite(inFlight& item);
  void rememberWrite(inFlight* item);
  void forgetWrite(inFlight* item);
  void growLastWrites();
  sendOutcome dispatchOperation(Operation& op, uint16_t vbID, const value::Document& doc);
  void handle();
  void processOperation(const Operation& op);
  void incrementAndHandleError(const Operation& op, bool skipped, const base::Error& err);
  void report(const base::Error& err);
  void startActivityMonitor();
  void driveActivityMonitor(const base::Context& ctx, base::Duration frequency);
  void finishTasks();

  const std::string bucket_;
  const int metaOptions_;
  // Every write's record, reused: a record is free again once the handler has processed its write
  // (or it failed to be sent), so there are at most as many as writes in flight (operation size +
  // 2). Declared before the agent so that they outlive its callbacks, which refer to them.
  std::vector<std::unique_ptr<inFlight>> items_;  // the dispatcher's
  std::mutex freeMu_;                             // guards free_
  std::vector<inFlight*> free_;
  const std::unique_ptr<MemcachedAgent> agent_;
  const base::Channel<base::Error> errorStream_;
  const base::CancelCauseFunc fail_;
  const base::Channel<ingestionPayload> ingestionStream_;
  const base::Channel<base::TimePoint> monitorTicks_;
  const OperationOptions operationOptions_;
  std::shared_ptr<value::BucketStats> stats_;

  base::Context ctx_;
  base::CancelFunc cancelFunc_;
  base::Channel<inFlight*> operationStream_;
  base::CancelFunc checkerCancelFunc_;
  std::atomic<uint64_t> checkerItemsProcessed_{0};
  std::atomic<uint64_t> droppedErrors_{0};
  // vBuckets with a write that failed: their resume point stays before it. Set before the
  // failed document's successors are processed (by the handler, or by the dispatcher before it
  // queues them).
  std::unique_ptr<std::atomic<bool>[]> failedVBs_;
  // Without conflict resolution (options bit 0x08, plain writes included) the cluster keeps
  // whichever write lands last, and the core client may retry a write after a later one of the
  // same key has landed. So a key's next write is sent only once its previous one has completed.
  // The dispatcher's alone: by vBucket, collection id and key, the record of the last write sent.
  // Open addressing over a power of two at least twice the records; the key is compared against
  // the record's own document, so none is copied. A record is in at most one entry, which it
  // leaves when it is reused, so the table allocates only while the records grow.
  const bool lastWriteWins_;
  std::vector<keyEntry> lastWriteOfKey_;
  // The writes sent and not yet processed, in the order sent (the handler's order), so that Cancel
  // reaches every one; those no handler will take (the worker was cancelled) stay listed until the
  // agent is closed, and their records, with the documents, until the worker is destroyed.
  std::mutex sentMu_;  // guards sentHead_, sentTail_, inFlight::nextSent and cancelled_
  inFlight* sentHead_ = nullptr;
  inFlight* sentTail_ = nullptr;
  bool cancelled_ = false;
  bool started_ = false;
  bool finished_ = false;

  base::WaitGroup ingestionWg_;  // the dispatcher
  base::WaitGroup operationWg_;  // the handler
  base::WaitGroup checkerWg_;    // the monitor
};

// Reads the operation timeout and retries, and builds the agent ("failed to create Memcached
// agent: %w").
base::Result<std::unique_ptr<MemcachedWorker>> NewMemcachedWorker(const MemcachedWorkerOptions& opts);

class MemcachedWorkerPool {
 public:
  // failure: the context the workers' Fail cancels, and that cancel.
  MemcachedWorkerPool(base::Channel<base::Error> errorStream, std::vector<base::Channel<ingestionPayload>> ingestion,
                      std::size_t operationStreamSize, std::vector<std::unique_ptr<MemcachedWorker>> workers,
                      std::pair<base::Context, base::CancelCauseFunc> failure);

  void Start();
  // Closes every ingestion queue, then stops every worker in order.
  void Stop();
  // Closes every worker in order, also after one fails; "failed to close worker %d: %w" for the
  // first failure.
  base::Error Close();
  // Cancels every worker and its writes in flight (MemcachedWorker::Cancel); does not wait.
  void Cancel();
  void SetBucketStats(const std::shared_ptr<value::BucketStats>& stats);

  const base::Channel<base::Error>& ErrorStream() const { return errorStream_; }
  // Done once a write failed or Close or Cancel began; its Cause() is the first write error, else
  // ErrWriterPoolClosed. A sender blocked on a hung worker's full queue waits on it too, since
  // the error queue's one copy of a failure wakes only one of several such senders.
  const base::Context& Failed() const { return failed_; }
  // Index = worker id.
  const std::vector<base::Channel<ingestionPayload>>& IngestionStreams() const { return ingestionStreams_; }
  std::size_t OperationStreamSize() const { return operationStreamSize_; }
  std::size_t NumWorkers() const { return workers_.size(); }
  uint64_t DroppedErrors() const;

 private:
  const base::Channel<base::Error> errorStream_;
  const std::vector<base::Channel<ingestionPayload>> ingestionStreams_;
  const std::size_t operationStreamSize_;
  const std::vector<std::unique_ptr<MemcachedWorker>> workers_;
  const base::Context failed_;
  const base::CancelCauseFunc fail_;
};

// The workers exist but do not run. A worker that fails to build fails the pool ("failed to
// initialise worker %d: %w") and closes the agents of the workers built before it.
base::Result<std::unique_ptr<MemcachedWorkerPool>> NewMemcachedWorkerPool(const MemcachedWorkerPoolOptions& opts);

// Which vBuckets a worker serves, chosen by name.
using WorkerAllocatorType = std::string;
inline constexpr char kWorkerAllocatorModulo[] = "modulo";
inline constexpr char kWorkerAllocatorUnused[] = "unused";

class workerAllocator {
 public:
  virtual ~workerAllocator() = default;
  // May wait for a free worker until ctx is done.
  virtual base::Error allocate(uint16_t vbID, const base::Context& ctx = base::Context()) = 0;
  virtual base::Error deallocate(uint16_t vbID) = 0;
  virtual uint32_t getWorkerID(uint16_t vbID) = 0;
};

// vbID modulo the number of workers; no state.
class moduloWorkerAllocator final : public workerAllocator {
 public:
  explicit moduloWorkerAllocator(int workers) : workers_(workers) {}
  base::Error allocate(uint16_t, const base::Context& = base::Context()) override { return {}; }
  base::Error deallocate(uint16_t) override { return {}; }
  uint32_t getWorkerID(uint16_t vbID) override {
    return workers_ > 0 ? static_cast<uint32_t>(vbID % workers_) : 0;
  }

 private:
  const int workers_;
};

// A worker of its own for every open vBucket, handed out first in, first out. allocate waits for
// a free worker without holding the lock that getWorkerID and deallocate take. deallocate forgets
// the vBucket, so a second one returns nothing to the free list twice.
class unusedWorkerAllocator final : public workerAllocator {
 public:
  explicit unusedWorkerAllocator(int workers);
  base::Error allocate(uint16_t vbID, const base::Context& ctx = base::Context()) override;
  base::Error deallocate(uint16_t vbID) override;
  uint32_t getWorkerID(uint16_t vbID) override;

 private:
  toolshed::types::freelist::FreeList<uint32_t> fl_;  // safe by itself
  std::mutex mu_;                                      // guards vbToWorker_
  std::map<uint16_t, uint32_t> vbToWorker_;
};

inline std::unique_ptr<unusedWorkerAllocator> newUnusedWorkerAllocator(int workers) {
  return std::make_unique<unusedWorkerAllocator>(workers);
}

}  // namespace backup::orvelle
