/*
 * Answers the data step's source and sink operations with success and no content, so that a
 * derived class overrides only what it supports. The only state is the sink's data_ranges_, which
 * PersistDataRanges replaces and RetrieveDataRanges returns. Neither looks at the bucket or uuid,
 * so one sink object holds a single table, the last one saved.
 */
#include "backup/internal/plan/services/data/source_sink.h"

namespace backup::plan::services::data {

// The callbacks are left untouched: no vBucket is opened and Close is not called, so the caller
// sees a stream that succeeded without documents.
base::Error UnimplementedDataSource::Data(std::string_view, std::string_view, const ManifestPtr&, const ManifestPtr&,
                                          const value::collections::CollectionFilter*, const value::DataRanges&,
                                          Callbacks&) {
  return {};
}

base::Error UnimplementedDataSource::DownloadThrennIndexes(std::string_view) { return {}; }

// Success here carries a null pointer, so a caller has to check the pointer as well as the Result.
base::Result<ManifestPtr> UnimplementedDataSource::GetCollectionManifest(std::string_view, std::string_view) {
  return ManifestPtr{};
}

base::Result<value::SourceDataRanges> UnimplementedDataSource::GetDataRanges(std::string_view, std::string_view) {
  return value::SourceDataRanges{};
}

base::Result<std::optional<value::Restrictions>> UnimplementedDataSource::Restrictions(std::string_view,
                                                                                       std::string_view) {
  return std::optional<value::Restrictions>{};
}

std::shared_ptr<value::ClusterStats> UnimplementedDataSource::Stats() { return nullptr; }

base::Result<ManifestPtr> UnimplementedDataSink::GetCollectionManifest(std::string_view, std::string_view) {
  return ManifestPtr{};
}

// The Result is a success but the pointer is null; it must be tested before a stream is driven
// into it.
base::Result<CallbacksPtr> UnimplementedDataSink::GetDataCallbacks(std::string_view, std::string_view) {
  return CallbacksPtr{};
}

base::Result<value::SinkDataRanges> UnimplementedDataSink::GetDataRanges(std::string_view, std::string_view,
                                                                         const value::SourceDataRanges&) {
  return value::SinkDataRanges{};
}

base::Error UnimplementedDataSink::PersistCollectionManifest(std::string_view, std::string_view, const ManifestPtr&) {
  return {};
}

base::Error UnimplementedDataSink::PersistDataRanges(std::string_view, std::string_view,
                                                     const value::DataRanges& ranges) {
  // Replaces the whole table rather than merging, so ranges saved earlier for another bucket are
  // dropped.
  data_ranges_ = ranges;
  return {};
}

// Leaves data_ranges_ alone, which is why concurrent calls from the streaming tasks need no lock
// here.
base::Error UnimplementedDataSink::PersistVBDataRange(std::string_view, std::string_view, uint16_t,
                                                      const value::DataRange&) {
  return {};
}

base::Error UnimplementedDataSink::Restrictions(std::string_view, std::string_view,
                                                const std::optional<value::Restrictions>&) {
  return {};
}

// Before the first PersistDataRanges this gives the default-constructed table as a success, not an
// error.
base::Result<value::DataRanges> UnimplementedDataSink::RetrieveDataRanges(std::string_view, std::string_view) {
  return data_ranges_;
}

base::Error UnimplementedDataSink::SetCollectionManifest(std::string_view, const value::BulkUpdateManifest&) {
  return {};
}

std::shared_ptr<value::ClusterStats> UnimplementedDataSink::Stats() { return nullptr; }

}  // namespace backup::plan::services::data
