// The holder of the cluster REST client's current configuration and of its freshness protocol.
//
// - Update stores a configuration unless it is older (lower revision) than the held one, which
//   gives OldClusterConfigError; every Update, accepted or refused, wakes all WaitUntilUpdated
//   callers.
// - The client's one polling task loops on WaitUntilExpired, which ends MaxAge() after the last
//   update, at once when a request has asked for a fresh configuration since the last poll
//   ended, or when the task's context ends; then it polls and reports the outcome with Update or,
//   for a failed poll, MarkPollFailed (the next poll then comes one MaxAge later).
// - A request that needs a fresh configuration calls WaitUntilUpdated: it asks the poller to poll
//   now and sleeps until the next Update, or until its context ends (it then returns the
//   context's cause: the polling task's ClusterConfigPollingError, or the ordinary cancellation
//   or deadline error). A failed poll wakes nobody.
// A request made while a poll runs is answered by that poll: it is woken by its Update, and after
// a failed poll it waits for the next one like everybody else. A request made after a poll ended
// is never lost, even when the poller has not yet gone back to WaitUntilExpired.
//
// Thread safety: every method may be called from any thread. The held configuration is immutable
// once stored; readers get a shared snapshot of it. Owned by shared_ptr (the client and its
// AuthProvider share one).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/slog.h"
#include "toolshed/orvelle/rest/cluster_config.h"

namespace toolshed::orvelle::rest {

inline constexpr base::Duration kDefaultClusterConfigMaxAge = 15 * base::kSecond;

class ClusterConfigManager {
 public:
  using Clock = std::chrono::steady_clock;

  // No configuration; last update = now. The maximum age is 15 s, or the duration text of
  // "OV_REST_CC_MAX_AGE" when it parses (logged at INFO "set max cluster config age"; zero or
  // negative ages make every WaitUntilExpired end at once).
  explicit ClusterConfigManager(const base::slog::Logger& logger);
  ClusterConfigManager(const ClusterConfigManager&) = delete;
  ClusterConfigManager& operator=(const ClusterConfigManager&) = delete;

  // The current configuration; nullptr before the first Update. Never changed once stored.
  std::shared_ptr<const ClusterConfig> GetClusterConfig() const;
  base::Error Update(ClusterConfig config);

  base::Error WaitUntilUpdated(const base::Context& ctx);
  // For the polling task only. Returns nothing: the caller looks at its context.
  void WaitUntilExpired(const base::Context& ctx);
  // For the polling task: a poll failed. The last update's time becomes now, and the requests
  // made so far wait for a later poll.
  void MarkPollFailed();

  base::Duration MaxAge() const { return max_age_; }
  // The time of the last update (or of the creation, or of the last failed poll).
  Clock::time_point Last() const;
  // How many callers are inside WaitUntilUpdated now (diagnostics, tests).
  std::size_t Waiters() const;

 private:
  struct State;
  base::Duration max_age_;
  std::shared_ptr<State> s_;  // shared with context callbacks that may outlive a call
};

std::shared_ptr<ClusterConfigManager> NewClusterConfigManager(const base::slog::Logger& logger);

}  // namespace toolshed::orvelle::rest
