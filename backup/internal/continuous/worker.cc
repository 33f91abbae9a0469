/*
 * Runs one backup worker: tasks wait in a queue ordered by due time, and a single thread takes
 * them when a tick or a push wakes it. For a task it lists the staged generations of a vBucket
 * UUID, reads each one's metadata, and lets that UUID's state machine say which sequence numbers
 * to copy and where. The destination performs the copy, and only then is the generation cleared
 * from staging. A failed task is queued again with a growing delay until its deadline, after which
 * the staged data is dropped and a gap accepted. The queue is guarded by mu_; the per-vBucket
 * state and the list of renamed directories are used without a lock by the code that Run calls.
 */
#include "backup/internal/continuous/worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/assert/assert.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/utils/logging/plumelog_handler.h"
#include "base/gofmt.h"
#include "base/strconv.h"
#include "toolshed/fs/util/dirs.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/environment/variable/variable.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous {

namespace slog = base::slog;
namespace fsutil = toolshed::fs::util;
namespace env = toolshed::environment::variable;
using destinations::FileIDsInfo;
using utils::logging::UserDataAttr;

namespace {

// A setting from the environment; the default when unset or unparsable, else logged once taken.
template <class T, class Get>
T Setting(Get get, const char* name, T def, const char* message, const char* key) {
  std::optional<T> v = get(name);
  if (!v) return def;
  slog::Default().Info(message, key, *v);
  return *v;
}

// <base>/<vBucket>/<vBucket UUID>[/<generation>], all decimal.
std::string FormatPath(const std::string& base, uint16_t vbid, uint64_t uuid) {
  return fmt::format("{}/{}/{}", base, vbid, uuid);
}
std::string FormatPath(const std::string& base, uint16_t vbid, uint64_t uuid, uint64_t generation) {
  return fmt::format("{}/{}/{}/{}", base, vbid, uuid, generation);
}

// Digits alone are not enough: the value must fit 64 bits, so 18446744073709551616 is refused, and
// so is empty text.
bool IsNumber(std::string_view s) { return base::ParseUint(s, 10, 64).has_value(); }

// Workers of the process handling tasks now. Removing a staged table frees its blocks, and where
// the file system discards freed blocks as its journal commits, every sync of a copy in flight
// waits for those discards too: a worker removes while none is copying, if it can.
std::atomic<int> workers_handling{0};

// The task's deadline: first queueing plus interval times the whole part of the multiplier.
base::Time Deadline(const WorkerTask& task, base::Duration interval, double multiplier) {
  // A multiplier below 1, or NaN, counts as 0 and puts the deadline at the first queueing itself.
  // With an interval of 2 minutes and a multiplier of 2.9, the whole part 2 gives a deadline 4
  // minutes after it.
  const double whole = multiplier < 1 || std::isnan(multiplier) ? 0 : std::floor(multiplier);
  const double ns = static_cast<double>(interval.count()) * whole;
  // Converting a double outside the int64_t range is undefined, so large products, infinity
  // included, are caught before the cast. The limit itself rounds up to 2^63 as a double, which is
  // why the comparison is >= and not >.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max()))
    return task.original_queue_time.Add(base::Duration::max());
  return task.original_queue_time.Add(base::Duration(static_cast<int64_t>(ns)));
}

}  // namespace

// The value is read on the first call and kept for the life of the process, so later changes to
// the environment have no effect. The three getters that follow work the same way, and
// initialization of the local static is thread-safe.
base::Duration RetryMinDelay() {
  static const base::Duration d =
      Setting(env::GetDuration, "OV_TIDEMARK_RETRY_MIN_DELAY", DefaultRetryMinDelay, "setting min delay", "delay");
  return d;
}

base::Duration RetryMaxDelay() {
  static const base::Duration d =
      Setting(env::GetDuration, "OV_TIDEMARK_RETRY_MAX_DELAY", DefaultRetryMaxDelay, "setting max delay", "delay");
  return d;
}

// Deadline uses only the whole part of this value, so 2.0 and 2.9 act alike.
double AllowedBehindMultiplier() {
  static const double m = Setting(env::GetFloat64, "OV_TIDEMARK_ALLOWED_BEHIND_MULTIPLIER",
                                  DefaultAllowedBehindMultiplier, "setting behind multiplier", "multiplier");
  return m;
}

uint64_t WorkersPerBucket() {
  static const uint64_t n = Setting(env::GetUint64, "OV_TIDEMARK_WORKERS_PER_BUCKET", DefaultWorkersPerBucket,
                                    "setting workers per bucket", "workers");
  return n;
}

// The switch has no default label, which lets a compiler warn when an enumerator is added without
// a name. A value outside the enumeration ends at "unknown".
std::string_view ToString(WorkerTaskType type) {
  switch (type) {
    case WorkerTaskType::kNewVBucketUUID:
      return "newVBucketUUID";
    case WorkerTaskType::kNewGeneration:
      return "newGeneration";
  }
  return "unknown";
}

slog::Value WorkerTask::LogValue() const {
  std::vector<slog::Attr> attrs{slog::Uint64("id", id), slog::String("type", std::string(ToString(type))),
                                slog::Uint64("vbid", vbid),
                                slog::Uint64("uuid", uuid)};
  // Only a new-generation task carries a generation that means something; for the other type
  // HandleTask ignores the field, so it is not logged either.
  if (type == WorkerTaskTypeNewGeneration) attrs.push_back(slog::Uint64("generation", generation));
  return slog::Value::OfGroup(std::move(attrs));
}

// There is no ticker before Start, so Run starts it before asking for the channel. After Stop the
// ticker object remains, and so does its channel.
base::Channel<base::TimePoint> RealTicker::Channel() const {
  return ticker_ ? ticker_->C() : base::Channel<base::TimePoint>();
}

void RealTicker::Start(base::Duration period) { ticker_.emplace(period); }

void RealTicker::Stop() {
  if (ticker_) ticker_->Stop();
}

std::unique_ptr<Worker> NewWorker(unsigned n, stats::Statistician statistician, std::unique_ptr<Ticker> ticker,
                                  std::string node_uuid, std::string path, value::BucketUUID bucket,
                                  base::Duration interval, std::shared_ptr<destinations::Dest> destination,
                                  NewStateMachineFunc new_state_machine, WorkerOptions options) {
  // Deadline multiplies by the interval: with zero, every task would be due to expire at the
  // moment it was queued.
  assert::GreaterThan(interval, base::Duration::zero(), "continuous backup interval must be greater than 0");
  return std::unique_ptr<Worker>(new Worker(n, std::move(statistician), std::move(ticker), std::move(node_uuid),
                                            std::move(path), std::move(bucket), interval, std::move(destination),
                                            std::move(new_state_machine), std::move(options)));
}

// value_or evaluates its argument even when the option is set, so building a worker always reads
// the two retry settings. The behind multiplier stays optional, and its setting is looked up only
// when a task is handled. The clock can be replaced through options.now, and queue times, due
// times and deadlines all use it.
Worker::Worker(unsigned n, stats::Statistician statistician, std::unique_ptr<Ticker> ticker, std::string node_uuid,
               std::string path, value::BucketUUID bucket, base::Duration interval,
               std::shared_ptr<destinations::Dest> destination, NewStateMachineFunc new_state_machine,
               WorkerOptions options)
    : l_(slog::Default().With("worker", n, "bucket", bucket.String(), "process", "worker")),
      n_(n),
      ticker_(std::move(ticker)),
      statistician_(std::move(statistician)),
      path_(std::move(path)),
      bucket_(std::move(bucket)),
      node_uuid_(std::move(node_uuid)),
      interval_(interval),
      destination_(std::move(destination)),
      new_state_machine_(std::move(new_state_machine)),
      retryer_(toolshed::utils::retry::RetryerOptions<>{
          .algorithm = toolshed::utils::retry::AlgorithmExponential,
          .min_delay = options.retry_min_delay.value_or(RetryMinDelay()),
          .max_delay = options.retry_max_delay.value_or(RetryMaxDelay()),
      }),
      now_(options.now ? std::move(options.now) : NowFunc(&base::Time::Now)),
      allowed_behind_multiplier_(options.allowed_behind_multiplier),
      wake_(options.ticks_only ? base::Channel<std::monostate>() : base::Channel<std::monostate>::New(1)) {}

// Run works on this object from its own thread, so the destructor must wait for it before the
// members go away.
Worker::~Worker() { Stop(); }

void Worker::Push(WorkerTask task) {
  statistician_.TaskPushedToWorkerQueue(bucket_.name, n_);
  // The task goes in before the nudge. The other way round, the worker could wake, find the queue
  // empty and leave the task until the next tick.
  Queue(std::move(task), base::Duration::zero());
  // One pending nudge is enough: the worker drains everything due when it takes it.
  (void)wake_.TrySend(std::monostate{});
}

// Sends no nudge, since the task is usually not due yet. It is taken at the first tick or nudge
// after its due time, so the real delay can be somewhat longer than the one asked for.
void Worker::PushIn(WorkerTask task, base::Duration delay) {
  statistician_.TaskPushedToWorkerQueue(bucket_.name, n_);
  Queue(std::move(task), delay);
}

void Worker::Queue(WorkerTask task, base::Duration delay) {
  const base::Time now = now_();
  std::lock_guard lock(mu_);
  // Set only on the first queueing. A retry comes back with its time and id intact, so the
  // deadline keeps counting from the start and the log lines of one task share an id.
  if (task.original_queue_time.IsZero()) task.original_queue_time = now;
  if (task.id == 0) task.id = next_id_++;
  const int64_t due = now.Add(delay).UnixNano();
  // The queue hands out the highest priority first, so the due time is negated: of two tasks due
  // at 100 and 200, -100 is the larger and the earlier task leads.
  queue_.Enqueue({.payload = std::move(task), .priority = -due});
}

// The head is the task due earliest, so if it is not due, nothing else is either. It has to be
// dequeued to be looked at, and goes back unchanged when its time has not come. A task due exactly
// now is returned.
std::optional<WorkerTask> Worker::Pop() {
  const int64_t now = now_().UnixNano();
  std::lock_guard lock(mu_);
  if (queue_.Len() == 0) return std::nullopt;
  toolshed::types::pq::Item<WorkerTask> head = queue_.Dequeue();
  if (-head.priority <= now) return std::move(head.payload);
  queue_.Enqueue(std::move(head));
  return std::nullopt;
}

void Worker::Start(const base::Context& ctx) {
  l_.Info("starting worker");
  running_ = true;
  auto [worker_ctx, cancel] = base::WithCancel(ctx);
  // Stored before the thread starts, so Cancel and Stop have something to call as soon as Start
  // returns.
  cancel_ = std::move(cancel);
  // The thread outlives this call, so the closure holds its own copy of the context.
  wg_.Go([this, worker_ctx = worker_ctx] { Run(worker_ctx); });
}

// Only signals. running_ stays set, so Stop or the destructor still waits for the thread. Before
// Start there is no cancel function, hence the check.
void Worker::Cancel() {
  if (running_) cancel_();
}

// Returns once Run has ended, which includes the task in hand: how quickly depends on how soon
// that task notices its cancelled context. Calling it again, or without Start, does nothing.
void Worker::Stop() {
  if (!running_) return;
  cancel_();
  wg_.Wait();
  running_ = false;
}

void Worker::Run(const base::Context& ctx) {
  ticker_->Start(WorkerTickPeriod);
  for (;;) {
    // Waits for a stop, a tick or a nudge. Ticks and nudges lead to the same work; the index
    // matters only for telling a closed ticker, whose receive yields no value. Such a channel is
    // ready at all times, and without the check below the loop would spin.
    auto got = base::Select(ctx, base::RecvCase(ticker_->Channel()), base::RecvCase(wake_));
    if (got && got->index() == 0 && !std::get<0>(*got)) {
      ctx.Wait();  // a closed ticker gives no more ticks
      got = std::unexpected(ctx.Err());
    }
    if (!got) {
      // The generations renamed aside stay: the next listing of their vBucket UUID finishes them,
      // or they go with the bucket's staging directory. Freeing a big table's blocks can take
      // hundreds of milliseconds, which a stop does not wait for.
      l_.Info("stopping worker", "err", ctx.Err());
      ticker_->Stop();
      return;
    }
    // Tasks that fall due meanwhile are handled in this tick too. A stopping worker leaves the
    // rest queued; they go with it.
    bool handling = false;
    while (!ctx.IsDone()) {
      std::optional<WorkerTask> task = Pop();
      if (!task) break;
      // Counts this worker once per pass, and only when there is a due task, so idle ticks do not
      // hold up the removals of other workers.
      if (!std::exchange(handling, true)) workers_handling.fetch_add(1);
      HandleTask(ctx, std::move(*task));
      // A long run of due tasks must not hold on to many staged copies.
      if (renamed_aside_.size() >= kMaxRenamedAside) RemoveRenamedAside(ctx);
    }
    // Must come before the check below: with this worker counted out, zero means that nobody is
    // handling tasks. While others are, each pass raises deferred_passes_, and the pass that
    // reaches kMaxDeferredPasses removes anyway.
    if (handling) workers_handling.fetch_sub(1);
    // Left for a later tick while another worker copies, but not for long.
    if (!renamed_aside_.empty() && (workers_handling.load() == 0 || ++deferred_passes_ >= kMaxDeferredPasses))
      RemoveRenamedAside(ctx);
  }
}

void Worker::HandleTask(const base::Context& ctx, WorkerTask task) {
  statistician_.TaskPoppedFromWorkerQueue(bucket_.name, n_);
  const base::Time deadline =
      Deadline(task, interval_, allowed_behind_multiplier_ ? *allowed_behind_multiplier_ : AllowedBehindMultiplier());
  const base::Time now = now_();
  // A task already past its deadline is not tried at all. It is given the same error that a
  // timeout during the work produces, so both end in the gap branch of HandleError.
  if (deadline.Before(now)) {
    HandleError(std::move(task), base::DeadlineExceeded);
    return;
  }

  // The context ends at the deadline or when the worker stops, whichever comes first.
  auto [task_ctx, cancel] = base::WithTimeout(ctx, deadline.Sub(now));
  l_.Info("got new task", "task", task.LogValue());
  base::Error err;
  switch (task.type) {
    case WorkerTaskType::kNewGeneration:
      err = HandleUUID(task_ctx, task.vbid, task.uuid, task.generation);
      break;
    case WorkerTaskType::kNewVBucketUUID:
      err = HandleUUID(task_ctx, task.vbid, task.uuid, std::nullopt);
      break;
  }
  // The task is passed by copy here, because the log line that follows still reads it.
  if (err) HandleError(task, err);
  l_.Info("finished task", "task", task.LogValue());
  cancel();
}

// Either gives up on the staged data or queues the task again. The deadline error is looked for in
// the whole chain, since the methods in between wrap it with their own text.
void Worker::HandleError(WorkerTask task, const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded)) {
    l_.Error("too far behind, introducing a gap", "task", task.LogValue());
    // Drops every generation staged under the UUID, not just the one the task named. A failure is
    // only logged and the task is not queued again, so what could not be cleared stays until a
    // later task for the same UUID.
    if (base::Error clear = ClearUUID(task.vbid, task.uuid))
      l_.Error("could not clear vBucket UUID to introduce gap", "err", clear);
    return;
  }
  // The attempt number given to the retryer starts at 1 and stops at 50, while task.attempt itself
  // goes on counting: attempt 0 asks for delay 1, attempts 49 and 60 both ask for delay 50.
  const int next = static_cast<int>(std::min<int64_t>(task.attempt + 1, 50));
  const base::Duration delay = retryer_.Duration(next);
  l_.Error("error processing task, retrying later", "task", task.LogValue(), "err", err, "retryIn", delay);
  ++task.attempt;
  PushIn(std::move(task), delay);
}

// Works through everything staged for the UUID, lowest generation first, whatever the task named;
// `expected` only serves the logs. A task therefore also picks up generations that an earlier
// failure left behind.
base::Error Worker::HandleUUID(const base::Context& ctx, uint16_t vbid, uint64_t uuid,
                               std::optional<uint64_t> expected) {
  if (expected)
    slog::Default().Info("handling backup of UUID", "vbID", vbid, "uuid", uuid, "gen", *expected);
  else
    slog::Default().Info("handling backup of UUID", "vbID", vbid, "uuid", uuid);
  const slog::Logger logger = l_.With("vbid", vbid, "uuid", uuid);

  base::Result<std::vector<uint64_t>> generations = GetUUIDGenerations(vbid, uuid);
  if (!generations) return base::Errorf("could not get generations to handle UUID: {}", generations.error());
  // Not an error: an earlier task for the same UUID may have handled its generations already.
  if (generations->empty()) {
    logger.Warn("no generations");
    return {};
  }
  if (expected && (generations->size() != 1 || generations->front() != *expected))
    logger.Warn("found unexpected generations", "generations", *generations);

  for (uint64_t generation : *generations) {
    // A stop or the task's deadline ends the task between generations; what is left stays staged.
    if (base::Error err = ctx.Err()) return base::Errorf("could not handle generation for UUID: {}", err);
    // Clearing comes strictly after a successful backup. On an error the generation stays staged
    // and the queued retry finds it again.
    if (base::Error err = HandleGeneration(ctx, vbid, uuid, generation))
      return base::Errorf("could not handle generation for UUID: {}", err);
    // HandleGeneration may have cleared the whole UUID itself on a delete instruction. This call
    // then finds the directory gone and succeeds, and the remaining generations of the list are
    // skipped by the stat check in HandleGeneration.
    if (base::Error err = ClearGeneration(vbid, uuid, generation))
      return base::Errorf("could not clear UUID because of generation: {}", err);
  }
  return {};
}

// Lists the generations in ascending order and, on the way, finishes removals that left a renamed
// directory behind. Stray files and unknown names are logged and skipped. A directory that cannot
// be read is an error and not an empty list, so the caller does not mistake it for nothing staged.
base::Result<std::vector<uint64_t>> Worker::GetUUIDGenerations(uint16_t vbid, uint64_t uuid) const {
  const std::string dir = FormatPath(path_, vbid, uuid);
  base::Result<std::vector<fsutil::DirEntry>> entries = fsutil::ReadDir(dir);
  if (!entries) return std::unexpected(base::Errorf("could not read directory {}: {}", base::Quote(dir), entries.error()));
  std::vector<uint64_t> out;
  for (const fsutil::DirEntry& e : *entries) {
    const std::string& name = e.name;
    if (!e.is_dir) {
      l_.Warn("file in @continuous_backup dir", UserDataAttr("file", name), UserDataAttr("path", dir));
    } else if (base::Result<uint64_t> generation = base::ParseUint(name, 10, 64)) {
      out.push_back(*generation);
    } else if (name.ends_with(RemovingGenerationSuffix) &&
               IsNumber(std::string_view(name).substr(0, name.size() - RemovingGenerationSuffix.size()))) {
      // The path may still be waiting in renamed_aside_. Removing it here does no harm, since
      // remove_all reports no error later for a path that no longer exists.
      const std::string path = fsutil::Join(dir, name);
      std::error_code rm_ec;
      std::filesystem::remove_all(path, rm_ec);
      if (rm_ec)
        l_.Warn("could not finish removing a generation", "path", path, "err",
                fsutil::NewPathError("remove", path, rm_ec.value()));
    } else {
      l_.Warn("could not parse generation directory name", UserDataAttr("dir", name), UserDataAttr("path", dir));
    }
  }
  // Sorts as numbers; by name, generation 10 would come before generation 9 and sequence numbers
  // would be backed up out of order.
  std::sort(out.begin(), out.end());
  return out;
}

// Turns one staged generation into one or more backups. Success tells HandleUUID that the
// generation may be cleared, so every path that still needs the staged data must return an error.
base::Error Worker::HandleGeneration(const base::Context& ctx, uint16_t vbid, uint64_t uuid, uint64_t generation) {
  const std::string dir = FormatPath(path_, vbid, uuid, generation);
  const slog::Logger logger = l_.With("vbid", vbid, "uuid", uuid, "generation", generation);

  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is read at once, before another call can overwrite it.
    const base::Error err = fsutil::NewPathError("stat", dir, errno);
    // Only a generation that is gone is taken for one we removed; anything else could be data that
    // the removal below would lose.
    if (!base::Is(err, fsutil::ErrNotExist)) return base::Errorf("could not stat generation dir: {}", err);
    logger.Warn("could not stat generation dir, assuming we deleted it", "path", dir, "err", err);
    return {};
  }

  base::Result<vorrik::Metadata> md = vorrik::ReadMetadata(dir + "/metadata");
  if (!md)
    return base::Errorf("could not read generation {}'s metadata in vBucket {}/{}: {}", generation, vbid, uuid,
                        md.error());

  VBucketState& vb = vbs_[vbid];
  auto machine_it = vb.machines.find(uuid);
  if (machine_it == vb.machines.end()) {
    // The machine starts from the failover table of the first generation seen for this UUID and is
    // stored only if creation succeeds, so a retry tries again. Later generations reuse it.
    base::Result<std::unique_ptr<StateMachine>> m = new_state_machine_(ctx, vbid, md->failover_table, *destination_);
    if (!m) return base::Errorf("could not create state machine for vb {}/{}: {}", vbid, uuid, m.error());
    machine_it = vb.machines.emplace(uuid, std::move(*m)).first;
    // A new machine starts without cached file ids, so the next lookup under this UUID goes to the
    // destination's records.
    vb.file_ids.erase(uuid);
    statistician_.VBucketWatched(bucket_.name);
  }
  StateMachine& machine = *machine_it->second;

  std::size_t file_index = 0;  // kept across the instructions of this generation
  // Each pass carries out one instruction. Take tables 1-900 and 901-950 and an instruction for
  // 1-400: the first table is taken, the backup ends at 400 and file_index stays at 0. If the next
  // instruction asks for 401-950, the first table is taken again and then the second, and the
  // backup ends at 950.
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    const BackupInstruction instruction = machine.GetNextInstruction();
    logger.Info("got backup instruction", "instruction", instruction);
    // The machine is reset only after the staged data is gone; if clearing fails, it keeps its
    // state for the retry.
    if (instruction.delete_staged) {
      if (base::Error err = ClearUUID(vbid, uuid)) return err;
      machine.Initial();
      return {};
    }

    // An end of 0 stands for no table taken yet and is tested further down. The file id pointer is
    // filled in just before the backup is handed over.
    destinations::Backup backup{.generation_id = generation,
                                .max_cas = md->max_cas,
                                .failover_table = instruction.failover_table,
                                .open_collections = md->open_collections,
                                .scopes = md->scopes,
                                .manifest_uid = md->manifest_uid,
                                .range = {instruction.range.start, 0}};
    const uint64_t destination = instruction.destination_uuid;
    // s is the next sequence number still wanted and moves forward as tables are taken; e is the
    // last one wanted, inclusive.
    uint64_t s = instruction.range.start;
    const uint64_t e = instruction.range.end;
    std::optional<FileIDsInfo> ids;  // the destination's, loaded at first need
    bool past_end = false;

    // The engine lists its tables in ascending sequence-number order.
    for (; file_index < md->files.size(); ++file_index) {
      const vorrik::FileMetadata& f = md->files[file_index];
      logger.Info("found file", "file", f, "fileIndex", file_index);
      // The table ends before the wanted range starts, so nothing in it is needed.
      if (f.high_seqno < s) continue;
      // Tables ascend, so no later one can overlap the range either. If the range is already
      // covered, s has reached e + 1 and no gap is added after the loop.
      if (e < f.low_seqno) {
        past_end = true;
        break;
      }
      // The numbers between s and the table are in no staged table: with s at 100 and a table of
      // 151-200, the gap is 100-150. The subtraction cannot wrap, as low_seqno is greater than s
      // here.
      if (s < f.low_seqno) {
        statistician_.GapCreated(bucket_.name);
        backup.gaps.push_back({s, f.low_seqno - 1});
      }
      base::Result<uint64_t> id = MaybeBumpFileID(ctx, ids, vbid, destination, f.id, md->kv_store_uuid);
      if (!id) return base::Errorf("could not get file ID: {}", id.error());
      backup.files.push_back(
          {.our_id = *id, .path = dir + "/" + f.Filename(), .size = f.size, .range = {f.low_seqno, f.high_seqno}});
      // The backup ends where the instruction does, even if the table goes further; the file entry
      // above keeps the table's full range.
      backup.range.end = std::min(e, f.high_seqno);
      s = f.high_seqno + 1;
      if (e < f.high_seqno) break;  // its later part belongs to the next instruction
    }
    // The tables jump past the end of a bounded range: nothing staged holds the rest of it, so
    // it is a gap, and the next UUID can be filled.
    if (past_end && s <= e) {
      // For the range 1-500 and tables 1-300 and 601-700, s stands at 301 and the gap is 301-500.
      // If the tables merely run out, past_end stays false and no gap is recorded, so the backup
      // ends at the last table taken.
      statistician_.GapCreated(bucket_.name);
      backup.gaps.push_back({s, e});
      backup.range.end = e;
    }
    // Nothing taken and nothing missing, so there is nothing to send. Returning success lets the
    // caller clear the generation.
    if (backup.range.end == 0 && backup.gaps.empty()) {
      logger.Warn("generation with no useful files in");
      return {};
    }

    // A backup made up of a gap alone has not asked for a file id yet, but the destination is
    // still given the current ones.
    if (!ids) {
      base::Result<FileIDsInfo> loaded = LoadFileIDs(ctx, vbid, destination);
      if (!loaded) return base::Errorf("could not get file ID: {}", loaded.error());
      ids = *loaded;
    }
    // Points at a local of this pass, so it is valid for the ActionBackup call and must not be
    // used after the pass ends.
    backup.file_ids = &*ids;
    if (base::Error err = destination_->ActionBackup(ctx, vbid, destination, backup))
      return base::Errorf("could not action backup for vb {}/{}: {}", vbid, uuid, err);
    // Cached only after the backup succeeded. A failed one is retried from the earlier ids, so its
    // tables are given the same numbers again.
    if (*ids != FileIDsInfo{}) vb.file_ids[destination] = *ids;

    // False means that this generation has nothing more to give; true asks for another
    // instruction, continuing at the current table.
    if (!machine.SetHighSeqno(backup.range.end)) return {};
  }
}

// Looks in the cache first, then in the destination's records for this node. Blank ids mean that
// none were given out yet; they are not cached, so the next call asks the destination again.
base::Result<FileIDsInfo> Worker::LoadFileIDs(const base::Context& ctx, uint16_t vbid, uint64_t uuid) {
  VBucketState& vb = vbs_[vbid];
  if (auto it = vb.file_ids.find(uuid); it != vb.file_ids.end()) return it->second;
  base::Result<destinations::NodeMetadatas> records = destination_->GetVBucketUUIDMetadata(ctx, vbid, uuid);
  if (!records) {
    // Only a vBucket or record that does not exist counts as blank. Treating another failure that
    // way would restart the numbering at 0 over files already backed up.
    if (base::Is(records.error(), fsutil::ErrNotExist) || base::As<destinations::ErrNoSuchVBucket>(records.error()))
      return FileIDsInfo{};
    return std::unexpected(base::Errorf("could not get metadata for vb {}/{}: {}", vbid, uuid, records.error()));
  }
  // Numbering is per node, so records that other nodes wrote for the same UUID are passed over.
  auto mine = records->find(node_uuid_);
  if (mine == records->end()) return FileIDsInfo{};
  if (mine->second.file_ids != FileIDsInfo{}) vb.file_ids[uuid] = mine->second.file_ids;
  return mine->second.file_ids;
}

// Gives the backup file id for a table and updates `ids` in place, loading it on first use. Only
// the last table is remembered: tables 3, 9, 9 get 0, 1, 1. If a new key-value store then brings
// its own table 3, that table gets 2 and rollbacks rises by one.
base::Result<uint64_t> Worker::MaybeBumpFileID(const base::Context& ctx, std::optional<FileIDsInfo>& ids,
                                               uint16_t vbid, uint64_t uuid, uint64_t table_id,
                                               const std::string& kv_store_uuid) {
  if (!ids) {
    base::Result<FileIDsInfo> loaded = LoadFileIDs(ctx, vbid, uuid);
    if (!loaded) return std::unexpected(loaded.error());
    ids = *loaded;
  }
  if (*ids == FileIDsInfo{}) {
    // Nothing given out yet for this destination on this node.
    *ids = {.vorrik_id = table_id, .our_id = 0, .kv_store_uuid = kv_store_uuid, .rollbacks = 0};
    return 0;
  }
  // The same table of the same store keeps its id when it shows up in a later generation or is
  // split between two instructions for one destination.
  if (ids->vorrik_id == table_id && ids->kv_store_uuid == kv_store_uuid) return ids->our_id;
  if (ids->kv_store_uuid != kv_store_uuid) {
    // A new key-value store restarts its table ids; adopting it keeps its next generation of the
    // same table under the same backup file id.
    l_.Warn("found rollback of SSTable IDs", "vbid", vbid, "uuid", uuid, "oldVorrikID", ids->vorrik_id,
            "oldKVStoreUUID", ids->kv_store_uuid, "newVorrikID", table_id, "newKVStoreUUID", kv_store_uuid);
    ++ids->rollbacks;
    ids->kv_store_uuid = kv_store_uuid;
  }
  ids->vorrik_id = table_id;
  return ++ids->our_id;
}

// Stops at the first failure. Generations already renamed no longer count as staged, so a repeated
// call goes on with the rest. The UUID's own directory is left in place.
base::Error Worker::ClearUUID(uint16_t vbid, uint64_t uuid) {
  slog::Default().Info("clearing UUID", "vbid", vbid, "uuid", uuid);
  base::Result<std::vector<uint64_t>> generations = GetUUIDGenerations(vbid, uuid);
  if (!generations)
    return base::Errorf("could not clear UUID because of trying to read generations: {}", generations.error());
  for (uint64_t generation : *generations)
    if (base::Error err = ClearGeneration(vbid, uuid, generation))
      return base::Errorf("could not clear UUID because of generation: {}", err);
  return {};
}

// Renames the generation aside and leaves the slow removal to RemoveRenamedAside. With the suffix
// its name no longer parses as a number, so it stops counting as staged at once, and a listing
// after a restart still recognizes it as a removal to finish.
base::Error Worker::ClearGeneration(uint16_t vbid, uint64_t uuid, uint64_t generation) {
  const std::string dir = FormatPath(path_, vbid, uuid, generation);
  l_.Info("clearing generation", "vbid", vbid, "uuid", uuid, "generation", generation, "path", dir);
  const std::string doomed = dir + std::string(RemovingGenerationSuffix);
  const auto failed = [&](const char* op, const std::string& path, int code) {
    return base::Errorf("could not remove generation {} in vb {}/{}: {}", generation, vbid, uuid,
                        fsutil::NewPathError(op, path, code));
  };
  std::error_code ec;
  std::filesystem::remove_all(doomed, ec);  // a leftover of the same name would block the rename
  if (ec) return failed("remove", doomed, ec.value());
  if (::rename(dir.c_str(), doomed.c_str()) != 0) {
    // A generation that is already gone counts as cleared, so clearing twice is harmless.
    if (errno == ENOENT) return {};
    return failed("rename", dir, errno);
  }
  renamed_aside_.push_back(doomed);
  return {};
}

void Worker::RemoveRenamedAside(const base::Context& ctx) {
  deferred_passes_ = 0;
  // A failure leaves the directory for the next listing of its vBucket UUID to finish; so does a
  // stop, which ends the removals between directories.
  std::size_t done = 0;
  // `done` counts the directories tried, failed ones included, so a directory that cannot be
  // removed does not hold up those behind it.
  for (; done < renamed_aside_.size() && !ctx.IsDone(); ++done) {
    const std::string& doomed = renamed_aside_[done];
    std::error_code ec;
    std::filesystem::remove_all(doomed, ec);
    if (ec)
      l_.Warn("could not finish removing a generation", "path", doomed, "err",
              fsutil::NewPathError("remove", doomed, ec.value()));
  }
  // Drops exactly the paths that were tried; those not reached because of a stop stay in the list.
  renamed_aside_.erase(renamed_aside_.begin(), renamed_aside_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace backup::continuous
