// The errors of the cluster REST client, and the mapping of every HTTP outcome onto them.
//
// - Sentinels (ErrNotBootstrapped, ...) are compared by identity with base::Is.
// - Typed records are found anywhere in a chain with base::As<T>. A record that wraps a cause
//   (UnknownX509Error, RetriesExhaustedError, ClusterConfigPollingError) is made with its New...
//   function, which keeps the cause reachable; the others become errors with
//   base::Error::From(record). UnknownAuthorityError keeps its inner error in the record only: it
//   is not a cause, so base::Is does not see through it.
// - The mapping functions (HandleResponseError, HandleRequestError, ReadBody, EnhanceError) are
//   for the request execution layer. They never fail: whatever a server answers becomes one of
//   the errors here.
//
// Recognised conditions of a failed exchange: base::ErrEOF and base::ErrUnexpectedEOF in the chain
// (the transport reports a connection closed mid-exchange with them); an unknown certificate
// authority and other X.509 failures by the texts the TLS layer gives them ("x509: certificate
// signed by unknown authority", "x509: ...").
//
// Thread safety: records are plain values; the functions are reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "toolshed/orvelle/rest/request.h"

namespace toolshed::orvelle::rest {

inline const base::Error ErrNodeUninitialized = base::Error::New("attempted to connect to an uninitialized node");
inline const base::Error ErrNotBootstrapped = base::Error::New("auth provider not bootstrapped");
inline const base::Error ErrExhaustedClusterNodes = base::Error::New("exhausted cluster nodes");
inline const base::Error ErrThisNodeOnlyExpectsASingleAddress = base::Error::New(
    "when using 'ThisNodeOnly', a connection string with a single address should be supplied");
inline const base::Error ErrConnectionModeRequiresNonTLS =
    base::Error::New("connection mode requires non-TLS communication");
inline const base::Error ErrStreamWithTimeout =
    base::Error::New("using a timeout when executing a streaming request is unsupported");
inline const base::Error ErrInvalidNetwork =
    base::Error::New("invalid use of 'network' query parameter, expected 'default' or 'external'");

// 401.
struct AuthenticationError {
  std::string method{};
  std::string endpoint{};
  std::string Error() const;
};

// 403, with the permissions the cluster said were missing (may be empty).
struct AuthorizationError {
  std::string method{};
  std::string endpoint{};
  std::vector<std::string> permissions{};
  std::string Error() const;
};

// 404.
struct EndpointNotFoundError {
  std::string method{};
  std::string endpoint{};
  std::string Error() const;
};

// 500. The body is absent when it could not be read; an empty body that was read is present.
struct InternalServerError {
  std::string method{};
  std::string endpoint{};
  std::optional<std::string> body{};
  std::string Error() const;
};

// Any other unwanted status.
struct UnexpectedStatusCodeError {
  int status = 0;
  std::string method{};
  std::string endpoint{};
  std::string body{};
  std::string Error() const;
};

// No node offers the service (under the current address choice).
struct ServiceNotAvailableError {
  Service service{};
  std::string Error() const;
};

// The server's certificate is signed by an authority we do not trust; the text explains the
// flags that deal with it.
struct UnknownAuthorityError {
  base::Error inner{};
  std::string Error() const;
};

// Any other X.509 failure; its text is inner's.
struct UnknownX509Error {
  base::Error inner{};
  std::string Error() const;
};

// The connection closed before the response arrived. The endpoint is the request URL's path,
// query excluded.
struct SocketClosedInFlightError {
  std::string method{};
  std::string endpoint{};
  std::string Error() const;
};

// The body ended before its declared length.
struct UnexpectedEndOfBodyError {
  std::string method{};
  std::string endpoint{};
  int64_t expected = -1;  // the declared content length; -1 when none was declared
  int64_t got = 0;        // bytes read
  std::string Error() const;
};

struct RetriesExhaustedError {
  int retries = 0;
  base::Error err{};
  std::string Error() const;
};

// No host of the connection string gave a cluster configuration. The fields are set only when an
// authentication or authorisation failure was seen on the way.
struct BootstrapFailureError {
  base::Error err_authentication{};
  base::Error err_authorization{};
  std::string Error() const;
};

struct OldClusterConfigError {
  int64_t old = 0;
  int64_t curr = 0;
  std::string Error() const;
};

// The background polling gave up for good.
struct ClusterConfigPollingError {
  base::Error inner{};
  std::string Error() const;
};

// Records that wrap a cause, with that cause reachable through the chain (UnknownAuthorityError
// wraps nothing).
base::Error NewUnknownAuthorityError(base::Error inner);
base::Error NewUnknownX509Error(base::Error inner);
base::Error NewRetriesExhaustedError(int retries, base::Error err);
base::Error NewClusterConfigPollingError(base::Error inner);

// Whether err or a cause in its chain is an EndpointNotFoundError.
bool IsEndpointNotFound(const base::Error& err);
// Whether err is present and it or a cause in its chain is a ServiceNotAvailableError.
bool IsServiceNotAvailable(const base::Error& err);

// The typed error of a response whose status is not the expected one: 401, 403 (the body's JSON
// "permissions" list; an empty list when the body is absent or does not decode), 404, 500, or
// UnexpectedStatusCodeError for any other status.
base::Error HandleResponseError(std::string_view method, std::string_view endpoint, int status_code,
                                const std::optional<std::string>& body);

// The error of an HTTP exchange that produced no response, for the request with this method and
// URL: the first of UnknownAuthorityError, UnknownX509Error (the innermost cause's text begins
// with "x509"), SocketClosedInFlightError (end of stream in the chain), else err itself.
base::Error HandleRequestError(std::string_view method, std::string_view url, const base::Error& err);

// Reads body to its end through a 4,096-byte buffer. A stream cut short (an error in whose chain
// is base::ErrEOF or base::ErrUnexpectedEOF, other than the plain end) gives
// UnexpectedEndOfBodyError and no bytes; any other read error is returned unchanged.
base::Result<std::string> ReadBody(std::string_view method, std::string_view endpoint, base::Reader& body,
                                   int64_t content_length);

// An HTTP response while the execution layer decides what it means.
struct HTTPResponse {
  int status_code = 0;
  int64_t content_length = -1;  // -1: not declared
  std::unique_ptr<base::ReadCloser> body{};
};

// err unchanged when present or when there is no response; otherwise the response's typed error
// (HandleResponseError with the request's method and endpoint), its body read (left absent when
// the read fails) and closed.
base::Error EnhanceError(const base::Error& err, const Request& request, HTTPResponse* response);

}  // namespace toolshed::orvelle::rest
