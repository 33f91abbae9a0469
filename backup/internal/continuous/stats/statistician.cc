/*
 * Counts the work of the continuous backup in one process-wide set of Prometheus families and
 * presents them in a stable order for scraping. The first NewStatistician registers the families;
 * later calls return handles to the same ones. Each operation looks up the series for its bucket,
 * creating it on first use, and moves it while holding series_mu shared. BucketUnwatched takes
 * that lock exclusively, because it deletes series that other threads could still be referring to.
 * Where both locks are needed, series_mu is taken before workers_mu, and new code has to keep that
 * order.
 */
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

namespace detail {

// The family pointers refer to objects owned by the registry in the same struct, so they stay
// valid exactly as long as the struct does and must not be deleted.
struct Metrics {
  prometheus::Registry registry;
  prometheus::Family<prometheus::Gauge>* buckets_watched = nullptr;
  // The single series of buckets_watched. It has no labels and is never removed, so it can be kept
  // as a pointer and moved without series_mu.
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
  // Both pushes and pops add to a bucket's set, and BucketUnwatched takes the whole entry out.
  std::map<std::string, std::set<unsigned>> workers;  // guarded by workers_mu
};

}  // namespace detail

namespace {

using prometheus::Labels;

// Inclusive upper bounds in bytes, each four times the one before, from 16 KiB to 64 MiB. A part
// of 100000 bytes is first counted under 262144; one above 67108864 counts only in the implicit
// infinite bucket.
const prometheus::Histogram::BucketBoundaries kPartSizeBounds = {16384,   65536,    262144,  1048576,
                                                                 4194304, 16777216, 67108864};
// Upper bounds in seconds, so the observed value has to be converted from nanoseconds first.
const prometheus::Histogram::BucketBoundaries kPartTimeBounds = {0.001, 0.01, 0.1, 0.5, 1, 5, 10};

Labels BucketLabels(const std::string& bucket) { return {{"bucket", bucket}}; }
// The number becomes decimal text, so worker 3 of bucket "b" has the labels bucket="b" and
// worker="3". Removal has to build exactly the same labels to find the series.
Labels WorkerLabels(const std::string& bucket, unsigned worker) {
  return {{"bucket", bucket}, {"worker", std::to_string(worker)}};
}

// The library removes a series by pointer, and Add is how that pointer is obtained: for labels
// that already exist it returns the existing series. The caller must hold series_mu exclusively.
template <class T>
void RemoveSeries(prometheus::Family<T>& family, const Labels& labels) {
  // Without this check, Add would create a series for a bucket that never had one, only for it to
  // be removed again.
  if (!family.Has(labels)) return;
  // Adding to a histogram family requires bounds as an argument. The series is known to exist
  // here, so the empty bounds are not used.
  if constexpr (std::is_same_v<T, prometheus::Histogram>)
    family.Remove(&family.Add(labels, prometheus::Histogram::BucketBoundaries{}));
  else
    family.Remove(&family.Add(labels));
}

// The registry as the endpoint serves it: families by name, series by label values, labelled
// families without series left out.
class Gathering final : public prometheus::Collectable {
 public:
  explicit Gathering(std::shared_ptr<const detail::Metrics> metrics) : metrics_(std::move(metrics)) {}

  // Works on a snapshot returned by the registry, so filtering and sorting leave the live families
  // untouched.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families = metrics_->registry.Collect();
    std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
    std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (prometheus::MetricFamily& f : families) {
      std::sort(f.metric.begin(), f.metric.end(), [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
        // Compares label values only, which is enough because the series within one family share
        // the same label names. Values compare as text, so worker "10" comes before worker "2".
        return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
                                            [](const auto& x, const auto& y) { return x.value < y.value; });
      });
    }
    return families;
  }

 private:
  std::shared_ptr<const detail::Metrics> metrics_;
};

// A template because the gauge, counter and histogram builders have different types. The returned
// pointer is not owned by the caller; the registry keeps the family.
template <class Builder>
auto* Family(Builder builder, const char* name, const char* help, prometheus::Registry& registry) {
  return &builder.Name(name).Help(help).Register(registry);
}

std::shared_ptr<detail::Metrics> Register() {
  auto m = std::make_shared<detail::Metrics>();
  try {
    // In the order of the families' table; no namespace, subsystem or constant labels.
    auto& r = m->registry;
    m->buckets_watched = Family(prometheus::BuildGauge(), "tidemark_buckets_watched", "Number of watched buckets", r);
    // Creating the series at once makes the gauge show 0 before the first bucket is watched. The
    // labelled families stay empty until first use.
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
    std::fprintf(stderr, "could not register the statistics metrics: %s\n", e.what());
    // The families are needed by each operation, so a failed registration ends the process instead
    // of leaving null pointers behind.
    std::abort();
  }
  return m;
}

}  // namespace

Statistician NewStatistician() {
  // The initialisation of a local static runs once even if several threads arrive together, so the
  // families are not registered twice.
  static const std::shared_ptr<detail::Metrics> metrics = Register();
  return Statistician(metrics, std::make_shared<Gathering>(metrics));
}

void Statistician::BucketWatched() const { metrics_->buckets_watched_value->Increment(); }

void Statistician::BucketUnwatched(const std::string& bucket) const {
  metrics_->buckets_watched_value->Decrement();
  // Waits until the threads that are moving a series have finished, and holds back new ones until
  // all of the bucket's series are gone. Otherwise a thread between Add and Increment could be
  // left with a reference to a deleted series.
  std::unique_lock series(metrics_->series_mu);
  const Labels labels = BucketLabels(bucket);
  RemoveSeries(*metrics_->vbuckets_watched, labels);
  RemoveSeries(*metrics_->backed_up_parts, labels);
  RemoveSeries(*metrics_->backed_up_bytes, labels);
  RemoveSeries(*metrics_->backed_up_part_size, labels);
  RemoveSeries(*metrics_->backed_up_part_time, labels);
  std::set<unsigned> workers;
  {
    std::lock_guard lock(metrics_->workers_mu);
    if (auto it = metrics_->workers.find(bucket); it != metrics_->workers.end()) {
      // The set is moved out and its entry erased, so a bucket that is watched again starts with
      // no recorded workers.
      workers = std::move(it->second);
      metrics_->workers.erase(it);
    }
  }
  // With workers 0 and 2 recorded, exactly those two queue series are removed; the label values
  // cannot be listed from the family, hence the separate record.
  for (unsigned w : workers) RemoveSeries(*metrics_->worker_queue_length, WorkerLabels(bucket, w));
  RemoveSeries(*metrics_->gaps, labels);
}

void Statistician::VBucketWatched(const std::string& bucket) const {
  std::shared_lock series(metrics_->series_mu);
  metrics_->vbuckets_watched->Add(BucketLabels(bucket)).Increment();
}

void Statistician::VBucketUnwatched(const std::string& bucket) const {
  std::shared_lock series(metrics_->series_mu);
  // A missing series is created at 0 and then goes to -1, so this belongs before BucketUnwatched
  // for the same bucket; afterwards it would bring the series back.
  metrics_->vbuckets_watched->Add(BucketLabels(bucket)).Decrement();
}

void Statistician::BackedUpPart(const std::string& bucket) const {
  std::shared_lock series(metrics_->series_mu);
  metrics_->backed_up_parts->Add(BucketLabels(bucket)).Increment();
}

// Feeds three families from one call. For 2500000000 ns the split gives 2 + 0.5 = 2.5 seconds,
// which is first counted under the bound 5.
void Statistician::BackedUpBytes(const std::string& bucket, uint64_t bytes, int64_t duration_ns) const {
  const Labels labels = BucketLabels(bucket);
  // Whole seconds plus the remaining nanoseconds, so long durations keep their precision.
  const double seconds = static_cast<double>(duration_ns / 1'000'000'000) +
                         static_cast<double>(duration_ns % 1'000'000'000) / 1e9;
  std::shared_lock series(metrics_->series_mu);
  metrics_->backed_up_bytes->Add(labels).Increment(static_cast<double>(bytes));
  // The bounds take effect only when the series is created; later calls find the existing
  // histogram.
  metrics_->backed_up_part_size->Add(labels, kPartSizeBounds).Observe(static_cast<double>(bytes));
  metrics_->backed_up_part_time->Add(labels, kPartTimeBounds).Observe(seconds);
}

// The shared lock spans both the recording and the move. If it were released in between,
// BucketUnwatched could clear the record first, and the series created afterwards would be missed
// by a later removal.
void Statistician::TaskPushedToWorkerQueue(const std::string& bucket, unsigned worker) const {
  std::shared_lock series(metrics_->series_mu);
  {
    std::lock_guard lock(metrics_->workers_mu);
    metrics_->workers[bucket].insert(worker);
  }
  metrics_->worker_queue_length->Add(WorkerLabels(bucket, worker)).Increment();
}

void Statistician::TaskPoppedFromWorkerQueue(const std::string& bucket, unsigned worker) const {
  std::shared_lock series(metrics_->series_mu);
  {
    std::lock_guard lock(metrics_->workers_mu);
    // Recorded here as well, because a pop can also be the call that creates the series.
    metrics_->workers[bucket].insert(worker);
  }
  metrics_->worker_queue_length->Add(WorkerLabels(bucket, worker)).Decrement();
}

void Statistician::GapCreated(const std::string& bucket) const {
  std::shared_lock series(metrics_->series_mu);
  metrics_->gaps->Add(BucketLabels(bucket)).Increment();
}

}  // namespace backup::continuous::stats
