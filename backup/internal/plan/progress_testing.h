// Test fixture of the progress reporters: a settable clock, a settable terminal width, captured
// writes, a window-change queue the test fires, no ticks, and statistics the test sets.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/internal/plan/progress.h"
#include "toolshed/testutil/eventually.h"

namespace backup::plan {

class FakeProgressEnv {
 public:
  FakeProgressEnv() : now_(base::Time::Date(2026, 12, 27, 16, 0, 0).In(3600)) {}

  ProgressEnv Env() {
    ProgressEnv env;
    env.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    env.size = [this] { return utils::terminal::Dimensions{width_.load(), 24, {}}; };
    env.write = [this](std::string_view text) {
      if (write_hook) write_hook(text);
      std::lock_guard lock(mu_);
      writes_.emplace_back(text);
      return base::Error();
    };
    env.window_changes = [this](base::Channel<int> queue) -> base::Result<std::unique_ptr<platform::SignalSubscription>> {
      std::lock_guard lock(mu_);
      resize_ = queue;
      return nullptr;
    };
    env.tick = base::Duration::zero();
    env.source_stats = [this](Source&) {
      std::lock_guard lock(mu_);
      return stats_;
    };
    env.plan_stats = [this](Plan&) {
      std::lock_guard lock(mu_);
      return plan_;
    };
    return env;
  }

  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SetWidth(int w) { width_ = w; }
  void SetPlan(int64_t total, int64_t completed, std::string description = {}) {
    std::lock_guard lock(mu_);
    plan_.total_operations = total;
    plan_.completed_operations = completed;
    plan_.current_operation_description = std::move(description);
  }
  void SetStats(std::shared_ptr<value::ClusterStats> stats) {
    std::lock_guard lock(mu_);
    stats_ = std::move(stats);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits until n writes were made and answers the last.
  std::string AwaitWrites(size_t n) {
    EXPECT_TRUE(toolshed::testutil::Eventually([&] { return Writes().size() >= n; }));
    auto w = Writes();
    EXPECT_EQ(w.size(), n);
    return w.empty() ? std::string() : w.back();
  }
  void Resize(int w) {
    width_ = w;
    base::Channel<int> q;
    {
      std::lock_guard lock(mu_);
      q = resize_;
    }
    ASSERT_FALSE(q.TrySend(28));
  }

  // The reporters hand these only to the statistics readers above, which never look at them.
  Plan& plan() { return *reinterpret_cast<Plan*>(&placeholder_); }
  Source& source() { return *reinterpret_cast<Source*>(&placeholder_); }

  std::function<void(std::string_view)> write_hook;  // set before the transfer starts

 private:
  std::mutex mu_;  // guards the fields below
  base::Time now_;
  value::PlanStats plan_;
  std::shared_ptr<value::ClusterStats> stats_;
  std::vector<std::string> writes_;
  base::Channel<int> resize_;
  std::atomic<int> width_{80};
  alignas(std::max_align_t) unsigned char placeholder_[16] = {};
};

}  // namespace backup::plan
