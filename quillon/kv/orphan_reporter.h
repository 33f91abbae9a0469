// The orphaned-response logger: the answers that came after their request had been cancelled or
// had timed out, reported once per interval.
//
// A connection hands every response that matched one of its tombstones to RecordZombieResponse,
// and counts each tombstone its store evicted unanswered with RecordTombstoneEviction. The
// component keeps the sample-size orphans of the interval that took longest in total (dispatch to
// answer), and at the end of the interval logs them at warning level, longest first, as one JSON
// report ("Orphaned responses observed:\n <json>"), followed by the number of tombstones evicted
// since the last report when that is not zero. A cycle without orphans logs nothing and leaves the
// eviction count for the next report. The next interval counts from the end of the previous
// cycle. Both lines go through the core client's logging hook (log.h).
//
// One component belongs to each agent that enables orphan reporting; all its connections share
// it. Recording never fails and never blocks a read loop beyond a short lock: an orphan shorter
// than every kept one of a full sample is rejected under the shared lock alone.
//
// Thread safety: RecordZombieResponse and RecordTombstoneEviction may be called from any thread,
// also before Start and after Stop. Start runs on a thread of its own until Stop, which may be
// called from any thread, any number of times, and ends the loop at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/sync.h"
#include "quillon/kv/memdoptombstone.h"
#include "quillon/kv/memdqresponse.h"

namespace quillon {

// One orphaned response.
struct zombieLogEntry {
  std::string connectionID;
  std::string operationID;  // the opaque, "0x%x"
  std::string remoteSocket;
  std::string localSocket;
  base::Duration serverDuration{};       // of this response; zero without a server-duration frame
  base::Duration totalServerDuration{};  // of the request's earlier responses and this one
  base::Duration totalDuration{};        // from the request's dispatch to this response
  std::string operationName;             // "CMD_GET" and the like
};

class zombieLoggerComponent {
 public:
  using Clock = std::chrono::steady_clock;
  // A channel that receives once, `d` after the call, unless the context ends first (base::After).
  using AfterFunc = std::function<base::Channel<Clock::time_point>(const base::Context& ctx, base::Duration d)>;

  // An interval below 1 ns is 10 s and a sample size below 1 is 10. `after` makes each cycle's
  // timer and `now` reads the time of an orphan's arrival; tests put fakes in their place.
  zombieLoggerComponent(base::Duration interval, int sampleSize, AfterFunc after = base::After,
                        std::function<Clock::time_point()> now = Clock::now);
  ~zombieLoggerComponent();
  zombieLoggerComponent(const zombieLoggerComponent&) = delete;
  zombieLoggerComponent& operator=(const zombieLoggerComponent&) = delete;

  // The reporting loop; returns once Stop was called.
  void Start();
  void Stop();

  // `tombstone`: what the cancelled request left; `resp`: the answer that matched it.
  void RecordZombieResponse(const memdOpTombstone& tombstone, const memdQResponse& resp, std::string_view connID,
                            std::string_view localAddr, std::string_view remoteAddr);
  void RecordTombstoneEviction();

  base::Duration interval() const { return interval_; }
  std::size_t sampleSize() const { return sampleSize_; }

 private:
  // Whether `d` cannot enter the kept entries now. Under zombieLock_, shared or exclusive.
  bool dropLocked(base::Duration d) const;
  // The JSON report of the entries kept since the last one, which it clears; none when there are
  // none, or when the report cannot be encoded.
  std::optional<std::string> createOutput();

  const base::Duration interval_;
  const std::size_t sampleSize_;
  const AfterFunc after_;
  const std::function<Clock::time_point()> now_;

  mutable std::shared_mutex zombieLock_;
  // Guarded by zombieLock_: ascending by totalDuration, at most sampleSize_ entries.
  std::vector<std::unique_ptr<zombieLogEntry>> zombieOps_;

  base::Channel<std::monostate> stopSig_;  // closed by Stop
  std::atomic<uint32_t> tombstonesEvictedCount_{0};
};

}  // namespace quillon
