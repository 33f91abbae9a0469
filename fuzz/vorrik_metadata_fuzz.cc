// A staged generation's "metadata" file as the storage engine leaves it: the outer buffer and the
// nested one inside its string field. Whatever the bytes, the file is read or refused with
// ErrMalformedMetadata (or ErrMetadataEmpty), never by reading outside them.
#include <cstdint>

#include "backup/internal/continuous/vorrik/metadata.h"
#include "fuzz/fuzz.h"
#include "fuzz/tempfile.h"

namespace vorrik = backup::continuous::vorrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::filesystem::path path = tw_fuzz::ScratchDir("vorrik") / "metadata";
  tw_fuzz::WriteFile(path, data, size);
  base::Result<vorrik::Metadata> m = vorrik::ReadMetadata(path.string());
  if (!m) {
    TW_FUZZ_CHECK(base::Is(m.error(), vorrik::ErrMalformedMetadata) || base::Is(m.error(), vorrik::ErrMetadataEmpty));
    return 0;
  }
  for (const vorrik::FileMetadata& f : m->files) (void)f.Filename();
  // The records travel on as JSON into the history records.
  TW_FUZZ_CHECK(base::Marshal(m->open_collections).has_value());
  TW_FUZZ_CHECK(base::Marshal(m->failover_table).has_value());
  return 0;
}
