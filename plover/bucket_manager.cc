#include "plover/bucket_manager.h"

#include <utility>

#include "plover/mgmt_rest.h"
#include "plover/runner.h"

namespace plover {

namespace {
using bucketProv = std::shared_ptr<bucketManagementProvider>;
}  // namespace

base::Result<BucketSettings> BucketManager::GetBucket(const std::string& bucketName,
                                                      const GetBucketOptions* opts) const {
  return autoOpControl<BucketSettings>(controller(), "manager_bucket_get_bucket", [&](bucketProv& p) {
    return p->GetBucket(bucketName, optionsOrDefaults(opts));
  });
}

base::Result<std::map<std::string, BucketSettings>> BucketManager::GetAllBuckets(
    const GetAllBucketsOptions* opts) const {
  return autoOpControl<std::map<std::string, BucketSettings>>(
      controller(), "manager_bucket_get_all_buckets",
      [&](bucketProv& p) { return p->GetAllBuckets(optionsOrDefaults(opts)); });
}

base::Error BucketManager::CreateBucket(const CreateBucketSettings& settings, const CreateBucketOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_bucket_create_bucket", [&, copy = settings](bucketProv& p) {
    return p->CreateBucket(copy, optionsOrDefaults(opts));
  });
}

base::Error BucketManager::UpdateBucket(const BucketSettings& settings, const UpdateBucketOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_bucket_update_bucket", [&, copy = settings](bucketProv& p) {
    return p->UpdateBucket(copy, optionsOrDefaults(opts));
  });
}

base::Error BucketManager::DropBucket(const std::string& bucketName, const DropBucketOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_bucket_drop_bucket", [&](bucketProv& p) {
    return p->DropBucket(bucketName, optionsOrDefaults(opts));
  });
}

base::Error BucketManager::FlushBucket(const std::string& bucketName, const FlushBucketOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_bucket_flush_bucket", [&](bucketProv& p) {
    return p->FlushBucket(bucketName, optionsOrDefaults(opts));
  });
}

}  // namespace plover
