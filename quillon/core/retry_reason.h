// Why a request is being retried: the names that the component seeing a retryable failure hands to
// the retry decision (retry.h), and that a request keeps, without duplicates, for its error record.
//
// RetryReason is an interface so that callers of the core client may name reasons of their own;
// the core client's reasons are the 26 constant `retryReason` records below, constant-initialised
// (usable from any other static initialiser, whatever the order across files). A reason lives as
// long as the program, so requests and error records hold plain `const RetryReason*` to it.
//
// Two reasons are the same reason when they are of one kind (implementation) and equal in every
// field; operator== asks Equals. A reason's JSON form is written by MarshalJSON (base/json.h finds
// it): for `retryReason`, its description as a JSON string.
//
// Thread safety: reasons are immutable; share them freely.
#pragma once

#include <string>
#include <string_view>

namespace base {
class JsonWriter;
}

namespace quillon {

class RetryReason {
 public:
  constexpr RetryReason() = default;
  constexpr virtual ~RetryReason() = default;

  // A request that is not idempotent may still be retried for this reason.
  virtual bool AllowsNonIdempotentRetry() const = 0;
  // The reason bypasses the request's strategy and retries on the fixed ladder.
  virtual bool AlwaysRetry() const = 0;
  // The reason's upper-case name.
  virtual std::string_view Description() const = 0;
  // Of the same kind as other and equal to it in every field.
  virtual bool Equals(const RetryReason& other) const = 0;
  virtual void MarshalJSON(base::JsonWriter& w) const = 0;

  friend bool operator==(const RetryReason& a, const RetryReason& b) { return a.Equals(b); }

 protected:
  constexpr RetryReason(const RetryReason&) = default;
  RetryReason& operator=(const RetryReason&) = default;
};

// The core client's kind of reason: its three fields are what its operations return.
class retryReason final : public RetryReason {
 public:
  constexpr retryReason(bool allows_non_idempotent_retry, bool always_retry, std::string_view description)
      : allowsNonIdempotentRetry_(allows_non_idempotent_retry), alwaysRetry_(always_retry), description_(description) {}
  constexpr retryReason(const retryReason&) = default;
  constexpr ~retryReason() override {}

  bool AllowsNonIdempotentRetry() const override { return allowsNonIdempotentRetry_; }
  bool AlwaysRetry() const override { return alwaysRetry_; }
  std::string_view Description() const override { return description_; }
  std::string String() const { return std::string(description_); }
  bool Equals(const RetryReason& other) const override;
  void MarshalJSON(base::JsonWriter& w) const override;

 private:
  bool allowsNonIdempotentRetry_;
  bool alwaysRetry_;
  std::string_view description_;
};

inline constexpr retryReason UnknownRetryReason{false, false, "UNKNOWN"};
inline constexpr retryReason SocketNotAvailableRetryReason{true, false, "SOCKET_NOT_AVAILABLE"};
inline constexpr retryReason ServiceNotAvailableRetryReason{true, false, "SERVICE_NOT_AVAILABLE"};
inline constexpr retryReason NodeNotAvailableRetryReason{true, false, "NODE_NOT_AVAILABLE"};
inline constexpr retryReason KVNotMyVBucketRetryReason{true, true, "KV_NOT_MY_VBUCKET"};
inline constexpr retryReason KVCollectionOutdatedRetryReason{true, true, "KV_COLLECTION_OUTDATED"};
inline constexpr retryReason KVErrMapRetryReason{true, false, "KV_ERROR_MAP_RETRY_INDICATED"};
inline constexpr retryReason KVLockedRetryReason{true, false, "KV_LOCKED"};
inline constexpr retryReason KVTemporaryFailureRetryReason{true, false, "KV_TEMPORARY_FAILURE"};
inline constexpr retryReason KVSyncWriteInProgressRetryReason{true, false, "KV_SYNC_WRITE_IN_PROGRESS"};
inline constexpr retryReason KVSyncWriteRecommitInProgressRetryReason{true, false,
                                                                      "KV_SYNC_WRITE_RE_COMMIT_IN_PROGRESS"};
inline constexpr retryReason ServiceResponseCodeIndicatedRetryReason{true, false, "SERVICE_RESPONSE_CODE_INDICATED"};
inline constexpr retryReason SocketCloseInFlightRetryReason{false, false, "SOCKET_CLOSED_WHILE_IN_FLIGHT"};
inline constexpr retryReason PipelineOverloadedRetryReason{true, true, "PIPELINE_OVERLOADED"};
inline constexpr retryReason CircuitBreakerOpenRetryReason{true, false, "CIRCUIT_BREAKER_OPEN"};
inline constexpr retryReason QueryIndexNotFoundRetryReason{true, false, "QUERY_INDEX_NOT_FOUND"};
inline constexpr retryReason QueryPreparedStatementFailureRetryReason{true, false,
                                                                      "QUERY_PREPARED_STATEMENT_FAILURE"};
inline constexpr retryReason QueryErrorRetryable{true, false, "QUERY_ERROR_RETRYABLE"};
inline constexpr retryReason AnalyticsTemporaryFailureRetryReason{true, false, "ANALYTICS_TEMPORARY_FAILURE"};
inline constexpr retryReason SearchTooManyRequestsRetryReason{true, false, "SEARCH_TOO_MANY_REQUESTS"};
inline constexpr retryReason NotReadyRetryReason{true, true, "NOT_READY"};
inline constexpr retryReason NoPipelineSnapshotRetryReason{true, false, "NO_PIPELINE_SNAPSHOT"};
// The description is not the constant's name.
inline constexpr retryReason BucketNotReadyReason{true, false, "BUCKET_NOT_FOUND"};
inline constexpr retryReason ConnectionErrorRetryReason{true, false, "CONNECTION_ERROR"};
inline constexpr retryReason MemdWriteFailure{true, true, "MEMD_WRITE_FAILURE"};
inline constexpr retryReason CredentialsFetchFailedRetryReason{true, true, "CREDENTIALS_FETCH_FAILED"};

}  // namespace quillon
