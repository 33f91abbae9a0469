/*
 * Runs one loop that takes observer errors, file-system creates and bucket events one at a time. A
 * start event registers a pool of workers and then scans the bucket's directory, descending from
 * bucket to vBucket to vBucket UUID; each directory is watched on the way, and the last level
 * becomes a task for a worker. Create events join the same descent at the depth their path names.
 * A stop takes things down in a fixed order: workers, then watches, then the files.
 */
#include "backup/internal/continuous/manager.h"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "backup/internal/assert/assert.h"
#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/state_machine.h"
#include "base/gofmt.h"
#include "base/strconv.h"
#include "toolshed/fs/util/dirs.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/functional/slices/slices.h"

namespace backup::continuous {

namespace {

using toolshed::fs::util::Clean;
using toolshed::fs::util::ErrNotExist;
using toolshed::fs::util::Join;

// Separates a directory that has vanished from a real failure: WatchAndList and NewVBucketUUID
// skip the directory on it, where any other error ends Run.
bool IsGone(const base::Error& err) { return base::Is(err, ErrNotExist); }

}  // namespace

// The path is cleaned here because HandleFilesystemCreate strips it as a plain text prefix:
// "/data/staging/" is kept as "/data/staging", to which one slash is then added.
Manager::Manager(stats::Statistician statistician, std::unique_ptr<FilesystemObserver> observer, std::string path,
                 std::string node_uuid, base::Channel<Event> events, uint64_t workers_per_bucket,
                 ManagerOptions options)
    : l_(base::slog::Default().With("process", "manager")),
      path_(Clean(path)),
      node_uuid_(std::move(node_uuid)),
      statistician_(std::move(statistician)),
      observer_(std::move(observer)),
      events_(std::move(events)),
      workers_per_bucket_(workers_per_bucket),
      options_(std::move(options)) {}

// Cancels the workers of all pools before the map destroys the first of them, so that they wind
// down side by side.
Manager::~Manager() {
  for (auto& [bucket, pool] : workers_)
    for (auto& w : pool.workers) w->Cancel();
}

base::Result<std::unique_ptr<Manager>> NewManager(stats::Statistician statistician, ObserverFactory observer_factory,
                                                  std::string path, std::string node_uuid,
                                                  base::Channel<Event> events, ManagerOptions options) {
  base::Result<std::unique_ptr<FilesystemObserver>> observer = observer_factory();
  if (!observer) return std::unexpected(base::Wrap("could not create filesystem observer", observer.error()));
  // Presence decides, not value: an option that holds 0 is used and refused below instead of
  // falling back to the process's setting.
  const uint64_t size = options.workers_per_bucket ? *options.workers_per_bucket : WorkersPerBucket();
  // vBuckets are spread over the pool by modulo, so an empty pool has nowhere to put them.
  if (size < 1)
    return std::unexpected(base::Errorf("the number of workers per bucket must be at least 1, got {} "
                                        "(OV_TIDEMARK_WORKERS_PER_BUCKET)",
                                        size));
  // The constructor is private, so make_unique could not call it; this function is a friend.
  return std::unique_ptr<Manager>(new Manager(std::move(statistician), std::move(*observer), std::move(path),
                                              std::move(node_uuid), std::move(events), size, std::move(options)));
}

base::Error Manager::Run(const base::Context& ctx) {
  l_.Info("starting manager", "path", path_);
  // Watched before the loop starts, so that a bucket directory created later raises an event.
  // Those already there are found by the scan in HandleBucketStart.
  if (base::Error err = observer_->Add(path_)) return base::Wrap("could not watch base path", err);

  // Local handles, so that a closed channel can be swapped for an empty one. Left in place, a
  // closed channel would be ready on every pass and the loop would spin.
  base::Channel<base::Error> errors = observer_->GetErrors();
  base::Channel<FSEvent> fs_events = observer_->GetEvents();
  base::Channel<Event> bucket_events = events_;
  for (;;) {
    auto got = base::Select(ctx, base::RecvCase(errors), base::RecvCase(fs_events), base::RecvCase(bucket_events));
    if (!got) {
      l_.Warn("stopping manager", "err", got.error());
      return got.error();  // the context's error: only receives are selected
    }
    // The index follows the order of the receive cases above: 0 for observer errors, 1 for
    // file-system events, 2 for bucket events.
    switch (got->index()) {
      case 0: {
        const std::optional<base::Error>& err = std::get<0>(*got);
        if (!err) {
          errors = {};  // closed: never ready again
          break;
        }
        l_.Error("manager got an error", "err", *err);
        // Other observer errors are only logged. An overflow needs action because the dropped
        // create events will not be sent again, and their directories would stay unwatched.
        if (base::Is(*err, ErrEventOverflow)) {
          if (base::Error rescan = RescanBuckets()) return base::Wrap("could not rescan buckets after lost events", rescan);
        }
        break;
      }
      case 1: {
        const std::optional<FSEvent>& ev = std::get<1>(*got);
        if (!ev) {
          fs_events = {};
          break;
        }
        l_.Debug("got filesystem event", "event", *ev);
        if (base::Error err = HandleFilesystemCreate(*ev)) return base::Wrap("could not handle fs event", err);
        break;
      }
      case 2: {
        const std::optional<Event>& ev = std::get<2>(*got);
        if (!ev) {
          bucket_events = {};
          break;
        }
        l_.Info("got continuous backup event", "event", ev->LogValue());
        if (base::Error err = HandleBackupEvent(ctx, *ev)) return base::Wrap("could not handle backup event", err);
        break;
      }
    }
  }
}

base::Error Manager::HandleBackupEvent(const base::Context& ctx, const Event& ev) {
  switch (ev.type) {
    case EventType::kStart:
      if (base::Error err = HandleBucketStart(ctx, ev.bucket, ev.location, ev.interval))
        return base::Wrap("could not handle bucket start event", err);
      return {};
    case EventType::kStop:
      if (base::Error err = HandleBucketStop(ev.bucket)) return base::Wrap("could not handle bucket stop event", err);
      return {};
    // A full stop followed by a start, so the staging directory is deleted in between and the new
    // pool takes its location and interval from this event. If the stop fails, the start is not
    // tried.
    case EventType::kUpdate: {
      l_.Info("bucket settings change detected; restarting bucket workers", "bucket", ev.bucket.String());
      base::Error err = HandleBucketStop(ev.bucket);
      if (err) {
        err = base::Wrap("could not handle bucket stop", err);
      } else if (base::Error start = HandleBucketStart(ctx, ev.bucket, ev.location, ev.interval)) {
        err = base::Wrap("could not handle bucket start", start);
      }
      if (err) return base::Wrap("could not handle bucket update event", err);
      return {};
    }
  }
  // Reached only when the type is none of the three values above, since each of those cases
  // returns.
  return base::Errorf("unknown bucket event type {}", static_cast<int>(ev.type));
}

std::string Manager::WorkerPool::String() const { return fmt::format("{} workers", workers.size()); }

std::string Manager::BucketPath(const value::BucketUUID& bucket) const { return Join(path_, bucket.String()); }

// The bucket must have no pool yet. A bad interval or a destination that cannot be created returns
// before any worker exists, so nothing has to be undone.
base::Error Manager::HandleBucketStart(const base::Context& ctx, const value::BucketUUID& bucket,
                                       const std::string& location, base::Duration interval) {
  assert::MapNotContains(workers_, bucket);
  // The workers assert a positive interval; a setting from outside must not stop the process.
  if (interval <= base::Duration::zero())
    return base::Errorf("continuous backup interval of bucket {} must be greater than 0, got {}",
                        base::Quote(bucket.String()), base::FormatDuration(interval));

  const std::string bucket_path = BucketPath(bucket);
  base::Result<destinations::FilesystemDest> dest =
      destinations::NewFilesystemDest(statistician_, bucket, location, node_uuid_);
  if (!dest) return base::Wrap("could not create backup destination", dest.error());
  // The whole pool writes through this one destination object; with shared ownership no worker has
  // to outlive the others.
  auto shared_dest = std::make_shared<destinations::FilesystemDest>(std::move(*dest));

  WorkerPool pool;
  pool.workers.reserve(workers_per_bucket_);
  for (uint64_t k = 0; k < workers_per_bucket_; ++k) {
    std::unique_ptr<Ticker> ticker = options_.new_ticker ? options_.new_ticker() : std::make_unique<RealTicker>();
    pool.workers.push_back(NewWorker(static_cast<unsigned>(k), statistician_, std::move(ticker), node_uuid_, bucket_path,
                             bucket, interval, shared_dest, VBucketUUIDStateMachineFactory(),
                             options_.worker_options));
    pool.workers.back()->Start(ctx);
  }
  // Registered before the scan below, which ends in WorkerFor: without the pool that would give
  // nullptr, and the push would go through it.
  workers_.emplace(bucket, std::move(pool));
  statistician_.BucketWatched();

  // Only a definite "no" waits; the directory's create event under the base path will then start
  // the scan. If the check itself fails, the scan goes ahead and reports the problem.
  base::Result<bool> exists = toolshed::fs::util::DirExists(bucket_path);
  if (exists && !*exists) {
    l_.Warn("bucket path does not exist yet, waiting for it to be created", "path", bucket_path);
    return {};
  }
  return ScanNewBucket(bucket);
}

// The bucket argument must not refer to a key inside workers_ or paths_: their entries are erased
// here while it is still needed, for the path to delete among other things.
base::Error Manager::HandleBucketStop(const value::BucketUUID& bucket) {
  const base::slog::Logger l = l_.With("bucket", bucket.String());
  // Its destructor runs on every return below, early ones included, and asserts that the bucket
  // has no pool left, which is what a following start relies on.
  struct AssertNoPool {
    const std::map<value::BucketUUID, WorkerPool>& workers;
    const value::BucketUUID& bucket;
    ~AssertNoPool() { assert::MapNotContains(workers, bucket); }
  } on_exit{workers_, bucket};

  auto it = workers_.find(bucket);
  // Stopping an unknown bucket succeeds and leaves watches and files alone, so an update for a
  // bucket without a pool amounts to a plain start.
  if (it == workers_.end()) {
    l.Warn("bucket workers not found");
    return {};
  }
  // All cancelled before any is waited for, so the stop takes as long as the slowest worker's
  // current chunk, not the sum of them.
  for (auto& w : it->second.workers) w->Cancel();
  for (auto& w : it->second.workers) w->Stop();
  workers_.erase(it);
  statistician_.BucketUnwatched(bucket.name);

  // Removed while the directories still exist and after the workers have ended. A failure here
  // returns before any file is deleted.
  if (base::Error err = Unobserve(bucket)) return base::Wrap("could not remove bucket paths from filesystem observer", err);

  l.Info("bucket stop, so deleting bucket's backup directory");
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  // The error_code form reports failure without throwing, and a path that does not exist is no
  // error, so a bucket that never staged anything stops cleanly.
  std::filesystem::remove_all(BucketPath(bucket), ec);
  if (ec)
    return base::Wrap("could not remove bucket's backup directory",
                      toolshed::fs::util::NewPathError("unlinkat", BucketPath(bucket), ec.value()));
  l.Info("deleted bucket's backup directory", "elapsed", base::Duration(std::chrono::steady_clock::now() - start));
  return {};
}

// With a pool of 2, vBuckets 0 and 2 go to worker 0 and vBucket 513 to worker 1. The pool size is
// fixed while the pool lives, so all tasks of one vBucket reach the same worker. The pointer is
// valid until the bucket stops.
Worker* Manager::WorkerFor(const value::BucketUUID& bucket, uint16_t vbid) {
  auto it = workers_.find(bucket);
  if (it == workers_.end() || it->second.workers.empty()) return nullptr;
  return it->second.workers[vbid % it->second.workers.size()].get();
}

// Turns the event's path into its parts below the staging path and acts on their number. With
// "/data/staging" as the base, "/data/staging/<bucket>/12/34/5" has four parts: generation 5 of
// vBucket UUID 34 in vBucket 12.
base::Error Manager::HandleFilesystemCreate(const FSEvent& ev) {
  std::string_view rel = ev.name;
  // An event for the staging path itself leaves no parts and is only logged below. The root "/"
  // already ends in a slash; adding a second would match no name.
  if (rel == path_) {
    rel = {};
  } else if (const std::string prefix = path_ == "/" ? path_ : path_ + "/"; rel.starts_with(prefix)) {
    rel.remove_prefix(prefix.size());
  }
  std::vector<std::string> split;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = rel.find('/', pos);
    split.emplace_back(rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Doubled or trailing slashes leave empty pieces, which would shift the depth: "a//b" splits
  // into "a", "" and "b", and must count as two parts.
  const std::vector<std::string> parts =
      toolshed::functional::slices::Filter(std::move(split), [](const std::string& s) { return !s.empty(); });

  if (parts.empty()) {
    l_.Warn("unexpected filesystem event (no split)", "event", ev);
    return {};
  }
  // Has to come before the parsing, since a name that is not a bucket's ends Run.
  if (parts[0] == ".touch") return {};

  base::Result<value::BucketUUID> bucket = value::ParseBucketUUID(parts[0]);
  if (!bucket) return base::Wrap("could not parse bucket UUID", bucket.error());
  const std::string bucket_text = bucket->String();

  if (parts.size() == 1) {
    // Without a pool there is no worker to take tasks, so the directory is not even watched; the
    // scan at the bucket's start will pick it up.
    if (workers_.contains(*bucket)) return ScanNewBucket(*bucket);
    l_.Info("new bucket on disk, but not had start event yet", "bucket", bucket_text);
    return {};
  }

  // The 16-bit limit makes the cast below lossless: "65535" passes and "65536" is an error.
  base::Result<uint64_t> vb = base::ParseUint(parts[1], 10, 16);
  if (!vb) return base::Wrap("could not parse vBucket ID", vb.error());
  const auto vbid = static_cast<uint16_t>(*vb);
  if (parts.size() > 4) return {};
  // An event queued before the bucket stopped: its directories went with the stop.
  if (!workers_.contains(*bucket)) {
    l_.Info("filesystem event for a bucket without workers, ignoring it", "bucket", bucket_text, "event", ev);
    return {};
  }

  // From here on the bucket is known to have a pool, which is why WorkerFor's result is used below
  // without a null check.
  if (parts.size() == 2) return ScanNewVBucket(*bucket, vbid);

  base::Result<uint64_t> uuid = base::ParseUint(parts[2], 10, 64);
  if (!uuid) {
    l_.Warn("could not parse UUID dir from fs event", "bucket", bucket_text, "vbid", vbid, "uuidDir", parts[2]);
    return {};
  }
  if (parts.size() == 3) return NewVBucketUUID(*bucket, vbid, *uuid);

  // Tested before the number is parsed, so that a directory on its way out is neither logged as
  // found nor queued as a task.
  if (std::string_view(parts[3]).ends_with(RemovingGenerationSuffix)) return {};  // a worker removing it
  l_.Info("found generation", "bucket", bucket_text, "vbid", parts[1], "uuid", parts[2], "generation", parts[3]);
  base::Result<uint64_t> gen = base::ParseUint(parts[3], 10, 64);
  if (!gen) {
    l_.Warn("could not parse generation from fs event", "bucket", bucket_text, "vbid", vbid, "uuid", *uuid, "gen",
            parts[3]);
    return {};
  }
  WorkerFor(*bucket, vbid)
      ->Push(WorkerTask{.type = WorkerTaskTypeNewGeneration, .vbid = vbid, .uuid = *uuid, .generation = *gen});
  return {};
}

// Scanning changes paths_ but never workers_, which keeps this iteration valid. Directories
// already watched are added a second time, and Unobserve later removes them as often. A bucket
// directory that is missing now will raise its own create event.
base::Error Manager::RescanBuckets() {
  for (const auto& [bucket, pool] : workers_) {
    base::Result<bool> exists = toolshed::fs::util::DirExists(BucketPath(bucket));
    if (exists && !*exists) continue;
    l_.Warn("filesystem events were lost, scanning bucket again", "bucket", bucket.String());
    if (base::Error err = ScanNewBucket(bucket)) return err;
  }
  return {};
}

base::Error Manager::ScanNewBucket(const value::BucketUUID& bucket) {
  const base::slog::Logger l = l_.With("bucket", bucket.String());
  l.Info("found bucket");
  base::Result<std::optional<std::vector<std::string>>> entries = WatchAndList(bucket, BucketPath(bucket), l);
  if (!entries) return entries.error();
  // Not an empty list but a directory that has vanished; there is nothing to descend into.
  if (!*entries) return {};

  for (const std::string& name : **entries) {
    base::Result<uint64_t> vb = base::ParseUint(name, 10, 16);
    // Skipped rather than returned, so that one stray directory does not keep the remaining
    // vBuckets from being scanned.
    if (!vb) {
      l.Warn("badly named directory where vBuckets should be", "dir", name);
      continue;
    }
    if (base::Error err = ScanNewVBucket(bucket, static_cast<uint16_t>(*vb)))
      return base::Wrap("could not scan new vBucket", err);
  }
  return {};
}

// Descends one level only: each sub-directory is handed on as a vBucket UUID, and generations are
// not listed here.
base::Error Manager::ScanNewVBucket(const value::BucketUUID& bucket, uint16_t vbid) {
  const base::slog::Logger l = l_.With("bucket", bucket.String(), "vbid", vbid);
  l.Info("found vBucket");
  base::Result<std::optional<std::vector<std::string>>> entries =
      WatchAndList(bucket, Join(BucketPath(bucket), fmt::format("{}", vbid)), l);
  if (!entries) return entries.error();
  if (!*entries) return {};

  for (const std::string& name : **entries) {
    base::Result<uint64_t> uuid = base::ParseUint(name, 10, 64);
    if (!uuid) {
      l.Warn("could not parse generation dir", "dir", name);
      continue;
    }
    if (base::Error err = NewVBucketUUID(bucket, vbid, *uuid)) return base::Wrap("could not create new vBucket UUID", err);
  }
  return {};
}

// The bucket must have a pool, or WorkerFor gives nullptr. The start registers it before scanning,
// the rescan walks existing pools, and the create handler checks for one.
base::Error Manager::NewVBucketUUID(const value::BucketUUID& bucket, uint16_t vbid, uint64_t uuid) {
  l_.Info("found vBucket UUID", "bucket", bucket.String(), "vbid", vbid, "uuid", uuid);
  const std::string dir = Join(BucketPath(bucket), fmt::format("{}", vbid), fmt::format("{}", uuid));
  // The watch precedes the task, so a generation created from here on raises its own event even if
  // the worker has already dealt with the task.
  if (base::Error err = Observe(bucket, dir)) {
    if (IsGone(err)) {
      l_.Info("directory is gone, skipping it", "bucket", bucket.String(), "path", dir);
      return {};
    }
    return base::Wrap("could not add path to observer", err);
  }
  WorkerFor(bucket, vbid)->Push(WorkerTask{.type = WorkerTaskTypeNewVBucketUUID, .vbid = vbid, .uuid = uuid});
  return {};
}

// Three outcomes: a list, possibly empty; nullopt when the directory is gone; an error for
// anything else.
base::Result<std::optional<std::vector<std::string>>> Manager::WatchAndList(const value::BucketUUID& bucket,
                                                                        const std::string& dir,
                                                                        const base::slog::Logger& l) {
  // Watched before it is read, so that nothing created in between is missed (it may be seen
  // twice, which the workers take in their stride).
  base::Error err = Observe(bucket, dir);
  // A failed watch skips the listing and carries its error along, so that the one check below
  // covers a directory that vanished before either step.
  base::Result<std::vector<std::string>> entries = err ? std::unexpected(err) : toolshed::fs::util::ListSubdirs(dir);
  if (!entries && IsGone(entries.error())) {
    l.Info("directory is gone, skipping it", "path", dir);
    return std::nullopt;
  }
  // Tested first because entries holds the same error when the watch failed; the other order would
  // blame the reading.
  if (err) return std::unexpected(base::Wrap("could not add path to observer", err));
  if (!entries) return std::unexpected(base::Wrap("could not read directory", entries.error()));
  return std::move(*entries);
}

// Recorded only once the watch is in place, so Unobserve removes exactly the watches that were
// added.
base::Error Manager::Observe(const value::BucketUUID& bucket, const std::string& dir) {
  if (base::Error err = observer_->Add(dir)) return err;
  paths_[bucket].push_back(dir);
  return {};
}

// A bucket with nothing watched is a success. The record is dropped only after every removal has
// worked; the first failure returns with the list still whole.
base::Error Manager::Unobserve(const value::BucketUUID& bucket) {
  auto it = paths_.find(bucket);
  if (it == paths_.end()) return {};
  for (const std::string& dir : it->second)
    if (base::Error err = observer_->Remove(dir)) return err;
  paths_.erase(it);
  return {};
}

}  // namespace backup::continuous
