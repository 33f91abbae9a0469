// The manifest model: lookups, changes, copies, classification, conflicts and bulk updates.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "backup/internal/value/manifest.h"

namespace backup::value {
namespace {

// uid 10: _default/_default (0), eu (8) holding orders (8) and users (9, max TTL 60).
Manifest Sample() {
  // Each change takes the new manifest uid first, then the scope id, then the collection id. Scope
  // ids and collection ids are counted apart, so both a scope and a collection can be 8.
  Manifest m = NewManifest();
  EXPECT_TRUE(m.CreateScope(10, 8, "eu").has_value());
  EXPECT_TRUE(m.CreateCollection(10, 8, 8, "orders", 0).has_value());
  EXPECT_TRUE(m.CreateCollection(10, 8, 9, "users", 60).has_value());
  return m;
}

// Gives the tests one text to compare whole manifests or bulk updates by. It shows neither
// scope_id nor whether two places share a record, so those need checks of their own.
std::string ManifestJson(const auto& v) {
  auto text = base::Marshal(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(Manifest, NewManifestSharesTheDefaultCollection) {
  Manifest m = NewManifest();
  EXPECT_EQ(m.id, 0u);
  ASSERT_EQ(m.scopes.size(), 1u);
  ASSERT_EQ(m.collections.size(), 1u);
  EXPECT_TRUE(m.scopes.at(0)->Default());
  // Pointer equality: a change made through the index is also seen through the scope.
  EXPECT_EQ(m.scopes.at(0)->collections.at(0), m.collections.at(0));
  EXPECT_TRUE(m.collections.at(0)->Default());
  EXPECT_FALSE(m.collections.at(0)->metered.has_value());
  EXPECT_TRUE(m.scope_tombstones.empty());
  EXPECT_TRUE(m.collection_tombstones.empty());
}

TEST(Manifest, ErrorTexts) {
  struct Case {
    base::Error err;
    std::string text;
  };
  // Lookups can share this manifest, while the two failing Create calls below run on fresh samples
  // because they need a mutable one.
  const Manifest m = Sample();
  // The wording depends on what is known. A missing id 3 is named, whereas asking an empty
  // Manifest for id 0 gives the bare "scope not found". For a taken collection id, the text has
  // the requested name: "other" appears, not the stored "users".
  const std::vector<Case> cases = {
      {m.GetScopeByName("us").error(), "scope 'us' not found"},
      {m.GetCollectionByID(12).error(), "collection with id 12 not found"},
      {m.GetScopeByID(3).error(), "scope with id 3 not found"},
      {Manifest{}.GetScopeByID(0).error(), "scope not found"},
      {Manifest{}.GetCollectionByName(0, "x").error(), "scope not found"},
      {m.GetCollectionByName(8, "x").error(), "collection 'x' not found"},
      {Manifest{}.GetScopeByCollectionID(0).error(), "collection not found"},
      {NewBulkUpdateManifest(0).DeleteScope("_default").error(), "scope '_default' with id 0 not found"},
      {Sample().CreateScope(11, 8, "eu").error(), "scope 'eu' with id 8 already exists"},
      {Sample().CreateCollection(11, 8, 9, "other", 0).error(), "collection 'other' with id 9 already exists"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.text);

  const base::Error not_found = m.GetCollectionByID(12).error();
  EXPECT_TRUE(IsErrNotFound(not_found));
  // Wrapping must not hide the type: the check looks through the added context to the error
  // inside.
  EXPECT_TRUE(IsErrNotFound(base::Wrap("failed to look up", not_found)));
  EXPECT_EQ(base::As<ErrNotFound>(not_found)->res, "collection");
  EXPECT_FALSE(IsErrNotFound(Sample().CreateScope(11, 8, "eu").error()));
  // The text equals that of the real error above, but the type is missing, so the check goes by
  // type and not by wording.
  EXPECT_FALSE(IsErrNotFound(base::Error::New("collection with id 12 not found")));
}

TEST(Manifest, Lookups) {
  const Manifest m = Sample();
  // The lookup hands out the stored pointer itself, not a copy, so a change made through the
  // result would alter the manifest.
  EXPECT_EQ(*m.GetCollectionByName(8, "users"), m.collections.at(9));
  EXPECT_EQ(*m.GetScopeByCollectionID(9), m.scopes.at(8));
  EXPECT_EQ((*m.GetScopeByName("eu"))->id, 8u);

  // A collection whose scope is gone reports the missing scope.
  Manifest orphan = Sample();
  // Erasing from the map directly leaves collection 9 in the index, which DeleteScope would not.
  // The lookup therefore finds the collection, follows its scope_id 8 and fails at the second
  // step.
  orphan.scopes.erase(8);
  auto got = orphan.GetScopeByCollectionID(9);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "scope with id 8 not found");

  // Both id and name must match. The checks below change one of them at a time: scope 8 under
  // another name, then collection "users" under id 10.
  EXPECT_TRUE(m.ScopeExists(Scope{8, "eu", {}}));
  EXPECT_FALSE(m.ScopeExists(Scope{8, "us", {}}));
  EXPECT_TRUE(m.CollectionExists(Collection{.id = 9, .name = "users"}));
  EXPECT_FALSE(m.CollectionExists(Collection{.id = 10, .name = "users"}));
  EXPECT_FALSE(m.CollectionTombstoneExists(Collection{.id = 9, .name = "users"}));
}

TEST(Manifest, FailedChangesLeaveEverythingAsItWas) {
  // The text includes the uid, so it also proves that a failed change does not move it from 10 to
  // the 11 passed in.
  const std::string before = ManifestJson(Sample());
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    base::Result<void> (*change)(Manifest&);
  };
  // The cases fail at different checks. In the update case the name "x" is new but the max TTL is
  // still 60, so a new name alone does not count as an update.
  const std::vector<Case> cases = {
      {"scope exists", [](Manifest& m) { return m.CreateScope(11, 8, "other"); }},
      {"no such scope", [](Manifest& m) { return m.DeleteScope(11, 3); }},
      {"collection into a missing scope", [](Manifest& m) { return m.CreateCollection(11, 3, 12, "x", 0); }},
      {"collection id taken in the scope", [](Manifest& m) { return m.CreateCollection(11, 8, 8, "other", 5); }},
      {"update with the same max TTL", [](Manifest& m) { return m.CreateCollectionAllowingUpdate(11, 8, 9, "x", 60); }},
      {"delete from a missing scope", [](Manifest& m) { return m.DeleteCollection(11, 3, 8); }},
      {"delete a missing collection", [](Manifest& m) { return m.DeleteCollection(11, 8, 12); }},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case keeps one failure from hiding another.
    Manifest m = Sample();
    EXPECT_FALSE(c.change(m).has_value()) << c.what;
    EXPECT_EQ(ManifestJson(m), before) << c.what;
  }
}

TEST(Manifest, DeleteScopeDropsItsCollectionsWithoutTombstones) {
  Manifest m = Sample();
  ASSERT_TRUE(m.DeleteScope(11, 8).has_value());
  EXPECT_EQ(m.id, 11u);
  EXPECT_FALSE(m.scopes.contains(8));
  ASSERT_TRUE(m.scope_tombstones.contains(8));
  // The tombstone keeps the scope but not its contents: orders and users leave the index and are
  // not recorded as dropped collections either.
  EXPECT_TRUE(m.scope_tombstones.at(8)->collections.empty());
  EXPECT_EQ(m.collections.size(), 1u);  // only _default
  EXPECT_TRUE(m.collection_tombstones.empty());
}

TEST(Manifest, DeleteCollection) {
  Manifest m = Sample();
  ASSERT_TRUE(m.DeleteCollection(11, 8, 9).has_value());
  EXPECT_EQ(m.id, 11u);
  // The collection has to leave both places that hold it, the scope and the index, before it is
  // found among the tombstones.
  EXPECT_FALSE(m.scopes.at(8)->collections.contains(9));
  EXPECT_FALSE(m.collections.contains(9));
  EXPECT_TRUE(m.CollectionTombstoneExists(Collection{.id = 9, .name = "users"}));

  // Named with another live scope, the collection leaves the index but stays in its own scope.
  ASSERT_TRUE(m.DeleteCollection(12, 0, 8).has_value());
  EXPECT_FALSE(m.collections.contains(8));
  EXPECT_TRUE(m.collection_tombstones.contains(8));
  EXPECT_TRUE(m.scopes.at(8)->collections.contains(8));
}

TEST(Manifest, CreateCollectionAllowingUpdateReplacesOnlyForAnotherMaxTTL) {
  Manifest m = Sample();
  // Set so that the update can be seen to build a new record instead of editing this one.
  m.collections.at(9)->history = true;
  // The max TTL goes from 60 to 120, which is what lets the call replace an existing id; the new
  // name is taken along.
  ASSERT_TRUE(m.CreateCollectionAllowingUpdate(11, 8, 9, "customers", 120).has_value());
  EXPECT_EQ(m.id, 11u);
  const CollectionPtr c = m.collections.at(9);
  // The replacement must go into the scope and the index as one record, or later changes would
  // reach just one of them.
  EXPECT_EQ(m.scopes.at(8)->collections.at(9), c);
  EXPECT_TRUE(c->Equal(Collection{.id = 9, .name = "customers", .max_ttl = 120}));  // a new record: history false
  // Checked apart because Equal leaves the scope out.
  EXPECT_EQ(c->scope_id, 8u);
}

TEST(Manifest, CopyIsDeepAndRebuildsTheIndex) {
  Manifest m = Sample();
  ASSERT_TRUE(m.DeleteCollection(11, 8, 9).has_value());
  // False instead of unset, so a copy that loses the difference would change the text.
  m.collections.at(8)->metered = false;
  // The dropped scope deliberately holds the live collection 8 under key 21. The copy must not
  // keep pointing at the original through this second path.
  m.scope_tombstones.emplace(20, std::make_shared<Scope>(Scope{20, "old", {{21, m.collections.at(8)}}}));

  Manifest c = m.Copy();
  EXPECT_EQ(ManifestJson(c), ManifestJson(m));
  // Inside the copy, the scope and the index share one record again. The next line shows that it
  // is not the original's.
  EXPECT_EQ(c.collections.at(8), c.scopes.at(8)->collections.at(8));
  EXPECT_NE(c.collections.at(8), m.collections.at(8));
  EXPECT_NE(c.scope_tombstones.at(20)->collections.at(21), m.collections.at(8));
  EXPECT_NE(c.collection_tombstones.at(9), m.collection_tombstones.at(9));
  // Edits to the copy, one through the index and one through the scope, must leave the original as
  // it was.
  c.collections.at(8)->metered = true;
  c.scopes.at(8)->name = "us";
  EXPECT_EQ(m.collections.at(8)->metered, false);
  EXPECT_EQ(m.scopes.at(8)->name, "eu");
}

TEST(Collection, EqualComparesMeteredAndIgnoresTheScope) {
  const Collection base{.id = 8, .name = "orders", .max_ttl = 5, .scope_id = 8};
  Collection other = base;
  other.scope_id = 9;
  EXPECT_TRUE(base.Equal(other));
  // Unset and false are different values to Equal, although neither is true.
  other.metered = false;
  EXPECT_FALSE(base.Equal(other));
  // Puts metered back to match, so that history alone makes the next comparison fail.
  other.metered = std::nullopt;
  other.history = true;
  EXPECT_FALSE(base.Equal(other));

  // Unset counts as metered; the flag has to be false to turn metering off.
  EXPECT_TRUE(base.IsMetered());
  other.metered = false;
  EXPECT_FALSE(other.IsMetered());
  EXPECT_TRUE(Collection{.name = "_mobile"}.System());
  // The name is not enough, the id must be 0 too. The extra parentheses keep the comma inside the
  // braces from splitting the macro's argument.
  EXPECT_FALSE((Collection{.id = 1, .name = "_default"}.Default()));
  EXPECT_TRUE(PointerFieldEqual<int>(std::nullopt, std::nullopt));
  // A value of 0 is not the same as no value.
  EXPECT_FALSE(PointerFieldEqual<int>(0, std::nullopt));
  EXPECT_TRUE(IsSystemCollectionID(SystemEventCollectionID));
  EXPECT_FALSE(IsSystemCollectionID(0));
  EXPECT_FALSE(IsSystemCollectionID(8));
}

TEST(Manifest, IsDefault) {
  // Builds a new manifest plus scope 8 "_system" with the collections "_mobile" and "_query". The
  // cases below add one thing to it at a time.
  auto with_system = [] {
    Manifest m = NewManifest();
    EXPECT_TRUE(m.CreateScope(1, 8, "_system").has_value());
    EXPECT_TRUE(m.CreateCollection(2, 8, 8, "_mobile", 0).has_value());
    EXPECT_TRUE(m.CreateCollection(3, 8, 9, "_query", 0).has_value());
    return m;
  };
  struct Case {
    const char* what;
    Manifest m;
    // The second flag is the stricter one: a new manifest passes both checks, while the system
    // scope passes just the first.
    bool is_default, pre_brindle;
  };
  std::vector<Case> cases;
  cases.push_back({"new", NewManifest(), true, true});
  cases.push_back({"with the system scope", with_system(), true, false});
  // Having nothing extra is not enough: without the default scope and collection, the manifest is
  // not a default one.
  cases.push_back({"empty", Manifest{}, false, false});
  {
    Manifest m = with_system();
    // Scope 0 is the default scope, so a user collection there is enough to fail.
    EXPECT_TRUE(m.CreateCollection(4, 0, 10, "users", 0).has_value());
    cases.push_back({"a user collection", std::move(m), false, false});
  }
  {
    Manifest m = with_system();
    // The leading underscore does not help: besides the default scope, "_system" is accepted and
    // "_other" is not.
    EXPECT_TRUE(m.CreateScope(4, 9, "_other").has_value());
    cases.push_back({"a third scope", std::move(m), false, false});
  }
  {
    Manifest m = NewManifest();
    EXPECT_TRUE(m.CreateScope(1, 8, "eu").has_value());
    cases.push_back({"a user scope", std::move(m), false, false});
  }
  {
    Manifest m = NewManifest();
    // The index and the scope share the record, so this rename is seen through both.
    m.collections.at(0)->name = "renamed";
    cases.push_back({"default collection renamed", std::move(m), false, false});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.IsDefault(), c.is_default) << c.what;
    EXPECT_EQ(c.m.IsPreBrindleDefault(), c.pre_brindle) << c.what;
  }
}

TEST(Manifest, Conflicts) {
  const Manifest cluster = Sample();
  // The cluster has "eu" as 8 and the backup has it as 10, printed as 0xa. A conflict means the
  // same name with another id.
  auto backup_scope = std::make_shared<Scope>(Scope{10, "eu", {}});
  auto r = cluster.ScopeConflicts(backup_scope);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "backup scope 'eu' with id 0xa exists with a different ID on the cluster, to proceed either remap it "
            "manually using '--map-data' or automatically map everything by name using the "
            "'--auto-resolve-conflicts' flag. '--auto-resolve-conflicts' should be used only if certain that all "
            "collections/scopes to be restored serve the same purpose as in the cluster");
  // ASSERT because the next line dereferences the result of the same cast.
  ASSERT_NE(base::As<ErrRemapRequired>(r.error()), nullptr);
  // The error carries the caller's own pointer, so the scope to remap can be taken from it.
  EXPECT_EQ(base::As<ErrRemapRequired>(r.error())->scope, backup_scope);
  // Same name and same id is fine, and so is the next case, a name the cluster does not have.
  EXPECT_TRUE(cluster.ScopeConflicts(std::make_shared<Scope>(Scope{8, "eu", {}})).has_value());
  EXPECT_TRUE(cluster.ScopeConflicts(std::make_shared<Scope>(Scope{10, "us", {}})).has_value());

  auto orders = std::make_shared<Collection>(Collection{.id = 0x1f, .name = "orders"});
  // The scope is matched by name: the backup's "eu" is 10 and the cluster's is 8, yet "orders" is
  // found there and compared, 0x1f against 8.
  r = cluster.CollectionConflicts(backup_scope, orders);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(
      "backup collection 'orders' with id 0x1f in the scope 'eu' exists with a different ID on the cluster, "))
      << r.error().Message();
  EXPECT_EQ(base::As<ErrRemapRequired>(r.error())->collection, orders);
  EXPECT_FALSE(cluster.HasCollectionConflict(*backup_scope, Collection{.id = 8, .name = "orders"}));
  // Scope id 8 exists on the cluster under the name "eu". As "us" matches no scope there, nothing
  // is compared.
  EXPECT_FALSE(cluster.HasCollectionConflict(Scope{8, "us", {}}, *orders));

  // The first same-named collection decides: with the same id the search ends without a conflict.
  Manifest twice = Sample();
  // "orders" now has ids 8 and 20. The backup's 8 meets the cluster's 8 first, so the differing 20
  // is not reached.
  twice.scopes.at(8)->collections.emplace(20, std::make_shared<Collection>(Collection{.id = 20, .name = "orders"}));
  EXPECT_FALSE(twice.HasCollectionConflict(*backup_scope, Collection{.id = 8, .name = "orders"}));
}

TEST(Manifest, ToBulkUpdateAndImportManifest) {
  Manifest m = Sample();
  m.collections.at(9)->history = true;
  // 0x1f is 31 in decimal, so the test can tell that ValidOnUID writes hexadecimal.
  m.id = 0x1f;
  ASSERT_TRUE(m.DeleteCollection(0x1f, 8, 8).has_value());  // tombstones are not carried

  // With both flags off, the max TTL 60 and the history of "users" are left out, and the body
  // holds names alone.
  BulkUpdateManifest plain = m.ToBulkUpdateManifest(false, false);
  EXPECT_EQ(plain.valid_on, 0x1fu);
  EXPECT_EQ(plain.ValidOnUID(), "1f");
  EXPECT_EQ(ManifestJson(plain), R"({"scopes":[{"name":"_default","collections":[{"name":"_default"}]},)"
                         R"({"name":"eu","collections":[{"name":"users"}]}]})");
  // With both flags on, history is written even when false, while the zero max TTL of the default
  // collection is still dropped.
  EXPECT_EQ(ManifestJson(m.ToBulkUpdateManifest(true, true)),
            R"({"scopes":[{"name":"_default","collections":[{"name":"_default","history":false}]},)"
            R"({"name":"eu","collections":[{"name":"users","maxTTL":60,"history":true}]}]})");

  // Maps scope name to collection name to id. The deleted "orders" is absent.
  EXPECT_EQ(m.ToImportManifest(), (ImportManifest{{"_default", {{"_default", 0}}}, {"eu", {{"users", 9}}}}));
}

TEST(Manifest, TransferCollectionTombstonesSharesAndNeverReplaces) {
  Manifest source = Sample();
  // Scope 12 and its collection 13 are live here but unknown to the target, so the transfer treats
  // them as dropped there.
  ASSERT_TRUE(source.CreateScope(11, 12, "gone").has_value());
  ASSERT_TRUE(source.CreateCollection(11, 12, 13, "gone", 0).has_value());
  source.collection_tombstones.emplace(30, std::make_shared<Collection>(Collection{.id = 30, .name = "old"}));
  source.scope_tombstones.emplace(31, std::make_shared<Scope>(Scope{31, "old", {}}));

  Manifest target = Sample();
  target.scopes.at(8)->name = "renamed";  // same id, another name: taken over
  // The target already has a tombstone for 13, which the source's collection 13 must not replace.
  const auto kept = std::make_shared<Collection>(Collection{.id = 13, .name = "mine"});
  target.collection_tombstones.emplace(13, kept);

  target.TransferCollectionTombstones(source);
  // Pointer equality: the target takes over the source's record itself, so a later edit in either
  // manifest shows in both.
  EXPECT_EQ(target.scope_tombstones.at(8), source.scopes.at(8));
  EXPECT_EQ(target.scope_tombstones.at(12), source.scopes.at(12));
  // Scope 0 has the same id and name on both sides, so it is not dropped.
  EXPECT_FALSE(target.scope_tombstones.contains(0));
  EXPECT_EQ(target.collection_tombstones.at(13), kept);
  // The rename makes scope 8 a tombstone, but collection 8 is live in both manifests and does not
  // follow it.
  EXPECT_FALSE(target.collection_tombstones.contains(8));
  EXPECT_EQ(target.collection_tombstones.at(30), source.collection_tombstones.at(30));
  EXPECT_EQ(target.scope_tombstones.at(31), source.scope_tombstones.at(31));
  // Scopes 8, 12 and 31.
  EXPECT_EQ(target.scope_tombstones.size(), 3u);
  // Collections 13 and 30.
  EXPECT_EQ(target.collection_tombstones.size(), 2u);
}

TEST(BulkUpdateManifest, Editing) {
  BulkUpdateManifest b = NewBulkUpdateManifest(7);
  ASSERT_TRUE(b.CreateScope("eu").has_value());
  EXPECT_EQ(b.CreateScope("eu").error().Message(), "scope 'eu' already exists");
  EXPECT_EQ(b.CreateOrUpdateCollection("us", "orders", 0, std::nullopt).error().Message(), "scope 'us' not found");
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "orders", 60, std::nullopt).has_value());

  // An existing collection can be changed when the max TTL or history differs. Here 60 and unset
  // match what is stored, so the call reports a duplicate instead of silently doing nothing.
  auto again = b.CreateOrUpdateCollection("eu", "orders", 60, std::nullopt);
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(base::As<ErrAlreadyExists>(again.error()), nullptr);
  EXPECT_EQ(base::As<ErrAlreadyExists>(again.error())->res, "collection");
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "orders", 60, false).has_value());  // history set where unset
  EXPECT_FALSE(b.CreateOrUpdateCollection("eu", "orders", 60, false).has_value());
  // History stays the same and the new max TTL is enough to make it an update.
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "orders", 90, false).has_value());
  EXPECT_EQ(b.scopes.at("eu").collections.at("orders").max_ttl, 90);

  EXPECT_EQ(b.DeleteCollection("eu", "users").error().Message(), "collection 'users' not found");
  // "orders" does exist in "eu", but the unknown scope is what gets reported.
  EXPECT_EQ(b.DeleteCollection("us", "orders").error().Message(), "scope 'us' not found");
  ASSERT_TRUE(b.DeleteCollection("eu", "orders").has_value());
  EXPECT_TRUE(b.scopes.at("eu").collections.empty());
  ASSERT_TRUE(b.DeleteScope("eu").has_value());
  EXPECT_TRUE(b.scopes.empty());
  // Editing changes the scopes alone; the uid the update is meant for stays.
  EXPECT_EQ(b.valid_on, 7u);
}

TEST(BulkUpdateManifest, UpdateManifestAsTheClusterWould) {
  Manifest m = NewManifest();
  ASSERT_TRUE(m.CreateScope(4, 8, "gone").has_value());
  ASSERT_TRUE(m.CreateCollection(4, 0, 10, "dropped", 0).has_value());
  // Id 11 is above the live collections 0 and 10, so the next free id has to take tombstones into
  // account.
  m.collection_tombstones.emplace(11, std::make_shared<Collection>(Collection{.id = 11, .name = "old"}));

  // From here on the changes go to the bulk update by name. m keeps its old state until
  // UpdateManifest compares the two.
  BulkUpdateManifest b = m.ToBulkUpdateManifest(false, true);
  ASSERT_TRUE(b.DeleteCollection("_default", "dropped").has_value());
  ASSERT_TRUE(b.DeleteScope("gone").has_value());
  ASSERT_TRUE(b.CreateOrUpdateCollection("_default", "_default", 30, std::nullopt).has_value());
  ASSERT_TRUE(b.CreateScope("eu").has_value());
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "orders", 0, std::nullopt).has_value());
  ASSERT_TRUE(b.CreateOrUpdateCollection("eu", "users", 60, std::nullopt).has_value());

  // Read before the update, which uses up these ids. The highest scope id is 8, giving 9.
  EXPECT_EQ(m.NextScopeID(), 9u);
  // The highest collection id is the tombstone 11, giving 12, so a dropped id is not used again.
  EXPECT_EQ(m.NextCollectionID(), 12u);
  b.UpdateManifest(m);
  // Applying the whole bulk update raises the uid by one, from 4 to 5, however many changes it
  // holds.
  EXPECT_EQ(m.id, 5u);
  // Records still named in the update keep their ids: the default collection stays 0 and takes the
  // max TTL 30. New ones are numbered in turn, "eu" 9, "orders" c (12) and "users" d (13). Scope 8
  // and collection a (10) are no longer named and become tombstones, next to the older b (11).
  EXPECT_EQ(ManifestJson(m), R"({"uid":"5","scopes":[)"
                     R"({"uid":"0","name":"_default","collections":[{"uid":"0","name":"_default","maxTTL":30,"history":false}]},)"
                     R"({"uid":"9","name":"eu","collections":[{"uid":"c","name":"orders","maxTTL":0,"history":false},)"
                     R"({"uid":"d","name":"users","maxTTL":60,"history":false}]}],)"
                     R"("scope_tombstones":[{"uid":"8","name":"gone","collections":[]}],)"
                     R"("collection_tombstones":[{"uid":"a","name":"dropped","maxTTL":0,"history":false},)"
                     R"({"uid":"b","name":"old","maxTTL":0,"history":false}]})");
  EXPECT_EQ(m.collections.at(12)->scope_id, 9u);
  // A new manifest holds just id 0, yet numbering starts at 8 and not at 1.
  EXPECT_EQ(NewManifest().NextScopeID(), 8u);
  EXPECT_EQ(NewManifest().NextCollectionID(), 8u);
}

}  // namespace
}  // namespace backup::value
