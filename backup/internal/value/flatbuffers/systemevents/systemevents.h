// Collection and scope system events: what a vBucket's tables store, besides documents, when a
// collection or scope is created, changed or dropped. The restore reads them to know the
// collections as they stood at its target time.
//
// An event is a record of the system-event collection whose document key starts with the event
// type (an unsigned LEB128 number); the type and whether the record is a mutation or a deletion
// (or expiration) select the table its value holds (SelectTable). Each Read function verifies the
// value (see buffer.h) and copies the fields out; a value shorter than its root offset, or whose
// offsets leave it, fails with ErrMalformedValue in the chain. Values must be decompressed first.
//
// Thread safety: pure functions; the records are plain values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "backup/internal/value/document.h"
#include "backup/internal/value/flatbuffers/systemevents/systemevents_generated.h"
#include "base/error.h"

namespace backup::value::flatbuffers::systemevents {

inline const base::Error ErrMalformedValue = base::Error::New("malformed system event value");

enum class EventType : uint64_t {
  kCollection = 0,
  kScope = 1,
  kCollectionChanged = 2,
};

// The root table of an event's value.
enum class EventTable {
  kNone,                // nothing to read: an unknown type, or a changed collection deleted
  kCollection,          // a collection was created (Collection)
  kDroppedCollection,   // a collection was dropped (DroppedCollection)
  kScope,               // a scope was created (Scope)
  kDroppedScope,        // a scope was dropped (DroppedScope)
  kCollectionChanged,   // a collection's settings changed (Collection; uid, id and TTL are read)
};

// The table of an event with the given document key (the record key's collection-id prefix
// already split off) and document kind. A key that ends inside the type number fails with
// "could not decode system event type: EOF".
base::Result<EventTable> SelectTable(std::span<const uint8_t> key, DocumentType kind);

struct CollectionEvent {
  uint64_t uid = 0;  // the manifest uid after the event
  uint32_t scope_id = 0;
  uint32_t collection_id = 0;
  bool ttl_valid = false;
  uint32_t max_ttl = 0;
  std::string name;

  // -1 when the TTL is valid and 0, else max_ttl.
  int64_t MaxTTL() const;
};

struct DroppedCollectionEvent {
  uint64_t uid = 0;
  uint32_t scope_id = 0;
  uint32_t collection_id = 0;
};

struct ScopeEvent {
  uint64_t uid = 0;
  uint32_t scope_id = 0;
  std::string name;
};

struct DroppedScopeEvent {
  uint64_t uid = 0;
  uint32_t scope_id = 0;
};

// The value's root table, verified; absent fields read as 0, false or empty.
base::Result<CollectionEvent> ReadCollection(std::span<const uint8_t> value);
base::Result<DroppedCollectionEvent> ReadDroppedCollection(std::span<const uint8_t> value);
base::Result<ScopeEvent> ReadScope(std::span<const uint8_t> value);
base::Result<DroppedScopeEvent> ReadDroppedScope(std::span<const uint8_t> value);

}  // namespace backup::value::flatbuffers::systemevents
