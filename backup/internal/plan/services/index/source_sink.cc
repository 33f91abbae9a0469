/*
 * Default answers for sources and sinks without index support: reads succeed with nothing and
 * writes succeed without effect, so an index step run over them completes.
 */
#include "backup/internal/plan/services/index/source_sink.h"

namespace backup::plan::services::index {

base::Result<std::optional<value::GSIIndexes>> UnimplementedIndexSource::GetGSI(std::string_view, std::string_view,
                                                                               const value::CollectionsMetaData&) {
  // A success holding no definitions, not an error; the step passes the nullopt on to its sink.
  return std::optional<value::GSIIndexes>{};
}

base::Result<std::vector<value::DDoc>> UnimplementedIndexSource::GetViews(std::string_view, std::string_view) {
  return std::vector<value::DDoc>{};
}

base::Error UnimplementedIndexSink::SetGSI(std::string_view, std::string_view, const value::CollectionsMetaData&,
                                           const std::optional<value::GSIIndexes>&) {
  return {};
}

base::Error UnimplementedIndexSink::SetViews(std::string_view, std::string_view, const std::vector<value::DDoc>&) {
  return {};
}

}  // namespace backup::plan::services::index
