/*
 * Compiles a pattern's expression on first use and matches text against it. Both match methods go
 * through Regexp(), which aborts the process on a bad expression, so callers have no compile error
 * to handle.
 */
#include "backup/internal/value/regex.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

namespace backup::value {

const re2::RE2& Pattern::Regexp() const {
  // Concurrent first callers wait here until the compile is done, so re_ is set by the time any of
  // them reads it below.
  std::call_once(once_, [this] {
    auto* re = new re2::RE2(re2::StringPiece(expr_.data(), expr_.size()), re2::RE2::Quiet);
    // The patterns are constants of this module; one that does not compile is a build fault.
    if (!re->ok()) {
      std::fprintf(stderr, "invalid pattern %.*s: %s\n", static_cast<int>(expr_.size()), expr_.data(),
                   re->error().c_str());
      std::abort();
    }
    re_ = re;
  });
  return *re_;
}

bool Pattern::MatchString(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), Regexp());
}

std::vector<std::string_view> Pattern::FindStringSubmatch(std::string_view text) const {
  const re2::RE2& re = Regexp();
  // Slot 0 takes the whole match, so a pattern with one group needs 1 + 1 = 2 slots.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(1 + re.NumberOfCapturingGroups()));
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size())))
    return {};
  std::vector<std::string_view> out;
  out.reserve(groups.size());
  for (const re2::StringPiece& g : groups) out.emplace_back(g.data(), g.size());
  return out;
}

}  // namespace backup::value
