// The bucket manager over the gRPC bucket admin service: the settings as its request messages and
// its bucket descriptions back as settings.
//
// The conversions check what the REST form checks, with the same texts, then map the fields in
// the messages' field order; the first failure is the conversion's error (an invalid-argument
// error), and a field the tables leave out is left absent. The expiry and the history retention
// travel as unsigned 32-bit seconds: a duration whose whole seconds do not fit is refused rather
// than sent wrapped to a far shorter time. NumVBuckets has no field and is never sent; an update
// has no bucket type, replica indexes, storage backend or conflict resolution.
//
// Internal to plover: it names generated protocol types. Thread safety: pure functions.
#pragma once

#include "base/error.h"
#include "plover/bucket_manager.h"
#include "quillonrpc/services.h"

namespace plover {

using flListBucketsRequest = ::orvelle::admin::bucket::v1::ListBucketsRequest;
using flListBucketsResponse = ::orvelle::admin::bucket::v1::ListBucketsResponse;
using flListedBucket = ::orvelle::admin::bucket::v1::ListBucketsResponse::Bucket;
using flCreateBucketRequest = ::orvelle::admin::bucket::v1::CreateBucketRequest;
using flUpdateBucketRequest = ::orvelle::admin::bucket::v1::UpdateBucketRequest;
using flEvictionMode = ::orvelle::admin::bucket::v1::EvictionMode;

base::Result<flCreateBucketRequest> settingsToCreateReq(const CreateBucketSettings& s);
base::Result<flUpdateBucketRequest> settingsToUpdateReq(const BucketSettings& s);

// The eviction mode of a policy for a bucket type; a type outside the three, empty included, is
// always EVICTION_MODE_FULL.
base::Result<flEvictionMode> evictionPolicyToFL(const EvictionPolicyType& policy, const BucketType& bucketType);

// A plain error "unrecognized bucket type <enum text>" for a type other than the two the
// protocol has. MaxTTL stays 0: the description has one expiry, read as MaxExpiry.
base::Result<BucketSettings> flBucketToBucket(const flListedBucket& bucket);

}  // namespace plover
