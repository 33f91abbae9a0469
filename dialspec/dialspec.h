// The SDK's connection strings: "[scheme://][user[:password]@]host[:port][,host[:port]...]
// [/bucket][?name=value&...]" parsed into a ConnSpec, written back as text, and resolved into seed
// addresses by the scheme's rules, the default ports and DNS SRV records.
//
// - Parse never interprets the scheme (it is kept as written, letter case included); user and
//   password are read past and dropped. Its errors are the integer, unescape and query readers'
//   (base/strconv.h, base/url.h), with their texts.
// - String writes scheme, hosts and ports as parsed, the bucket decoded and the options
//   re-encoded with their names sorted; it never writes a user or password.
// - Resolve knows the schemes "", "http", "orvelle", "orvelles", "orvelle2", "palisade" and
//   "palisades" (compared byte for byte); any other is ErrBadScheme. It checks the addresses in
//   the order written, so the first offending one decides the error.
// - An SRV lookup is made only for "orvelle" or "orvelles" with exactly one address that has no
//   port and is not an IP literal. It goes through the resolver given (by default the C library's,
//   toolshed/orvelle/connstr) and blocks the calling thread until it answers; a failed lookup is
//   taken as no records, never as an error.
//
// Pure functions, no state: safe from any number of threads. Values are plain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "toolshed/orvelle/connstr/connstr.h"

namespace dialspec {

inline constexpr int64_t DefaultHttpPort = 8091;
inline constexpr int64_t DefaultSslHttpPort = 18091;
inline constexpr int64_t DefaultMemdPort = 11210;
inline constexpr int64_t DefaultSslMemdPort = 11207;
inline constexpr int64_t DefaultOrvelle2Port = 18098;

inline const base::Error ErrBadScheme = base::Error::New("bad scheme");
inline const base::Error ErrAmbiguousPort = base::Error::New("ambiguous port without scheme");
inline const base::Error ErrMemdOnHttpPort =
    base::Error::New("orvelle://host:8091 not supported for orvelle:// scheme. Use orvelle://host");
// The wording ("cannot only") is kept as released: callers may match the text.
inline const base::Error ErrOrvelle2Bucket = base::Error::New("orvelle2 scheme cannot only be used with bucket option");
inline const base::Error ErrOrvelle2Hosts = base::Error::New("orvelle2 scheme can only be used with a single host");
inline const base::Error ErrPalisadeHosts = base::Error::New("palisade schemes can only be used with a single host");

struct Address {
  std::string Host{};  // a bracketed IPv6 literal keeps its brackets
  int64_t Port = -1;   // -1: the string gave none

  friend bool operator==(const Address&, const Address&) = default;
};

struct SrvRecord {
  std::string Proto{};
  std::string Scheme{};
  std::string Host{};

  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

struct ConnSpec {
  std::string Scheme{};  // empty when the string has no "://"
  std::vector<Address> Addresses{};
  std::string Bucket{};    // decoded; empty without a bucket path
  base::Values Options{};  // every value of a name in the order written; empty without options

  // The text form; see the file comment.
  std::string String() const;
  // Every value of the option; empty when it is absent.
  std::vector<std::string> GetOption(std::string_view name) const;
  // The option's first value; empty when it is absent or has no value.
  std::string GetOptionString(std::string_view name) const;
  // "_<scheme>._tcp.<host>" when the string qualifies for an SRV lookup, else empty.
  std::string SrvRecordName() const;
};

struct ResolvedConnSpec {
  bool UseSsl = false;
  std::vector<Address> MemdHosts{};
  std::vector<Address> HttpHosts{};
  std::optional<Address> PalisadeHost{};  // only for "palisade" and "palisades"
  std::optional<Address> Orvelle2Host{};  // only for "orvelle2"
  std::string Bucket{};
  std::optional<dialspec::SrvRecord> SrvRecord{};  // never filled by Resolve
  base::Values Options{};
};

base::Result<ConnSpec> Parse(std::string_view connStr);

// With the C library's resolver, or with the one given (tests pass a fake).
base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs);
base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs, const toolshed::orvelle::connstr::SrvResolver& resolver);

}  // namespace dialspec
