// The sub-document operation records of LookupIn and MutateIn, and one small builder per kind.
//
// A MutateInSpec owns its value (a DynamicValue), so operation lists may be built ahead of the call.
// A MutationMacro value is a text of its own type, which the encoders expand on the server side.
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plover/transcoding.h"
#include "quillon/memd/enums.h"

namespace plover {

using SubDocOpType = quillon::memd::SubDocOpType;

// A server-side macro written into an extended attribute.
struct MutationMacro {
  std::string text;
  void MarshalJSON(base::JsonWriter& w) const { w.Raw(text); }
  friend bool operator==(const MutationMacro&, const MutationMacro&) = default;
};

struct LookupInSpec {
  SubDocOpType op = quillon::memd::SubDocOpGet;
  std::string path;  // of a get: empty means the whole document
  bool isXattr = false;
};

struct MutateInSpec {
  SubDocOpType op = quillon::memd::SubDocOpDictSet;
  bool createPath = false;
  bool isXattr = false;
  std::string path;
  DynamicValue value;       // empty: no value
  bool multiValue = false;  // value is a list whose elements are written as several values
};

// Path options of the builders.
struct LookupInSpecOptions {
  bool IsXattr = false;
};
struct MutateInSpecOptions {
  bool CreatePath = false;
  bool IsXattr = false;
};

inline LookupInSpec GetSpec(std::string path, LookupInSpecOptions o = {}) {
  return {path.empty() ? quillon::memd::SubDocOpGetDoc : quillon::memd::SubDocOpGet, std::move(path), o.IsXattr};
}
inline LookupInSpec ExistsSpec(std::string path, LookupInSpecOptions o = {}) {
  return {quillon::memd::SubDocOpExists, std::move(path), o.IsXattr};
}
inline LookupInSpec CountSpec(std::string path, LookupInSpecOptions o = {}) {
  return {quillon::memd::SubDocOpGetCount, std::move(path), o.IsXattr};
}

namespace detail {
template <class T>
MutateInSpec mutateSpec(SubDocOpType op, std::string path, T value, MutateInSpecOptions o, bool multi = false) {
  return {op, o.CreatePath, o.IsXattr, std::move(path), DynamicValue(std::move(value)), multi};
}
}  // namespace detail

template <class T>
MutateInSpec InsertSpec(std::string path, T value, MutateInSpecOptions o = {}) {
  return detail::mutateSpec(quillon::memd::SubDocOpDictAdd, std::move(path), std::move(value), o);
}
// An empty path writes the whole document.
template <class T>
MutateInSpec UpsertSpec(std::string path, T value, MutateInSpecOptions o = {}) {
  return detail::mutateSpec(quillon::memd::SubDocOpDictSet, std::move(path), std::move(value), o);
}
template <class T>
MutateInSpec ReplaceSpec(std::string path, T value, MutateInSpecOptions o = {}) {
  return detail::mutateSpec(quillon::memd::SubDocOpReplace, std::move(path), std::move(value), o);
}
inline MutateInSpec RemoveSpec(std::string path, MutateInSpecOptions o = {}) {
  return {quillon::memd::SubDocOpDelete, o.CreatePath, o.IsXattr, std::move(path), {}, false};
}
// The array builders: with several values the list's elements are written as several values.
template <class T>
MutateInSpec ArrayAppendSpec(std::string path, T value, MutateInSpecOptions o = {}, bool multi = false) {
  return detail::mutateSpec(quillon::memd::SubDocOpArrayPushLast, std::move(path), std::move(value), o, multi);
}
template <class T>
MutateInSpec ArrayPrependSpec(std::string path, T value, MutateInSpecOptions o = {}, bool multi = false) {
  return detail::mutateSpec(quillon::memd::SubDocOpArrayPushFirst, std::move(path), std::move(value), o, multi);
}
template <class T>
MutateInSpec ArrayInsertSpec(std::string path, T value, MutateInSpecOptions o = {}, bool multi = false) {
  return detail::mutateSpec(quillon::memd::SubDocOpArrayInsert, std::move(path), std::move(value), o, multi);
}
template <class T>
MutateInSpec ArrayAddUniqueSpec(std::string path, T value, MutateInSpecOptions o = {}) {
  return detail::mutateSpec(quillon::memd::SubDocOpArrayAddUnique, std::move(path), std::move(value), o);
}
inline MutateInSpec IncrementSpec(std::string path, int64_t delta, MutateInSpecOptions o = {}) {
  return detail::mutateSpec(quillon::memd::SubDocOpCounter, std::move(path), delta, o);
}
inline MutateInSpec DecrementSpec(std::string path, int64_t delta, MutateInSpecOptions o = {}) {
  return detail::mutateSpec(quillon::memd::SubDocOpCounter, std::move(path), -delta, o);
}

}  // namespace plover
