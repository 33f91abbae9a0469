// collectionsComponent: the front door of every key-value operation. It resolves scope and
// collection names to the server's numeric collection ids (GET_COLLECTION_ID), caches them per
// name pair, holds requests back while an id is fetched and before the first configuration has
// said whether the bucket supports collections, fetches an id again when the server reports the
// collection unknown, and hands every resolved request to the multiplexer. A request with a
// numeric id or the default names goes straight on (two string comparisons, no lock). It also
// fetches collection manifests from one server or all of them.
//
// Every operation with a callback calls it exactly once unless it returns an error, in which case
// it never calls it. Callbacks run on a connection's read thread, a timer's thread or a retry
// task, with no lock of this component held.
//
// Thread safety: every method may be called from any thread. Lock order: mapLock, then an
// entry's lock; pendingOpLock only guards the pending queue's existence. No lock is held while a
// request with a known id is handed to the multiplexer. The component must outlive the
// multiplexer's use of its post-completion handler (the agent closes the multiplexer first).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/resource_units.h"
#include "quillon/core/retry.h"
#include "quillon/core/tracing.h"
#include "quillon/kv/dispatch.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdopqueue.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

class tracerComponent;

// A bucket's collection manifest as the cluster's JSON gives it; uids are hexadecimal text there.
struct ManifestCollection {
  uint32_t UID = 0;
  std::string Name;
  int32_t MaxTTL = 0;
  std::optional<bool> History;  // absent stays absent
};

struct ManifestScope {
  uint32_t UID = 0;
  std::string Name;
  std::vector<ManifestCollection> Collections;
};

struct Manifest {
  uint64_t UID = 0;
  std::vector<ManifestScope> Scopes;

  // A JSON error or a uid that is not hexadecimal or too wide fails; the record is then unchanged.
  base::Result<void> UnmarshalJSON(std::string_view raw);
  // {"uid", "scopes": [{"uid", "name", "collections": [{"uid", "name", "maxTTL", "history"?}]}]},
  // uids in lower-case hexadecimal.
  std::string MarshalJSON() const;
};

struct collectionIDProps {
  int MaxQueueSize = 0;  // 0 or less: no bound
  std::shared_ptr<const RetryStrategy> DefaultRetryStrategy;
};

struct GetCollectionIDOptions {
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy;  // null: the component's default
  RequestSpanContext TraceContext;
  base::Timer::Clock::time_point Deadline{};  // zero: none
  std::string User;
};

struct GetCollectionIDResult {
  uint64_t ManifestID = 0;
  uint32_t CollectionID = 0;
  struct {
    std::optional<ResourceUnitResult> ResourceUnits;
  } Internal;
};

struct GetCollectionManifestOptions {
  RequestSpanContext TraceContext;
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy;
  base::Timer::Clock::time_point Deadline{};
  std::string User;
};

struct GetCollectionManifestResult {
  std::vector<uint8_t> Manifest;  // the server's manifest JSON
  struct {
    std::optional<ResourceUnitResult> ResourceUnits;
  } Internal;
};

using GetAllCollectionManifestsOptions = GetCollectionManifestOptions;

struct SingleServerManifestResult {
  std::vector<uint8_t> Manifest;  // empty on failure
  base::Error Error;
};

struct GetAllCollectionManifestsResult {
  std::map<std::string, SingleServerManifestResult> Manifests;  // by server address
};

using GetCollectionIDCallback = std::function<void(const GetCollectionIDResult* result, const base::Error& err)>;
using GetCollectionManifestCallback =
    std::function<void(const GetCollectionManifestResult* result, const base::Error& err)>;
using GetAllCollectionManifestsCallback =
    std::function<void(const GetAllCollectionManifestsResult* result, const base::Error& err)>;

class collectionsComponent;

// One cache entry: the id of one (scope, collection) pair and the requests waiting for it.
class collectionIDCache : public std::enable_shared_from_this<collectionIDCache> {
 public:
  static constexpr uint32_t kUnknown = 0xFFFFFFFF;
  static constexpr uint32_t kPending = 0xFFFFFFFE;

  collectionIDCache(collectionsComponent* parent, std::string scopeName, std::string collectionName);

 private:
  friend class collectionsComponent;

  base::Error dispatch(const std::shared_ptr<memdQRequest>& req);  // under no lock
  base::Error refreshLocked(const std::shared_ptr<memdQRequest>& req);
  void onIDReply(const std::shared_ptr<memdQRequest>& trigger, const GetCollectionIDResult* result,
                 const base::Error& err);

  std::shared_ptr<memdOpQueue> opQueue;  // guarded by lock; null until the first refresh
  uint32_t id = kUnknown;                // guarded by lock
  const std::string collectionName;
  const std::string scopeName;
  collectionsComponent* const parent;
  std::mutex lock;
};

class collectionsComponent final : public routeConfigWatcher {
 public:
  // Registers with cfgMgr and installs the post-completion handler on disp. tracer may be null
  // (no telemetry).
  collectionsComponent(const collectionIDProps& props, dispatcher* disp, tracerComponent* tracer,
                       configManager* cfgMgr);
  ~collectionsComponent() override;
  collectionsComponent(const collectionsComponent&) = delete;
  collectionsComponent& operator=(const collectionsComponent&) = delete;

  // The entry of every key-value operation: on success the request itself is the handle. When
  // the id lookup of a named collection cannot be sent, the request is taken back (it is never
  // sent later) and the error returned; requests that waited on the same entry complete with
  // that error through their callbacks.
  base::Result<std::shared_ptr<PendingOp>> Dispatch(const std::shared_ptr<memdQRequest>& req);

  // The reply's id replaces what the cache held for these names; reply extras shorter than 12
  // bytes complete the request with ErrProtocol.
  base::Result<std::shared_ptr<PendingOp>> GetCollectionID(const std::string& scopeName,
                                                           const std::string& collectionName,
                                                           GetCollectionIDOptions opts, GetCollectionIDCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetCollectionManifest(GetCollectionManifestOptions opts,
                                                                 GetCollectionManifestCallback cb);
  // The callback never receives an error; per-server failures are in the map. Over a snapshot
  // without pipelines it runs at once, with an empty map.
  base::Result<std::shared_ptr<PendingOp>> GetAllCollectionManifests(GetAllCollectionManifestsOptions opts,
                                                                     GetAllCollectionManifestsCallback cb);

  // Used for the first configuration only.
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;

  // Ends the collection-unknown retries: one running now is waited for, later ones complete
  // their requests with the shutdown error instead of reaching the dispatcher, which may be
  // gone. Call after the dispatcher is closed and before it is destroyed; the destructor calls it
  // too. Idempotent.
  void Close();

  // The multiplexer's post-completion handler: retries a collection-unknown failure.
  std::pair<bool, base::Error> handleOpRoutingResp(const memdQResponse* resp, memdQRequest& req,
                                                   const base::Error& err);

 private:
  friend class collectionIDCache;

  std::shared_ptr<collectionIDCache> entryFor(const std::string& scopeName, const std::string& collectionName);
  void requeue(const std::shared_ptr<memdQRequest>& req);
  void storeID(const std::string& scopeName, const std::string& collectionName, uint32_t cid);
  // One id or manifest request: built, dispatched (to the address when given) and, with a
  // deadline, timed out.
  struct simpleOp {
    memd::CmdCode command{};
    std::string value;
    int replicaIdx = 0;
    std::string_view operation;
    std::shared_ptr<const RetryStrategy> retryStrategy;
    RequestSpanContext traceContext;
    base::Timer::Clock::time_point deadline{};
    std::string user;
    base::Timer::Clock::time_point start{};
    const std::string* address = nullptr;
  };
  base::Result<std::shared_ptr<memdQRequest>> sendSimple(const simpleOp& op, memdQRequestCallback onReply);

  std::unordered_map<std::string, std::shared_ptr<collectionIDCache>> idMap;  // guarded by mapLock
  std::mutex mapLock;
  dispatcher* const mux;
  const int maxQueueSize;
  tracerComponent* const tracer;
  const std::shared_ptr<const RetryStrategy> defaultRetryStrategy;
  configManager* const cfgMgr;
  std::shared_ptr<memdOpQueue> pendingOpQueue;  // guarded by pendingOpLock; null from the first config
  std::mutex pendingOpLock;
  // Shared with the retry timers, which may fire after this component is gone.
  struct lifeGuard {
    std::mutex mu;
    bool open = true;  // guarded by mu
  };
  const std::shared_ptr<lifeGuard> life = std::make_shared<lifeGuard>();
};

// Whether the names are the default collection's: each empty or "_default" (exact).
bool isDefaultCollection(std::string_view scopeName, std::string_view collectionName);

}  // namespace quillon
