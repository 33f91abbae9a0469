// One started instance of the cluster-authentication library: the credentials database service,
// the reverse-RPC link that the cluster manager pushes it over, the babysitter task that keeps
// the link, and the default authenticator over the database. The process has one, made by
// warden::Init (warden.h); tests make their own.
//
// Start-up: the link's service comes from StartOptions::service (for the process: the service
// "warden" of "WARDEN_REVRPC_URL"). When there is none the instance has no authenticator and
// ErrNotInitialized tells why ("Unable to initialize warden's revrpc: ..."); nothing is started.
// Otherwise the babysitter registers the database service as "AuthCacheSvc" on every link (the
// link adds "revrpc" itself) and keeps the link for as long as its error policy allows. Until the
// first database arrives, lookups wait at most wait_before_stale; every end of the link makes the
// database stale with the link's error until the next push.
//
// Ownership and thread safety: shared (std::shared_ptr); every method may be called from any
// thread. What Start sets is never changed afterwards, except the external authenticator, which
// its own reader-writer lock guards. Destroying an instance stops its babysitter (the process's
// instance lives until the process ends).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "warden/authenticator.h"
#include "warden/revrpc/babysitter.h"
#include "warden/revrpc/revrpc.h"
#include "warden/wardencore/svc.h"

namespace warden {

// How long lookups wait for the first database before they are told that it is stale.
inline constexpr base::Duration kWaitBeforeStale = base::kSecond * 60;

// The reason that there is no default authenticator, until start-up gives another.
inline const base::Error ErrWasNotInitialized = base::Error::New("warden was not initialized");

// Verdicts of the external error policy: the link ended and is not to be redialled.
inline const base::Error ErrDisconnected = base::Error::New("revrpc connection to palisade was closed");
inline const base::Error ErrUnrecoverable = base::Error::New("revrpc connection cannot be established");

// The error policy of the link of `svc`. Internal: every end of the link makes the database stale
// with a DBStaleError holding the link's error, then `fallback` (by default
// revrpc::DefaultBabysitErrorPolicy: log, wait a second, redial; stop only on refused
// credentials) decides. External: end of stream stops with ErrDisconnected, a 400 "Version is not
// supported" with ErrUnrecoverable (both after making the database stale); anything else as
// internal. `fallback` must outlive the policy.
std::unique_ptr<revrpc::BabysitErrorPolicy> NewErrorPolicy(
    std::shared_ptr<wardencore::Svc> svc, bool external,
    const revrpc::BabysitErrorPolicy& fallback = revrpc::DefaultBabysitErrorPolicy);

struct StartOptions {
  using ServiceFactory = std::function<base::Result<std::shared_ptr<revrpc::Service>>()>;
  // Empty: revrpc::GetDefaultServiceFromEnv("warden").
  ServiceFactory service{};
  // Embedded in an external process: the authenticator goes to External(), not Default().
  bool external = false;
  base::Duration wait_before_stale = kWaitBeforeStale;
  // What the link's policy falls back to (see NewErrorPolicy); nullptr: the default. Must outlive
  // the instance.
  const revrpc::BabysitErrorPolicy* fallback_policy = nullptr;
};

class Library {
 public:
  static std::shared_ptr<Library> Start(StartOptions opts = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The default authenticator; null when the link could not be set up (or in external mode).
  std::shared_ptr<const Authenticator> Default() const { return default_; }
  // Why Default is null: "warden was not initialized", or the start-up failure.
  base::Error ErrNotInitialized() const { return err_not_initialized_; }
  // Default's GetHTTPServiceAuth, or ErrNotInitialized.
  base::Result<ServiceAuth> GetHTTPServiceAuth(std::string_view hostport) const;
  // External mode's authenticator; null otherwise.
  std::shared_ptr<const ExternalAuthenticator> External() const;

  // The database service and the link; null when nothing was started.
  const std::shared_ptr<wardencore::Svc>& svc() const { return svc_; }
  const std::shared_ptr<revrpc::Service>& service() const { return service_; }

 private:
  Library() = default;
  void Babysit(std::unique_ptr<revrpc::BabysitErrorPolicy> policy);

  base::Error err_not_initialized_;
  std::shared_ptr<const Authenticator> default_;
  std::shared_ptr<wardencore::Svc> svc_;
  std::shared_ptr<revrpc::Service> service_;

  mutable std::shared_mutex external_l_;  // guards external_
  std::shared_ptr<const ExternalAuthenticator> external_;

  std::atomic<bool> stopping_{false};  // set when the instance goes: the babysitter then ends
  std::thread babysitter_;
};

}  // namespace warden
