// The streaming result of one query statement, its metadata, and the row reader every query
// provider answers with.
//
// QueryResult reads exactly one row ahead (see query_rows.h): Next reports the end without a
// further read, and the first row, the end or an error is read before the provider returns. Errors
// met while streaming end the iteration and are reported by Err and Close; over the core client
// Err and MetaData asked before the rows were read to the end give the core client's "must be
// closed" error. Raw detaches the reader once: the result then reports "result object is no
// longer valid", and a second Raw gives a raw result whose calls report the same. A result (or
// raw result) destroyed without Close closes its reader.
//
// Thread safety: one caller at a time; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "plover/error_records.h"
#include "plover/query_rows.h"
#include "quillon/http/query.h"

namespace plover {

class queryRowReader : public rowSource {
 public:
  virtual std::string Endpoint() = 0;
  virtual base::Result<std::string> PreparedName() = 0;
};

// The core client's reader, its Err and Close errors made the SDK's records.
class queryProviderCoreRowReader final : public queryRowReader {
 public:
  explicit queryProviderCoreRowReader(std::unique_ptr<quillon::QERVARowReader> reader) : reader_(std::move(reader)) {}
  base::Error Close() override { return maybeEnhanceCoreErr(reader_->Close()); }
  std::string Endpoint() override { return reader_->Endpoint(); }
  base::Error Err() override { return maybeEnhanceCoreErr(reader_->Err()); }
  base::Result<std::string> MetaData() override { return reader_->MetaData(); }
  std::optional<std::string> NextRow() override { return reader_->NextRow(); }
  base::Result<std::string> PreparedName() override { return reader_->PreparedName(); }

 private:
  std::unique_ptr<quillon::QERVARowReader> reader_;
};

using QueryStatus = std::string;

struct QueryMetaData {
  std::string RequestID;
  std::string ClientContextID;
  QueryStatus Status;
  QueryMetrics Metrics;
  AnyValue Signature;
  std::vector<QueryWarning> Warnings;
  AnyValue Profile;
  std::string preparedName;
};

struct QueryResultInternal {
  std::string endpoint;
  const std::string& Endpoint() const { return endpoint; }
};

// A single-query transaction's reading error as the transaction's own error.
base::Error singleQueryErrToTransactionError(const base::Error& err, const std::string& transactionID);

class QueryResultRaw {
 public:
  QueryResultRaw() = default;
  QueryResultRaw(rowCursor<queryRowReader> rows, std::string transactionID)
      : rows_(std::move(rows)), transactionID_(std::move(transactionID)) {}

  // The next row as the reader gave it; none at the end.
  std::optional<std::string> NextBytes() { return rows_.NextBytes(); }
  base::Error Err();
  base::Error Close();
  // The reader's metadata bytes, unchanged.
  base::Result<std::string> MetaData() const { return rows_.MetaData(); }

 private:
  rowCursor<queryRowReader> rows_;
  std::string transactionID_;
};

class QueryResult {
 public:
  QueryResult() = default;  // detached
  // transactionID: set only for single-query transactions.
  explicit QueryResult(std::unique_ptr<queryRowReader> reader, std::string transactionID = {});

  bool Next() { return rows_.Next(); }
  // The current row into target: a base::RawMessage gets its bytes (see query_rows.h), anything
  // else is decoded from JSON.
  template <class T>
  base::Error Row(T& target) {
    return rows_.Row(target);
  }
  template <class T>
  base::Error One(T& target) {
    return rows_.One(target);
  }
  base::Error Err();
  base::Error Close();
  base::Result<QueryMetaData> MetaData();
  QueryResultRaw Raw();
  QueryResultInternal Internal() const { return QueryResultInternal{endpoint_}; }
  // Whether the first unread row has arrived (the result reads one ahead).
  bool rowReady() const { return rows_.rowReady(); }
  // A single-query transaction's id: from then on Err and Close report the transaction's errors.
  void setTransactionID(std::string id) { transactionID_ = std::move(id); }

 private:
  rowCursor<queryRowReader> rows_;
  std::string transactionID_;
  std::string endpoint_;
};

// Used by every query provider.
QueryResult newQueryResult(std::unique_ptr<queryRowReader> reader);

}  // namespace plover
