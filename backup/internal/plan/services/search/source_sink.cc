/*
 * Lets the search steps run to completion over ends that support no search operations, by
 * answering every call with success and no data.
 */
#include "backup/internal/plan/services/search/source_sink.h"

namespace backup::plan::services::search {

base::Result<std::optional<FullTextIndexes>> UnimplementedSearchSource::GetFullTextAliases(
    const value::CollectionsMetaData&) {
  // nullopt, not an empty list: FTSAliases would pass an empty list on to the sink as a write.
  return std::optional<FullTextIndexes>{};
}

base::Result<FullTextIndexes> UnimplementedSearchSource::GetFullTextIndexes(std::string_view, std::string_view,
                                                                            const value::CollectionsMetaData&) {
  // FTSIndexes does hand this empty list to its sink.
  return FullTextIndexes{};
}

base::Error UnimplementedSearchSink::SetFullTextAliases(const value::CollectionsMetaData&, const FullTextIndexes&) {
  return {};
}

base::Error UnimplementedSearchSink::SetFullTextIndexes(std::string_view, std::string_view,
                                                        const value::CollectionsMetaData&, const FullTextIndexes&) {
  return {};
}

}  // namespace backup::plan::services::search
