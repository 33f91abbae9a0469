// The search service's replies and failure bodies as the search index manager's REST form reads
// them over a scripted executor. The first byte picks the operation and the status; the rest is
// the reply's body.
//
// A refused status is an HTTPError with no request id and the reply's status, whose text is the
// body as received, or the fixed text of a 404; a read reply that decodes gives definitions that
// write back. Whatever happens, one request is sent and its body closed once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"
#include "plover/search_index_manager.h"

namespace {

using namespace plover;

struct searchRepliesAnyCapability final : searchCapabilityVerifier {
  quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability) override {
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
  searchIndexProviderCore p;
  p.mgmt = mgmt;
  p.tracer = std::make_shared<tracerWrapper>(std::make_shared<testutil::spanRecorder>());
  p.searchCapVerifier = std::make_shared<searchRepliesAnyCapability>();
  const keyspace scope{"b", "s", ""};
  const keyspace* at = op == 7 ? &scope : nullptr;

  base::Error err;
  bool read = false;  // a reply that is decoded on 200
  switch (op) {
    case 0:
    case 7: {
      read = true;
      base::Result<std::vector<SearchIndex>> all = p.GetAllIndexes(at, {});
      if (all)
        for (const SearchIndex& index : *all) TW_FUZZ_CHECK(base::Marshal(index).has_value());
      else
        err = all.error();
      break;
    }
    case 1: {
      read = true;
      base::Result<SearchIndex> one = p.GetIndex(at, "i", {});
      if (one) {
        base::Result<std::string> text = base::Marshal(*one);
        TW_FUZZ_CHECK(text.has_value());
        SearchIndex back;
        TW_FUZZ_CHECK(back.UnmarshalJSON(*text).has_value() && back == *one);
      } else {
        err = one.error();
      }
      break;
    }
    case 2: {
      read = true;
      base::Result<std::vector<nlohmann::json>> words = p.AnalyzeDocument(at, "i", nullptr, {});
      if (!words) err = words.error();
      break;
    }
    case 3: {
      read = true;
      base::Result<uint64_t> count = p.GetIndexedDocumentsCount(at, "i", {});
      if (!count) err = count.error();
      break;
    }
    case 4:
      err = p.PauseIngest(at, "i", {});
      break;
    case 5:
      err = p.UpsertIndex(at, {.Name = "i", .Type = "fulltext-index"}, {});
      break;
    default:
      err = p.DropIndex(at, "i", {});
      break;
  }
  if (!read || status != 200) TW_FUZZ_CHECK(static_cast<bool>(err) == (status != 200));
  if (status != 200) {
    const HTTPError* rec = base::As<HTTPError>(err);
    TW_FUZZ_CHECK(rec != nullptr && rec->StatusCode == status && rec->UniqueID.empty());
    if (status == 404)
      TW_FUZZ_CHECK(base::Is(err, ErrFeatureNotAvailable) &&
                    rec->ErrorText == "scoped indexes cannot be used with this server version");
    else
      TW_FUZZ_CHECK(rec->ErrorText == body);
  }
  TW_FUZZ_CHECK(mgmt->requests.size() == 1);
  TW_FUZZ_CHECK(mgmt->closes == 1);
  return 0;
}
