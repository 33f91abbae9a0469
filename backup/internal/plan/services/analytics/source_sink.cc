/*
 * Gives every analytics operation a body that succeeds with nothing: the getters return a good
 * Result holding an empty list or nullopt, and the sink calls return an empty error. A derived
 * source or sink that leaves one of them in place therefore takes part in a plan as if there were
 * no analytics to move.
 */
#include "backup/internal/plan/services/analytics/source_sink.h"

namespace backup::plan::services::analytics {

base::Result<std::vector<value::QERVAQuery>> UnimplementedAnalyticsSource::GetAnalyticsQueries(std::string_view,
                                                                                              std::string_view) {
  return std::vector<value::QERVAQuery>{};
}

base::Result<std::optional<value::BucketAnalytics>> UnimplementedAnalyticsSource::GetBucketAnalytics(
    std::string_view, const value::CollectionsMetaData&) {
  // The Result succeeds while the optional inside it is empty, so callers test the Result for
  // failure first and the optional for absent metadata second.
  return std::optional<value::BucketAnalytics>{};
}

base::Result<std::optional<value::ClusterAnalytics>> UnimplementedAnalyticsSource::GetClusterAnalytics(
    const value::CollectionsMetaData&) {
  return std::optional<value::ClusterAnalytics>{};
}

base::Error UnimplementedAnalyticsSink::ExecuteAnalyticsQueries(std::string_view, std::string_view,
                                                                const std::vector<value::QERVAQuery>&) {
  return {};
}

base::Error UnimplementedAnalyticsSink::SetBucketAnalytics(std::string_view, std::string_view,
                                                           const value::CollectionsMetaData&,
                                                           const std::optional<value::BucketAnalytics>&) {
  return {};
}

base::Error UnimplementedAnalyticsSink::SetClusterAnalytics(const value::CollectionsMetaData&,
                                                            const std::optional<value::ClusterAnalytics>&) {
  return {};
}

}  // namespace backup::plan::services::analytics
