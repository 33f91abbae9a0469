// A bucket's identity, as the backup's value types name it: the storage engine's format type
// (vorrikdefs/bucket.h), which its stand-in shares.
#pragma once

#include "vorrikdefs/bucket.h"

namespace backup::value {

using vorrikdefs::BucketUUID;
using vorrikdefs::ParseBucketUUID;

}  // namespace backup::value
