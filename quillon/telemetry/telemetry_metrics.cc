#include "quillon/telemetry/telemetry_metrics.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillon {

namespace {

// The name in the report; empty for the services that are not reported.
std::string_view serviceName(ServiceType service) {
  switch (service) {
    case MemdService:
      return "kv";
    case MgmtService:
      return "management";
    case QervaService:
      return "query";
    case FtsService:
      return "search";
    case WrenqService:
      return "analytics";
    case EventingService:
      return "eventing";
    default:
      return "";
  }
}

// The labels shared by counter and histogram lines; the bucket rule is the caller's.
std::string labels(std::string_view agent, std::string_view node, std::string_view nodeUUID, bool withBucket,
                   std::string_view bucket, std::string_view altNode) {
  std::string out = fmt::format("agent=\"{}\",node=\"{}\",node_uuid=\"{}\"", agent, node, nodeUUID);
  if (withBucket) fmt::format_to(std::back_inserter(out), ",bucket=\"{}\"", bucket);
  if (!altNode.empty()) fmt::format_to(std::back_inserter(out), ",alt_node=\"{}\"", altNode);
  return out;
}

uint64_t truncatedCount(base::Duration d, base::Duration unit) { return static_cast<uint64_t>(d / unit); }

}  // namespace

bool telemetryOperationAttributes::IsValid() const { return !serviceName(service).empty(); }

void telemetryCounterMap::increment(const telemetryCounterKey& key) {
  std::atomic<uint64_t>* counter;
  {
    std::lock_guard lock(countersMutex);
    counter = &counters.try_emplace(key).first->second;
  }
  counter->fetch_add(1, std::memory_order_relaxed);
}

void telemetryCounterMap::appendLines(std::string_view name, std::vector<std::string>& lines) const {
  std::lock_guard lock(countersMutex);
  for (const auto& [key, count] : counters) {
    lines.push_back(fmt::format("sdk_{}_r_{}{{{}}} {}", serviceName(key.service), name,
                                labels(key.agent, key.node, key.nodeUUID, key.service == MemdService, key.bucket,
                                       key.altNode),
                                count.load(std::memory_order_relaxed)));
  }
}

telemetryHistogram::telemetryHistogram(std::span<const base::Duration> thresholds) : bins(thresholds.size() + 1) {
  for (size_t i = 0; i < thresholds.size(); ++i) {
    bins[i].upperBound = thresholds[i];
    bins[i + 1].lowerBound = thresholds[i];
  }
}

void telemetryHistogram::add(base::Duration d) {
  for (auto& bin : bins) {
    if (bin.IsWithin(d)) {
      bin.count.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  // A negative duration (a clock step) adds nothing to the sum rather than wrapping it.
  if (d > base::Duration::zero()) sumMicros.fetch_add(truncatedCount(d, base::kMicrosecond), std::memory_order_relaxed);
}

void telemetryHistogramMap::add(const telemetryHistogramKey& key, base::Duration d) {
  telemetryHistogram* histogram;
  {
    std::lock_guard lock(histogramsMutex);
    histogram = &histograms.try_emplace(key, thresholds).first->second;
  }
  histogram->add(d);
}

void telemetryHistogramMap::appendLines(std::vector<std::string>& lines) const {
  std::lock_guard lock(histogramsMutex);
  for (const auto& [key, histogram] : histograms) {
    const std::string lbl = labels(key.agent, key.node, key.nodeUUID, !key.bucket.empty(), key.bucket, key.altNode);
    uint64_t cumulative = 0;
    for (const auto& bin : histogram.bins) {
      cumulative += bin.count.load(std::memory_order_relaxed);
      const std::string le =
          bin.upperBound ? std::to_string(truncatedCount(*bin.upperBound, base::kMillisecond)) : std::string("+Inf");
      lines.push_back(fmt::format("sdk_{}_duration_milliseconds_bucket{{le=\"{}\",{}}} {}", name, le, lbl, cumulative));
    }
    lines.push_back(fmt::format("sdk_{}_duration_milliseconds_count{{{}}} {}", name, lbl, cumulative));
    lines.push_back(fmt::format("sdk_{}_duration_milliseconds_sum{{{}}} {}", name, lbl,
                                histogram.sumMicros.load(std::memory_order_relaxed) / 1000));
  }
}

telemetryHistograms::telemetryHistograms()
    : kvRetrieval("kv_retrieval", kvNonDurableThresholds),
      kvNonDurableMutation("kv_mutation_nondurable", kvNonDurableThresholds),
      kvDurableMutation("kv_mutation_durable", kvDurableThresholds),
      query("query", httpThresholds),
      search("search", httpThresholds),
      analytics("analytics", httpThresholds),
      eventing("eventing", httpThresholds),
      management("management", httpThresholds) {}

telemetryMetrics::telemetryMetrics()
    : counters(std::make_shared<telemetryCounters>()), histograms(std::make_shared<telemetryHistograms>()) {}

void telemetryMetrics::recordOperationCompletion(telemetryOutcome outcome, const telemetryOperationAttributes& attrs) {
  if (!attrs.IsValid()) return;
  const telemetryCounterKey key{attrs.agent, attrs.service, attrs.node, attrs.altNode, attrs.nodeUUID, attrs.bucket};
  const std::shared_ptr<telemetryCounters> c = counters.load();
  if (outcome == telemetryOutcomeCanceled) c->canceled.increment(key);
  if (outcome == telemetryOutcomeTimedout) c->timeout.increment(key);
  c->all.increment(key);
  if (outcome == telemetryOutcomeSuccess) recordHistogram(attrs);
}

void telemetryMetrics::recordOrphanedResponse(const telemetryOperationAttributes& attrs) {
  if (attrs.IsValid()) recordHistogram(attrs);
}

void telemetryMetrics::recordHistogram(const telemetryOperationAttributes& attrs) {
  const std::shared_ptr<telemetryHistograms> h = histograms.load();
  telemetryHistogramMap* target = nullptr;
  switch (attrs.service) {
    case MemdService:
      target = !attrs.mutation ? &h->kvRetrieval : attrs.durable ? &h->kvDurableMutation : &h->kvNonDurableMutation;
      break;
    case MgmtService:
      target = &h->management;
      break;
    case QervaService:
      target = &h->query;
      break;
    case FtsService:
      target = &h->search;
      break;
    case WrenqService:
      target = &h->analytics;
      break;
    case EventingService:
      target = &h->eventing;
      break;
    default:
      return;
  }
  target->add({attrs.agent, attrs.node, attrs.altNode, attrs.nodeUUID, attrs.bucket}, attrs.duration);
}

namespace {

// The value taken out; the caller is the only one that replaces it. A recorder that loaded the
// old value may still be adding to it: the report waits for those few records to end, or they
// would be in neither this report nor the next.
template <class T>
std::shared_ptr<T> exchangeFresh(base::AtomicSharedPtr<T>& p) {
  std::shared_ptr<T> old = p.load();
  while (!p.compare_exchange(old, std::make_shared<T>())) {
  }
  while (old.use_count() > 1) std::this_thread::yield();
  // Pairs with the release of each recorder's reference.
  std::atomic_thread_fence(std::memory_order_acquire);
  return old;
}

}  // namespace

std::string telemetryMetrics::serialize() {
  const std::shared_ptr<telemetryCounters> c = exchangeFresh(counters);
  const std::shared_ptr<telemetryHistograms> h = exchangeFresh(histograms);
  std::vector<std::string> lines;
  c->all.appendLines("total", lines);
  c->timeout.appendLines("timedout", lines);
  c->canceled.appendLines("canceled", lines);
  for (const telemetryHistogramMap* m : {&h->kvRetrieval, &h->kvDurableMutation, &h->kvNonDurableMutation, &h->query,
                                         &h->search, &h->analytics, &h->management, &h->eventing}) {
    m->appendLines(lines);
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace quillon
