#include "dialspec/dialspec.h"

#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strconv.h"
#include "quillon/connstr/connstr.h"

namespace dialspec {
namespace {

// Unanchored, leftmost-first search with greedy parts, as the patterns assume. Latin-1 makes every
// byte one character: the delimiters are all ASCII, so groups split where they would over UTF-8
// text, and bytes that are not UTF-8 still match "." and the negated classes.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// Group 2 scheme (up to the last "://"), 4 and 6 user and password (dropped), 7 hosts, 9 bucket,
// 11 options.
constexpr int kSpecGroups = 12;
const RE2& SpecPattern() {
  static const RE2* re =
      new RE2(R"(((.*):\/\/)?(([^\/?:]*)(:([^\/?:@]*))?@)?([^\/?]*)(\/([^\?]*))?(\?(.*))?)", PatternOptions());
  return *re;
}

// Group 1 host (a bracketed IPv6 literal, or a run without ";", "," and ":"), 5 port digits.
constexpr int kHostGroups = 6;
const RE2& HostPattern() {
  static const RE2* re = new RE2(R"(((\[[^\]]+\]+)|([^;\,\:]+))(:([0-9]*))?(;\,)?)", PatternOptions());
  return *re;
}

std::string_view View(const re2::StringPiece& piece) { return std::string_view(piece.data(), piece.size()); }

// Every match of the host pattern, left to right; what no match covers (the separators) is skipped.
base::Result<std::vector<Address>> ParseHosts(std::string_view hosts) {
  std::vector<Address> out;
  const re2::StringPiece text(hosts.data(), hosts.size());
  std::array<re2::StringPiece, kHostGroups> g;
  std::size_t pos = 0;
  while (pos < hosts.size() && HostPattern().Match(text, pos, hosts.size(), RE2::UNANCHORED, g.data(), kHostGroups)) {
    // The host group is never empty, so every match moves on.
    pos = static_cast<std::size_t>(g[0].data() - hosts.data()) + g[0].size();
    Address a{std::string(View(g[1])), -1};
    if (!g[5].empty()) {
      base::Result<int64_t> port = base::ParseInt(View(g[5]), 10, 64);
      if (!port) return std::unexpected(port.error());
      a.Port = *port;
    }
    out.push_back(std::move(a));
  }
  return out;
}

bool QualifiesForSrv(const ConnSpec& cs) {
  if (cs.Scheme != "orvelle" && cs.Scheme != "orvelles") return false;
  if (cs.Addresses.size() != 1 || cs.Addresses[0].Port != -1) return false;
  return !quillon::connstr::hostIsIpAddress(cs.Addresses[0].Host);
}

enum class Kind { http, memd };

struct Scheme {
  Kind kind;
  bool explicitScheme;
  bool ssl;
  int64_t defaultPort;
};

std::optional<Scheme> Classify(std::string_view scheme) {
  if (scheme.empty()) return Scheme{Kind::http, false, false, DefaultHttpPort};
  if (scheme == "http") return Scheme{Kind::http, true, false, DefaultHttpPort};
  if (scheme == "orvelle") return Scheme{Kind::memd, true, false, DefaultMemdPort};
  if (scheme == "orvelles") return Scheme{Kind::memd, true, true, DefaultSslMemdPort};
  return std::nullopt;
}

void AddDefaultPair(ResolvedConnSpec& out, const std::string& host, bool ssl) {
  out.MemdHosts.push_back({host, ssl ? DefaultSslMemdPort : DefaultMemdPort});
  out.HttpHosts.push_back({host, ssl ? DefaultSslHttpPort : DefaultHttpPort});
}

// A single-host scheme: TLS, the one host (127.0.0.1 without one) with its port defaulted when it
// has none, no seeds and no SRV lookup.
ResolvedConnSpec SingleHost(const ConnSpec& cs, int64_t defaultPort,
                            std::optional<Address> ResolvedConnSpec::*host) {
  Address a = cs.Addresses.empty() ? Address{"127.0.0.1", defaultPort} : cs.Addresses[0];
  if (a.Port <= 0) a.Port = defaultPort;
  ResolvedConnSpec out;
  out.UseSsl = true;
  out.*host = std::move(a);
  out.Bucket = cs.Bucket;
  out.Options = cs.Options;
  return out;
}

base::Result<ResolvedConnSpec> ResolveOrvelle2(const ConnSpec& cs) {
  if (!cs.Bucket.empty()) return std::unexpected(ErrOrvelle2Bucket);
  if (cs.Addresses.size() > 1) return std::unexpected(ErrOrvelle2Hosts);
  return SingleHost(cs, DefaultOrvelle2Port, &ResolvedConnSpec::Orvelle2Host);
}

base::Result<ResolvedConnSpec> ResolvePalisade(const ConnSpec& cs) {
  if (cs.Addresses.size() > 1) return std::unexpected(ErrPalisadeHosts);
  return SingleHost(cs, DefaultHttpPort, &ResolvedConnSpec::PalisadeHost);
}

}  // namespace

base::Result<ConnSpec> Parse(std::string_view connStr) {
  std::array<re2::StringPiece, kSpecGroups> m;
  ConnSpec out;
  // Every part is optional, so the pattern always matches at the start.
  if (!SpecPattern().Match(re2::StringPiece(connStr.data(), connStr.size()), 0, connStr.size(), RE2::UNANCHORED,
                           m.data(), kSpecGroups))
    return out;
  out.Scheme = std::string(View(m[2]));

  if (!m[7].empty()) {
    base::Result<std::vector<Address>> addresses = ParseHosts(View(m[7]));
    if (!addresses) return std::unexpected(addresses.error());
    out.Addresses = std::move(*addresses);
  }
  if (!m[9].empty()) {
    base::Result<std::string> bucket = base::QueryUnescape(View(m[9]));
    if (!bucket) return std::unexpected(bucket.error());
    out.Bucket = std::move(*bucket);
  }
  if (!m[11].empty()) {
    base::Result<base::Values> options = base::ParseQuery(View(m[11]));
    if (!options) return std::unexpected(options.error());
    out.Options = std::move(*options);
  }
  return out;
}

std::string ConnSpec::String() const {
  std::string out;
  if (!Scheme.empty()) out += fmt::format("{}://", Scheme);
  for (std::size_t i = 0; i < Addresses.size(); ++i) {
    if (i > 0) out += ',';
    const Address& a = Addresses[i];
    out += a.Port < 0 ? a.Host : fmt::format("{}:{}", a.Host, a.Port);
  }
  if (!Bucket.empty()) out += "/" + Bucket;
  if (!Options.empty()) out += "?" + Options.Encode();
  return out;
}

std::vector<std::string> ConnSpec::GetOption(std::string_view name) const {
  const std::vector<std::string>* values = Options.All(name);
  return values != nullptr ? *values : std::vector<std::string>{};
}

std::string ConnSpec::GetOptionString(std::string_view name) const { return Options.Get(name); }

std::string ConnSpec::SrvRecordName() const {
  if (!QualifiesForSrv(*this)) return "";
  return fmt::format("_{}._{}.{}", Scheme, "tcp", Addresses[0].Host);
}

base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs) {
  return Resolve(cs, toolshed::orvelle::connstr::SystemSrvResolver());
}

base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs, const toolshed::orvelle::connstr::SrvResolver& resolver) {
  if (cs.Scheme == "orvelle2") return ResolveOrvelle2(cs);
  if (cs.Scheme == "palisade" || cs.Scheme == "palisades") return ResolvePalisade(cs);
  const std::optional<Scheme> scheme = Classify(cs.Scheme);
  if (!scheme) return std::unexpected(ErrBadScheme);

  ResolvedConnSpec out;
  out.UseSsl = scheme->ssl;
  out.Bucket = cs.Bucket;
  out.Options = cs.Options;

  if (QualifiesForSrv(cs)) {
    // A failed lookup only means there is nothing to use: the address is taken as written.
    base::Result<std::vector<toolshed::orvelle::connstr::SrvRecord>> records =
        resolver.LookupSRV(cs.Scheme, "tcp", cs.Addresses[0].Host);
    if (records && !records->empty()) {
      for (const toolshed::orvelle::connstr::SrvRecord& r : *records) {
        std::string_view target = r.target;
        if (target.ends_with('.')) target.remove_suffix(1);
        out.MemdHosts.push_back({std::string(target), r.port});
      }
      return out;
    }
  }

  for (const Address& a : cs.Addresses) {
    if (scheme->kind == Kind::memd && a.Port == DefaultHttpPort) return std::unexpected(ErrMemdOnHttpPort);
    if (!scheme->explicitScheme && a.Port > 0 && a.Port != DefaultHttpPort) return std::unexpected(ErrAmbiguousPort);
    if (a.Port <= 0 || a.Port == scheme->defaultPort || a.Port == DefaultHttpPort) {
      AddDefaultPair(out, a.Host, scheme->ssl);
    } else if (scheme->kind == Kind::memd) {
      out.MemdHosts.push_back(a);
    } else {
      out.HttpHosts.push_back(a);
    }
  }
  if (cs.Addresses.empty()) AddDefaultPair(out, "127.0.0.1", scheme->ssl);
  return out;
}

}  // namespace dialspec
