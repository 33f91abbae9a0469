// Bucket mappings of a restore plan, restrictions and the collection filters sent to services.
#include "backup/internal/value/bucket_mapping.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backup/internal/value/collections/collection_string.h"
#include "base/json.h"

namespace backup::value {
namespace {

using collections::CollectionString;

// Takes the manifest by value, so a caller that passes a named one keeps its own copy and can go
// on changing it.
std::shared_ptr<Manifest> Shared(Manifest m) { return std::make_shared<Manifest>(std::move(m)); }

// Builds the record expected from a fresh mapping, with equal sides and remapping false, but
// without the name check.
std::shared_ptr<CollectionMapping> Same(std::string b, std::string s, std::string c = "") {
  CollectionString cs{std::move(b), std::move(s), std::move(c)};
  return std::make_shared<CollectionMapping>(CollectionMapping{cs, cs, false});
}

TEST(BucketMapping, FreshMappingOfDefaultManifest) {
  auto manifest = Shared(NewManifest());
  base::Result<BucketMapping> m = NewBucketMapping("b", "u1", manifest);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // This compares pointers: source and sink must be the very record passed in, not equal copies of
  // it.
  EXPECT_EQ(m->source_manifest, manifest);
  EXPECT_EQ(m->sink_manifest, manifest);
  EXPECT_EQ(m->source_bucket, "b");
  EXPECT_EQ(m->sink_uuid, "u1");
  // The default manifest has one scope with one collection, which gives two mappings, the scope's
  // before the collection's.
  ASSERT_EQ(m->collection_mappings.size(), 2u);
  EXPECT_EQ(*m->collection_mappings[0], *Same("b", "_default"));
  EXPECT_EQ(*m->collection_mappings[1], *Same("b", "_default", "_default"));
  EXPECT_TRUE(m->collection_mappings.IsDefault());

  const std::string manifest_json =
      R"({"uid":"0","scopes":[{"uid":"0","name":"_default","collections":[{"uid":"0","name":"_default",)"
      R"("maxTTL":0,"history":false}]}],"scope_tombstones":[],"collection_tombstones":[]})";
  const std::string json = base::Marshal(*m).value();
  // The shared manifest is written out in full under both keys, which is why reading the text back
  // yields two separate records.
  EXPECT_EQ(json, R"({"source_manifest":)" + manifest_json + R"(,"sink_manifest":)" + manifest_json +
                      R"(,"source_bucket":"b","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u1",)"
                      R"("collection_mappings":[{"source":{"bucket":"b","scope":"_default"},)"
                      R"("sink":{"bucket":"b","scope":"_default"},"remapping":false},)"
                      R"({"source":{"bucket":"b","scope":"_default","collection":"_default"},)"
                      R"("sink":{"bucket":"b","scope":"_default","collection":"_default"},"remapping":false}]})");
  BucketMapping back;
  ASSERT_TRUE(base::Unmarshal(json, back).has_value());
  // BucketMapping has no equality operator, so the round trip is compared as text.
  EXPECT_EQ(base::Marshal(back).value(), json);
  EXPECT_NE(back.source_manifest, back.sink_manifest) << "two records once read back";

  // The system scope adds mappings, so the bucket no longer holds only its defaults.
  Manifest with_system = NewManifest();
  ASSERT_TRUE(with_system.CreateScope(1, 8, "_system").has_value());
  // The second argument is the id of the scope the collection goes into: 8 is the "_system" scope
  // just created, while 0 in the invalid-name test is "_default".
  ASSERT_TRUE(with_system.CreateCollection(2, 8, 8, "_query", 0).has_value());
  m = NewBucketMapping("b", "u1", Shared(with_system));
  ASSERT_TRUE(m.has_value());
  // Two mappings for the defaults plus a scope and a collection for the system scope. They come
  // last because scope id 8 sorts after 0.
  ASSERT_EQ(m->collection_mappings.size(), 4u);
  EXPECT_EQ(*m->collection_mappings[2], *Same("b", "_system"));
  EXPECT_EQ(*m->collection_mappings[3], *Same("b", "_system", "_query"));
  EXPECT_FALSE(m->collection_mappings.IsDefault());
}

// An empty manifest is not the same as a null one: it is still written under both manifest keys,
// and only "collection_mappings" disappears.
TEST(BucketMapping, NoLiveScopesLeavesOutTheMappings) {
  Manifest empty;
  empty.id = 7;
  base::Result<BucketMapping> m = NewBucketMapping("b", "u", Shared(empty));
  ASSERT_TRUE(m.has_value());
  const std::string manifest = R"({"uid":"7","scopes":[],"scope_tombstones":[],"collection_tombstones":[]})";
  EXPECT_EQ(base::Marshal(*m).value(), R"({"source_manifest":)" + manifest + R"(,"sink_manifest":)" + manifest +
                                           R"(,"source_bucket":"b","sink_bucket":"b","source_uuid":"u","sink_uuid":"u"})");
}

TEST(BucketMapping, InvalidNamesFail) {
  Manifest bad_scope = NewManifest();
  ASSERT_TRUE(bad_scope.CreateScope(1, 8, "%eu").has_value());
  base::Result<BucketMapping> m = NewBucketMapping("b", "u", Shared(bad_scope));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(),
            "failed to get collection string for 'b.%eu': invalid collection string scope/collection name cannot "
            "start with '%'");
  // The added prefix must not hide the cause: the typed error can still be found inside the
  // wrapped one.
  EXPECT_NE(base::As<collections::ErrInvalidCollectionString>(m.error()), nullptr);

  Manifest bad_collection = NewManifest();
  // The scope's own name is valid here, so its mapping succeeds and the failure comes from the
  // collection, with a three-part name in the message.
  ASSERT_TRUE(bad_collection.CreateCollection(1, 0, 8, "a b", 0).has_value());
  m = NewBucketMapping("b", "u", Shared(bad_collection));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(),
            "failed to get collection string for 'b._default.a b': invalid collection string scope/collection name "
            "contains invalid characters");

  // Bucket "a" maps without trouble before "b" fails, yet the call as a whole returns only the
  // error.
  base::Result<std::vector<BucketMapping>> all =
      NewBucketMappings({{"a", "1"}, {"b", "2"}}, {{"a", Shared(NewManifest())}, {"b", Shared(bad_collection)}});
  ASSERT_FALSE(all.has_value());
  // With 0 as its start position, rfind can match only at the beginning of the text, so this is a
  // prefix check.
  EXPECT_EQ(all.error().Message().rfind("failed to get cloned mapping for bucket 'b': failed to get collection", 0), 0u)
      << all.error().Message();

  // A bucket that has a UUID but no manifest is an error, not an empty mapping.
  all = NewBucketMappings({{"a", "1"}}, {});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Message(), "failed to get cloned mapping for bucket 'a': no collection manifest for the bucket");
}

TEST(BucketMapping, NewBucketMappings) {
  // No buckets at all is a success with an empty list.
  base::Result<std::vector<BucketMapping>> all = NewBucketMappings({}, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());

  all = NewBucketMappings({{"a", "1"}, {"b", "2"}}, {{"a", Shared(NewManifest())}, {"b", Shared(NewManifest())}});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // With two buckets this shows that each mapping carries its own bucket's name, both on the
  // record and in its collection mappings.
  for (const BucketMapping& m : *all) {
    EXPECT_EQ(m.source_bucket, m.sink_bucket);
    EXPECT_EQ(m.collection_mappings.size(), 2u);
    EXPECT_EQ(m.collection_mappings[0]->source.bucket, m.source_bucket);
  }
}

TEST(CollectionMappings, IsDefaultAndOrder) {
  // The false rows each break one condition: the number of mappings, the level, a name, or a
  // mapping that is null. The null row must answer false without being dereferenced.
  const struct {
    CollectionMappings list;
    bool want;
  } cases[] = {
      {{Same("b", "_default", "_default"), Same("b", "_default")}, true},
      // Sinks are not looked at.
      {{Same("b", "_default"),
        std::make_shared<CollectionMapping>(CollectionMapping{{"b", "_default", "_default"}, {"c", "x", "y"}, true})},
       true},
      {{Same("b", "_default")}, false},
      {{Same("b", "_default"), Same("b", "_default")}, false},
      {{Same("b", "_default"), Same("b", "_default", "x")}, false},
      {{Same("b", "s"), Same("b", "_default", "_default")}, false},
      {{Same("b", "_default"), Same("b", "_default", "_default"), Same("b", "s")}, false},
      {{Same("b", "_default"), nullptr}, false},
  };
  // The rows have no names, so a failure prints the row's index.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].list.IsDefault(), cases[i].want) << i;

  // By the source's text, byte by byte: "b.S" < "b._default" < "b.a" < "b.a.x", and an escaped dot.
  CollectionMappings list = {Same("b", "a", "x"), Same("b", "_default"), Same("b", "a"), Same("b", "S"),
                             Same("a.b", "s")};
  // Before sorting, index 0 is "b.a.x" and index 1 is "b._default"; '_' (0x5F) comes before 'a'
  // (0x61).
  EXPECT_TRUE(list.Less(1, 0));
  EXPECT_FALSE(list.Less(0, 1));
  list.Sort();
  std::vector<std::string> got;
  for (const auto& m : list) got.push_back(m->source.String());
  // Capital 'S' (0x53) sorts before '_' and that before 'a', so the order is not alphabetical
  // without regard to case. The dot inside bucket "a.b" is escaped, which keeps it apart from the
  // dot between the parts.
  EXPECT_EQ(got, (std::vector<std::string>{"a\\.b.s", "b.S", "b._default", "b.a", "b.a.x"}));
}

TEST(Restrictions, JSONAndVersion) {
  // The version is written under "server_version", although the field is called orvelle_version.
  const Restrictions r{std::string(ConflictResolutionTypeAcceptAll), {"7.6.1", false}};
  const std::string json = R"({"conflict_resolution":"accept_all",)"
                           R"("server_version":{"min_version":"7.6.1","is_mixed_cluster":false}})";
  EXPECT_EQ(base::Marshal(r).value(), json);
  Restrictions back;
  ASSERT_TRUE(base::Unmarshal(json, back).has_value());
  EXPECT_EQ(back.GetVersion(), "7.6.1");
  EXPECT_EQ(back.conflict_resolution, "accept_all");
}

TEST(CollectionsMetaData, ToValues) {
  EXPECT_TRUE(CollectionsMetaData{}.ToValues().empty());
  // Empty texts are left out of the JSON as well, so a record without filters is an empty object.
  EXPECT_EQ(base::Marshal(CollectionsMetaData{}).value(), "{}");
  const CollectionsMetaData md{"eu", "", "eu:us"};
  const base::Values v = md.ToValues();
  // The colon is percent-encoded in the URL form but stays as it is in the JSON below.
  EXPECT_EQ(v.Encode(), "include=eu&remap=eu%3Aus");
  // An empty filter must be absent, not sent as "exclude=".
  EXPECT_FALSE(v.Has("exclude"));
  EXPECT_EQ(base::Marshal(md).value(), R"({"include_data":"eu","remap_data":"eu:us"})");
}

}  // namespace
}  // namespace backup::value
