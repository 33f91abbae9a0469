/*
 * Runs one configuration poller at a time and switches between two on request. Run loops over
 * blocking DoLoop calls; a switch starts no poller itself but stops the active one, so its DoLoop
 * returns and the loop picks the next. bucketConfigSeen steers that choice: a bucket configuration
 * sets it, each pass clears it first, and it is read when CCCP ends.
 */
#include "quillon/pollers/poller_controller.h"

#include <utility>

#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

bool isPollingFallbackError(const base::Error& err, std::string_view bucketName) {
  if (bucketName.empty()) return false;
  return base::Is(err, ErrDocumentNotFound) || base::Is(err, ErrUnsupportedOperation) ||
         base::Is(err, errNoCCCPHosts) || base::Is(err, ErrBucketNotFound);
}

std::unique_ptr<pollerController> newPollerController(std::shared_ptr<cccpConfigPoller> cccpPoller,
                                                      std::shared_ptr<httpConfigPoller> httpPoller, configManager* cfgMgr,
                                                      std::function<bool(const base::Error&)> isFallbackErrorFn,
                                                      base::Duration cccpPollPeriod) {
  std::unique_ptr<pollerController> pc(new pollerController(std::move(cccpPoller), std::move(httpPoller), cfgMgr,
                                                            std::move(isFallbackErrorFn), cccpPollPeriod));
  // Registered only once fully built, since a configuration may be delivered from here on.
  cfgMgr->AddConfigWatcher(pc.get());
  return pc;
}

pollerController::pollerController(std::shared_ptr<cccpConfigPoller> cccp, std::shared_ptr<httpConfigPoller> http,
                                   configManager* mgr, std::function<bool(const base::Error&)> fallbackFn,
                                   base::Duration pollPeriod)
    : cccpPoller(std::move(cccp)),
      httpPoller(std::move(http)),
      cfgMgr(mgr),
      isFallbackErrorFn(std::move(fallbackFn)),
      cccpPollPeriod(pollPeriod) {}

pollerController::~pollerController() {
  // Deregistering comes first so that later deliveries add no tasks during the wait; the tasks use
  // this object.
  cfgMgr->RemoveConfigWatcher(this);
  tasks.Wait();
}

void pollerController::Run() {
  // Neither poller: an agent with neither key-value seeds nor a bucket has nothing to poll.
  if (cccpPoller && httpPoller) {
    dualLoop();
  } else if (cccpPoller || httpPoller) {
    singlePollerLoop();
  }
  stoppedSig.Close();
}

void pollerController::singlePollerLoop() {
  configPoller* poller = cccpPoller ? static_cast<configPoller*>(cccpPoller.get()) : httpPoller.get();
  {
    std::lock_guard lock(controllerLock);
    activeController = poller;
  }
  for (;;) {
    {
      // Checking stopped and resetting under one lock leaves Stop no gap: either it sets stopped
      // first and the loop returns, or it closes the new signal.
      std::lock_guard lock(controllerLock);
      if (stopped) return;
      poller->Reset();
      bucketConfigSeen.store(0);
    }
    if (!cccpPoller) {
      httpPoller->DoLoop();
      continue;
    }
    if (base::Error err = cccpPoller->DoLoop()) {
      LogExf(LogError, 0, "CCCP poller ended with error: {}", err);
    }
    // The loop ends only where a restart would end again at once (no pipelines, the multiplexer
    // gone): wait a poll period instead of spinning.
    pauseBeforeRestart();
  }
}

void pollerController::pauseBeforeRestart() {
  std::unique_lock lock(controllerLock);
  // The predicate is tested before waiting, so an earlier Stop is not missed; with a 2.5 s period,
  // a Stop after 1 s ends the pause there.
  stoppedCond.wait_for(lock, cccpPollPeriod, [this] { return stopped; });
}

// Example: CCCP ends with ErrBucketNotFound while bucketConfigSeen is 0, so HTTP runs; a vBucket
// bucket's configuration of revision 5 sets it to 1 and stops HTTP, and the next pass clears it
// and starts CCCP again.
void pollerController::dualLoop() {
  for (;;) {
    {
      std::lock_guard lock(controllerLock);
      if (stopped) return;
      cccpPoller->Reset();
      // HTTP is reset here, before it can become active, so a stop that lands between its
      // activation and its DoLoop is not wiped out by a later reset.
      httpPoller->Reset();
      bucketConfigSeen.store(0);
      activeController = cccpPoller.get();
    }
    if (base::Error err = cccpPoller->DoLoop()) {
      LogDebugf("CCCP poller ended with error: {}", err);
    }
    {
      std::lock_guard lock(controllerLock);
      if (stopped) return;
      // Checked under the lock: a switch-back task that ran before HTTP was made active found
      // nothing to stop, so its configuration must keep CCCP running here.
      if (bucketConfigSeen.load() == 1) continue;
      activeController = httpPoller.get();
    }
    httpPoller->DoLoop();
  }
}

void pollerController::Stop() {
  configPoller* active = nullptr;
  {
    std::lock_guard lock(controllerLock);
    stopped = true;
    active = activeController;
  }
  stoppedCond.notify_all();
  // Null can mean that a switch has already stopped its poller; the loop then sees stopped at its
  // next check.
  if (active != nullptr) active->Stop();
  (void)stoppedSig.Receive(base::Context::Background());
}

base::Error pollerController::PollerError() const {
  configPoller* active = nullptr;
  {
    std::lock_guard lock(controllerLock);
    active = activeController;
  }
  if (active == nullptr) return base::Error();
  return active->Error();
}

void pollerController::ForceHTTPPoller() {
  if (!httpPoller) {
    LogExf(LogError, 0, "cannot force HTTP polling: there is no HTTP poller");
    return;
  }
  if (!httpPoller->CanPoll()) return;
  tasks.Go([this] {
    if (bucketConfigSeen.load() == 1) return;
    std::lock_guard lock(controllerLock);
    if (stopped || !cccpPoller || activeController != cccpPoller.get()) return;
    // Clearing the active poller keeps a second switch task or Stop from stopping the same poller
    // again.
    activeController = nullptr;
    cccpPoller->Stop();
  });
}

void pollerController::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  if (cfg->revID < 0) return;
  if (cfg->bktType != bktTypeOrvelle && cfg->bktType != bktTypeMemcached) return;
  // Set on the calling thread, before any task starts, so a CCCP loop that ends right after the
  // delivery already finds it.
  bucketConfigSeen.store(1);
  // A memcached bucket cannot be polled over CCCP: it stays on HTTP streaming.
  if (cfg->bktType != bktTypeOrvelle || !cccpPoller || !httpPoller) return;
  tasks.Go([this] {
    std::lock_guard lock(controllerLock);
    if (stopped || activeController != httpPoller.get()) return;
    activeController = nullptr;
    httpPoller->Stop();
  });
}

}  // namespace quillon
