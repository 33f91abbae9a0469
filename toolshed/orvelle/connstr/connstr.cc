#include "toolshed/orvelle/connstr/connstr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <optional>

#include <re2/re2.h>

namespace toolshed::orvelle::connstr {

namespace {

// Leftmost-first matching with greedy parts, as the expressions assume. Latin-1 makes every byte
// one character: the delimiters are all ASCII, so groups split exactly where they would over UTF-8
// text, and bytes that are not UTF-8 cannot end a match early.
RE2::Options Latin1Options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& ConnectionStringRegex() {
  static const RE2 re(
      R"(((?P<scheme>.*):\/\/)?(([^\/?:]*)(:([^\/?:@]*))?@)?(?P<hosts>[^\/?]*)(\/([^\?]*))?(\?(?P<params>.*))?)",
      Latin1Options());
  return re;
}

const RE2& HostRegex() {
  static const RE2 re(R"((?P<host>(\[[^\]]+\]+)|([^;\,\:]+))(:(?P<port>[0-9]*))?(;\,)?)", Latin1Options());
  return re;
}

// A regular expression's groups after one match; unmatched groups have no data.
class Match {
 public:
  explicit Match(const RE2& re) : re_(re), groups_(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1) {}

  // The leftmost match at or after pos.
  bool Find(std::string_view text, std::size_t pos) {
    return re_.ok() && re_.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                                 groups_.data(), static_cast<int>(groups_.size()));
  }
  std::size_t End(std::string_view text) const {
    return static_cast<std::size_t>(groups_[0].data() - text.data()) + groups_[0].size();
  }
  std::optional<std::string_view> Group(const char* name) const {
    const auto& names = re_.NamedCapturingGroups();
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    const re2::StringPiece& g = groups_[static_cast<std::size_t>(it->second)];
    if (g.data() == nullptr) return std::nullopt;
    return std::string_view(g.data(), g.size());
  }

 private:
  const RE2& re_;
  std::vector<re2::StringPiece> groups_;
};

struct SchemeInfo {
  uint16_t default_port;
  bool tls;
};

std::optional<SchemeInfo> LookupScheme(std::string_view scheme) {
  if (scheme.empty() || scheme == "http" || scheme == "orvelle") return SchemeInfo{DefaultHTTPPort, false};
  if (scheme == "https" || scheme == "orvelles") return SchemeInfo{DefaultHTTPSPort, true};
  return std::nullopt;
}

// The "port" group: digits only; empty is no port.
base::Result<uint16_t> ParsePort(std::string_view digits) {
  uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::unexpected(ErrBadPort);
  }
  return static_cast<uint16_t>(port);
}

base::Result<std::vector<Address>> ParseHosts(std::string_view hosts) {
  std::vector<Address> out;
  Match m(HostRegex());
  std::size_t pos = 0;
  while (pos <= hosts.size() && m.Find(hosts, pos)) {
    const std::size_t end = m.End(hosts);
    // The host group is never empty, so every match moves on; the guard only rules out a loop.
    pos = end > pos ? end : pos + 1;
    base::Result<uint16_t> port = ParsePort(m.Group("port").value_or(""));
    if (!port) return std::unexpected(port.error());
    out.push_back(Address{std::string(m.Group("host").value_or("")), *port});
  }
  return out;
}

// A host with ":" counts as an IP address (IPv6, bracketed or not).
bool IsIPAddress(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

std::vector<Address> LookupSRVAddresses(const ConnectionString& cs, const SrvResolver& resolver) {
  if (cs.scheme != "orvelle" && cs.scheme != "orvelles") return {};
  if (cs.addresses.size() != 1 || cs.addresses[0].port != 0 || IsIPAddress(cs.addresses[0].host)) return {};
  base::Result<std::vector<SrvRecord>> records = resolver.LookupSRV(cs.scheme, "tcp", cs.addresses[0].host);
  // A failed lookup only means there is nothing to use: the address is taken as written.
  if (!records) return {};
  // The record's own port is not used: the management port follows the scheme.
  const uint16_t port = cs.scheme == "orvelles" ? DefaultHTTPSPort : DefaultHTTPPort;
  std::vector<Address> out;
  for (const SrvRecord& r : *records) {
    std::string_view target = r.target;
    if (target.ends_with('.')) target.remove_suffix(1);
    out.push_back(Address{std::string(target), port});
  }
  return out;
}

}  // namespace

base::Result<ConnectionString> Parse(std::string_view text) {
  Match m(ConnectionStringRegex());
  if (!m.Find(text, 0)) return std::unexpected(ErrInvalidConnectionString);

  ConnectionString cs;
  cs.scheme = std::string(m.Group("scheme").value_or(""));
  if (!LookupScheme(cs.scheme)) return std::unexpected(ErrBadScheme);

  base::Result<std::vector<Address>> addresses = ParseHosts(m.Group("hosts").value_or(""));
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return std::unexpected(ErrNoAddressesParsed);
  cs.addresses = std::move(*addresses);

  base::Result<base::Values> params = base::ParseQuery(m.Group("params").value_or(""));
  if (!params) return std::unexpected(params.error());
  cs.params = std::move(*params);
  return cs;
}

base::Result<ResolvedConnectionString> ConnectionString::Resolve(const SrvResolver& resolver) const {
  const std::optional<SchemeInfo> info = LookupScheme(scheme);
  if (!info) return std::unexpected(ErrBadScheme);

  ResolvedConnectionString out{.use_ssl = info->tls, .addresses = LookupSRVAddresses(*this, resolver), .params = params};
  if (!out.addresses.empty()) return out;

  const uint16_t port = info->tls ? DefaultHTTPSPort : DefaultHTTPPort;
  for (const Address& a : addresses) {
    const bool standard = a.port == 0 || a.port == info->default_port || a.port == DefaultHTTPPort;
    out.addresses.push_back(Address{a.host, standard ? port : a.port});
  }
  if (out.addresses.empty()) return std::unexpected(ErrNoAddressesResolved);
  return out;
}

}  // namespace toolshed::orvelle::connstr
