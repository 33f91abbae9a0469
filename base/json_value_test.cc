/*
 * Runs the parser, the key lookup and the presence test on small literals. The inputs hold keys
 * that differ only in case, so that the order of exact and folded matching shows.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonValue, ParseUsesTheGoReader) {
  // The number is 2^64 - 1, the largest uint64_t, which a double could not hold exactly. Having
  // "b" before "a" shows that ordered_json keeps the input order.
  Result<nlohmann::ordered_json> v = ParseOrderedJson(R"({"b":1,"a":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"b":1,"a":18446744073709551615})");
  Result<nlohmann::json> bad = ParseJson("{\"a\":}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character '}' looking for beginning of value");
}

TEST(JsonValue, FindKeyPrefersTheExactKey) {
  nlohmann::ordered_json obj = *ParseOrderedJson(R"({"Name":1,"name":2,"ID":3})");
  EXPECT_EQ(*FindKey(obj, "name"), 2);
  EXPECT_EQ(*FindKey(obj, "NAME"), 1);  // the first that folds equal
  EXPECT_EQ(*FindKey(obj, "id"), 3);
  EXPECT_EQ(FindKey(obj, "missing"), nullptr);
  EXPECT_EQ(FindKey(nlohmann::ordered_json::array(), "x"), nullptr);

  nlohmann::json plain = {{"Key", 1}};
  *FindKey(plain, "key") = 5;
  // The write went through the pointer to the existing member, so no second member "key" was
  // added.
  EXPECT_EQ(plain["Key"], 5);
}

TEST(JsonValue, PresenceTellsAbsentNullAndEmptyApart) {
  // Sorted order puts "A" before "a", so a folding scan alone would report [1] for "a".
  nlohmann::json obj = *ParseJson(R"({"n":null,"s":"","a":[],"o":{},"f":false,"z":0,"v":"x","A":[1]})");
  struct Case {
    const char* key;
    JsonPresence want;
  } cases[] = {
      {"missing", JsonPresence::kAbsent}, {"n", JsonPresence::kNull},  {"s", JsonPresence::kEmpty},
      {"a", JsonPresence::kEmpty} /* exact "a" beats "A" */, {"o", JsonPresence::kEmpty}, {"f", JsonPresence::kValue},
      {"z", JsonPresence::kValue},        {"v", JsonPresence::kValue}, {"S", JsonPresence::kEmpty},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyPresence(obj, c.key), c.want) << c.key;
  EXPECT_EQ(KeyPresence(nlohmann::json(3), "x"), JsonPresence::kAbsent);
}

}  // namespace
}  // namespace base
