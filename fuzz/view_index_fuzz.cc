// The view index provider's reading of the management replies: the design-document listing, one
// design document, and the error bodies tryParseErrorMessage classifies, over a scripted
// management executor.
//
// Input: byte 0 picks the status (low three bits) and the namespace (bit 3); the rest is the
// body, the reply to both a listing and a get.
//
// A listing or a document is given only for status 200; a production listing has no development
// documents. A refused status is an error with a text (the not-found condition for a 404 that
// says "not_found"), and a readable error body always gives one. Every body is closed once.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/view_index.h"

namespace {

using namespace plover;

void checkRefusal(const base::Error& err, uint32_t status, const std::string& body) {
  TW_FUZZ_CHECK(static_cast<bool>(err) && !err.Message().empty());
  std::string lower = body;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (status == 404 && lower.find("not_found") != std::string::npos)
    TW_FUZZ_CHECK(base::Is(err, ErrDesignDocumentNotFound));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t kStatuses[] = {200, 400, 404, 409, 429, 500};
  const uint32_t status = kStatuses[(data[0] & 7) % std::size(kStatuses)];
  const DesignDocumentNamespace ns =
      (data[0] & 8) != 0 ? DesignDocumentNamespaceDevelopment : DesignDocumentNamespaceProduction;
  const std::string body(tw_fuzz::Text(data + 1, size - 1));

  auto mgmt = std::make_shared<testutil::scriptedMgmt>();
  mgmt->replies = {{.status = status, .body = body}, {.status = status, .body = body}};
  viewIndexProviderCore provider;
  provider.mgmt = mgmt;
  provider.bucketName = std::string("b");  // assigning the literal trips a g++ 12 -Wrestrict false positive
  provider.tracer = std::make_shared<tracerWrapper>(std::make_shared<testutil::spanRecorder>());

  base::Result<std::vector<DesignDocument>> all = provider.GetAllDesignDocuments(ns, {});
  if (all) {
    TW_FUZZ_CHECK(status == 200);
    if (ns == DesignDocumentNamespaceProduction)
      for (const DesignDocument& d : *all) TW_FUZZ_CHECK(!d.Name.empty() && !d.Name.starts_with("dev_"));
  } else if (status != 200) {
    checkRefusal(all.error(), status, body);
  } else {
    TW_FUZZ_CHECK(!all.error().Message().empty());
  }

  base::Result<DesignDocument> one = provider.GetDesignDocument("d", ns, {});
  if (one) {
    TW_FUZZ_CHECK(status == 200 && one->Name == "d");
  } else if (status != 200) {
    checkRefusal(one.error(), status, body);
  }
  TW_FUZZ_CHECK(mgmt->requests.size() == 2 && mgmt->closes == 2);

  // The error reader on its own: a body it can read always gives an error.
  int closes = 0;
  mgmtResponse resp{"http://127.0.0.1:8092", status,
                    std::make_unique<mgmtResponseBody>(std::make_unique<testutil::memoryBody>(body, &closes))};
  const base::Error err = viewIndexProviderCore::tryParseErrorMessage(resp, mgmtRequest{});
  checkRefusal(err, status, body);
  TW_FUZZ_CHECK(closes == 1);
  return 0;
}
