/*
 * Turns route configurations into immutable routing snapshots and publishes them through one
 * atomic pointer. OnNewRouteConfig and UpdateTLS both load the current state, build a full
 * successor with buildEndpoints and hand the pair to Update, which swaps only if no other writer
 * published in between. A successful swap, or Clear, then calls published, which wakes
 * WaitForFirstConfig. The getters work from one loaded snapshot; the mutex and condition in
 * waiting serve only the waiters.
 */
#include "quillon/http/httpmux.h"

#include <utility>

#include "base/url.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

std::vector<routeEndpoint> serviceEndpoints(const routeEndpoints& eps, bool useTLS, bool noSeedNodeTLS) {
  if (!useTLS) return eps.NonSSLEndpoints;
  if (!noSeedNodeTLS) return eps.SSLEndpoints;
  // The seed node is reached over plain HTTP, every other node over TLS.
  std::vector<routeEndpoint> out;
  for (const routeEndpoint& ep : eps.SSLEndpoints)
    if (!ep.IsSeedNode) out.push_back(ep);
  // Stops at the first plain seed endpoint. With TLS nodes a, b, c and a as the seed, the result
  // is b and c over TLS, then a over plain HTTP.
  for (const routeEndpoint& ep : eps.NonSSLEndpoints) {
    if (ep.IsSeedNode) {
      out.push_back(ep);
      break;
    }
  }
  return out;
}

std::string addresses(const std::vector<routeEndpoint>& eps) {
  std::string out = "[";
  for (const routeEndpoint& ep : eps) {
    if (out.size() > 1) out += " ";
    out += ep.Address;
  }
  return out + "]";
}

}  // namespace

httpClientMuxEndpoints buildEndpoints(const routeConfig* cfg, bool useTLS, bool noSeedNodeTLS) {
  httpClientMuxEndpoints out;
  if (!cfg) return out;
  auto of = [&](const routeEndpoints& eps) { return serviceEndpoints(eps, useTLS, noSeedNodeTLS); };
  out.capiEpList = of(cfg->capiEpList);
  out.mgmtEpList = of(cfg->mgmtEpList);
  out.qervaEpList = of(cfg->qervaEpList);
  out.ftsEpList = of(cfg->ftsEpList);
  out.wrenqEpList = of(cfg->wrenqEpList);
  out.eventingEpList = of(cfg->eventingEpList);
  out.gsiEpList = of(cfg->gsiEpList);
  out.backupEpList = of(cfg->backupEpList);
  return out;
}

httpMux::httpMux(std::shared_ptr<const httpClientMux> initial, CircuitBreakerConfig breakerCfg_, configManager* cfgMgr_,
                 bool noSeedNodeTLS_)
    : muxPtr(std::move(initial)), breakerCfg(breakerCfg_), cfgMgr(cfgMgr_), noSeedNodeTLS(noSeedNodeTLS_) {
  // Registration comes last, when every member is initialised, so a configuration delivered from
  // inside this call would find a usable mux.
  if (cfgMgr) cfgMgr->AddConfigWatcher(this);
}

httpMux::~httpMux() { (void)Close(); }  // Close always succeeds

std::shared_ptr<const httpClientMux> httpMux::InitialState(std::shared_ptr<const dynTLSConfig> tlsConfig,
                                                          std::shared_ptr<AuthProvider> auth) {
  auto state = std::make_shared<httpClientMux>();
  state->tlsConfig = std::move(tlsConfig);
  state->auth = std::move(auth);
  return state;
}

bool httpMux::Update(const std::shared_ptr<const httpClientMux>& old, std::shared_ptr<const httpClientMux> next) {
  if (!next) return false;
  // A failed compare_exchange writes the current pointer into expected, so it works on a copy and
  // the caller's old stays as it was.
  std::shared_ptr<const httpClientMux> expected = old;
  if (!muxPtr.compare_exchange(expected, std::move(next))) return false;
  published();
  return true;
}

std::shared_ptr<const httpClientMux> httpMux::Clear() {
  std::shared_ptr<const httpClientMux> expected = muxPtr.load();
  // Each failure reloads expected with the state that got in first, so the loop retries against
  // that one and expected ends as the state really swapped out.
  while (!muxPtr.compare_exchange(expected, nullptr)) {
  }
  published();
  return expected;
}

void httpMux::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  std::shared_ptr<const httpClientMux> old = Get();
  if (!old) {
    LogExf(LogWarn, 1, "HTTP muxer has shut down, ignoring configuration");
    return;
  }
  if (!cfg) return;
  auto next = std::make_shared<httpClientMux>();
  // TLS or plain is taken from the state being replaced, so the choice made by the last UpdateTLS
  // carries over to later configurations.
  next->eps = buildEndpoints(cfg.get(), old->tlsConfig != nullptr, noSeedNodeTLS);
  // HookLogger in the tests matches the words "applying endpoints" and needs this call to sit
  // between the load of old and the swap.
  LogDebugf("http muxer applying endpoints: bucket: {}, capi: {}, mgmt: {}, qerva: {}, fts: {}, wrenq: {}, eventing: {}, "
            "gsi: {}, backup: {}",
            cfg->name, addresses(next->eps.capiEpList), addresses(next->eps.mgmtEpList),
            addresses(next->eps.qervaEpList), addresses(next->eps.ftsEpList), addresses(next->eps.wrenqEpList),
            addresses(next->eps.eventingEpList), addresses(next->eps.gsiEpList), addresses(next->eps.backupEpList));
  next->bucket = cfg->name;
  next->prod = cfg->prod;
  next->uuid = cfg->uuid;
  next->revID = cfg->revID;
  next->breakerCfg = breakerCfg;
  next->srcConfig = cfg;  // immutable, so sharing it is the copy
  next->tlsConfig = old->tlsConfig;
  next->auth = old->auth;
  if (!Update(old, std::move(next))) LogDebugf("Failed to update HTTP muxer");
}

void httpMux::UpdateTLS(std::shared_ptr<const dynTLSConfig> tlsConfig, std::shared_ptr<AuthProvider> auth) {
  for (;;) {
    std::shared_ptr<const httpClientMux> old = Get();
    if (!old) {
      LogExf(LogWarn, 1, "HTTP muxer has shut down, ignoring TLS update");
      return;
    }
    // The copy carries bucket, revID, breakerCfg and srcConfig over; only the lists and the
    // security settings are replaced.
    auto next = std::make_shared<httpClientMux>(*old);
    next->eps = buildEndpoints(old->srcConfig.get(), tlsConfig != nullptr, noSeedNodeTLS);
    // Copied, not moved: when the swap fails, the next round needs tlsConfig and auth again.
    next->tlsConfig = tlsConfig;
    next->auth = auth;
    if (Update(old, std::move(next))) return;
  }
}

std::vector<routeEndpoint> httpMux::CapiEps() const {
  std::shared_ptr<const httpClientMux> state = Get();
  if (!state) return {};
  std::vector<routeEndpoint> out = state->eps.capiEpList;
  const std::string suffix = "/" + base::PathEscape(state->bucket);
  for (routeEndpoint& ep : out) ep.Address += suffix;
  return out;
}

#define QUILLON_HTTPMUX_GETTER(name, list)                     \
  std::vector<routeEndpoint> httpMux::name() const {           \
    std::shared_ptr<const httpClientMux> state = Get();        \
    return state ? state->eps.list : std::vector<routeEndpoint>{}; \
  }
QUILLON_HTTPMUX_GETTER(MgmtEps, mgmtEpList)
QUILLON_HTTPMUX_GETTER(QervaEps, qervaEpList)
QUILLON_HTTPMUX_GETTER(FtsEps, ftsEpList)
QUILLON_HTTPMUX_GETTER(WrenqEps, wrenqEpList)
QUILLON_HTTPMUX_GETTER(EventingEps, eventingEpList)
QUILLON_HTTPMUX_GETTER(GSIEps, gsiEpList)
QUILLON_HTTPMUX_GETTER(BackupEps, backupEpList)
#undef QUILLON_HTTPMUX_GETTER

base::Result<int64_t> httpMux::ConfigRev() const {
  std::shared_ptr<const httpClientMux> state = Get();
  if (!state) return std::unexpected(errShutdown);
  return state->revID;
}

std::shared_ptr<AuthProvider> httpMux::Auth() const {
  std::shared_ptr<const httpClientMux> state = Get();
  return state ? state->auth : nullptr;
}

void httpMux::published() {
  {
    std::lock_guard lock(waiting->lock);
    ++waiting->generation;
  }
  waiting->cond.notify_all();
}

base::Error httpMux::WaitForFirstConfig(const base::Context& ctx) const {
  // The context's end wakes the wait through the same condition.
  auto stop = ctx.AfterFunc([w = waiting] {
    { std::lock_guard lock(w->lock); }
    // The empty locked section above makes this notification reach the waiter: it has either not
    // yet tested ctx.IsDone, and will see it, or is already asleep. Without it the notification
    // could fall between the test and the sleep and be lost.
    w->cond.notify_all();
  });
  base::Error result;
  {
    std::unique_lock lock(waiting->lock);
    for (;;) {
      std::shared_ptr<const httpClientMux> state = Get();
      if (!state) {
        result = errShutdown;
        break;
      }
      if (state->revID > -1) break;
      if (base::Error err = ctx.Err()) {
        result = err;
        break;
      }
      // The lock has been held since Get, so a publication after that load can raise generation
      // only once the wait releases the lock; it then differs from seen and the wakeup is not
      // lost.
      const uint64_t seen = waiting->generation;
      waiting->cond.wait(lock, [&] { return waiting->generation != seen || ctx.IsDone(); });
    }
  }
  stop();
  return result;
}

base::Error httpMux::Close() {
  {
    std::lock_guard lock(closeLock);
    if (cfgMgr) {
      cfgMgr->RemoveConfigWatcher(this);
      cfgMgr = nullptr;
    }
  }
  // An OnNewRouteConfig still running holds a non-null old, so its swap fails against the null
  // left here and the state stays gone.
  Clear();
  return {};
}

}  // namespace quillon
