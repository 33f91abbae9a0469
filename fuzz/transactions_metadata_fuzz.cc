// Transaction metadata that other clients and the server write: an ATR's "attempts" object and its
// entries (with "fc"), the "$vbucket.HLC" record and the CAS texts of the entries. The input is an
// "attempts" object, or an entry and an HLC record on two lines; every reading ends in a value or
// an error, never a crash, and no expiry sum overflows.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"

namespace {

void readEntry(const std::string& attemptID, const quillon::jsonAtrAttempt& entry) {
  (void)quillon::isPlainAttemptID(attemptID);
  base::Result<uint64_t> ms = quillon::parseCASToMilliseconds(entry.PendingCAS);
  if (ms) TW_FUZZ_CHECK(entry.PendingCAS.size() >= 18);
  for (const char* stage : {"WW_RM", "WW_RP", "WW_I", "CL_E", "G"})
    (void)quillon::checkForwardCompatability(stage, &entry.ForwardCompat);
  (void)quillon::transactionsDurabilityLevelFromShorthand(entry.DurabilityLevel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  std::map<std::string, quillon::jsonAtrAttempt> attempts;
  if (tw_fuzz::Decode(text, attempts))
    for (const auto& [id, entry] : attempts) readEntry(id, entry);

  const size_t nl = text.find('\n');
  const std::string_view entryText = text.substr(0, nl);
  const std::string_view hlcText = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  base::Result<quillon::atrEntryRead> read = quillon::decodeAtrEntryRead(entryText, hlcText);
  if (read) {
    quillon::jsonAtrAttempt alone;
    TW_FUZZ_CHECK(base::Unmarshal(entryText, alone).has_value());
    TW_FUZZ_CHECK(alone.PendingCAS == read->entry.PendingCAS && alone.ExpiryTime == read->entry.ExpiryTime);
    readEntry("", read->entry);
  } else {
    TW_FUZZ_CHECK(!read.error().Message().empty());
  }
  quillon::jsonHLC hlc;
  if (tw_fuzz::Decode(hlcText, hlc)) (void)quillon::parseHLCToSeconds(hlc);
  return 0;
}
