// The poller controller: decides which configuration poller of an agent runs. It starts with the
// CCCP poller, falls back to HTTP streaming when CCCP polling ends with a fallback error or finds
// no key-value node to ask, and goes back to CCCP as soon as a configuration of a vBucket bucket
// is accepted; a memcached bucket stays on HTTP streaming. An agent without a bucket has only the
// CCCP poller and never falls back.
//
// The agent calls Run on a task of its own once everything is wired, Stop once when it closes
// (after Run was started: Stop returns only when Run has), PollerError for diagnostics and
// ForceHTTPPoller when a connection's bootstrap finds GET_CLUSTER_CONFIG unusable.
//
// Thread safety: every method may be called from any thread. controllerLock guards only the choice
// of the active poller and `stopped`; the pollers' loops run without it and are reached through
// their stop signals. OnNewRouteConfig and ForceHTTPPoller never take controllerLock on the
// calling thread: they hand the switch to a task of their own, so a configuration delivery never
// waits for the controller. No lock is held while a poller is called, except that Stop and
// Reset of a poller run under controllerLock (the pollers take no lock of the controller).
//
// The pollers are reached only through cccpConfigPoller and httpConfigPoller (pollers.h), so tests
// drive fakes.
//
// Ownership: the controller shares its pollers; it registers itself as a route-configuration
// watcher of the configuration manager, which must outlive it, and removes itself when destroyed.
// It is destroyed only after Stop has returned (or when Run was never started); the destructor
// waits for its switch tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillon/pollers/pollers.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

// The fallback test: false without a bucket; otherwise true when the error is, anywhere in its
// chain, ErrDocumentNotFound, ErrUnsupportedOperation, errNoCCCPHosts or ErrBucketNotFound.
bool isPollingFallbackError(const base::Error& err, std::string_view bucketName);

class pollerController final : public configPollerController, public routeConfigWatcher {
 public:
  ~pollerController() override;
  pollerController(const pollerController&) = delete;
  pollerController& operator=(const pollerController&) = delete;

  void ForceHTTPPoller() override;
  base::Error PollerError() const override;
  void Run() override;
  void Stop() override;
  // The switch back to CCCP polling on a vBucket bucket's configuration.
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;

  // For tests: until every switch task started so far has ended.
  void waitForSwitchTasksForTest() { tasks.Wait(); }

 private:
  friend std::unique_ptr<pollerController> newPollerController(std::shared_ptr<cccpConfigPoller> cccpPoller,
                                                               std::shared_ptr<httpConfigPoller> httpPoller,
                                                               configManager* cfgMgr,
                                                               std::function<bool(const base::Error&)> isFallbackErrorFn,
                                                               base::Duration cccpPollPeriod);
  pollerController(std::shared_ptr<cccpConfigPoller> cccp, std::shared_ptr<httpConfigPoller> http, configManager* mgr,
                   std::function<bool(const base::Error&)> fallbackFn, base::Duration pollPeriod);

  void singlePollerLoop();
  void dualLoop();
  // After a CCCP loop of the single-poller loop ended: the poll period, or until stopped.
  void pauseBeforeRestart();

  configPoller* activeController = nullptr;  // guarded by controllerLock
  mutable std::mutex controllerLock;
  std::condition_variable stoppedCond;  // with controllerLock: `stopped` was set
  bool stopped = false;                 // guarded by controllerLock; never cleared
  std::atomic<uint32_t> bucketConfigSeen{0};
  base::Channel<std::monostate> stoppedSig = base::Channel<std::monostate>::New();  // closed when Run returns
  std::shared_ptr<cccpConfigPoller> cccpPoller;
  std::shared_ptr<httpConfigPoller> httpPoller;
  configManager* cfgMgr;
  std::function<bool(const base::Error&)> isFallbackErrorFn;
  base::Duration cccpPollPeriod;
  base::WaitGroup tasks;  // switch tasks; last, so they are joined before the fields go
};

// Makes the controller and registers it as a watcher of cfgMgr. Either poller may be null: with
// neither Run returns at once; with only the HTTP poller it streams; with only the CCCP poller it
// polls, pausing cccpPollPeriod (or until stopped) before restarting a CCCP loop that ended, so a
// loop that ends at once (no pipelines yet) does not spin. The fallback test is the agent's
// isPollingFallbackError bound to its bucket name; the controller only holds it.
std::unique_ptr<pollerController> newPollerController(std::shared_ptr<cccpConfigPoller> cccpPoller,
                                                      std::shared_ptr<httpConfigPoller> httpPoller, configManager* cfgMgr,
                                                      std::function<bool(const base::Error&)> isFallbackErrorFn,
                                                      base::Duration cccpPollPeriod);

}  // namespace quillon
