// JSON of the value types that are lists (FailoverLog, Snapshots): a plain array of their elements,
// decoded into a fresh list so that a failed read leaves the receiver as it was.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace backup::value::detail {

template <class List>
void MarshalList(base::JsonWriter& w, const List& list) {
  base::MarshalTo(w, static_cast<const std::vector<typename List::value_type>&>(list));
}

template <class List>
base::Result<void> UnmarshalList(std::string_view raw, List& list) {
  std::vector<typename List::value_type> got;
  if (auto r = base::Unmarshal(raw, got); !r) return r;
  static_cast<std::vector<typename List::value_type>&>(list) = std::move(got);
  return {};
}

}  // namespace backup::value::detail
