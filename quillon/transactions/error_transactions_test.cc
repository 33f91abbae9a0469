/*
 * Pins down how the transaction errors look and what they match. The first test compares message
 * and JSON with literal goldens, the second checks that a cause with its own JSON form is embedded
 * in it, and the third checks which records let base::Is and base::As reach their causes. The
 * helpers opFailed and json keep the cases short; the tests share no state.
 */
#include "quillon/transactions/error_transactions.h"

#include <gtest/gtest.h>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace quillon {
namespace {

// The defaults describe a plain failure that may still be retried and rolled back. The two flags
// are refusals, so true means no retry or no rollback.
base::Error opFailed(base::Error cause, bool noRetry = false, bool noRollback = false,
                     TransactionErrorReason reason = TransactionErrorReasonTransactionFailed,
                     TransactionErrorClass cls = TransactionErrorClassFailOther) {
  return newTransactionOperationFailedError({noRetry, noRollback, std::move(cause), reason, cls});
}

std::string json(const base::Error& e) { return marshalErrorToJSON(e); }

TEST(TransactionErrorsTest, TextsAndJSONFormsMatchTheirGoldens) {
  const base::Error wrapped = wrapError(ErrDocumentNotFound, "lookup failed");
  // text is the expected err.Message() and json the expected marshalErrorToJSON(err); name labels
  // a failing case.
  struct Case {
    const char* name;
    base::Error err;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"operation failed, no cause", opFailed({}, true, false, TransactionErrorReasonTransactionExpired,
                                              TransactionErrorClassFailExpiry),
       "transaction operation failed | shouldRetry:false, shouldRollback:true, shouldRaise:2, class:10",
       R"({"retry":false,"rollback":true,"raise":"expired","cause":null})"},
      {"operation failed, plain cause", opFailed(ErrAttemptExpired, false, true, TransactionErrorReasonSuccess),
       "transaction operation failed | shouldRetry:true, shouldRollback:false, shouldRaise:0, class:0 | attempt expired",
       R"({"retry":true,"rollback":false,"raise":"unknown:0","cause":"attempt expired"})"},
      {"aggregate", newAggregateError({ErrAtrFull, opFailed(ErrHard, false, false,
                                                            TransactionErrorReasonTransactionFailedPostCommit)}),
       "[atr full, transaction operation failed | shouldRetry:true, shouldRollback:true, shouldRaise:4, class:0 | hard]",
       R"(["atr full",{"retry":true,"rollback":true,"raise":"failed_post_commit","cause":"hard"}])"},
      {"write write conflict", newWriteWriteConflictError({"b", "s", "c", "k<1>", wrapped}),
       "write write conflict | bucket:b, scope:s, collection:c, key:k<1> | lookup failed: document not found",
       R"({"msg":"write write conflict","cause":"lookup failed: document not found","bucket":"b","scope":"s","collection":"c","document_key":"k\u003c1\u003e"})"},
      {"write write conflict, no source", newWriteWriteConflictError({"", "", "", "", {}}),
       "write write conflict | bucket:, scope:, collection:, key:",
       R"({"msg":"write write conflict","cause":null,"bucket":"","scope":"","collection":"","document_key":""})"},
      {"retyped", newBasicRetypedError(ErrAtrNotFound, ErrDocumentNotFound), "atr not found | document not found",
       R"({"msg":"atr not found","cause":"document not found"})"},
      {"retyped, no source", newBasicRetypedError(ErrAtrEntryNotFound, {}), "atr entry not found",
       R"({"msg":"atr entry not found","cause":null})"},
      {"forward compatibility", newForwardCompatError({"b", "", "c", "k"}),
       "forward compatibility error | bucket:b, scope:, collection:c, key:k",
       R"({"bucket":"b","collection":"c","document_key":"k","msg":"forward compatibility error"})"},
      {"plain", ErrCommitNotPermitted, "commit is not allowed in the current transaction state",
       R"("commit is not allowed in the current transaction state")"},
      {"nil", base::Error(), "<nil>", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text) << c.name;
    EXPECT_EQ(json(c.err), c.json) << c.name;
  }
}

TEST(TransactionErrorsTest, ACauseWithItsOwnFormIsWrittenInIt) {
  KeyValueError kv;
  kv.InnerError = ErrDocumentNotFound;
  kv.DocumentKey = "k";
  const base::Error kvErr = MakeError(kv);
  // Compared with base::Marshal(kv) rather than a literal, so this test still holds when the
  // KeyValueError form changes and checks just the embedding.
  EXPECT_EQ(json(kvErr), base::Marshal(kv).value());
  EXPECT_EQ(json(opFailed(kvErr)),
            R"({"retry":true,"rollback":true,"raise":"failed","cause":)" + base::Marshal(kv).value() + "}");
  // Wrapped, the record is a cause of a plain error: the wrapper's text is written.
  EXPECT_EQ(json(wrapError(kvErr, "get")), base::Marshal(wrapError(kvErr, "get").Message()).value());
}

TEST(TransactionErrorsTest, OnlyTheRecordsThatSaySoAreLookedThrough) {
  const base::Error failed = opFailed(ErrAttemptExpired);
  EXPECT_FALSE(base::Is(failed, ErrAttemptExpired)) << "an operation-failed error hides its cause";
  ASSERT_NE(asTransactionOperationFailedError(failed), nullptr);
  EXPECT_TRUE(base::Is(asTransactionOperationFailedError(failed)->InternalUnwrap(), ErrAttemptExpired));
  // The lookup examines the error itself, so one wrapping hides the record; base::As further down
  // does search the chain.
  EXPECT_EQ(asTransactionOperationFailedError(wrapError(failed, "x")), nullptr);

  EXPECT_TRUE(base::Is(ErrCommitNotPermitted, ErrPreviousOperationFailed));
  EXPECT_TRUE(base::Is(ErrRollbackNotPermitted, ErrPreviousOperationFailed));

  // One bare member and one wrapped member: matching goes into the members' own chains.
  const base::Error agg = newAggregateError({ErrAtrFull, wrapError(ErrCasMismatch, "x")});
  EXPECT_TRUE(base::Is(agg, ErrAtrFull));
  EXPECT_TRUE(base::Is(agg, ErrCasMismatch));
  EXPECT_FALSE(base::Is(agg, ErrHard));
  // Being a member of an aggregate does not open an operation-failed error: its cause stays
  // hidden.
  EXPECT_FALSE(base::Is(newAggregateError({failed}), ErrAttemptExpired));

  const base::Error source = wrapError(ErrDocumentNotFound, "lookup");
  const base::Error ww = newWriteWriteConflictError({"b", "s", "c", "k", source});
  EXPECT_TRUE(base::Is(ww, ErrWriteWriteConflict));
  EXPECT_TRUE(base::Is(ww, ErrDocumentNotFound));
  // The first Unwrap gives the wrapping error that holds both causes, the second gives its first
  // cause, which has to be the source.
  EXPECT_EQ(ww.Unwrap().Unwrap(), source);
  EXPECT_NE(base::As<writeWriteConflictError>(wrapError(ww, "poll")), nullptr);

  const base::Error retyped = newBasicRetypedError(ErrAtrEntryNotFound, source);
  EXPECT_TRUE(base::Is(retyped, ErrAtrEntryNotFound));
  EXPECT_TRUE(base::Is(retyped, ErrDocumentNotFound));
  // Retyping adds the given value alone; a neighbouring ATR error must not match.
  EXPECT_FALSE(base::Is(retyped, ErrAtrNotFound));

  const base::Error fc = newForwardCompatError({"b", "s", "c", "k"});
  EXPECT_TRUE(base::Is(fc, ErrForwardCompatibilityFailure));
  // The value is the direct cause here, with no wrapping error between, so one Unwrap is enough.
  EXPECT_EQ(fc.Unwrap(), ErrForwardCompatibilityFailure);
}

}  // namespace
}  // namespace quillon
