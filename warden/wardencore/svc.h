// The credentials database service: holds the database that the cluster manager pushes over the
// reverse-RPC link, tells readers why it is stale when it is not usable, and runs the TLS and
// configuration refresh callbacks when its settings change.
//
// The cluster manager calls the RPC methods UpdateDB, UpdateDBExt, Heartbeat and GetStats (service
// "AuthCacheSvc"); each takes the decoded JSON-RPC argument and returns the reply, and none fails.
// Readers (the authenticator, credential verification) fetch the database through the lookups;
// until the first database, the first stale reason or the end of the wait period given to NewSVC,
// whichever comes first, a lookup waits; from then on it never waits again. A lookup without a
// usable database fails with the stale reason (for the default instance a DBStaleError), or with
// ErrHeartbeatOverdue when a heartbeat check is configured and the cluster manager has been
// silent too long.
//
// Secrets of the database are handed to the callers that ask for them and never logged.
//
// Requests to the cluster manager (credential verification, creds.h) go through the service's own
// HTTP client: no overall time-out, the platform's usual dial, keep-alive, idle-connection and
// expect-continue limits, and no proxy whatever the environment says, since the requests carry the
// special internal credentials and are meant for the cluster manager alone.
//
// Ownership and thread safety: made by NewSVC and shared (std::shared_ptr) by the link, the
// authenticator and the identities it creates. Every method may be called from any thread. One
// reader-writer lock guards the current database, the stale reason, the wait and the expected
// cluster uuid; a published database is never changed (only replaced), so readers use it without
// the lock. Notifications are sent after the lock is released; callbacks run on the notifiers'
// own tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "warden/wardencore/caches.h"
#include "warden/wardencore/clock.h"
#include "warden/wardencore/db.h"
#include "warden/wardencore/notifier.h"

namespace toolshed::http::util {
class HTTPTransport;
}

namespace warden::wardencore {

// The database is not usable. Text: "Warden database is stale. Was never updated yet." without a
// reason, else "Warden database is stale: last reason: " and the reason's text. The reason stays
// reachable through the error chain.
struct DBStaleError {
  base::Error err;
  std::string Error() const;
};
base::Error NewDBStaleError(base::Error reason = {});

inline const base::Error ErrHeartbeatOverdue = base::Error::New("Didn't hear from server for a while");
inline const base::Error ErrTLSConfigNotPresent = base::Error::New("TLSConfig is not present for this service");

using TLSRefreshCallback = std::function<base::Error()>;
using ConfigRefreshCallback = std::function<base::Error(uint64_t changes)>;

// Requests to the cluster manager in flight at once.
inline constexpr std::ptrdiff_t kMaxRequestsInFlight = 10;

// What the database holds for one node's service port.
struct NodeCreds {
  std::string memcached_user;  // the node's own user
  std::string special_user;    // the cluster's special internal user; empty when no node matched
  std::string password;
};

class Svc;

// A service whose lookups wait at most `wait_period` (0: not at all) for the first database and
// then fail with `stale_reason` (which must not be nil) until one arrives.
std::shared_ptr<Svc> NewSVC(base::Duration wait_period, base::Error stale_reason, Clock clock = {});

class Svc {
 public:
  ~Svc();
  Svc(const Svc&) = delete;
  Svc& operator=(const Svc&) = delete;

  // RPC methods.
  bool UpdateDB(const Cache& c);
  bool UpdateDBExt(const CacheExt& c);
  Void Heartbeat(const Void&);
  CachesStats GetStats(const CachesStats&);

  // Set-up. SetConnectInfo is for an embedding in an external process: the cluster manager's
  // address and special credentials for UpdateDBExt, and the heartbeat check (interval 0: none;
  // a database goes stale once more than `heartbeat_wait` whole seconds pass without a Heartbeat).
  void SetConnectInfo(std::string hostport, std::string user, std::string password, int heartbeat_interval,
                      int heartbeat_wait);
  // Drops the database; lookups fail with `stale_reason` (which must not be nil) until the next.
  void ResetSvc(base::Error stale_reason);
  base::Error SetExpectedClusterUuid(std::string uuid);

  // Lookups; each fetches the database first.
  base::Result<std::shared_ptr<const CredsDB>> FetchDB() const;
  // The credentials the database holds for host (a name or an IP address) and port.
  base::Result<NodeCreds> GetCreds(std::string_view host, int port) const;
  base::Result<int> GetClientCertAuthType() const;
  base::Result<ClusterEncryptionConfig> GetClusterEncryptionConfig() const;
  base::Result<std::vector<GuardrailStatus>> GetGuardrailStatuses() const;
  // ErrTLSConfigNotPresent when the cluster manager sent no TLS settings.
  base::Result<TLSConfig> GetTLSConfig() const;
  base::Result<std::string> GetNodeUuid() const;
  base::Result<std::string> GetClusterUuid() const;

  // ErrCallbackAlreadyRegistered when one is registered; else the callback runs once at once
  // (the configuration callback with every change bit).
  base::Error RegisterTLSRefreshCallback(TLSRefreshCallback cb);
  base::Error RegisterConfigRefreshCallback(ConfigRefreshCallback cb);

  // For credential verification: the expected cluster uuid (empty when not known), the HTTP
  // client, the clock (expiry checks), the limit of requests in flight, and the lookup caches.
  std::string ExpectedClusterUuid() const;
  const toolshed::http::util::HTTPTransport& http_client() const { return *http_client_; }
  const Clock& clock() const { return clock_; }
  std::counting_semaphore<kMaxRequestsInFlight>& semaphore() { return semaphore_; }
  UuidCache& uuid_cache() { return uuid_cache_; }
  UserBktsCache& user_bkts_cache() { return user_bkts_cache_; }
  UpCache& up_cache() { return up_cache_; }
  AuthCache& auth_cache() { return auth_cache_; }
  ClientCertCache& client_cert_cache() { return client_cert_cache_; }

 private:
  friend std::shared_ptr<Svc> NewSVC(base::Duration, base::Error, Clock);
  Svc(base::Error stale_reason, Clock clock);

  // Ends the wait for the first database; called with l_ held for writing.
  void CloseFreshLocked();
  void UpdateCacheSizesLocked(const CacheConfig& next);

  const Clock clock_;

  mutable std::shared_mutex l_;  // guards the fields from here to heartbeat_wait_
  std::shared_ptr<const CredsDB> db_;  // null while stale
  base::Error stale_err_;              // never nil
  base::Channel<std::monostate> fresh_;  // closed and cleared when the wait ends; nil: no wait
  std::string cluster_uuid_;
  // Set by SetConnectInfo.
  std::string hostport_, user_, password_;
  int heartbeat_interval_ = 0, heartbeat_wait_ = 0;

  UuidCache uuid_cache_{"uuid_cache", 256};
  UserBktsCache user_bkts_cache_{"user_bkts_cache", 1024};
  UpCache up_cache_{"up_cache", 1024};
  AuthCache auth_cache_{"auth_cache", 256};
  ClientCertCache client_cert_cache_{"client_cert_cache", 256};

  const std::shared_ptr<const toolshed::http::util::HTTPTransport> http_client_;
  std::counting_semaphore<kMaxRequestsInFlight> semaphore_{kMaxRequestsInFlight};
  Notifier tls_notifier_;
  Notifier cfg_change_notifier_;
};

}  // namespace warden::wardencore
