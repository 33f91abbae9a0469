/*
 * Turns connection text into seed addresses in two steps that share no state. Parse cuts the text
 * with one pattern, walks the host part with a second and keeps ports as written, with -1 for
 * none. Resolve looks the scheme up in Classify, tries DNS SRV if srvRecord allows it, and
 * otherwise sorts each address into the key-value, HTTP or palisade result by its port. Errors end
 * either step at once, so a caller gets a whole result or none.
 */
#include "quillon/connstr/connstr.h"

#include <arpa/inet.h>

#include <re2/re2.h>

#include "base/strconv.h"

namespace quillon::connstr {
namespace {

// Group 2 scheme, 4 and 6 credentials (dropped), 7 hosts, 9 bucket, 11 options.
const RE2& ConnStrPattern() {
  static const RE2* re = new RE2(
      R"((([a-zA-Z0-9_+\-.]*):\/\/)?(([^\/?:]*)(:([^\/?:@]*))?@)?([^\/?]*)(\/([^\?]*))?(\?(.*))?)");
  return *re;
}

// Group 1 host (an IPv6 literal with its brackets), 5 port digits.
const RE2& HostPattern() {
  // The bracketed form is tried first, so the colons inside "[::1]:12000" are not taken for the
  // start of a port.
  static const RE2* re = new RE2(R"(((\[[^\]]+\]+)|([^;\,\:]+))(:([0-9]*))?(;\,)?)");
  return *re;
}

base::Error Plain(std::string_view text) { return base::Error::New(std::string(text)); }

// Decides which result field receives an address with a port of its own.
enum class Kind { http, memd, palisade };

struct SchemeInfo {
  Kind kind;
  // False only for text without a scheme, where a port such as 11210 doesn't tell which service is
  // meant.
  bool explicitScheme;
  bool ssl;
  int64_t defaultPort;
};

// Knows fewer schemes than Parse lets through: "palisades" passes there with a single host but
// gets no entry here, so Resolve answers "bad scheme".
std::optional<SchemeInfo> Classify(std::string_view scheme) {
  if (scheme.empty()) return SchemeInfo{Kind::http, false, false, DefaultHttpPort};
  if (scheme == "http") return SchemeInfo{Kind::http, true, false, DefaultHttpPort};
  if (scheme == "orvelle") return SchemeInfo{Kind::memd, true, false, DefaultMemdPort};
  if (scheme == "orvelles") return SchemeInfo{Kind::memd, true, true, DefaultSslMemdPort};
  if (scheme == "palisade") return SchemeInfo{Kind::palisade, true, true, DefaultHttpPort};
  return std::nullopt;
}

}  // namespace

bool hostIsIpAddress(std::string_view host) {
  // inet_pton doesn't accept brackets, so a leading one settles the matter without a look at what
  // follows.
  if (host.starts_with("[")) return true;
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::optional<SrvRecord> srvRecord(const ConnSpec& cs) {
  if (cs.Scheme != "orvelle" && cs.Scheme != "orvelles") return std::nullopt;
  // Port 0 counts as written and rules the lookup out, while "h:" has no digits, keeps -1 and
  // still qualifies.
  if (cs.Addresses.size() != 1 || cs.Addresses[0].Port != -1) return std::nullopt;
  if (hostIsIpAddress(cs.Addresses[0].Host)) return std::nullopt;
  return SrvRecord{"tcp", cs.Scheme, cs.Addresses[0].Host};
}

base::Result<ConnSpec> Parse(std::string_view connStr) {
  // The whole match plus the pattern's eleven groups.
  constexpr int kGroups = 12;
  re2::StringPiece m[kGroups];
  ConnSpec out;
  // Every part is optional, so the pattern always matches at the start.
  if (!ConnStrPattern().Match(re2::StringPiece(connStr.data(), connStr.size()), 0, connStr.size(), RE2::UNANCHORED, m,
                              kGroups))
    return out;

  const std::string_view scheme(m[2].data(), m[2].size());
  bool singleHost = false;
  if (scheme == "palisade" || scheme == "palisades") {
    singleHost = true;
  } else if (!scheme.empty() && scheme != "http" && scheme != "orvelle" && scheme != "orvelles") {
    return std::unexpected(Plain("bad scheme"));
  }
  out.Scheme = std::string(scheme);

  if (!m[7].empty()) {
    struct Found {
      std::string_view host, port;
    };
    // Hosts are collected before any port is read, so the single-host error wins over a bad port.
    // The views point into the caller's text and are copied only when the addresses are built.
    std::vector<Found> found;
    re2::StringPiece rest = m[7];
    re2::StringPiece h[6];
    std::size_t pos = 0;
    while (pos < rest.size() && HostPattern().Match(rest, pos, rest.size(), RE2::UNANCHORED, h, 6)) {
      found.push_back({std::string_view(h[1].data(), h[1].size()), std::string_view(h[5].data(), h[5].size())});
      // The search may skip separators before a match, so the position is taken from where the
      // match really ended. In "h1,h2;h3" it goes 2, 5, 8. A match has at least one host
      // character, so the loop always advances.
      pos = static_cast<std::size_t>(h[0].data() - rest.data()) + h[0].size();
    }
    if (singleHost && found.size() > 1)
      return std::unexpected(Plain("palisade scheme can only be used with a single host"));
    for (const Found& f : found) {
      Address a{std::string(f.host), -1};
      if (!f.port.empty()) {
        // Group 5 holds only digits, so overflow is the error to expect here. A value like 70000
        // passes and is refused in Resolve.
        base::Result<int64_t> port = base::ParseInt(f.port, 10, 64);
        if (!port) return std::unexpected(port.error());
        a.Port = *port;
      }
      out.Addresses.push_back(std::move(a));
    }
  }

  if (!m[9].empty()) {
    // Form decoding applies, so "my+bucket" and "my%20bucket" both give "my bucket".
    base::Result<std::string> bucket = base::QueryUnescape(std::string_view(m[9].data(), m[9].size()));
    if (!bucket) return std::unexpected(bucket.error());
    out.Bucket = std::move(*bucket);
  }

  // A "?" with nothing after it leaves Options unset, just as no "?" does.
  if (!m[11].empty()) {
    base::Result<base::Values> options = base::ParseQuery(std::string_view(m[11].data(), m[11].size()));
    if (!options) return std::unexpected(options.error());
    out.Options = std::move(*options);
  }
  return out;
}

base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs) {
  return Resolve(cs, toolshed::orvelle::connstr::SystemSrvResolver());
}

base::Result<ResolvedConnSpec> Resolve(const ConnSpec& cs, const toolshed::orvelle::connstr::SrvResolver& resolver) {
  const std::optional<SchemeInfo> info = Classify(cs.Scheme);
  if (!info) return std::unexpected(Plain("bad scheme"));

  ResolvedConnSpec out;
  out.UseSsl = info->ssl;
  out.Bucket = cs.Bucket;
  out.Options = cs.Options;

  if (std::optional<SrvRecord> srv = srvRecord(cs)) {
    // A failed or empty answer is no error: the written host is used instead.
    base::Result<std::vector<toolshed::orvelle::connstr::SrvRecord>> records =
        resolver.LookupSRV(srv->Scheme, srv->Proto, srv->Host);
    if (records && !records->empty()) {
      for (const toolshed::orvelle::connstr::SrvRecord& r : *records) {
        std::string target = r.target;
        // SRV targets usually end with the root dot, so "node2." becomes "node2".
        if (target.ends_with('.')) target.pop_back();
        out.MemdHosts.push_back({std::move(target), r.port});
      }
      out.SrvRecord = std::move(*srv);
      // Returns before the address loop, so seeds from SRV fill MemdHosts only and HttpHosts stays
      // empty.
      return out;
    }
  }

  const bool ssl = info->ssl;
  for (const Address& a : cs.Addresses) {
    if (!info->explicitScheme && a.Port > 0 && a.Port != DefaultHttpPort)
      return std::unexpected(Plain("ambiguous port without scheme"));
    // Has to precede the default-port test below, which would accept 8091 and quietly replace it
    // with the key-value port.
    if (info->kind == Kind::memd && a.Port == DefaultHttpPort)
      return std::unexpected(Plain("orvelle://host:8091 not supported for orvelle:// scheme. Use orvelle://host"));
    if (a.Port <= 0 || a.Port == info->defaultPort || a.Port == DefaultHttpPort) {
      if (info->kind == Kind::palisade) {
        out.PalisadeHost = Address{a.Host, DefaultHttpPort};
      } else {
        out.MemdHosts.push_back({a.Host, ssl ? DefaultSslMemdPort : DefaultMemdPort});
        out.HttpHosts.push_back({a.Host, ssl ? DefaultSslHttpPort : DefaultHttpPort});
      }
      continue;
    }
    // Never let a port wrap into another one on its way to a socket.
    if (a.Port > 65535) return std::unexpected(base::Errorf("port {} of host {} is out of range", a.Port, a.Host));
    switch (info->kind) {
      case Kind::memd: out.MemdHosts.push_back(a); break;
      case Kind::http: out.HttpHosts.push_back(a); break;
      case Kind::palisade: out.PalisadeHost = a; break;
    }
  }

  if (cs.Addresses.empty()) {
    if (info->kind == Kind::palisade) {
      out.PalisadeHost = Address{std::string(DefaultHost), DefaultHttpPort};
    } else {
      out.MemdHosts.push_back({std::string(DefaultHost), ssl ? DefaultSslMemdPort : DefaultMemdPort});
      out.HttpHosts.push_back({std::string(DefaultHost), ssl ? DefaultSslHttpPort : DefaultHttpPort});
    }
  }
  return out;
}

}  // namespace quillon::connstr
