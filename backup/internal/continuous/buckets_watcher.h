// The buckets watcher: tells the manager which buckets of the local cluster have continuous
// backup enabled, with which location and interval, as "start", "stop" and "update" Events.
//
// It lists the buckets through the cluster REST client when Run starts and then every listing
// interval, and follows each watched bucket's settings stream on a task of its own. A bucket is
// its name and UUID together, so one re-created under the same name is a new bucket. Per bucket
// the events come in order: "start" before anything its stream reports, "stop" only after its
// stream task has ended. Changes of location or interval are taken from the stream only; a listing
// only starts and stops buckets.
//
// Never deadlocks on a slow or dead reader: every wait of the watcher's task and of the stream
// tasks (for room on Events, for room on the internal settings queue, for the next stream element)
// also ends when its context ends, so cancelling Run's context always lets Run return, and stopping
// a bucket always lets its stream task end. Stopping a bucket also closes its stream request.
//
// Lifecycle: Run runs once, on one task; it returns only with an error (the context's error after
// cancellation, or the listing failure) and, before returning, stops and joins every stream task,
// so nothing of the watcher runs afterwards. The client must outlive Run.
//
// Thread safety: Run is the only user of the watcher's state. Events is read by one other task
// (the manager); the watcher never closes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/value/bucket.h"
#include "backup/internal/value/bucket_settings.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/slog.h"
#include "base/sync.h"
#include "toolshed/orvelle/rest/client.h"

namespace backup::continuous {

enum class EventType { kStart, kStop, kUpdate };
inline constexpr EventType EventTypeStart = EventType::kStart;
inline constexpr EventType EventTypeStop = EventType::kStop;
inline constexpr EventType EventTypeUpdate = EventType::kUpdate;
// "start", "stop" and "update", as logs show them.
constexpr std::string_view ToString(EventType type) {
  switch (type) {
    case EventType::kStart:
      return "start";
    case EventType::kStop:
      return "stop";
    case EventType::kUpdate:
      return "update";
  }
  return "unknown";
}

struct Event {
  EventType type = EventTypeStart;
  value::BucketUUID bucket{};
  std::string location{};      // empty for "stop"
  base::Duration interval{0};  // zero for "stop"

  friend bool operator==(const Event&, const Event&) = default;
  // Group of "type" (its text), "bucket", "location" and "interval".
  base::slog::Value LogValue() const {
    return base::slog::Value::OfGroup({base::slog::String("type", std::string(ToString(type))),
                                       base::slog::String("bucket", bucket.String()),
                                       base::slog::String("location", location),
                                       base::slog::DurationAttr("interval", interval)});
  }

  static constexpr std::string_view kGoName = "continuous.Event";
  static constexpr auto kFields =
      std::make_tuple(base::F("Type", &Event::type), base::F("Bucket", &Event::bucket),
                      base::F("Location", &Event::location), base::F("Interval", &Event::interval));
};

// The capacity of Events and of the internal queue of streamed settings.
inline constexpr std::size_t kWatcherQueueSize = 4;

// How often the backup command lists the buckets: "OV_TIDEMARK_BUCKET_LISTING_INTERVAL" (a
// duration), read once per process at the first call; unset, unparsable or not positive keeps the
// default, a value taken is logged. Tests shorten it, so that a bucket enabled while the program
// runs is found within seconds.
inline constexpr base::Duration DefaultBucketListingInterval = 60 * base::kSecond;
base::Duration BucketListingInterval();

// A bucket's interval in minutes as a duration, computed in 64 bits; an interval too long for a
// duration saturates at the longest one rather than wrapping round.
base::Duration IntervalOf(uint32_t minutes);

class BucketsWatcher {
 public:
  // The watcher logs on `logger` (the stream tasks on it too, with their own attributes). See
  // also NewBucketsWatcher.
  explicit BucketsWatcher(toolshed::orvelle::rest::Client& client,
                          base::slog::Logger logger = base::slog::Default());
  ~BucketsWatcher();
  BucketsWatcher(const BucketsWatcher&) = delete;
  BucketsWatcher& operator=(const BucketsWatcher&) = delete;

  const base::Channel<Event>& Events() const { return events_; }

  // Lists at once and then every `interval` (a non-positive interval lists only at the start)
  // until ctx ends or a listing fails: "could not list buckets: %w".
  base::Error Run(const base::Context& ctx, base::Duration interval);

 private:
  struct BucketState {
    base::CancelFunc cancel;
    value::ContinuousBackupSettings settings;  // what the watcher last acted on; always enabled
    base::WaitGroup wg;                        // the stream task

    static constexpr auto kFields = std::make_tuple(base::F("settings", &BucketState::settings));
  };

  base::Error Loop(const base::Context& ctx, base::Duration interval);
  base::Error ListBuckets(const base::Context& ctx);
  base::Result<std::vector<value::BucketSettings>> GetBucketSettings(const base::Context& ctx);
  base::Error StartWatchingBucket(const base::Context& ctx, const value::BucketUUID& bucket,
                                  const value::ContinuousBackupSettings& settings);
  base::Error StopWatchingBucket(const base::Context& ctx, const value::BucketUUID& bucket,
                                 std::string_view reason);
  base::Error HandleUpdate(const base::Context& ctx, const value::BucketSettings& update);
  void StopAll();

  base::slog::Logger l_;
  toolshed::orvelle::rest::Client& client_;
  base::Channel<Event> events_;
  std::map<value::BucketUUID, BucketState> buckets_;  // the watched buckets; Run's task only
  base::Channel<value::BucketSettings> updates_;      // written by the stream tasks
};

// A watcher over the shared REST client that logs on the process's default logger.
std::unique_ptr<BucketsWatcher> NewBucketsWatcher(toolshed::orvelle::rest::Client& client);

}  // namespace backup::continuous
