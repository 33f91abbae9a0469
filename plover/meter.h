// Operation metrics: the SDK's meter contract, the default LoggingMeter that reports latency
// percentiles to the SDK log, and meterWrapper, through which the operation runner records each
// named operation once.
//
// LoggingMeter keeps one fixed-size latency histogram (21 bins, microseconds) per service and
// operation. Only the metric "db.orvelle.operations" tagged with one of its six services and an
// operation gets a histogram; everything else gets the shared no-op recorder. Every emit interval
// its reporting task drains each histogram bin by atomic exchange, so a value recorded during a
// report lands in that report or the next one, never in both and never nowhere, and logs
// "Aggregate metrics: <json>" at info level; an interval in which nothing was recorded logs
// nothing. Stopping (close, or destruction) ends the task without a last report; close may be
// called any number of times, from any thread, by every cluster the meter was given to, and
// returns once the task has ended; the destructor stops and joins it too, so the task never
// outlives its meter.
//
// meterWrapper turns an operation into the attribute map of its value recorder (service,
// operation, outcome, cluster and keyspace labels), built once per distinct combination and cached.
// With a NoopMeter it does nothing at all.
//
// Thread safety: every method of these classes may be called from any thread at once. A group's
// mutex guards its recorder map; the attribute cache has its own mutex; neither is held while
// the meter or a recorder is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quillon/kv/tracer_component.h"

namespace plover {

using MeterTags = std::map<std::string, std::string>;

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void IncrementBy(uint64_t value) = 0;
};

class ValueRecorder {
 public:
  virtual ~ValueRecorder() = default;
  virtual void RecordValue(uint64_t value) = 0;
};

// What a cluster records its metrics into. Implementations must accept concurrent calls; the
// objects they return must stay usable for as long as the caller holds them.
class Meter {
 public:
  virtual ~Meter() = default;
  virtual base::Result<std::shared_ptr<::plover::Counter>> Counter(const std::string& name,
                                                                   const MeterTags& tags) = 0;
  virtual base::Result<std::shared_ptr<::plover::ValueRecorder>> ValueRecorder(const std::string& name,
                                                                               const MeterTags& tags) = 0;
};

class noopCounter final : public Counter {
 public:
  void IncrementBy(uint64_t) override {}
};

class noopValueRecorder final : public ValueRecorder {
 public:
  void RecordValue(uint64_t) override {}
};

// The one shared instance of each.
const std::shared_ptr<noopCounter>& defaultNoopCounter();
const std::shared_ptr<noopValueRecorder>& defaultNoopValueRecorder();

// Switches metrics off: meterWrapper recognises it and never calls it. Called directly it hands
// out the no-op instruments.
class NoopMeter final : public Meter {
 public:
  base::Result<std::shared_ptr<::plover::Counter>> Counter(const std::string& name, const MeterTags& tags) override;
  base::Result<std::shared_ptr<::plover::ValueRecorder>> ValueRecorder(const std::string& name,
                                                                       const MeterTags& tags) override;
};

// Running totals of a drained histogram: the last entry is the total count.
struct cumulativeLatencyHistogram {
  std::vector<uint64_t> bins;
  double commonRatio = 0;
  double startValue = 0;

  uint64_t TotalCount() const { return bins.empty() ? 0 : bins.back(); }
  // The label of the first bin whose running total reaches ceil(p / 100 x total): "<= %.2f" of
  // its upper bound, "> %.2f" for the last (open) bin, "0.0" when no bin does.
  std::string BinAtPercentile(double percentile) const;
};

// Bin 0 holds values up to startValue; bin i holds values above startValue x ratio^(i-1) up to
// startValue x ratio^i; the last bin holds everything above maxValue.
class latencyHistogram {
 public:
  latencyHistogram(double maxValue, double startValue, double commonRatio);

  // One atomic increment.
  void RecordValue(uint64_t value);
  // Swaps every bin with zero, in order, and sums them up.
  cumulativeLatencyHistogram AggregateAndReset();
  std::size_t BinCount() const { return bins_.size(); }

 private:
  std::vector<std::atomic<uint64_t>> bins_;
  double maxValue_;
  double scaleFactor_;
  double ratioLog_;
  double commonRatio_;
  double startValue_;
};

class aggregatingValueRecorder final : public ValueRecorder {
 public:
  explicit aggregatingValueRecorder(std::string operationName);
  void RecordValue(uint64_t value) override { hist_.RecordValue(value); }
  const std::string& operationName() const { return operationName_; }
  latencyHistogram& hist() { return hist_; }

 private:
  const std::string operationName_;
  latencyHistogram hist_;
};

class aggregatingMeterGroup {
 public:
  // The operation's recorder, made on first use.
  std::shared_ptr<aggregatingValueRecorder> Recorder(std::string_view operationName);
  // A snapshot of the recorders, in operation-name order.
  std::vector<std::shared_ptr<aggregatingValueRecorder>> Recorders() const;

 private:
  mutable std::mutex lock_;  // guards recorders_
  std::map<std::string, std::shared_ptr<aggregatingValueRecorder>, std::less<>> recorders_;
};

struct LoggingMeterOptions {
  base::Duration EmitInterval{};  // zero or negative: 600 s
};

class LoggingMeter final : public Meter {
 public:
  // Starts the reporting task.
  explicit LoggingMeter(const LoggingMeterOptions* opts = nullptr);
  // For tests: a report is made whenever `ticks` delivers, instead of every interval.
  LoggingMeter(const LoggingMeterOptions* opts, base::Channel<std::monostate> ticks);
  ~LoggingMeter() override;  // close()
  LoggingMeter(const LoggingMeter&) = delete;
  LoggingMeter& operator=(const LoggingMeter&) = delete;

  base::Result<std::shared_ptr<::plover::Counter>> Counter(const std::string& name, const MeterTags& tags) override;
  base::Result<std::shared_ptr<::plover::ValueRecorder>> ValueRecorder(const std::string& name,
                                                                       const MeterTags& tags) override;

  // What ValueRecorder gives for the operations metric with these service and operation tags,
  // the only ones it reads, without building the tags.
  std::shared_ptr<::plover::ValueRecorder> operationRecorder(std::string_view service, std::string_view operation);

  // Ends the reporting task without a last report and waits for it; later calls return at once.
  void close();

  // The report of everything recorded since the last one, draining it: the JSON text followed by
  // a line end, or none when nothing was recorded. The reporting task logs it.
  std::optional<std::string> generateReport();

 private:
  void run();

  const base::Duration interval_;
  // The six services' groups; made here and never changed, so read without a lock.
  std::map<std::string, aggregatingMeterGroup, std::less<>> valueRecorderGroups_;
  const base::Channel<std::monostate> ticks_;  // nil: the interval's timer
  std::pair<base::Context, base::CancelFunc> stop_;  // cancelled by close()
  std::mutex closeLock_;                             // serialises the join
  std::thread task_;
};

std::shared_ptr<LoggingMeter> NewLoggingMeter(const LoggingMeterOptions* opts = nullptr);

// The bucket, scope and collection of the handle an operation runs on; empty above that level.
struct keyspace {
  std::string bucketName;
  std::string scopeName;
  std::string collectionName;
};

// The cluster's UUID and name, once the connection knows them.
using clusterLabelsProvider = std::function<quillon::ClusterLabels()>;

class meterWrapper {
 public:
  explicit meterWrapper(std::shared_ptr<Meter> meter);

  // Set by the connection manager once connected.
  void setClusterLabelsProvider(clusterLabelsProvider provider);

  // The recorder of "db.orvelle.operations" with the operation's attributes; the meter's error
  // unchanged.
  base::Result<std::shared_ptr<::plover::ValueRecorder>> ValueRecorder(std::string_view service,
                                                                       std::string_view operation,
                                                                       const keyspace* ks,
                                                                       const base::Error& operationErr);
  // Records one operation that started at `start`; a failure to get the recorder is logged only.
  void ValueRecord(std::string_view service, std::string_view operation, std::chrono::steady_clock::time_point start,
                   const keyspace* ks, const base::Error& operationErr);

  const std::shared_ptr<Meter>& meter() const { return meter_; }

 private:
  using attributes = MeterTags;

  std::shared_ptr<Meter> meter_;
  const bool isNoopMeter_;
  LoggingMeter* const loggingMeter_;  // the default meter: its recorders need no attributes
  base::AtomicSharedPtr<const clusterLabelsProvider> clusterLabelsProvider_;
  std::mutex attribsLock_;  // guards attribsCache_
  std::map<std::string, std::shared_ptr<const attributes>, std::less<>> attribsCache_;
};

// JSON as Go's encoder writes it with HTML escaping off: the \u003c, \u003e and \u0026 that
// base's writer puts inside strings become <, > and & again.
std::string unescapeHTML(std::string_view json);

// The value recorded for an operation that took `elapsed`: whole microseconds, and 1000 for an
// operation shorter than one microsecond.
uint64_t operationLatencyValue(base::Duration elapsed);

// "Success" for no error; else the label of the first catalogue value the error matches, in the
// fixed order; "OrvelleError" when none does.
std::string getStandardizedOutcome(const base::Error& err);

}  // namespace plover
