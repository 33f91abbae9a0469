/*
 * Checks the SDK's error values, its retry reasons and the two opcode tables against expectations
 * written out by hand. The error tests share one list of rows, each pairing an SDK value with its
 * core object, if it has one, and its expected message; one test walks the list for identity and
 * text, another for distinctness. Further tests follow the chains that base::Is searches, from
 * plain values to records made by the core client. The table tests use numeric opcodes, so a
 * change of numbering in the protocol types is noticed as well.
 */
#include "plover/errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plover/errors_farlight.h"
#include "quillon/core/error_records.h"

namespace plover {
namespace {

// Read during this file's static initialisation, before any test runs: the catalogue is usable
// from other initialisers.
const base::Error kReadEarly = ErrAmbiguousTimeout;

// The naming rule: the name without "Err", split into lower-case words at each capital that
// follows a lower-case letter, so that a run of capitals stays one word.
std::string RuleText(std::string_view name) {
  // Drops "Err" unchecked, so the name must have at least three characters; a shorter one would
  // make remove_prefix undefined.
  name.remove_prefix(3);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Only a lower-case letter followed by a capital opens a new word. ErrValueNotJSON becomes
    // "value not json": spaces go before the N of Not and the J, but not before S, O or the last
    // N, which follow capitals. ErrDurableWriteReCommitInProgress would give "durable write re
    // commit in progress", which is not its message, so its row states the text.
    if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]))) out += ' ';
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// One expectation about the catalogue. It holds pointers, not copies of the errors, because the
// first test compares addresses; the views point at string literals, which outlive the static
// list.
struct Row {
  std::string_view name;
  const base::Error* sdk;
  const base::Error* core;  // nullptr: the SDK's own value
  std::string_view text;    // empty: the naming rule
};

// The macro takes the name once and uses it for the string, the SDK value and the core value, so
// the three cannot drift apart. It fits only values with the same name on both sides; the two
// renamed ones have rows written out in full.
#define SAME(n) Row{#n, &plover::n, &quillon::n, ""}
#define SAME_TEXT(n, t) Row{#n, &plover::n, &quillon::n, t}
#define OWN(n, t) Row{#n, &plover::n, nullptr, t}

// A value added to errors.h needs a row here, and the expected counts below rise with it: 97 or 5,
// and their sum 102.
const std::vector<Row>& Catalogue() {
  static const std::vector<Row> rows = {
      // General.
      SAME(ErrRequestCanceled), SAME(ErrInvalidArgument), SAME(ErrServiceNotAvailable),
      SAME(ErrInternalServerFailure), SAME(ErrTemporaryFailure), SAME(ErrParsingFailure), SAME(ErrCasMismatch),
      SAME(ErrBucketNotFound), SAME(ErrCollectionNotFound), SAME(ErrEncodingFailure), SAME(ErrDecodingFailure),
      SAME(ErrUnsupportedOperation), SAME(ErrScopeNotFound), SAME(ErrIndexNotFound), SAME(ErrIndexExists),
      SAME(ErrRateLimitedFailure), SAME(ErrQuotaLimitedFailure), SAME(ErrCircuitBreakerOpen),
      // Key-value.
      SAME(ErrDocumentNotFound), SAME(ErrDocumentUnretrievable), SAME(ErrDocumentLocked), SAME(ErrDocumentNotLocked),
      SAME(ErrValueTooLarge), SAME(ErrDocumentExists), SAME(ErrValueNotJSON), SAME(ErrDurabilityLevelNotAvailable),
      SAME(ErrDurabilityImpossible), SAME(ErrDurabilityAmbiguous), SAME(ErrDurableWriteInProgress),
      SAME(ErrMutationLost),
      // Sub-document.
      SAME(ErrPathNotFound), SAME(ErrPathMismatch), SAME(ErrPathInvalid), SAME(ErrPathTooBig), SAME(ErrPathTooDeep),
      SAME(ErrValueTooDeep), SAME(ErrValueInvalid), SAME(ErrDocumentNotJSON), OWN(ErrDocumentTooDeep, ""),
      SAME(ErrNumberTooBig), SAME(ErrDeltaInvalid), SAME(ErrPathExists), SAME(ErrXattrUnknownMacro),
      SAME(ErrXattrUnknownVirtualAttribute), SAME(ErrXattrCannotModifyVirtualAttribute), SAME(ErrXattrInvalidOrder),
      // Query, analytics and views.
      SAME(ErrPlanningFailure), SAME(ErrIndexFailure), SAME(ErrPreparedStatementFailure), SAME(ErrCompilationFailure),
      SAME(ErrJobQueueFull), SAME(ErrDatasetNotFound), SAME(ErrDataverseNotFound), SAME(ErrDatasetExists),
      SAME(ErrDataverseExists), SAME(ErrLinkNotFound), SAME(ErrViewNotFound), SAME(ErrDesignDocumentNotFound),
      // Management.
      SAME(ErrCollectionExists), SAME(ErrScopeExists), SAME(ErrUserNotFound), SAME(ErrGroupNotFound),
      SAME(ErrBucketExists), SAME(ErrUserExists), SAME(ErrBucketNotFlushable),
      // Eventing.
      SAME(ErrEventingFunctionNotFound), SAME(ErrEventingFunctionNotDeployed),
      SAME(ErrEventingFunctionCompilationFailure), SAME(ErrEventingFunctionIdenticalKeyspace),
      SAME(ErrEventingFunctionNotBootstrapped),
      // Transactions.
      SAME(ErrWriteWriteConflict), SAME(ErrHard), SAME(ErrAtrFull), SAME(ErrAttemptExpired), SAME(ErrAtrNotFound),
      SAME(ErrAtrEntryNotFound), SAME(ErrDocAlreadyInTransaction), SAME(ErrTransactionAbortedExternally),
      SAME(ErrPreviousOperationFailed),
      // Texts of their own.
      SAME_TEXT(ErrTimeout, "operation has timed out"),
      SAME_TEXT(ErrAmbiguousTimeout, "ambiguous timeout"),
      SAME_TEXT(ErrUnambiguousTimeout, "unambiguous timeout"),
      SAME_TEXT(ErrAuthenticationFailure,
                "authentication failure - possible reasons - incorrect authentication configuration, bucket "
                "doesn\xE2\x80\x99t exist or bucket may be hibernated"),
      SAME_TEXT(ErrFeatureNotAvailable, "feature is not available"),
      SAME_TEXT(ErrDurableWriteReCommitInProgress, "durable write recommit in progress"),
      SAME_TEXT(ErrXattrInvalidFlagCombo, "xattr invalid flag combination"),
      SAME_TEXT(ErrXattrInvalidKeyCombo, "xattr invalid key combination"),
      Row{"ErrMutationTokenOutdated", &ErrMutationTokenOutdated, &quillon::ErrRangeScanVbUUIDNotEqual,
          "range scan vb-uuid mismatch"},
      Row{"ErrEventingFunctionDeployed", &ErrEventingFunctionDeployed, &quillon::ErrEventingFunctionNotUndeployed,
          "eventing function not undeployed"},
      SAME_TEXT(ErrOverload, "queue overflowed"),
      SAME_TEXT(ErrOther, "other error"),
      SAME_TEXT(ErrTransient, "transient error"),
      SAME_TEXT(ErrAmbiguous, "ambiguous error"),
      SAME_TEXT(ErrForwardCompatibilityFailure, "forward compatibility error"),
      SAME_TEXT(ErrIllegalState, "illegal State"),
      SAME_TEXT(ErrConcurrentOperationsDetectedOnSameDocument,
                "concurrent Key-Value operations on the same document have been detected, which is an application "
                "error"),
      SAME_TEXT(ErrCommitNotPermitted, "commit is not allowed in the current transaction state"),
      SAME_TEXT(ErrRollbackNotPermitted, "rollback is not allowed in the current transaction state"),
      OWN(ErrAnalyticsLinkExists, "analytics clink already exists"),
      OWN(ErrNoResult, "no result was available"),
      OWN(ErrShutdown, "cluster closed"),
      OWN(ErrAttemptNotFoundOnQuery, "transactionAttempt not found on query"),
  };
  return rows;
}

#undef SAME
#undef SAME_TEXT
#undef OWN

TEST(Catalogue, CoreValuesAreTheCoreObjectsAndTextsFollowTheRuleOrTheTable) {
  int core = 0;
  int own = 0;
  for (const Row& row : Catalogue()) {
    SCOPED_TRACE(std::string(row.name));
    // The pointer is an object's address and never null, so this tests the error itself. ASSERT
    // leaves the test at the first value that tests false, before its message is read.
    ASSERT_TRUE(*row.sdk);
    if (row.core != nullptr) {
      ++core;
      // Compares addresses, which is stricter than ==: a copy equals its source, as kReadEarly
      // shows further down, but would fail here.
      EXPECT_EQ(row.sdk, row.core) << "a separate object, not the core client's";
    } else {
      ++own;
    }
    EXPECT_EQ(row.sdk->Message(), row.text.empty() ? RuleText(row.name) : std::string(row.text));
  }
  EXPECT_EQ(core, 97);
  EXPECT_EQ(own, 5);
}

TEST(Catalogue, EveryValueIsADistinctCondition) {
  const std::vector<Row>& rows = Catalogue();
  ASSERT_EQ(rows.size(), 102u);
  // Starting j at i + 1 visits each pair once and no value against itself: 102 rows give 102 * 101
  // / 2 = 5151 comparisons.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j)
      EXPECT_FALSE(*rows[i].sdk == *rows[j].sdk) << rows[i].name << " and " << rows[j].name << " are one value";
  // The core client's "connection shut down" is not the SDK's "cluster closed".
  EXPECT_FALSE(base::Is(ErrShutdown, quillon::ErrShutdown));
}

// The argument order of base::Is matters: the failure comes first, the value looked for second. A
// specific timeout contains the general one, so only that direction matches.
TEST(Catalogue, WrappedTimeoutsMatchTimeoutButNotTheReverse) {
  EXPECT_TRUE(base::Is(ErrAmbiguousTimeout, ErrTimeout));
  EXPECT_TRUE(base::Is(ErrUnambiguousTimeout, ErrTimeout));
  EXPECT_FALSE(base::Is(ErrTimeout, ErrAmbiguousTimeout));
  EXPECT_FALSE(base::Is(ErrTimeout, ErrUnambiguousTimeout));
  EXPECT_FALSE(base::Is(ErrAmbiguousTimeout, ErrUnambiguousTimeout));
  EXPECT_TRUE(base::Is(ErrCommitNotPermitted, ErrPreviousOperationFailed));
  EXPECT_TRUE(base::Is(ErrRollbackNotPermitted, ErrPreviousOperationFailed));

  // The copy was taken during static initialisation; it must still equal the value and keep its
  // link to ErrTimeout. An empty copy, taken before the core value was made, would fail here.
  EXPECT_TRUE(kReadEarly == ErrAmbiguousTimeout);
  EXPECT_TRUE(base::Is(kReadEarly, ErrTimeout));
}

TEST(Catalogue, CoreFailureInsideARecordMatchesTheCatalogueValue) {
  // What the core client hands back: its record around the internal twin of the public value.
  quillon::KeyValueError kv;
  // The inner error is the core client's lower-case errDocumentNotFound, not the public value, so
  // the test shows that a chain holding the internal one still matches the public name.
  kv.InnerError = quillon::errDocumentNotFound;
  kv.DocumentKey = "k";
  kv.BucketName = "b";
  const base::Error notFound = quillon::MakeError(kv);
  quillon::TimeoutError timeout;
  timeout.InnerError = quillon::errUnambiguousTimeout;
  timeout.OperationID = "Get";
  const base::Error timedOut = quillon::MakeError(timeout);

  // Adds a layer as the SDK would, so base::Is has to pass through the wrapping text and the core
  // record before it reaches the inner error.
  const base::Error inSdk = base::Wrap("get failed", notFound);
  EXPECT_TRUE(base::Is(inSdk, ErrDocumentNotFound));
  EXPECT_FALSE(base::Is(inSdk, ErrDocumentExists));

  const base::Error timeoutInSdk = base::Wrap("get failed", timedOut);
  EXPECT_TRUE(base::Is(timeoutInSdk, ErrUnambiguousTimeout));
  EXPECT_TRUE(base::Is(timeoutInSdk, ErrTimeout));
  EXPECT_FALSE(base::Is(timeoutInSdk, ErrAmbiguousTimeout));
}

TEST(RetryReasons, AreTheCoreRecords) {
  struct Reason {
    const quillon::RetryReason* sdk;
    const quillon::RetryReason* core;
    std::string_view description;
    bool allowsNonIdempotent;
    bool always;
  };
  // In each row the first flag is allowsNonIdempotent and the second always. The second is true
  // only where the first is too.
  const std::vector<Reason> reasons = {
      {&UnknownRetryReason, &quillon::UnknownRetryReason, "UNKNOWN", false, false},
      {&SocketNotAvailableRetryReason, &quillon::SocketNotAvailableRetryReason, "SOCKET_NOT_AVAILABLE", true, false},
      {&ServiceNotAvailableRetryReason, &quillon::ServiceNotAvailableRetryReason, "SERVICE_NOT_AVAILABLE", true,
       false},
      {&NodeNotAvailableRetryReason, &quillon::NodeNotAvailableRetryReason, "NODE_NOT_AVAILABLE", true, false},
      {&KVNotMyVBucketRetryReason, &quillon::KVNotMyVBucketRetryReason, "KV_NOT_MY_VBUCKET", true, true},
      {&KVCollectionOutdatedRetryReason, &quillon::KVCollectionOutdatedRetryReason, "KV_COLLECTION_OUTDATED", true,
       true},
      {&KVErrMapRetryReason, &quillon::KVErrMapRetryReason, "KV_ERROR_MAP_RETRY_INDICATED", true, false},
      {&KVLockedRetryReason, &quillon::KVLockedRetryReason, "KV_LOCKED", true, false},
      {&KVTemporaryFailureRetryReason, &quillon::KVTemporaryFailureRetryReason, "KV_TEMPORARY_FAILURE", true, false},
      {&KVSyncWriteInProgressRetryReason, &quillon::KVSyncWriteInProgressRetryReason, "KV_SYNC_WRITE_IN_PROGRESS",
       true, false},
      {&KVSyncWriteRecommitInProgressRetryReason, &quillon::KVSyncWriteRecommitInProgressRetryReason,
       "KV_SYNC_WRITE_RE_COMMIT_IN_PROGRESS", true, false},
      {&ServiceResponseCodeIndicatedRetryReason, &quillon::ServiceResponseCodeIndicatedRetryReason,
       "SERVICE_RESPONSE_CODE_INDICATED", true, false},
      {&SocketCloseInFlightRetryReason, &quillon::SocketCloseInFlightRetryReason, "SOCKET_CLOSED_WHILE_IN_FLIGHT",
       false, false},
      {&CircuitBreakerOpenRetryReason, &quillon::CircuitBreakerOpenRetryReason, "CIRCUIT_BREAKER_OPEN", true, false},
      {&QueryIndexNotFoundRetryReason, &quillon::QueryIndexNotFoundRetryReason, "QUERY_INDEX_NOT_FOUND", true, false},
      {&QueryPreparedStatementFailureRetryReason, &quillon::QueryPreparedStatementFailureRetryReason,
       "QUERY_PREPARED_STATEMENT_FAILURE", true, false},
      {&AnalyticsTemporaryFailureRetryReason, &quillon::AnalyticsTemporaryFailureRetryReason,
       "ANALYTICS_TEMPORARY_FAILURE", true, false},
      {&SearchTooManyRequestsRetryReason, &quillon::SearchTooManyRequestsRetryReason, "SEARCH_TOO_MANY_REQUESTS",
       true, false},
      {&QueryErrorRetryable, &quillon::QueryErrorRetryable, "QUERY_ERROR_RETRYABLE", true, false},
      {&NotReadyRetryReason, &quillon::NotReadyRetryReason, "NOT_READY", true, true},
  };
  for (const Reason& r : reasons) {
    SCOPED_TRACE(std::string(r.description));
    // Address first: the remaining checks read through the SDK pointer and so would also accept a
    // copy with equal contents.
    EXPECT_EQ(r.sdk, r.core);
    EXPECT_EQ(r.sdk->Description(), r.description);
    EXPECT_EQ(r.sdk->AllowsNonIdempotentRetry(), r.allowsNonIdempotent);
    EXPECT_EQ(r.sdk->AlwaysRetry(), r.always);
  }
}

TEST(LookupinTranslation, HoldsExactlyTheThreeLookupOpcodes) {
  const lookupinTranslation& table = memdToFlLookupinTranslation();
  EXPECT_EQ(table.at(quillon::memd::SubDocOpGet), ::orvelle::kv::v1::LookupInRequest_Spec_Operation_OPERATION_GET);
  EXPECT_EQ(table.at(quillon::memd::SubDocOpExists),
            ::orvelle::kv::v1::LookupInRequest_Spec_Operation_OPERATION_EXISTS);
  EXPECT_EQ(table.at(quillon::memd::SubDocOpGetCount),
            ::orvelle::kv::v1::LookupInRequest_Spec_Operation_OPERATION_COUNT);
  // Goes through all 256 one-byte codes to show that nothing else is in the table. The counter is
  // wider than one byte because op <= 0xff would hold for ever in a one-byte unsigned type.
  for (unsigned op = 0; op <= 0xff; ++op) {
    const auto code = static_cast<quillon::memd::SubDocOpType>(op);
    // In decimal these are 197, 198 and 210; the codes 199 to 207 between them belong to the
    // mutation table and must be absent here.
    const bool lookup = op == 0xc5 || op == 0xc6 || op == 0xd2;
    EXPECT_EQ(table.contains(code), lookup) << "opcode " << op;
  }
}

// By their values on the wire: opcode -> the gRPC operation.
TEST(MutateinTranslation, HoldsExactlyTheNineMutationOpcodes) {
  // Raw numbers on both sides catch a renumbering that enum names would hide. The relation is
  // almost opcode minus 199, as with 207 giving 8, but 201 and 202 are crossed: they give 3 and 2,
  // so that subtraction could not replace the table.
  const std::map<unsigned, int> want = {{199, 0}, {200, 1}, {202, 2}, {201, 3}, {203, 4},
                                        {204, 5}, {205, 6}, {206, 7}, {207, 8}};
  const mutateinTranslation& table = memdToFlMutateinTranslation();
  // Equal sizes, plus every wanted key found below, mean that the table has no extra entry.
  EXPECT_EQ(table.size(), want.size());
  for (const auto& [op, operation] : want) {
    auto it = table.find(static_cast<quillon::memd::SubDocOpType>(op));
    // ASSERT, because the next line reads through the iterator and end() must not be dereferenced.
    ASSERT_NE(it, table.end()) << "opcode " << op;
    EXPECT_EQ(static_cast<int>(it->second), operation) << "opcode " << op;
  }
}

}  // namespace
}  // namespace plover
