// Random numbers from the operating system's cryptographically secure source (through OpenSSL),
// for jitter, random backoff and redaction salts.
//
// Every function draws fresh bytes, holds no state of its own and may be called from any thread.
// A failing source is reported as an error value; nothing falls back to a weaker generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <vector>

#include "base/error.h"

namespace toolshed::utils::crypto::random {

inline const base::Error ErrChoiceIsEmpty = base::Error::New("can't choose from an empty slice");

// A value drawn uniformly from [min, max], both ends included. min > max is an error.
base::Result<int64_t> Integer(int64_t min, int64_t max);

// One element of list, drawn uniformly. A one-element list is returned without drawing.
template <std::ranges::random_access_range R>
base::Result<std::ranges::range_value_t<R>> Choice(const R& list) {
  const auto size = static_cast<int64_t>(std::ranges::size(list));
  if (size == 0) return std::unexpected(ErrChoiceIsEmpty);
  if (size == 1) return *std::ranges::begin(list);
  base::Result<int64_t> index = Integer(0, size - 1);
  if (!index) return std::unexpected(index.error());
  return std::ranges::begin(list)[*index];
}

// n independent Choice draws, in draw order (repeats are possible). The first error ends the
// selection. A negative n is an error.
template <std::ranges::random_access_range R>
base::Result<std::vector<std::ranges::range_value_t<R>>> Selection(const R& list, int n) {
  if (n < 0) return std::unexpected(base::Errorf("negative selection size {}", n));
  std::vector<std::ranges::range_value_t<R>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto element = Choice(list);
    if (!element) return std::unexpected(element.error());
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace toolshed::utils::crypto::random
