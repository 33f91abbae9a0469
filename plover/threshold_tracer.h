// ThresholdLoggingTracer: the SDK's default tracer. For each of seven services it keeps the
// slowest finished operations whose duration reached that service's threshold (a span as long as
// the threshold is kept) and writes them, every Interval, as one JSON report to the SDK log at
// info level: "Threshold Log: <json>" (service keys sorted, "<", ">" and "&" escaped; nothing for
// a report without entries). Child spans (request encoding, dispatch to a server) pass their
// durations, sockets and ids up to their parent when they end.
//
// Reporting: a task runs while the reference count is above zero. The first AddRef starts it;
// the last DecRef stops it after one final report and returns once it has ended, so a later
// AddRef never runs alongside a task still writing. Reports keep a fixed schedule (the next one is
// due Interval after the previous due time, however long a report takes), kept across a stop and
// a restart: a restarted task first runs, at once, the reports that fell due while it was stopped.
// Spans are recorded with or without a running task and appear in the next report.
//
// Memory: at most SampleSize operations per service, emptied by every report. A span shorter than
// its service's threshold costs one comparison and takes no group lock; a full group turns a
// shorter span away under its shared lock.
//
// Thread safety: every method may be called from any thread. Each group's reader/writer lock
// guards its kept operations; a span's mutex guards the fields its children roll up into it
// (lock order: a child's then, after releasing it, its parent's; never both); lifecycleMu_
// serialises the task's start and stop and is held across the final report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "plover/connection_manager.h"
#include "plover/tracing.h"

namespace plover {

// Zero fields take the defaults; so does a negative Interval.
struct ThresholdLoggingOptions {
  base::Duration Interval{};             // 10 s
  uint32_t SampleSize = 0;               // 10
  base::Duration KVThreshold{};          // 500 ms
  base::Duration KVScanThreshold{};      // 1 s
  base::Duration ViewsThreshold{};       // 1 s
  base::Duration QueryThreshold{};       // 1 s
  base::Duration SearchThreshold{};      // 1 s
  base::Duration AnalyticsThreshold{};   // 1 s
  base::Duration ManagementThreshold{};  // 1 s
};

// The tracer's time. Tests drive their own; the defaults are the steady clock and a wait on the
// context until the time comes.
struct thresholdLoggingClock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now;
  // Waits until `at` unless ctx ends first.
  std::function<void(const base::Context& ctx, time_point at)> sleepUntil;
};

// One kept operation as the report writes it; durations as they were measured.
struct thresholdLogItem {
  std::string operationName;
  base::Duration totalDuration{};
  base::Duration encodeDuration{};
  base::Duration totalDispatchDuration{};
  base::Duration totalServerDuration{};
  std::string lastRemoteSocket;
  std::string lastLocalSocket;
  base::Duration lastDispatchDuration{};
  base::Duration lastServerDuration{};
  std::string operationID;
  std::string lastLocalID;
};

class thresholdLogGroup {
 public:
  thresholdLogGroup(std::string name, base::Duration floor, uint32_t sampleSize);

  // Keeps the item when it is at least the floor and not shorter than every kept one of a full
  // group; the kept items stay sorted, shortest first, and at most sampleSize.
  void recordOp(thresholdLogItem item);
  // The kept items, shortest first; the group is empty afterwards.
  std::vector<thresholdLogItem> take();

  const std::string& name() const { return name_; }
  base::Duration floor() const { return floor_; }

 private:
  const std::string name_;
  const base::Duration floor_;
  const uint32_t sampleSize_;
  std::shared_mutex lock_;  // guards ops_
  std::vector<thresholdLogItem> ops_;
};

// What spans share with their tracer: the clock and the groups. Spans hold it, so a span that
// outlives its tracer still ends safely.
struct thresholdLogCore {
  thresholdLoggingClock clock;
  // The seven groups by service name; made once and never changed, so read without a lock.
  std::map<std::string, std::unique_ptr<thresholdLogGroup>, std::less<>> groups;
};

class ThresholdLoggingTracer final : public RequestTracer, public refCountedRequestTracer {
 public:
  // opts: none for every default; a given record's zero fields are filled in it. clock: as
  // thresholdLoggingClock says when a function is empty. The task starts at the first AddRef.
  explicit ThresholdLoggingTracer(ThresholdLoggingOptions* opts = nullptr, thresholdLoggingClock clock = {});
  // Stops a task still running, after its final report.
  ~ThresholdLoggingTracer() override;
  ThresholdLoggingTracer(const ThresholdLoggingTracer&) = delete;
  ThresholdLoggingTracer& operator=(const ThresholdLoggingTracer&) = delete;

  uint32_t AddRef() override;
  uint32_t DecRef() override;
  // A span under parent when parent is one of this kind's span contexts; any other parent is
  // ignored.
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) override;

  // The options in force.
  const base::Duration Interval;
  const uint32_t SampleSize;
  const base::Duration KVThreshold;
  const base::Duration KVScanThreshold;
  const base::Duration ViewsThreshold;
  const base::Duration QueryThreshold;
  const base::Duration SearchThreshold;
  const base::Duration AnalyticsThreshold;
  const base::Duration ManagementThreshold;

 private:
  ThresholdLoggingTracer(const ThresholdLoggingOptions& opts, thresholdLoggingClock clock);
  void run(base::Context killed);
  void logReport();
  void stopTask();

  std::shared_ptr<thresholdLogCore> core_;
  std::atomic<int32_t> refCount_{0};
  std::mutex lifecycleMu_;  // guards kill_ and task_; held while the task starts or stops
  base::CancelFunc kill_;   // ends the running task
  std::thread task_;
  thresholdLoggingClock::time_point nextTick_;  // touched by the task only, once constructed
};

std::shared_ptr<ThresholdLoggingTracer> NewThresholdLoggingTracer(ThresholdLoggingOptions* opts = nullptr,
                                                                  thresholdLoggingClock clock = {});

// The report of the groups' kept items, emptying them: {service: {"total_count", "top_requests"
// (slowest first)}}; none when no group held any.
std::optional<std::string> thresholdLogReport(thresholdLogCore& core);

}  // namespace plover
