/*
 * Checks collection strings from single texts up to whole include and exclude lists. Most tests
 * run a table of rows and compare complete error messages, so a change of wording in the code
 * fails here. Tests that need a list get it from the List helper, which parses it with the code
 * under test. The last test parses from several threads at once to exercise the shared name
 * caches.
 */
#include "backup/internal/value/collections/collection_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace backup::value::collections {
namespace {

using ::testing::ElementsAre;

// A text that fails to parse marks the test as failed but still returns an empty list, so the
// caller never reads a missing value. The error is read only on failure, as gtest evaluates the
// streamed part only then.
CollectionStrings List(std::string_view text) {
  base::Result<CollectionStrings> list = ParseCollectionStrings(text);
  EXPECT_TRUE(list.has_value()) << text << ": " << list.error().Message();
  return list.value_or(CollectionStrings{});
}

TEST(ParseCollectionString, FieldsAndMessages) {
  struct Case {
    std::string text;
    CollectionString want;
    std::string error;  // the whole message; empty when the text is valid
  };
  // Both names have exactly the longest allowed length. The rows that append one more character,
  // making 101 and 252 bytes, must fail.
  const std::string b100(100, 'b');
  const std::string s251(251, 's');
  // The doubled backslashes are C++ escapes, so the text holds a single '\'. In "sales.eu\\.x" the
  // escaped dot does not split: the scope becomes "eu.x" and fails the character rule, where an
  // unescaped dot would have given a valid collection x.
  const Case cases[] = {
      {"  sales\t", {"sales", "", ""}, ""},
      {"\u00a0sales.eu\u3000", {"sales", "eu", ""}, ""},
      {"sales.", {"sales", "", ""}, ""},
      {"sales.eu.orders", {"sales", "eu", "orders"}, ""},
      {"my\\.bucket.eu", {"my.bucket", "eu", ""}, ""},
      {"sales._default._default", {"sales", "_default", "_default"}, ""},
      {"%sales.eu-1.or_ders%", {"%sales", "eu-1", "or_ders%"}, ""},
      {b100 + "." + s251, {b100, s251, ""}, ""},
      {"", {}, "invalid collection string expected a non-empty string"},
      {" \n ", {}, "invalid collection string expected a non-empty string"},
      {"a.b.c.d", {}, "invalid collection string expected no more than three elements"},
      {"sales..orders", {}, "invalid collection string scope cannot be '' whilst collection is 'orders'"},
      {"sales.eu._default", {}, "invalid collection string only the '_default' scope can contain a '_default' collection"},
      {b100 + "b", {}, "invalid collection string bucket name is an invalid length"},
      {"sa les", {}, "invalid collection string bucket name contains invalid characters"},
      // A '\' escapes only a '.', so here it stays in the name.
      {"sa\\les", {}, "invalid collection string bucket name contains invalid characters"},
      {"sales." + s251 + "s", {}, "invalid collection string scope/collection name is an invalid length"},
      {"sales.%eu", {}, "invalid collection string scope/collection name cannot start with '%'"},
      {"sales.eu.%orders", {}, "invalid collection string scope/collection name cannot start with '%'"},
      {"sales.eu\\.x", {}, "invalid collection string scope/collection name contains invalid characters"},
      {"sales.eu.ord$rs", {}, "invalid collection string scope/collection name contains invalid characters"},
  };
  for (const Case& c : cases) {
    base::Result<CollectionString> got = ParseCollectionString(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      // Stops the test here if the text parsed, because error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
      const ErrInvalidCollectionString* record = base::As<ErrInvalidCollectionString>(got.error());
      ASSERT_NE(record, nullptr) << c.text;
      // The bare reason must be reachable from the returned error as well as from the record.
      EXPECT_TRUE(base::Is(got.error(), record->reason)) << c.text;
    }
  }
}

TEST(NewCollectionString, ChecksTheFields) {
  EXPECT_TRUE(NewCollectionString("sales", "eu", "orders").has_value());
  // The fields go in directly, with no trimming or splitting, yet give the same message as the
  // text "sales..orders".
  base::Result<CollectionString> got = NewCollectionString("sales", "", "orders");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "invalid collection string scope cannot be '' whilst collection is 'orders'");
  // An invalid name is checked again each time, not remembered.
  EXPECT_FALSE(NewCollectionString("sa les", "", "").has_value());
  // The second call would succeed if the first had stored the refused name as valid.
  EXPECT_FALSE(NewCollectionString("sa les", "", "").has_value());
}

TEST(CollectionString, TextLevelDefaultAndSystem) {
  struct Case {
    CollectionString cs;
    std::string text;
    Level level;
    bool is_default;
    bool system;
  };
  // The rows fill the struct directly and skip Valid, which is how a collection without a scope
  // can appear. Its text "sales.orders" would parse back as a scope, while Level still says
  // bucket. The bucket named "_default" is neither default nor system, since just the scope and
  // collection names count.
  const Case cases[] = {
      {{"sales", "", ""}, "sales", BucketLevel, false, false},
      {{"_default", "", ""}, "_default", BucketLevel, false, false},
      {{"my.bucket", "eu", ""}, "my\\.bucket.eu", ScopeLevel, false, false},
      {{"sales", "_default", ""}, "sales._default", ScopeLevel, true, true},
      {{"sales", "_system", ""}, "sales._system", ScopeLevel, false, true},
      {{"sales", "_default", "_default"}, "sales._default._default", CollectionLevel, true, true},
      {{"sales", "eu", "_mobile"}, "sales.eu._mobile", CollectionLevel, false, true},
      // A collection's scope is not looked at.
      {{"sales", "_system", "orders"}, "sales._system.orders", CollectionLevel, false, false},
      // Only scope and collection set the level.
      {{"sales", "", "orders"}, "sales.orders", BucketLevel, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.cs.String(), c.text);
    // Covers the fmt formatter, which the error messages rely on to print an entry.
    EXPECT_EQ(fmt::format("{}", c.cs), c.text);
    EXPECT_EQ(c.cs.Level(), c.level) << c.text;
    EXPECT_EQ(c.cs.Default(), c.is_default) << c.text;
    EXPECT_EQ(c.cs.System(), c.system) << c.text;
  }
  base::Result<CollectionString> back = ParseCollectionString("my\\.bucket.eu");
  ASSERT_TRUE(back.has_value());
  // The inner parentheses keep the commas of the braces from being read as further macro
  // arguments.
  EXPECT_EQ(*back, (CollectionString{"my.bucket", "eu", ""}));
}

TEST(CollectionString, JSON) {
  EXPECT_EQ(base::Marshal(CollectionString{"sales", "", ""}).value(), R"({"bucket":"sales"})");
  // The second entry has an empty bucket, which Valid would refuse. JSON reading and writing do
  // not apply the name rules, and "bucket" is written even when empty, unlike the other two
  // fields.
  const CollectionStrings list = {{"sales", "eu", "orders"}, {"", "", ""}};
  const std::string text = R"([{"bucket":"sales","scope":"eu","collection":"orders"},{"bucket":""}])";
  EXPECT_EQ(base::Marshal(list).value(), text);
  EXPECT_EQ(base::Marshal(CollectionStrings{}).value(), "[]");

  // Starts with an entry so that a read that appended instead of replacing would be noticed.
  CollectionStrings got = {{"old", "", ""}};
  ASSERT_TRUE(base::Unmarshal(text, got).has_value());
  EXPECT_EQ(got, list);
  ASSERT_TRUE(base::Unmarshal("null", got).has_value());
  EXPECT_TRUE(got.empty());
  // A failed read leaves the list as it was.
  got = list;
  // The bucket is a number where a string is expected, so the read fails inside the first entry.
  EXPECT_FALSE(base::Unmarshal(R"([{"bucket":1}])", got).has_value());
  EXPECT_EQ(got, list);
}

TEST(ParseCollectionStrings, SkipsEmptyItems) {
  // The doubled comma and the one at the end each leave an empty item, and both are skipped.
  EXPECT_THAT(List("sales,,archive.eu,"),
              ElementsAre(CollectionString{"sales", "", ""}, CollectionString{"archive", "eu", ""}));
  EXPECT_TRUE(List("").empty());
  // The middle item is one space. It is not empty when the list is split, so it is parsed, trimmed
  // to nothing and refused.
  base::Result<CollectionStrings> bad = ParseCollectionStrings("sales, ,archive");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid collection string expected a non-empty string");
}

TEST(ValidIncludeExclude, LaterOfTwoOverlappingEntriesIsReported) {
  struct Case {
    std::string list;
    bool exclude;
    std::string error;  // empty: valid
  };
  // The level named in a message is that of the later entry, not of the one it clashes with:
  // "sales,sales.eu" reports a scope and "sales.eu,sales" a bucket. In
  // "archive,sales,sales.us.orders" the first two entries are unrelated, and the third is refused
  // because sales already covers it.
  const Case cases[] = {
      {"sales.eu.orders,sales.eu.refunds", false, ""},
      {"sales.eu,sales.us,archive,sales.asia.orders", true, ""},
      {"sales,sales.eu", false, "invalid include string, scope 'sales.eu' or parent is already included"},
      {"sales.eu,sales", false, "invalid include string, bucket 'sales' is already included"},
      {"sales,sales", true, "invalid exclude string, bucket 'sales' is already excluded"},
      {"sales.eu.orders,sales", true, "invalid exclude string, bucket 'sales' is already excluded"},
      {"sales.eu.orders,sales.eu", true, "invalid exclude string, scope 'sales.eu' or parent is already excluded"},
      {"sales.eu,sales.eu", true, "invalid exclude string, scope 'sales.eu' or parent is already excluded"},
      {"sales.eu,sales.eu.orders", true,
       "invalid exclude string, collection 'sales.eu.orders' or parent is already excluded"},
      {"archive,sales,sales.us.orders", false,
       "invalid include string, collection 'sales.us.orders' or parent is already included"},
      {"sales.eu.orders,sales.eu.orders", false,
       "invalid include string, collection 'sales.eu.orders' or parent is already included"},
  };
  for (const Case& c : cases) {
    base::Error err = List(c.list).ValidIncludeExclude(c.exclude);
    // A valid list gives a nil error, which is compared as an empty text.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.list;
  }

  // The list is a temporary that ends with this statement; the error can still be examined because
  // its record holds a copy of the entry.
  base::Error err = List("sales.eu,my\\.bucket,my\\.bucket.us").ValidIncludeExclude(false);
  const ErrInvalidIncludeExclude* record = base::As<ErrInvalidIncludeExclude>(err);
  ASSERT_NE(record, nullptr);
  // The record keeps the bucket name as it is, while the message below prints it with its dot
  // escaped.
  EXPECT_EQ(record->collection_string, (CollectionString{"my.bucket", "us", ""}));
  EXPECT_EQ(record->which, "include");
  EXPECT_EQ(record->what, "scope");
  EXPECT_EQ(err.Message(), "invalid include string, scope 'my\\.bucket.us' or parent is already included");
}

TEST(CollectionStrings, ServiceTextsAndLevel) {
  const CollectionStrings list = List("sales.us.orders,archive,sales.eu");
  // The archive entry belongs to another bucket and is dropped. The list has us.orders before eu,
  // so the expected text also shows the sorting.
  EXPECT_EQ(list.ToIncludeExcludeString("sales", false), "eu,us.orders");
  EXPECT_EQ(list.ToIncludeExcludeString("", true), "archive,sales.eu,sales.us.orders");
  // A bucket entry has no text without its bucket name, so the result is empty although an entry
  // matched.
  EXPECT_EQ(list.ToIncludeExcludeString("archive", false), "");
  EXPECT_EQ(list.ToIncludeExcludeString("archive", true), "archive");
  // The escape is kept, so that the dot inside the bucket name is not read as the start of a
  // scope.
  EXPECT_EQ(List("my\\.bucket.eu").ToIncludeExcludeString("", true), "my\\.bucket.eu");

  EXPECT_TRUE(list.CollectionLevel());
  EXPECT_FALSE(List("sales,archive").CollectionLevel());
  // An empty list names no scope or collection, so the answer is false.
  EXPECT_FALSE(CollectionStrings{}.CollectionLevel());
}

// The name caches are shared by every task that parses.
TEST(ParseCollectionString, ConcurrentCallersAgree) {
  // Three of the five texts are valid. The other two take the full check in each round, as refused
  // names are not stored, while the valid names are soon answered from the caches.
  const std::vector<std::string> texts = {"sales.eu.orders", "archive.us", "sa les", "sales.%eu", "sales"};
  std::vector<std::thread> threads;
  // One counter for each thread. A thread writes just its own element, so the counters need no
  // lock.
  std::vector<int> valid(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The vectors are
    // captured by reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        for (const std::string& text : texts) valid[static_cast<std::size_t>(t)] += ParseCollectionString(text).has_value() ? 1 : 0;
    });
  }
  // Joining comes before the counters are read, and a std::thread destroyed while still joinable
  // would end the process.
  for (std::thread& th : threads) th.join();
  // Three valid texts in 200 rounds make 600 for each thread; any other count means that a caller
  // got a wrong answer.
  for (int n : valid) EXPECT_EQ(n, 3 * 200);
}

}  // namespace
}  // namespace backup::value::collections
