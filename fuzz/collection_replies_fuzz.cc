// The cluster manager's scope listings and error replies as the collection manager's REST form
// reads them over a scripted executor. The first byte picks the operation and the status; the
// rest is the reply's body.
//
// A listing that reads gives collections that name their own scope; a refused status is an
// HTTPError keeping the body as received, and a 429 saying "limit(s) exceeded" in any case is
// ErrRateLimitedFailure whatever else it holds. Whatever happens, one request is sent and its body
// closed once.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "plover/collection_manager.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"

namespace {

using namespace plover;

struct anyCapability final : kvCapabilityVerifier {
  quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability) override {
    return quillon::CapabilityStatusSupported;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t kStatuses[] = {200, 400, 404, 429, 500};
  const uint32_t status = kStatuses[(data[0] >> 3) % std::size(kStatuses)];
  const int op = data[0] & 7;
  const std::string body(tw_fuzz::Text(data + 1, size - 1));

  auto mgmt = std::make_shared<testutil::scriptedMgmt>();
  mgmt->replies.push_back({.status = status, .body = body});
  collectionsManagementProviderCore p;
  p.mgmt = mgmt;
  p.tracer = std::make_shared<tracerWrapper>(std::make_shared<testutil::spanRecorder>());
  p.featureVerifier = std::make_shared<anyCapability>();
  p.bucketName = "b";

  base::Error err;
  switch (op) {
    case 0:
    case 1: {
      base::Result<std::vector<ScopeSpec>> scopes = p.GetAllScopes({});
      if (scopes) {
        TW_FUZZ_CHECK(status == 200);
        for (const ScopeSpec& s : *scopes)
          for (const CollectionSpec& c : s.Collections) TW_FUZZ_CHECK(c.ScopeName == s.Name);
      } else {
        err = scopes.error();
      }
      break;
    }
    case 2:
      err = p.CreateCollection("s", "c", {std::chrono::seconds(5), CollectionHistorySettings{true}}, {});
      break;
    case 3:
      err = p.UpdateCollection("s", "c", {}, {});
      break;
    case 4:
      err = p.DropCollection("s", "c", {});
      break;
    case 5:
      err = p.CreateScope("s", {});
      break;
    default:
      err = p.DropScope("s", {});
      break;
  }
  if (op > 1) TW_FUZZ_CHECK(static_cast<bool>(err) == (status != 200));
  if (status != 200) {
    const HTTPError* rec = base::As<HTTPError>(err);
    TW_FUZZ_CHECK(rec != nullptr && rec->ErrorText == body && rec->StatusCode == status);
    std::string lower = body;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (status == 429 && lower.find("limit(s) exceeded") != std::string::npos)
      TW_FUZZ_CHECK(base::Is(err, ErrRateLimitedFailure));
  }
  TW_FUZZ_CHECK(mgmt->requests.size() == 1);
  TW_FUZZ_CHECK(mgmt->closes == 1);
  return 0;
}
