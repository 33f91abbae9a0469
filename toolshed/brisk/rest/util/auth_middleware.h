// The request guard of endpoints that only the cluster's authorised users may read (the
// statistics endpoint): it authenticates the request through the cluster-authentication
// library, checks one permission, and answers a refused request itself.
//
// The guard reaches that library only through AuthLibrary, so this module does not depend on it
// (the library depends on the tooling library, which must not depend back on it); the program
// plugs the real library in, tests a fake.
//
// Outcomes of AuthMiddlewareHandler, in order of the checks:
//   library not started          ErrNotInitialized of the library; nothing written
//   no credentials, bad password  the library's 401 reply; ErrUnauthorised
//   authentication fails else    500 {"status":500,"msg":"Could not authenticate user","extras":cause}
//                                ; ErrCouldNotAuthenticate
//   permission check fails       500 with "Could not authorize user"; ErrCouldNotAuthenticate
//   permission missing           the library's 403 reply; ErrForbidden
//   permission held              nil: the caller serves the request
// A refusal has always been answered when the guard returns it, except the first.
//
// Thread safety: the guard keeps no state; AuthLibrary implementations are called from any
// number of request tasks at once and must allow that.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "toolshed/brisk/rest/util/http.h"

namespace toolshed::brisk::rest::util {

inline const base::Error ErrUnauthorised = base::Error::New("unauthorised");
inline const base::Error ErrForbidden = base::Error::New("forbidden");
inline const base::Error ErrCouldNotAuthenticate = base::Error::New("could not authenticate user");

// An authenticated identity.
class Creds {
 public:
  virtual ~Creds() = default;
  virtual base::Result<bool> IsAllowed(std::string_view permission) const = 0;
};

// What the guard needs of an authenticator.
class OvAuthoriser {
 public:
  virtual ~OvAuthoriser() = default;
  virtual base::Result<std::shared_ptr<const Creds>> AuthWebCreds(const Request& r) const = 0;
};

// The cluster-authentication library as the guard sees it.
class AuthLibrary {
 public:
  virtual ~AuthLibrary() = default;
  // The process-wide authenticator; null when the library was not started.
  virtual std::shared_ptr<const OvAuthoriser> Default() const = 0;
  // Why the library is not available.
  virtual base::Error ErrNotInitialized() const = 0;
  // Wrong credentials: answered like missing ones.
  virtual base::Error ErrNoAuth() const = 0;
  // 401 with the library's challenge and body.
  virtual void SendUnauthorized(ResponseWriter& w) const = 0;
  // 403 listing `permission` in the library's JSON body.
  virtual base::Error SendForbidden(ResponseWriter& w, std::string_view permission) const = 0;
};

// Nil when the request may be served. With no_auth on, every request may be served and nothing
// is checked (the system never turns it on). user_friendly_name is what the 403 body lists.
base::Error AuthMiddlewareHandler(const AuthLibrary& lib, bool no_auth, std::string_view permission,
                                  std::string_view user_friendly_name, ResponseWriter& w, const Request& r);

}  // namespace toolshed::brisk::rest::util
