// Credential verification and lookups through the cluster manager: is this password, token,
// web-console login or client certificate valid, and for whom; may this user do this; what is
// this user's identifier; which buckets may this user see.
//
// The answers come from the endpoints that the credentials database names (Svc, svc.h): credential
// checks carry the caller's own credentials, certificate checks and lookups the special internal
// user's. They are kept in the Svc's five bounded caches under keys that carry the database's
// version stamps, so a new version makes older answers unreachable; a cached answer is never
// refreshed. Failures and refused credentials are not cached, nor are permission checks of the
// domain "external" and password checks of domains other than "admin", "local" and
// "stats_reader"; a refused permission is (it is an answer, not a failure). At most
// kMaxRequestsInFlight requests are in flight for one Svc; further callers wait. Every operation
// that needs the database fails with its stale failure (Svc::FetchDB) before anything is sent.
//
// Passwords are never kept: the password cache is keyed by a keyed hash of the password under a
// secret drawn once per process (without a secure random source, passwords are not cached).
//
// Ownership and thread safety: every operation may be called from any number of threads at once.
// A CredsImpl is an immutable value; it shares its Svc, and its checks ask that Svc's caches and
// cluster manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "warden/wardencore/svc.h"

namespace warden::wardencore {

inline const base::Error ErrNoAuth = base::Error::New("Authentication failure");
inline const base::Error ErrNoUuid = base::Error::New("No UUID for user");
inline const base::Error ErrCredentialsExpired = base::Error::New("Credentials have expired");
inline const base::Error ErrUserNotFound = base::Error::New("User not found");

// The cluster manager counts expiry in seconds from the start of year 0 (proleptic Gregorian).
inline constexpr int64_t kGregorianToUnixEpochSeconds = 62167219200;

// What an acting identity needs to act on behalf of another user.
inline constexpr std::string_view kImpersonatePermission = "cluster.admin.security.admin!impersonate";

// Reads a request header: its first value, the name matched without regard to case; "" when the
// header is absent.
using HeaderGetter = std::function<std::string(std::string_view name)>;

// What a TLS connection tells about its peer: the certificates it sent (DER), its own first.
struct TLSConnectionState {
  std::vector<std::string> peer_certificates;
};

// An authenticated identity.
class Creds {
 public:
  virtual ~Creds() = default;
  // "builtin" for the domains "admin" and "ro_admin", else the domain.
  virtual std::string Domain() const = 0;
  // Unix seconds; 0 or less: none.
  virtual int64_t Expiry() const = 0;
  virtual std::string Extras() const = 0;
  virtual base::Result<std::vector<std::string>> GetBuckets() const = 0;
  // Audited by the cluster manager.
  virtual base::Result<bool> IsAllowed(std::string_view permission) const = 0;
  // The same, not audited.
  virtual base::Result<bool> IsAllowedInternal(std::string_view permission) const = 0;
  virtual std::string Name() const = 0;
  // Name and domain as stored (the domain not mapped).
  virtual std::pair<std::string, std::string> User() const = 0;
};

class CredsImpl final : public Creds {
 public:
  // s must not be null.
  CredsImpl(std::string name, std::string domain, std::string extras, int64_t expiry, std::shared_ptr<Svc> s)
      : name_(std::move(name)),
        domain_(std::move(domain)),
        extras_(std::move(extras)),
        expiry_(expiry),
        s_(std::move(s)) {}

  std::string Domain() const override;
  int64_t Expiry() const override { return expiry_; }
  std::string Extras() const override { return extras_; }
  // ErrCredentialsExpired when the expiry has passed; then the buckets of name and stored domain.
  base::Result<std::vector<std::string>> GetBuckets() const override;
  // ErrCredentialsExpired when the expiry has passed; then the permission check.
  base::Result<bool> IsAllowed(std::string_view permission) const override;
  base::Result<bool> IsAllowedInternal(std::string_view permission) const override;
  std::string Name() const override { return name_; }
  std::pair<std::string, std::string> User() const override { return {name_, domain_}; }

 private:
  base::Error CheckExpiry() const;
  base::Result<bool> Check(std::string_view permission, bool audit) const;

  std::string name_;
  std::string domain_;
  std::string extras_;
  int64_t expiry_ = 0;
  std::shared_ptr<Svc> s_;
};

// A user and password. A user that begins with "@" given one of the special passwords is the
// domain "admin" without a request; otherwise a Basic credential check (ErrNoAuth when refused).
// Answers for the domains "admin", "local" and "stats_reader" are cached until the database's
// auth version changes.
base::Result<CredsImpl> VerifyPassword(const std::shared_ptr<Svc>& s, std::string_view user, std::string_view password);

// A request's own credentials (headers "rampart-ui", "rampart-auth-token", "Cookie" and
// "Authorization", those that are not empty) checked by the cluster manager; never cached.
// ErrNoAuth when refused or when the database names no check endpoint.
base::Result<CredsImpl> VerifyOnServer(const std::shared_ptr<Svc>& s, const HeaderGetter& headers);

// The identity that `acting` acts for: acting must hold kImpersonatePermission (ErrNoAuth
// otherwise, ErrCredentialsExpired when it has expired); extras are base64 ("Failed to decode
// extras: ..."). The cluster manager is not asked about the user itself.
base::Result<CredsImpl> VerifyOnBehalf(const std::shared_ptr<Svc>& s, const Creds& acting, std::string_view user,
                                       std::string_view domain, std::string_view extras);

// The identity of a TLS client certificate; nullopt when there is no TLS state, the cluster asks
// for no client certificates, or it asks for them only when given and none was. A certificate
// the cluster manager does not accept, or a failure to ask, gives ErrUserNotFound; so does a
// connection without a certificate when the cluster requires one.
base::Result<std::optional<CredsImpl>> MaybeGetCredsFromCert(const std::shared_ptr<Svc>& s,
                                                             const TLSConnectionState* state);

// The identifier of a user of the domain "local" (ErrNoUuid for other domains, unasked, and for
// an empty answer).
base::Result<std::string> GetUserUuid(Svc& s, std::string_view user, std::string_view domain);

// The buckets a user may see; the extras go along unencoded (they are sent as base64).
base::Result<std::vector<std::string>> GetUserBuckets(Svc& s, std::string_view user, std::string_view domain,
                                                      std::string_view extras);

// Whether header "Authorization" carries a bearer token.
bool IsJwtPresent(const HeaderGetter& headers);

// The expiry in Unix seconds of the first "expiry=<Gregorian seconds>" part of ";"-separated
// extras whose number parses; 0 when there is none.
int64_t ComputeExpiryFromExtras(std::string_view extras);

}  // namespace warden::wardencore
