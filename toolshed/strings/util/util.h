// Small text helpers shared by the tooling library.
//
// Pure functions; safe from any thread.
#pragma once

#include <ranges>
#include <string_view>

namespace toolshed::strings::util {

// Whether s contains at least one of substrs. An empty substring always matches; an empty list
// never does.
template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
bool Contains(std::string_view s, const R& substrs) {
  for (const auto& sub : substrs)
    if (s.find(std::string_view(sub)) != std::string_view::npos) return true;
  return false;
}

}  // namespace toolshed::strings::util
