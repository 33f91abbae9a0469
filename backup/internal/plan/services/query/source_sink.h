// The two ends of the query service steps: the Source that gives the cluster's or a bucket's
// query metadata and a bucket's stored query statements, and the Sink that stores or runs them,
// with do-nothing bases that concrete sources and sinks derive from, replacing only what they
// support.
//
// Absent results: an empty metadata map or statement list; the steps hand either to the sink as
// it came.
//
// The bases derive virtually from their interfaces, so a source or sink of every service can take
// several of them at once and still have one Source (or Sink) of each service.
//
// Thread safety: the steps call every operation from the plan's task.
#pragma once

#include <string_view>
#include <vector>

#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/service_metadata.h"
#include "base/error.h"

namespace backup::plan::services::query {

class Source {
 public:
  virtual ~Source() = default;

  virtual base::Result<value::QueryMetaData> GetBucketQueryMetaData(std::string_view bucket,
                                                                     const value::CollectionsMetaData& collections) = 0;
  virtual base::Result<value::QueryMetaData> GetClusterQueryMetaData(const value::CollectionsMetaData& collections) = 0;
  virtual base::Result<std::vector<value::QERVAQuery>> GetQueries(std::string_view bucket, std::string_view uuid) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;

  virtual base::Error ExecuteQueries(std::string_view bucket, std::string_view uuid,
                                     const std::vector<value::QERVAQuery>& queries) = 0;
  virtual base::Error SetBucketQueryMetaData(std::string_view bucket, std::string_view uuid,
                                             const value::CollectionsMetaData& collections,
                                             const value::QueryMetaData& metadata) = 0;
  virtual base::Error SetClusterQueryMetaData(const value::CollectionsMetaData& collections,
                                              const value::QueryMetaData& metadata) = 0;
};

// Every operation succeeds with nothing.
class UnimplementedQuerySource : public virtual Source {
 public:
  base::Result<value::QueryMetaData> GetBucketQueryMetaData(std::string_view bucket,
                                                             const value::CollectionsMetaData& collections) override;
  base::Result<value::QueryMetaData> GetClusterQueryMetaData(const value::CollectionsMetaData& collections) override;
  base::Result<std::vector<value::QERVAQuery>> GetQueries(std::string_view bucket, std::string_view uuid) override;
};

// Every operation succeeds without doing anything.
class UnimplementedQuerySink : public virtual Sink {
 public:
  base::Error ExecuteQueries(std::string_view bucket, std::string_view uuid,
                             const std::vector<value::QERVAQuery>& queries) override;
  base::Error SetBucketQueryMetaData(std::string_view bucket, std::string_view uuid,
                                     const value::CollectionsMetaData& collections,
                                     const value::QueryMetaData& metadata) override;
  base::Error SetClusterQueryMetaData(const value::CollectionsMetaData& collections,
                                      const value::QueryMetaData& metadata) override;
};

}  // namespace backup::plan::services::query
