/*
 * Turns the outcome of an HTTP exchange into the client's typed errors and writes their texts. An
 * exchange without a response goes to HandleRequestError, which sorts the transport error by the
 * texts and sentinels in its chain. A response with an unwanted status goes to EnhanceError, which
 * drains the body through ReadBody and lets HandleResponseError pick the record by status. The
 * functions keep no state between calls.
 */
#include "toolshed/orvelle/rest/errors.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "toolshed/strings/format/format.h"
#include "base/url.h"

namespace toolshed::orvelle::rest {

namespace {

// Bounds a single read, not the body: longer bodies take more rounds of the loop in ReadBody.
constexpr std::size_t kBodyReadBufferSize = 4096;

// The Go TLS layer's wording of an untrusted issuer, which our TLS layer keeps.
constexpr std::string_view kUnknownAuthorityText = "x509: certificate signed by unknown authority";

// "1023B", "2.00KiB": the byte-count text of the system's reports.
// A length that was never declared has no byte count to print.
std::string FormatSize(int64_t size) {
  // The sign is tested before the cast, because -1 as an unsigned 64-bit value would print as an
  // enormous size.
  return size < 0 ? std::string("an unknown size") : toolshed::strings::format::Bytes(static_cast<uint64_t>(size));
}

// The innermost error along first causes.
const base::Error& Innermost(const base::Error& err) {
  // Follows only the first cause at each level, and an error without causes is its own innermost.
  // The result refers into err's chain, so it must not outlive err.
  const base::Error* e = &err;
  while (!e->Causes().empty()) e = &e->Causes().front();
  return *e;
}

// Searches depth first through all causes, unlike Innermost, so the text is also found in a second
// or later cause. Each message is matched at its start: a wrapper that puts words before the text
// does not match itself, but the error it wraps does.
bool ChainHasUnknownAuthority(const base::Error& err) {
  if (!err) return false;
  if (err.Message().starts_with(kUnknownAuthorityText)) return true;
  for (const base::Error& c : err.Causes())
    if (ChainHasUnknownAuthority(c)) return true;
  return false;
}

// The path of a request URL, query and fragment excluded.
std::string URLPath(std::string_view url) {
  // If the URL does not parse, the text is cut at the first '?' or '#', so the query still stays
  // out of the error; the scheme and host then remain in it. With neither character present, the
  // whole text is kept.
  if (base::Result<base::URL> u = base::ParseURL(url)) return u->path;
  return std::string(url.substr(0, url.find_first_of("?#")));
}

struct PermissionsBody {
  std::vector<std::string> permissions;
  static constexpr auto kFields = std::make_tuple(base::F("Permissions", &PermissionsBody::permissions, "permissions"));
};

std::vector<std::string> MissingPermissions(const std::optional<std::string>& body) {
  PermissionsBody decoded;
  // The body is tested before it is dereferenced, since EnhanceError passes none when reading
  // failed.
  if (!body || !base::Unmarshal(*body, decoded)) return {};
  return std::move(decoded.permissions);
}

}  // namespace

std::string AuthenticationError::Error() const {
  return fmt::format("authentication error executing '{}' request to '{}' check credentials", method, endpoint);
}

std::string AuthorizationError::Error() const {
  // An empty list can mean that the server named no permissions or that its body was unusable, so
  // this text names none.
  if (permissions.empty())
    return fmt::format("permission error executing '{}' request to '{}', user missing required permissions", method,
                       endpoint);
  return fmt::format("permission error executing '{}' request to '{}' required permissions are {}", method, endpoint,
                     base::V(permissions));
}

std::string EndpointNotFoundError::Error() const {
  return fmt::format("received an unexpected 404 status executing '{}' request to '{}' check the logs for more details",
                     method, endpoint);
}

std::string InternalServerError::Error() const {
  // Tests presence, not content: a body that was read but is empty still takes this branch and the
  // text ends after the colon. UnexpectedStatusCodeError holds a plain string instead, so there an
  // empty and an unread body both point to the logs.
  if (body) return fmt::format("internal server error executing '{}' request to '{}': {}", method, endpoint, *body);
  return fmt::format("internal server error executing '{}' request to '{}' check the logs for more details", method,
                     endpoint);
}

std::string UnexpectedStatusCodeError::Error() const {
  std::string text = fmt::format("unexpected status code {} for '{}' request to '{}'", status, method, endpoint);
  text += body.empty() ? std::string(", check the logs for more details") : ", " + body;
  return text;
}

std::string ServiceNotAvailableError::Error() const { return fmt::format("{} Service is not available", service); }

std::string UnknownAuthorityError::Error() const {
  return inner.Message() +
         "\n\nIf you are using self-signed certificates you can re-run this command with\n"
         "the --no-ssl-verify flag. Note however that disabling ssl verification\n"
         "means that keelmaster will be vulnerable to man-in-the-middle attacks.\n\n"
         "For the most secure access to Orvelle make sure that you have X.509\n"
         "certificates set up in your cluster and use the --cacert flag to specify\n"
         "your client certificate.";
}

std::string UnknownX509Error::Error() const { return inner.Message(); }

std::string SocketClosedInFlightError::Error() const {
  return fmt::format("error executing '{}' request to '{}' socket closed in flight, check the logs for more details",
                     method, endpoint);
}

std::string UnexpectedEndOfBodyError::Error() const {
  // With 2048 bytes declared and 1023 read, the text ends "expected 2.00KiB but got 1023B"; with
  // no declared length it says "expected an unknown size".
  return fmt::format("unexpected EOF whilst reading response body for '{}' request to '{}', expected {} but got {}",
                     method, endpoint, FormatSize(expected), FormatSize(got));
}

std::string RetriesExhaustedError::Error() const {
  return fmt::format("exhausted retry count after {} retries, last error: {}", retries, err.Message());
}

std::string BootstrapFailureError::Error() const {
  std::string text = "failed to connect to any host(s) from the connection string";
  // Authentication is tested first, so it decides the text when both failures were seen.
  if (err_authentication) return text + ", check username and password";
  if (err_authorization) return text + ", user does not have the required permissions";
  return text + ", check the logs for more details";
}

std::string OldClusterConfigError::Error() const {
  return fmt::format("cluster config revision {} is older than the current revision {}", old, curr);
}

std::string ClusterConfigPollingError::Error() const {
  return fmt::format("background config polling fatally failed: {}", inner.Message());
}

base::Error NewUnknownAuthorityError(base::Error inner) {
  return base::Error::From(UnknownAuthorityError{std::move(inner)});
}

base::Error NewUnknownX509Error(base::Error inner) {
  // The record and the chain each need the error, so it is copied before inner is moved. Using
  // inner for both arguments of one call could read it after the move.
  base::Error cause = inner;
  return base::Error::From(UnknownX509Error{std::move(inner)}, std::move(cause));
}

base::Error NewRetriesExhaustedError(int retries, base::Error err) {
  base::Error cause = err;
  return base::Error::From(RetriesExhaustedError{retries, std::move(err)}, std::move(cause));
}

base::Error NewClusterConfigPollingError(base::Error inner) {
  base::Error cause = inner;
  return base::Error::From(ClusterConfigPollingError{std::move(inner)}, std::move(cause));
}

bool IsEndpointNotFound(const base::Error& err) { return base::As<EndpointNotFoundError>(err) != nullptr; }

bool IsServiceNotAvailable(const base::Error& err) { return base::As<ServiceNotAvailableError>(err) != nullptr; }

base::Error HandleResponseError(std::string_view method, std::string_view endpoint, int status_code,
                                const std::optional<std::string>& body) {
  // The records own their strings, so the views are copied once here and then moved by the single
  // case that runs.
  std::string m(method);
  std::string e(endpoint);
  switch (status_code) {
    case 401:
      return base::Error::From(AuthenticationError{std::move(m), std::move(e)});
    case 403:
      return base::Error::From(AuthorizationError{std::move(m), std::move(e), MissingPermissions(body)});
    case 404:
      return base::Error::From(EndpointNotFoundError{std::move(m), std::move(e)});
    case 500:
      // The optional is passed on as it is, to keep an unread body distinct from an empty one; the
      // default case flattens the two with value_or.
      return base::Error::From(InternalServerError{std::move(m), std::move(e), body});
    default:
      return base::Error::From(UnexpectedStatusCodeError{status_code, std::move(m), std::move(e), body.value_or("")});
  }
}

base::Error HandleRequestError(std::string_view method, std::string_view url, const base::Error& err) {
  if (!err) return err;
  // Must come before the x509 test: the unknown authority text also begins with "x509", so the
  // broader test would claim it whenever it is the innermost message.
  if (ChainHasUnknownAuthority(err)) return NewUnknownAuthorityError(err);
  // Looks at the innermost message because outer layers may put their own words in front. Other
  // certificate failures end here, and they are tested before the end-of-stream check.
  if (Innermost(err).Message().starts_with("x509")) return NewUnknownX509Error(err);
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF))
    return base::Error::From(SocketClosedInFlightError{std::string(method), URLPath(url)});
  return err;
}

base::Result<std::string> ReadBody(std::string_view method, std::string_view endpoint, base::Reader& body,
                                   int64_t content_length) {
  std::string out;
  std::array<char, kBodyReadBufferSize> buf;
  for (;;) {
    base::ReadResult r = body.Read(buf);
    // The bytes are appended before the error is examined, because a read may deliver its last
    // bytes together with the end of the stream. The clamp keeps the append inside the buffer
    // whatever count is reported.
    out.append(buf.data(), std::min(r.n, buf.size()));
    if (!r.err) continue;
    // Only the bare sentinel is a normal end, hence the equality test. The base::Is test below
    // also matches it inside a chain, so with the two swapped every complete body would be
    // reported as cut short.
    if (r.err == base::ErrEOF) return out;
    if (base::Is(r.err, base::ErrEOF) || base::Is(r.err, base::ErrUnexpectedEOF))
      return std::unexpected(base::Error::From(UnexpectedEndOfBodyError{
          std::string(method), std::string(endpoint), content_length, static_cast<int64_t>(out.size())}));
    return std::unexpected(r.err);
  }
}

base::Error EnhanceError(const base::Error& err, const Request& request, HTTPResponse* response) {
  // On this early return the response is left untouched, its body neither read nor closed.
  if (err || response == nullptr) return err;
  // A response without a body stream has an empty body, as an HTTP library's "no body" reader.
  std::optional<std::string> body = std::string();
  if (response->body) {
    base::Result<std::string> read = ReadBody(request.method, request.endpoint.String(), *response->body,
                                              response->content_length);
    // A read failure is not reported itself; the status still decides the error. A 500 then points
    // to the logs, and a 403 lists no permissions.
    body = read ? std::optional<std::string>(std::move(*read)) : std::nullopt;
    // The body was read to its end or failed; closing a response only releases it.
    (void)response->body->Close();
  }
  return HandleResponseError(request.method, request.endpoint.String(), response->status_code, body);
}

}  // namespace toolshed::orvelle::rest
