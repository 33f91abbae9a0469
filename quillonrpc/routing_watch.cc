/*
 * Keeps routing streams open and reopens them after failures. One loop serves two users: a
 * bucket's watcher, which runs it on its own thread and discards the updates, and a topology
 * watch, which runs it on a detached thread and hands each update to a channel. The loop reads one
 * stream until it ends, then reopens it at once if it gave an update, or after a growing wait if
 * it gave none. Cancelling the context is what ends it from outside. Buckets are counted under the
 * client's lock, so several opens share one watcher.
 */
#include "quillonrpc/routing_watch.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "orvelle/routing/v1/routing.pb.h"
#include "quillonrpc/services.h"

namespace quillonrpc {

namespace routingv1 = orvelle::routing::v1;

// The wait is minimum times factor to the power of retries, held between the two bounds. With 1
// ms, 500 ms and 2, one retry gives 2 ms, eight give 256 ms, and nine would give 512 ms and are
// cut to 500 ms. If maximum is below minimum, minimum wins.
backoffCalculator exponentialBackoff(base::Duration minimum, base::Duration maximum, double factor) {
  return [=](uint32_t retries) {
    double d = static_cast<double>(minimum.count()) * std::pow(factor, static_cast<double>(retries));
    // Also catches an overflow to infinity or NaN before the conversion.
    if (!(d <= static_cast<double>(maximum.count()))) return std::max(maximum, minimum);
    return std::max(base::Duration(static_cast<int64_t>(d)), minimum);
  };
}

// An update without endpoints gives a Topology with no nodes, not an error.
Topology translateTopology(const routingv1::WatchRoutingResponse& resp) {
  Topology t;
  t.Revision.assign(resp.revision().begin(), resp.revision().end());
  t.Nodes.reserve(static_cast<size_t>(resp.endpoints_size()));
  for (const routingv1::RoutingEndpoint& ep : resp.endpoints())
    t.Nodes.push_back(Node{.NodeID = ep.id(), .ServerGroup = ep.server_group()});
  return t;
}

namespace {

// Made per loop, not held in a static: a topology task may still run while the process exits.
backoffCalculator watchBackoff() { return exponentialBackoff(base::kMillisecond, 500 * base::kMillisecond, 2); }

// What one stream gave: whether any update came, and the error it ended with.
struct streamEnd {
  bool updated = false;
  base::Error err;
  bool stop = false;  // onUpdate failed: the loop ends
};

// Opens one stream and reads it to its end. A normal end arrives as an error from Recv too, so err
// is set on every return except the one caused by onUpdate.
streamEnd readStream(RoutingServiceClient& client, const base::Context& ctx, const routingv1::WatchRoutingRequest& req,
                     const std::function<base::Error(const routingv1::WatchRoutingResponse&)>& onUpdate) {
  streamEnd end;
  StreamResult<routingv1::WatchRoutingResponse> stream = client.WatchRouting(ctx, req);
  if (!stream) {
    end.err = stream.error();
    return end;
  }
  for (;;) {
    base::Result<routingv1::WatchRoutingResponse> update = (*stream)->Recv();
    if (!update) {
      end.err = update.error();
      return end;
    }
    // Set before onUpdate runs and never cleared: a single update is enough for the loop to treat
    // the stream as having worked.
    end.updated = true;
    if (onUpdate(*update)) {
      end.stop = true;
      return end;  // the reader goes, which cancels its call
    }
  }
}

}  // namespace

// Returns when onUpdate fails or when sleep reports an error, which is how a finished ctx shows.
// It blocks its thread until then, and client, logger and the callbacks are held by reference, so
// they must outlive the call.
void watchRoutingLoop(RoutingServiceClient& client, const base::Context& ctx, const routingv1::WatchRoutingRequest& req,
                      const base::slog::Logger& logger, const routingSleeper& sleep,
                      const std::function<base::Error(const routingv1::WatchRoutingResponse&)>& onUpdate) {
  const backoffCalculator backoff = watchBackoff();
  uint32_t failures = 0;
  for (;;) {
    streamEnd end = readStream(client, ctx, req, onUpdate);
    if (end.stop) return;
    if (end.updated) {
      failures = 0;
      logger.Error("failed to recv updated topology", "error", end.err);
      // Reopens without a wait and without looking at ctx. After a cancellation the next stream
      // fails before any update, and the sleep below then ends the loop.
      continue;
    }
    logger.Error("failed to watch routing", "error", end.err);
    // Counted before the wait, so the first failure waits 2 ms, not the 1 ms minimum.
    ++failures;
    if (sleep(ctx, backoff(failures))) return;
  }
}

routingWatcher::routingWatcher(routingWatcherOptions opts)
    : routingClient_(std::move(opts.RoutingClient)),
      bucketName_(std::move(opts.BucketName)),
      routingTable_(std::move(opts.RoutingTable)),
      logger_(std::move(opts.Logger)),
      sleep_(opts.Sleep ? std::move(opts.Sleep) : routingSleeper(base::SleepContext)),
      closeCh_(base::Channel<std::monostate>::New()) {
  // The context must exist before the thread starts, since procThread reads it at once; the other
  // members it uses are set in the initializer list.
  std::tie(ctx_, ctxCancel_) = base::WithCancel(base::Context::Background());
  thread_ = std::thread([this] { procThread(); });
}

routingWatcher::~routingWatcher() { Close(); }

// Cancels first, or the wait below would last as long as the stream does. A later call, such as
// the destructor's after an explicit Close, finds the thread joined and returns.
void routingWatcher::Close() {
  ctxCancel_();
  if (!thread_.joinable()) return;
  (void)closeCh_.Receive(base::Context::Background());
  thread_.join();
}

void routingWatcher::procThread() {
  routingv1::WatchRoutingRequest req;
  req.set_bucket_name(bucketName_);
  // The callback reports no error, so this loop runs until ctx_ is cancelled.
  watchRoutingLoop(*routingClient_, ctx_, req, logger_, sleep_,
                   [](const routingv1::WatchRoutingResponse&) { return base::Error(); });
  // Wakes the Receive in Close, which then joins the thread.
  closeCh_.Close();
}

std::shared_ptr<routingWatcher> newRoutingWatcher(routingWatcherOptions opts) {
  return std::make_shared<routingWatcher>(std::move(opts));
}

// Two opens of one bucket give one watcher with a count of 2. The lock covers both the lookup and
// the insertion, so two simultaneous first opens cannot start two watchers.
void RoutingClient::OpenBucket(const std::string& bucket_name) {
  std::lock_guard lock(lock_);
  auto it = buckets_.find(bucket_name);
  if (it != buckets_.end()) {
    ++it->second.RefCount;
    return;
  }
  buckets_.emplace(bucket_name, routingClient_Bucket{
                                    .RefCount = 1,
                                    .Watcher = newRoutingWatcher({
                                        .RoutingClient = RoutingV1(),
                                        .BucketName = bucket_name,
                                        .RoutingTable = routing_,
                                        .Logger = logger_,
                                        .Sleep = watchSleep_,
                                    }),
                                });
}

void RoutingClient::CloseBucket(const std::string& bucket_name) {
  std::unique_lock lock(lock_);
  auto it = buckets_.find(bucket_name);
  if (it == buckets_.end()) {
    // The entry is not needed any more, so the lock is dropped before logging.
    lock.unlock();
    logger_.Info("closed an unopened bucket");
    return;
  }
  // At zero the entry goes, and with it the watcher, which waits for its task under the lock.
  releaseBucketLocked(it);
}

base::Result<base::Channel<Topology>> RoutingClient::WatchTopology(const base::Context& ctx,
                                                                    const std::string& bucket_name) {
  // An empty name leaves the request's bucket field unset instead of sending an empty string.
  return watchTopology(ctx, bucket_name.empty() ? std::nullopt : std::optional<std::string>(bucket_name));
}

base::Result<base::Channel<Topology>> RoutingClient::watchTopology(const base::Context& ctx,
                                                                    std::optional<std::string> bucket_name) {
  routingv1::WatchRoutingRequest req;
  if (bucket_name) req.set_bucket_name(*bucket_name);
  std::shared_ptr<RoutingServiceClient> routing = RoutingV1();

  // The first stream is opened and read on the caller's thread, so a refusal or a finished ctx is
  // returned as an error. Later failures are logged and retried instead. The call blocks until the
  // first update arrives.
  StreamResult<routingv1::WatchRoutingResponse> first_stream = routing->WatchRouting(ctx, req);
  if (!first_stream) return std::unexpected(first_stream.error());
  base::Result<routingv1::WatchRoutingResponse> first = (*first_stream)->Recv();
  if (!first) return std::unexpected(first.error());
  // Never read again: its reader goes now, which cancels the call.
  first_stream->reset();

  // Without a buffer each hand-over waits for the receiver, so a slow caller delays the reading of
  // further updates.
  auto ch = base::Channel<Topology>::New(0);
  // The task holds the forwarder (and through it the table), not this client, which it may
  // outlive; it ends when ctx ends, also while a hand-over waits for the caller.
  std::thread([routing = std::move(routing), ctx, req = std::move(req), first = std::move(*first), ch,
               logger = logger_, sleep = watchSleep_]() {
    // Send's error becomes onUpdate's error, which stops the loop without a retry.
    auto handOver = [&](const routingv1::WatchRoutingResponse& update) {
      return ch.Send(ctx, translateTopology(update));
    };
    // Sent before the loop starts, so the caller receives the first topology ahead of those from
    // the reopened stream.
    if (handOver(first)) return;
    watchRoutingLoop(*routing, ctx, req, logger, sleep, handOver);
  }).detach();
  return ch;
}

}  // namespace quillonrpc
