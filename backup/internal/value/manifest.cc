/*
 * Keeps a bucket's scopes and collections in memory, looks them up, edits them, compares them with
 * another manifest and converts them to and from name-keyed updates. A live collection is
 * reachable both through its scope's map and through the manifest's index, as one shared record,
 * so an edit has to change both places. The editing methods do their checks first, then change the
 * maps, and set the manifest uid last, which is why a failed call leaves no trace. Deleted records
 * move to tombstone maps, which also keep their ids from being handed out again. UpdateManifest
 * builds on these methods to apply a whole bulk update.
 */
#include "backup/internal/value/manifest.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace backup::value {

namespace {

// The kind, then the name when set, then the id when it is not 0 or the name is "_default".
std::string Describe(const std::string& res, const std::string& name, uint32_t id) {
  std::string s = res;
  if (!name.empty()) s += fmt::format(" '{}'", name);
  // Lookups by name pass id 0, which is normally left out: "scope 'eu' not found". For "_default"
  // 0 is a real id, so the text becomes "scope '_default' with id 0 not found".
  if (id != 0 || name == DefaultScopeName) s += fmt::format(" with id {}", id);
  return s;
}

constexpr std::string_view kScope = "scope";
constexpr std::string_view kCollection = "collection";

base::Error NotFound(std::string_view res, uint32_t id, std::string name = {}) {
  return base::Error::From(ErrNotFound{std::move(name), id, std::string(res)});
}

base::Error AlreadyExists(std::string_view res, uint32_t id, std::string name) {
  return base::Error::From(ErrAlreadyExists{std::move(name), id, std::string(res)});
}

// Returns its own shared pointer to the record, or null when the id is absent, so the record
// outlives a later erase from the map. Callers must test for null.
template <class Map>
typename Map::mapped_type Find(const Map& m, uint32_t id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

template <class Map>
base::Result<typename Map::mapped_type> Lookup(const Map& m, uint32_t id, std::string_view res) {
  // The test is on the pointer, so a null stored under the id would be reported as not found too.
  if (auto found = Find(m, id)) return found;
  return std::unexpected(NotFound(res, id));
}

// Whether m holds a record of the same id and name.
template <class Map, class Record>
bool Holds(const Map& m, const Record& r) {
  auto found = Find(m, r.id);
  return found && found->name == r.name;
}

// Starts with a verb because both messages of ErrRemapRequired put the record's description in
// front of it.
constexpr std::string_view kRemapAdvice =
    "exists with a different ID on the cluster, to proceed either remap it manually using '--map-data' or "
    "automatically map everything by name using the '--auto-resolve-conflicts' flag. '--auto-resolve-conflicts' "
    "should be used only if certain that all collections/scopes to be restored serve the same purpose as in the "
    "cluster";

}  // namespace

std::string ErrNotFound::Error() const { return Describe(res, name, id) + " not found"; }

std::string ErrAlreadyExists::Error() const { return Describe(res, name, id) + " already exists"; }

// Ids are printed in hexadecimal here but in decimal by Describe: id 10 reads "0xa" in this text
// and "with id 10" in the others. A null scope gives an empty name and id 0 instead of a crash.
std::string ErrRemapRequired::Error() const {
  const std::string scope_name = scope ? scope->name : std::string();
  if (collection)
    return fmt::format("backup collection '{}' with id 0x{:x} in the scope '{}' {}", collection->name, collection->id,
                       scope_name, kRemapAdvice);
  return fmt::format("backup scope '{}' with id 0x{:x} {}", scope_name, scope ? scope->id : 0, kRemapAdvice);
}

bool IsErrNotFound(const base::Error& err) { return base::As<ErrNotFound>(err) != nullptr; }

bool Collection::Equal(const Collection& other) const {
  // An unset metered setting differs from one set to true, although IsMetered() answers true for
  // both.
  return id == other.id && name == other.name && max_ttl == other.max_ttl && history == other.history &&
         PointerFieldEqual(metered, other.metered);
}

std::shared_ptr<Scope> Scope::Copy() const {
  auto out = std::make_shared<Scope>(Scope{id, name, {}});
  for (const auto& [cid, c] : collections) out->collections.emplace(cid, c->Copy());
  return out;
}

Manifest NewManifest() {
  Manifest m;
  // The one record goes into both the scope's map and the index below. Two separate records would
  // drift apart on the first change.
  auto c = std::make_shared<Collection>(Collection{0, std::string(DefaultCollectionName), std::nullopt, 0, 0, false});
  m.scopes.emplace(0, std::make_shared<Scope>(Scope{0, std::string(DefaultScopeName), {{0, c}}}));
  m.collections.emplace(0, c);
  return m;
}

Manifest Manifest::Copy() const {
  Manifest out;
  out.id = id;
  for (const auto& [sid, s] : scopes) {
    ScopePtr copy = s->Copy();
    // The index is filled from the copied scope, not from the old index, so the scope and the
    // index of the copy share the same new records and nothing points back into the source.
    for (const auto& [cid, c] : copy->collections) out.collections.insert_or_assign(cid, c);
    out.scopes.emplace(sid, std::move(copy));
  }
  // Collections held by a tombstoned scope are copied with it but stay out of the index, which
  // lists live ones.
  for (const auto& [sid, s] : scope_tombstones) out.scope_tombstones.emplace(sid, s->Copy());
  for (const auto& [cid, c] : collection_tombstones) out.collection_tombstones.emplace(cid, c->Copy());
  return out;
}

base::Result<ScopePtr> Manifest::GetScopeByID(uint32_t scope_id) const { return Lookup(scopes, scope_id, kScope); }

base::Result<ScopePtr> Manifest::GetScopeTombstoneByID(uint32_t scope_id) const {
  return Lookup(scope_tombstones, scope_id, kScope);
}

base::Result<ScopePtr> Manifest::GetScopeByName(std::string_view name) const {
  // Walks the scopes in ascending id order, so the lowest id wins when two live scopes carry the
  // same name, which UpdateManifest can bring about.
  for (const auto& [sid, s] : scopes)
    if (s->name == name) return s;
  return std::unexpected(NotFound(kScope, 0, std::string(name)));
}

base::Result<CollectionPtr> Manifest::GetCollectionByID(uint32_t collection_id) const {
  return Lookup(collections, collection_id, kCollection);
}

base::Result<CollectionPtr> Manifest::GetCollectionTombstoneByID(uint32_t collection_id) const {
  return Lookup(collection_tombstones, collection_id, kCollection);
}

base::Result<CollectionPtr> Manifest::GetCollectionByName(uint32_t scope_id, std::string_view name) const {
  auto scope = GetScopeByID(scope_id);
  if (!scope) return std::unexpected(scope.error());
  for (const auto& [cid, c] : (*scope)->collections)
    if (c->name == name) return c;
  return std::unexpected(NotFound(kCollection, 0, std::string(name)));
}

base::Result<ScopePtr> Manifest::GetScopeByCollectionID(uint32_t collection_id) const {
  auto c = GetCollectionByID(collection_id);
  // The error tells which step failed: a "collection" error means the id is not indexed, a "scope"
  // error that the record's scope is not live.
  if (!c) return std::unexpected(c.error());
  return GetScopeByID((*c)->scope_id);
}

bool Manifest::ScopeExists(const Scope& scope) const { return Holds(scopes, scope); }
bool Manifest::ScopeTombstoneExists(const Scope& scope) const { return Holds(scope_tombstones, scope); }
bool Manifest::CollectionExists(const Collection& collection) const { return Holds(collections, collection); }
bool Manifest::CollectionTombstoneExists(const Collection& collection) const {
  return Holds(collection_tombstones, collection);
}

base::Result<void> Manifest::CreateScope(uint64_t uid, uint32_t scope_id, std::string name) {
  // Only the id is checked. A live scope with the same name under another id does not stop the
  // call, and UpdateManifest relies on that.
  if (scopes.contains(scope_id)) return std::unexpected(AlreadyExists(kScope, scope_id, std::move(name)));
  scopes.emplace(scope_id, std::make_shared<Scope>(Scope{scope_id, std::move(name), {}}));
  id = uid;
  return {};
}

base::Result<void> Manifest::DeleteScope(uint64_t uid, uint32_t scope_id) {
  auto it = scopes.find(scope_id);
  if (it == scopes.end()) return std::unexpected(NotFound(kScope, scope_id));
  // The pointer is taken out before the erase, which would otherwise drop this map's hold on the
  // record.
  ScopePtr scope = std::move(it->second);
  scopes.erase(it);
  // This empties the shared record itself, so everyone holding the same scope pointer sees it lose
  // its collections.
  scope->collections.clear();
  scope_tombstones.insert_or_assign(scope_id, std::move(scope));
  // The index is swept by each record's scope_id, since the scope's own map is already empty. A
  // record whose scope_id was not set properly would stay behind.
  std::erase_if(collections, [&](const auto& entry) { return entry.second->scope_id == scope_id; });
  id = uid;
  return {};
}

base::Result<void> Manifest::CreateCollection(uint64_t uid, uint32_t scope_id, uint32_t collection_id,
                                              std::string name, int64_t max_ttl) {
  return AddCollection(uid, scope_id, collection_id, std::move(name), max_ttl, false);
}

base::Result<void> Manifest::CreateCollectionAllowingUpdate(uint64_t uid, uint32_t scope_id, uint32_t collection_id,
                                                            std::string name, int64_t max_ttl) {
  return AddCollection(uid, scope_id, collection_id, std::move(name), max_ttl, true);
}

base::Result<void> Manifest::AddCollection(uint64_t uid, uint32_t scope_id, uint32_t collection_id, std::string name,
                                           int64_t max_ttl, bool update_allowed) {
  ScopePtr scope = Find(scopes, scope_id);
  if (!scope) return std::unexpected(NotFound(kScope, scope_id));
  // With id 9 present at max TTL 0, an allowed update to 60 goes on and replaces the record, while
  // another 0 is refused. Without update_allowed both are refused.
  if (CollectionPtr existing = Find(scope->collections, collection_id);
      existing && (!update_allowed || existing->max_ttl == max_ttl))
    return std::unexpected(AlreadyExists(kCollection, collection_id, std::move(name)));
  // An update builds a new record instead of changing the old one, so holders of the old pointer
  // keep its former values. History and metered go back to false and unset.
  auto c = std::make_shared<Collection>(Collection{collection_id, std::move(name), std::nullopt, max_ttl, scope_id, false});
  scope->collections.insert_or_assign(collection_id, c);
  // The scope's map must take its copy of the pointer first, because the move here leaves c null.
  collections.insert_or_assign(collection_id, std::move(c));
  id = uid;
  return {};
}

base::Result<void> Manifest::DeleteCollection(uint64_t uid, uint32_t scope_id, uint32_t collection_id) {
  ScopePtr scope = Find(scopes, scope_id);
  if (!scope) return std::unexpected(NotFound(kScope, scope_id));
  auto it = collections.find(collection_id);
  if (it == collections.end()) return std::unexpected(NotFound(kCollection, collection_id));
  CollectionPtr c = std::move(it->second);
  collections.erase(it);
  scope->collections.erase(collection_id);
  // A newer tombstone replaces an older one of the same id, unlike in
  // TransferCollectionTombstones. The record keeps its name and scope_id.
  collection_tombstones.insert_or_assign(collection_id, std::move(c));
  id = uid;
  return {};
}

bool Manifest::IsDefault() const {
  // Scopes 0 "_default" and 8 "_system" pass. Adding a third fails here at once, and a second
  // scope named "eu" fails in the name loop below.
  if (scopes.size() > 2) return false;
  ScopePtr scope = Find(scopes, 0);
  CollectionPtr collection = Find(collections, 0);
  if (!scope || scope->name != DefaultScopeName || !collection || collection->name != DefaultCollectionName)
    return false;
  for (const auto& [sid, s] : scopes)
    if (s->name != DefaultScopeName && s->name != SystemScopeName) return false;
  for (const auto& [cid, c] : collections)
    if (!c->System()) return false;
  return true;
}

bool Manifest::IsPreBrindleDefault() const {
  // Stricter than IsDefault: a "_system" scope or a second collection already makes the answer
  // false.
  if (scopes.size() > 1 || collections.size() > 1) return false;
  ScopePtr scope = Find(scopes, 0);
  CollectionPtr collection = Find(collections, 0);
  return scope && scope->name == DefaultScopeName && collection && collection->name == DefaultCollectionName;
}

bool Manifest::HasScopeConflict(const Scope& scope) const {
  // A backup scope "eu" with id 8 conflicts with a live "eu" of id 11. A missing "eu", or id 8 in
  // use under another name, is no conflict.
  return std::any_of(scopes.begin(), scopes.end(),
                     [&](const auto& entry) { return entry.second->name == scope.name && entry.second->id != scope.id; });
}

bool Manifest::HasCollectionConflict(const Scope& scope, const Collection& collection) const {
  for (const auto& [sid, s] : scopes) {
    // Scopes are matched by name because their ids may differ between backup and cluster. A
    // matching scope without the collection does not end the search.
    if (s->name != scope.name) continue;
    for (const auto& [cid, c] : s->collections)
      if (c->name == collection.name) return c->id != collection.id;
  }
  return false;
}

base::Result<void> Manifest::ScopeConflicts(const ScopePtr& scope) const {
  // The null collection makes ErrRemapRequired::Error choose the scope text.
  if (HasScopeConflict(*scope)) return std::unexpected(base::Error::From(ErrRemapRequired{scope, nullptr}));
  return {};
}

base::Result<void> Manifest::CollectionConflicts(const ScopePtr& scope, const CollectionPtr& collection) const {
  if (HasCollectionConflict(*scope, *collection))
    return std::unexpected(base::Error::From(ErrRemapRequired{scope, collection}));
  return {};
}

BulkUpdateManifest Manifest::ToBulkUpdateManifest(bool update_history, bool update_max_ttl) const {
  BulkUpdateManifest out = NewBulkUpdateManifest(id);
  for (const auto& [sid, s] : scopes) {
    // operator[] creates the entry even for a scope without collections, so empty scopes stay in
    // the update and are not taken as dropped. Live scopes sharing a name merge into one entry,
    // where the higher scope id wins for equal collection names.
    BulkUpdateScope& bulk = out.scopes[s->name];
    bulk.name = s->name;
    for (const auto& [cid, c] : s->collections)
      bulk.collections.insert_or_assign(
          c->name, BulkUpdateCollection{c->name, update_max_ttl ? c->max_ttl : 0,
                                        update_history ? std::optional<bool>(c->history) : std::nullopt});
  }
  return out;
}

ImportManifest Manifest::ToImportManifest() const {
  ImportManifest out;
  for (const auto& [sid, s] : scopes) {
    // Adds the scope even when it has no collections, so an empty scope still shows up in the
    // result.
    ImportScope& scope = out[s->name];
    for (const auto& [cid, c] : s->collections) scope[c->name] = c->id;
  }
  return out;
}

void Manifest::TransferCollectionTombstones(const Manifest& other) {
  // Presence means the same id and name. If other has 9 "a" and this manifest has 9 "b", the "a"
  // record becomes a tombstone under 9.
  for (const auto& [sid, s] : other.scopes)
    if (!ScopeExists(*s)) scope_tombstones.emplace(sid, s);  // emplace keeps an existing tombstone
  for (const auto& [cid, c] : other.collections)
    if (!CollectionExists(*c)) collection_tombstones.emplace(cid, c);
  // The live records of other went in first, so for an id that other holds both live and dropped,
  // the live record is the one kept.
  for (const auto& [sid, s] : other.scope_tombstones) scope_tombstones.emplace(sid, s);
  for (const auto& [cid, c] : other.collection_tombstones) collection_tombstones.emplace(cid, c);
}

namespace {

// The smallest id above every key of the maps, and 8 at least (ids below are reserved).
template <class... Maps>
uint32_t NextID(const Maps&... maps) {
  uint32_t next = 8;
  auto take = [&](const auto& m) {
    // The maps are ordered by id, so the last key is the largest. Keys 0, 8 and 12 give 13, while
    // a lone 0 gives the floor of 8.
    if (!m.empty()) next = std::max(next, m.rbegin()->first + 1);
  };
  (take(maps), ...);
  return next;
}

}  // namespace

uint32_t Manifest::NextScopeID() const { return NextID(scopes, scope_tombstones); }

uint32_t Manifest::NextCollectionID() const {
  uint32_t next = NextID(collections, collection_tombstones);
  // The scopes' own maps are searched as well, since a scope taken over by
  // TransferCollectionTombstones can still hold collections that this manifest's index and
  // tombstones do not list.
  for (const ScopeMap* m : {&scopes, &scope_tombstones})
    for (const auto& [sid, s] : *m) next = std::max(next, NextID(s->collections));
  return next;
}

BulkUpdateManifest NewBulkUpdateManifest(uint64_t uid) { return BulkUpdateManifest{uid, {}}; }

// A uid of 26 gives "1a", without prefix or padding.
std::string BulkUpdateManifest::ValidOnUID() const { return fmt::format("{:x}", valid_on); }

base::Result<void> BulkUpdateManifest::CreateScope(std::string name) {
  if (scopes.contains(name)) return std::unexpected(AlreadyExists(kScope, 0, std::move(name)));
  // The record copies the name before the next line moves it into the key; the other way round the
  // record would be left without it.
  BulkUpdateScope scope{name, {}};
  scopes.emplace(std::move(name), std::move(scope));
  return {};
}

base::Result<void> BulkUpdateManifest::DeleteScope(std::string_view name) {
  // The map's std::less<> comparator lets find take the string_view without building a string.
  auto it = scopes.find(name);
  if (it == scopes.end()) return std::unexpected(NotFound(kScope, 0, std::string(name)));
  scopes.erase(it);
  return {};
}

base::Result<void> BulkUpdateManifest::CreateOrUpdateCollection(std::string_view scope, std::string name,
                                                                int64_t max_ttl, std::optional<bool> history) {
  auto it = scopes.find(scope);
  if (it == scopes.end()) return std::unexpected(NotFound(kScope, 0, std::string(scope)));
  auto& collections = it->second.collections;
  // Both values must match for a refusal. With max TTL 60 and history unset stored, the same pair
  // is refused, but 60 with history false replaces the entry because unset and false differ.
  if (auto c = collections.find(name);
      c != collections.end() && c->second.max_ttl == max_ttl && PointerFieldEqual(c->second.history, history))
    return std::unexpected(AlreadyExists(kCollection, 0, std::move(name)));
  BulkUpdateCollection c{name, max_ttl, history};
  collections.insert_or_assign(std::move(name), std::move(c));
  return {};
}

base::Result<void> BulkUpdateManifest::DeleteCollection(std::string_view scope, std::string_view name) {
  auto it = scopes.find(scope);
  if (it == scopes.end()) return std::unexpected(NotFound(kScope, 0, std::string(scope)));
  auto c = it->second.collections.find(name);
  if (c == it->second.collections.end()) return std::unexpected(NotFound(kCollection, 0, std::string(name)));
  it->second.collections.erase(c);
  return {};
}

// Creates first, then drops what the update does not name, scopes before collections. For uid 4
// with scopes 0 "_default" and 8 "eu", an update naming "_default" and "us" gives uid 5, creates
// "us" as 9 and moves "eu" to the tombstones. A "_default" scope missing from the update is
// dropped like the others.
void BulkUpdateManifest::UpdateManifest(Manifest& manifest) const {
  // The uid is raised once up front and passed to every call below, so however many changes
  // succeed, the manifest goes up by exactly one.
  const uint64_t uid = ++manifest.id;
  // Both counters start above the tombstones too, so a dropped id is not reused. They are then
  // counted on locally, one step for each record created.
  uint32_t next_scope = manifest.NextScopeID();
  uint32_t next_collection = manifest.NextCollectionID();
  for (const auto& [scope_name, scope] : scopes) {
    const bool default_scope = scope.name == DefaultScopeName;
    const uint32_t scope_id = default_scope ? 0 : next_scope;
    // For "_default" the call normally fails because scope 0 is live, and that is expected: the
    // result only decides whether an id was used up.
    if (manifest.CreateScope(uid, scope_id, scope.name) && !default_scope) ++next_scope;
    for (const auto& [name, c] : scope.collections) {
      const bool default_collection = c.name == DefaultCollectionName;
      const uint32_t collection_id = default_collection ? 0 : next_collection;
      // Allowing updates matters for collection 0, whose id is already taken: a changed max TTL
      // replaces its record, and an unchanged one fails without effect.
      if (manifest.CreateCollectionAllowingUpdate(uid, scope_id, collection_id, c.name, c.max_ttl) &&
          !default_collection)
        ++next_collection;
    }
  }

  // The ids are gathered first because DeleteScope erases from the map being walked, which would
  // invalidate the loop's iterator.
  std::vector<uint32_t> dropped_scopes;
  for (const auto& [sid, s] : manifest.scopes)
    if (!scopes.contains(s->name)) dropped_scopes.push_back(sid);
  for (uint32_t sid : dropped_scopes) (void)manifest.DeleteScope(uid, sid);

  std::vector<std::pair<uint32_t, uint32_t>> dropped_collections;  // scope id, collection id
  // Runs after the scope deletions, which have already taken their collections out of the index,
  // so what is left belongs to scopes the update keeps. The pairs are gathered first because
  // DeleteCollection erases from this map.
  for (const auto& [cid, c] : manifest.collections) {
    ScopePtr scope = Find(manifest.scopes, c->scope_id);
    if (!scope) continue;
    auto bulk = scopes.find(scope->name);
    if (bulk != scopes.end() && !bulk->second.collections.contains(c->name))
      dropped_collections.emplace_back(c->scope_id, cid);
  }
  for (const auto& [sid, cid] : dropped_collections) (void)manifest.DeleteCollection(uid, sid, cid);
}

}  // namespace backup::value
