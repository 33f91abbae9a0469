/*
 * Builds the HTTP requests that ask the cluster manager about a user and turns the answer to a
 * credential check into an identity. Both request kinds go through Send, which settles the final
 * URL and the user agent; callers hand over their query separately because whatever query the URL
 * had is dropped there. The credential check consumes and closes its own response, while a lookup
 * returns the open response, which its caller must drain. The cluster uuid is read from the
 * service as a copy, so no service lock is held during the exchange.
 */
#include "warden/wardencore/request.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/base64.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/url.h"
#include "warden/utils/progname.h"
#include "warden/wardencore/creds.h"

namespace warden::wardencore {
namespace {

namespace http = toolshed::http::util;

// The reply of a credential check.
struct AuthReply {
  std::string user;
  std::string domain;
  std::string extras;

  static constexpr auto kFields =
      std::make_tuple(base::F("User", &AuthReply::user, "user"), base::F("Domain", &AuthReply::domain, "domain"),
                      base::F("Extras", &AuthReply::extras, "extras"));
};

// The reason phrases of the status codes, as the HTTP standard names them.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Gives an empty view for a code that is not in the table; StatusText relies on that to tell the
// two cases apart.
std::string_view ReasonPhrase(int code) {
  for (const auto& [c, phrase] : kReasonPhrases)
    if (c == code) return phrase;
  return {};
}

// 503 gives "503 Service Unavailable", while a code without a phrase, such as 599, gives just
// "599" with no trailing space.
std::string StatusText(int code) {
  const std::string_view reason = ReasonPhrase(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

}  // namespace

// May also be called when the body has been read already, as after a 200 in ExecuteReqAndGetCreds.
// A read error is dropped because the caller has its result by then, and the response is closed in
// either case.
void Drain(http::Response& resp) {
  (void)resp.ReadAll();
  resp.Close();
}

std::string UserAgent() { return utils::Progname() + "-warden"; }

// The header is appended, not replaced, so call this once per request. User "u" with password "p"
// is sent as "Basic dTpw", the base64 form of "u:p".
void AddSpecialAuth(http::Request& req, const CredsDB& db) {
  if (db.special_passwords.empty()) return;
  req.header.emplace_back("Authorization",
                          "Basic " + base::Base64Encode(db.special_user + ":" + db.special_passwords.front()));
}

base::Result<http::Response> Send(Svc& s, http::Request req, const base::Values& query) {
  base::Result<base::URL> u = base::ParseURL(req.url);
  if (!u) return std::unexpected(u.error());
  u->raw_query = query.Encode();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  req.url = u->String();
  req.header.emplace_back("User-Agent", UserAgent());
  // The background context carries no deadline and no cancellation, so a slow answer keeps the
  // caller, and the in-flight place it holds, waiting.
  return s.http_client().RoundTrip(base::Context::Background(), std::move(req));
}

base::Result<CredsImpl> ExecuteReqAndGetCreds(const std::shared_ptr<Svc>& s, http::Request req) {
  base::Values query;
  if (std::string uuid = s->ExpectedClusterUuid(); !uuid.empty()) query.Set("uuid", std::move(uuid));
  base::Result<http::Response> resp = Send(*s, std::move(req), query);
  if (!resp) return std::unexpected(resp.error());

  // Starts as the 401 answer, which is why no branch below handles 401. The later branches only
  // assign to `out`, so that every response received reaches the Drain at the end.
  base::Result<CredsImpl> out = std::unexpected(ErrNoAuth);
  if (resp->status_code == 200) {
    base::Result<std::string> body = resp->ReadAll();
    AuthReply reply;
    if (!body) {
      out = std::unexpected(body.error());
    } else if (base::Result<void> decoded = base::Unmarshal(*body, reply); !decoded) {
      out = std::unexpected(decoded.error());
    } else {
      // Computed in a statement of its own because the next one moves reply.extras away; as an
      // argument of that call it might read an emptied string.
      const int64_t expiry = ComputeExpiryFromExtras(reply.extras);
      out = CredsImpl(std::move(reply.user), std::move(reply.domain), std::move(reply.extras), expiry, s);
    }
  } else if (resp->status_code != 401) {
    out = std::unexpected(
        base::Error::New("Expecting 200 or 401 from palisade auth endpoint. Got: " + StatusText(resp->status_code)));
  }
  Drain(*resp);
  return out;
}

// The parameters user, domain and audit are sent even when empty or false; the others are left out
// when they have no value. The credentials come from the caller's database snapshot, but the uuid
// is the one the service expects at this moment.
base::Result<http::Response> SendLookup(Svc& s, const CredsDB& db, const ReqParams& p) {
  base::Values query;
  query.Set("user", p.user);
  query.Set("domain", p.domain);
  query.Set("audit", p.audit ? "true" : "false");
  if (!p.permission.empty()) query.Set("permission", p.permission);
  // Extras are encoded twice: base64 here, then the URL escaping of the query as a whole.
  if (!p.extras.empty()) query.Set("extras", base::Base64Encode(p.extras));
  if (std::string uuid = s.ExpectedClusterUuid(); !uuid.empty()) query.Set("uuid", std::move(uuid));

  http::Request req{.method = "GET", .url = p.url};
  AddSpecialAuth(req, db);
  return Send(s, std::move(req), query);
}

}  // namespace warden::wardencore
