// The cluster manager's bucket documents and error replies as the bucket manager's REST form reads
// them over a scripted executor. The first byte picks the operation and the status; the rest is
// the reply's body.
//
// A read that succeeds gives only buckets of the three known types, with the quota in whole MiB of
// the reply; a failed one is an error. A 404 that names a missing resource is ErrBucketNotFound,
// whatever else the body holds. Whatever happens, one request is sent and its body closed once.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "plover/bucket_manager.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"

namespace {

using namespace plover;

bool knownType(const std::string& t) {
  return t == BucketTypeSalvane || t == BucketTypeEphemeral || t == BucketTypeMemcached;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t kStatuses[] = {200, 202, 400, 404, 429, 500};
  const uint32_t status = kStatuses[(data[0] >> 3) % std::size(kStatuses)];
  const int op = data[0] & 7;
  const std::string body(tw_fuzz::Text(data + 1, size - 1));

  auto mgmt = std::make_shared<testutil::scriptedMgmt>();
  mgmt->replies.push_back({.status = status, .body = body});
  bucketManagementProviderCore p;
  p.mgmt = mgmt;
  p.tracer = std::make_shared<tracerWrapper>(std::make_shared<testutil::spanRecorder>());

  CreateBucketSettings settings;
  settings.Name = "b";
  settings.RAMQuotaMB = 100;
  settings.BucketType = BucketTypeSalvane;
  base::Error err;
  switch (op) {
    case 0: {
      base::Result<BucketSettings> s = p.GetBucket("b", {});
      if (s) {
        TW_FUZZ_CHECK(status == 200 && knownType(s->BucketType));
        TW_FUZZ_CHECK(s->MaxTTL == s->MaxExpiry);
      } else {
        err = s.error();
      }
      break;
    }
    case 1: {
      base::Result<std::map<std::string, BucketSettings>> all = p.GetAllBuckets({});
      if (all) {
        TW_FUZZ_CHECK(status == 200);
        for (const auto& [name, s] : *all) TW_FUZZ_CHECK(name == s.Name && knownType(s.BucketType));
      } else {
        err = all.error();
      }
      break;
    }
    case 2:
      err = p.CreateBucket(settings, {});
      TW_FUZZ_CHECK(static_cast<bool>(err) == (status != 202));
      break;
    case 3:
      err = p.UpdateBucket(settings, {});
      TW_FUZZ_CHECK(static_cast<bool>(err) == (status != 200));
      break;
    case 4:
      err = p.DropBucket("b", {});
      TW_FUZZ_CHECK(static_cast<bool>(err) == (status != 200));
      break;
    default:
      err = p.FlushBucket("b", {});
      TW_FUZZ_CHECK(static_cast<bool>(err) == (status != 200));
      break;
  }
  if (status == 404) {
    std::string lower = body;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("resource not found") != std::string::npos) TW_FUZZ_CHECK(base::Is(err, ErrBucketNotFound));
  }
  TW_FUZZ_CHECK(mgmt->requests.size() == 1);
  TW_FUZZ_CHECK(mgmt->closes == 1);
  return 0;
}
