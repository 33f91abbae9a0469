/*
 * Checks the parser with accepted texts and with refused ones, including their exact messages and
 * error chains, and then checks the text written back for a service. Parse is the shared helper
 * for input that should succeed, so the tests of the CollectionMappings methods also run the full
 * validation. The last test covers the collection filter and fills its map by hand.
 */
#include "backup/internal/value/collections/mappings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "backup/internal/value/collections/filter.h"

namespace backup::value::collections {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Reports a failed parse and returns an empty map so that the test can go on. The streamed text is
// evaluated just on failure, so error() isn't called on a result that holds mappings.
CollectionMappings Parse(std::string_view text) {
  base::Result<CollectionMappings> m = ParseCollectionStringMappings(text);
  EXPECT_TRUE(m.has_value()) << text << ": " << m.error().Message();
  return m.value_or(CollectionMappings{});
}

TEST(ParseCollectionStringMappings, Valid) {
  EXPECT_TRUE(Parse("").empty());
  // Spaces around a side are dropped, and the pairs come back in map order, with archive ahead of
  // sales although it was written second.
  EXPECT_THAT(Parse(" sales.eu = sales.us ,archive=backup"),
              ElementsAre(Pair(CollectionString{"archive", "", ""}, CollectionString{"backup", "", ""}),
                          Pair(CollectionString{"sales", "eu", ""}, CollectionString{"sales", "us", ""})));
  // These texts are checked for acceptance, not for their exact pairs. The last one sends the
  // scopes eu and asia to the same destination, which parsing allows because the overlap check
  // looks at sources.
  for (const char* text : {
           "sales._default._default=archive.eu.orders",
           "sales._default._default=sales.eu.orders",
           // A system scope onto itself, and anything onto a default one.
           "sales._system=sales._system",
           "sales.eu.orders=sales._default._default",
           "sales.eu=sales.us,sales.asia=sales.us,sales.us2.orders=sales.us.orders,archive.eu.orders=archive.us.orders",
       }) {
    EXPECT_FALSE(Parse(text).empty()) << text;
  }
}

TEST(ParseCollectionStringMappings, Errors) {
  struct Case {
    std::string text;
    base::Error is;  // nil: only the message is checked
    std::string message;
  };
  // The comma cases fail because an empty item is left at the end, the start or the middle. In
  // sales=backup,sales=archive the sort keys are "sales.backup" and "sales.archive", so archive is
  // accepted first and backup is reported. In the last two cases sales is the source bucket of two
  // pairs, which breaks a rule on the whole set, so the message names no single pair.
  const Case cases[] = {
      {"sales=archive,", ErrInvalidCollectionMappingString, "invalid collection mapping string"},
      {",sales=archive", ErrInvalidCollectionMappingString, "invalid collection mapping string"},
      {"sales=archive,,a=b", ErrInvalidCollectionMappingString, "invalid collection mapping string"},
      {"sales=archive=x", ErrInvalidCollectionMappingPair,
       "invalid collection string pair expect a comma separated list of collection string mappings"},
      {"sales=", ErrInvalidCollectionMappingPair, ErrInvalidCollectionMappingPair.Message()},
      {"=sales", ErrInvalidCollectionMappingPair, ErrInvalidCollectionMappingPair.Message()},
      {"sales", ErrInvalidCollectionMappingPair, ErrInvalidCollectionMappingPair.Message()},
      {"sa les=archive", {},
       "failed to parse source collection string: invalid collection string bucket name contains invalid characters"},
      {"sales= ", {}, "failed to parse sink collection string: invalid collection string expected a non-empty string"},
      {"sales.eu=archive.eu", ErrMappingWithMismatchedBuckets,
       "invalid mapping 'sales.eu=archive.eu', scopes/collections can only be mapped inside the same bucket"},
      {"sales.eu.orders=archive.eu.orders", ErrMappingWithMismatchedBuckets,
       "invalid mapping 'sales.eu.orders=archive.eu.orders', scopes/collections can only be mapped inside the same "
       "bucket"},
      {"sales._default=sales.eu", ErrMappingDefaultScope,
       "invalid mapping 'sales._default=sales.eu', mapping the '_default' scope is unsupported; you must manually "
       "map each collection inside '_default'"},
      {"sales.eu=sales._system", ErrInvalidRemapSystemScopeOrCollection,
       "invalid mapping 'sales.eu=sales._system', remapping data into system scopes/collections is unsupported"},
      // The system rule comes first.
      {"sales._default=sales._system", ErrInvalidRemapSystemScopeOrCollection,
       "invalid mapping 'sales._default=sales._system', remapping data into system scopes/collections is "
       "unsupported"},
      {"sales.eu=sales.us.orders", ErrMappingAtMismatchedLevels,
       "invalid mapping 'sales.eu=sales.us.orders', mapping is only supported at the same level, you can only map "
       "buckets to buckets, scopes to scopes and collections to collections"},
      // Pairs are checked in sorted order, so the second item is the one reported.
      {"sales.eu=sales.us,sales.eu=sales.eu2", ErrScopeOrParentAlreadyMapped,
       "invalid mapping 'sales.eu=sales.us', scope or parent bucket has already been mapped"},
      {"sales=backup,sales=archive", ErrBucketAlreadyMapped,
       "invalid mapping 'sales=backup', bucket has already been mapped"},
      {"sales.eu=sales.abc,sales.eu.zz=sales.us.zz", ErrCollectionOrParentAlreadyMapped,
       "invalid mapping 'sales.eu.zz=sales.us.zz', collection or parent bucket/scope has already been mapped"},
      {"sales.eu.orders=sales.us.orders,sales.eu=sales.asia", ErrScopeOrParentAlreadyMapped,
       "invalid mapping 'sales.eu=sales.asia', scope or parent bucket has already been mapped"},
      {"sales._default._default=archive.eu.orders,sales.us=sales.eu", ErrInvalidUseOfBucketToCollectionMapping,
       "buckets mapped into a collection can't be mapped elsewhere"},
      {"sales._default._default=archive.eu.orders,sales._default._default=backup.eu.orders",
       ErrInvalidUseOfBucketToCollectionMapping, "buckets mapped into a collection can't be mapped elsewhere"},
  };
  for (const Case& c : cases) {
    base::Result<CollectionMappings> got = ParseCollectionStringMappings(c.text);
    // ASSERT stops the test here, since a result that holds mappings has no error to read below.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
    // An unset error skips the chain test; the two parse failures with {} rely on their message.
    if (c.is) {
      EXPECT_TRUE(base::Is(got.error(), c.is)) << c.text;
    }
  }

  base::Result<CollectionMappings> got = ParseCollectionStringMappings("sales.eu=sales.us.orders");
  const ErrInvalidMapping* record = base::As<ErrInvalidMapping>(got.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->source, (CollectionString{"sales", "eu", ""}));
  EXPECT_EQ(record->sink, (CollectionString{"sales", "us", "orders"}));
  EXPECT_EQ(record->inner_error, ErrMappingAtMismatchedLevels);
  // A side that does not parse keeps its record in the chain.
  EXPECT_NE(base::As<ErrInvalidCollectionString>(ParseCollectionStringMappings("sales=a.b.c.d").error()), nullptr);
}

TEST(CollectionMappings, RemapText) {
  const CollectionMappings m = Parse("sales.eu=sales.us,sales.asia.orders=sales.us.refunds,archive=backup");
  // The archive pair is filtered out by its source bucket. Without bucket names the sort compares
  // "asia.orders" with "eu", so the collection comes first.
  EXPECT_EQ(m.ToRemapString("sales", false), "asia.orders:us.refunds,eu:us");
  EXPECT_EQ(m.ToRemapString("", true), "archive:backup,sales.asia.orders:sales.us.refunds,sales.eu:sales.us");
  // A bucket pair has no scope or collection to name, so it adds nothing without bucket names.
  EXPECT_EQ(m.ToRemapString("archive", false), "");
  EXPECT_EQ(m.ToRemapString("archive", true), "archive:backup");
  // The literal holds my\.bucket: the escaped dot belongs to the bucket name and is escaped again
  // in the output.
  EXPECT_EQ(Parse("my\\.bucket=archive").ToRemapString("", true), "my\\.bucket:archive");
}

TEST(CollectionMappings, DuplicateDestinationsAndEdgeCaseRestore) {
  EXPECT_TRUE(Parse("sales.eu=sales.us,sales.asia=sales.us").DuplicateDestinationMappings());
  EXPECT_FALSE(Parse("sales.eu=sales.us,sales.us=sales.eu").DuplicateDestinationMappings());

  EXPECT_TRUE(Parse("sales._default._default=archive.eu.orders").PerformingEdgeCaseRestore());
  EXPECT_FALSE(Parse("sales._default._default=sales.eu.orders").PerformingEdgeCaseRestore());
  // A bucket pair has empty scope and collection names, so it doesn't count as the default
  // collection.
  EXPECT_FALSE(Parse("sales=archive").PerformingEdgeCaseRestore());
}

TEST(CollectionFilter, SourceIDsInOrder) {
  CollectionFilter filter = NewCollectionFilter();
  EXPECT_EQ(filter.String(), "");
  // Keys go in out of order, and the result is sorted as numbers: sorted as text, 4294967295 would
  // come before 8. That value is the largest a uint32_t holds.
  filter[9] = 1;
  filter[0] = 2;
  filter[8] = 3;
  filter[4294967295u] = 0;
  EXPECT_EQ(filter.String(), "0,8,9,4294967295");
  EXPECT_THAT(filter.SourceIDs(), ElementsAre(0u, 8u, 9u, 4294967295u));
}

}  // namespace
}  // namespace backup::value::collections
