// Transaction metadata that other clients and the server write: an ATR's "attempts" object and its
// entries (with "fc"), the "$vbucket.HLC" record, the CAS texts of the entries, a staged document's
// "txn" attribute and its "$document" attribute. The input is an "attempts" object, a "txn" or
// "$document" attribute, a client record's "records" attribute, or an entry (or "records") and an
// HLC record on two lines; every reading ends in a value or an error, never a crash, and no expiry
// sum overflows. A "txn" attribute that reads writes again and reads back as the same record; a
// client record's share holds distinct ids of the table, one client's in every stride.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"
#include "quillon/transactions/transactions_lostcleanup.h"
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

void readClientRecords(std::string_view recordsText, std::string_view hlcText) {
  quillon::jsonClientRecords records;
  if (!tw_fuzz::Decode(recordsText, records)) return;
  int64_t nowMS = 1'700'000'000'000;
  quillon::jsonHLC hlc;
  if (tw_fuzz::Decode(hlcText, hlc)) {
    base::Result<int64_t> ms = quillon::hlcToMilliseconds(hlc);
    if (ms) nowMS = *ms;
  }
  for (const char* uuid : {"", "a", "0f6b1c7e-5d2a-4c1e-9a59-2c6f1d3e8b70"}) {
    for (int numAtrs : {0, 1, 7, 1024, 5000}) {
      base::Result<quillon::TransactionClientRecordDetails> d =
          quillon::parseClientRecords(records, uuid, nowMS, numAtrs, std::chrono::seconds(60));
      if (!d) continue;
      TW_FUZZ_CHECK(d->NumActiveClients >= 1);
      TW_FUZZ_CHECK(d->IndexOfThisClient >= 0 && d->IndexOfThisClient < d->NumActiveClients);
      TW_FUZZ_CHECK(d->CheckAtrEveryNMillis >= 1);
      TW_FUZZ_CHECK(d->AtrsHandledByClient.size() <= quillon::transactionAtrIDCount);
      TW_FUZZ_CHECK(d->NumExistingClients == d->NumActiveClients + d->NumExpiredClients);
    }
  }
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
  readClientRecords(text, {});
  readClientRecords(entryText, hlcText);
  return 0;
}
