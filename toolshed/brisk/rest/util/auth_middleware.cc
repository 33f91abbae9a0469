/*
 * Decides whether a request may go on, checking the no_auth switch, then the authenticator's
 * presence, then the caller's identity, then one permission. The exported function settles the
 * first two and passes a live authenticator to the local function, which does the rest. That local
 * function tries to send the reply before it returns a refusal, so its caller has only the error
 * left to act on.
 */
#include "toolshed/brisk/rest/util/auth_middleware.h"

#include "toolshed/brisk/rest/util/response.h"

namespace toolshed::brisk::rest::util {

namespace {

// The authenticator's own text for a request that carries no credentials at all.
constexpr std::string_view kNoWebCredentials = "no web credentials found in request";

base::Error authMiddlewareHandler(const AuthLibrary& lib, const OvAuthoriser& auth, std::string_view permission,
                                  std::string_view user_friendly_name, ResponseWriter& w, const Request& r) {
  base::Result<std::shared_ptr<const Creds>> creds = auth.AuthWebCreds(r);
  if (!creds) {
    const base::Error& err = creds.error();
    // The exact text match catches a missing-credentials error that does not wrap ErrNoAuth; with
    // any other wording such an error would be answered with 500 instead of 401.
    if (base::Is(err, lib.ErrNoAuth()) || err.Message() == kNoWebCredentials) {
      lib.SendUnauthorized(w);
      return ErrUnauthorised;
    }
    HandleErrorWithExtras({.Status = 500, .Msg = "Could not authenticate user", .Extras = err.Message()}, w);
    return ErrCouldNotAuthenticate;
  }
  if (!*creds) {
    // An authenticator that reports success must name someone; treat anything else as a failure.
    HandleErrorWithExtras({.Status = 500, .Msg = "Could not authenticate user", .Extras = "no credentials"}, w);
    return ErrCouldNotAuthenticate;
  }

  base::Result<bool> allowed = (*creds)->IsAllowed(permission);
  if (!allowed) {
    HandleErrorWithExtras({.Status = 500, .Msg = "Could not authorize user", .Extras = allowed.error().Message()}, w);
    return ErrCouldNotAuthenticate;
  }
  if (*allowed) return {};

  // The returned error wraps ErrForbidden, so base::Is still finds the refusal when the reply
  // could not be sent.
  if (base::Error err = lib.SendForbidden(w, user_friendly_name))
    return base::Errorf("could not send response: {}", ErrForbidden);
  return ErrForbidden;
}

}  // namespace

base::Error AuthMiddlewareHandler(const AuthLibrary& lib, bool no_auth, std::string_view permission,
                                  std::string_view user_friendly_name, ResponseWriter& w, const Request& r) {
  if (no_auth) return {};
  // Holding the shared_ptr keeps the authenticator alive until the checks are done.
  std::shared_ptr<const OvAuthoriser> auth = lib.Default();
  if (!auth) return lib.ErrNotInitialized();
  return authMiddlewareHandler(lib, *auth, permission, user_friendly_name, w, r);
}

}  // namespace toolshed::brisk::rest::util
