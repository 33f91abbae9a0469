// HTTP helpers of the tooling library: which failures are temporary (what the REST client
// retries), which methods are idempotent, and the host and scheme rewriting that connection
// strings need.
//
// The two tables are constant; every function is pure and safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace toolshed::http::util {

// Status codes that a retry may cure.
inline constexpr std::array<int, 6> TemporaryFailureStatusCodes = {429, 500, 502, 503, 504, 509};

// Substrings that mark an error text as temporary. The texts are those of Go's HTTP stack; the
// transport words its own failures the same way where they mean the same thing.
inline constexpr std::array<std::string_view, 16> TemporaryErrorMessages = {
    "bad record MAC",
    "broken pipe",
    "connection refused",
    "connection reset",
    "connection timed out",
    "http2: client connection force closed via ClientConn.Close",
    "http2: timeout awaiting response headers",
    "http: ContentLength=",
    "i/o timeout",
    "net/http: TLS handshake timeout",
    "net/http: timeout awaiting response headers",
    "server closed idle connection",
    "stream error:",
    "transport connection broken",
    "unexpected EOF reading trailer",
    "use of closed network connection",
};

bool IsTemporaryFailure(int status_code);

// Exactly "GET", "PUT", "HEAD", "TRACE", "DELETE" and "OPTIONS" (case-sensitive).
bool IsMethodIdempotent(std::string_view method);

// Whether a retry may cure err, the first of these that holds:
//  1. a nil error is not temporary;
//  2. the chain holds ErrUnexpectedEOF;
//  3. the chain holds a DNSError;
//  4. the chain holds an OpError whose op is "dial";
//  5. err's own record answers Temporary() with true (IsTemporaryRecord);
//  6. err's text contains one of TemporaryErrorMessages.
// Go also counts an unknown-network error; nothing in this transport can fail that way (it dials
// TCP only), so there is no such record.
bool IsTemporaryError(const base::Error& err);

// "" for no hosts; else the first host unchanged and each further one without its scheme
// (TrimSchema), joined by ",".
std::string HostsToConnectionString(const std::vector<std::string>& hosts);

// Removes a leading "http://", then "https://", then "orvelle://", then "orvelles://", each once
// and in this order (case-sensitive).
std::string TrimSchema(std::string_view host);

// Replaces the first "http://" by "orvelle://", then the first "https://" by "orvelles://".
std::string ToOrvelleSchema(std::string_view text);

// host with its host name replaced by replacement when that name is exactly "localhost": scheme,
// "://", the replacement ("[...]" for an IPv6 address), ":port" when there was one, the escaped
// path and "?query" when there was one. User information and fragment are dropped. A host name
// other than "localhost" returns host unchanged. Fails with "could not parse host: %w".
base::Result<std::string> ReplaceLocalhost(std::string_view host, std::string_view replacement);

// host in "[" "]" when it contains ":", is at least 3 characters long and neither starts with
// "[" nor ends with "]". Pass a host without its port: "h:8091" would become "[h:8091]".
std::string ReconstructIPV6(std::string_view host);

}  // namespace toolshed::http::util
