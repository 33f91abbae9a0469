// Zipped metadata of a traditional backup, inflated beside its zip: whatever the zip holds, every
// file written lies inside the destination folder, and a bad zip is an error.
#include <cstdint>
#include <filesystem>

#include "backup/internal/archive/dirs.h"
#include "fuzz/fuzz.h"
#include "fuzz/tempfile.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fs::path& dir = tw_fuzz::ScratchDir("inflate");
  const fs::path zip = dir / "in.zip";
  const fs::path dest = dir / "dest";
  fs::remove_all(dest);
  fs::create_directory(dest);
  tw_fuzz::WriteFile(zip, data, size);
  (void)backup::archive::InflateArchive(zip.string(), dest.string());
  // Nothing beside the zip and the destination.
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    TW_FUZZ_CHECK(e.path() == zip || e.path() == dest);
  return 0;
}
