/*
 * Pins down the order in which the checks report failures and the exact JSON text of a query. The
 * validation cases fill InternalQuery directly, while the search and JSON cases go through the
 * public makers and Internal, which covers the copying too.
 */
#include "plover/vector/vector.h"

#include <gtest/gtest.h>

namespace plover::vector {
namespace {

// Takes the count as an optional so that a case can tell unset from 0. Boost stays unset.
InternalQuery query(std::string field, std::vector<float> vector, std::string base64,
                    std::optional<uint32_t> numCandidates) {
  InternalQuery q;
  q.Field = std::move(field);
  q.Vector = std::move(vector);
  q.Base64Vector = std::move(base64);
  q.NumCandidates = numCandidates;
  return q;
}

TEST(VectorQueryTest, ValidateReportsTheFirstFailure) {
  struct Case {
    const char* name;
    InternalQuery query;
    const char* want;  // empty: valid
  };
  // The first three rows break three, two and one of the rules, so each message shows which check
  // comes first.
  const Case cases[] = {
      {"no field wins over no vector", query("", {}, "", 0), "vectorFieldName cannot be empty"},
      {"no vector wins over zero candidates", query("v", {}, "", 0), "one of vector or base64vector must be specified"},
      {"zero candidates", query("v", {1}, "", 0), "when set numCandidates must have a value >= 1"},
      {"one candidate", query("v", {1}, "", 1), ""},
      {"base64 only", query("v", {}, "AACAPw==", std::nullopt), ""},
      {"both forms", query("v", {1}, "AACAPw==", std::nullopt), ""},
  };
  for (const Case& c : cases) {
    base::Error err = c.query.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

TEST(VectorSearchTest, ValidateNeedsAQueryAndChecksEachInOrder) {
  InternalSearch empty;
  EXPECT_EQ(empty.Validate().Message(), "at least one vector query must be specified");

  // The second and third queries are both invalid; the second's message must win. The odd
  // combination text shows that Validate does not look at it.
  InternalSearch s = NewSearch({NewQuery("a", {1}), NewQuery("", {}), NewQuery("c", {}).NumCandidates(0)},
                               "anything passes")
                         .Internal();
  EXPECT_EQ(s.Validate().Message(), "vectorFieldName cannot be empty");
  EXPECT_EQ(s.VectorQueryCombination, "anything passes");
  EXPECT_FALSE(NewSearch({NewQuery("a", {1})}).Internal().Validate());
}

TEST(VectorQueryTest, JSONKeysInOrderAndOnlyWhenSet) {
  EXPECT_EQ(*base::Marshal(NewQuery("v", {1.5f, -2}).Internal()), R"({"field":"v","vector":[1.5,-2]})");
  EXPECT_EQ(*base::Marshal(NewBase64Query("v", "AACAPw==").NumCandidates(7).Boost(0.5f).Internal()),
            R"({"field":"v","vector_base64":"AACAPw==","k":7,"boost":0.5})");
  // Both vector forms are written when both are given, and a boost set to 0 is kept.
  EXPECT_EQ(*base::Marshal(Query("v", {1}, "AACAPw==").Boost(0).Internal()),
            R"({"field":"v","vector":[1],"vector_base64":"AACAPw==","boost":0})");
}

}  // namespace
}  // namespace plover::vector
