/*
 * Lists a filter's source ids as an ordered set, from which the text form is then joined.
 */
#include "backup/internal/value/collections/filter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace backup::value::collections {

std::set<uint32_t> CollectionFilter::SourceIDs() const {
  std::set<uint32_t> ids;
  // Map keys ascend, so the end hint fits.
  for (const auto& [source, sink] : *this) ids.insert(ids.end(), source);
  return ids;
}

std::string CollectionFilter::String() const { return fmt::format("{}", fmt::join(SourceIDs(), ",")); }

}  // namespace backup::value::collections
