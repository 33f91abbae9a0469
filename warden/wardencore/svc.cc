/*
 * Keeps the current credentials database and answers lookups from it. A push builds a new database
 * object and swaps the pointer under the exclusive lock, so a reader that already fetched the old
 * one goes on using it unchanged. Lookups go through FetchDB, which waits for the first database
 * if a wait was set up, then returns either a shared snapshot or the reason there is none.
 * UpdateDB compares old and new settings and, once the lock is released, passes the change bits to
 * both notifiers.
 */
#include "warden/wardencore/svc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "toolshed/http/util/transport.h"

namespace warden::wardencore {
namespace {

// The platform default transport's dial (30 s, keep-alive probes every 30 s), idle-connection
// (90 s) and expect-continue (1 s) limits; none on TLS handshakes or response headers. The
// transport uses no proxy.
toolshed::http::util::HTTPTimeouts ClientTimeouts() {
  return {.dialer = base::kSecond * 30,
          .keep_alive = base::kSecond * 30,
          .transport_idle_conn = base::kSecond * 90,
          .transport_continue = base::kSecond,
          .transport_response_header = base::Duration::zero(),
          .transport_tls_handshake = base::Duration::zero()};
}

using IP = std::array<uint8_t, 16>;

constexpr IP kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// An IP address text in 16-byte form, IPv4 as its IPv4-mapped IPv6 form (so the two compare
// equal); nullopt for anything else, host names included.
std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton stops at the first NUL, so without this test an address followed by a NUL and more
  // text would pass as that address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(text);
  IP ip{};
  in_addr v4;
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  static constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kV4Prefix), std::end(kV4Prefix), ip.begin())) return ip[12] == 127;
  return ip == kIPv6Loopback;
}

// Whether a node answers for host. A node recorded under a loopback address answers for every
// host; a loopback host is answered by the local node.
bool NodeMatches(const Node& node, std::string_view host) {
  const std::optional<IP> node_ip = ParseIP(node.host);
  const std::optional<IP> host_ip = ParseIP(host);
  if (node_ip && IsLoopback(*node_ip)) return true;
  if (host_ip && IsLoopback(*host_ip) && node.local) return true;
  if (node_ip && host_ip) return *node_ip == *host_ip;
  return node.host == host;
}

// f applied to the database, or the fetch's failure.
template <class F>
auto WithDB(const base::Result<std::shared_ptr<const CredsDB>>& db, F f)
    -> base::Result<std::invoke_result_t<F, const CredsDB&>> {
  if (!db) return std::unexpected(db.error());
  // The lambdas passed in return by value, so the result is a copy that outlives the snapshot it
  // was read from.
  return f(**db);
}

// FetchDB reports a missing database by returning the stale reason; a nil one would be a failure
// without an error, so the process stops here instead.
void RequireReason(const base::Error& reason) {
  if (reason) return;
  std::fputs("wardencore: the stale reason must not be nil\n", stderr);
  std::abort();
}

}  // namespace

std::string DBStaleError::Error() const {
  if (!err) return "Warden database is stale. Was never updated yet.";
  return "Warden database is stale: last reason: " + err.Message();
}

base::Error NewDBStaleError(base::Error reason) {
  return base::Error::From(DBStaleError{reason}, reason);
}

std::shared_ptr<Svc> NewSVC(base::Duration wait_period, base::Error stale_reason, Clock clock) {
  RequireReason(stale_reason);
  std::shared_ptr<Svc> s(new Svc(std::move(stale_reason), SystemClock(std::move(clock))));
  if (wait_period != base::Duration::zero()) {
    s->fresh_ = base::Channel<std::monostate>::New();
    // The weak pointer keeps a pending timer from prolonging the service's life. If the service is
    // still there, `svc` holds it during the callback, and `lock`, declared later, is released
    // before `svc` lets go of the mutex's owner.
    s->clock_.after_func(wait_period, [weak = std::weak_ptr<Svc>(s)] {
      if (std::shared_ptr<Svc> svc = weak.lock()) {
        std::unique_lock lock(svc->l_);
        svc->CloseFreshLocked();
      }
    });
  }
  return s;
}

Svc::Svc(base::Error stale_reason, Clock clock)
    : clock_(std::move(clock)),
      stale_err_(std::move(stale_reason)),
      http_client_(toolshed::http::util::NewHTTPTransport(std::nullopt, ClientTimeouts())),
      tls_notifier_(clock_),
      cfg_change_notifier_(clock_) {}

// Members are destroyed in reverse order of declaration, so the notifiers go first and a callback
// run in progress ends while the database, lock and HTTP client still exist.
Svc::~Svc() = default;

// Closing wakes every reader blocked in FetchDB, since they hold copies of this channel. Clearing
// it makes later calls do nothing and lets later lookups skip the wait.
void Svc::CloseFreshLocked() {
  if (!fresh_) return;
  fresh_.Close();
  fresh_ = {};
}

void Svc::UpdateCacheSizesLocked(const CacheConfig& next) {
  auto resize = [](auto& req_cache, int size) {
    // A cache that has not been used yet is skipped: it takes its size when it is first created.
    if (auto* c = req_cache.Created()) c->UpdateSize(size);
  };
  resize(uuid_cache_, next.uuid_cache_size);
  resize(user_bkts_cache_, next.user_bkts_cache_size);
  resize(up_cache_, next.up_cache_size);
  resize(auth_cache_, next.auth_cache_size);
  resize(client_cert_cache_, next.client_cert_cache_size);
}

bool Svc::UpdateDB(const Cache& c) {
  // The conversion runs before the lock is taken, so readers are not held up by it.
  auto next = std::make_shared<const CredsDB>(CacheToCredsDB(c));
  uint64_t changes = 0;
  {
    std::unique_lock lock(l_);
    // Must come before the swap below, which replaces the old database and empties `next`. With no
    // database yet, the old side is null.
    changes = NeedConfigRefresh(db_.get(), *next);
    if (db_ && db_->cache_config != next->cache_config) UpdateCacheSizesLocked(next->cache_config);
    db_ = std::move(next);
    CloseFreshLocked();
  }
  // The new database is already published here, so a callback that these notifications start finds
  // it, or a later state, when it does a lookup.
  if (changes != 0) {
    tls_notifier_.Notify(changes);
    cfg_change_notifier_.Notify(changes);
  }
  return true;
}

bool Svc::UpdateDBExt(const CacheExt& c) {
  auto next = std::make_shared<CredsDB>();
  next->permissions_version = c.permissions_version;
  next->auth_version = c.auth_version;
  next->client_cert_auth_version = c.client_cert_auth_version;
  next->node_uuid = c.node_uuid;
  next->cluster_uuid = c.cluster_uuid;
  next->tls_config.client_auth_type = ClientAuthTypeOf(c.client_cert_auth_state);

  std::unique_lock lock(l_);
  next->auth_check_url = "http://" + hostport_ + c.auth_check_endpoint;
  next->permission_check_url = "http://" + hostport_ + c.permission_check_endpoint;
  next->extract_user_from_cert_url = "http://" + hostport_ + c.extract_user_from_cert_endpoint;
  next->special_user = user_;
  next->special_passwords = {password_};
  next->last_heard = clock_.now();
  // The first uuid pushed becomes the expected one when none was set. From then on a push with a
  // different uuid drops the database, while one with an empty uuid is still accepted.
  if (cluster_uuid_.empty()) cluster_uuid_ = next->cluster_uuid;
  if (!next->cluster_uuid.empty() && next->cluster_uuid != cluster_uuid_)
    db_.reset();  // another cluster's database is not ours to use
  else
    db_ = std::move(next);
  CloseFreshLocked();
  return true;
}

Void Svc::Heartbeat(const Void&) {
  std::unique_lock lock(l_);
  // Writes into a database that readers may share, hence the exclusive lock; FetchDB reads
  // last_heard under the shared lock. Without a database the heartbeat has no effect, so it cannot
  // undo a reset.
  if (db_) db_->last_heard = clock_.now();
  return {};
}

CachesStats Svc::GetStats(const CachesStats&) {
  CachesStats out;
  auto add = [&](const auto& req_cache) {
    CacheStats s{.name = std::string(req_cache.name())};
    // A cache not created yet is still listed by name, with its numbers left at their defaults;
    // asking for statistics does not create it.
    if (const auto* c = req_cache.Created()) {
      const utils::CacheStats st = c->GetStats();
      s.max_size = st.max_size;
      s.size = st.size;
      s.hit = st.hits;
      s.miss = st.misses;
    }
    out.cache_stats.push_back(std::move(s));
  };
  add(uuid_cache_);
  add(user_bkts_cache_);
  add(up_cache_);
  add(auth_cache_);
  add(client_cert_cache_);
  return out;
}

void Svc::SetConnectInfo(std::string hostport, std::string user, std::string password, int heartbeat_interval,
                         int heartbeat_wait) {
  // The address and credentials take effect with the next UpdateDBExt, as the current database
  // keeps the URLs it was built with. The heartbeat settings apply from the next lookup.
  std::unique_lock lock(l_);
  hostport_ = std::move(hostport);
  user_ = std::move(user);
  password_ = std::move(password);
  heartbeat_interval_ = heartbeat_interval;
  heartbeat_wait_ = heartbeat_wait;
}

void Svc::ResetSvc(base::Error stale_reason) {
  RequireReason(stale_reason);
  std::unique_lock lock(l_);
  stale_err_ = std::move(stale_reason);
  db_.reset();
  // A reset also ends the initial wait, so blocked readers get the new reason at once.
  CloseFreshLocked();
}

base::Error Svc::SetExpectedClusterUuid(std::string uuid) {
  std::unique_lock lock(l_);
  // The current database is not checked against the new value; the next UpdateDBExt is.
  cluster_uuid_ = std::move(uuid);
  return {};
}

std::string Svc::ExpectedClusterUuid() const {
  std::shared_lock lock(l_);
  return cluster_uuid_;
}

base::Result<std::shared_ptr<const CredsDB>> Svc::FetchDB() const {
  base::Channel<std::monostate> fresh;
  {
    std::shared_lock lock(l_);
    // The channel is copied under the lock but waited on without it, because the writer that
    // closes it needs the lock exclusively. The state is read afresh afterwards, since the wait
    // may have ended by a database, a reset or the timer.
    if (!db_) fresh = fresh_;
  }
  if (fresh) (void)fresh.Receive(base::Context::Background());  // returns once closed

  std::shared_lock lock(l_);
  if (!db_) return std::unexpected(stale_err_);
  if (heartbeat_interval_ != 0) {
    // The cast cuts off fractions: with a heartbeat wait of 5, a silence of 5.9 s counts as 5 and
    // passes, and 6 s is overdue.
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().Sub(db_->last_heard));
    if (silent.count() > heartbeat_wait_) return std::unexpected(ErrHeartbeatOverdue);
  }
  return db_;
}

base::Result<NodeCreds> Svc::GetCreds(std::string_view host, int port) const {
  base::Result<std::shared_ptr<const CredsDB>> db = FetchDB();
  if (!db) return std::unexpected(db.error());
  NodeCreds out;
  for (const Node& node : (*db)->nodes) {
    const bool serves =
        NodeMatches(node, host) && std::find(node.ports.begin(), node.ports.end(), port) != node.ports.end();
    // Both fields are overwritten for each node, so a non-matching node clears what an earlier one
    // left. The search ends only at a match with a non-empty user.
    out.memcached_user = serves ? node.user : std::string();
    out.password = serves ? node.password : std::string();
    if (!out.memcached_user.empty()) {
      out.special_user = (*db)->special_user;
      return out;
    }
  }
  return out;  // no user; the password of the last node when it matched with an empty user
}

base::Result<int> Svc::GetClientCertAuthType() const {
  // Answers whether or not TLS settings are present, unlike GetTLSConfig.
  return WithDB(FetchDB(), [](const CredsDB& db) { return db.tls_config.client_auth_type; });
}

base::Result<ClusterEncryptionConfig> Svc::GetClusterEncryptionConfig() const {
  return WithDB(FetchDB(), [](const CredsDB& db) { return db.cluster_encryption_config; });
}

base::Result<std::vector<GuardrailStatus>> Svc::GetGuardrailStatuses() const {
  return WithDB(FetchDB(),
                [](const CredsDB& db) { return db.guardrail_statuses.value_or(std::vector<GuardrailStatus>{}); });
}

base::Result<TLSConfig> Svc::GetTLSConfig() const {
  base::Result<TLSConfig> tls = WithDB(FetchDB(), [](const CredsDB& db) { return db.tls_config; });
  // A failed fetch skips this test and is returned as it is, so callers can tell a stale database
  // from absent TLS settings.
  if (tls && !tls->present) return std::unexpected(ErrTLSConfigNotPresent);
  return tls;
}

base::Result<std::string> Svc::GetNodeUuid() const {
  return WithDB(FetchDB(), [](const CredsDB& db) { return db.node_uuid; });
}

base::Result<std::string> Svc::GetClusterUuid() const {
  return WithDB(FetchDB(), [](const CredsDB& db) { return db.cluster_uuid; });
}

base::Error Svc::RegisterTLSRefreshCallback(TLSRefreshCallback cb) {
  // The change mask is dropped because this callback takes none. It runs for every change UpdateDB
  // reports, not just for TLS changes.
  return tls_notifier_.Register([cb = std::move(cb)](uint64_t) { return cb(); }, ALL_CFG_CHANGES);
}

base::Error Svc::RegisterConfigRefreshCallback(ConfigRefreshCallback cb) {
  return cfg_change_notifier_.Register(std::move(cb), ALL_CFG_CHANGES);
}

}  // namespace warden::wardencore
