// The JSON forms of manifests, scopes, collections and bulk updates.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "backup/internal/value/manifest.h"

namespace backup::value {
namespace {

// Checks the JSON forms by comparing exact text, so key order, omitted keys and hexadecimal ids
// are all part of what is tested. Json and Read wrap base::Marshal and base::Unmarshal and report
// a failure without ending the test. kStored serves both the round trip and the failure cases,
// where it is the content a failed read must leave alone. Facts the text cannot show, such as
// scope_id and records shared between a scope and the index, are checked on the model itself.
std::string Json(const auto& v) {
  auto text = base::Marshal(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

Manifest Read(const std::string& text) {
  Manifest m;
  auto r = base::Unmarshal(text, m);
  // ASSERT would not compile in a function that returns a value. The streamed message is evaluated
  // on failure alone, so r.error() is not reached after a good read.
  EXPECT_TRUE(r.has_value()) << r.error().Message() << "\n" << text;
  return m;
}

TEST(ManifestJSON, EmptyManifestWritesEveryList) {
  // Empty lists are written as [], neither dropped nor null.
  EXPECT_EQ(Json(Manifest{}), R"({"uid":"0","scopes":[],"scope_tombstones":[],"collection_tombstones":[]})");
}

// A uid above 2^53, a metered flag set in both ways and unset, live and dropped records.
const std::string kStored =
    R"({"uid":"20000000000001","scopes":[)"
    R"({"uid":"0","name":"_default","collections":[{"uid":"0","name":"_default","maxTTL":0,"history":false}]},)"
    R"({"uid":"8","name":"eu","collections":[{"uid":"8","name":"orders","metered":false,"maxTTL":-1,"history":true},)"
    R"({"uid":"ffffffff","name":"users","metered":true,"maxTTL":60,"history":false}]}],)"
    R"("scope_tombstones":[{"uid":"9","name":"us","collections":[{"uid":"1a","name":"old","maxTTL":0,"history":false}]}],)"
    R"("collection_tombstones":[{"uid":"b","name":"gone","maxTTL":5,"history":false}]})";

TEST(ManifestJSON, RoundTripKeepsIdsAndLinksRecords) {
  Manifest m = Read(kStored);
  // A 2 followed by 13 hexadecimal digits is 2^53, and the last digit adds 1. A double cannot hold
  // this number, so a detour through one would show.
  EXPECT_EQ(m.id, (uint64_t{1} << 53) + 1);
  EXPECT_EQ(Json(m), kStored);

  // Collections 0, 8 and ffffffff; the tombstones 1a and b are not counted.
  ASSERT_EQ(m.collections.size(), 3u);
  // Compares pointers: the index and the scope must hold one record, not two equal ones.
  EXPECT_EQ(m.collections.at(0xffffffff), m.scopes.at(8)->collections.at(0xffffffff));
  EXPECT_EQ(m.collections.at(0xffffffff)->scope_id, 8u);
  EXPECT_EQ(m.collections.at(8)->metered, false);
  EXPECT_FALSE(m.collections.at(0)->metered.has_value());
  // Dropped records stay out of the index; collection tombstones belong to no scope.
  EXPECT_FALSE(m.collections.contains(0x1a));
  EXPECT_EQ(m.scope_tombstones.at(9)->collections.at(0x1a)->scope_id, 9u);
  EXPECT_EQ(m.collection_tombstones.at(0xb)->scope_id, 0u);

  Manifest big;
  // Above the largest signed 64-bit value, so the id has to stay unsigned both ways.
  big.id = 0xfffffffffffffffe;
  EXPECT_EQ(Json(big), R"({"uid":"fffffffffffffffe","scopes":[],"scope_tombstones":[],"collection_tombstones":[]})");
  EXPECT_EQ(Read(Json(big)).id, 0xfffffffffffffffeu);
}

TEST(ManifestJSON, ReadsTheClustersForm) {
  // No tombstone lists, upper-case digits, keys in another order and keys the model does not keep.
  Manifest m = Read(R"({"uid":"1A","isEnterprise":true,"scopes":[{"name":"eu","uid":"8","collections":[)"
                    R"({"name":"orders","uid":"C","maxTTL":3600,"history":true,"metered":true}]}]})");
  EXPECT_EQ(m.id, 26u);
  EXPECT_TRUE(m.scope_tombstones.empty());
  EXPECT_TRUE(m.collection_tombstones.empty());
  ASSERT_TRUE(m.collections.contains(12));
  // The fifth value is scope_id. It is 0 here although the real one is 8, because Equal ignores
  // it; the next line checks it.
  EXPECT_TRUE(m.collections.at(12)->Equal(Collection{12, "orders", true, 3600, 0, true}));
  EXPECT_EQ(m.collections.at(12)->scope_id, 8u);

  // A later record with the same id wins, in the scope and in the index.
  m = Read(R"({"uid":"1","scopes":[{"uid":"8","name":"eu","collections":[)"
           R"({"uid":"9","name":"first"},{"uid":"9","name":"second"}]}]})");
  EXPECT_EQ(m.collections.at(9)->name, "second");
  EXPECT_EQ(m.scopes.at(8)->collections.at(9), m.collections.at(9));
}

TEST(ManifestJSON, BadInputFailsAndKeepsTheReceiver) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The manifest uid is valid, so a failure must come from the scope uid passed in.
  auto scope_uid = [](const char* uid) { return R"({"uid":"1","scopes":[{"uid":")" + std::string(uid) + R"(","name":"eu"}]})"; };
  // The limits are tried one past the end: "100000000" is 2^32 for a scope, and the 1 with sixteen
  // zeros is 2^64 for the manifest. The last two cases fail in the JSON reader, before an id is
  // parsed.
  const std::vector<Case> cases = {
      {scope_uid("100000000"), R"(strconv.ParseUint: parsing "100000000": value out of range)"},
      {scope_uid("0x8"), R"(strconv.ParseUint: parsing "0x8": invalid syntax)"},
      {scope_uid("-1"), R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {R"({"scopes":[]})", R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {R"({"uid":"10000000000000000"})", R"(strconv.ParseUint: parsing "10000000000000000": value out of range)"},
      {R"({"uid":"1","collection_tombstones":[{"uid":"g"}]})", R"(strconv.ParseUint: parsing "g": invalid syntax)"},
      {R"({"uid":"1","scopes":[{"uid":"8","collections":[{"uid":"1ffffffff"}]}]})",
       R"(strconv.ParseUint: parsing "1ffffffff": value out of range)"},
      {R"({"uid":26})", "json: cannot unmarshal number into Go struct field manifestJSON.uid of type string"},
      {R"({"uid":"1",)", "unexpected end of JSON input"},
  };
  const std::string before = Json(Read(kStored));
  for (const Case& c : cases) {
    // Starts from a filled manifest, so a partly applied read would change the text compared
    // below.
    Manifest m = Read(kStored);
    auto r = base::Unmarshal(c.json, m);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Message(), c.message) << c.json;
    EXPECT_EQ(Json(m), before) << c.json;
  }
  // 33 bits are too many for a scope but fine for a manifest uid.
  EXPECT_EQ(Read(R"({"uid":"100000000"})").id, 0x100000000u);
}

TEST(ManifestJSON, ScopeAndCollectionOnTheirOwn) {
  Collection c{.id = 0xff, .name = "orders", .metered = true, .max_ttl = -1, .scope_id = 3, .history = true};
  const std::string text = R"({"uid":"ff","name":"orders","metered":true,"maxTTL":-1,"history":true})";
  EXPECT_EQ(Json(c), text);
  // Scope 7 differs from the 3 in c, which shows that the value comes from the receiver and not
  // from the text.
  Collection back{.scope_id = 7};
  ASSERT_TRUE(base::Unmarshal(text, back).has_value());
  EXPECT_TRUE(back.Equal(c));
  EXPECT_EQ(back.scope_id, 7u);  // not serialised, so not touched

  Scope s;
  ASSERT_TRUE(base::Unmarshal(R"({"uid":"8","name":"eu","collections":[)" + text + "]}", s).has_value());
  EXPECT_EQ(s.id, 8u);
  // The same collection text now gets scope 8, taken from the scope around it.
  EXPECT_EQ(s.collections.at(0xff)->scope_id, 8u);
  EXPECT_EQ(Json(s), R"({"uid":"8","name":"eu","collections":[)" + text + "]}");
}

TEST(BulkUpdateManifestJSON, BodyLeavesOutZeroTTLAndUnsetHistory) {
  BulkUpdateManifest b = NewBulkUpdateManifest(0x123456789abcdef0);
  ASSERT_TRUE(b.CreateScope("eu").has_value());
  ASSERT_TRUE(b.CreateScope("us").has_value());
  // The three collections cover the omissions: "a" keeps just its name, "b" still writes history
  // false, and "c" writes a negative max TTL because it is not zero.
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "a", 0, std::nullopt).has_value());
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "b", 60, false).has_value());
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "c", -5, true).has_value());
  const std::string text = R"({"scopes":[{"name":"eu","collections":[{"name":"a"},{"name":"b","maxTTL":60,"history":false},)"
                           R"({"name":"c","maxTTL":-5,"history":true}]},{"name":"us","collections":[]}]})";
  EXPECT_EQ(Json(b), text);
  EXPECT_EQ(b.ValidOnUID(), "123456789abcdef0");

  // A different uid and an extra scope show what reading does: "stale" must vanish, 42 must stay.
  BulkUpdateManifest back = NewBulkUpdateManifest(42);
  ASSERT_TRUE(back.CreateScope("stale").has_value());
  ASSERT_TRUE(base::Unmarshal(text, back).has_value());
  EXPECT_EQ(back.valid_on, 42u);
  EXPECT_EQ(Json(back), text);
  EXPECT_EQ(back.scopes.at("eu").collections.at("b").history, false);
  EXPECT_FALSE(back.scopes.at("eu").collections.at("a").history.has_value());
}

TEST(CollectionInfoJSON, GoFieldNamesAsKeys) {
  // The second number is 2^64 - 1, the largest uint64_t, and must be written in full.
  const CollectionInfo info{3, 18446744073709551615u};
  EXPECT_EQ(Json(info), R"({"Mutations":3,"Deletions":18446744073709551615})");
  CollectionInfo back;
  // The lower-case "mutations" still fills Mutations, so the reader matches keys without regard to
  // case.
  ASSERT_TRUE(base::Unmarshal(R"({"mutations":3,"Deletions":18446744073709551615})", back).has_value());
  EXPECT_EQ(back, info);
}

}  // namespace
}  // namespace backup::value
