/*
 * Serialises a generation's metadata into a FlatBuffers message that carries a second, separately
 * finished message as a string field. EncodeMetadata first has EncodeNested build the inner
 * buffer, then copies those bytes into the outer one beside the table list. Children are created
 * before the table that refers to them, because a FlatBufferBuilder cannot start a string or
 * vector while a table is open.
 */
#include "standin/vorrik/writer/metadata.h"

#include "vorrikdefs/metadata_generated.h"

namespace standin::vorrik::writer {

namespace fb = vorrikdefs;

namespace {

::flatbuffers::Offset<::flatbuffers::String> MaybeString(::flatbuffers::FlatBufferBuilder& b, const std::string& s) {
  // Offset 0 makes the generated Create functions leave the field out, so an empty string is
  // stored as absent.
  return s.empty() ? 0 : b.CreateString(s);
}

// `make` writes one entry into `b` and returns its offset. All entries are written before
// CreateVector starts, since the vector holds only their offsets.
template <class T, class Entry, class Make>
::flatbuffers::Offset<::flatbuffers::Vector<::flatbuffers::Offset<T>>> MaybeVector(
    ::flatbuffers::FlatBufferBuilder& b, const std::vector<Entry>& entries, Make make) {
  if (entries.empty()) return 0;
  std::vector<::flatbuffers::Offset<T>> offsets;
  offsets.reserve(entries.size());
  for (const Entry& e : entries) offsets.push_back(make(e));
  return b.CreateVector(offsets);
}

// Copies the bytes out, because the buffer belongs to the builder and dies with it.
std::string Finish(::flatbuffers::FlatBufferBuilder& b, auto root) {
  b.Finish(root);
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

std::string EncodeNested(const GenerationMetadata& m) {
  ::flatbuffers::FlatBufferBuilder b;
  auto failovers = MaybeVector<fb::FailoverEntry>(
      b, m.failovers, [&](const FailoverEntry& e) { return fb::CreateFailoverEntry(b, e.uuid, e.seqno); });
  auto manifest = fb::CreateCommittedManifest(b, m.manifest_uid);
  auto collections = MaybeVector<fb::Collection>(b, m.collections, [&](const CollectionEntry& c) {
    return fb::CreateCollection(b, c.scope_id, c.collection_id, c.ttl_valid, c.max_ttl, MaybeString(b, c.name),
                                c.history, c.metered);
  });
  auto open = fb::CreateOpenCollections(b, collections);
  auto scopes = MaybeVector<fb::Scope>(
      b, m.scopes, [&](const ScopeEntry& s) { return fb::CreateScope(b, s.scope_id, MaybeString(b, s.name)); });
  auto scopes_table = fb::CreateScopes(b, scopes);
  return Finish(b, fb::CreateMetadata(b, m.max_cas, failovers, manifest, open, scopes_table));
}

}  // namespace

std::string EncodeMetadata(const GenerationMetadata& m) {
  // Needs its own builder: a finished buffer has its own root.
  const std::string nested = EncodeNested(m);
  ::flatbuffers::FlatBufferBuilder b;
  auto uuid = MaybeString(b, m.kvstore_uuid);
  auto tables = MaybeVector<fb::BackupTable>(b, m.tables, [&](const TableEntry& t) {
    return fb::CreateBackupTable(b, t.table_id, t.size, t.low_seqno, t.high_seqno);
  });
  // A string, as the engine stores it: 4-byte aligned, whatever the nested tables need.
  auto metadata = b.CreateString(nested);
  return Finish(b, fb::CreateBackupMetadata(b, uuid, tables, metadata));
}

}  // namespace standin::vorrik::writer
