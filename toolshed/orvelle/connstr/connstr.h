// The connection strings with which the cluster REST client is created: the text parsed into
// scheme, host addresses and parameters, and resolved into the management addresses to bootstrap
// from, with default ports, the TLS flag and an optional DNS SRV lookup.
//
//   [scheme://][user[:password]@]host[:port][,host[:port]...][/path][?key=value&...]
//
// Schemes: none, "http" and "orvelle" (port 8091, plain); "https" and "orvelles" (port 18091,
// TLS); case-sensitive. An IPv6 address is understood only in square brackets, which it keeps.
// User, password and path are dropped; the parameters are carried along (the REST client reads
// "network"). Malformed input gives one of the errors below, never a crash.
//
// Resolve looks SRV records up only for "orvelle" or "orvelles" with a single address that has no
// port and is not an IP address; a failed lookup or one without records is no error, resolution
// then goes on with the address as written. The lookup blocks the calling thread; it goes through
// an SrvResolver, which tests replace.
//
// Thread safety: Parse and Resolve are reentrant (the compiled expressions are read-only); values
// are plain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace toolshed::orvelle::connstr {

inline constexpr uint16_t DefaultHTTPPort = 8091;
inline constexpr uint16_t DefaultHTTPSPort = 18091;

inline const base::Error ErrInvalidConnectionString = base::Error::New("invalid connection string");
inline const base::Error ErrNoAddressesParsed = base::Error::New("parsed connection string contains no addresses");
inline const base::Error ErrNoAddressesResolved = base::Error::New("resolved connection string contains no addresses");
inline const base::Error ErrBadScheme = base::Error::New("bad scheme");
inline const base::Error ErrBadPort = base::Error::New("bad port");

struct Address {
  std::string host{};  // an IPv6 address keeps its square brackets
  uint16_t port = 0;   // 0: none given

  friend bool operator==(const Address&, const Address&) = default;
};

// One DNS SRV record.
struct SrvRecord {
  std::string target{};  // as the DNS gives it, usually with a trailing "."
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;

  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

// DNS SRV lookup: the records of "_service._proto.name", in RFC 2782 order (by priority, shuffled
// by weight within a priority). Implementations may be called from any thread.
class SrvResolver {
 public:
  virtual ~SrvResolver() = default;
  virtual base::Result<std::vector<SrvRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                         std::string_view name) const = 0;
};

// The resolver of the C library (resolv.conf, search domains), in srv.h.
const SrvResolver& SystemSrvResolver();

struct ResolvedConnectionString {
  bool use_ssl = false;
  std::vector<Address> addresses{};  // every port set
  base::Values params{};
};

struct ConnectionString {
  std::string scheme{};
  std::vector<Address> addresses{};
  base::Values params{};  // empty when the text had no parameters

  // Default ports and the TLS flag from the scheme, after an SRV lookup where it applies. A port
  // of 0, of the scheme's default or 8091 becomes 18091 with TLS and 8091 without; other ports
  // are kept.
  base::Result<ResolvedConnectionString> Resolve() const { return Resolve(SystemSrvResolver()); }
  base::Result<ResolvedConnectionString> Resolve(const SrvResolver& resolver) const;
};

// ErrBadScheme, ErrBadPort (above 65535), ErrNoAddressesParsed, or the query-decoding error of the
// parameters as base::ParseQuery gives it.
base::Result<ConnectionString> Parse(std::string_view text);

}  // namespace toolshed::orvelle::connstr
