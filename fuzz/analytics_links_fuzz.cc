// The analytics service's link listing and the error bodies of its link requests, as the
// analytics provider's GetLinks reads them over a scripted management executor. The first byte
// picks the status; the rest is the body.
//
// A listing gives only links of the three known kinds, with every secret left empty; a body that
// is not a listing fails with an error. A refused status fails with the body as its text, as the
// link-exists or dataverse-not-found condition when the body carries that code. Whatever happens,
// the body is closed once.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "plover/analytics_links.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"

namespace {

using namespace plover;

void checkNoSecrets(const AnalyticsLink& link) {
  if (const auto* r = dynamic_cast<const OrvelleRemoteAnalyticsLink*>(&link)) {
    TW_FUZZ_CHECK(r->Password.empty() && r->Encryption.ClientKey.empty());
  } else if (const auto* s = dynamic_cast<const S3ExternalAnalyticsLink*>(&link)) {
    TW_FUZZ_CHECK(s->SecretAccessKey.empty() && s->SessionToken.empty());
  } else {
    const auto* a = dynamic_cast<const AzureBlobExternalAnalyticsLink*>(&link);
    TW_FUZZ_CHECK(a != nullptr);
    TW_FUZZ_CHECK(a->AccountKey.empty() && a->SharedAccessSignature.empty() && a->ConnectionString.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t kStatuses[] = {200, 400, 404, 409, 500};
  const uint32_t status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(tw_fuzz::Text(data + 1, size - 1));

  auto mgmt = std::make_shared<testutil::scriptedMgmt>();
  mgmt->replies.push_back({.status = status, .body = body});
  analyticsProviderCore p;
  p.mgmt = mgmt;
  p.tracer = std::make_shared<tracerWrapper>(std::make_shared<testutil::spanRecorder>());

  {
    base::Result<std::vector<std::unique_ptr<AnalyticsLink>>> links = p.GetLinks(nullptr);
    if (links) {
      TW_FUZZ_CHECK(status == 200);
      for (const auto& link : *links) {
        TW_FUZZ_CHECK(link != nullptr);
        const AnalyticsLinkType type = link->LinkType();
        TW_FUZZ_CHECK(type == AnalyticsLinkTypeOrvelleRemote || type == AnalyticsLinkTypeS3External ||
                      type == AnalyticsLinkTypeAzureExternal);
        checkNoSecrets(*link);
      }
    } else {
      const base::Error& err = links.error();
      TW_FUZZ_CHECK(static_cast<bool>(err) && !err.Message().empty());
      if (status != 200) {
        if (body.find("24055") != std::string::npos) {
          TW_FUZZ_CHECK(base::Is(err, ErrAnalyticsLinkExists));
        } else if (body.find("24034") != std::string::npos) {
          TW_FUZZ_CHECK(base::Is(err, ErrDataverseNotFound));
        }
      }
    }
  }
  TW_FUZZ_CHECK(mgmt->requests.size() == 1);
  TW_FUZZ_CHECK(mgmt->closes == 1);
  return 0;
}
