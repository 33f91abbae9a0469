// The JSON forms of manifests and bulk updates. Each form has a mirror record that the base JSON
// writer and reader handle; ids travel in it as hexadecimal text and are parsed once the whole
// value has been read, so a failure leaves the receiver untouched.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strconv.h"
#include "backup/internal/value/manifest.h"

namespace backup::value {

namespace {

// Turns manifests, scopes, collections and bulk updates into JSON and back through plain mirror
// records. On the way out, the ToJSON overloads and ListJSON flatten the maps of shared pointers
// into lists for base::MarshalTo. On the way in, base::Unmarshal fills a mirror, the FromJSON
// overloads build fresh records from it, and the receiver is assigned last. Bulk updates carry
// names instead of ids, so they need no parsing step. Several mirrors are filled by position, so
// the order of their fields matters.
struct CollectionJSON {
  std::string uid;
  std::string name;
  // Unset and false differ here: omitempty drops the key when there is no value, while a stored
  // false is still written.
  std::optional<bool> metered;
  int64_t max_ttl = 0;
  bool history = false;

  static constexpr std::string_view kGoName = "value.collectionJSON";
  static constexpr auto kFields = std::make_tuple(
      base::F("UID", &CollectionJSON::uid, "uid"), base::F("Name", &CollectionJSON::name, "name"),
      base::F("Metered", &CollectionJSON::metered, "metered,omitempty"),
      base::F("MaxTTL", &CollectionJSON::max_ttl, "maxTTL"), base::F("History", &CollectionJSON::history, "history"));
};

struct ScopeJSON {
  std::string uid;
  std::string name;
  std::vector<CollectionJSON> collections;

  static constexpr std::string_view kGoName = "value.scopeJSON";
  static constexpr auto kFields =
      std::make_tuple(base::F("UID", &ScopeJSON::uid, "uid"), base::F("Name", &ScopeJSON::name, "name"),
                      base::F("Collections", &ScopeJSON::collections, "collections"));
};

// Live collections appear inside their scopes and have no list of their own, so the reader has to
// rebuild the manifest's index from the scopes.
struct ManifestJSON {
  std::string uid;
  std::vector<ScopeJSON> scopes;
  // Has the same type as scopes and is filled by position, so swapping the two declarations would
  // still compile and would write live scopes as tombstones.
  std::vector<ScopeJSON> scope_tombstones;
  std::vector<CollectionJSON> collection_tombstones;

  static constexpr std::string_view kGoName = "value.manifestJSON";
  static constexpr auto kFields =
      std::make_tuple(base::F("UID", &ManifestJSON::uid, "uid"), base::F("Scopes", &ManifestJSON::scopes, "scopes"),
                      base::F("ScopeTombstones", &ManifestJSON::scope_tombstones, "scope_tombstones"),
                      base::F("CollectionTombstones", &ManifestJSON::collection_tombstones, "collection_tombstones"));
};

struct BulkCollectionJSON {
  std::string name;
  // Zero is left out and an absent key reads back as 0. The optional history below keeps unset and
  // false apart.
  int64_t max_ttl = 0;
  std::optional<bool> history;

  static constexpr std::string_view kGoName = "value.BulkUpdateCollection";
  static constexpr auto kFields = std::make_tuple(base::F("Name", &BulkCollectionJSON::name, "name"),
                                                  base::F("MaxTTL", &BulkCollectionJSON::max_ttl, "maxTTL,omitempty"),
                                                  base::F("History", &BulkCollectionJSON::history, "history,omitempty"));
};

struct BulkScopeJSON {
  std::string name;
  std::vector<BulkCollectionJSON> collections;

  static constexpr std::string_view kGoName = "value.BulkUpdateScope";
  static constexpr auto kFields = std::make_tuple(base::F("Name", &BulkScopeJSON::name, "name"),
                                                  base::F("Collections", &BulkScopeJSON::collections, "collections"));
};

struct BulkManifestJSON {
  std::vector<BulkScopeJSON> scopes;

  static constexpr std::string_view kGoName = "value.BulkUpdateManifest";
  static constexpr auto kFields = std::make_tuple(base::F("Scopes", &BulkManifestJSON::scopes, "scopes"));
};

// No prefix and no padding: 26 becomes "1a" and 0 becomes "0", which ParseUint in base 16 reads
// back.
std::string Hex(uint64_t v) { return fmt::format("{:x}", v); }

CollectionJSON ToJSON(const Collection& c) { return {Hex(c.id), c.name, c.metered, c.max_ttl, c.history}; }

ScopeJSON ToJSON(const Scope& s) {
  ScopeJSON out{Hex(s.id), s.name, {}};
  // The uid comes from the record's own id, not from the map key, and null entries are skipped.
  for (const auto& [cid, c] : s.collections)
    if (c) out.collections.push_back(ToJSON(*c));
  return out;
}

template <class Map>
auto ListJSON(const Map& m) {
  // decltype does not evaluate its operand, so an empty map is never dereferenced; it yields an
  // empty list, written as [].
  std::vector<decltype(ToJSON(*m.begin()->second))> out;
  for (const auto& [id, r] : m)
    if (r) out.push_back(ToJSON(*r));
  return out;
}

base::Result<Collection> FromJSON(const CollectionJSON& j, uint32_t scope_id) {
  // The 32-bit limit makes the cast below lossless: "ffffffff" passes, "100000000" is out of
  // range.
  auto id = base::ParseUint(j.uid, 16, 32);
  if (!id) return std::unexpected(id.error());
  return Collection{static_cast<uint32_t>(*id), j.name, j.metered, j.max_ttl, scope_id, j.history};
}

base::Result<Scope> FromJSON(const ScopeJSON& j) {
  auto id = base::ParseUint(j.uid, 16, 32);
  if (!id) return std::unexpected(id.error());
  Scope s{static_cast<uint32_t>(*id), j.name, {}};
  for (const CollectionJSON& cj : j.collections) {
    auto c = FromJSON(cj, s.id);
    if (!c) return std::unexpected(c.error());
    // A repeated id replaces the earlier collection instead of failing.
    s.collections.insert_or_assign(c->id, std::make_shared<Collection>(std::move(*c)));
  }
  return s;
}

}  // namespace

void Collection::MarshalJSON(base::JsonWriter& w) const { base::MarshalTo(w, ToJSON(*this)); }

base::Result<void> Collection::UnmarshalJSON(std::string_view raw) {
  CollectionJSON j;
  if (auto r = base::Unmarshal(raw, j); !r) return r;
  // The JSON has no scope id, so the receiver's own is handed in and survives the assignment
  // below.
  auto c = FromJSON(j, scope_id);
  if (!c) return std::unexpected(c.error());
  *this = std::move(*c);
  return {};
}

void Scope::MarshalJSON(base::JsonWriter& w) const { base::MarshalTo(w, ToJSON(*this)); }

base::Result<void> Scope::UnmarshalJSON(std::string_view raw) {
  ScopeJSON j;
  if (auto r = base::Unmarshal(raw, j); !r) return r;
  auto s = FromJSON(j);
  if (!s) return std::unexpected(s.error());
  *this = std::move(*s);
  return {};
}

void Manifest::MarshalJSON(base::JsonWriter& w) const {
  base::MarshalTo(w, ManifestJSON{Hex(id), ListJSON(scopes), ListJSON(scope_tombstones),
                                  ListJSON(collection_tombstones)});
}

base::Result<void> Manifest::UnmarshalJSON(std::string_view raw) {
  ManifestJSON j;
  if (auto r = base::Unmarshal(raw, j); !r) return r;
  // A manifest uid may use 64 bits, unlike the 32 of scope and collection ids. A missing uid fails
  // here as well.
  auto uid = base::ParseUint(j.uid, 16, 64);
  if (!uid) return std::unexpected(uid.error());
  Manifest m;
  m.id = *uid;
  for (const ScopeJSON& sj : j.scopes) {
    auto s = FromJSON(sj);
    if (!s) return std::unexpected(s.error());
    // Index and scope must hold the same pointers. This has to run before the next line, which
    // moves the collections out of s.
    for (const auto& [cid, c] : s->collections) m.collections.insert_or_assign(cid, c);
    m.scopes.insert_or_assign(s->id, std::make_shared<Scope>(std::move(*s)));
  }
  for (const ScopeJSON& sj : j.scope_tombstones) {
    auto s = FromJSON(sj);
    if (!s) return std::unexpected(s.error());
    m.scope_tombstones.insert_or_assign(s->id, std::make_shared<Scope>(std::move(*s)));
  }
  for (const CollectionJSON& cj : j.collection_tombstones) {
    auto c = FromJSON(cj, 0);
    if (!c) return std::unexpected(c.error());
    m.collection_tombstones.insert_or_assign(c->id, std::make_shared<Collection>(std::move(*c)));
  }
  *this = std::move(m);
  return {};
}

void BulkUpdateManifest::MarshalJSON(base::JsonWriter& w) const {
  BulkManifestJSON j;
  for (const auto& [scope_name, s] : scopes) {
    // The reference stays valid because the inner loop grows sj.collections and not j.scopes.
    BulkScopeJSON& sj = j.scopes.emplace_back(BulkScopeJSON{s.name, {}});
    for (const auto& [name, c] : s.collections) sj.collections.push_back({c.name, c.max_ttl, c.history});
  }
  base::MarshalTo(w, j);
}

base::Result<void> BulkUpdateManifest::UnmarshalJSON(std::string_view raw) {
  BulkManifestJSON j;
  if (auto r = base::Unmarshal(raw, j); !r) return r;
  // Replaces the scopes alone, so valid_on, which is not in the JSON, keeps its value.
  decltype(scopes) got;
  for (BulkScopeJSON& sj : j.scopes) {
    BulkUpdateScope s{sj.name, {}};
    for (BulkCollectionJSON& cj : sj.collections) {
      // The key is copied first because the same call moves the name into the record.
      std::string key = cj.name;
      s.collections.insert_or_assign(std::move(key), BulkUpdateCollection{std::move(cj.name), cj.max_ttl, cj.history});
    }
    std::string key = s.name;
    got.insert_or_assign(std::move(key), std::move(s));
  }
  scopes = std::move(got);
  return {};
}

}  // namespace backup::value
