// The continuous backup engine's metrics: eight families whose names begin with "tidemark_",
// moved by the manager (watched buckets), the workers (vBucket state machines, queued tasks, gaps)
// and the backup location (part files, bytes and copy times), and served by the statistics
// endpoint.
//
// The families are process-wide, created by the first NewStatistician: every Statistician of a
// process reports the same values (the program makes one). Series carry the bucket's name (never
// its UUID) in the label "bucket" and, for the worker queues, the worker's number in "worker";
// they are created on first use and BucketUnwatched removes every series of the bucket, so a
// bucket watched again starts from zero.
//
// Registry() is what the endpoint exposes: those eight families and nothing else (no process or
// runtime metrics), gathered in name order with each family's series in label order. A labelled
// family without series is left out of a gathering.
//
// Linking: this package is headers only. The families live in backup/internal/continuous/stats/
// registry (target backup_continuous_stats_registry), which defines NewStatistician over the
// metrics library; whatever makes the Statistician (the backup command, tests) links it. The
// engine's libraries, which only pass a Statistician on (the backup location, which the restore
// reuses without one, the workers, the manager), link no metrics library.
//
// Thread safety: every operation may be called at once from any thread while others gather the
// registry. A Statistician is a cheap handle; copies share the families.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <prometheus/collectable.h>

namespace backup::continuous::stats {

namespace detail {

// The families behind a Statistician; implemented by the registry package.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void BucketWatched() const = 0;
  virtual void BucketUnwatched(const std::string& bucket) const = 0;
  virtual void VBucketWatched(const std::string& bucket) const = 0;
  virtual void VBucketUnwatched(const std::string& bucket) const = 0;
  virtual void BackedUpPart(const std::string& bucket) const = 0;
  virtual void BackedUpBytes(const std::string& bucket, uint64_t bytes, int64_t duration_ns) const = 0;
  virtual void TaskPushedToWorkerQueue(const std::string& bucket, unsigned worker) const = 0;
  virtual void TaskPoppedFromWorkerQueue(const std::string& bucket, unsigned worker) const = 0;
  virtual void GapCreated(const std::string& bucket) const = 0;
};

}  // namespace detail

class Statistician {
 public:
  // tidemark_buckets_watched +1.
  void BucketWatched() const { metrics_->BucketWatched(); }
  // tidemark_buckets_watched -1, then every series of the bucket leaves the seven labelled
  // families (the worker queues of all its workers included).
  void BucketUnwatched(const std::string& bucket) const { metrics_->BucketUnwatched(bucket); }
  void VBucketWatched(const std::string& bucket) const { metrics_->VBucketWatched(bucket); }
  void VBucketUnwatched(const std::string& bucket) const { metrics_->VBucketUnwatched(bucket); }
  // After a part file was written and synced.
  void BackedUpPart(const std::string& bucket) const { metrics_->BackedUpPart(bucket); }
  // The part's new bytes and the time it took (nanoseconds), observed in seconds.
  void BackedUpBytes(const std::string& bucket, uint64_t bytes, int64_t duration_ns) const {
    metrics_->BackedUpBytes(bucket, bytes, duration_ns);
  }
  void TaskPushedToWorkerQueue(const std::string& bucket, unsigned worker) const {
    metrics_->TaskPushedToWorkerQueue(bucket, worker);
  }
  void TaskPoppedFromWorkerQueue(const std::string& bucket, unsigned worker) const {
    metrics_->TaskPoppedFromWorkerQueue(bucket, worker);
  }
  void GapCreated(const std::string& bucket) const { metrics_->GapCreated(bucket); }

  // The collectable that the statistics endpoint serves.
  std::shared_ptr<prometheus::Collectable> Registry() const { return registry_; }

 private:
  friend Statistician NewStatistician();
  Statistician(std::shared_ptr<const detail::Metrics> metrics, std::shared_ptr<prometheus::Collectable> registry)
      : metrics_(std::move(metrics)), registry_(std::move(registry)) {}

  std::shared_ptr<const detail::Metrics> metrics_;
  std::shared_ptr<prometheus::Collectable> registry_;
};

// A registration the metrics library refuses ends the process. Defined in the registry package.
Statistician NewStatistician();

}  // namespace backup::continuous::stats
