/*
 * Turns a row reader into the query results callers use, with the row cursor doing the reading and
 * this code adding the metadata, the endpoint and the transaction errors. Err and Close take the
 * cursor's error and, when a transaction id is set, convert it to the transaction's error. Raw
 * moves the reader, the row already read ahead and the id into a raw result, after which the first
 * result reports only that it is no longer valid.
 */
#include "plover/query_result.h"

#include <tuple>


namespace plover {
namespace {

struct jsonQueryResponse {
  std::string RequestID;
  std::string ClientContextID;
  std::string Status;
  std::vector<jsonServiceWarning> Warnings;
  std::optional<jsonServiceMetrics> Metrics;
  AnyValue Profile;
  AnyValue Signature;
  std::string Prepared;
  static constexpr std::string_view kGoName = "plover.jsonQueryResponse";
  static constexpr auto kFields = std::make_tuple(
      base::F("RequestID", &jsonQueryResponse::RequestID, "requestID"),
      base::F("ClientContextID", &jsonQueryResponse::ClientContextID, "clientContextID"),
      base::F("Status", &jsonQueryResponse::Status, "status"),
      base::F("Warnings", &jsonQueryResponse::Warnings, "warnings"),
      base::F("Metrics", &jsonQueryResponse::Metrics, "metrics,omitempty"),
      base::F("Profile", &jsonQueryResponse::Profile, "profile"),
      base::F("Signature", &jsonQueryResponse::Signature, "signature"),
      base::F("Prepared", &jsonQueryResponse::Prepared, "prepared"));
};

}  // namespace

namespace {
base::Error convertForTransaction(base::Error err, const std::string& transactionID) {
  // No error stays no error, and a result outside a transaction keeps its error unchanged.
  if (!err || transactionID.empty()) return err;
  return singleQueryErrToTransactionError(err, transactionID);
}
}  // namespace

base::Error QueryResultRaw::Err() {
  // With no reader the cursor reports that the result is no longer valid. That is a misuse by the
  // caller, not a failure of the transaction, so it is returned unconverted.
  if (!rows_.reader()) return rows_.Err();
  return convertForTransaction(rows_.Err(), transactionID_);
}

base::Error QueryResultRaw::Close() {
  if (!rows_.reader()) return rows_.Err();
  return convertForTransaction(rows_.Close(), transactionID_);
}

QueryResult::QueryResult(std::unique_ptr<queryRowReader> reader, std::string transactionID)
    : transactionID_(std::move(transactionID)) {
  if (!reader) return;
  // Taken before the reader is moved into the cursor. The copy also lets Internal answer after Raw
  // has given the reader away.
  endpoint_ = reader->Endpoint();
  rows_ = rowCursor<queryRowReader>(std::move(reader), true);
}

base::Error QueryResult::Err() {
  if (!rows_.reader()) return rows_.Err();
  return convertForTransaction(rows_.Err(), transactionID_);
}

base::Error QueryResult::Close() {
  if (!rows_.reader()) return rows_.Err();
  return convertForTransaction(rows_.Close(), transactionID_);
}

base::Result<QueryMetaData> QueryResult::MetaData() {
  if (!rows_.reader()) return std::unexpected(Err());
  base::Result<std::string> bytes = rows_.MetaData();
  if (!bytes) return std::unexpected(bytes.error());
  jsonQueryResponse raw;
  if (base::Result<void> r = base::Unmarshal(*bytes, raw); !r) return std::unexpected(r.error());

  QueryMetaData md;
  md.RequestID = std::move(raw.RequestID);
  md.ClientContextID = std::move(raw.ClientContextID);
  md.Status = std::move(raw.Status);
  md.Signature = std::move(raw.Signature);
  md.Profile = std::move(raw.Profile);
  md.preparedName = std::move(raw.Prepared);
  // Without metrics in the reply, the metadata keeps its default metrics.
  if (raw.Metrics) md.Metrics = fromData(*raw.Metrics);
  md.Warnings = fromData(raw.Warnings);
  return md;
}

QueryResultRaw QueryResult::Raw() {
  auto [reader, next] = rows_.detach();
  return QueryResultRaw(rowCursor<queryRowReader>(std::move(reader), std::move(next), true),
                        std::exchange(transactionID_, {}));
}

QueryResult newQueryResult(std::unique_ptr<queryRowReader> reader) { return QueryResult(std::move(reader)); }

}  // namespace plover
