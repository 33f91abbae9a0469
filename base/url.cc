/*
 * Splits URL text into its parts, writes the parts back as text, and reads and writes query
 * strings, following Go's net/url rules. Both directions rest on ShouldEscape, which decides by
 * Mode whether a byte may stand literally; Escape and Unescape apply it. ParseURL cuts off the
 * fragment first, then ParseWithoutFragment takes the scheme, the query, the authority and last
 * the path. Path and fragment are stored decoded, with the raw spelling beside them when
 * re-escaping would not reproduce it, and String goes back through PreferRaw to use that spelling.
 * Failures travel as Error values, which ParseURL wraps with the text it was parsing.
 */
#include "base/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace base {

namespace {

// Go's encoding modes: which reserved characters a part of the URL leaves unescaped.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// Upper case, so an input escape in lower case such as "%c3" does not match what Escape writes,
// and SetUnescaped then keeps the raw spelling.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with IsHex: any character outside the first two ranges is
// computed as if it were 'A' to 'F'.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// url.shouldEscape.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // These stay literal in a host, among them the ':' and brackets of "[::1]:80". Others such as
  // '/' or '@' match no mode in the inner switch further down and end at the final true.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // A '?' would start the query, while '/' keeps its role between segments. A single
        // segment, next, must escape '/' as well.
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // '@' ends the userinfo and ':' splits name from password, so the password "a:b" has to be
        // written "a%3Ab".
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  // Bytes from 0x80 up end here in every mode, so non-ASCII text is escaped byte by byte.
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned because the byte is used to index kUpperHex: a plain char may be negative from 0x80
    // up, and c >> 4 would then point before the table.
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      // The high four bits give the first digit and the low four the second: '/' is 0x2F and
      // becomes "%2F".
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// url.unescape: checks every escape first, then decodes.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that the digits are not read past the end. For "ab%4", i +
      // 2 is 4, equal to the size, and the error quotes just "%4" because substr clips.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return std::unexpected(EscapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      // A host may %-encode only non-ASCII bytes, except "%25" that starts an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return std::unexpected(EscapeError(esc));
      if (mode == Mode::kZone) {
        unsigned char v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        // A zone may escape '%' itself, a space, or a byte that a host could hold literally: "%41"
        // passes, "%2F" is refused.
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return std::unexpected(EscapeError(esc));
      }
      i += 3;
      continue;
    }
    // Literal bytes from 0x80 up pass, so a host may hold non-ASCII text unescaped. An ASCII
    // character that Escape would encode, such as a space, is refused.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode))
      return std::unexpected(Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    ++i;
  }
  std::string out;
  // Decoding never lengthens the text, so this room is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Together with the loop's own ++i this steps over all three characters. The digits need no
      // check here, since the first loop has returned on any bad escape.
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Adds the pairs Go keeps. The error is the first bad escape, unless a pair with ";" comes later:
// Go lets that error replace any earlier one.
Error ParseQueryInto(std::string_view query, Values& values) {
  Error err;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would give back the whole
    // query and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The whole pair is dropped: "a=1;b=2&c=3" adds just c=3 and still reports the error.
    if (pair.find(';') != std::string_view::npos) {
      err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // The first '=' divides, so "a=b=c" is key "a" with value "b=c". Without one, "a" is a key
    // with an empty value.
    std::size_t eq = pair.find('=');
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> key = Unescape(pair.substr(0, eq), Mode::kQueryComponent);
    // After a bad key the value is not decoded; an empty success stands in, and the error reported
    // is the key's.
    Result<std::string> value = key ? Unescape(raw_value, Mode::kQueryComponent) : Result<std::string>();
    if (!key || !value) {
      if (!err) err = key ? value.error() : key.error();
      continue;
    }
    values.Add(*key, std::move(*value));
  }
  return err;
}

// Accepts nothing at all, or ':' followed by digits, possibly none. The digits are not read as a
// number, so no range applies.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at the text before decoding, hence '%' is accepted and its digits are left to Unescape.
// '@' can occur because ParseAuthority splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The result keeps brackets and port, as in "[::1]:80"; SplitURLHostPort separates them later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error::New("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port))
      return std::unexpected(Error::New(fmt::format("invalid port {} after host", Quote(colon_port))));
    // "%25" introduces an IPv6 zone, which may escape more than the rest of a host.
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // For "[fe80::1%25en0]:80" the pieces are "[fe80::1", "%25en0" and "]:80", and the result is
      // "[fe80::1%en0]:80". Just the middle one gets the zone's rules.
      Result<std::string> before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before;
      Result<std::string> zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text) return zone_text;
      Result<std::string> after = Unescape(host.substr(close), Mode::kHost);
      if (!after) return after;
      return *before + *zone_text + *after;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port))
      return std::unexpected(Error::New(fmt::format("invalid port {} after host", Quote(colon_port))));
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& url) {
  std::size_t at = authority.rfind('@');
  Result<std::string> host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Error::New("net/url: invalid userinfo");
  Userinfo user;
  // The first ':' divides, so "u:p:q" has the password "p:q".
  std::size_t colon = info.find(':');
  Result<std::string> name = Unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    Result<std::string> password = Unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    user.password = std::move(*password);
    // Tells "u:@h", with an empty password, from "u@h", so that Userinfo::String can write the ':'
    // back.
    user.has_password = true;
  }
  url.user = std::move(user);
  return {};
}

// Sets an unescaped part and keeps its raw form only where the default escaping would differ.
Error SetUnescaped(std::string_view raw, Mode mode, std::string& text, std::string& raw_out) {
  Result<std::string> unescaped = Unescape(raw, mode);
  if (!unescaped) return unescaped.error();
  text = std::move(*unescaped);
  // "/a%20b" decodes to "/a b" and escapes back to itself, so no raw form is kept. "/a%2Fb"
  // decodes to "/a/b", which escapes to "/a/b"; without the raw form the escaped slash would be
  // lost.
  raw_out = Escape(text, mode) == raw ? std::string() : std::string(raw);
  return {};
}

// url.getScheme: the scheme and the rest; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with one of these, so the whole text becomes the rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error::New("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character before a colon means there is no scheme: in "/a:b" the scan stops at the
    // slash.
    break;
  }
  return std::pair{std::string_view(), raw};
}

Error ParseWithoutFragment(std::string_view raw, URL& url) {
  // Tests the raw text, so an escaped control character such as "%0A" is not caught here.
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return Error::New("net/url: invalid control character in URL");
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  auto split = SplitScheme(raw);
  if (!split) return split.error();
  auto [scheme, rest] = *split;
  url.scheme.assign(scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);  // a rootless path: "mailto:x@y"
      return {};
    }
    // "cache_object:foo/bar" is a bad scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (Error err = ParseAuthority(authority.substr(0, slash), url)) return err;
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  return SetUnescaped(rest, Mode::kPath, url.path, url.raw_path);
}

Error ParseError(std::string_view text, const Error& cause) {
  return Error::Wrapping(fmt::format("parse {}: {}", Quote(text), cause.Message()), {cause});
}

// url.validEncoded: whether s may stand in a URL as it is.
bool ValidEncoded(std::string_view s, Mode mode) {
  // More lenient than ShouldEscape: the characters listed pass even where Escape would encode
  // them, so a path "/a!" is not rewritten as "/a%21". '%' passes without a look at its digits,
  // which PreferRaw leaves to Unescape.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// The raw form when it still denotes the same text, else the default escaping.
std::string PreferRaw(const std::string& raw, const std::string& text, Mode mode) {
  // The raw form counts only while it decodes to the text. If path is changed to "/c" while
  // raw_path is still "/a%2Fb", the two disagree and "/c" is escaped afresh.
  if (!raw.empty() && ValidEncoded(raw, mode)) {
    Result<std::string> p = Unescape(raw, mode);
    if (p && *p == text) return raw;
  }
  return Escape(text, mode);
}

// url.splitHostPort.
std::pair<std::string_view, std::string_view> SplitURLHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  // The port must go before the brackets: "[::1]:80" ends with ']' only once ":80" is off, giving
  // "::1" and "80". In "[::1]" the last colon is followed by "1]", which is no port, so nothing is
  // cut.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
// Escapes '/' too, so the result stays one segment when joined into a path.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

// An absent key and an empty first value both give an empty string; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  const std::vector<std::string>* vs = All(key);
  return vs && !vs->empty() ? vs->front() : std::string();
}

void Values::Set(std::string_view key, std::string value) {
  std::vector<std::string> vs;
  vs.push_back(std::move(value));
  map_.insert_or_assign(std::string(key), std::move(vs));
}

void Values::Add(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second.push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

// Null when the key is absent. The pointer reaches into the map, so it must not be used after Del
// of that key or after this object is gone.
const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {  // std::map orders keys byte-wise, as Go sorts them
    // The key is repeated for each of its values, in the order they were added: a = {"1", "x y"}
    // and b = {"2"} give "a=1&a=x+y&b=2". A key without values writes nothing.
    std::string escaped_key = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  // One bad pair fails the whole call and the good pairs are discarded, unlike in URL::Query.
  if (Error err = ParseQueryInto(query, values)) return std::unexpected(std::move(err));
  return values;
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (has_password) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

Result<URL> ParseURL(std::string_view text) {
  // The fragment goes first, because a '?' or ':' after the '#' belongs to it and must not be
  // taken for a query or scheme.
  std::size_t hash = text.find('#');
  std::string_view without_fragment = text.substr(0, hash);
  URL url;
  if (Error err = ParseWithoutFragment(without_fragment, url)) return std::unexpected(ParseError(without_fragment, err));
  // A '#' with nothing after it counts as no fragment, so String does not write it back.
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  if (Error err = SetUnescaped(text.substr(hash + 1), Mode::kFragment, url.fragment, url.raw_fragment))
    return std::unexpected(ParseError(text, err));
  return url;
}

std::string URL::Hostname() const { return std::string(SplitURLHostPort(host).first); }

std::string URL::Port() const { return std::string(SplitURLHostPort(host).second); }

std::string URL::EscapedPath() const {
  // Escape would turn '*' into "%2A" in a path, and ParseWithoutFragment stores no raw form for a
  // lone "*".
  if (raw_path.empty() && path == "*") return "*";
  return PreferRaw(raw_path, path, Mode::kPath);
}

std::string URL::EscapedFragment() const { return PreferRaw(raw_fragment, fragment, Mode::kFragment); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  // A non-empty opaque replaces user, host and path in the output.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      // With a scheme alone there is nothing to introduce, so "http:" is written back as "http:".
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += user->String();
        out += '@';
      }
      // Turns the '%' before an IPv6 zone back into "%25", while brackets and the port's colon
      // stay literal.
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // Keeps a relative path from running into the host: "h" and "a" give "h/a".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme: "./this:that".
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->has_password) return String();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

Values URL::Query() const {
  Values values;
  // Go's URL.Query drops what it cannot parse, keeping the pairs it could.
  (void)ParseQueryInto(raw_query, values);
  return values;
}

}  // namespace base
