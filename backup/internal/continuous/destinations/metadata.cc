#include "backup/internal/continuous/destinations/metadata.h"

#include <algorithm>

#include "backup/internal/assert/assert.h"

namespace backup::continuous::destinations {

namespace {

// Element by element, and nil only equal to nil.
template <class T, class Eq>
bool ListsEqual(const NilableList<T>& a, const NilableList<T>& b, Eq eq) {
  if (a.IsNil() != b.IsNil() || a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), eq);
}

bool SameOpenCollection(const OpenCollection& a, const OpenCollection& b) {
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
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const SSTableMetadata& f = files[mid];
    assert::GreaterThan(f.parts.size(), std::size_t{0}, "no parts for table {}", f.id);
    if (f.parts.back().high_seqno >= seqno)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo == files.size()) return std::nullopt;
  const SSTableMetadata& f = files[lo];
  assert::GreaterThan(f.parts.size(), std::size_t{0}, "no parts for table {}", f.id);
  if (f.parts.back().low_seqno > seqno) return std::nullopt;
  return FileWithSeqno{&f, lo + 1 == files.size()};
}

uint64_t Metadata::AddGenerationManifestMetadata(GenerationManifestMetadata m) {
  if (generation_manifests.empty() || !generation_manifests.back().Equal(m)) generation_manifests.push_back(std::move(m));
  return generation_manifests.size() - 1;
}

}  // namespace backup::continuous::destinations
