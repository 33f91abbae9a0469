/*
 * Reads a backup's metadata file into plain structs and converts open collections to and from
 * JSON. ReadMetadata checks the file's size, verifies the outer FlatBuffer, then copies out and
 * verifies a second buffer stored inside one of its fields. Only after both pass does it copy the
 * values, so the result does not depend on either buffer. Problems with the content come back as
 * errors, and no partly filled Metadata is returned.
 */
#include "backup/internal/continuous/vorrik/metadata.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "backup/internal/value/flatbuffers/buffer.h"
#include "vorrikdefs/metadata_generated.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous::vorrik {

namespace fb = value::flatbuffers;
namespace vd = vorrikdefs;

namespace {

// Puts the shared malformed-metadata error in front of the specific reason.
base::Error Malformed(std::string_view why) { return base::Errorf("{}: {}", ErrMalformedMetadata, why); }

// Turns a FlatBuffers vector of tables into a std::vector whose element type is whatever convert
// returns. An absent vector gives an empty result, so optional lists need no check by the caller.
// The entries must come from a verified buffer, since their offsets are followed here.
template <class T, class Convert>
auto Collect(const ::flatbuffers::Vector<::flatbuffers::Offset<T>>* entries, Convert convert) {
  std::vector<decltype(convert(std::declval<const T&>()))> out;
  if (!entries) return out;
  out.reserve(entries->size());
  for (const T* e : *entries) out.push_back(convert(*e));
  return out;
}

// The name is copied into a std::string, because the table's text lives in a buffer that is gone
// once ReadMetadata returns.
OpenCollection FromTable(const vd::Collection& c) {
  OpenCollection out;
  out.id = c.collection_id();
  out.name = std::string(fb::Text(c.name()));
  out.metered = c.metered();
  out.max_ttl = fb::MaxTTL(c.ttl_valid(), c.max_ttl());
  out.scope_id = c.scope_id();
  out.history = c.history();
  return out;
}

// The "scopeId" that OpenCollection's JSON adds to the data model's collection.
struct ScopeIDJSON {
  // Stays 0 if the JSON has no "scopeId".
  uint32_t scope_id = 0;
  static constexpr std::string_view kGoName = "vorrik.OpenCollection";
  static constexpr auto kFields = std::make_tuple(base::F("ScopeID", &ScopeIDJSON::scope_id, "scopeId"));
};

}  // namespace

// The table's id in decimal: id 7 gives "sstable.7.data".
std::string FileMetadata::Filename() const { return fmt::format("sstable.{}.data", id); }

void OpenCollection::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  // The uid is a string of lowercase hexadecimal digits without a prefix, while scopeId below is a
  // plain number: id 26 is written as "1a", scope 26 as 26.
  w.Key("uid").String(fmt::format("{:x}", id));
  w.Key("name").String(name);
  // Tests whether a value is present, not whether it is true: false is still written, and only an
  // unset value omits the key.
  if (metered) w.Key("metered").Bool(*metered);
  w.Key("maxTTL").Int(max_ttl);
  w.Key("history").Bool(history);
  w.Key("scopeId").Uint(scope_id);
  w.EndObject();
}

// Decodes the same text twice into local objects and assigns at the end, so this object is
// unchanged when either pass fails.
base::Result<void> OpenCollection::UnmarshalJSON(std::string_view raw) {
  // The data model's collection reads the shared keys (and parses "uid"); the scope id is ours.
  value::Collection c;
  if (auto r = c.UnmarshalJSON(raw); !r) return r;
  ScopeIDJSON scope;
  if (auto r = base::Unmarshal(raw, scope); !r) return r;
  // Has to be set before the assignment below, which replaces the whole base part, the scope id
  // included.
  c.scope_id = scope.scope_id;
  static_cast<value::Collection&>(*this) = std::move(c);
  return {};
}

base::Result<Metadata> ReadMetadata(const std::string& path) {
  base::Result<std::string> content = toolshed::fs::util::ReadIfProvided(path);
  if (!content) return std::unexpected(content.error());
  if (content->empty()) return std::unexpected(ErrMetadataEmpty);
  // A buffer starts with a 4-byte offset to its root, so a file of 1 to 3 bytes is refused before
  // anything reads that offset.
  if (content->size() < sizeof(::flatbuffers::uoffset_t))
    return std::unexpected(Malformed(fmt::format("{} bytes, too short for a buffer", content->size())));
  if (content->size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
    return std::unexpected(Malformed(fmt::format("{} bytes, larger than a buffer can be", content->size())));

  // Has to stay alive until the end, as root and the strings and tables reached from it point into
  // this copy.
  const fb::AlignedBuffer outer(*content);
  const vd::BackupMetadata* root = fb::VerifiedRoot<vd::BackupMetadata>(outer);
  if (!root) return std::unexpected(Malformed("buffer does not verify"));
  const ::flatbuffers::String* nested_bytes = root->metadata();
  // Verifying the outer buffer treats this field as mere bytes, so its content gets its own length
  // check here and its own verification below.
  if (!nested_bytes || nested_bytes->size() < sizeof(::flatbuffers::uoffset_t))
    return std::unexpected(Malformed("no nested metadata buffer"));
  // The nested buffer starts wherever its string field does (4-byte aligned); copy it to an
  // 8-byte aligned address before reading its 64-bit fields.
  const fb::AlignedBuffer nested(nested_bytes->string_view());
  const vd::Metadata* kv = fb::VerifiedRoot<vd::Metadata>(nested);
  if (!kv) return std::unexpected(Malformed("nested metadata buffer does not verify"));
  // These three tables are dereferenced below without further checks. The file list and the
  // failover table are not checked, because Collect accepts their absence.
  if (!kv->manifest()) return std::unexpected(Malformed("nested metadata has no manifest table"));
  if (!kv->open_collections()) return std::unexpected(Malformed("nested metadata has no open collections table"));
  if (!kv->scopes()) return std::unexpected(Malformed("nested metadata has no scopes table"));

  Metadata m;
  // The file list and the store's UUID come from the outer buffer; the other values come from the
  // nested one.
  m.files = Collect(root->tables(), [](const vd::BackupTable& t) {
    return FileMetadata{t.table_id(), t.low_seqno(), t.high_seqno(), t.size()};
  });
  m.kv_store_uuid = std::string(fb::Text(root->kvstore_uuid()));
  m.max_cas = kv->max_cas();
  m.failover_table =
      Collect(kv->failovers(), [](const vd::FailoverEntry& e) { return FailoverEntry{e.seq(), e.id()}; });
  m.open_collections = Collect(kv->open_collections()->entries(), FromTable);
  m.scopes = Collect(kv->scopes()->entries(),
                     [](const vd::Scope& s) { return Scope{s.scope_id(), std::string(fb::Text(s.name()))}; });
  m.manifest_uid = kv->manifest()->uid();
  return m;
}

}  // namespace backup::continuous::vorrik
