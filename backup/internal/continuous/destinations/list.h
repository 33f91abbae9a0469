// A list that keeps the history record's distinction between a list never filled and an empty one:
// the record writes the first as null and the second as [], and tells them apart when it compares
// collection states.
//
// Thread safety: a plain value.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace backup::continuous::destinations {

// Nil until it holds an element, is made from a vector, or is read from a JSON array. JSON: nil as
// null, anything else as an array; null reads back as nil.
template <class T>
class NilableList : public std::vector<T> {
 public:
  NilableList() = default;
  NilableList(std::vector<T> items) : std::vector<T>(std::move(items)), filled_(true) {}  // NOLINT: implicit
  NilableList(std::initializer_list<T> items) : std::vector<T>(items), filled_(true) {}

  bool IsNil() const { return !filled_ && this->empty(); }
  const std::vector<T>& Items() const { return *this; }

  void MarshalJSON(base::JsonWriter& w) const {
    if (IsNil())
      w.Null();
    else
      base::MarshalTo(w, Items());
  }
  base::Result<void> UnmarshalJSON(std::string_view raw) {
    if (raw == "null") {
      *this = NilableList();
      return {};
    }
    std::vector<T> items;
    if (auto r = base::Unmarshal(raw, items); !r) return r;
    *this = NilableList(std::move(items));
    return {};
  }

 private:
  bool filled_ = false;
};

}  // namespace backup::continuous::destinations
