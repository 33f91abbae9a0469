/*
 * Answers the query service's reads and writes without doing any work. Reads return a successful
 * Result holding a default-constructed value, and writes return the empty base::Error, which tests
 * as false and so counts as success. No argument is looked at and no state is kept, so a derived
 * class can override one operation without regard to the others.
 */
#include "backup/internal/plan/services/query/source_sink.h"

namespace backup::plan::services::query {

base::Result<value::QueryMetaData> UnimplementedQuerySource::GetBucketQueryMetaData(std::string_view,
                                                                                     const value::CollectionsMetaData&) {
  return value::QueryMetaData{};
}

base::Result<value::QueryMetaData> UnimplementedQuerySource::GetClusterQueryMetaData(
    const value::CollectionsMetaData&) {
  return value::QueryMetaData{};
}

base::Result<std::vector<value::QERVAQuery>> UnimplementedQuerySource::GetQueries(std::string_view,
                                                                                  std::string_view) {
  // An empty list is a value, not an error, so a caller that tests the Result stays on its success
  // path.
  return std::vector<value::QERVAQuery>{};
}

base::Error UnimplementedQuerySink::ExecuteQueries(std::string_view, std::string_view,
                                                   const std::vector<value::QERVAQuery>&) {
  return {};
}

base::Error UnimplementedQuerySink::SetBucketQueryMetaData(std::string_view, std::string_view,
                                                           const value::CollectionsMetaData&,
                                                           const value::QueryMetaData&) {
  return {};
}

base::Error UnimplementedQuerySink::SetClusterQueryMetaData(const value::CollectionsMetaData&,
                                                            const value::QueryMetaData&) {
  return {};
}

}  // namespace backup::plan::services::query
