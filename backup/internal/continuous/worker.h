// A worker of a bucket's pool: it backs up the staged generations of the vBuckets it is given
// (vBucket v of a bucket always goes to the same worker) into the bucket's backup location.
//
// Tasks. The manager pushes a WorkerTask per new vBucket UUID directory or generation directory of
// the staging tree (<path>/<vBucket>/<vBucket UUID>/<generation>). The queue is ordered by due
// time and drained on every tick of the worker's ticker (250 ms): all tasks due by then are
// handled one after another. A Push (a task due now) also wakes the worker at once, so a new
// generation does not wait for the next tick; retries wait for the ticks. Handling a task backs
// up every staged generation of its vBucket UUID in ascending order: read the generation's
// "metadata", ask the UUID's state machine what to copy under which destination UUID, pick the
// SSTables that overlap that range, record gaps, give each SSTable its backup file id, hand it all
// to Dest::ActionBackup, and then remove the generation directory (renamed aside at once, see
// RemovingGenerationSuffix, and removed once the worker has handled every task due and no other
// worker of the process is handling one, or a few ticks later; a stop leaves them to the next
// listing of their vBucket UUID).
//
// No staged generation is removed before its data is backed up or recorded as a gap:
// - a generation directory goes only after ActionBackup returned, i.e. after its part files are
//   synced and "metadata.json" is atomically replaced; a failure leaves it staged for the retry;
// - the "waiting" state drops staged generations only when nothing in the backup location links
//   to the UUID yet; the staged tables are append-only, so the next generation lists the same
//   tables with all their bytes and copies them from where the backup stands;
// - a task that falls further behind than interval x allowed-behind multiplier (whole part) drops
//   its UUID's staged generations; what the next generation's tables no longer hold is recorded
//   as a gap then.
//
// Cancellation: each task runs under the worker's context with the task's deadline, and honours it
// between generations, between instructions, in the state machine's and the file-id lookups and
// in Dest::ActionBackup (between tables, and every chunk of a copy or of the copied parts' syncs).
// A stop therefore ends the task in hand within one chunk; the generation it was copying stays
// staged, since its directory goes only after a successful backup. Removals of generations renamed
// aside wait for no stop either.
//
// Retries: a failed task is queued again with the retryer's exponential delay for attempt
// Attempt+1 (200 ms, 400 ms, ... with the default minimum of 100 ms, at most 10 s, no jitter), with
// the same id and first queueing time, until its deadline passes.
//
// Backup file ids: per destination UUID the worker keeps the storage engine's table id and
// key-value store UUID that it last gave a backup file id to. The same table of the same store
// keeps its id (only its new bytes are copied); another table gets the next id; a different store
// UUID counts one rollback and is adopted. The state lives in memory and is stored with every
// backup; it changes only when that backup succeeded, so a retry reuses the same ids and rewrites
// the same part files.
//
// Time comes from the injected clock and ticker (WorkerOptions), so tests step it exactly; the
// worker never sleeps (a retry is a due time in the queue).
//
// Settings, read once per process from the environment (unset or unparsable keeps the default; a
// value that is taken is logged): "OV_TIDEMARK_RETRY_MIN_DELAY" and "OV_TIDEMARK_RETRY_MAX_DELAY"
// (durations) at the first NewWorker, "OV_TIDEMARK_ALLOWED_BEHIND_MULTIPLIER" (a number) at the
// first task handled, "OV_TIDEMARK_WORKERS_PER_BUCKET" where the manager reads it.
//
// Thread safety: Push and PushIn may be called from any thread while the worker runs (the queue
// has its own mutex); Start, Cancel and Stop belong to one owner (the manager's task). Everything else —
// state machines, file-id records — is touched only by the worker's own task. The Dest is shared
// with the bucket's other workers, which write disjoint vBuckets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/destinations/metadata.h"
#include "backup/internal/continuous/state_machine.h"
#include "backup/internal/continuous/stats/statistician.h"
#include "backup/internal/value/bucket.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/slog.h"
#include "base/sync.h"
#include "base/time.h"
#include "toolshed/types/pq/pq.h"
#include "toolshed/utils/retry/retry.h"

namespace backup::continuous {

inline constexpr base::Duration DefaultRetryMinDelay = 100 * base::kMillisecond;
inline constexpr base::Duration DefaultRetryMaxDelay = 10 * base::kSecond;
inline constexpr double DefaultAllowedBehindMultiplier = 3;
inline constexpr uint64_t DefaultWorkersPerBucket = 2;
inline constexpr base::Duration WorkerTickPeriod = 250 * base::kMillisecond;

// A generation directory is renamed to "<generation>.removing" before it is removed: a removal cut
// short (the process killed) then leaves a name nobody takes for a generation, and the next
// listing of its vBucket UUID finishes it. Without it a half-removed generation, its metadata
// gone, would be retried for ever.
inline constexpr std::string_view RemovingGenerationSuffix = ".removing";

// The settings above as this process uses them.
base::Duration RetryMinDelay();
base::Duration RetryMaxDelay();
double AllowedBehindMultiplier();
uint64_t WorkersPerBucket();

enum class WorkerTaskType {
  kNewVBucketUUID,  // a new vBucket UUID directory: back up whatever generations it holds
  kNewGeneration,   // a new generation directory
};
inline constexpr WorkerTaskType WorkerTaskTypeNewVBucketUUID = WorkerTaskType::kNewVBucketUUID;
inline constexpr WorkerTaskType WorkerTaskTypeNewGeneration = WorkerTaskType::kNewGeneration;
// "newVBucketUUID" and "newGeneration", as logs show them.
std::string_view ToString(WorkerTaskType type);

struct WorkerTask {
  uint64_t id = 0;  // 0: the queue gives the next id
  WorkerTaskType type = WorkerTaskTypeNewVBucketUUID;
  uint16_t vbid = 0;
  uint64_t uuid = 0;
  uint64_t generation = 0;  // the generation announced ("newGeneration" only)
  int64_t attempt = 0;      // raised by one at every retry
  base::Time original_queue_time{};  // zero: the time of the push

  // Group of "id", "type", "vbid", "uuid" and, for "newGeneration", "generation".
  base::slog::Value LogValue() const;
};

// Periodic ticks for the worker's loop; used by the worker's task only.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Where the ticks arrive; a nil channel (never ready) until Start.
  virtual base::Channel<base::TimePoint> Channel() const = 0;
  virtual void Start(base::Duration period) = 0;
  virtual void Stop() = 0;
};

// The system's periodic ticker (base::Ticker).
class RealTicker final : public Ticker {
 public:
  base::Channel<base::TimePoint> Channel() const override;
  void Start(base::Duration period) override;
  void Stop() override;

 private:
  std::optional<base::Ticker> ticker_;
};

// The wall clock that due times and deadlines are measured on; must be safe to call from any
// thread.
using NowFunc = std::function<base::Time()>;

struct WorkerOptions {
  NowFunc now{};  // absent: base::Time::Now
  // Absent: the process's settings above.
  std::optional<base::Duration> retry_min_delay{};
  std::optional<base::Duration> retry_max_delay{};
  std::optional<double> allowed_behind_multiplier{};
  // Tasks are handled on ticks only, not also at once on Push (tests that step the clock).
  bool ticks_only = false;
};

class Worker {
 public:
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();  // Stop

  // Queues the task due now (counted on the worker-queue gauge).
  void Push(WorkerTask task);
  // Queues the task due after delay.
  void PushIn(WorkerTask task, base::Duration delay);
  // Starts the worker's task under a context derived from ctx.
  void Start(const base::Context& ctx);
  // Cancels the worker's task without waiting for it: the task in hand ends at its next look at
  // the context (between generations, between tables, or after the chunk being copied), and the
  // generation it was copying stays staged. Nothing unless started.
  void Cancel();
  // Cancels the worker's task and waits until it has ended; nothing unless started. Tasks still
  // queued are dropped with the worker. A stopped worker is not started again.
  void Stop();

  unsigned N() const { return n_; }

 private:
  friend std::unique_ptr<Worker> NewWorker(unsigned, stats::Statistician, std::unique_ptr<Ticker>, std::string,
                                           std::string, value::BucketUUID, base::Duration,
                                           std::shared_ptr<destinations::Dest>, NewStateMachineFunc, WorkerOptions);
  struct VBucketState {
    // By destination UUID; an absent entry is not loaded yet.
    std::map<uint64_t, destinations::FileIDsInfo> file_ids;
    // By the UUID whose generations drive it.
    std::map<uint64_t, std::unique_ptr<StateMachine>> machines;
  };

  Worker(unsigned n, stats::Statistician statistician, std::unique_ptr<Ticker> ticker, std::string node_uuid,
         std::string path, value::BucketUUID bucket, base::Duration interval,
         std::shared_ptr<destinations::Dest> destination, NewStateMachineFunc new_state_machine,
         WorkerOptions options);

  void Queue(WorkerTask task, base::Duration delay);
  std::optional<WorkerTask> Pop();
  void Run(const base::Context& ctx);
  void HandleTask(const base::Context& ctx, WorkerTask task);
  void HandleError(WorkerTask task, const base::Error& err);
  base::Error HandleUUID(const base::Context& ctx, uint16_t vbid, uint64_t uuid, std::optional<uint64_t> expected);
  base::Error HandleGeneration(const base::Context& ctx, uint16_t vbid, uint64_t uuid, uint64_t generation);
  base::Result<std::vector<uint64_t>> GetUUIDGenerations(uint16_t vbid, uint64_t uuid) const;
  base::Result<destinations::FileIDsInfo> LoadFileIDs(const base::Context& ctx, uint16_t vbid, uint64_t uuid);
  base::Result<uint64_t> MaybeBumpFileID(const base::Context& ctx, std::optional<destinations::FileIDsInfo>& ids,
                                         uint16_t vbid, uint64_t uuid, uint64_t table_id,
                                         const std::string& kv_store_uuid);
  base::Error ClearUUID(uint16_t vbid, uint64_t uuid);
  // Renames the generation aside; its removal waits for RemoveRenamedAside.
  base::Error ClearGeneration(uint16_t vbid, uint64_t uuid, uint64_t generation);
  // Removes the generations renamed aside since the last call, until ctx is done.
  void RemoveRenamedAside(const base::Context& ctx);

  const base::slog::Logger l_;
  const unsigned n_;
  const std::unique_ptr<Ticker> ticker_;
  const stats::Statistician statistician_;
  const std::string path_;  // the bucket's staging directory
  const value::BucketUUID bucket_;
  const std::string node_uuid_;
  const base::Duration interval_;
  const std::shared_ptr<destinations::Dest> destination_;
  const NewStateMachineFunc new_state_machine_;
  const toolshed::utils::retry::Retryer<> retryer_;
  const NowFunc now_;
  const std::optional<double> allowed_behind_multiplier_;
  // A Push's nudge to drain the queue now; nil with ticks_only (never ready).
  const base::Channel<std::monostate> wake_;

  std::mutex mu_;  // guards queue_ and next_id_
  toolshed::types::pq::PriorityQueue<WorkerTask> queue_;  // priority: minus the due time in Unix ns
  uint64_t next_id_ = 1;

  std::map<uint16_t, VBucketState> vbs_;  // the worker's task only
  // Generations renamed aside and not yet removed (the worker's task only). Removing a staged
  // table frees its blocks, which takes a while for a big one and slows the syncs of copies under
  // way; done once nothing is due and no worker of the process is handling a task, it stays off
  // the way from staged to backed up. At most kMaxRenamedAside wait, for at most
  // kMaxDeferredPasses passes over the queue (ticks or wakes) that found another worker busy.
  std::vector<std::string> renamed_aside_;
  static constexpr std::size_t kMaxRenamedAside = 8;
  int deferred_passes_ = 0;
  static constexpr int kMaxDeferredPasses = 8;

  // The owner's only.
  bool running_ = false;
  base::CancelFunc cancel_;
  base::WaitGroup wg_;
};

// A worker, not started, for worker number n of the bucket's pool. `path` is the bucket's staging
// directory; `interval` the bucket's continuous-backup interval, which must be above zero (an
// assertion); `destination` the bucket's backup location, shared by the pool.
std::unique_ptr<Worker> NewWorker(unsigned n, stats::Statistician statistician, std::unique_ptr<Ticker> ticker,
                                  std::string node_uuid, std::string path, value::BucketUUID bucket,
                                  base::Duration interval, std::shared_ptr<destinations::Dest> destination,
                                  NewStateMachineFunc new_state_machine, WorkerOptions options = {});

}  // namespace backup::continuous
