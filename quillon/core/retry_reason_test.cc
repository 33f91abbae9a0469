/*
 * Pins the flags and descriptions of the built-in reasons, the equality rule and the JSON form.
 * The expected values are written out again here, so a changed flag or description in the header
 * fails a row. OtherReason plays a caller's own implementation, which lets equality be tested
 * between two kinds.
 */
#include "quillon/core/retry_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace quillon {
namespace {

// Refers to the header's constant instead of copying it, so the checks run on that very object and
// the pairwise comparison can go by its address.
struct ReasonRow {
  const retryReason& reason;
  bool allows_non_idempotent;
  bool always;
  std::string_view description;
};

TEST(RetryReasonTest, ConstantsCarryTheirFlagsAndDescriptions) {
  const ReasonRow rows[] = {
      {UnknownRetryReason, false, false, "UNKNOWN"},
      {SocketNotAvailableRetryReason, true, false, "SOCKET_NOT_AVAILABLE"},
      {ServiceNotAvailableRetryReason, true, false, "SERVICE_NOT_AVAILABLE"},
      {NodeNotAvailableRetryReason, true, false, "NODE_NOT_AVAILABLE"},
      {KVNotMyVBucketRetryReason, true, true, "KV_NOT_MY_VBUCKET"},
      {KVCollectionOutdatedRetryReason, true, true, "KV_COLLECTION_OUTDATED"},
      {KVErrMapRetryReason, true, false, "KV_ERROR_MAP_RETRY_INDICATED"},
      {KVLockedRetryReason, true, false, "KV_LOCKED"},
      {KVTemporaryFailureRetryReason, true, false, "KV_TEMPORARY_FAILURE"},
      {KVSyncWriteInProgressRetryReason, true, false, "KV_SYNC_WRITE_IN_PROGRESS"},
      {KVSyncWriteRecommitInProgressRetryReason, true, false, "KV_SYNC_WRITE_RE_COMMIT_IN_PROGRESS"},
      {ServiceResponseCodeIndicatedRetryReason, true, false, "SERVICE_RESPONSE_CODE_INDICATED"},
      {SocketCloseInFlightRetryReason, false, false, "SOCKET_CLOSED_WHILE_IN_FLIGHT"},
      {PipelineOverloadedRetryReason, true, true, "PIPELINE_OVERLOADED"},
      {CircuitBreakerOpenRetryReason, true, false, "CIRCUIT_BREAKER_OPEN"},
      {QueryIndexNotFoundRetryReason, true, false, "QUERY_INDEX_NOT_FOUND"},
      {QueryPreparedStatementFailureRetryReason, true, false, "QUERY_PREPARED_STATEMENT_FAILURE"},
      {QueryErrorRetryable, true, false, "QUERY_ERROR_RETRYABLE"},
      {AnalyticsTemporaryFailureRetryReason, true, false, "ANALYTICS_TEMPORARY_FAILURE"},
      {SearchTooManyRequestsRetryReason, true, false, "SEARCH_TOO_MANY_REQUESTS"},
      {NotReadyRetryReason, true, true, "NOT_READY"},
      {NoPipelineSnapshotRetryReason, true, false, "NO_PIPELINE_SNAPSHOT"},
      {BucketNotReadyReason, true, false, "BUCKET_NOT_FOUND"},
      {ConnectionErrorRetryReason, true, false, "CONNECTION_ERROR"},
      {MemdWriteFailure, true, true, "MEMD_WRITE_FAILURE"},
      {CredentialsFetchFailedRetryReason, true, true, "CREDENTIALS_FETCH_FAILED"},
  };
  for (const ReasonRow& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(row.reason.AllowsNonIdempotentRetry(), row.allows_non_idempotent);
    EXPECT_EQ(row.reason.AlwaysRetry(), row.always);
    EXPECT_EQ(row.reason.Description(), row.description);
    EXPECT_EQ(row.reason.String(), row.description);
    // Every constant is a reason of its own.
    for (const ReasonRow& other : rows) {
      // Equal exactly when both rows refer to the same object: 26 rows make 676 comparisons, of
      // which 26 must be equal. Two constants sharing both flags and the description would fail
      // here.
      EXPECT_EQ(row.reason == other.reason, &row.reason == &other.reason) << other.description;
    }
  }
}

// A caller's own kind of reason, with the same fields as one of ours.
class OtherReason final : public RetryReason {
 public:
  bool AllowsNonIdempotentRetry() const override { return true; }
  bool AlwaysRetry() const override { return false; }
  std::string_view Description() const override { return "KV_LOCKED"; }
  // There are no fields to compare, so any two objects of this class are equal.
  bool Equals(const RetryReason& other) const override { return dynamic_cast<const OtherReason*>(&other) != nullptr; }
  void MarshalJSON(base::JsonWriter& w) const override { w.String("other"); }
};

TEST(RetryReasonTest, EqualOnlyWhenOfOneKindAndEqualInEveryField) {
  // A separate object with the same fields is equal, so comparison goes by value and not by
  // address. The next three lines each change one field, the last by a trailing space.
  EXPECT_EQ(KVLockedRetryReason, (retryReason{true, false, "KV_LOCKED"}));
  EXPECT_NE(KVLockedRetryReason, (retryReason{true, true, "KV_LOCKED"}));
  EXPECT_NE(KVLockedRetryReason, (retryReason{false, false, "KV_LOCKED"}));
  EXPECT_NE(KVLockedRetryReason, (retryReason{true, false, "KV_LOCKED "}));
  const OtherReason other;
  // operator== calls Equals on its left operand, so this line runs the cast in retryReason and the
  // next one the cast in OtherReason. Both must refuse the other kind.
  EXPECT_NE(KVLockedRetryReason, other);
  EXPECT_NE(other, KVLockedRetryReason);
}

TEST(RetryReasonTest, JsonFormIsTheDescription) {
  // This constant's description differs from its name, so output built from the name would fail.
  EXPECT_EQ(base::Marshal(BucketNotReadyReason).value(), "\"BUCKET_NOT_FOUND\"");
  // Pointers are written as the reasons they point to, in list order, which is the form a
  // request's RetryReasons() has.
  const std::vector<const RetryReason*> reasons = {&KVNotMyVBucketRetryReason, &SocketCloseInFlightRetryReason};
  EXPECT_EQ(base::Marshal(reasons).value(), R"(["KV_NOT_MY_VBUCKET","SOCKET_CLOSED_WHILE_IN_FLIGHT"])");
}

}  // namespace
}  // namespace quillon
