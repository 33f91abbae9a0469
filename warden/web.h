// What the cluster-authentication library reads from web requests and writes back to them: the
// header interfaces through which requests of any server are authenticated, the extraction of
// Basic and on-behalf credentials, and the 401 and 403 replies of refused requests.
//
// Reentrant: no state; a writer belongs to the caller's task.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "toolshed/brisk/rest/util/http.h"
#include "warden/wardencore/creds.h"

namespace warden {

inline const base::Error ErrNonBasicAuth = base::Error::New("Non-basic auth is not supported");
inline const base::Error ErrMalformedHeader = base::Error::New("Malformed header");

// A request's header fields. Get gives the first value of a field, its name matched without
// regard to case, or "" when it is absent.
class HttpHeader {
 public:
  virtual ~HttpHeader() = default;
  virtual std::string Get(std::string_view name) const = 0;
  virtual void Set(std::string_view name, std::string_view value) = 0;
};

// A request of any web framework: its header, its "Host" and its TLS state (nullptr when the
// connection is not TLS).
class HttpRequest : public HttpHeader {
 public:
  virtual std::string GetHost() const = 0;
  virtual const wardencore::TLSConnectionState* GetTLS() const = 0;
};

// Basic credentials of header "Authorization" as (user, password): ("", "") when the header is
// empty, ErrNonBasicAuth when it is not "Basic " followed by base64 of "user:password".
base::Result<std::pair<std::string, std::string>> ExtractCredsGeneric(const HttpHeader& h);

// The identity named by header "ov-on-behalf-of" (base64 of "user:domain") as (user, domain);
// ("", "") when the header is empty.
base::Result<std::pair<std::string, std::string>> ExtractOnBehalfIdentityGeneric(const HttpHeader& h);

// 401 with a Basic challenge and the plain-text body "Authentication Failure.".
void SendUnauthorized(toolshed::brisk::rest::util::ResponseWriter& w);

// {"message":"Forbidden. User needs one of the following permissions","permissions":[permission]}
base::Result<std::string> ForbiddenJSON(std::string_view permission);

// 403 with ForbiddenJSON's body. Fails, writing nothing, only when the body cannot be encoded; a
// failed body write is not reported.
base::Error SendForbidden(toolshed::brisk::rest::util::ResponseWriter& w, std::string_view permission);

}  // namespace warden
