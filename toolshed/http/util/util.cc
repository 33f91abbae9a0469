/*
 * Classifies HTTP failures and methods for retry decisions and rewrites host strings. The error
 * check goes from typed records in the chain to the error's own record and last to its text.
 * HostsToConnectionString uses TrimSchema to leave a scheme on the first host alone, so one call
 * of ToOrvelleSchema can convert the joined string.
 */
#include "toolshed/http/util/util.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/url.h"
#include "toolshed/http/util/errors.h"
#include "toolshed/strings/util/util.h"

namespace toolshed::http::util {

bool IsTemporaryFailure(int status_code) {
  return std::ranges::find(TemporaryFailureStatusCodes, status_code) != TemporaryFailureStatusCodes.end();
}

bool IsMethodIdempotent(std::string_view method) {
  for (std::string_view m : {"GET", "PUT", "HEAD", "TRACE", "DELETE", "OPTIONS"})
    if (method == m) return true;
  return false;
}

bool IsTemporaryError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrUnexpectedEOF)) return true;
  if (base::As<DNSError>(err)) return true;
  if (const OpError* op = base::As<OpError>(err); op && op->op == "dial") return true;
  if (IsTemporaryRecord(err)) return true;
  // Reached when no record matched: "write: broken pipe" passes because the table holds "broken
  // pipe".
  return strings::util::Contains(err.Message(), TemporaryErrorMessages);
}

std::string HostsToConnectionString(const std::vector<std::string>& hosts) {
  std::string out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += "," + TrimSchema(hosts[i]);
    else out += hosts[i];
  }
  return out;
}

std::string TrimSchema(std::string_view host) {
  for (std::string_view scheme : {"http://", "https://", "orvelle://", "orvelles://"})
    if (host.starts_with(scheme)) host.remove_prefix(scheme.size());
  return std::string(host);
}

std::string ToOrvelleSchema(std::string_view text) {
  std::string out(text);
  auto replace_first = [&out](std::string_view from, std::string_view to) {
    if (std::size_t pos = out.find(from); pos != std::string::npos) out.replace(pos, from.size(), to);
  };
  replace_first("http://", "orvelle://");
  replace_first("https://", "orvelles://");
  return out;
}

base::Result<std::string> ReplaceLocalhost(std::string_view host, std::string_view replacement) {
  base::Result<base::URL> u = base::ParseURL(host);
  if (!u) return std::unexpected(base::Errorf("could not parse host: {}", u.error()));
  if (u->Hostname() != "localhost") return std::string(host);

  std::string name(replacement);
  in6_addr v6;
  // Without brackets the colons of "::1" would run into the ":port" added below. inet_pton returns
  // 1 just for a valid IPv6 literal, so names and IPv4 addresses stay bare.
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) name = "[" + name + "]";
  std::string port = u->Port();
  // The escaped path, so that "%2F" and the like reach the server as they were given.
  return u->scheme + "://" + name + (port.empty() ? "" : ":" + port) + u->EscapedPath() +
         (u->raw_query.empty() ? "" : "?" + u->raw_query);
}

std::string ReconstructIPV6(std::string_view host) {
  if (host.find(':') != std::string_view::npos && host.size() >= 3 && !host.starts_with('[') && !host.ends_with(']'))
    return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace toolshed::http::util
