// The core client's connection strings: "scheme://host[:port][,host...][/bucket][?options]".
//
// Parse splits the text and checks the scheme and the host count; Resolve turns the result into
// seed addresses (key-value and cluster-manager HTTP), the TLS flag, the single cluster-manager
// address of the palisade scheme and, for one bare host name with a key-value scheme, the seeds of
// a DNS SRV lookup. These rules are the core client's own, not the tooling library's; only the
// SRV resolver is shared with it.
//
// Credentials written before "@" are read past and dropped: they never come from here. Every
// error is a plain error with a fixed text, or the integer, escape or query reader's error.
//
// Pure functions, safe from any thread; Resolve blocks for the SRV lookup, with no limit of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "toolshed/orvelle/connstr/connstr.h"

namespace quillon::connstr {

inline constexpr int64_t DefaultHttpPort = 8091;
inline constexpr int64_t DefaultSslHttpPort = 18091;
inline constexpr int64_t DefaultMemdPort = 11210;
inline constexpr int64_t DefaultSslMemdPort = 11207;
inline constexpr std::string_view DefaultHost = "127.0.0.1";

struct Address {
  std::string Host{};  // an IPv6 literal keeps its brackets
  int64_t Port = -1;   // -1: none written; after Resolve always within 1..65535

  friend bool operator==(const Address&, const Address&) = default;
};

struct ConnSpec {
  std::string Scheme{};  // empty without "://"
  std::vector<Address> Addresses{};
  std::string Bucket{};                   // decoded
  std::optional<base::Values> Options{};  // absent without "?"; every value of a name, in order
};

struct SrvRecord {
  std::string Proto{};   // always "tcp"
  std::string Scheme{};  // also the SRV service name
  std::string Host{};    // the name looked up

  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

struct ResolvedConnSpec {
  bool UseSsl = false;
  std::vector<Address> MemdHosts{};
  std::vector<Address> HttpHosts{};
  std::optional<Address> PalisadeHost{};  // only for the palisade scheme
  std::string Bucket{};
  std::optional<base::Values> Options{};
  std::optional<quillon::connstr::SrvRecord> SrvRecord{};  // only when MemdHosts came from DNS SRV
};

base::Result<ConnSpec> Parse(std::string_view connStr);

// With the C library's resolver, or the one given (tests pass a fake).
base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs);
base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs, const toolshed::orvelle::connstr::SrvResolver& resolver);

// {scheme, "tcp", host} when the parsed string qualifies for an SRV lookup: a key-value scheme, one
// address, no port written and a host that is no IP literal.
std::optional<SrvRecord> srvRecord(const ConnSpec& cs);
// True for a host that begins with "[" or is an IPv4 or IPv6 literal.
bool hostIsIpAddress(std::string_view host);

}  // namespace quillon::connstr
