// Collection manifests: a bucket's scopes and collections with their numeric ids, the scopes and
// collections that were dropped, and the bulk update that the cluster takes to create or drop
// them. Every reader of a manifest (the cluster REST client, the archive reader, the restore plan,
// the continuous backup and restore) works through this one model and its JSON forms.
//
// Records are shared, not copied: a manifest's Collections index holds the very records of its
// live scopes' maps (the same shared pointers), lookups hand out those records, and copying a
// Manifest value shares them too. Copy() makes a deep copy; work on one before changing a manifest
// that others still read.
//
// JSON: uids and ids are lower-case hexadecimal text without prefix ("1a"); on reading, upper-case
// digits are accepted and a "0x" prefix is not, manifest uids take 64 bits and scope and
// collection ids 32. A reader fills a temporary record and assigns it only when everything
// decoded, so a failed read leaves the receiver as it was; an error of the JSON reader or of a uid
// parse is returned unchanged.
//
// Thread safety: no locks; a manifest, a bulk update or an error record belongs to one task at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value {

// The collection that system events carry in a vBucket's history.
inline constexpr uint32_t SystemEventCollectionID = 1;
// Ids 1 to 7 are system collections; 0 is the default collection, not a system one.
constexpr bool IsSystemCollectionID(uint32_t id) { return id >= 1 && id <= 7; }

inline constexpr std::string_view DefaultScopeName = "_default";
inline constexpr std::string_view DefaultCollectionName = "_default";
inline constexpr std::string_view SystemScopeName = "_system";

// Two optional values are equal when both are unset, or both are set and equal.
template <class T>
bool PointerFieldEqual(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

struct Collection {
  uint32_t id = 0;
  std::string name{};
  std::optional<bool> metered{};  // unset counts as metered
  int64_t max_ttl = 0;
  uint32_t scope_id = 0;  // never serialised; set when a scope is decoded
  bool history = false;

  std::shared_ptr<Collection> Copy() const { return std::make_shared<Collection>(*this); }
  // Id 0 and named "_default".
  bool Default() const { return id == 0 && name == DefaultCollectionName; }
  // The name begins with '_' ("_default" too).
  bool System() const { return !name.empty() && name[0] == '_'; }
  bool IsMetered() const { return metered.value_or(true); }
  // Same id, name, max TTL, history and metered setting; the scope id is not compared.
  bool Equal(const Collection& other) const;

  // {"uid","name","metered" (only when set),"maxTTL","history"}.
  void MarshalJSON(base::JsonWriter& w) const;
  // Reads the serialised fields; scope_id is left as it was.
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

using CollectionPtr = std::shared_ptr<Collection>;
using CollectionMap = std::map<uint32_t, CollectionPtr>;

struct Scope {
  uint32_t id = 0;
  std::string name;
  CollectionMap collections;

  // A new scope holding copies of its collections.
  std::shared_ptr<Scope> Copy() const;
  bool Default() const { return id == 0 && name == DefaultScopeName; }
  bool System() const { return !name.empty() && name[0] == '_'; }

  // {"uid","name","collections":[...]}.
  void MarshalJSON(base::JsonWriter& w) const;
  // Each collection read gets this scope's id as scope_id; a later one with the same id wins.
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

using ScopePtr = std::shared_ptr<Scope>;
using ScopeMap = std::map<uint32_t, ScopePtr>;

// scope name -> (collection name -> collection id), for imports.
using ImportScope = std::map<std::string, uint32_t>;
using ImportManifest = std::map<std::string, ImportScope>;

// A scope or collection that is not there. Text: the kind, then " '<name>'" when a name is set,
// then " with id <id>" when the id is not 0 or the name is "_default", then " not found":
// "collection with id 9 not found", "scope not found".
struct ErrNotFound {
  std::string name;
  uint32_t id = 0;
  std::string res;  // "scope" or "collection"
  std::string Error() const;
};

// The same for a scope or collection that is there already: "scope 'eu' with id 8 already exists".
struct ErrAlreadyExists {
  std::string name;
  uint32_t id = 0;
  std::string res;
  std::string Error() const;
};

// A backed-up scope, or a collection of it, that the cluster has under the same name with another
// id. The records are those of the backup's manifest.
struct ErrRemapRequired {
  ScopePtr scope;
  CollectionPtr collection;  // null for a scope conflict
  std::string Error() const;
};

// Returned by a data source or sink that has no collection manifest; tested by identity.
inline const base::Error ErrUnsupported = base::Error::New("collections unsupported");

// Whether err is, or wraps, an ErrNotFound.
bool IsErrNotFound(const base::Error& err);

struct BulkUpdateManifest;

struct Manifest {
  uint64_t id = 0;                      // the manifest uid
  ScopeMap scopes;                      // live scopes
  ScopeMap scope_tombstones;            // dropped scopes
  CollectionMap collections;            // every collection of every live scope
  CollectionMap collection_tombstones;  // dropped collections

  // Every record new; the index is rebuilt from the copied live scopes.
  Manifest Copy() const;

  // Lookups: the record, or an ErrNotFound.
  base::Result<ScopePtr> GetScopeByID(uint32_t scope_id) const;
  base::Result<ScopePtr> GetScopeTombstoneByID(uint32_t scope_id) const;
  base::Result<ScopePtr> GetScopeByName(std::string_view name) const;
  base::Result<CollectionPtr> GetCollectionByID(uint32_t collection_id) const;
  base::Result<CollectionPtr> GetCollectionTombstoneByID(uint32_t collection_id) const;
  // The scope's collection by name; a missing scope is the "scope" not found.
  base::Result<CollectionPtr> GetCollectionByName(uint32_t scope_id, std::string_view name) const;
  // The live scope of an indexed collection.
  base::Result<ScopePtr> GetScopeByCollectionID(uint32_t collection_id) const;

  // Whether a record of the same id and name is there (live scopes, scope tombstones, the index,
  // collection tombstones).
  bool ScopeExists(const Scope& scope) const;
  bool ScopeTombstoneExists(const Scope& scope) const;
  bool CollectionExists(const Collection& collection) const;
  bool CollectionTombstoneExists(const Collection& collection) const;

  // Changes. Each sets the manifest uid to uid only when it succeeds, and changes nothing when it
  // fails.
  // ErrAlreadyExists when the scope id is live; else adds an empty scope.
  base::Result<void> CreateScope(uint64_t uid, uint32_t scope_id, std::string name);
  // Moves the scope, emptied, to the scope tombstones and drops its collections from the index
  // (they are not tombstoned one by one).
  base::Result<void> DeleteScope(uint64_t uid, uint32_t scope_id);
  // Adds {id, name, max TTL, history false, metered unset} to the scope and the index; fails when
  // the scope is not live or already holds the id, whatever the name.
  base::Result<void> CreateCollection(uint64_t uid, uint32_t scope_id, uint32_t collection_id, std::string name,
                                      int64_t max_ttl);
  // CreateCollection, except that an existing record of that id with another max TTL is replaced by
  // the new record (same max TTL still fails). The restore plan and the continuous restore use it.
  base::Result<void> CreateCollectionAllowingUpdate(uint64_t uid, uint32_t scope_id, uint32_t collection_id,
                                                    std::string name, int64_t max_ttl);
  // Removes the indexed collection from the scope and the index and tombstones it.
  base::Result<void> DeleteCollection(uint64_t uid, uint32_t scope_id, uint32_t collection_id);

  // Scope 0 "_default" holding collection 0 "_default", at most one other scope, "_system", and
  // only collections whose names begin with '_'.
  bool IsDefault() const;
  // At most one scope and one collection, scope 0 and collection 0 both "_default".
  bool IsPreBrindleDefault() const;

  // Conflicts of a backed-up scope or collection with this (the cluster's) manifest: a live scope
  // of the same name with another id, or in the scope of the same name a collection of the same
  // name with another id, is an ErrRemapRequired naming the backup's records.
  base::Result<void> ScopeConflicts(const ScopePtr& scope) const;
  base::Result<void> CollectionConflicts(const ScopePtr& scope, const CollectionPtr& collection) const;
  bool HasScopeConflict(const Scope& scope) const;
  bool HasCollectionConflict(const Scope& scope, const Collection& collection) const;

  // The bulk update valid on this uid with every live scope and its collections by name; history
  // only with update_history (else unset), the max TTL only with update_max_ttl (else 0).
  BulkUpdateManifest ToBulkUpdateManifest(bool update_history, bool update_max_ttl) const;
  ImportManifest ToImportManifest() const;
  // Takes over as tombstones the live and dropped records of other that this manifest lacks,
  // sharing them with other; existing tombstones are never replaced.
  void TransferCollectionTombstones(const Manifest& other);

  // The smallest id (8 at least) above every live and dropped id, so free for a new record.
  uint32_t NextScopeID() const;
  uint32_t NextCollectionID() const;

  // {"uid","scopes","scope_tombstones","collection_tombstones"}, every list present.
  void MarshalJSON(base::JsonWriter& w) const;
  // Missing lists read as empty maps; live collections go into their scope and the index, those of
  // "collection_tombstones" keep scope id 0.
  base::Result<void> UnmarshalJSON(std::string_view raw);

 private:
  base::Result<void> AddCollection(uint64_t uid, uint32_t scope_id, uint32_t collection_id, std::string name,
                                      int64_t max_ttl, bool update_allowed);
};

// Uid 0 with scope 0 "_default" holding collection 0 "_default".
Manifest NewManifest();

struct BulkUpdateCollection {
  std::string name;
  int64_t max_ttl = 0;          // left out of JSON when 0
  std::optional<bool> history;  // left out of JSON when unset
};

struct BulkUpdateScope {
  std::string name;
  std::map<std::string, BulkUpdateCollection, std::less<>> collections;  // by name
};

// The cluster's bulk scope and collection update: the bucket's whole scope and collection set as
// the cluster is to have it. The body is {"scopes":[{"name","collections":[...]}]}; valid_on is not
// part of it but goes with the request as "validOnUid".
struct BulkUpdateManifest {
  uint64_t valid_on = 0;                           // the manifest uid the update is based on
  std::map<std::string, BulkUpdateScope, std::less<>> scopes;  // by name

  // valid_on in lower-case hexadecimal, the "validOnUid" query value.
  std::string ValidOnUID() const;

  // ErrAlreadyExists when the name is there; else adds an empty scope.
  base::Result<void> CreateScope(std::string name);
  base::Result<void> DeleteScope(std::string_view name);
  // ErrNotFound for a missing scope; ErrAlreadyExists when the collection is there with the same
  // max TTL and history; otherwise sets it to these values.
  base::Result<void> CreateOrUpdateCollection(std::string_view scope, std::string name, int64_t max_ttl,
                                              std::optional<bool> history);
  base::Result<void> DeleteCollection(std::string_view scope, std::string_view name);

  // Applies the update to manifest as the cluster would: the uid goes up by one, every scope and
  // collection of the update but "_default" is created under a fresh id (one that already exists
  // by name is created again beside it), and live ones the update leaves out are dropped.
  void UpdateManifest(Manifest& manifest) const;

  void MarshalJSON(base::JsonWriter& w) const;
  // Keys scopes and collections by name; valid_on is left as it was.
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

BulkUpdateManifest NewBulkUpdateManifest(uint64_t uid);

// Per-collection counters of the storage readers; JSON {"Mutations": n, "Deletions": n}.
struct CollectionInfo {
  uint64_t mutations = 0;
  uint64_t deletions = 0;

  friend bool operator==(const CollectionInfo&, const CollectionInfo&) = default;

  static constexpr std::string_view kGoName = "value.CollectionInfo";
  static constexpr auto kFields = std::make_tuple(base::F("Mutations", &CollectionInfo::mutations),
                                                  base::F("Deletions", &CollectionInfo::deletions));
};

}  // namespace backup::value
