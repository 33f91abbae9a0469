/*
 * Checks vector queries and writes their JSON. Search::Internal copies the queries and the
 * combination into an InternalSearch, whose Validate looks at the list and then at each query up
 * to the first failure. MarshalJSON makes no checks of its own, so Validate has to run before it.
 */
#include "plover/vector/vector.h"

namespace plover::vector {

base::Error InternalQuery::Validate() const {
  if (Field.empty()) return base::Error::New("vectorFieldName cannot be empty");
  if (Vector.empty() && Base64Vector.empty()) return base::Error::New("one of vector or base64vector must be specified");
  // An unset count passes; only an explicit 0 fails.
  if (NumCandidates && *NumCandidates == 0) return base::Error::New("when set numCandidates must have a value >= 1");
  return {};
}

void InternalQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("field").String(Field);
  if (!Vector.empty()) {
    w.Key("vector").BeginArray();
    for (float v : Vector) w.Float(v);
    w.EndArray();
  }
  if (!Base64Vector.empty()) w.Key("vector_base64").String(Base64Vector);
  if (NumCandidates) w.Key("k").Uint(*NumCandidates);
  // Tests whether a boost was set, not its value, so a boost of 0 is still written.
  if (Boost) w.Key("boost").Float(*Boost);
  w.EndObject();
}

base::Error InternalSearch::Validate() const {
  if (Queries.empty()) return base::Error::New("at least one vector query must be specified");
  for (const InternalQuery& q : Queries) {
    if (base::Error err = q.Validate()) return err;
  }
  return {};
}

InternalSearch Search::Internal() const {
  InternalSearch s;
  s.Queries.reserve(queries_.size());
  for (const Query& q : queries_) s.Queries.push_back(q.Internal());
  s.VectorQueryCombination = combination_;
  return s;
}

}  // namespace plover::vector
