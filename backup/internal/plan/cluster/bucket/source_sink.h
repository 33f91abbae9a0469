// The two ends of one bucket's restore as the bucket node's steps see them: the bucket-level
// Source and Sink, the data step's operations (services/data/source_sink.h) plus the bucket's own
// (its settings, its existence, cross-cluster versioning and history support, the object-store
// steps) and the analytics, index, query and search steps' operations, with do-nothing bases
// that concrete sources and sinks derive from, replacing only what they support.
//
// The data and service operations come from those steps' interfaces, held as virtual bases: a
// concrete end derives from UnimplementedBucketSource (or Sink), which takes the steps'
// do-nothing answers from their Unimplemented bases, and a step that needs only its own part is
// handed the same object.
//
// Absent results: GetBucketConfig may give no settings (the source has none to give).
//
// Thread safety: the steps call every operation from the plan's task (see the data step's
// interfaces for the one exception, PersistVBDataRange).
#pragma once

#include <optional>
#include <string_view>

#include "backup/internal/plan/services/analytics/source_sink.h"
#include "backup/internal/plan/services/data/source_sink.h"
#include "backup/internal/plan/services/index/source_sink.h"
#include "backup/internal/plan/services/query/source_sink.h"
#include "backup/internal/plan/services/search/source_sink.h"
#include "backup/internal/value/bucket_settings.h"
#include "base/error.h"
#include "toolshed/orvelle/value/version.h"

namespace backup::plan::cluster::bucket {

namespace data = services::data;
namespace analytics = services::analytics;
namespace index = services::index;
namespace query = services::query;
namespace search = services::search;
using Version = toolshed::orvelle::value::Version;

// What a sink says of its target bucket's cross-cluster versioning (HLV).
struct ECCVSupport {
  bool enabled = false;                   // the bucket has it on
  bool skip_conflict_resolution = false;  // the sink writes without conflict resolution
};

class Source : public virtual data::Source,
               public virtual analytics::Source,
               public virtual index::Source,
               public virtual query::Source,
               public virtual search::Source {
 public:
  // Whether the backed-up bucket had cross-cluster versioning on.
  virtual base::Result<bool> CheckBucketSupportsECCV(std::string_view bucket) = 0;
  virtual base::Result<bool> CheckBucketSupportsHistory(std::string_view bucket) = 0;
  // The backed-up bucket's settings; none when the source has none.
  virtual base::Result<std::optional<value::BucketSettings>> GetBucketConfig(std::string_view bucket,
                                                                             std::string_view uuid) = 0;
  virtual base::Result<Version> GetVersion(std::string_view bucket) = 0;
};

class Sink : public virtual data::Sink,
             public virtual analytics::Sink,
             public virtual index::Sink,
             public virtual query::Sink,
             public virtual search::Sink {
 public:
  virtual base::Result<bool> BucketExists(std::string_view bucket) = 0;
  virtual base::Result<ECCVSupport> CheckBucketSupportsECCV(std::string_view bucket) = 0;
  virtual base::Result<bool> CheckBucketSupportsHistory(std::string_view bucket) = 0;
  virtual base::Error CleanUpThrennIndexes(std::string_view bucket) = 0;
  virtual base::Error CompleteMultiPartUploads(std::string_view bucket) = 0;
  // Creates the bucket with these settings unless it exists.
  virtual base::Error CreateBucket(std::string_view bucket, const value::BucketSettings& settings) = 0;
  virtual base::Result<Version> GetVersion() = 0;
  virtual base::Error SetBucketConfig(std::string_view bucket, std::string_view uuid,
                                      const value::BucketSettings& settings) = 0;
  virtual base::Error UploadThrennIndexes(std::string_view bucket) = 0;
};

// No settings, an empty version, neither cross-cluster versioning nor history; the data and
// service operations as their Unimplemented bases answer them.
class UnimplementedBucketSource : public virtual Source,
                                  public data::UnimplementedDataSource,
                                  public analytics::UnimplementedAnalyticsSource,
                                  public index::UnimplementedIndexSource,
                                  public query::UnimplementedQuerySource,
                                  public search::UnimplementedSearchSource {
 public:
  base::Result<bool> CheckBucketSupportsECCV(std::string_view bucket) override;
  base::Result<bool> CheckBucketSupportsHistory(std::string_view bucket) override;
  base::Result<std::optional<value::BucketSettings>> GetBucketConfig(std::string_view bucket,
                                                                     std::string_view uuid) override;
  base::Result<Version> GetVersion(std::string_view bucket) override;
};

// Every bucket exists and has cross-cluster versioning on, conflict resolution is not skipped,
// history is not supported, the version is empty, and the changes succeed without doing
// anything; the data and service operations as their Unimplemented bases answer them.
class UnimplementedBucketSink : public virtual Sink,
                                public data::UnimplementedDataSink,
                                public analytics::UnimplementedAnalyticsSink,
                                public index::UnimplementedIndexSink,
                                public query::UnimplementedQuerySink,
                                public search::UnimplementedSearchSink {
 public:
  base::Result<bool> BucketExists(std::string_view bucket) override;
  base::Result<ECCVSupport> CheckBucketSupportsECCV(std::string_view bucket) override;
  base::Result<bool> CheckBucketSupportsHistory(std::string_view bucket) override;
  base::Error CleanUpThrennIndexes(std::string_view bucket) override;
  base::Error CompleteMultiPartUploads(std::string_view bucket) override;
  base::Error CreateBucket(std::string_view bucket, const value::BucketSettings& settings) override;
  base::Result<Version> GetVersion() override;
  base::Error SetBucketConfig(std::string_view bucket, std::string_view uuid,
                              const value::BucketSettings& settings) override;
  base::Error UploadThrennIndexes(std::string_view bucket) override;
};

}  // namespace backup::plan::cluster::bucket
