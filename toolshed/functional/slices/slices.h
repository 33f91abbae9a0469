// List helpers that keep the order of their input: Filter by predicates, Difference of two lists.
//
// Pure functions over values; safe from any thread as long as the inputs are not being changed.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace toolshed::functional::slices {

// The elements for which every predicate holds, in input order; predicates are tried left to right
// and the first false one decides. With no predicates the input comes back unchanged.
template <class T, class... Preds>
  requires(std::predicate<Preds&, const T&> && ...)
std::vector<T> Filter(std::vector<T> list, Preds&&... preds) {
  if constexpr (sizeof...(Preds) == 0) {
    return list;
  } else {
    std::vector<T> out;
    for (T& v : list)
      if ((preds(std::as_const(v)) && ...)) out.push_back(std::move(v));
    return out;
  }
}

namespace detail {
template <class T>
concept Hashable = requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<std::size_t>;
};
}  // namespace detail

// The elements of a that are not in b, in the order of a, duplicates of a kept. Elements compare
// with ==; hashable ones are looked up through a set built from b.
template <class T>
  requires std::equality_comparable<T>
std::vector<T> Difference(const std::vector<T>& a, const std::vector<T>& b) {
  if constexpr (detail::Hashable<T>) {
    const std::unordered_set<T> in_b(b.begin(), b.end());
    return Filter(a, [&](const T& v) { return !in_b.contains(v); });
  } else {
    return Filter(a, [&](const T& v) {
      for (const T& x : b)
        if (x == v) return false;
      return true;
    });
  }
}

}  // namespace toolshed::functional::slices
