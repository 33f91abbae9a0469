/*
 * Chooses the reporter for a restore and supplies what the reporters share: a filled-in
 * environment, progress units, a rate average and the thread that redraws. DisplayTask::Run wakes
 * on a tick, a window change or a queued request and calls the draw function it was given; a
 * drawing can take its figures from ReadUnits, which adds the buckets' progress to the plan's. One
 * queue carries both redraw requests and the end of the transfer, so Stop needs no second signal
 * to bring about the last drawing.
 */
#include "backup/internal/plan/progress.h"

#include <cmath>
#include <cstdio>

#include "backup/internal/plan/plan.h"
#include "backup/internal/plan/progress_bar.h"
#include "backup/internal/plan/progress_json.h"
#include "backup/internal/plan/source_sink.h"
#include "base/sync.h"
#include "plumelog/plumelog.h"

namespace backup::plan {

ProgressEnv WithDefaults(ProgressEnv env) {
  if (!env.now) env.now = [] { return base::Time::Now(); };
  if (!env.size) env.size = [] { return utils::terminal::Size(); };
  if (!env.write) {
    env.write = [](std::string_view text) -> base::Error {
      if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return base::Error::New("could not write to standard output");
      }
      return {};
    };
  }
  if (!env.window_changes) {
    env.window_changes = [](base::Channel<int> queue) -> base::Result<std::unique_ptr<platform::SignalSubscription>> {
      // A null subscription counts as success, so Run logs nothing and its resize queue simply
      // stays silent.
      if (platform::SigWinCh <= 0) return nullptr;
      return platform::Notify(platform::SigWinCh, std::move(queue));
    };
  }
  if (!env.source_stats) env.source_stats = [](Source& source) { return source.Stats(); };
  if (!env.plan_stats) env.plan_stats = [](Plan& plan) { return plan.Stats(); };
  return env;
}

std::unique_ptr<ProgressReporter> NewProgressReporter(const ProgressReporterOptions& options, ProgressEnv env) {
  env = WithDefaults(std::move(env));
  bool log_to_stdout = options.log_to_stdout || options.no_progress_bar;
  std::unique_ptr<ProgressReporter> r;
  // Tested before the removal flag, so with output going to the log an empty identifier yields no
  // reporter even when removal is asked for.
  if (log_to_stdout && options.json_progress.empty()) return nullptr;
  if (options.json_progress_remove) {
    r = std::make_unique<ProgressJSONRemove>(options.json_progress, env);
  } else if (!options.json_progress.empty()) {
    r = std::make_unique<ProgressJSON>(options.json_progress, log_to_stdout, env);
  } else {
    r = std::make_unique<ProgressBar>(env);
  }
  r->SetTotalTransfers(options.total_transfers);
  r->SetPrefix(options.prefix);
  r->SetName(options.name);
  return r;
}

uint64_t MovingAverage::Calculate() const {
  if (index_ == 0) return 0;
  // index_ counts every rate added, not a slot, so it passes ten once the array has wrapped.
  // Before that only the first index_ slots hold rates, and dividing by ten would understate the
  // average.
  size_t n = index_ < 10 ? static_cast<size_t>(index_) : 10;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += rates_[i];
  return sum / n;
}

std::pair<uint64_t, uint64_t> GetVBucketProgress(const value::ClusterStats& stats, const value::PlanStats& plan) {
  uint64_t sum = 0;
  for (const auto& [name, b] : stats.Buckets()) {
    if (b->force_progress_by_item_counts.Load()) {
      uint64_t expected = b->force_progress_by_estimated_item_counts.Load() ? b->estimated_total_items.Load()
                                                                            : b->total_items.Load();
      // Until the expected count is known the bucket adds nothing. Going on would divide by zero
      // with no items, or count the bucket as full from its first item.
      if (expected == 0) continue;
      uint64_t items = b->GetTotalItemsTransferred();
      // Dividing by the larger count caps the bucket at 1024 units: 5 items of 10 give 512, while
      // 12 of 10 give 12 * 1024 / 12 = 1024.
      sum += items * 1024 / std::max(items, expected);
    } else if (b->total_vbuckets != 0) {
      sum += b->GetVBucketsComplete() * 1024 / b->total_vbuckets;
    }
  }
  return {sum, 1024 * static_cast<uint64_t>(plan.kv_operations)};
}

DisplayTask::DisplayTask(const ProgressEnv& env, Draw draw)
    : draw_(std::move(draw)),
      updates_(base::Channel<bool>::New(1)),
      quit_(base::WithCancel(base::Context::Background())) {
  auto resize = base::Channel<int>::New(1);
  // The lambda holds its own copies of env and the queue, so the caller's env need not outlive the
  // constructor. The thread starts in the body, when the members Run uses are already built.
  thread_ = std::thread([this, env, resize] { Run(env, resize); });
}

DisplayTask::~DisplayTask() {
  // Cancelling has to precede the join, or Run would keep looping and the join would never return.
  // After Stop the thread is already joined and this has no effect.
  quit_.second();
  if (thread_.joinable()) thread_.join();
}

void DisplayTask::Update() { (void)updates_.Send(base::Context::Background(), false); }

void DisplayTask::Stop(bool failed) {
  if (failed) (void)updates_.Send(base::Context::Background(), true);
  updates_.Close();
  if (thread_.joinable()) thread_.join();
}

void DisplayTask::Run(const ProgressEnv& env, base::Channel<int> resize) {
  std::unique_ptr<platform::SignalSubscription> subscription;
  // A failed subscription costs only the resize redraws; ticks and requests still work.
  if (auto sub = env.window_changes(resize)) {
    subscription = std::move(*sub);
  } else {
    plumelog::Log("(ProgressReporter) could not watch terminal size changes: {}", sub.error());
  }
  base::Ticker ticker(env.tick);
  for (;;) {
    auto r = base::Select(quit_.first, base::RecvCase(ticker.C()), base::RecvCase(resize), base::RecvCase(updates_));
    if (!r) return;  // destroyed without Stop
    if (r->index() == 0) {
      if (base::Error err = draw_(false, false, false)) {
        plumelog::Log("(ProgressReporter) (Ticker) failed to update progress bar: {}", err);
      }
    } else if (r->index() == 1) {
      if (base::Error err = draw_(false, false, true)) {
        plumelog::Log("(ProgressReporter) (Resize) failed to update progress bar: {}", err);
      }
    } else {
      // Three outcomes share this case: false is a plain request from Update, true a failed end,
      // and an empty optional the closed queue, meaning a successful end. A failed end returns
      // below before the closing is ever read.
      const std::optional<bool>& v = std::get<2>(*r);
      bool closed = !v.has_value();
      bool failed = v.value_or(false);
      if (base::Error err = draw_(closed, failed, false)) {
        plumelog::Log("(ProgressReporter) (Update) failed to update progress bar: {}", err);
      }
      if (closed || failed) return;
    }
  }
}

namespace progress_detail {

Units ReadUnits(const ProgressEnv& env, Plan* plan, Source* source) {
  Units u;
  if (source && env.source_stats) u.stats = env.source_stats(*source);
  if (plan && env.plan_stats) u.plan = env.plan_stats(*plan);
  uint64_t vb = 0;
  // A key value operation weighs 1024 units and any other operation one: 3 operations in all with
  // 2 key value ones make 3 + 2048 = 2051. Set here so that the total is the same before
  // statistics exist.
  uint64_t kv = 1024 * static_cast<uint64_t>(u.plan.kv_operations);
  if (u.stats) std::tie(vb, kv) = GetVBucketProgress(*u.stats, u.plan);
  u.total = u.plan.total_operations + static_cast<int64_t>(kv);
  u.completed = u.plan.completed_operations + static_cast<int64_t>(vb);
  return u;
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

base::Duration WholeSecondsDuration(double seconds) {
  constexpr double kMax = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count());
  // The negated test also catches NaN, for which every comparison is false. Both bounds must apply
  // before the cast, since converting an out-of-range double to int64_t is undefined.
  if (!(seconds > -kMax)) seconds = -kMax;  // NaN too
  if (seconds > kMax) seconds = kMax;
  return std::chrono::seconds(static_cast<int64_t>(std::trunc(seconds)));
}

base::Time AddWholeSeconds(const base::Time& now, double seconds) { return now.Add(WholeSecondsDuration(seconds)); }

}  // namespace progress_detail
}  // namespace backup::plan
