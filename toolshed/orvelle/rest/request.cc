/*
 * Fills path placeholders in one pass over the template, so escaped arguments are never scanned
 * for placeholders themselves, and decides by flag or method whether a request is idempotent.
 */
#include "toolshed/orvelle/rest/request.h"

#include <string>

namespace toolshed::orvelle::rest {

Endpoint Endpoint::FormatList(std::span<const std::string_view> args) const {
  std::string out;
  out.reserve(path_.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    const char c = path_[i];
    // A "%" at the very end is copied, which also keeps path_[i + 1] in range.
    if (c != '%' || i + 1 == path_.size()) {
      out += c;
      continue;
    }
    const char verb = path_[i + 1];
    if (verb == 's') {
      out += next < args.size() ? base::PathEscape(args[next++]) : std::string("%!s(MISSING)");
      ++i;
    } else if (verb == '%') {
      out += '%';
      ++i;
    } else {
      // Only the "%" is copied; the next round handles the character after it, so "%20" stays
      // "%20".
      out += c;
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += "string=";
      out += base::PathEscape(args[k]);
    }
    out += ')';
  }
  return Endpoint(std::move(out));
}

bool Request::IsIdempotent() const {
  if (idempotent) return true;
  static constexpr std::string_view kIdempotent[] = {"GET", "PUT", "HEAD", "TRACE", "DELETE", "OPTIONS"};
  for (std::string_view m : kIdempotent)
    if (method == m) return true;
  return false;
}

}  // namespace toolshed::orvelle::rest
