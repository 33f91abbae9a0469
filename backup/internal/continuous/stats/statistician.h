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
// Thread safety: every operation may be called at once from any thread while others gather the
// registry. A Statistician is a cheap handle; copies share the families.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <prometheus/collectable.h>

namespace backup::continuous::stats {

namespace detail {
struct Metrics;
}

class Statistician {
 public:
  // tidemark_buckets_watched +1.
  void BucketWatched() const;
  // tidemark_buckets_watched -1, then every series of the bucket leaves the seven labelled
  // families (the worker queues of all its workers included).
  void BucketUnwatched(const std::string& bucket) const;
  void VBucketWatched(const std::string& bucket) const;
  void VBucketUnwatched(const std::string& bucket) const;
  // After a part file was written and synced.
  void BackedUpPart(const std::string& bucket) const;
  // The part's new bytes and the time it took (nanoseconds), observed in seconds.
  void BackedUpBytes(const std::string& bucket, uint64_t bytes, int64_t duration_ns) const;
  void TaskPushedToWorkerQueue(const std::string& bucket, unsigned worker) const;
  void TaskPoppedFromWorkerQueue(const std::string& bucket, unsigned worker) const;
  void GapCreated(const std::string& bucket) const;

  // The collectable that the statistics endpoint serves.
  std::shared_ptr<prometheus::Collectable> Registry() const { return registry_; }

 private:
  friend Statistician NewStatistician();
  Statistician(std::shared_ptr<detail::Metrics> metrics, std::shared_ptr<prometheus::Collectable> registry)
      : metrics_(std::move(metrics)), registry_(std::move(registry)) {}

  std::shared_ptr<detail::Metrics> metrics_;
  std::shared_ptr<prometheus::Collectable> registry_;
};

// A registration the metrics library refuses ends the process.
Statistician NewStatistician();

}  // namespace backup::continuous::stats
