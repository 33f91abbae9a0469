#include "backup/internal/continuous/buckets_watcher.h"

#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "backup/internal/assert/assert.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "toolshed/environment/variable/variable.h"

namespace backup::continuous {

namespace {

namespace env = toolshed::environment::variable;
namespace rest = toolshed::orvelle::rest;

using Updates = base::Channel<value::BucketSettings>;

rest::Request ListingRequest() {
  return rest::Request{.method = "GET",
                       .content_type = "application/x-www-form-urlencoded",
                       .endpoint = "/pools/default/buckets",
                       .service = rest::ServiceManagement,
                       .expected_status_code = 200};
}

rest::Request StreamRequest(const value::BucketUUID& bucket) {
  // The name is escaped as one path segment, so that no name can reach another endpoint.
  return rest::Request{.method = "GET",
                       .content_type = "application/json",
                       .endpoint = rest::Endpoint("/pools/default/bucketsStreaming/%s").Format(bucket.name),
                       .service = rest::ServiceManagement,
                       .expected_status_code = 200};
}

// A bucket without continuous-backup settings counts as turned off.
value::ContinuousBackupSettings SettingsOf(const value::BucketSettings& bucket) {
  return bucket.continuous_backup_settings ? *bucket.continuous_backup_settings : value::ContinuousBackupSettings{};
}

// Hands each streamed settings record to the watcher's task until the stream or ctx ends. A
// stream that ended (or whose last element carries only a read error) has no payload to decode,
// which ends the loop with the decoding error.
base::Error FollowStream(const base::Context& ctx, const rest::Stream& stream, const Updates& updates,
                         const base::slog::Logger& l) {
  for (;;) {
    base::Result<std::optional<rest::StreamingResponse>> got = stream.Receive(ctx);
    if (!got) {
      l.Info("stopping watching bucket", "err", got.error());
      return got.error();
    }
    const std::string payload = *got ? std::move((*got)->payload) : std::string();
    l.Debug("bucket update", "payload", payload);
    base::RawMessage raw;
    if (auto r = base::Unmarshal(payload, raw); !r) return base::Wrap("could not unmarshal response", r.error());
    base::Result<value::BucketSettings> settings = value::UnmarshalBucketSettingsFromREST(raw.bytes);
    if (!settings) return base::Wrap("could not unmarshal bucket settings", settings.error());
    // The watcher's task may be stopping this very bucket and no longer reading: yield to ctx.
    if (base::Error err = updates.Send(ctx, *std::move(settings))) {
      l.Info("stopping watching bucket", "err", err);
      return err;
    }
  }
}

base::Error WatchBucketForConfigChanges(const base::Context& ctx, rest::Client& client,
                                        const value::BucketUUID& bucket, const Updates& updates,
                                        const base::slog::Logger& logger) {
  const base::slog::Logger l = logger.With("bucket", bucket.String(), "process", "bucket config watcher");
  l.Info("watching bucket for configuration changes");
  // The request gets a context of its own, ended whenever this task ends, so that a stopped or
  // failed watch closes its connection and its reading task.
  auto [stream_ctx, cancel] = base::WithCancel(ctx);
  rest::Request request = StreamRequest(bucket);
  base::Result<rest::Stream> stream = client.ExecuteStreamWithContext(stream_ctx, request);
  if (!stream) {
    cancel();
    return base::Errorf("could not execute bucket {} listing stream request: {}", base::Quote(bucket.String()),
                        stream.error());
  }
  base::Error err = FollowStream(ctx, *stream, updates, l);
  cancel();
  // Once its context has ended the reading task closes the stream soon; it may still offer one
  // last element first, which nobody else would take.
  for (;;) {
    base::Result<std::optional<rest::StreamingResponse>> rest = stream->Receive(base::Context::Background());
    if (!rest || !*rest) break;
  }
  return err;
}

}  // namespace

base::Duration BucketListingInterval() {
  static const base::Duration d = [] {
    std::optional<base::Duration> v = env::GetDuration("OV_TIDEMARK_BUCKET_LISTING_INTERVAL");
    if (!v || *v <= base::Duration::zero()) return DefaultBucketListingInterval;
    base::slog::Default().Info("setting bucket listing interval", "interval", *v);
    return *v;
  }();
  return d;
}

base::Duration IntervalOf(uint32_t minutes) {
  constexpr int64_t kPerMinute = base::kMinute.count();
  if (minutes > std::numeric_limits<int64_t>::max() / kPerMinute) return base::Duration::max();
  return base::Duration(int64_t{minutes} * kPerMinute);
}

BucketsWatcher::BucketsWatcher(rest::Client& client, base::slog::Logger logger)
    : l_(std::move(logger)),
      client_(client),
      events_(base::Channel<Event>::New(kWatcherQueueSize)),
      updates_(Updates::New(kWatcherQueueSize)) {}

BucketsWatcher::~BucketsWatcher() = default;

std::unique_ptr<BucketsWatcher> NewBucketsWatcher(rest::Client& client) {
  return std::make_unique<BucketsWatcher>(client);
}

base::Error BucketsWatcher::Run(const base::Context& ctx, base::Duration interval) {
  l_.Info("starting buckets watcher", "interval", interval);
  base::Error err = Loop(ctx, interval);
  // The stream tasks use the client, which the caller may drop once Run has returned.
  StopAll();
  return err;
}

base::Error BucketsWatcher::Loop(const base::Context& ctx, base::Duration interval) {
  base::Ticker ticker(interval);
  base::Error err = ListBuckets(ctx);
  while (!err) {
    auto got = base::Select(ctx, base::RecvCase(updates_), base::RecvCase(ticker.C()));
    if (!got) {
      err = got.error();
    } else if (got->index() == 0) {
      // updates_ is never closed, so a record is always there.
      if (const std::optional<value::BucketSettings>& update = std::get<0>(*got)) err = HandleUpdate(ctx, *update);
    } else {
      err = ListBuckets(ctx);
    }
  }
  // A wait for the manager or a listing cut short by the end of ctx ends up here too.
  if (ctx.IsDone()) {
    l_.Warn("bucket watcher asked to shut down", "err", ctx.Err());
    return ctx.Err();
  }
  return base::Wrap("could not list buckets", err);
}

base::Error BucketsWatcher::ListBuckets(const base::Context& ctx) {
  l_.Info("listing buckets", "currentNumberOfBuckets", buckets_.size());
  base::Result<std::vector<value::BucketSettings>> listed = GetBucketSettings(ctx);
  if (!listed) return base::Wrap("could not list buckets", listed.error());

  std::set<value::BucketUUID> seen;
  for (const value::BucketSettings& settings : *listed) {
    value::BucketUUID bucket{settings.name, settings.uuid};
    const bool watched = buckets_.contains(bucket);
    const bool enabled = settings.continuous_backup_settings && settings.continuous_backup_settings->enabled;
    seen.insert(bucket);
    l_.Debug("got bucket", "continuousBackupEnabled", enabled, "alreadyWatching", watched, "bucket", settings.name);
    // A changed location or interval of a watched bucket is left to its stream.
    base::Error err;
    if (watched && !enabled)
      err = StopWatchingBucket(ctx, bucket, "continuous backup turned off (source: buckets list)");
    else if (!watched && enabled)
      err = StartWatchingBucket(ctx, bucket, *settings.continuous_backup_settings);
    if (err) return err;
  }

  std::vector<value::BucketUUID> missing;
  for (const auto& [bucket, state] : buckets_)
    if (!seen.contains(bucket)) missing.push_back(bucket);
  for (const value::BucketUUID& bucket : missing)
    if (base::Error err = StopWatchingBucket(ctx, bucket, "bucket not in list")) return err;
  return {};
}

base::Result<std::vector<value::BucketSettings>> BucketsWatcher::GetBucketSettings(const base::Context& ctx) {
  // Under ctx rather than the client's own context, so that a stop need not wait for a listing.
  auto [response, err] = client_.ExecuteWithContext(ctx, ListingRequest());
  if (err) return std::unexpected(base::Wrap("failed to execute request", err));
  std::vector<base::RawMessage> raw;
  if (auto r = base::Unmarshal(response->body, raw); !r)
    return std::unexpected(base::Wrap("failed to unmarshal response", r.error()));
  std::vector<value::BucketSettings> out;
  out.reserve(raw.size());
  for (const base::RawMessage& bucket : raw) {
    base::Result<value::BucketSettings> settings = value::UnmarshalBucketSettingsFromREST(bucket.bytes);
    if (!settings) return std::unexpected(base::Wrap("failed to unmarshal bucket settings", settings.error()));
    out.push_back(*std::move(settings));
  }
  return out;
}

base::Error BucketsWatcher::StartWatchingBucket(const base::Context& ctx, const value::BucketUUID& bucket,
                                                const value::ContinuousBackupSettings& settings) {
  assert::MapNotContains(buckets_, bucket);
  l_.Info("starting to watch bucket", "bucket", bucket.String());
  auto [child, cancel] = base::WithCancel(ctx);
  BucketState& state = buckets_.try_emplace(bucket).first->second;
  state.cancel = std::move(cancel);
  state.settings = settings;

  base::Error err = events_.Send(
      ctx, Event{.type = EventTypeStart, .bucket = bucket, .location = settings.location,
                 .interval = IntervalOf(settings.interval)});
  // Started only after its "start" is out, so that the manager sees nothing of the stream first.
  if (!err) {
    // The task holds nothing of the watcher but the client, which outlives Run.
    state.wg.Go([stream_ctx = child, &client = client_, bucket, updates = updates_, l = l_] {
      base::Error result = WatchBucketForConfigChanges(stream_ctx, client, bucket, updates, l);
      if (base::Is(result, base::Canceled))
        l.Info("watching bucket cancelled", "bucket", bucket.String());
      else
        l.Error("watching bucket failed", "bucket", bucket.String(), "err", result);
    });
  }
  assert::MapContains(buckets_, bucket);
  return err;
}

base::Error BucketsWatcher::StopWatchingBucket(const base::Context& ctx, const value::BucketUUID& bucket,
                                               std::string_view reason) {
  l_.Info("stopping watching bucket", "bucket", bucket.String(), "reason", reason);
  auto node = buckets_.extract(bucket);
  if (node.empty()) {
    l_.Warn("asked to stop watching a bucket, but not in the watch list", "bucket", bucket.String(), "reason",
            reason);
    return {};
  }
  node.mapped().cancel();
  node.mapped().wg.Wait();
  return events_.Send(ctx, Event{.type = EventTypeStop, .bucket = bucket});
}

base::Error BucketsWatcher::HandleUpdate(const base::Context& ctx, const value::BucketSettings& update) {
  l_.Debug("got bucket update", "update", update);
  const value::BucketUUID bucket{update.name, update.uuid};
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) {
    // Queued by a stream that has been stopped since, or a re-created bucket's new UUID.
    l_.Warn("got bucket update for bucket we are not watching", "bucket", update.name);
    return {};
  }
  value::ContinuousBackupSettings next = SettingsOf(update);
  value::ContinuousBackupSettings& current = it->second.settings;
  if (next == current) return {};

  l_.Info("bucket's continuous backup settings changed", "bucket", bucket.String(), "old", current, "new", next);
  if (!next.enabled) return StopWatchingBucket(ctx, bucket, "continuous backup turned off (source: streaming)");
  // Both are enabled, so the location or the interval has changed.
  current = std::move(next);
  return events_.Send(ctx, Event{.type = EventTypeUpdate, .bucket = bucket, .location = current.location,
                                 .interval = IntervalOf(current.interval)});
}

void BucketsWatcher::StopAll() {
  for (auto& [bucket, state] : buckets_) state.cancel();
  for (auto& [bucket, state] : buckets_) state.wg.Wait();
  buckets_.clear();
}

}  // namespace backup::continuous
