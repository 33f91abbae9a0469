// The rows of the query index manager's two listings as the core provider decodes them: the
// index catalogue's records and the build listing's names. The first byte picks the reader; the
// rest is the row.
//
// A row either decodes or fails with an error; a decoded index names a collection only together
// with its scope, and its bucket falls back to the keyspace.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "plover/query_index_provider_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view row = tw_fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    base::Result<plover::QueryIndex> index = plover::decodeQueryIndexRow(row);
    if (!index) {
      TW_FUZZ_CHECK(index.error());
      return 0;
    }
    TW_FUZZ_CHECK(index->CollectionName.empty() || !index->ScopeName.empty());
    TW_FUZZ_CHECK(!index->BucketName.empty() || index->Keyspace.empty());
  } else {
    base::Result<std::string> name = plover::decodeDeferredIndexRow(row);
    if (!name) TW_FUZZ_CHECK(name.error());
  }
  return 0;
}
