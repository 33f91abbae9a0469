// Transaction metadata that other clients and the server write: an ATR's "attempts" object and its
// entries (with "fc"), the "$vbucket.HLC" record, the CAS texts of the entries, a staged document's
// "txn" attribute and its "$document" attribute. The input is an "attempts" object, a "txn" or
// "$document" attribute, or an entry and an HLC record on two lines; every reading ends in a value
// or an error, never a crash, and no expiry sum overflows. A "txn" attribute that reads writes
// again and reads back as the same record.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"
#include "quillon/transactions/transactions_txnxattr.h"

namespace {

void readEntry(const std::string& attemptID, const quillon::jsonAtrAttempt& entry) {
  (void)quillon::isPlainAttemptID(attemptID);
  base::Result<uint64_t> ms = quillon::parseCASToMilliseconds(entry.PendingCAS);
  if (ms) TW_FUZZ_CHECK(entry.PendingCAS.size() >= 18);
  for (const char* stage : {"WW_RM", "WW_RP", "WW_I", "CL_E", "G"})
    (void)quillon::checkForwardCompatability(stage, &entry.ForwardCompat);
  (void)quillon::transactionsDurabilityLevelFromShorthand(entry.DurabilityLevel);
}

void readTxnXattr(std::string_view text) {
  base::Result<quillon::jsonTxnXattr> x = quillon::decodeTxnXattr(text);
  if (!x) {
    TW_FUZZ_CHECK(!x.error().Message().empty());
    return;
  }
  for (const char* stage : {"CL_E", "G", "WW_I", "WW_IG", "WW_RP", "WW_RM"})
    (void)quillon::checkForwardCompatability(stage, &x->ForwardCompat);
  if (x->Restore) (void)quillon::parseCASToMilliseconds(x->Restore->OriginalCAS);
  // What was read is JSON already, so it is written again and reads back unchanged.
  base::Result<std::string> written = quillon::marshalTxnXattr(*x);
  TW_FUZZ_CHECK(written.has_value());
  base::Result<quillon::jsonTxnXattr> back = quillon::decodeTxnXattr(*written);
  TW_FUZZ_CHECK(back.has_value());
  TW_FUZZ_CHECK(*back == *x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  std::map<std::string, quillon::jsonAtrAttempt> attempts;
  if (tw_fuzz::Decode(text, attempts))
    for (const auto& [id, entry] : attempts) readEntry(id, entry);

  readTxnXattr(text);
  (void)quillon::decodeTransactionDocMeta(text);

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
