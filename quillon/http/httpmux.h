// The HTTP routing state of an agent: per HTTP service the endpoints to use, with the bucket, the
// cluster's product name and UUID, the configuration revision, the TLS configuration and the
// credentials provider that apply to them.
//
// httpMux holds the current httpClientMux behind one atomically swapped pointer. It watches the
// configuration manager: each accepted route configuration gives a new state, and UpdateTLS gives
// a new state from the last configuration with other security settings. Readers load the pointer
// once and use that snapshot; a state is never changed after it is published.
//
// Thread safety: every method may be called from any thread. OnNewRouteConfig and UpdateTLS
// publish by compare-and-swap: UpdateTLS retries until it lands on the newest state,
// OnNewRouteConfig drops its configuration when another writer got in first (the next accepted
// configuration rebuilds the state). After Close there is no state: later configurations and TLS
// updates are ignored and every reader finds none.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/context.h"
#include "base/error.h"
#include "quillon/core/auth_provider.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/kv/circuitbreaker.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

// The eight endpoint lists, in this order.
struct httpClientMuxEndpoints {
  std::vector<routeEndpoint> capiEpList{};      // views
  std::vector<routeEndpoint> mgmtEpList{};      // cluster manager
  std::vector<routeEndpoint> qervaEpList{};     // query
  std::vector<routeEndpoint> ftsEpList{};       // search
  std::vector<routeEndpoint> wrenqEpList{};     // analytics
  std::vector<routeEndpoint> eventingEpList{};
  std::vector<routeEndpoint> gsiEpList{};       // index
  std::vector<routeEndpoint> backupEpList{};
};

// One routing state.
struct httpClientMux {
  httpClientMuxEndpoints eps{};
  std::string bucket{};  // empty for a cluster-level configuration
  std::string prod{};
  std::string uuid{};
  int64_t revID = -1;  // -1 until the first configuration from the cluster
  CircuitBreakerConfig breakerCfg{};
  std::shared_ptr<const routeConfig> srcConfig{};  // null in a first state made before any config
  std::shared_ptr<const dynTLSConfig> tlsConfig{};  // null: plain HTTP
  std::shared_ptr<AuthProvider> auth{};
};

// The lists of cfg: the plain endpoints of each service without useTLS; with it the TLS ones, or,
// with noSeedNodeTLS, the TLS endpoints of the nodes that are not the seed followed by the plain
// endpoint of the seed node (at most one). A null cfg gives empty lists.
httpClientMuxEndpoints buildEndpoints(const routeConfig* cfg, bool useTLS, bool noSeedNodeTLS);

class httpMux final : public routeConfigWatcher {
 public:
  // Takes initial as the current state (the agent's first one holds only the security settings)
  // and registers with cfgMgr when it is not null; cfgMgr outlives the mux or its Close.
  httpMux(std::shared_ptr<const httpClientMux> initial, CircuitBreakerConfig breakerCfg, configManager* cfgMgr,
          bool noSeedNodeTLS);
  ~httpMux() override;
  httpMux(const httpMux&) = delete;
  httpMux& operator=(const httpMux&) = delete;

  // A first state with only the TLS configuration (null: plain) and the credentials provider.
  static std::shared_ptr<const httpClientMux> InitialState(std::shared_ptr<const dynTLSConfig> tlsConfig,
                                                           std::shared_ptr<AuthProvider> auth);

  // The current state; null after Close.
  std::shared_ptr<const httpClientMux> Get() const { return muxPtr.load(); }
  // Replaces old by next only when the current state is still old; a null next is refused.
  bool Update(const std::shared_ptr<const httpClientMux>& old, std::shared_ptr<const httpClientMux> next);
  // Swaps the state out and returns the previous one.
  std::shared_ptr<const httpClientMux> Clear();

  // routeConfigWatcher.
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;

  // The security reconfiguration: the lists of the current configuration rebuilt for tlsConfig
  // (null: plain), with auth; the revision is kept.
  void UpdateTLS(std::shared_ptr<const dynTLSConfig> tlsConfig, std::shared_ptr<AuthProvider> auth);

  // Each the current state's list; empty when there is no state.
  std::vector<routeEndpoint> CapiEps() const;  // each Address followed by "/" and the path-escaped bucket
  std::vector<routeEndpoint> MgmtEps() const;
  std::vector<routeEndpoint> QervaEps() const;
  std::vector<routeEndpoint> FtsEps() const;
  std::vector<routeEndpoint> WrenqEps() const;
  std::vector<routeEndpoint> EventingEps() const;
  std::vector<routeEndpoint> GSIEps() const;
  std::vector<routeEndpoint> BackupEps() const;

  // The state's revision; ErrShutdown without a state.
  base::Result<int64_t> ConfigRev() const;
  // The state's provider; null without a state.
  std::shared_ptr<AuthProvider> Auth() const;

  // Waits until the state's revision is 0 or more (nil), the mux is closed (ErrShutdown) or ctx
  // ends (its error); returns at once when one of them already holds.
  base::Error WaitForFirstConfig(const base::Context& ctx) const;

  // Unregisters from the configuration manager and swaps the state out. Idempotent; never fails.
  base::Error Close();

 private:
  void published();

  base::AtomicSharedPtr<const httpClientMux> muxPtr;
  const CircuitBreakerConfig breakerCfg;
  configManager* cfgMgr;  // null once closed; guarded by closeLock
  const bool noSeedNodeTLS;
  std::mutex closeLock;

  // Wakes WaitForFirstConfig at every publication and at Close; shared with the context's
  // callback, which may still run after the wait has returned.
  struct waiters {
    std::mutex lock;
    std::condition_variable cond;
    uint64_t generation = 0;  // guarded by lock
  };
  const std::shared_ptr<waiters> waiting = std::make_shared<waiters>();
};

}  // namespace quillon
