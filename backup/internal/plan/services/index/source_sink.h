// The two ends of the index step: the Source that gives a bucket's secondary-index definitions
// and view design documents, and the Sink that stores them, with do-nothing bases that concrete
// sources and sinks derive from, replacing only what they support.
//
// Absent results: the definitions may be nullopt and the design-document list empty; the step
// hands either to the sink as it came.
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

namespace backup::plan::services::index {

class Source {
 public:
  virtual ~Source() = default;

  virtual base::Result<std::optional<value::GSIIndexes>> GetGSI(std::string_view bucket, std::string_view uuid,
                                                                const value::CollectionsMetaData& collections) = 0;
  virtual base::Result<std::vector<value::DDoc>> GetViews(std::string_view bucket, std::string_view uuid) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;

  virtual base::Error SetGSI(std::string_view bucket, std::string_view uuid,
                             const value::CollectionsMetaData& collections,
                             const std::optional<value::GSIIndexes>& indexes) = 0;
  virtual base::Error SetViews(std::string_view bucket, std::string_view uuid,
                               const std::vector<value::DDoc>& views) = 0;
};

// Every operation succeeds with nothing.
class UnimplementedIndexSource : public virtual Source {
 public:
  base::Result<std::optional<value::GSIIndexes>> GetGSI(std::string_view bucket, std::string_view uuid,
                                                        const value::CollectionsMetaData& collections) override;
  base::Result<std::vector<value::DDoc>> GetViews(std::string_view bucket, std::string_view uuid) override;
};

// Every operation succeeds without doing anything.
class UnimplementedIndexSink : public virtual Sink {
 public:
  base::Error SetGSI(std::string_view bucket, std::string_view uuid, const value::CollectionsMetaData& collections,
                     const std::optional<value::GSIIndexes>& indexes) override;
  base::Error SetViews(std::string_view bucket, std::string_view uuid, const std::vector<value::DDoc>& views) override;
};

}  // namespace backup::plan::services::index
