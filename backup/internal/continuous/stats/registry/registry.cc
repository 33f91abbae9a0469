// The Statistician's families over the metrics library: the definition of NewStatistician
// (backup/internal/continuous/stats/statistician.h holds the contract).
#include "backup/internal/continuous/stats/statistician.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace backup::continuous::stats {

namespace {

using prometheus::Labels;

// The families, registered once per process.
struct PrometheusMetrics final : detail::Metrics {
  // The methods are const because the instance is shared as a pointer to const; they change series
  // through the family pointers, which themselves stay fixed after registration.
  void BucketWatched() const override;
  void BucketUnwatched(const std::string& bucket) const override;
  void VBucketWatched(const std::string& bucket) const override;
  void VBucketUnwatched(const std::string& bucket) const override;
  void BackedUpPart(const std::string& bucket) const override;
  void BackedUpBytes(const std::string& bucket, uint64_t bytes, int64_t duration_ns) const override;
  void TaskPushedToWorkerQueue(const std::string& bucket, unsigned worker) const override;
  void TaskPoppedFromWorkerQueue(const std::string& bucket, unsigned worker) const override;
  void GapCreated(const std::string& bucket) const override;

  // Owns the families. The pointers below refer into it and are valid for as long as it lives.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Gauge>* buckets_watched = nullptr;
  // The one series without labels. It is created at registration and not removed afterwards, so it
  // is used without series_mu.
  prometheus::Gauge* buckets_watched_value = nullptr;
  prometheus::Family<prometheus::Gauge>* vbuckets_watched = nullptr;
  prometheus::Family<prometheus::Counter>* backed_up_parts = nullptr;
  prometheus::Family<prometheus::Counter>* backed_up_bytes = nullptr;
  prometheus::Family<prometheus::Histogram>* backed_up_part_size = nullptr;
  prometheus::Family<prometheus::Histogram>* backed_up_part_time = nullptr;
  prometheus::Family<prometheus::Gauge>* worker_queue_length = nullptr;
  prometheus::Family<prometheus::Counter>* gaps = nullptr;

  // The library hands out references to series; a series must not be removed while another
  // thread moves it. Moving takes this shared, removal exclusively.
  mutable std::shared_mutex series_mu;
  // The worker numbers that have a queue series, per bucket, so that BucketUnwatched finds them.
  mutable std::mutex workers_mu;
  mutable std::map<std::string, std::set<unsigned>> workers;  // guarded by workers_mu
};

// In bytes, from 16 KiB to 64 MiB, each bound four times the one before. A part of 100000 bytes
// falls under the 262144 bound, and larger parts than the last bound count only in the histogram's
// implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kPartSizeBounds = {16384,   65536,    262144,  1048576,
                                                                 4194304, 16777216, 67108864};
// In seconds, matching the converted duration that BackedUpBytes observes.
const prometheus::Histogram::BucketBoundaries kPartTimeBounds = {0.001, 0.01, 0.1, 0.5, 1, 5, 10};

// Adding and removing both build their labels here, so they address the same series.
Labels BucketLabels(const std::string& bucket) { return {{"bucket", bucket}}; }
Labels WorkerLabels(const std::string& bucket, unsigned worker) {
  return {{"bucket", bucket}, {"worker", std::to_string(worker)}};
}

// The library removes a series by its address, and Add returns the existing one for known labels,
// so Add serves as the lookup. The caller must hold series_mu exclusively, or another thread could
// still be using the reference.
template <class T>
void RemoveSeries(prometheus::Family<T>& family, const Labels& labels) {
  // Without this check Add would create a missing series only for it to be removed again.
  if (!family.Has(labels)) return;
  // A histogram's Add also requires bounds. The series exists at this point, so the empty ones
  // passed here have no effect on it.
  if constexpr (std::is_same_v<T, prometheus::Histogram>)
    family.Remove(&family.Add(labels, prometheus::Histogram::BucketBoundaries{}));
  else
    family.Remove(&family.Add(labels));
}

// The registry as the endpoint serves it: families by name, series by label values, labelled
// families without series left out.
class Gathering final : public prometheus::Collectable {
 public:
  // Shares ownership, so the registry lives at least as long as anything that can still collect
  // from it.
  explicit Gathering(std::shared_ptr<const PrometheusMetrics> metrics) : metrics_(std::move(metrics)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Collect returns a snapshot by value, so filtering and sorting below leave the registry
    // untouched.
    std::vector<prometheus::MetricFamily> families = metrics_->registry.Collect();
    // Drops a labelled family such as the gaps counter until some bucket has a series in it.
    std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
    std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (prometheus::MetricFamily& f : families) {
      std::sort(f.metric.begin(), f.metric.end(), [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
        // Comparing values alone is enough, as the series of one family carry the same label names
        // in the same order. Values compare as text, so for one bucket worker "10" comes before
        // worker "2".
        return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
                                            [](const auto& x, const auto& y) { return x.value < y.value; });
      });
    }
    return families;
  }

 private:
  std::shared_ptr<const PrometheusMetrics> metrics_;
};

// Works for each metric type, since the library's builders share these calls. The registry owns
// the family, so the returned pointer must not be deleted.
template <class Builder>
auto* Family(Builder builder, const char* name, const char* help, prometheus::Registry& registry) {
  return &builder.Name(name).Help(help).Register(registry);
}

// Fills in every family pointer before the object is shared as const, which is why the methods use
// the pointers without null checks.
std::shared_ptr<const PrometheusMetrics> Register() {
  auto m = std::make_shared<PrometheusMetrics>();
  try {
    // In the order of the families' table; no namespace, subsystem or constant labels.
    auto& r = m->registry;
    m->buckets_watched = Family(prometheus::BuildGauge(), "tidemark_buckets_watched", "Number of watched buckets", r);
    // Adding the series now makes the gauge show 0 before any bucket is watched.
    m->buckets_watched_value = &m->buckets_watched->Add({});
    m->vbuckets_watched = Family(prometheus::BuildGauge(), "tidemark_vbuckets_watched", "Number of watched vbuckets", r);
    m->backed_up_parts = Family(prometheus::BuildCounter(), "tidemark_backed_up_parts",
                                "Number of parts of Vorrik files backed up", r);
    m->backed_up_bytes = Family(prometheus::BuildCounter(), "tidemark_backed_up_bytes",
                                "Number of bytes of Vorrik files backed up", r);
    m->backed_up_part_size = Family(prometheus::BuildHistogram(), "tidemark_backed_up_part_size",
                                    "Size of parts of Vorrik files backed up", r);
    m->backed_up_part_time = Family(prometheus::BuildHistogram(), "tidemark_backed_up_part_time",
                                    "Time taken to back up parts of Vorrik files", r);
    m->worker_queue_length = Family(prometheus::BuildGauge(), "tidemark_worker_queue_length",
                                    "Number of tasks in a given worker's queue", r);
    m->gaps = Family(prometheus::BuildCounter(), "tidemark_gaps", "Number of gaps created in the backup", r);
  } catch (const std::exception& e) {
    // The library throws when it rejects a registration, for example for an invalid name. The
    // process ends here, because going on would leave family pointers null.
    std::fprintf(stderr, "could not register the statistics metrics: %s\n", e.what());
    std::abort();
  }
  return m;
}

void PrometheusMetrics::BucketWatched() const { buckets_watched_value->Increment(); }

// Removes every series labelled with the bucket, so a bucket that is gone is no longer reported. A
// later call for the same bucket creates its series again from 0, so other calls for it should
// have finished first.
void PrometheusMetrics::BucketUnwatched(const std::string& bucket) const {
  buckets_watched_value->Decrement();
  // Waits for the calls that hold the lock shared and keeps new ones out until all of the bucket's
  // series are gone.
  std::unique_lock series(series_mu);
  const Labels labels = BucketLabels(bucket);
  RemoveSeries(*vbuckets_watched, labels);
  RemoveSeries(*backed_up_parts, labels);
  RemoveSeries(*backed_up_bytes, labels);
  RemoveSeries(*backed_up_part_size, labels);
  RemoveSeries(*backed_up_part_time, labels);
  std::set<unsigned> queues;
  {
    std::lock_guard lock(workers_mu);
    if (auto it = workers.find(bucket); it != workers.end()) {
      // The set is taken out so that workers_mu is held only briefly. Erasing the entry lets a
      // bucket that is watched again start without old worker numbers.
      queues = std::move(it->second);
      workers.erase(it);
    }
  }
  // Queue series carry the worker number as a second label, so the bucket label alone would not
  // find them.
  for (unsigned w : queues) RemoveSeries(*worker_queue_length, WorkerLabels(bucket, w));
  RemoveSeries(*gaps, labels);
}

void PrometheusMetrics::VBucketWatched(const std::string& bucket) const {
  // Held across both Add and Increment: Add returns a reference that would dangle if the series
  // were removed in between. Shared mode still lets several threads update at once.
  std::shared_lock series(series_mu);
  vbuckets_watched->Add(BucketLabels(bucket)).Increment();
}

void PrometheusMetrics::VBucketUnwatched(const std::string& bucket) const {
  std::shared_lock series(series_mu);
  vbuckets_watched->Add(BucketLabels(bucket)).Decrement();
}

void PrometheusMetrics::BackedUpPart(const std::string& bucket) const {
  std::shared_lock series(series_mu);
  backed_up_parts->Add(BucketLabels(bucket)).Increment();
}

// Records one part in three families: total bytes, size and time. It leaves the count of parts to
// BackedUpPart. A duration of 1'500'000'000 ns becomes 1 + 0.5 = 1.5 seconds.
void PrometheusMetrics::BackedUpBytes(const std::string& bucket, uint64_t bytes, int64_t duration_ns) const {
  const Labels labels = BucketLabels(bucket);
  // Whole seconds plus the remaining nanoseconds, so long durations keep their precision.
  const double seconds = static_cast<double>(duration_ns / 1'000'000'000) +
                         static_cast<double>(duration_ns % 1'000'000'000) / 1e9;
  std::shared_lock series(series_mu);
  backed_up_bytes->Add(labels).Increment(static_cast<double>(bytes));
  // The bounds take effect only when this call creates the bucket's series; afterwards the
  // existing histogram is returned.
  backed_up_part_size->Add(labels, kPartSizeBounds).Observe(static_cast<double>(bytes));
  backed_up_part_time->Add(labels, kPartTimeBounds).Observe(seconds);
}

void PrometheusMetrics::TaskPushedToWorkerQueue(const std::string& bucket, unsigned worker) const {
  // Taken before workers_mu, the same order as in BucketUnwatched, so the two locks cannot
  // deadlock. Since it is held to the end, no removal can fall between noting the worker and
  // adding its series, which would leave a series that BucketUnwatched does not know of.
  std::shared_lock series(series_mu);
  {
    std::lock_guard lock(workers_mu);
    workers[bucket].insert(worker);
  }
  worker_queue_length->Add(WorkerLabels(bucket, worker)).Increment();
}

void PrometheusMetrics::TaskPoppedFromWorkerQueue(const std::string& bucket, unsigned worker) const {
  std::shared_lock series(series_mu);
  {
    std::lock_guard lock(workers_mu);
    // Popping notes the worker too, because Add below creates the series if it does not exist, and
    // BucketUnwatched must be able to find it.
    workers[bucket].insert(worker);
  }
  worker_queue_length->Add(WorkerLabels(bucket, worker)).Decrement();
}

void PrometheusMetrics::GapCreated(const std::string& bucket) const {
  std::shared_lock series(series_mu);
  gaps->Add(BucketLabels(bucket)).Increment();
}

}  // namespace

// The metrics are created on the first call, and C++ runs a local static's initialiser only once
// even when threads race. Each further Statistician reports into the same series and gets its own
// Gathering over them.
Statistician NewStatistician() {
  static const std::shared_ptr<const PrometheusMetrics> metrics = Register();
  return Statistician(metrics, std::make_shared<Gathering>(metrics));
}

}  // namespace backup::continuous::stats
