// Checks of the system's internal invariants: a state machine in the state a step needs, a map
// that must or must not hold a key, a list that must not be empty, a number below a bound. A
// failed check is a programming error, never an answer to bad input, and nothing catches it: the
// process stops at once.
//
// A failure writes the check's text ("Equal assertion failed: 1 != 2", values as base::V prints
// them), followed by "\nMessage: " and the caller's message when one was given, as an error line
// of the console logger (so it reaches the command's log file once the log is set up) and as a
// crash report on standard error with the call site and the call stack; then the process aborts.
//
// The message list after the values:
// - none: no message part;
// - one value: that value as base::V prints it (a text as it is, never read as a format);
// - two or more: a fmt format, checked at compile time, and its arguments.
// The message is built only when the check fails.
//
// Equal and NotEqual compare deeply: texts and numbers by value, lists element by element, maps
// entry by entry, records with a field list (base/fields.h) field by field, and pointers by
// identity or else by the deep equality of what they point to (two null pointers are equal);
// other types by their operator==.
//
// Thread safety: the checks keep no state and may run on any thread; a failure on any thread ends
// the whole process.
#pragma once

#include <cstddef>
#include <ranges>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/gofmt.h"
#include "plumelog/plumelog.h"

namespace backup::assert {

using Here = std::source_location;
// The format of a message list of two or more values; it also captures the call site.
template <class... Args>
using Format = plumelog::FormatString<std::type_identity_t<Args>...>;

namespace detail {

// Reports the failure and aborts. `message` is the caller's message, when one was given.
[[noreturn]] void Fail(const Here& loc, std::string_view check, const std::string* message);

template <class... Args>
[[noreturn]] void FailFormatted(const Here& loc, std::string_view check, fmt::format_string<Args...> f,
                                Args&&... args) {
  const std::string message = fmt::format(f, std::forward<Args>(args)...);
  Fail(loc, check, &message);
}

template <class M>
[[noreturn]] void FailWith(const Here& loc, std::string_view check, const M& message) {
  const std::string text = base::V(message);
  Fail(loc, check, &text);
}

template <class A, class B>
std::string Values(fmt::format_string<std::string, std::string> f, const A& a, const B& b) {
  return fmt::format(f, base::V(a), base::V(b));
}

// The value text (base/gofmt.h) sorts types into the same kinds.
using base::gofmt_detail::IsOptional;
using base::gofmt_detail::IsVariant;
using base::gofmt_detail::MapLike;
using base::gofmt_detail::SmartPointer;
using base::gofmt_detail::TupleLike;

template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>) {
    return std::string_view(a) == std::string_view(b);
  } else if constexpr (std::is_pointer_v<T> || SmartPointer<T>) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return DeepEqual(*a, *b);
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || DeepEqual(*a, *b);
  } else if constexpr (IsVariant<T>::value) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) { return DeepEqual(x, std::get<std::remove_cvref_t<decltype(x)>>(b)); }, a);
  } else if constexpr (base::Record<T>) {
    return std::apply([&](const auto&... f) { return (DeepEqual(a.*(f.member), b.*(f.member)) && ...); },
                      T::kFields);
  } else if constexpr (MapLike<T>) {
    if (std::ranges::size(a) != std::ranges::size(b)) return false;
    for (const auto& [key, value] : a) {
      auto it = b.find(key);
      if (it == b.end() || !DeepEqual(value, it->second)) return false;
    }
    return true;
  } else if constexpr (std::ranges::input_range<const T>) {
    auto ia = std::ranges::begin(a);
    auto ib = std::ranges::begin(b);
    for (; ia != std::ranges::end(a) && ib != std::ranges::end(b); ++ia, ++ib)
      if (!DeepEqual(*ia, *ib)) return false;
    return ia == std::ranges::end(a) && ib == std::ranges::end(b);
  } else if constexpr (TupleLike<T>) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (DeepEqual(std::get<I>(a), std::get<I>(b)) && ...);
    }(std::make_index_sequence<std::tuple_size_v<T>>());
  } else {
    return a == b;
  }
}

template <class M>
bool HasKey(const M& m, const typename M::key_type& key) {
  return m.find(key) != m.end();
}

}  // namespace detail

namespace detail {

// The three forms of a check: without a message, with one message value, and with a format and
// its arguments.

// True and False: the condition must equal `Want`.
template <bool Want>
struct ConditionCheck {
  static constexpr std::string_view kText = Want ? "True assertion failed" : "False assertion failed";

  void operator()(bool cond, Here loc = Here::current()) const {
    if (cond != Want) Fail(loc, kText, nullptr);
  }
  template <class M>
  void operator()(bool cond, const M& message, Here loc = Here::current()) const {
    if (cond != Want) FailWith(loc, kText, message);
  }
  template <class A, class... Args>
  void operator()(bool cond, Format<A, Args...> f, A&& x, Args&&... args) const {
    if (cond != Want) FailFormatted(f.loc, kText, f.str, std::forward<A>(x), std::forward<Args>(args)...);
  }
};

// Checks of two values, the second converted to the first's type (Equal(n, 0) with n a uint64_t
// compares two uint64_t). `Check::Passes` decides, `Check::Text` words the failure.
template <class Check>
struct ValueCheck {
  template <class T>
  void operator()(const T& a, const std::type_identity_t<T>& b, Here loc = Here::current()) const {
    if (!Check::Passes(a, b)) Fail(loc, Check::Text(a, b), nullptr);
  }
  template <class T, class M>
  void operator()(const T& a, const std::type_identity_t<T>& b, const M& message, Here loc = Here::current()) const {
    if (!Check::Passes(a, b)) FailWith(loc, Check::Text(a, b), message);
  }
  template <class T, class A, class... Args>
  void operator()(const T& a, const std::type_identity_t<T>& b, Format<A, Args...> f, A&& x, Args&&... args) const {
    if (!Check::Passes(a, b))
      FailFormatted(f.loc, Check::Text(a, b), f.str, std::forward<A>(x), std::forward<Args>(args)...);
  }
};

// Checks of a map and a key of its key type.
template <class Check>
struct KeyCheck {
  template <class M>
  void operator()(const M& m, const typename M::key_type& key, Here loc = Here::current()) const {
    if (!Check::Passes(m, key)) Fail(loc, Check::Text(m, key), nullptr);
  }
  template <class M, class Msg>
  void operator()(const M& m, const typename M::key_type& key, const Msg& message, Here loc = Here::current()) const {
    if (!Check::Passes(m, key)) FailWith(loc, Check::Text(m, key), message);
  }
  template <class M, class A, class... Args>
  void operator()(const M& m, const typename M::key_type& key, Format<A, Args...> f, A&& x, Args&&... args) const {
    if (!Check::Passes(m, key))
      FailFormatted(f.loc, Check::Text(m, key), f.str, std::forward<A>(x), std::forward<Args>(args)...);
  }
};

struct EqualCheck {
  template <class T>
  static bool Passes(const T& a, const T& b) { return DeepEqual(a, b); }
  template <class T>
  static std::string Text(const T& a, const T& b) { return Values("Equal assertion failed: {} != {}", a, b); }
};
struct NotEqualCheck {
  template <class T>
  static bool Passes(const T& a, const T& b) { return !DeepEqual(a, b); }
  template <class T>
  static std::string Text(const T& a, const T& b) { return Values("NotEqual assertion failed: {} == {}", a, b); }
};
struct GreaterThanCheck {
  template <class T>
  static bool Passes(const T& a, const T& b) { return b < a; }
  template <class T>
  static std::string Text(const T& a, const T& b) { return Values("GreaterThan assertion failed: {} <= {}", a, b); }
};
struct LessThanCheck {
  template <class T>
  static bool Passes(const T& a, const T& b) { return a < b; }
  template <class T>
  static std::string Text(const T& a, const T& b) { return Values("LessThan assertion failed: {} >= {}", a, b); }
};
struct MapContainsCheck {
  template <class M, class K>
  static bool Passes(const M& m, const K& key) { return HasKey(m, key); }
  template <class M, class K>
  static std::string Text(const M& m, const K& key) {
    return Values("MapContains assertion failed: {} does not contain key {}", m, key);
  }
};
struct MapNotContainsCheck {
  template <class M, class K>
  static bool Passes(const M& m, const K& key) { return !HasKey(m, key); }
  template <class M, class K>
  static std::string Text(const M& m, const K& key) {
    return Values("MapNotContains assertion failed: {} does contain key {}", m, key);
  }
};

}  // namespace detail

// The checks, used as functions: assert::Equal(state, "waiting"), assert::True(ok, "no parts for
// table {}", id), assert::GreaterThan(interval, base::Duration::zero(), "interval must be > 0").
inline constexpr detail::ConditionCheck<true> True{};
inline constexpr detail::ConditionCheck<false> False{};
inline constexpr detail::ValueCheck<detail::EqualCheck> Equal{};
inline constexpr detail::ValueCheck<detail::NotEqualCheck> NotEqual{};
inline constexpr detail::ValueCheck<detail::GreaterThanCheck> GreaterThan{};
inline constexpr detail::ValueCheck<detail::LessThanCheck> LessThan{};
inline constexpr detail::KeyCheck<detail::MapContainsCheck> MapContains{};
inline constexpr detail::KeyCheck<detail::MapNotContainsCheck> MapNotContains{};

}  // namespace backup::assert
