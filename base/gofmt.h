// Go's value text: what fmt's "%v" and "%+v" print, strconv.Quote and strconv.FormatFloat.
//
// Texts that users or peers see were written by Go code with these verbs, so they must come out
// byte for byte the same: V(x) is "%v", PlusV(x) is "%+v", Quote(s) is "%q" of a string.
//
// V and PlusV print, first match wins:
// - base::Error: its text ("<nil>" when nil); a type with `std::string Error() const` (an error
//   record): that text; a type with `std::string String() const` (a Stringer): that text.
// - strings as they are; bool as true/false; integers in decimal (char and uint8_t as numbers, as
//   Go's byte); floating point as strconv.FormatFloat(f, 'g', -1, 64) (32 bits for float);
//   enums as their number; chrono durations as FormatDuration.
// - std::optional, smart and raw pointers: "<nil>" when empty, else the pointee; std::variant:
//   the alternative it holds (std::monostate is "<nil>").
// - records with kFields (base/fields.h): "{1 2}", with PlusV "{Start:1 End:2}", nested too.
// - maps: "map[k:v k2:v2]", keys in ascending order as Go sorts them; other ranges (vectors,
//   arrays, spans, sets; byte vectors too): "[a b]"; std::pair and std::tuple: "{a b}".
// Anything else does not compile.
//
// fmt::format("{}", base::V(x)) is the way to put Go's value text into a larger text.
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"

namespace base {

// strconv.Quote: double quotes; printable UTF-8 kept; \a \b \f \n \r \t \v \\ \" escaped; other
// control characters as \x1f; invalid UTF-8 bytes as \xff; other non-printable runes as \u or \U.
std::string Quote(std::string_view s);

// How Go's time package quotes the inputs in its error texts, more plainly than strconv.Quote:
// every control or non-ASCII byte as \xNN, '"' and '\' backslashed.
std::string QuoteTimeText(std::string_view s);

// strconv.IsPrint (Unicode 15.0): letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// strconv.FormatFloat for fmt 'e', 'E', 'f', 'g', 'G'; prec -1 is the shortest text that reads
// back to the same value; bits is 64 or 32 (the value is rounded to float first). Infinities
// are "+Inf" and "-Inf", NaN is "NaN".
std::string FormatFloat(double v, char fmt, int prec, int bits);

namespace gofmt_detail {

template <class T>
inline constexpr bool kDependentFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept ErrorRecord = requires(const T& t) {
  { t.Error() } -> std::convertible_to<std::string>;
};
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept SmartPointer = requires(const T& p) {
  typename T::element_type;
  { p.get() } -> std::convertible_to<const typename T::element_type*>;
};
template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; };
template <class T>
concept Ordered = requires(const T& a, const T& b) {
  { a < b } -> std::convertible_to<bool>;
};

template <class T>
void Append(std::string& out, const T& v, bool plus);

template <class T>
void AppendFields(std::string& out, const T& v, bool plus) {
  out += '{';
  bool first = true;
  ForEachField(v, [&](const auto& field, const auto& value) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += field.name;
      out += ':';
    }
    Append(out, value, plus);
  });
  out += '}';
}

template <class T>
void AppendTuple(std::string& out, const T& v, bool plus) {
  out += '{';
  std::apply(
      [&](const auto&... elems) {
        bool first = true;
        ((out += first ? "" : " ", first = false, Append(out, elems, plus)), ...);
      },
      v);
  out += '}';
}

template <class T>
void AppendMap(std::string& out, const T& m, bool plus) {
  using Entry = std::ranges::range_value_t<const T>;
  std::vector<const Entry*> entries;
  for (const auto& e : m) entries.push_back(&e);
  if constexpr (Ordered<typename T::key_type>)
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry* a, const Entry* b) { return a->first < b->first; });
  out += "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    Append(out, entries[i]->first, plus);
    out += ':';
    Append(out, entries[i]->second, plus);
  }
  out += ']';
}

template <class T>
void Append(std::string& out, const T& v, bool plus) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    out += v.Message();
  } else if constexpr (ErrorRecord<U>) {
    out += v.Error();
  } else if constexpr (Stringer<U>) {
    out += v.String();
  } else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      out += std::string_view(v);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned char>(v));
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned long long>(v));
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    out += FormatFloat(static_cast<double>(v), 'g', -1, std::is_same_v<U, float> ? 32 : 64);
  } else if constexpr (std::is_enum_v<U>) {
    Append(out, static_cast<std::underlying_type_t<U>>(v), plus);
  } else if constexpr (IsChronoDuration<U>::value) {
    out += FormatDuration(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      Append(out, *v, plus);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
    out += "<nil>";
  } else if constexpr (std::is_pointer_v<U> || SmartPointer<U>) {
    if (v == nullptr) {
      out += "<nil>";
    } else if constexpr (std::is_void_v<std::remove_cv_t<std::remove_pointer_t<U>>>) {
      fmt::format_to(std::back_inserter(out), "{}", fmt::ptr(v));
    } else {
      Append(out, *v, plus);
    }
  } else if constexpr (IsVariant<U>::value) {
    std::visit([&](const auto& alt) { Append(out, alt, plus); }, v);
  } else if constexpr (Record<U>) {
    AppendFields(out, v, plus);
  } else if constexpr (MapLike<U>) {
    AppendMap(out, v, plus);
  } else if constexpr (std::ranges::input_range<const U>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      Append(out, e, plus);
    }
    out += ']';
  } else if constexpr (TupleLike<U>) {
    AppendTuple(out, v, plus);
  } else {
    static_assert(kDependentFalse<U>, "base::V: no Go value text for this type");
  }
}

}  // namespace gofmt_detail

// fmt's "%v".
template <class T>
std::string V(const T& v) {
  std::string out;
  gofmt_detail::Append(out, v, false);
  return out;
}

// fmt's "%+v": records show their field names.
template <class T>
std::string PlusV(const T& v) {
  std::string out;
  gofmt_detail::Append(out, v, true);
  return out;
}

}  // namespace base
