// Data-structure views of one JSON document of a collection: a list and a set over a JSON array,
// a map over a JSON object, and a first-in, first-out queue over a JSON array (newest item
// first). Each operation is one or two key-value operations of the collection's provider, run
// through the operation runner under its own name and span; the views work alike over the core
// client and over gRPC.
//
// Values read back are JSON values in which every number is a 64-bit float, as the comparisons
// (IndexOf, Contains, Remove of the set) see them. Append, Prepend, Push and the Adds create a
// missing document; the other operations fail on one with the provider's not-found error.
//
// Only set Remove and queue Pop guard against concurrent writers: each attempt reads, then
// changes the document under the CAS it read, and a concurrent change starts the next attempt at
// once; after 16 lost races the operation fails with "failed to perform operation after 16
// retries". Two concurrent Pops never return the same item.
//
// Thread safety: the handles hold only the collection and the id; any number of tasks may use
// them at once. Making one sends nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "plover/bucket.h"
#include "plover/transcoding.h"

namespace plover {

// A decoded item: objects, arrays, text, booleans, null, and numbers as doubles.
using dsValue = nlohmann::json;

// The error of a retry loop that lost every race.
inline constexpr int dsMaxRetries = 16;

class OrvelleList {
 public:
  OrvelleList(plover::Collection c, std::string docID) : collection(std::move(c)), id(std::move(docID)) {}

  base::Result<std::vector<dsValue>> Iterator() const;
  // The item at index (negative counts from the end) decoded into dest.
  base::Error At(int index, const ValueTarget& dest) const;
  base::Error RemoveAt(int index) const;
  base::Error Append(DynamicValue value) const;
  base::Error Prepend(DynamicValue value) const;
  // The first item of the value's type and an equal value (objects and arrays compared member by
  // member); -1 when there is none.
  base::Result<int> IndexOf(DynamicValue value) const;
  base::Result<int> Size() const;
  base::Error Clear() const;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DynamicValue>)
  base::Error Append(T value) const {
    return Append(DynamicValue(std::move(value)));
  }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DynamicValue>)
  base::Error Prepend(T value) const {
    return Prepend(DynamicValue(std::move(value)));
  }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DynamicValue>)
  base::Result<int> IndexOf(T value) const {
    return IndexOf(DynamicValue(std::move(value)));
  }

  plover::Collection collection;
  std::string id;
};

class OrvelleMap {
 public:
  OrvelleMap(plover::Collection c, std::string docID) : collection(std::move(c)), id(std::move(docID)) {}

  base::Result<std::map<std::string, dsValue>> Iterator() const;
  base::Error At(const std::string& key, const ValueTarget& dest) const;
  // Overwrites an existing key.
  base::Error Add(const std::string& key, DynamicValue value) const;
  base::Error Remove(const std::string& key) const;
  base::Result<bool> Exists(const std::string& key) const;
  base::Result<int> Size() const;
  // In no particular order.
  base::Result<std::vector<std::string>> Keys() const;
  base::Result<std::vector<dsValue>> Values() const;
  base::Error Clear() const;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DynamicValue>)
  base::Error Add(const std::string& key, T value) const {
    return Add(key, DynamicValue(std::move(value)));
  }

  plover::Collection collection;
  std::string id;
};

class OrvelleSet {
 public:
  OrvelleSet(plover::Collection c, std::string docID) : id(std::move(docID)), collection(std::move(c)) {}

  base::Result<std::vector<dsValue>> Iterator() const;
  // A value already present fails with the server's path-exists error.
  base::Error Add(DynamicValue value) const;
  // Removes the last item that is this text; none: nothing changes.
  base::Error Remove(const std::string& value) const;
  base::Result<std::vector<dsValue>> Values() const;
  base::Result<bool> Contains(const std::string& value) const;
  base::Result<int> Size() const;
  base::Error Clear() const;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DynamicValue>)
  base::Error Add(T value) const {
    return Add(DynamicValue(std::move(value)));
  }

  std::string id;
  plover::Collection collection;
};

class OrvelleQueue {
 public:
  OrvelleQueue(plover::Collection c, std::string docID) : id(std::move(docID)), collection(std::move(c)) {}

  base::Result<std::vector<dsValue>> Iterator() const;
  base::Error Push(DynamicValue value) const;
  // The oldest item, decoded into dest and removed; an empty queue fails with the lookup's path
  // error.
  base::Error Pop(const ValueTarget& dest) const;
  base::Result<int> Size() const;
  base::Error Clear() const;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DynamicValue>)
  base::Error Push(T value) const {
    return Push(DynamicValue(std::move(value)));
  }

  std::string id;
  plover::Collection collection;
};

}  // namespace plover
