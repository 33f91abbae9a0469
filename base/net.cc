/*
 * Splits an address by position and returns views into it, building a string only for an error.
 * The last colon is found first, then the host is taken with or without brackets, and stray
 * brackets are looked for last.
 */
#include "base/net.h"

#include <string>

#include <fmt/format.h>

namespace base {

Result<HostPort> SplitHostPort(std::string_view hostport) {
  static constexpr std::string_view kMissingPort = "missing port in address";
  static constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::New(fmt::format("address {}: {}", hostport, why)));
  };

  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j and no ']' before k is legal
  // An empty address has already failed for want of a colon, so front() has a character to read.
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // "[::1]:80:90" has ':' after the bracket and so too many colons; "[::1]80" has '8' there and
    // so no port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{host, hostport.substr(i + 1)};
}

}  // namespace base
