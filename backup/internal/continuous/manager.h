// The manager: the centre of the backup command. It owns one pool of workers and one backup
// location writer per bucket with continuous backup enabled, and turns two kinds of input into
// work: bucket events from the buckets watcher ("start", "stop", "update") start, stop and restart
// pools; create events of the file-system observer, which watches the staging tree the storage
// engine writes, become watches and worker tasks.
//
// Staging tree, by depth below the staging path:
//   1  <bucket name>-<bucket UUID>, or ".touch" (ignored)
//   2  <vBucket id>            (0 to 65535)
//   3  <vBucket UUID>          (unsigned 64-bit)
//   4  <generation>            (unsigned 64-bit): "metadata" and "sstable.<id>.data"
// Directories of depths 1 to 3 are watched (a new bucket or vBucket directory is scanned first);
// a new vBucket UUID directory or generation directory becomes a task for worker number
// vBucket modulo the pool size. Deeper entries are ignored.
//
// Failures: any failure to handle an event ends Run with it (a badly named bucket or vBucket
// directory, an unreadable directory, a watch that cannot be added or removed). Benign races do
// not: a directory that is gone by the time its create event is handled (a bucket stop or update
// deleted the bucket's staging meanwhile) is skipped, and so is an event below a bucket that has no
// pool (queued before its stop). When the notifier reports lost events (its queue overflowed),
// every started bucket is scanned again, so that nothing staged meanwhile waits for a restart; the
// duplicate tasks this may queue are harmless. The pool size comes from
// "OV_TIDEMARK_WORKERS_PER_BUCKET" (default 2) and must be at least 1; a bucket's interval must be
// above zero.
//
// Lifecycle: Run runs once, on one task, and returns only with an error: the context's error once
// it ends, or the failure that ended the loop. The workers run under Run's context and end with
// it; leaving Run stops nothing else and never closes the observer. Destroying the manager stops
// any workers that are left.
//
// Thread safety: Run's task is the only user of the pools, the watched paths and the observer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/internal/continuous/buckets_watcher.h"
#include "backup/internal/continuous/observer.h"
#include "backup/internal/continuous/stats/statistician.h"
#include "backup/internal/continuous/worker.h"
#include "backup/internal/value/bucket.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/slog.h"

namespace backup::continuous {

// Seams for tests; the defaults are the system's.
struct ManagerOptions {
  // The ticker of each new worker; absent: a RealTicker.
  std::function<std::unique_ptr<Ticker>()> new_ticker{};
  // Handed to every worker.
  WorkerOptions worker_options{};
  // Absent: WorkersPerBucket(), the process's setting.
  std::optional<uint64_t> workers_per_bucket{};
};

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Error Run(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Manager>> NewManager(stats::Statistician, ObserverFactory, std::string,
                                                           std::string, base::Channel<Event>, ManagerOptions);
  // A bucket's workers; worker k has number k.
  struct WorkerPool {
    std::vector<std::unique_ptr<Worker>> workers;
    std::string String() const;  // for assertion texts
  };

  Manager(stats::Statistician statistician, std::unique_ptr<FilesystemObserver> observer, std::string path,
          std::string node_uuid, base::Channel<Event> events, uint64_t workers_per_bucket, ManagerOptions options);

  base::Error HandleBackupEvent(const base::Context& ctx, const Event& ev);
  base::Error HandleBucketStart(const base::Context& ctx, const value::BucketUUID& bucket,
                                const std::string& location, base::Duration interval);
  base::Error HandleBucketStop(const value::BucketUUID& bucket);
  base::Error HandleFilesystemCreate(const FSEvent& ev);
  // After the notifier lost events: every started bucket's staging directory is scanned again.
  base::Error RescanBuckets();
  base::Error ScanNewBucket(const value::BucketUUID& bucket);
  base::Error ScanNewVBucket(const value::BucketUUID& bucket, uint16_t vbid);
  base::Error NewVBucketUUID(const value::BucketUUID& bucket, uint16_t vbid, uint64_t uuid);
  // Watches dir, then lists its sub-directories in name order; nullopt when dir is gone.
  base::Result<std::optional<std::vector<std::string>>> WatchAndList(const value::BucketUUID& bucket,
                                                                    const std::string& dir,
                                                                    const base::slog::Logger& l);
  // Watches dir and records it as the bucket's.
  base::Error Observe(const value::BucketUUID& bucket, const std::string& dir);
  base::Error Unobserve(const value::BucketUUID& bucket);
  // The worker of vBucket vbid; nullptr when the bucket has no pool.
  Worker* WorkerFor(const value::BucketUUID& bucket, uint16_t vbid);
  std::string BucketPath(const value::BucketUUID& bucket) const;

  const base::slog::Logger l_;
  const std::string path_;  // the staging path, lexically cleaned
  const std::string node_uuid_;
  const stats::Statistician statistician_;
  const std::unique_ptr<FilesystemObserver> observer_;
  const base::Channel<Event> events_;
  const uint64_t workers_per_bucket_;
  const ManagerOptions options_;

  std::map<value::BucketUUID, WorkerPool> workers_;
  // Each bucket's watched directories in the order they were added; one added twice is listed
  // twice (the observer counts its watches).
  std::map<value::BucketUUID, std::vector<std::string>> paths_;
};

// Calls the factory once ("could not create filesystem observer: %w") and reads the pool size,
// refusing one below 1. `path` is the staging path; `events` the buckets watcher's queue.
base::Result<std::unique_ptr<Manager>> NewManager(stats::Statistician statistician, ObserverFactory observer_factory,
                                                  std::string path, std::string node_uuid,
                                                  base::Channel<Event> events, ManagerOptions options = {});

}  // namespace backup::continuous
