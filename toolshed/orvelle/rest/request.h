// What a caller of the cluster REST client states in a request and what it gets back.
//
// Every REST call the system makes to the cluster is described with these types: the method and
// path, the service that must serve it (the client routes it to a node running that service unless
// a fixed host is given), the one status that counts as success, the timeout and the retry rules.
//
// Thread safety: plain values. The execution layer only reads a Request, except that streaming
// execution sets its timeout to -1.
#pragma once

#include <array>
#include <concepts>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"

namespace toolshed::orvelle::rest {

// The HTTP method ("GET", "POST", ...), sent unchanged.
using Method = std::string;

// The value of the request's "Content-Type" header.
using ContentType = std::string;

// Extra request headers: name to one value.
using Header = std::map<std::string, std::string>;

// The cluster service that must serve a request (case-sensitive). Only the nine values below
// exist; the routing layer maps each to a port of a node.
using Service = std::string;

inline const Service ServiceManagement = "Management";
inline const Service ServiceData = "Data";
inline const Service ServiceQuery = "Query";
inline const Service ServiceViews = "Views";
inline const Service ServiceBackup = "Backup";
inline const Service ServiceSearch = "Search";
inline const Service ServiceEventing = "Eventing";
inline const Service ServiceIndexing = "Indexing";
inline const Service ServiceAnalytics = "Analytics";

// The path of a request, which may hold "%s" placeholders ("/pools/default/buckets/%s").
class Endpoint {
 public:
  Endpoint() = default;
  // Literals convert implicitly, other text only explicitly.
  Endpoint(const char* path) : path_(path) {}
  explicit Endpoint(std::string path) : path_(std::move(path)) {}

  const std::string& String() const { return path_; }

  // Fills the "%s" placeholders in order with the arguments, each escaped as one URL path segment
  // (a "/" becomes "%2F", a space "%20"), so a name can never change the path's shape. "%%" is a
  // literal "%"; other "%" sequences are copied as they are. As Go's Sprintf, a placeholder
  // without an argument reads "%!s(MISSING)" and unused arguments are appended as
  // "%!(EXTRA string=a, string=b)", so a mismatch shows in logs instead of passing silently.
  template <class... Args>
    requires(std::convertible_to<const Args&, std::string_view> && ...)
  Endpoint Format(const Args&... args) const {
    const std::array<std::string_view, sizeof...(Args)> list{std::string_view(args)...};
    return FormatList(list);
  }
  Endpoint FormatList(std::span<const std::string_view> args) const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  std::string path_;
};

struct Request {
  // When non-empty, the base URL ("http://host:8091") of every attempt; service routing is skipped.
  std::string host{};
  Method method{};
  Header header{};  // empty: no extra headers
  ContentType content_type{};
  // Sent unchanged, again by every attempt.
  std::string body{};
  Endpoint endpoint{};
  base::Values query_parameters{};
  Service service{};
  // The one status code that counts as success.
  int expected_status_code = 0;
  // 0: the client's own timeout; -1ns: no timeout at all; positive: this request's timeout.
  base::Duration timeout{0};
  // The request may be retried whatever its method.
  bool idempotent = false;
  // Retried in addition to the built-in retryable statuses.
  std::vector<int> retry_on_status_codes{};
  // Never retried; wins over every other rule.
  std::vector<int> no_retry_on_status_codes{};

  // True when `idempotent` is set or the method is exactly GET, PUT, HEAD, TRACE, DELETE or
  // OPTIONS.
  bool IsIdempotent() const;
};

struct Response {
  int status_code = 0;
  // The whole body, read to its end.
  std::string body{};
};

// One element of a streamed response.
struct StreamingResponse {
  // One line of the streamed body, without the white space at its ends.
  std::string payload{};
  // Set only in the last element of a stream that failed.
  base::Error error{};
};

}  // namespace toolshed::orvelle::rest
