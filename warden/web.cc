#include "warden/web.h"

#include <tuple>
#include <vector>

#include "base/base64.h"
#include "base/fields.h"
#include "base/json.h"

namespace warden {

namespace {

using toolshed::brisk::rest::util::ResponseWriter;

// "first:second" in standard base64; the second part may be empty and hold further colons.
base::Result<std::pair<std::string, std::string>> ExtractBase64Pair(std::string_view text) {
  base::Result<std::string> decoded = base::Base64DecodeString(text);
  if (!decoded) return std::unexpected(decoded.error());
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::unexpected(ErrMalformedHeader);
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

struct ForbiddenBody {
  std::string message;
  std::vector<std::string> permissions;

  static constexpr auto kFields = std::make_tuple(base::F("Message", &ForbiddenBody::message, "message"),
                                                  base::F("Permissions", &ForbiddenBody::permissions, "permissions"));
};

}  // namespace

base::Result<std::pair<std::string, std::string>> ExtractCredsGeneric(const HttpHeader& h) {
  static constexpr std::string_view kBasic = "Basic ";
  const std::string auth = h.Get("Authorization");
  if (auth.empty()) return std::pair<std::string, std::string>{};
  if (!auth.starts_with(kBasic)) return std::unexpected(ErrNonBasicAuth);
  return ExtractBase64Pair(std::string_view(auth).substr(kBasic.size()));
}

base::Result<std::pair<std::string, std::string>> ExtractOnBehalfIdentityGeneric(const HttpHeader& h) {
  const std::string value = h.Get("ov-on-behalf-of");
  if (value.empty()) return std::pair<std::string, std::string>{};
  return ExtractBase64Pair(value);
}

void SendUnauthorized(ResponseWriter& w) {
  w.header().Set("WWW-Authenticate", "Basic realm=\"Orvelle\"");
  // The usual plain-text error reply.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(401);
  (void)w.Write("Authentication Failure.\n");
}

base::Result<std::string> ForbiddenJSON(std::string_view permission) {
  return base::Marshal(ForbiddenBody{.message = "Forbidden. User needs one of the following permissions",
                                     .permissions = {std::string(permission)}});
}

base::Error SendForbidden(ResponseWriter& w, std::string_view permission) {
  base::Result<std::string> body = ForbiddenJSON(permission);
  if (!body) return body.error();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  (void)w.Write(*body);
  return {};
}

}  // namespace warden
