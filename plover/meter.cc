/*
 * Measures how long operations take and hands the figures to a meter. ValueRecord turns a start
 * time into microseconds and gets its recorder from ValueRecorder, which returns a no-op, goes
 * straight to a LoggingMeter, or builds a cached attribute map for another meter. A LoggingMeter
 * keeps one histogram per service and operation; its background task drains them at each interval
 * and logs one JSON line. Recording threads and that task share only atomic bins and short locks,
 * and the task must be stopped before the meter's members go.
 */
#include "plover/meter.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "plover/logging.h"
#include "plover/errors.h"

namespace plover {

namespace {

constexpr std::string_view kOperationsMetric = "db.orvelle.operations";
constexpr std::string_view kServiceTag = "db.orvelle.service";
constexpr std::string_view kOperationTag = "db.operation";
// Ten minutes.
constexpr base::Duration kDefaultEmitInterval = std::chrono::seconds(600);

// The meter's histograms, in microseconds.
constexpr double kHistMax = 2'000'000;
// With these three values the constructor makes ceil(ln 2000 / ln 1.5) + 2 = 19 + 2 = 21 bins. Bin
// 0 takes values up to 1000, bin i up to 1000 * 1.5^i, and bin 20 is the open one for values above
// the maximum.
constexpr double kHistStart = 1000;
constexpr double kHistRatio = 1.5;

// The complete set of services a LoggingMeter reports on; an operation of another service gets the
// no-op recorder.
constexpr std::array<std::string_view, 6> kServices = {"kv", "views", "query", "search", "analytics", "management"};

std::map<std::string, aggregatingMeterGroup, std::less<>> makeGroups() {
  std::map<std::string, aggregatingMeterGroup, std::less<>> groups;
  // try_emplace constructs each group inside its map node, so a group need not be copyable or
  // movable.
  for (std::string_view s : kServices) groups.try_emplace(std::string(s));
  return groups;
}

// Refers to the error instead of copying it, so the error must outlive the table.
struct outcomeLabel {
  const base::Error& err;
  std::string_view label;
};

// The test order matters: a timeout matches ErrTimeout too, so the narrower ones come first.
const std::array<outcomeLabel, 67>& outcomeLabels() {
  // The size has to match the rows: with a row too few, a reference would be left unbound and the
  // code would not compile.
  static const std::array<outcomeLabel, 67> table = {{
      {ErrUnambiguousTimeout, "UnambiguousTimeout"},
      {ErrAmbiguousTimeout, "AmbiguousTimeout"},
      {ErrTimeout, "Timeout"},
      {ErrRequestCanceled, "RequestCanceled"},
      {ErrInvalidArgument, "InvalidArgument"},
      {ErrServiceNotAvailable, "ServiceNotAvailable"},
      {ErrInternalServerFailure, "InternalServerFailure"},
      {ErrAuthenticationFailure, "AuthenticationFailure"},
      {ErrTemporaryFailure, "TemporaryFailure"},
      {ErrParsingFailure, "ParsingFailure"},
      {ErrCasMismatch, "CasMismatch"},
      {ErrBucketNotFound, "BucketNotFound"},
      {ErrCollectionNotFound, "CollectionNotFound"},
      {ErrUnsupportedOperation, "UnsupportedOperation"},
      {ErrFeatureNotAvailable, "FeatureNotAvailable"},
      {ErrScopeNotFound, "ScopeNotFound"},
      {ErrIndexNotFound, "IndexNotFound"},
      {ErrIndexExists, "IndexExists"},
      {ErrEncodingFailure, "EncodingFailure"},
      {ErrDecodingFailure, "DecodingFailure"},
      {ErrRateLimitedFailure, "RateLimited"},
      {ErrQuotaLimitedFailure, "QuotaLimited"},
      {ErrDocumentNotFound, "DocumentNotFound"},
      {ErrDocumentUnretrievable, "DocumentUnretrievable"},
      {ErrDocumentLocked, "DocumentLocked"},
      {ErrValueTooLarge, "ValueTooLarge"},
      {ErrDocumentExists, "DocumentExists"},
      {ErrDurabilityLevelNotAvailable, "DurabilityLevelNotAvailable"},
      {ErrDurabilityImpossible, "DurabilityImpossible"},
      {ErrDurabilityAmbiguous, "DurabilityAmbiguous"},
      {ErrDurableWriteInProgress, "DurableWriteInProgress"},
      {ErrDurableWriteReCommitInProgress, "DurableWriteReCommitInProgress"},
      {ErrPathNotFound, "PathNotFound"},
      {ErrPathMismatch, "PathMismatch"},
      {ErrPathInvalid, "PathInvalid"},
      {ErrPathTooBig, "PathTooBig"},
      {ErrPathTooDeep, "PathTooDeep"},
      {ErrDocumentTooDeep, "DocumentTooDeep"},
      {ErrValueTooDeep, "ValueTooDeep"},
      {ErrValueInvalid, "ValueInvalid"},
      {ErrDocumentNotJSON, "DocumentNotJson"},
      {ErrNumberTooBig, "NumberTooBig"},
      {ErrDeltaInvalid, "DeltaInvalid"},
      {ErrPathExists, "PathExists"},
      {ErrXattrUnknownMacro, "XattrUnknownMacro"},
      {ErrXattrInvalidKeyCombo, "XattrInvalidKeyCombo"},
      {ErrXattrUnknownVirtualAttribute, "XattrUnknownVirtualAttribute"},
      {ErrXattrCannotModifyVirtualAttribute, "XattrCannotModifyVirtualAttribute"},
      {ErrPlanningFailure, "PlanningFailure"},
      {ErrIndexFailure, "IndexFailure"},
      {ErrPreparedStatementFailure, "PreparedStatementFailure"},
      {ErrCompilationFailure, "CompilationFailure"},
      {ErrJobQueueFull, "JobQueueFull"},
      {ErrDatasetNotFound, "DatasetNotFound"},
      {ErrDataverseNotFound, "DataverseNotFound"},
      {ErrDatasetExists, "DatasetExists"},
      {ErrDataverseExists, "DataverseExists"},
      {ErrLinkNotFound, "LinkNotFound"},
      {ErrViewNotFound, "ViewNotFound"},
      {ErrDesignDocumentNotFound, "DesignDocumentNotFound"},
      {ErrCollectionExists, "CollectionExists"},
      {ErrScopeExists, "ScopeExists"},
      {ErrUserNotFound, "UserNotFound"},
      {ErrGroupNotFound, "GroupNotFound"},
      {ErrBucketExists, "BucketExists"},
      {ErrUserExists, "UserExists"},
      {ErrBucketNotFlushable, "BucketNotFlushable"},
  }};
  return table;
}

}  // namespace

// Go's encoder with HTML escaping off: the writer escapes < > & inside strings, this puts them
// back. Outside strings the writer emits no backslash, so every backslash starts an escape.
std::string unescapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // An ordinary character, or a backslash with nothing after it, is copied as it is.
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    // An escape of this kind is six characters long; near the end of the text substr returns
    // fewer, which then match none of the three.
    std::string_view esc = json.substr(i, 6);
    if (esc == "\\u003c" || esc == "\\u003e" || esc == "\\u0026") {
      out += esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '&';
      // Together with the loop's own step this skips all six characters.
      i += 5;
    } else {
      // Copies the backslash and the character after it as a pair. For an escaped backslash
      // followed by u003c, this keeps the second backslash from being taken as the start of an
      // escape, so the string's own text survives.
      out += json[i];
      out += json[i + 1];
      ++i;
    }
  }
  return out;
}

// ---- No-op instruments

const std::shared_ptr<noopCounter>& defaultNoopCounter() {
  // Created on the first call and shared by all callers; the language makes this initialization
  // safe between threads.
  static const auto instance = std::make_shared<noopCounter>();
  return instance;
}

const std::shared_ptr<noopValueRecorder>& defaultNoopValueRecorder() {
  static const auto instance = std::make_shared<noopValueRecorder>();
  return instance;
}

base::Result<std::shared_ptr<Counter>> NoopMeter::Counter(const std::string&, const MeterTags&) {
  return defaultNoopCounter();
}

base::Result<std::shared_ptr<ValueRecorder>> NoopMeter::ValueRecorder(const std::string&, const MeterTags&) {
  return defaultNoopValueRecorder();
}

// ---- Histograms

latencyHistogram::latencyHistogram(double maxValue, double startValue, double commonRatio)
    : bins_(static_cast<std::size_t>(std::ceil(std::log(maxValue / startValue) / std::log(commonRatio))) + 2),
      maxValue_(maxValue),
      scaleFactor_(startValue),
      ratioLog_(std::log(commonRatio)),
      commonRatio_(commonRatio),
      startValue_(startValue) {}

// Finds the bin by logarithm instead of searching, and takes no lock, so operations on many
// threads can record at once.
void latencyHistogram::RecordValue(uint64_t value) {
  auto v = static_cast<double>(value);
  std::size_t bin = 0;
  // The range tests come before the logarithm: values up to the start value, zero included, stay
  // in bin 0 and never reach log.
  if (v > maxValue_) {
    bin = bins_.size() - 1;
  } else if (v > scaleFactor_) {
    // For example 2000: ln 2 / ln 1.5 is about 1.71, rounded up to bin 2, whose upper bound is
    // 2250.
    bin = static_cast<std::size_t>(std::ceil(std::log(v / scaleFactor_) / ratioLog_));
    // Rounding can only reach the open bin for a value at the maximum itself.
    if (bin > bins_.size() - 2) bin = bins_.size() - 2;
  }
  // Relaxed order is enough, since a bin is a plain count and no other data is published through
  // it.
  bins_[bin].fetch_add(1, std::memory_order_relaxed);
}

// Returns running totals and leaves the bins at zero: counts of 3, 0, 2 become 3, 3, 5. The bins
// are drained one after another, so the result is not a snapshot of a single moment.
cumulativeLatencyHistogram latencyHistogram::AggregateAndReset() {
  cumulativeLatencyHistogram out{{}, commonRatio_, startValue_};
  out.bins.reserve(bins_.size());
  uint64_t total = 0;
  for (auto& bin : bins_) {
    // Reading and zeroing are one atomic step, so a value recorded meanwhile is counted either
    // here or in the next round, never lost or counted twice.
    total += bin.exchange(0, std::memory_order_relaxed);
    out.bins.push_back(total);
  }
  return out;
}

std::string cumulativeLatencyHistogram::BinAtPercentile(double percentile) const {
  // The rank of the sample sought, rounded up: with 10 samples the 99th percentile is rank 10 and
  // the 50th is rank 5.
  auto target = static_cast<uint64_t>(std::ceil(percentile / 100 * static_cast<double>(TotalCount())));
  for (std::size_t i = 0; i < bins.size(); ++i) {
    // The counts are cumulative, so the first bin that reaches the target holds that sample.
    if (bins[i] < target) continue;
    // The last bin has no upper bound of its own, so its text uses the bound of the bin before it,
    // hence the exponent i - 1.
    if (i == bins.size() - 1)
      return fmt::format("> {:.2f}", startValue * std::pow(commonRatio, static_cast<double>(i) - 1));
    return fmt::format("<= {:.2f}", startValue * std::pow(commonRatio, static_cast<double>(i)));
  }
  // Reached when there are no bins, or when none reaches the target.
  return "0.0";
}

aggregatingValueRecorder::aggregatingValueRecorder(std::string operationName)
    : operationName_(std::move(operationName)), hist_(kHistMax, kHistStart, kHistRatio) {}

// Finds or creates the operation's recorder. Lookup and insertion share one lock, so two threads
// that ask for a new name at once get the same recorder.
std::shared_ptr<aggregatingValueRecorder> aggregatingMeterGroup::Recorder(std::string_view operationName) {
  std::lock_guard lock(lock_);
  auto it = recorders_.find(operationName);
  if (it == recorders_.end())
    it = recorders_.emplace(std::string(operationName), std::make_shared<aggregatingValueRecorder>(std::string(operationName))).first;
  return it->second;
}

// Copies the pointers under the lock, so the caller can read the histograms without holding up
// threads that look up recorders.
std::vector<std::shared_ptr<aggregatingValueRecorder>> aggregatingMeterGroup::Recorders() const {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<aggregatingValueRecorder>> out;
  out.reserve(recorders_.size());
  for (const auto& [name, recorder] : recorders_) out.push_back(recorder);
  return out;
}

// ---- LoggingMeter

LoggingMeter::LoggingMeter(const LoggingMeterOptions* opts) : LoggingMeter(opts, base::Channel<std::monostate>()) {}

// The task starts within this initializer list and reads the other members at once, so task_ must
// be initialized after them. That order follows the declarations in the class, not the order
// written here.
LoggingMeter::LoggingMeter(const LoggingMeterOptions* opts, base::Channel<std::monostate> ticks)
    // A negative interval takes the default too: a wait of no time would report without pause.
    : interval_(opts && opts->EmitInterval > base::Duration::zero() ? opts->EmitInterval : kDefaultEmitInterval),
      valueRecorderGroups_(makeGroups()),
      ticks_(std::move(ticks)),
      stop_(base::WithCancel(base::Context::Background())),
      task_([this] { run(); }) {}

// The task works on this object's members, so it has to end before they are destroyed.
LoggingMeter::~LoggingMeter() { close(); }

// Cancels first, which wakes the task from its wait, then joins it. Repeated and concurrent calls
// are fine: the lock lets one caller join, and the others find nothing left to join. It must not
// run on the task's own thread, for instance from a logger receiving the report, as the task would
// then wait for itself. Samples recorded since the last report are not logged.
void LoggingMeter::close() {
  stop_.second();
  std::lock_guard lock(closeLock_);
  if (task_.joinable()) task_.join();
}

base::Result<std::shared_ptr<Counter>> LoggingMeter::Counter(const std::string&, const MeterTags&) {
  return defaultNoopCounter();
}

base::Result<std::shared_ptr<ValueRecorder>> LoggingMeter::ValueRecorder(const std::string& name,
                                                                         const MeterTags& tags) {
  // Another metric name or a missing tag is not an error; the caller gets a recorder that does
  // nothing.
  if (name != kOperationsMetric) return defaultNoopValueRecorder();
  auto service = tags.find(std::string(kServiceTag));
  auto operation = tags.find(std::string(kOperationTag));
  if (service == tags.end() || operation == tags.end()) return defaultNoopValueRecorder();
  return operationRecorder(service->second, operation->second);
}

std::shared_ptr<ValueRecorder> LoggingMeter::operationRecorder(std::string_view service, std::string_view operation) {
  auto group = valueRecorderGroups_.find(service);
  if (group == valueRecorderGroups_.end()) return defaultNoopValueRecorder();
  // The groups never change, so only the group's own lock is taken.
  return group->second.Recorder(operation);
}

// Builds the report and resets the histograms on the way, so each report covers only what was
// recorded since the one before. Returns nothing when no operation was recorded.
std::optional<std::string> LoggingMeter::generateReport() {
  nlohmann::json report = nlohmann::json::object();
  // Cut to whole seconds: 1500 ms shows as 1.
  report["meta"] = {{"emit_interval_s", std::chrono::duration_cast<std::chrono::seconds>(interval_).count()}};
  for (const auto& [serviceName, group] : valueRecorderGroups_) {
    nlohmann::json service = nlohmann::json::object();
    for (const auto& recorder : group.Recorders()) {
      cumulativeLatencyHistogram hist = recorder->hist().AggregateAndReset();
      // A recorder outlives its reports, so an operation seen earlier but idle since then has a
      // total of zero and is left out.
      if (hist.TotalCount() == 0) continue;
      // Each inner list is a pair that begins with a string, which makes the JSON library build
      // objects here instead of arrays.
      service[recorder->operationName()] = {
          {"total_count", hist.TotalCount()},
          {"percentiles_us",
           {{"50.0", hist.BinAtPercentile(50)},
            {"90.0", hist.BinAtPercentile(90)},
            {"99.0", hist.BinAtPercentile(99)},
            {"99.9", hist.BinAtPercentile(99.9)},
            {"100.0", hist.BinAtPercentile(100)}}},
      };
    }
    if (!service.empty()) report[serviceName] = std::move(service);
  }
  // Only "meta" is present, so no service had samples.
  if (report.size() == 1) return std::nullopt;
  base::Result<std::string> text = base::Marshal(report);
  if (!text) {
    logDebugf("Failed to generate threshold logging service JSON: {}", text.error().Message());
    return std::nullopt;
  }
  // The percentile texts hold "<=" and ">", which would otherwise appear in the log as escapes.
  return unescapeHTML(*text) + "\n";
}

// The task's loop: wait for a tick or for the interval to pass, then report. A given tick channel
// replaces the clock, so whoever holds it decides when reports are made.
void LoggingMeter::run() {
  const base::Context& stopped = stop_.first;
  for (;;) {
    if (ticks_) {
      auto tick = ticks_.Receive(stopped);
      // Ends the task when the receive fails, as on a stop, or brings no tick.
      if (!tick || !*tick) return;
    } else if (stopped.WaitFor(interval_)) {
      return;
    }
    if (std::optional<std::string> line = generateReport()) logInfof("Aggregate metrics: {}", *line);
  }
}

std::shared_ptr<LoggingMeter> NewLoggingMeter(const LoggingMeterOptions* opts) {
  return std::make_shared<LoggingMeter>(opts);
}

// ---- meterWrapper

meterWrapper::meterWrapper(std::shared_ptr<Meter> meter)
    : meter_(std::move(meter)),
      isNoopMeter_(!meter_ || dynamic_cast<NoopMeter*>(meter_.get()) != nullptr),
      loggingMeter_(dynamic_cast<LoggingMeter*>(meter_.get())) {}

// Swaps the provider atomically, so it may be replaced while operations are being recorded. An
// empty function clears it, and the cluster labels then stay empty.
void meterWrapper::setClusterLabelsProvider(clusterLabelsProvider provider) {
  clusterLabelsProvider_.store(provider ? std::make_shared<const clusterLabelsProvider>(std::move(provider))
                                        : nullptr);
}

base::Result<std::shared_ptr<ValueRecorder>> meterWrapper::ValueRecorder(std::string_view service,
                                                                         std::string_view operation,
                                                                         const keyspace* ks,
                                                                         const base::Error& operationErr) {
  // Also true for a null meter, so the code below can use meter_ unchecked.
  if (isNoopMeter_) return defaultNoopValueRecorder();
  // The labels, the outcome and the attribute map cost a formatting and several allocations per
  // operation, for a meter that reads only two of them.
  if (loggingMeter_) return loggingMeter_->operationRecorder(service, operation);
  quillon::ClusterLabels labels;
  // The local pointer keeps the provider alive during the call, even if another thread replaces
  // it.
  if (auto provider = clusterLabelsProvider_.load()) labels = (*provider)();
  std::string outcome = getStandardizedOutcome(operationErr);

  // The key holds everything the attribute map is built from, so equal keys can share one map; a
  // new attribute has to be added to both.
  std::string key = fmt::format("{}.{}.{}.{}.{}", service, operation, labels.ClusterUUID, labels.ClusterName, outcome);
  if (ks)
    key += fmt::format(".{}.{}.{}", ks->bucketName, ks->scopeName, ks->collectionName);
  else
    key += "...";

  std::shared_ptr<const attributes> attrs;
  {
    // Held for the lookup alone; the map is built outside the lock, so a miss does not hold up
    // other operations.
    std::lock_guard lock(attribsLock_);
    if (auto it = attribsCache_.find(key); it != attribsCache_.end()) attrs = it->second;
  }
  if (!attrs) {
    attributes built{
        {std::string(kServiceTag), std::string(service)},
        {std::string(kOperationTag), std::string(operation)},
        {"outcome", outcome},
    };
    if (!labels.ClusterName.empty()) built["db.orvelle.cluster_name"] = labels.ClusterName;
    if (!labels.ClusterUUID.empty()) built["db.orvelle.cluster_uuid"] = labels.ClusterUUID;
    if (ks) {
      if (!ks->bucketName.empty()) built["db.name"] = ks->bucketName;
      if (!ks->scopeName.empty()) built["db.orvelle.scope"] = ks->scopeName;
      if (!ks->collectionName.empty()) built["db.orvelle.collection"] = ks->collectionName;
    }
    attrs = std::make_shared<const attributes>(std::move(built));
    std::lock_guard lock(attribsLock_);
    attribsCache_[key] = attrs;  // a concurrent miss built the same map; the later store wins
  }
  return meter_->ValueRecorder(std::string(kOperationsMetric), *attrs);
}

// Records the time since `start`. A meter that fails to give a recorder costs only this sample and
// a debug line; the operation itself sees no error.
void meterWrapper::ValueRecord(std::string_view service, std::string_view operation,
                               std::chrono::steady_clock::time_point start, const keyspace* ks,
                               const base::Error& operationErr) {
  auto recorder = ValueRecorder(service, operation, ks, operationErr);
  if (!recorder) {
    logDebugf("Failed to create value recorder: {}", recorder.error().Message());
    return;
  }
  (*recorder)->RecordValue(operationLatencyValue(std::chrono::steady_clock::now() - start));
}

uint64_t operationLatencyValue(base::Duration elapsed) {
  // Integer division drops the remainder: a count of 2,500,999 gives 2500.
  auto micros = elapsed.count() / 1000;
  if (micros == 0) return 1000;
  // A negative figure becomes 0, since the cast would turn it into a huge unsigned one.
  return micros < 0 ? 0 : static_cast<uint64_t>(micros);
}

// Returns the label of the first table row the error matches, so an ambiguous timeout stops at its
// own row before the general "Timeout" is tried. An error that matches no row gets the catch-all
// label.
std::string getStandardizedOutcome(const base::Error& err) {
  if (!err) return "Success";
  for (const auto& [value, label] : outcomeLabels())
    if (base::Is(err, value)) return std::string(label);
  return "OrvelleError";
}

}  // namespace plover
