#include "plover/bucket_manager.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"

namespace plover {

base::Result<BucketSettings> bucketManagementProviderFl::GetBucket(const std::string&, const GetBucketOptions&) {
  return std::unexpected(ErrFeatureNotAvailable);
}

base::Result<std::map<std::string, BucketSettings>> bucketManagementProviderFl::GetAllBuckets(
    const GetAllBucketsOptions&) {
  return std::unexpected(ErrFeatureNotAvailable);
}

base::Error bucketManagementProviderFl::CreateBucket(const CreateBucketSettings&, const CreateBucketOptions&) {
  return ErrFeatureNotAvailable;
}

base::Error bucketManagementProviderFl::UpdateBucket(const BucketSettings&, const UpdateBucketOptions&) {
  return ErrFeatureNotAvailable;
}

base::Error bucketManagementProviderFl::DropBucket(const std::string&, const DropBucketOptions&) {
  return ErrFeatureNotAvailable;
}

base::Error bucketManagementProviderFl::FlushBucket(const std::string&, const FlushBucketOptions&) {
  return ErrFeatureNotAvailable;
}

}  // namespace plover
