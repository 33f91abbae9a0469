// Fuzz target of the key-value error map (quillon/kv/errmap.h) and the error records' JSON reader.
//
// The input is a server's error map document: parseKvErrorMap gives a map or an error, and
// StoreErrorMap stores exactly what parses (over a stored map of revision 0) and keeps the stored
// map otherwise. ShouldRetry and EnhanceKvError then run on what is stored for every status the
// map names, with the input as the response's JSON body. The input is also read as a serialised
// TimeoutError, which must write out and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/errmap.h"
#include "quillon/memd/enums.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace memd = quillon::memd;
  const std::string_view text = tw_fuzz::Text(data, size);

  quillon::errMapComponent c("fuzz");
  c.StoreErrorMap(R"({"revision":0,"errors":{}})");
  const std::shared_ptr<const quillon::kvErrorMap> before = c.Current();
  TW_FUZZ_CHECK(before != nullptr);

  base::Result<quillon::kvErrorMap> parsed = quillon::parseKvErrorMap(text);
  c.StoreErrorMap(text);
  const std::shared_ptr<const quillon::kvErrorMap> after = c.Current();
  TW_FUZZ_CHECK(after != nullptr);
  if (!parsed || parsed->Revision < 0) {
    TW_FUZZ_CHECK(after == before);
  } else {
    TW_FUZZ_CHECK(after != before && after->Revision == parsed->Revision);
    TW_FUZZ_CHECK(after->Errors.size() == parsed->Errors.size());
  }

  memd::Packet resp;
  resp.datatype = memd::DatatypeFlagJSON;
  resp.value = memd::Bytes::Borrow(text);
  for (const auto& [status, entry] : after->Errors) {
    resp.status = static_cast<memd::StatusCode>(status);
    (void)c.ShouldRetry(resp.status);
    base::Error err = c.EnhanceKvError(quillon::getKvStatusCodeError(resp.status), &resp, nullptr);
    const quillon::KeyValueError* kv = base::As<quillon::KeyValueError>(err);
    TW_FUZZ_CHECK(kv != nullptr && kv->ErrorName == entry.Name);
    TW_FUZZ_CHECK(!err.Message().empty());
  }

  tw_fuzz::RoundTrip<quillon::TimeoutError>(text);
  return 0;
}
