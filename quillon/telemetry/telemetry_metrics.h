// The application-telemetry store: per agent and node, counts of completed, timed-out and
// cancelled operations by service, and latency histograms by kind of operation, which the cluster
// pulls over the telemetry websocket as a line-based text.
//
// serialize swaps in fresh counters and histograms and formats the ones it took out, so every
// report covers the time since the previous one. A value recorded while a report swaps the maps
// may land in the maps just taken out after they were formatted, and is then lost.
//
// Nothing is formatted while recording: a record is one short mutex section per map (finding or
// making the key's entry) and atomic additions outside it.
//
// Thread safety: every method may be called from any thread at once; recorders run on every
// connection's read task beside the websocket client's task, which serializes.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/duration.h"
#include "quillon/core/service_type.h"

namespace quillon {

enum telemetryOutcome : uint8_t {
  telemetryOutcomeSuccess = 0,
  telemetryOutcomeCanceled = 1,
  telemetryOutcomeTimedout = 2,
  telemetryOutcomeError = 3,
};

struct telemetryOperationAttributes {
  base::Duration duration{};
  std::string nodeUUID{};
  std::string node{};
  std::string altNode{};
  std::string agent{};
  ServiceType service{};
  std::string bucket{};
  bool durable = false;
  bool mutation = false;

  // Key-value, management, query, search, analytics and eventing; everything else is dropped.
  bool IsValid() const;
};

// What the telemetry reporter records into and what the websocket client reports from.
class telemetryStore {
 public:
  virtual ~telemetryStore() = default;
  virtual void recordOperationCompletion(telemetryOutcome outcome, const telemetryOperationAttributes& attrs) = 0;
  // Orphans go into the histograms only; they are never counted.
  virtual void recordOrphanedResponse(const telemetryOperationAttributes& attrs) = 0;
  // The report since the previous one; lines joined by "\n", none after the last; empty when
  // nothing was recorded.
  virtual std::string serialize() = 0;
};

// The bounds of the histogram bins.
inline constexpr base::Duration kvNonDurableThresholds[] = {
    base::kMillisecond * 1,   base::kMillisecond * 10,   base::kMillisecond * 100,
    base::kMillisecond * 500, base::kMillisecond * 1000, base::kMillisecond * 2500};
inline constexpr base::Duration kvDurableThresholds[] = {
    base::kMillisecond * 10,   base::kMillisecond * 100,  base::kMillisecond * 500,
    base::kMillisecond * 1000, base::kMillisecond * 2000, base::kMillisecond * 10000};
inline constexpr base::Duration httpThresholds[] = {base::kMillisecond * 100, base::kMillisecond * 1000,
                                                    base::kMillisecond * 10000, base::kMillisecond * 30000,
                                                    base::kMillisecond * 75000};

struct telemetryCounterKey {
  std::string agent;
  ServiceType service{};
  std::string node;
  std::string altNode;
  std::string nodeUUID;
  std::string bucket;
  auto operator<=>(const telemetryCounterKey&) const = default;
};

class telemetryCounterMap {
 public:
  void increment(const telemetryCounterKey& key);
  // name: "total", "timedout" or "canceled"; one line per key.
  void appendLines(std::string_view name, std::vector<std::string>& lines) const;

 private:
  mutable std::mutex countersMutex;  // guards the map's shape; the counts are atomic
  std::map<telemetryCounterKey, std::atomic<uint64_t>> counters;
};

struct telemetryCounters {
  telemetryCounterMap all;
  telemetryCounterMap timeout;
  telemetryCounterMap canceled;
};

// A bin holds durations from its lower bound (inclusive) to its upper bound (exclusive); the
// first has no lower bound, the last no upper bound.
struct telemetryHistogramBin {
  std::optional<base::Duration> lowerBound;
  std::optional<base::Duration> upperBound;
  std::atomic<uint64_t> count{0};

  bool IsWithin(base::Duration d) const {
    return (!lowerBound || d >= *lowerBound) && (!upperBound || d < *upperBound);
  }
};

struct telemetryHistogram {
  explicit telemetryHistogram(std::span<const base::Duration> thresholds);
  void add(base::Duration d);

  std::vector<telemetryHistogramBin> bins;  // thresholds.size() + 1 of them, never resized
  std::atomic<uint64_t> sumMicros{0};
};

struct telemetryHistogramKey {
  std::string agent;
  std::string node;
  std::string altNode;
  std::string nodeUUID;
  std::string bucket;
  auto operator<=>(const telemetryHistogramKey&) const = default;
};

class telemetryHistogramMap {
 public:
  telemetryHistogramMap(std::string name_, std::span<const base::Duration> thresholds_)
      : thresholds(thresholds_), name(std::move(name_)) {}
  void add(const telemetryHistogramKey& key, base::Duration d);
  // Per key: its bucket lines in bin order, its count line, its sum line.
  void appendLines(std::vector<std::string>& lines) const;

 private:
  std::span<const base::Duration> thresholds;
  mutable std::mutex histogramsMutex;  // guards the map's shape; counts and sums are atomic
  std::map<telemetryHistogramKey, telemetryHistogram> histograms;
  std::string name;
};

struct telemetryHistograms {
  telemetryHistograms();
  telemetryHistogramMap kvRetrieval;
  telemetryHistogramMap kvNonDurableMutation;
  telemetryHistogramMap kvDurableMutation;
  telemetryHistogramMap query;
  telemetryHistogramMap search;
  telemetryHistogramMap analytics;
  telemetryHistogramMap eventing;
  telemetryHistogramMap management;
};

class telemetryMetrics final : public telemetryStore {
 public:
  telemetryMetrics();
  void recordOperationCompletion(telemetryOutcome outcome, const telemetryOperationAttributes& attrs) override;
  void recordOrphanedResponse(const telemetryOperationAttributes& attrs) override;
  std::string serialize() override;

 private:
  void recordHistogram(const telemetryOperationAttributes& attrs);

  // Replaced as a whole at each serialize; a recorder keeps the one it loaded alive. (Not
  // std::atomic<std::shared_ptr>: libstdc++ 12 orders its loads too weakly against a later store.)
  base::AtomicSharedPtr<telemetryCounters> counters;
  base::AtomicSharedPtr<telemetryHistograms> histograms;
};

}  // namespace quillon
