/*
 * Turns the key and value of a system event into plain records. A caller first asks SelectTable
 * which table the value holds, then calls the matching Read function. Those share one path: copy
 * the value to aligned memory, verify it, and let a small lambda build the result, so that no
 * returned record refers to the input or the temporary copy.
 */
#include "backup/internal/value/flatbuffers/systemevents/systemevents.h"

#include <string_view>
#include <utility>

#include "backup/internal/utils/leb128.h"
#include "backup/internal/value/flatbuffers/buffer.h"
#include "base/io.h"

namespace backup::value::flatbuffers::systemevents {

namespace {

// Verifies value as a buffer with root T and hands the root to convert; the aligned copy lives
// until convert has copied what it needs.
template <class T, class Convert>
auto Read(std::span<const uint8_t> value, std::string_view table, Convert convert)
    -> base::Result<decltype(convert(std::declval<const T&>()))> {
  const AlignedBuffer buf(value);
  const T* root = VerifiedRoot<T>(buf);
  if (!root)
    return std::unexpected(
        base::Errorf("{}: not a well-formed {} table ({} bytes)", ErrMalformedValue, table, value.size()));
  return convert(*root);
}

}  // namespace

base::Result<EventTable> SelectTable(std::span<const uint8_t> key, DocumentType kind) {
  // An empty key ends before the number does.
  base::Result<utils::LEB128Number> type =
      key.empty() ? std::unexpected(base::ErrEOF) : utils::LEB128Uint64(key);
  // Wrapping the cause keeps it in the error chain, so callers can still test for base::ErrEOF.
  if (!type) return std::unexpected(base::Errorf("could not decode system event type: {}", type.error()));
  // Deletion and expiration are treated alike: whatever is not a mutation selects the dropped
  // table.
  const bool mutation = kind == DocumentTypeMutation;
  // EventType has a 64-bit underlying type, so any decoded number can be cast without loss;
  // unknown ones match no case and end as kNone, not as an error.
  switch (static_cast<EventType>(type->value)) {
    case EventType::kCollection:
      return mutation ? EventTable::kCollection : EventTable::kDroppedCollection;
    case EventType::kScope:
      return mutation ? EventTable::kScope : EventTable::kDroppedScope;
    case EventType::kCollectionChanged:
      return mutation ? EventTable::kCollectionChanged : EventTable::kNone;
  }
  return EventTable::kNone;
}

// The qualification is needed because the member's own name hides the free function.
int64_t CollectionEvent::MaxTTL() const { return flatbuffers::MaxTTL(ttl_valid, max_ttl); }

base::Result<CollectionEvent> ReadCollection(std::span<const uint8_t> value) {
  return Read<Collection>(value, "Collection", [](const Collection& t) {
    // The name is copied into a string because Text returns a view into the aligned buffer, which
    // is gone once Read returns.
    return CollectionEvent{t.uid(),       t.scope_id(), t.collection_id(), t.ttl_valid(),
                           t.max_ttl(), std::string(Text(t.name()))};
  });
}

base::Result<DroppedCollectionEvent> ReadDroppedCollection(std::span<const uint8_t> value) {
  return Read<DroppedCollection>(value, "DroppedCollection", [](const DroppedCollection& t) {
    return DroppedCollectionEvent{t.uid(), t.scope_id(), t.collection_id()};
  });
}

base::Result<ScopeEvent> ReadScope(std::span<const uint8_t> value) {
  return Read<Scope>(value, "Scope",
                     [](const Scope& t) { return ScopeEvent{t.uid(), t.scope_id(), std::string(Text(t.name()))}; });
}

base::Result<DroppedScopeEvent> ReadDroppedScope(std::span<const uint8_t> value) {
  return Read<DroppedScope>(value, "DroppedScope",
                            [](const DroppedScope& t) { return DroppedScopeEvent{t.uid(), t.scope_id()}; });
}

}  // namespace backup::value::flatbuffers::systemevents
