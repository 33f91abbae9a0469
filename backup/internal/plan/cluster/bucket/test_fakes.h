// Test doubles for the bucket node's steps: a bucket-level Source and Sink that record every call
// of their own (name and arguments, in call order, into the data step's CallLog) and answer what
// the test set up; the data operations keep the do-nothing answers of the bases.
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

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/internal/orvelle/rest/errors.h"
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
    if (manifest && update.valid_on != manifest->id) return orvelle::rest::ErrManifestUpdatedByThirdParty;
    if (manifest) update.UpdateManifest(*manifest);
    return {};
  }

 private:
  CallLog& log_;
};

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
