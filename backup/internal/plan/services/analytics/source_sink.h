// The two ends of the analytics service steps: the Source that gives a bucket's or the cluster's
// analytics metadata and a bucket's stored analytics statements, and the Sink that stores or runs
// them, with do-nothing bases that concrete sources and sinks derive from, replacing only what
// they support.
//
// Absent results: metadata may be nullopt and a statement list empty; the steps hand either to
// the sink as it came.
//
// The bases derive virtually from their interfaces, so a source or sink of every service can take
// several of them at once and still have one Source (or Sink) of each service.
//
// Thread safety: the steps call every operation from the plan's task.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/service_metadata.h"
#include "base/error.h"

namespace backup::plan::services::analytics {

class Source {
 public:
  virtual ~Source() = default;

  virtual base::Result<std::vector<value::QERVAQuery>> GetAnalyticsQueries(std::string_view bucket,
                                                                           std::string_view uuid) = 0;
  virtual base::Result<std::optional<value::BucketAnalytics>> GetBucketAnalytics(
      std::string_view bucket, const value::CollectionsMetaData& collections) = 0;
  virtual base::Result<std::optional<value::ClusterAnalytics>> GetClusterAnalytics(
      const value::CollectionsMetaData& collections) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;

  virtual base::Error ExecuteAnalyticsQueries(std::string_view bucket, std::string_view uuid,
                                              const std::vector<value::QERVAQuery>& queries) = 0;
  virtual base::Error SetBucketAnalytics(std::string_view bucket, std::string_view uuid,
                                         const value::CollectionsMetaData& collections,
                                         const std::optional<value::BucketAnalytics>& analytics) = 0;
  virtual base::Error SetClusterAnalytics(const value::CollectionsMetaData& collections,
                                          const std::optional<value::ClusterAnalytics>& analytics) = 0;
};

// Every operation succeeds with nothing.
class UnimplementedAnalyticsSource : public virtual Source {
 public:
  base::Result<std::vector<value::QERVAQuery>> GetAnalyticsQueries(std::string_view bucket,
                                                                   std::string_view uuid) override;
  base::Result<std::optional<value::BucketAnalytics>> GetBucketAnalytics(
      std::string_view bucket, const value::CollectionsMetaData& collections) override;
  base::Result<std::optional<value::ClusterAnalytics>> GetClusterAnalytics(
      const value::CollectionsMetaData& collections) override;
};

// Every operation succeeds without doing anything.
class UnimplementedAnalyticsSink : public virtual Sink {
 public:
  base::Error ExecuteAnalyticsQueries(std::string_view bucket, std::string_view uuid,
                                      const std::vector<value::QERVAQuery>& queries) override;
  base::Error SetBucketAnalytics(std::string_view bucket, std::string_view uuid,
                                 const value::CollectionsMetaData& collections,
                                 const std::optional<value::BucketAnalytics>& analytics) override;
  base::Error SetClusterAnalytics(const value::CollectionsMetaData& collections,
                                  const std::optional<value::ClusterAnalytics>& analytics) override;
};

}  // namespace backup::plan::services::analytics
