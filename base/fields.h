// Field lists: the small amount of reflection that Go's fmt and encoding/json get for free.
//
// A record type opts in by declaring, inside the type, the list of its fields in declaration
// order, each with its Go field name and an optional JSON tag in Go's tag syntax:
//
//   struct Range {
//     uint64_t start = 0;
//     std::optional<uint64_t> end;
//     static constexpr auto kFields = std::make_tuple(base::F("Start", &Range::start, "start"),
//                                                     base::F("End", &Range::end, "end,omitempty"));
//   };
//
// The Go value text (gofmt.h) prints records from it ("{1 2}", "{Start:1 End:2}") and the JSON
// writer and reader (json.h) encode and decode them with Go's rules. A tag of "-" leaves the field
// out of JSON; an empty tag uses the Go name as the key.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace base {

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view name;  // Go field name
  M T::*member;
  std::string_view tag;   // JSON tag: "key[,omitempty][,string]", "-" or empty

  // The JSON key: the tag's part before the first comma, or the Go name when that part is empty.
  constexpr std::string_view JsonKey() const {
    std::string_view k = tag.substr(0, tag.find(','));
    return k.empty() ? name : k;
  }
  constexpr bool JsonSkip() const { return tag == "-"; }
  constexpr bool HasOption(std::string_view opt) const {
    std::size_t pos = tag.find(',');
    while (pos != std::string_view::npos) {
      std::size_t next = tag.find(',', pos + 1);
      if (tag.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1) == opt)
        return true;
      pos = next;
    }
    return false;
  }
  constexpr bool OmitEmpty() const { return HasOption("omitempty"); }
  constexpr bool AsString() const { return HasOption("string"); }
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view name, M T::*member, std::string_view tag = {}) {
  return Field<T, M>{name, member, tag};
}

template <class T>
concept Record = requires { std::tuple_size<std::decay_t<decltype(std::decay_t<T>::kFields)>>::value; };

// Calls fn(field, value) for each field in declaration order; value is a (const) reference to the
// member of obj.
template <class T, class Fn>
  requires Record<T>
void ForEachField(T& obj, Fn&& fn) {
  using R = std::remove_const_t<T>;
  std::apply([&](const auto&... f) { (fn(f, obj.*(f.member)), ...); }, R::kFields);
}

}  // namespace base
