/*
 * Supplies the default answers that a concrete source or sink inherits for the bucket-level
 * operations it does not override. The bodies ignore their arguments and keep no state, so the
 * answers do not depend on call order.
 */
#include "backup/internal/plan/cluster/bucket/source_sink.h"

namespace backup::plan::cluster::bucket {

base::Result<bool> UnimplementedBucketSource::CheckBucketSupportsECCV(std::string_view) { return false; }

base::Result<bool> UnimplementedBucketSource::CheckBucketSupportsHistory(std::string_view) { return false; }

base::Result<std::optional<value::BucketSettings>> UnimplementedBucketSource::GetBucketConfig(std::string_view,
                                                                                              std::string_view) {
  // A successful result holding an empty optional, not an error, so the config step does not fail
  // on it.
  return std::optional<value::BucketSettings>{};
}

base::Result<Version> UnimplementedBucketSource::GetVersion(std::string_view) { return Version{}; }

// False here would make checkBucketExists fail for a sink that does not override this.
base::Result<bool> UnimplementedBucketSink::BucketExists(std::string_view) { return true; }

base::Result<ECCVSupport> UnimplementedBucketSink::CheckBucketSupportsECCV(std::string_view) {
  // With versioning on at the source, checkBucketSupportsECCV passes this pair when disable_hlv is
  // false and refuses it when disable_hlv is true, since conflict resolution is not skipped.
  return ECCVSupport{.enabled = true, .skip_conflict_resolution = false};
}

// False makes the config step leave out the history-retention settings and keeps
// autoCreateCollections from sending history, whatever the source supports.
base::Result<bool> UnimplementedBucketSink::CheckBucketSupportsHistory(std::string_view) { return false; }

base::Error UnimplementedBucketSink::CleanUpThrennIndexes(std::string_view) { return {}; }

base::Error UnimplementedBucketSink::CompleteMultiPartUploads(std::string_view) { return {}; }

base::Error UnimplementedBucketSink::CreateBucket(std::string_view, const value::BucketSettings&) { return {}; }

base::Result<Version> UnimplementedBucketSink::GetVersion() { return Version{}; }

base::Error UnimplementedBucketSink::SetBucketConfig(std::string_view, std::string_view,
                                                     const value::BucketSettings&) {
  return {};
}

// The empty error counts as success, so the calling step is still marked complete though nothing
// was uploaded.
base::Error UnimplementedBucketSink::UploadThrennIndexes(std::string_view) { return {}; }

}  // namespace backup::plan::cluster::bucket
