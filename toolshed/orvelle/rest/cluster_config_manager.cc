#include "toolshed/orvelle/rest/cluster_config_manager.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/deadline.h"
#include "toolshed/environment/variable/variable.h"
#include "toolshed/orvelle/rest/errors.h"

namespace toolshed::orvelle::rest {

namespace {

using Clock = ClusterConfigManager::Clock;

}  // namespace

struct ClusterConfigManager::State {
  mutable std::mutex mu;  // guards every field below
  // Broadcast at every Update, when the signal closes, and when a waiter's context ends.
  std::condition_variable cond;
  std::shared_ptr<const ClusterConfig> config;
  Clock::time_point last = Clock::now();
  // The one-shot signal: a request asked for a poll since the last poll ended. Set (closed) at
  // most once per poll; cleared (re-armed) when a poll ends.
  bool poll_requested = false;
  uint64_t updates = 0;  // Updates so far, for the waiters to see a new one
  std::size_t waiters = 0;

  // Runs on the thread that ends a context: wakes the waits under that context.
  static std::function<void()> Waker(const std::shared_ptr<State>& s) {
    return [s] {
      std::lock_guard lock(s->mu);
      s->cond.notify_all();
    };
  }
};

ClusterConfigManager::ClusterConfigManager(const base::slog::Logger& logger)
    : max_age_(kDefaultClusterConfigMaxAge), s_(std::make_shared<State>()) {
  if (std::optional<base::Duration> age = toolshed::environment::variable::GetDuration("OV_REST_CC_MAX_AGE")) {
    max_age_ = *age;
    logger.Info("set max cluster config age", base::slog::DurationAttr("age", max_age_));
  }
}

std::shared_ptr<ClusterConfigManager> NewClusterConfigManager(const base::slog::Logger& logger) {
  return std::make_shared<ClusterConfigManager>(logger);
}

std::shared_ptr<const ClusterConfig> ClusterConfigManager::GetClusterConfig() const {
  std::lock_guard lock(s_->mu);
  return s_->config;
}

base::Error ClusterConfigManager::Update(ClusterConfig config) {
  auto next = std::make_shared<const ClusterConfig>(std::move(config));
  std::lock_guard lock(s_->mu);
  base::Error err;
  if (s_->config && next->revision < s_->config->revision) {
    err = base::Error::From(OldClusterConfigError{.old = next->revision, .curr = s_->config->revision});
  } else {
    s_->config = std::move(next);
    s_->last = Clock::now();
  }
  ++s_->updates;
  s_->poll_requested = false;
  s_->cond.notify_all();
  return err;
}

base::Error ClusterConfigManager::WaitUntilUpdated(const base::Context& ctx) {
  // Registered before locking: on a context that has ended already it runs at once, here.
  std::function<bool()> stop = ctx.AfterFunc(State::Waker(s_));
  std::unique_lock lock(s_->mu);
  if (!s_->poll_requested) {
    s_->poll_requested = true;
    s_->cond.notify_all();
  }
  const uint64_t seen = s_->updates;
  ++s_->waiters;
  s_->cond.wait(lock, [&] { return s_->updates != seen || ctx.IsDone(); });
  --s_->waiters;
  const bool updated = s_->updates != seen;
  lock.unlock();
  stop();
  return updated ? base::Error() : ctx.Cause();
}

void ClusterConfigManager::WaitUntilExpired(const base::Context& ctx) {
  std::function<bool()> stop = ctx.AfterFunc(State::Waker(s_));
  {
    std::unique_lock lock(s_->mu);
    const Clock::time_point due = base::DueAfter(s_->last, max_age_);
    const auto ready = [&] { return s_->poll_requested || ctx.IsDone(); };
    if (due == Clock::time_point::max())
      s_->cond.wait(lock, ready);
    else
      s_->cond.wait_until(lock, due, ready);
  }
  stop();
}

void ClusterConfigManager::MarkPollFailed() {
  std::lock_guard lock(s_->mu);
  s_->last = Clock::now();
  s_->poll_requested = false;
}

Clock::time_point ClusterConfigManager::Last() const {
  std::lock_guard lock(s_->mu);
  return s_->last;
}

std::size_t ClusterConfigManager::Waiters() const {
  std::lock_guard lock(s_->mu);
  return s_->waiters;
}

}  // namespace toolshed::orvelle::rest
