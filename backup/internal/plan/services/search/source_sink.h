// The two ends of the search service steps: the Source that gives the cluster's full-text index
// aliases and a bucket's full-text index definitions, and the Sink that stores them, with
// do-nothing bases that concrete sources and sinks derive from, replacing only what they support.
//
// Absent results: the alias list may be nullopt (no aliases at all, which the sink is not told
// of) and the definition list empty.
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

namespace backup::plan::services::search {

using FullTextIndexes = std::vector<value::FullTextIndex>;

class Source {
 public:
  virtual ~Source() = default;

  virtual base::Result<std::optional<FullTextIndexes>> GetFullTextAliases(
      const value::CollectionsMetaData& collections) = 0;
  virtual base::Result<FullTextIndexes> GetFullTextIndexes(std::string_view bucket, std::string_view uuid,
                                                           const value::CollectionsMetaData& collections) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;

  virtual base::Error SetFullTextAliases(const value::CollectionsMetaData& collections,
                                         const FullTextIndexes& aliases) = 0;
  virtual base::Error SetFullTextIndexes(std::string_view bucket, std::string_view uuid,
                                         const value::CollectionsMetaData& collections,
                                         const FullTextIndexes& indexes) = 0;
};

// Every operation succeeds with nothing.
class UnimplementedSearchSource : public virtual Source {
 public:
  base::Result<std::optional<FullTextIndexes>> GetFullTextAliases(
      const value::CollectionsMetaData& collections) override;
  base::Result<FullTextIndexes> GetFullTextIndexes(std::string_view bucket, std::string_view uuid,
                                                   const value::CollectionsMetaData& collections) override;
};

// Every operation succeeds without doing anything.
class UnimplementedSearchSink : public virtual Sink {
 public:
  base::Error SetFullTextAliases(const value::CollectionsMetaData& collections,
                                 const FullTextIndexes& aliases) override;
  base::Error SetFullTextIndexes(std::string_view bucket, std::string_view uuid,
                                 const value::CollectionsMetaData& collections,
                                 const FullTextIndexes& indexes) override;
};

}  // namespace backup::plan::services::search
