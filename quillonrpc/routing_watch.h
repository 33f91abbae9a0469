// Routing watches of the routing client: the per-bucket watcher that OpenBucket starts and the
// loop that both it and WatchTopology's task run over the routing service's WatchRouting stream.
//
// The loop opens the stream again and again until its context ends. gRPC reports a refusal at
// the first read, not at opening, so a stream that ends before its first update counts as a
// failed opening: logged ("failed to watch routing"), then a wait of the backoff for the number
// of consecutive failures (2 ms, 4 ms, ... 256 ms, then 500 ms), which only an update resets. A
// stream that ends after updates is logged ("failed to recv updated topology") and opened again
// at once. The context is tested in that wait and carried by every stream, so cancelling it ends
// the current stream and fails any opened after it: the loop ends at its next wait.
//
// A watcher's updates are read and dropped; the routing table keeps the pool it was dialled with.
//
// Thread safety: a routingWatcher is owned by its bucket's entry in the routing client; Close and
// the destructor may be called from any one thread. The task takes no lock of the client, so a
// Close made with the client's lock held always returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/slog.h"
#include "quillonrpc/routingclient.h"

namespace orvelle::routing::v1 {
class WatchRoutingRequest;
class WatchRoutingResponse;
}  // namespace orvelle::routing::v1

namespace quillonrpc {

// The delay before the next attempt after `retries` consecutive failures (1 for the first).
using backoffCalculator = std::function<base::Duration(uint32_t retries)>;

// minimum x factor^retries, capped at maximum, then raised to at least minimum.
backoffCalculator exponentialBackoff(base::Duration minimum, base::Duration maximum, double factor);

// Waits d unless ctx ends first; ctx's error then. base::SleepContext; tests give their own.
using routingSleeper = std::function<base::Error(const base::Context& ctx, base::Duration d)>;

// The nodes of the update's endpoints, in order, and its revision; VbucketRouting stays empty.
Topology translateTopology(const orvelle::routing::v1::WatchRoutingResponse& resp);

// Runs the loop described at the top until ctx ends or onUpdate fails (the hand-over of an update
// may give up when its reader is gone).
void watchRoutingLoop(RoutingServiceClient& client, const base::Context& ctx,
                      const orvelle::routing::v1::WatchRoutingRequest& req, const base::slog::Logger& logger,
                      const routingSleeper& sleep,
                      const std::function<base::Error(const orvelle::routing::v1::WatchRoutingResponse&)>& onUpdate);

struct routingWatcherOptions {
  // Every stream goes through it: the client's forwarder takes the next pooled connection.
  std::shared_ptr<quillonrpc::RoutingServiceClient> RoutingClient{};
  std::string BucketName{};
  std::shared_ptr<atomicRoutingTable> RoutingTable{};
  base::slog::Logger Logger;
  // Empty: base::SleepContext.
  routingSleeper Sleep{};
};

class routingWatcher {
 public:
  // Starts the task; see newRoutingWatcher.
  explicit routingWatcher(routingWatcherOptions opts);
  routingWatcher(const routingWatcher&) = delete;
  routingWatcher& operator=(const routingWatcher&) = delete;
  // Closes.
  ~routingWatcher();

  // Cancels the watcher's context and waits until its task has ended. A second Close returns at
  // once.
  void Close();

 private:
  void procThread();

  const std::shared_ptr<RoutingServiceClient> routingClient_;
  const std::string bucketName_;
  // Kept for routing updates; the watcher does not change it yet.
  const std::shared_ptr<atomicRoutingTable> routingTable_;
  const base::slog::Logger logger_;
  const routingSleeper sleep_;
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  base::Channel<std::monostate> closeCh_;  // closed by the task when it ends
  std::thread thread_;
};

// A started watcher.
std::shared_ptr<routingWatcher> newRoutingWatcher(routingWatcherOptions opts);

}  // namespace quillonrpc
