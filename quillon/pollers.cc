/*
 * Fills in unset poller settings and holds the state a CCCP poll controller shares between
 * threads: a stop signal and the latest recorded fetch error, each behind its own mutex. Stop
 * closes the current signal; Reset installs a new one for the next run.
 */
#include "quillon/pollers.h"

#include <utility>

namespace quillon {

using namespace std::chrono_literals;

ConfigPollerConfig configPollerConfigWithDefaults(ConfigPollerConfig cfg) {
  auto orDefault = [](base::Duration& d, base::Duration def) {
    // Negative durations count as unset too: 0 or -1s for CccpPollPeriod becomes 2500ms, while 1ms
    // is kept.
    if (d <= base::Duration{}) d = def;
  };
  orDefault(cfg.HTTPRedialPeriod, 10s);
  orDefault(cfg.HTTPRetryDelay, 10s);
  orDefault(cfg.HTTPMaxWait, 5s);
  orDefault(cfg.CccpMaxWait, 3s);
  orDefault(cfg.CccpPollPeriod, 2500ms);
  return cfg;
}

cccpConfigController::cccpConfigController(dispatcher* muxer_, configManagementComponent* cfgMgr_,
                                           base::Duration pollPeriod, std::shared_ptr<cccpConfigFetcher> fetcher,
                                           std::function<bool(const base::Error&)> fallbackFn)
    : muxer(muxer_),
      cfgMgr(cfgMgr_),
      confCccpPollPeriod(pollPeriod),
      cccpFetcher(std::move(fetcher)),
      isFallbackErrorFn(std::move(fallbackFn)) {}

base::Error cccpConfigController::DoLoop() { return {}; }  // stub
base::Error cccpConfigController::Error() const {
  std::lock_guard g(errLock);
  return fetchErr;
}
void cccpConfigController::Reset() {
  std::lock_guard g(sigLock);
  // A closed signal stays closed, so each new run needs its own; a Stop made before this Reset
  // does not reach that run.
  looperStopSig = memdClientSignal::New();
}
void cccpConfigController::Stop() { stopSignal().Close(); }
memdClientSignal cccpConfigController::stopSignal() const {
  std::lock_guard g(sigLock);
  return looperStopSig;
}
void cccpConfigController::setFetchErr(base::Error err) {
  std::lock_guard g(errLock);
  fetchErr = std::move(err);
}

}  // namespace quillon
