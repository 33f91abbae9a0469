// What the restore's progress reporters share: the choice of reporter, the display task that
// redraws a transfer's progress, the progress units computed from the plan's and the transfer's
// statistics, and the moving average of byte rates.
//
// Everything a reporter reads of the world comes through a ProgressEnv: the clock, the terminal
// size, standard output, the window-change signal, the 1-second tick and the statistics of the
// plan and its source. Members left empty take the defaults below, so tests give fixed ones and
// the drawings are exact.
//
// Thread safety: a reporter is driven from the plan's task (setters, StartTransfer, Update,
// StopTransfer) and draws from its one display task per transfer. StartTransfer writes every field
// the drawing reads before the task starts, and StopTransfer returns only once the task has
// ended, so the next transfer's setters never race a drawing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "backup/internal/plan/progress_reporter.h"
#include "backup/internal/platform/signal.h"
#include "backup/internal/utils/terminal/terminal.h"
#include "backup/internal/value/stats.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace backup::plan {

struct ProgressEnv {
  // Default: base::Time::Now (the local zone, which the JSON lines' offsets show).
  std::function<base::Time()> now;
  // Default: utils::terminal::Size (80 columns when it cannot be read).
  std::function<utils::terminal::Dimensions()> size;
  // Default: standard output, each text in one write, flushed.
  std::function<base::Error(std::string_view)> write;
  // Subscribes a queue to window changes. Default: platform::Notify with SigWinCh, nothing when
  // the platform has no such signal.
  std::function<base::Result<std::unique_ptr<platform::SignalSubscription>>(base::Channel<int>)> window_changes;
  // Period of the redraw ticker; 0 or below: no ticks.
  base::Duration tick = base::kSecond;
  // The transfer's statistics and the plan's. Default: Stats of the plan-level source and of the
  // plan.
  std::function<std::shared_ptr<value::ClusterStats>(Source&)> source_stats;
  std::function<value::PlanStats(Plan&)> plan_stats;
};

// env with every empty member set to its default.
ProgressEnv WithDefaults(ProgressEnv env);

struct ProgressReporterOptions {
  bool no_progress_bar = false;
  bool log_to_stdout = false;
  std::string json_progress;  // the identifier of the JSON lines; empty: no JSON output
  bool json_progress_remove = false;
  int total_transfers = 0;
  std::string prefix;
  std::string name;
};

// The terminal bar, one of the JSON reporters, or nullptr for no progress output at all; never
// fails.
std::unique_ptr<ProgressReporter> NewProgressReporter(const ProgressReporterOptions& options, ProgressEnv env = {});

// The settings every reporter stores for the drawing to read (see the thread safety note above).
class StoredTransferSettings : public ProgressReporter {
 public:
  void SetCurrentTransfer(int current) override { current_transfer_ = current; }
  void SetName(std::string_view name) override { name_ = name; }
  void SetPrefix(std::string_view prefix) override { prefix_ = prefix; }
  void SetTotalTransfers(int total) override { total_transfers_ = total; }

 protected:
  int total_transfers_ = 0;
  int current_transfer_ = 0;  // 0-based
  std::string prefix_;
  std::string name_;
};

// The moving average of the last ten byte rates. Used by the display task alone.
class MovingAverage {
 public:
  void Add(uint64_t rate) { rates_[static_cast<size_t>(index_++ % 10)] = rate; }
  uint64_t Calculate() const;

 private:
  int64_t index_ = 0;
  uint64_t rates_[10] = {};
};

// (completed vBucket units, 1024 × KVOperations). Reads the bucket table under the statistics'
// read lock.
std::pair<uint64_t, uint64_t> GetVBucketProgress(const value::ClusterStats& stats, const value::PlanStats& plan);

// One transfer's display task: redraws on every tick, window change and update request until
// Stop. draw(complete, failed, resize) draws once; its errors are logged and the task carries on.
class DisplayTask {
 public:
  using Draw = std::function<base::Error(bool complete, bool failed, bool resize)>;

  // Starts the task. env must be defaulted (WithDefaults).
  DisplayTask(const ProgressEnv& env, Draw draw);
  // Without Stop, ends the task without a last drawing: a transfer that was never stopped must
  // not be shown as complete.
  ~DisplayTask();
  DisplayTask(const DisplayTask&) = delete;
  DisplayTask& operator=(const DisplayTask&) = delete;

  // Asks for a redraw, waiting while an earlier request is still queued.
  void Update();
  // Queues a failed drawing when failed, closes the queue and waits until the task has ended.
  // Once only.
  void Stop(bool failed);

 private:
  void Run(const ProgressEnv& env, base::Channel<int> resize);

  Draw draw_;
  base::Channel<bool> updates_;
  std::pair<base::Context, base::CancelFunc> quit_;
  std::thread thread_;
};

namespace progress_detail {

// A transfer's statistics and its progress units: total = TotalOperations + 1024 × KVOperations,
// completed = CompletedOperations + the vBucket units.
struct Units {
  std::shared_ptr<value::ClusterStats> stats;  // may be null
  value::PlanStats plan;
  int64_t total = 0;
  int64_t completed = 0;
};
Units ReadUnits(const ProgressEnv& env, Plan* plan, Source* source);

double Seconds(base::Duration d);
// The whole seconds (truncated) of seconds, held inside the Duration range (an estimate from a
// tiny rate would overflow it).
base::Duration WholeSecondsDuration(double seconds);
// now plus WholeSecondsDuration(seconds).
base::Time AddWholeSeconds(const base::Time& now, double seconds);

}  // namespace progress_detail

}  // namespace backup::plan
