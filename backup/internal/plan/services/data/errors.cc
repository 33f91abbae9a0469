/*
 * Defines the errors that callers of the data step recognise by identity or type rather than by
 * text, and decodes the stored completion flag.
 */
#include <fmt/format.h>

#include "backup/internal/plan/services/data/data.h"

namespace backup::plan::services::data {

const base::Error ErrManifestUpdated = base::Error::New(
    "manifest has been updated resulting in a remote scope/collection being dropped, please retry backup with "
    "'--purge' or '--resume'");

std::string MissingSystemCollectionError::Error() const {
  return fmt::format("'{}' does not exist on the target cluster; you must exclude it (--include-data/--exclude-data)",
                     cs);
}

base::Error NewMissingSystemCollectionError(value::collections::CollectionString cs) {
  return base::Error::From(MissingSystemCollectionError{std::move(cs)});
}

base::Result<void> CompleteFlag::UnmarshalJSON(std::string_view raw) {
  bool v = false;
  // Decodes into a local first, so malformed input returns the decoder's error and leaves the flag
  // as it was.
  if (auto r = base::Unmarshal(raw, v); !r) return r;
  Store(v);
  return {};
}

}  // namespace backup::plan::services::data
