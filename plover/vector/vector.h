// Vector search: the nearest-neighbour queries a search request may carry beside (or instead of)
// its text query, their checks, and the JSON form of one query.
//
// A Query and a Search are plain values made by the New... makers and the setters; Internal gives
// the readable copies the search build validates and encodes. Validate reports the first failure
// only, as a plain error; the search build turns it into an invalid-argument error.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace plover::vector {

// How the hits of several vector queries are combined; the service defines the texts, and an
// empty one leaves the choice to it.
using VectorQueryCombination = std::string;
inline const VectorQueryCombination VectorQueryCombinationAnd = "and";
inline const VectorQueryCombination VectorQueryCombinationOr = "or";

// The number of candidates a query without its own asks for.
inline constexpr uint32_t kDefaultNumCandidates = 3;

struct InternalQuery {
  std::string Field;
  std::vector<float> Vector;
  std::string Base64Vector;
  std::optional<uint32_t> NumCandidates;
  std::optional<float> Boost;

  // "vectorFieldName cannot be empty", "one of vector or base64vector must be specified", "when
  // set numCandidates must have a value >= 1", in that order.
  base::Error Validate() const;
  // {"field", "vector", "vector_base64", "k", "boost"}: the field always, the others when set.
  void MarshalJSON(base::JsonWriter& w) const;
};

struct InternalSearch {
  std::vector<InternalQuery> Queries;
  std::string VectorQueryCombination;  // a VectorQueryCombination

  // "at least one vector query must be specified", else each query's failure in list order.
  base::Error Validate() const;
};

class Query {
 public:
  Query() = default;
  // A vector, a base64 text of one, or both (then both are sent).
  Query(std::string field, std::vector<float> vector, std::string base64Vector)
      : field_(std::move(field)), vector_(std::move(vector)), base64Vector_(std::move(base64Vector)) {}

  Query& NumCandidates(uint32_t n) {
    numCandidates_ = n;
    return *this;
  }
  Query& Boost(float boost) {
    boost_ = boost;
    return *this;
  }
  InternalQuery Internal() const { return {field_, vector_, base64Vector_, numCandidates_, boost_}; }

 private:
  std::string field_;
  std::vector<float> vector_;
  std::string base64Vector_;
  std::optional<uint32_t> numCandidates_;
  std::optional<float> boost_;
};

inline Query NewQuery(std::string field, std::vector<float> vector) {
  return Query(std::move(field), std::move(vector), {});
}
inline Query NewBase64Query(std::string field, std::string base64Vector) {
  return Query(std::move(field), {}, std::move(base64Vector));
}

class Search {
 public:
  Search() = default;
  Search(std::vector<Query> queries, VectorQueryCombination combination)
      : queries_(std::move(queries)), combination_(std::move(combination)) {}
  InternalSearch Internal() const;

 private:
  std::vector<Query> queries_;
  VectorQueryCombination combination_;
};

inline Search NewSearch(std::vector<Query> queries, VectorQueryCombination combination = {}) {
  return Search(std::move(queries), std::move(combination));
}

}  // namespace plover::vector
