// The query service's error bodies (and result metadata) as the query component classifies them,
// and a caller's payload as it is held and written again. An error body never crashes the
// classification; unclassified errors keep the raw "errors" text, which is valid JSON. A payload
// that parses is written again as one valid JSON object with the same members. A query-mode
// key-value row is parsed or refused, never crashes.
#include <cstdint>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "plover/error_records.h"
#include "plover/errors_transactions.h"
#include "plover/transaction_queryresult.h"
#include "quillon/http/query.h"
#include "quillon/http/raw_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);

  quillon::parsedQERVAError parsed = quillon::parseQERVAError(text);
  if (parsed.classified) {
    TW_FUZZ_CHECK(!parsed.entries.empty());
    TW_FUZZ_CHECK(parsed.errorText.empty());
  }
  if (!parsed.errorText.empty()) TW_FUZZ_CHECK(base::JsonValid(parsed.errorText));
  for (const quillon::QERVAErrorDesc& e : parsed.entries)
    if (e.Code == 12009) (void)quillon::extractQERVA12009Error(e);

  plover::QueryError qe;
  qe.InnerError = plover::ErrInternalServerFailure;
  qe.Errors.push_back({size > 0 ? 17000u + data[0] : 5000u, "m", false, {}});
  qe.ErrorText = std::string(text);
  const base::Error queryErr = plover::MakeError(qe);
  base::Error cause = plover::queryCauseToOperationFailedError(queryErr, nullptr);
  if (const plover::TransactionOperationFailedError* rec = plover::asTransactionOperationFailedError(cause))
    TW_FUZZ_CHECK(rec->InternalUnwrap() == queryErr || rec->InternalUnwrap() == plover::ErrAttemptExpired);
  TW_FUZZ_CHECK(static_cast<bool>(plover::queryMaybeTranslateToTransactionsError(queryErr, nullptr)));

  // A row of a query-mode key-value statement: parsed or refused, and a parsed one keeps valid JSON.
  base::Result<plover::transactionQueryKvRow> row = plover::parseTransactionQueryKvRow(std::string(text));
  if (row) {
    TW_FUZZ_CHECK(row->doc.bytes.empty() || base::JsonValid(row->doc.bytes));
    TW_FUZZ_CHECK(row->txnMeta.bytes.empty() || base::JsonValid(row->txnMeta.bytes));
  }

  base::Result<quillon::RawPayload> payload = quillon::RawPayload::Parse(text);
  if (payload) {
    payload->SetString("timeout", "1m30s");
    base::Result<std::string> out = payload->Encode();
    TW_FUZZ_CHECK(out.has_value());
    base::Result<quillon::RawPayload> again = quillon::RawPayload::Parse(*out);
    TW_FUZZ_CHECK(again.has_value());
    TW_FUZZ_CHECK(again->Members().size() == payload->Members().size());
  }
  return 0;
}
