/*
 * Checks the text forms and per-type answers of the value types with tables of cases: a row holds
 * an input and the wanted results, and a loop applies the same checks to each row. The tests share
 * no state, so their order does not matter. Failing parses are compared with the exact message, so
 * rewording one of those errors breaks a test here. The filter tests fix the rule that an empty
 * set means no limit, both for lookups and for intersections.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/internal/value/bucket.h"
#include "backup/internal/value/transfer.h"
#include "backup/internal/value/vbucket.h"

namespace backup::value {
namespace {

TEST(BucketUUID, SplitsAtTheLastHyphen) {
  struct Case {
    std::string text, name, uuid;
  };
  // Only the last '-' separates, so "orders-eu-4b2a" keeps the hyphen inside its name. Either side
  // may be empty and still parse, and printing the result has to give back the input exactly.
  const std::vector<Case> cases = {
      {"orders-eu-4b2a", "orders-eu", "4b2a"},
      {"orders-eu-0af3c2", "orders-eu", "0af3c2"},
      {"orders-", "orders", ""},
      {"-4b2a", "", "4b2a"},
  };
  for (const Case& c : cases) {
    auto got = ParseBucketUUID(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, (BucketUUID{c.name, c.uuid})) << c.text;
    EXPECT_EQ(got->String(), c.text);
    EXPECT_EQ(fmt::format("{}", *got), c.text);
  }
  // Text without any '-' is refused, the empty string included.
  for (const char* bad : {"orders", ""}) {
    auto got = ParseBucketUUID(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "there must be one '-' in bucket");
  }
}

TEST(TransferType, Predicates) {
  struct Row {
    TransferType type;
    bool assert_exists, modify_collections, reverse, restrictions, conflicts;
  };
  // The last two rows carry values that match none of the named types above them; such a value
  // must answer false to every predicate, just like TransferTypeUnknown.
  const std::vector<Row> rows = {
      {TransferTypeUnknown, false, false, false, false, false},
      {TransferTypeBackup, false, false, false, true, false},
      {TransferTypeRestore, true, true, true, true, true},
      {TransferTypeExport, false, false, false, false, false},
      {TransferTypeImport, true, true, true, false, false},
      {TransferTypeMerge, false, false, false, true, false},
      {TransferTypeGenerate, true, false, true, true, false},
      {TransferTypeRecovery, true, true, true, false, true},
      {TransferType{8}, false, false, false, false, false},
      {TransferType{255}, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    // Adds the row's type value to a failure report, since the checks below look the same for
    // every row.
    SCOPED_TRACE(r.type.value);
    EXPECT_EQ(r.type.ShouldAssertBucketExists(), r.assert_exists);
    EXPECT_EQ(r.type.ShouldModifyCollections(), r.modify_collections);
    EXPECT_EQ(r.type.ShouldReverseExecute(), r.reverse);
    EXPECT_EQ(r.type.ShouldTransferRestrictions(), r.restrictions);
    EXPECT_EQ(r.type.ShouldCheckConflicts(), r.conflicts);
  }
}

TEST(StorageType, NamesAndParsing) {
  struct Row {
    StorageType type;
    std::string text, extension;
  };
  // An unknown type still has the extension ".threnn", so the extension cannot tell a valid type
  // from an unknown one; the name can.
  const std::vector<Row> rows = {
      {StorageTypeSQLite, "SQLite", ".sqlite"},
      {StorageTypeThrenn, "Threnn", ".threnn"},
      {StorageType{0}, "Unknown storage type", ".threnn"},
      {StorageType{9}, "Unknown storage type", ".threnn"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.type.String(), r.text);
    EXPECT_EQ(r.type.Extension(), r.extension);
  }

  // Parsing ignores letter case.
  const std::vector<std::pair<std::string, StorageType>> good = {
      {"sqlite", StorageTypeSQLite}, {"SQLITE", StorageTypeSQLite}, {"Threnn", StorageTypeThrenn}};
  for (const auto& [text, want] : good) {
    auto got = ParseStorageType(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // The whole text must be a name: a leading dot or a trailing space is not stripped.
  for (const char* bad : {".sqlite", "", "sqlite ", "leveldb"}) {
    auto got = ParseStorageType(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrUnknownStorageType));
    EXPECT_EQ(got.error().Message(), "unknown storage type");
  }
}

TEST(VBucketFilter, EmptyLetsEveryVBucketPass) {
  const VBucketFilter all;
  EXPECT_FALSE(all.Enabled());
  EXPECT_TRUE(all.Contains(0));
  EXPECT_TRUE(all.Contains(700));

  // Given unsorted and with a repeat, the ids come back as {3, 5}. Id 700, which the empty filter
  // admits, is refused once the filter holds anything.
  const VBucketFilter some = {5, 3, 5};
  EXPECT_TRUE(some.Enabled());
  EXPECT_EQ(some.ToSlice(), (std::vector<uint16_t>{3, 5}));
  EXPECT_TRUE(some.Contains(3));
  EXPECT_FALSE(some.Contains(4));
  EXPECT_FALSE(some.Contains(700));
}

TEST(VBucketFilter, Intersection) {
  struct Case {
    VBucketFilter a, b;
    std::vector<uint16_t> want;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2, 3, 4}, {2, 3}},
      {{1, 2}, {}, {1, 2}},
      {{}, {1, 2}, {1, 2}},
      {{}, {}, {}},
      // Disjoint sets give the empty filter, which admits every vBucket.
      {{1, 2}, {3}, {}},
  };
  for (const Case& c : cases) {
    // Both directions are checked because an empty left side and an empty right side take
    // different branches in Intersection.
    EXPECT_EQ(c.a.Intersection(c.b).ToSlice(), c.want);
    EXPECT_EQ(c.b.Intersection(c.a).ToSlice(), c.want);
  }
}

}  // namespace
}  // namespace backup::value
