/*
 * Answers questions about a history record, extends its list of collection states and writes it as
 * JSON. The lookups are binary searches over the file list, so they rely on its order, and they
 * hand out pointers into the record itself, which hold only until that list is changed. Writing
 * goes key by key through one output string: the two long lists by hand, the other fields through
 * base::Marshal, in the order in which Metadata lists its fields.
 */
#include "backup/internal/continuous/destinations/metadata.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "backup/internal/assert/assert.h"
#include "base/json.h"

namespace backup::continuous::destinations {

namespace {

// Element by element, and nil only equal to nil.
template <class T, class Eq>
bool ListsEqual(const NilableList<T>& a, const NilableList<T>& b, Eq eq) {
  // Nil and empty lists both have size 0, so only the IsNil test parts them. The sizes must agree
  // before std::equal, which reads as many elements of b as a has.
  if (a.IsNil() != b.IsNil() || a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), eq);
}

bool SameOpenCollection(const OpenCollection& a, const OpenCollection& b) {
  // Compares scope_id too, which the data model's own equality leaves out, so == cannot stand in
  // here.
  return a.id == b.id && a.name == b.name && value::PointerFieldEqual(a.metered, b.metered) &&
         a.max_ttl == b.max_ttl && a.scope_id == b.scope_id && a.history == b.history;
}

}  // namespace

bool GenerationManifestMetadata::Equal(const GenerationManifestMetadata& other) const {
  return manifest_uid == other.manifest_uid &&
         ListsEqual(open_collections, other.open_collections, SameOpenCollection) &&
         ListsEqual(scopes, other.scopes, [](const Scope& a, const Scope& b) { return a == b; });
}

const SSTableMetadata* Metadata::GetTable(uint64_t id) const {
  auto it = std::lower_bound(files.begin(), files.end(), id,
                             [](const SSTableMetadata& f, uint64_t want) { return f.id < want; });
  // The search stops at the first id not below the wanted one: with ids 1, 2 and 5, asking for 3
  // lands on 5, and the id check turns that into null.
  return it != files.end() && it->id == id ? &*it : nullptr;
}

PartPosition Metadata::GetPreviousPart(uint64_t id) const {
  const SSTableMetadata* file = GetTable(id);
  if (!file) return {};
  assert::NotEqual(file->parts.size(), std::size_t{0}, "no parts for table {}", id);
  return {file->parts.back().id, file->parts.back().size};
}

std::optional<FileWithSeqno> Metadata::GetFileWithSeqno(uint64_t seqno) const {
  // The first file whose last part reaches seqno.
  std::size_t lo = 0, hi = files.size();
  // Files before lo end below seqno, and files from hi on reach it. That needs the last parts'
  // high_seqno to rise along the list. With highs 100, 250, 400 and seqno 101, mid 1 gives hi = 1,
  // then mid 0 gives lo = 1.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const SSTableMetadata& f = files[mid];
    assert::GreaterThan(f.parts.size(), std::size_t{0}, "no parts for table {}", f.id);
    if (f.parts.back().high_seqno >= seqno)
      hi = mid;
    else
      lo = mid + 1;
  }
  // Every file ends below seqno, or there are no files and the loop never ran.
  if (lo == files.size()) return std::nullopt;
  const SSTableMetadata& f = files[lo];
  assert::GreaterThan(f.parts.size(), std::size_t{0}, "no parts for table {}", f.id);
  // The file found ends high enough but may start too late, when seqno falls before the first file
  // or between two files.
  if (f.parts.back().low_seqno > seqno) return std::nullopt;
  return FileWithSeqno{&f, lo + 1 == files.size()};
}

namespace {

// A list as Marshal writes it: null when nil, else its elements between brackets.
template <class T, class Each>
void AppendList(std::string& out, const NilableList<T>& list, Each each) {
  if (list.IsNil()) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    each(list[i]);
  }
  out += ']';
}

base::Error AppendMarshaled(std::string& out, std::string_view key, const auto& v) {
  base::Result<std::string> text = base::Marshal(v);
  if (!text) return text.error();
  // The leading comma means this can't write an object's first key. On failure nothing has been
  // appended.
  out += ",\"";
  out += key;
  out += "\":";
  out += *text;
  return {};
}

}  // namespace

base::Result<std::string> MarshalRecord(const Metadata& m) {
  std::string out;
  out.reserve(512 + 100 * m.files.size() + 110 * m.generations.size());
  // Literal text, then a number: the whole of what the two long lists hold.
  const auto put = [&out](std::string_view text, uint64_t v) {
    out += text;
    // The largest uint64_t has 20 digits, so to_chars always fits. It writes no terminator, hence
    // the append by range.
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  out += "{\"files\":";
  AppendList(out, m.files, [&](const SSTableMetadata& f) {
    put("{\"id\":", f.id);
    out += ",\"parts\":";
    AppendList(out, f.parts, [&](const SSTablePartMetadata& p) {
      put("{\"id\":", p.id);
      put(",\"low_seqno\":", p.low_seqno);
      put(",\"high_seqno\":", p.high_seqno);
      put(",\"size\":", p.size);
      out += '}';
    });
    out += '}';
  });
  if (base::Error err = AppendMarshaled(out, "gaps", m.gaps)) return std::unexpected(err);
  out += ",\"generations\":";
  AppendList(out, m.generations, [&](const Generation& g) {
    put("{\"id\":", g.id);
    put(",\"range\":{\"start\":", g.range.start);
    put(",\"end\":", g.range.end);
    // The brace that opens this text closes the range object begun two calls earlier.
    put("},\"max_cas\":", g.max_cas);
    put(",\"manifest_id\":", g.manifest_meta_id);
    out += '}';
  });
  if (base::Error err = AppendMarshaled(out, "failover_table", m.failover_table)) return std::unexpected(err);
  if (base::Error err = AppendMarshaled(out, "generation_manifests", m.generation_manifests))
    return std::unexpected(err);
  if (base::Error err = AppendMarshaled(out, "file_ids", m.file_ids)) return std::unexpected(err);
  out += '}';
  return out;
}

uint64_t Metadata::AddGenerationManifestMetadata(GenerationManifestMetadata m) {
  // Only the last entry is compared, so the states a, b, a give three entries. Equal reads m
  // before it is moved from.
  if (generation_manifests.empty() || !generation_manifests.back().Equal(m)) generation_manifests.push_back(std::move(m));
  return generation_manifests.size() - 1;
}

}  // namespace backup::continuous::destinations
