/*
 * Gives access to patterns that other modules own. The only storage here is one static table of
 * pointers, so the returned span stays valid until the program ends.
 */
#include "backup/internal/objstore/objstore.h"

#include <array>

#include "backup/internal/value/regex.h"
#include "toolshed/cloud/objstore/objaws/scheme.h"
#include "toolshed/cloud/objstore/objgcp/upload_part.h"

namespace backup::objstore {

const re2::RE2& SchemeRE() { return toolshed::cloud::objstore::objaws::SchemeRE(); }

std::span<const re2::RE2* const> ObjectPatterns() {
  // Callers rely on the order. The size is explicit: with fewer initialisers than 12 the rest
  // would be null pointers.
  static const std::array<const re2::RE2*, 12> patterns = {
      &value::RegexCollectLogsFile.Regexp(),
      &value::RegexFailoverFile.Regexp(),
      &value::RegexTarnwickShard.Regexp(),
      &value::RegexObjectStoreLockfile.Regexp(),
      &value::RegexThrennDataStore.Regexp(),
      &value::RegexThrennIndex.Regexp(),
      &value::RegexSQLiteShard.Regexp(),
      &value::RegexSnapshotFile.Regexp(),
      &value::RegexStatsFile.Regexp(),
      &value::RegexSyncMarker.Regexp(),
      &value::RegexRangeFile.Regexp(),
      &toolshed::cloud::objstore::objgcp::RegexUploadPart(),
  };
  return patterns;
}

}  // namespace backup::objstore
