// Test doubles for the bucket node's steps: a bucket-level Source and Sink that record every call
// of their own (name and arguments, in call order, into the data step's CallLog) and answer what
// the test set up; the service steps' reads and writes are recorded by name and keep the bases'
// answers, and the data operations keep the do-nothing answers of the bases.
//
// FakeBucketSink holds the target's manifest and behaves towards updates as the cluster does: an
// update valid on another uid than the current one is refused with
// ErrManifestUpdatedByThirdParty, an accepted one is applied to the manifest. A "third party" can
// move the uid on right after a read, once or after every read, to make the retry run.
//
// ExpectRoundTrip checks a stored form: decoded, it is written again byte for byte.
//
// Thread safety: one test thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/cluster/bucket/source_sink.h"
#include "backup/internal/plan/services/data/test_fakes.h"
#include "backup/internal/value/bucket_settings.h"
#include "backup/internal/value/manifest.h"
#include "base/json.h"

namespace backup::plan::cluster::bucket::testing {

using data::testing::CallLog;
using data::testing::LogCapture;

class FakeBucketSource : public UnimplementedBucketSource {
 public:
  explicit FakeBucketSource(CallLog& log) : log_(log) {}

  base::Result<bool> eccv = false;
  base::Result<bool> history = false;
  base::Result<std::optional<value::BucketSettings>> settings = std::optional<value::BucketSettings>{};
  base::Error download_err;

  base::Result<bool> CheckBucketSupportsECCV(std::string_view bucket) override {
    log_.Add(fmt::format("source.CheckBucketSupportsECCV({})", bucket));
    return eccv;
  }
  base::Result<bool> CheckBucketSupportsHistory(std::string_view bucket) override {
    log_.Add(fmt::format("source.CheckBucketSupportsHistory({})", bucket));
    return history;
  }
  base::Result<std::optional<value::BucketSettings>> GetBucketConfig(std::string_view bucket,
                                                                     std::string_view uuid) override {
    log_.Add(fmt::format("source.GetBucketConfig({}, {})", bucket, uuid));
    return settings;
  }
  base::Error DownloadThrennIndexes(std::string_view bucket) override {
    log_.Add(fmt::format("source.DownloadThrennIndexes({})", bucket));
    return download_err;
  }

  base::Result<std::optional<value::BucketAnalytics>> GetBucketAnalytics(
      std::string_view bucket, const value::CollectionsMetaData& collections) override {
    log_.Add(fmt::format("source.GetBucketAnalytics({})", bucket));
    return UnimplementedBucketSource::GetBucketAnalytics(bucket, collections);
  }
  base::Result<std::vector<value::QERVAQuery>> GetAnalyticsQueries(std::string_view bucket,
                                                                   std::string_view uuid) override {
    log_.Add(fmt::format("source.GetAnalyticsQueries({})", bucket));
    return UnimplementedBucketSource::GetAnalyticsQueries(bucket, uuid);
  }
  base::Result<search::FullTextIndexes> GetFullTextIndexes(std::string_view bucket, std::string_view uuid,
                                                           const value::CollectionsMetaData& collections) override {
    log_.Add(fmt::format("source.GetFullTextIndexes({})", bucket));
    return UnimplementedBucketSource::GetFullTextIndexes(bucket, uuid, collections);
  }
  base::Result<std::optional<value::GSIIndexes>> GetGSI(std::string_view bucket, std::string_view uuid,
                                                        const value::CollectionsMetaData& collections) override {
    log_.Add(fmt::format("source.GetGSI({})", bucket));
    return UnimplementedBucketSource::GetGSI(bucket, uuid, collections);
  }
  base::Result<std::vector<value::DDoc>> GetViews(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("source.GetViews({})", bucket));
    return UnimplementedBucketSource::GetViews(bucket, uuid);
  }
  base::Result<value::QueryMetaData> GetBucketQueryMetaData(std::string_view bucket,
                                                             const value::CollectionsMetaData& collections) override {
    log_.Add(fmt::format("source.GetBucketQueryMetaData({})", bucket));
    return UnimplementedBucketSource::GetBucketQueryMetaData(bucket, collections);
  }
  base::Result<std::vector<value::QERVAQuery>> GetQueries(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("source.GetQueries({})", bucket));
    return UnimplementedBucketSource::GetQueries(bucket, uuid);
  }

 private:
  CallLog& log_;
};

class FakeBucketSink : public UnimplementedBucketSink {
 public:
  explicit FakeBucketSink(CallLog& log) : log_(log) {}

  base::Result<bool> exists = true;
  base::Result<ECCVSupport> eccv = ECCVSupport{};
  base::Result<bool> history = true;
  base::Error create_err, set_config_err, object_store_err;
  std::vector<value::BucketSettings> created, configured;  // what CreateBucket and SetBucketConfig got

  // The target's manifest; null: GetCollectionManifest gives none.
  std::shared_ptr<value::Manifest> manifest;
  base::Error get_manifest_err, set_manifest_err;
  // After the read with this number (from 1), or after every read, someone else changes the
  // manifest: its uid moves on.
  std::optional<int> third_party_after_read;
  bool third_party_after_every_read = false;
  std::vector<value::BulkUpdateManifest> updates;  // every update offered, accepted or not
  int reads = 0;

  base::Result<bool> BucketExists(std::string_view bucket) override {
    log_.Add(fmt::format("sink.BucketExists({})", bucket));
    return exists;
  }
  base::Result<ECCVSupport> CheckBucketSupportsECCV(std::string_view bucket) override {
    log_.Add(fmt::format("sink.CheckBucketSupportsECCV({})", bucket));
    return eccv;
  }
  base::Result<bool> CheckBucketSupportsHistory(std::string_view bucket) override {
    log_.Add(fmt::format("sink.CheckBucketSupportsHistory({})", bucket));
    return history;
  }
  base::Error CleanUpThrennIndexes(std::string_view bucket) override {
    log_.Add(fmt::format("sink.CleanUpThrennIndexes({})", bucket));
    return object_store_err;
  }
  base::Error CompleteMultiPartUploads(std::string_view bucket) override {
    log_.Add(fmt::format("sink.CompleteMultiPartUploads({})", bucket));
    return object_store_err;
  }
  base::Error UploadThrennIndexes(std::string_view bucket) override {
    log_.Add(fmt::format("sink.UploadThrennIndexes({})", bucket));
    return object_store_err;
  }
  base::Error CreateBucket(std::string_view bucket, const value::BucketSettings& settings) override {
    log_.Add(fmt::format("sink.CreateBucket({})", bucket));
    created.push_back(settings);
    return create_err;
  }
  base::Error SetBucketConfig(std::string_view bucket, std::string_view uuid,
                              const value::BucketSettings& settings) override {
    log_.Add(fmt::format("sink.SetBucketConfig({}, {})", bucket, uuid));
    configured.push_back(settings);
    return set_config_err;
  }

  base::Error SetBucketAnalytics(std::string_view bucket, std::string_view uuid,
                                 const value::CollectionsMetaData& collections,
                                 const std::optional<value::BucketAnalytics>& analytics) override {
    log_.Add(fmt::format("sink.SetBucketAnalytics({})", bucket));
    return UnimplementedBucketSink::SetBucketAnalytics(bucket, uuid, collections, analytics);
  }
  base::Error ExecuteAnalyticsQueries(std::string_view bucket, std::string_view uuid,
                                      const std::vector<value::QERVAQuery>& queries) override {
    log_.Add(fmt::format("sink.ExecuteAnalyticsQueries({})", bucket));
    return UnimplementedBucketSink::ExecuteAnalyticsQueries(bucket, uuid, queries);
  }
  base::Error SetFullTextIndexes(std::string_view bucket, std::string_view uuid,
                                 const value::CollectionsMetaData& collections,
                                 const search::FullTextIndexes& indexes) override {
    log_.Add(fmt::format("sink.SetFullTextIndexes({})", bucket));
    return UnimplementedBucketSink::SetFullTextIndexes(bucket, uuid, collections, indexes);
  }
  base::Error SetGSI(std::string_view bucket, std::string_view uuid, const value::CollectionsMetaData& collections,
                     const std::optional<value::GSIIndexes>& indexes) override {
    log_.Add(fmt::format("sink.SetGSI({})", bucket));
    return UnimplementedBucketSink::SetGSI(bucket, uuid, collections, indexes);
  }
  base::Error SetViews(std::string_view bucket, std::string_view uuid, const std::vector<value::DDoc>& views) override {
    log_.Add(fmt::format("sink.SetViews({})", bucket));
    return UnimplementedBucketSink::SetViews(bucket, uuid, views);
  }
  base::Error SetBucketQueryMetaData(std::string_view bucket, std::string_view uuid,
                                     const value::CollectionsMetaData& collections,
                                     const value::QueryMetaData& metadata) override {
    log_.Add(fmt::format("sink.SetBucketQueryMetaData({})", bucket));
    return UnimplementedBucketSink::SetBucketQueryMetaData(bucket, uuid, collections, metadata);
  }
  base::Error ExecuteQueries(std::string_view bucket, std::string_view uuid,
                             const std::vector<value::QERVAQuery>& queries) override {
    log_.Add(fmt::format("sink.ExecuteQueries({})", bucket));
    return UnimplementedBucketSink::ExecuteQueries(bucket, uuid, queries);
  }

  base::Result<data::ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("sink.GetCollectionManifest({}, {})", bucket, uuid));
    ++reads;
    if (get_manifest_err) return std::unexpected(get_manifest_err);
    if (!manifest) return data::ManifestPtr{};
    auto answer = std::make_shared<value::Manifest>(manifest->Copy());
    if (third_party_after_every_read || third_party_after_read == reads) ++manifest->id;
    return answer;
  }
  base::Error SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest& update) override {
    log_.Add(fmt::format("sink.SetCollectionManifest({}, {})", bucket, update.ValidOnUID()));
    updates.push_back(update);
    if (set_manifest_err) return set_manifest_err;
    if (manifest && update.valid_on != manifest->id) return services::data::ErrManifestUpdatedByThirdParty;
    if (manifest) update.UpdateManifest(*manifest);
    return {};
  }

 private:
  CallLog& log_;
};

// A collection and a scope of a test manifest.
struct C {
  uint32_t id;
  std::string name;
  int64_t max_ttl = 0;
  bool history = false;
};
struct S {
  uint32_t id;
  std::string name;
  std::vector<C> collections;
};

// A manifest under uid holding the default scope and collection and the scopes given (scope 0
// adds to "_default").
inline std::shared_ptr<value::Manifest> MakeManifest(uint64_t uid, const std::vector<S>& scopes) {
  auto m = std::make_shared<value::Manifest>(value::NewManifest());
  for (const S& s : scopes) {
    if (s.id != 0) {
      EXPECT_TRUE(m->CreateScope(uid, s.id, s.name));
    }
    for (const C& c : s.collections) {
      EXPECT_TRUE(m->CreateCollection(uid, s.id, c.id, c.name, c.max_ttl));
      (*m->GetCollectionByID(c.id))->history = c.history;
    }
  }
  m->id = uid;
  return m;
}

// A golden record's JSON decodes and is written again byte for byte.
template <class Record>
void ExpectRoundTrip(const std::string& golden) {
  SCOPED_TRACE(golden);
  Record r;
  base::Result<void> read = base::Unmarshal(golden, r);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(base::Marshal(r).value(), golden);
}

}  // namespace backup::plan::cluster::bucket::testing
