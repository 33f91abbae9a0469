// URLs and their escaping, as Go's net/url: what a REST client and a connection-string parser need.
//
// - QueryEscape/PathEscape and their inverses give Go's bytes exactly (upper-case hex; a space is
//   "+" in a query and "%20" in a path segment; PathEscape escapes "/" too).
// - Values is url.Values: each key maps to its values in the order added; Encode() sorts the keys
//   byte-wise and writes "k=v" pairs joined by "&".
// - ParseURL is url.Parse for absolute URLs ("http://user:pass@host:8091/path?q#frag", IPv6
//   literals in brackets, "scheme:opaque") and plain references ("/path?q"); it lower-cases the
//   scheme, unescapes user, password, host, path and fragment, and keeps the query raw. Errors read
//   as Go's: `parse "x": missing protocol scheme`, `invalid URL escape "%zz"`.
//   Left out of Go's URL: ResolveReference, JoinPath and host validation beyond Go's parser.
//
// Values and URL are plain values: no internal sharing; use one from one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// url.QueryEscape: for a query component; a space becomes "+".
std::string QueryEscape(std::string_view s);
// url.QueryUnescape: "+" becomes a space; a bad "%" escape fails.
Result<std::string> QueryUnescape(std::string_view s);
// url.PathEscape: for one path segment ("/" is escaped).
std::string PathEscape(std::string_view s);
// url.PathUnescape: "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);

// url.Values: query parameters or form fields.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value for key; "" when there is none.
  std::string Get(std::string_view key) const;
  // Replaces the values of key with value.
  void Set(std::string_view key, std::string value);
  // Appends value to those of key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // All values of key; nullptr when key is absent.
  const std::vector<std::string>* All(std::string_view key) const;

  // "a=1&a=2&b=x+y": keys sorted, each value escaped with QueryEscape; "" when empty.
  std::string Encode() const;

  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }
  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map map_;
};

// url.ParseQuery: "&"-separated "key=value" pairs, both unescaped. A pair holding ";" fails with
// "invalid semicolon separator in query"; an empty pair is skipped.
Result<Values> ParseQuery(std::string_view query);

// url.Userinfo: the "user:password@" part.
struct Userinfo {
  std::string username{};
  std::string password{};
  bool has_password = false;  // "user:@host" has an empty password, "user@host" none

  // "user:pass", escaped as Go writes userinfo.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// url.URL: scheme:[//[user@]host][/]path[?query][#fragment]. Path and fragment are unescaped;
// raw_path and raw_fragment keep the original form only where it differs from the default
// escaping of the unescaped text (so "/a%2Fb" keeps its "%2F").
struct URL {
  std::string scheme{};
  std::string opaque{};  // "mailto:x@y" has opaque "x@y"
  std::optional<Userinfo> user{};
  std::string host{};  // "host" or "host:port"; "[::1]:8091" keeps its brackets
  std::string path{};
  std::string raw_path{};
  bool omit_host = false;    // "file:///x" had an empty authority
  bool force_query = false;  // a trailing "?" with no query
  std::string raw_query{};     // without the "?"
  std::string fragment{};
  std::string raw_fragment{};

  // The host without port and brackets: "::1" for "[::1]:8091".
  std::string Hostname() const;
  // The port digits, "" when there is none.
  std::string Port() const;
  // url.URL.String: the URL reassembled with Go's escaping.
  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx": safe to log.
  std::string Redacted() const;
  // The path as it goes on the wire: raw_path when it is a valid form of path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path and query of an HTTP request line ("/" when the path is empty).
  std::string RequestURI() const;
  // raw_query parsed; malformed pairs are dropped, as Go's URL.Query.
  Values Query() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// url.Parse.
Result<URL> ParseURL(std::string_view text);

}  // namespace base
