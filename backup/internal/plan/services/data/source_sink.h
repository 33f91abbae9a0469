// The two ends of a bucket's key-value transfer as the data step sees them: the Source it reads
// from and the Sink it writes to, with do-nothing bases that concrete sources and sinks derive
// from, replacing only what they support.
//
// Absent results: a manifest or callbacks pointer may be null (nothing there), a range table may
// have no entries, restrictions may be nullopt. ErrUnsupported from GetCollectionManifest means
// the end does not know collections.
//
// Thread safety: the data step calls every operation from the plan's task, except
// Sink::PersistVBDataRange, which the streaming tasks call concurrently, one vBucket per task.
// Source::Data drives the callbacks from its own worker tasks and returns after they stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/collections/filter.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"

namespace backup::plan::services::data {

// Sink::SetCollectionManifest's answer, or a cause in its chain, when the target's manifest has
// moved on from the uid the update was built on (someone else changed it meanwhile).
inline const base::Error ErrManifestUpdatedByThirdParty =
    base::Error::New("collection manifest uid has progressed, remote manifest is ahead");

// The document stream a source drives and the filters pass on (filters.h).
class Callbacks;

using ManifestPtr = std::shared_ptr<value::Manifest>;
using CallbacksPtr = std::shared_ptr<Callbacks>;

class Source {
 public:
  virtual ~Source() = default;

  // Streams every vBucket that has a range into callbacks and returns when all are done. filter,
  // when given, is the collection-id map whose keys are the source collections to stream.
  virtual base::Error Data(std::string_view source_bucket, std::string_view source_uuid,
                           const ManifestPtr& source_manifest, const ManifestPtr& sink_manifest,
                           const value::collections::CollectionFilter* filter, const value::DataRanges& ranges,
                           Callbacks& callbacks) = 0;
  virtual base::Error DownloadThrennIndexes(std::string_view bucket) = 0;
  virtual base::Result<ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) = 0;
  virtual base::Result<value::SourceDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid) = 0;
  virtual base::Result<std::optional<value::Restrictions>> Restrictions(std::string_view bucket,
                                                                        std::string_view uuid) = 0;
  // The transfer's statistics, shared by all buckets; may be null.
  virtual std::shared_ptr<value::ClusterStats> Stats() = 0;
};

// PersistVBDataRange is the statistics' hook for saving one vBucket's progress.
class Sink : public value::VBDataRangePersister {
 public:
  virtual base::Result<ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) = 0;
  // The end of the document chain for this bucket; the caller releases it when the stream ends.
  virtual base::Result<CallbacksPtr> GetDataCallbacks(std::string_view bucket, std::string_view uuid) = 0;
  virtual base::Result<value::SinkDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid,
                                                            const value::SourceDataRanges& source) = 0;
  virtual base::Error PersistCollectionManifest(std::string_view bucket, std::string_view uuid,
                                                const ManifestPtr& manifest) = 0;
  virtual base::Error PersistDataRanges(std::string_view bucket, std::string_view uuid,
                                        const value::DataRanges& ranges) = 0;
  // Inherited: PersistVBDataRange(bucket, uuid, vb, range).
  // Fails when the target cannot take data under these restrictions.
  virtual base::Error Restrictions(std::string_view bucket, std::string_view uuid,
                                   const std::optional<value::Restrictions>& restrictions) = 0;
  // What PersistDataRanges saved.
  virtual base::Result<value::DataRanges> RetrieveDataRanges(std::string_view bucket, std::string_view uuid) = 0;
  // ErrManifestUpdatedByThirdParty, reachable through the error, when the target's manifest no
  // longer has the update's uid.
  virtual base::Error SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest& manifest) = 0;
  virtual std::shared_ptr<value::ClusterStats> Stats() = 0;
};

// Every operation succeeds with an absent result. Source is a virtual base, so that a wider source
// (the bucket's) can take these answers for its data part.
class UnimplementedDataSource : public virtual Source {
 public:
  base::Error Data(std::string_view source_bucket, std::string_view source_uuid, const ManifestPtr& source_manifest,
                   const ManifestPtr& sink_manifest, const value::collections::CollectionFilter* filter,
                   const value::DataRanges& ranges, Callbacks& callbacks) override;
  base::Error DownloadThrennIndexes(std::string_view bucket) override;
  base::Result<ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) override;
  base::Result<value::SourceDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid) override;
  base::Result<std::optional<value::Restrictions>> Restrictions(std::string_view bucket,
                                                                std::string_view uuid) override;
  std::shared_ptr<value::ClusterStats> Stats() override;
};

// An in-memory range store (PersistDataRanges keeps the ranges, RetrieveDataRanges returns them);
// every other operation succeeds with an absent result. The store is not locked: the plan's task
// is its only user. Sink is a virtual base, as Source is above.
class UnimplementedDataSink : public virtual Sink {
 public:
  base::Result<ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) override;
  base::Result<CallbacksPtr> GetDataCallbacks(std::string_view bucket, std::string_view uuid) override;
  base::Result<value::SinkDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid,
                                                    const value::SourceDataRanges& source) override;
  base::Error PersistCollectionManifest(std::string_view bucket, std::string_view uuid,
                                        const ManifestPtr& manifest) override;
  base::Error PersistDataRanges(std::string_view bucket, std::string_view uuid,
                                const value::DataRanges& ranges) override;
  base::Error PersistVBDataRange(std::string_view bucket, std::string_view uuid, uint16_t vb,
                                 const value::DataRange& range) override;
  base::Error Restrictions(std::string_view bucket, std::string_view uuid,
                           const std::optional<value::Restrictions>& restrictions) override;
  base::Result<value::DataRanges> RetrieveDataRanges(std::string_view bucket, std::string_view uuid) override;
  base::Error SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest& manifest) override;
  std::shared_ptr<value::ClusterStats> Stats() override;

 private:
  value::DataRanges data_ranges_;
};

}  // namespace backup::plan::services::data
