// The result of a statement run inside a transaction: every row was read before the result was
// handed over (the query node's transaction must not be left with a half-read answer), so Next,
// Row and One walk rows held in memory and never fail on the wire.
//
// Thread safety: a plain value, used by one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plover/errors.h"
#include "plover/query_result.h"

namespace plover {

class TransactionQueryResult {
 public:
  TransactionQueryResult() = default;
  TransactionQueryResult(std::vector<std::string> rows, QueryMetaData metadata, std::string endpoint)
      : results_(std::move(rows)), metadata_(std::move(metadata)), endpoint_(std::move(endpoint)) {}

  // The next row becomes the current one; false when none remains.
  bool Next() {
    if (idx_ >= results_.size()) return false;
    rowBytes_ = results_[idx_++];
    hasRow_ = true;
    return true;
  }
  // The current row: a base::RawMessage gets its bytes, anything else is decoded from JSON.
  template <class T>
  base::Error Row(T& target) const {
    if (!hasRow_) return ErrNoResult;
    return decode(rowBytes_, target);
  }
  // Advances like Next and reads that row like Row.
  template <class T>
  base::Error One(T& target) {
    if (!Next()) return ErrNoResult;
    return Row(target);
  }
  const QueryMetaData& MetaData() const { return metadata_; }
  // The query node that answered.
  const std::string& endpoint() const { return endpoint_; }

 private:
  template <class T>
  static base::Error decode(const std::string& bytes, T& target) {
    if constexpr (std::is_same_v<T, base::RawMessage>) {
      target.bytes = bytes;
      return {};
    } else {
      base::Result<void> r = base::Unmarshal(bytes, target);
      return r ? base::Error{} : r.error();
    }
  }

  std::vector<std::string> results_;
  std::size_t idx_ = 0;
  std::string rowBytes_;
  bool hasRow_ = false;
  QueryMetaData metadata_;
  std::string endpoint_;
};

// One row of a statement that stands for a key-value operation ({"scas", "doc", "txnMeta"}, the
// last two optional): an error when it is not such an object or "scas" is no unsigned decimal.
struct transactionQueryKvRow {
  uint64_t cas = 0;
  base::RawMessage doc;
  base::RawMessage txnMeta;  // empty when the row has none
};
base::Result<transactionQueryKvRow> parseTransactionQueryKvRow(const std::string& bytes);

}  // namespace plover
