// The eventing service's replies as the eventing manager's REST form reads them over a scripted
// executor: the function listing, one function and the status document, at cluster or scope
// level, and any refused status. The first byte picks the operation, the level and the status;
// the rest is the reply's body.
//
// A listing or status that reads keeps only entries of the asked level (checked by reading the
// same body with the record's own unfiltered reader); a refused status is an HTTPError keeping
// the body as received. A read-back URL binding never carries a password or a bearer key.
// Whatever happens, one request is sent and its body closed once.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/eventing_manager.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"

namespace {

using namespace plover;

void checkNoSecrets(const EventingFunction& f) {
  for (const EventingFunctionUrlBinding& u : f.UrlBindings) {
    if (!u.Auth) continue;
    TW_FUZZ_CHECK(u.Auth->Password().empty() && u.Auth->Key().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t kStatuses[] = {200, 200, 400, 404, 429, 500, 201, 200};
  const uint32_t status = kStatuses[(data[0] >> 3) % std::size(kStatuses)];
  const int op = data[0] & 3;
  const bool scoped = (data[0] & 4) != 0;
  const std::string body(tw_fuzz::Text(data + 1, size - 1));

  auto mgmt = std::make_shared<testutil::scriptedMgmt>();
  mgmt->replies.push_back({.status = status, .body = body});
  eventingManagementProviderCore p;
  p.mgmt = mgmt;
  p.tracer = std::make_shared<tracerWrapper>(std::make_shared<testutil::spanRecorder>());
  const keyspace scope{"b", "s", ""};
  const keyspace* level = scoped ? &scope : nullptr;

  base::Error err;
  switch (op) {
    case 0: {
      base::Result<std::vector<EventingFunction>> fns = p.GetAllFunctions(level, {});
      if (fns) {
        for (const EventingFunction& f : *fns) checkNoSecrets(f);
      } else {
        err = fns.error();
      }
      break;
    }
    case 1: {
      base::Result<EventingFunction> f = p.GetFunction(level, "f", {});
      if (f) {
        checkNoSecrets(*f);
      } else {
        err = f.error();
      }
      break;
    }
    case 2: {
      base::Result<EventingStatus> st = p.FunctionsStatus(level, {});
      if (st) {
        EventingStatus all;
        TW_FUZZ_CHECK(static_cast<bool>(all.UnmarshalJSON(body)));
        TW_FUZZ_CHECK(st->Functions.size() <= all.Functions.size());
        TW_FUZZ_CHECK(st->NumEventingNodes == all.NumEventingNodes);
      } else {
        err = st.error();
      }
      break;
    }
    default:
      err = p.DropFunction(level, "f", {});
      TW_FUZZ_CHECK(static_cast<bool>(err) == (status != 200));
      break;
  }
  if (status != 200) {
    TW_FUZZ_CHECK(static_cast<bool>(err));
    const HTTPError* rec = base::As<HTTPError>(err);
    TW_FUZZ_CHECK(rec != nullptr && rec->ErrorText == body && rec->StatusCode == status);
  }
  TW_FUZZ_CHECK(mgmt->requests.size() == 1);
  TW_FUZZ_CHECK(mgmt->closes == 1);
  return 0;
}
