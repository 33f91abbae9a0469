/*
 * Splits an address at its last colon into two views, with separate rules for bracketed and bare
 * hosts, and then rejects brackets left in the wrong place.
 */
#include "quillon/hostport.h"

#include <fmt/format.h>

namespace quillon {

base::Result<HostPort> splitHostPort(std::string_view addr) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [addr](std::string_view why) {
    return std::unexpected(base::Error::New(fmt::format("address {}: {}", addr, why)));
  };

  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  std::size_t open_from = 0, close_from = 0;  // where a stray '[' or ']' would begin
  // A colon was found above, so addr is not empty and front() is valid.
  if (addr.front() == '[') {
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket: "[::1]:1:2" has too many colons, "[::1]x:1"
    // lacks a port.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = addr.substr(1, end - 1);
    // For "[::1]:11207" the searches start at 1 and 5, past the legitimate pair.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (addr.find('[', open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{host, addr.substr(colon + 1)};
}

}  // namespace quillon
