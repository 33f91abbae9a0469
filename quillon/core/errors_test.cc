/*
 * Checks the error values of the core library by identity, by message text and by what they unwrap
 * to. Tables pair each status or stream-end reason with its error, and the lookups must return
 * that same value. Further tests walk wrapping chains with base::Is, which follows wrapped errors
 * from its first argument, and base::As, which picks out the concrete error type. The tests share
 * no mutable state, so they can run in any order.
 */
#include "quillon/core/errors.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quillon {
namespace {

// Looked up from this file's static initialisation, before any test runs.
const base::Error kLookedUpEarly = registeredKvStatusError(memd::StatusTmpFail);

TEST(StatusErrors, EveryValueIsTheRegisteredErrorOfItsStatusWithItsText) {
  // Row order is free here, since each row is checked on its own and only the row count is
  // compared with the registry. The required registry order is spelled out separately below.
  const std::vector<std::pair<base::Error, memd::StatusCode>> rows = {
      {ErrMemdKeyNotFound, memd::StatusKeyNotFound},
      {ErrMemdKeyExists, memd::StatusKeyExists},
      {ErrMemdTooBig, memd::StatusTooBig},
      {ErrMemdInvalidArgs, memd::StatusInvalidArgs},
      {ErrMemdNotStored, memd::StatusNotStored},
      {ErrMemdBadDelta, memd::StatusBadDelta},
      {ErrMemdNotMyVBucket, memd::StatusNotMyVBucket},
      {ErrMemdNoBucket, memd::StatusNoBucket},
      {ErrMemdLocked, memd::StatusLocked},
      {ErrMemdConfigOnly, memd::StatusConfigOnly},
      {ErrMemdNotLocked, memd::StatusNotLocked},
      {ErrMemdAuthStale, memd::StatusAuthStale},
      {ErrMemdAuthError, memd::StatusAuthError},
      {ErrMemdAuthContinue, memd::StatusAuthContinue},
      {ErrMemdRangeError, memd::StatusRangeError},
      {ErrMemdRollback, memd::StatusRollback},
      {ErrMemdAccessError, memd::StatusAccessError},
      {ErrMemdNotInitialized, memd::StatusNotInitialized},
      {ErrMemdRateLimitedNetworkIngress, memd::StatusRateLimitedNetworkIngress},
      {ErrMemdRateLimitedNetworkEgress, memd::StatusRateLimitedNetworkEgress},
      {ErrMemdRateLimitedMaxConnections, memd::StatusRateLimitedMaxConnections},
      {ErrMemdRateLimitedMaxCommands, memd::StatusRateLimitedMaxCommands},
      {ErrMemdRateLimitedScopeSizeLimitExceeded, memd::StatusRateLimitedScopeSizeLimitExceeded},
      {ErrMemdUnknownCommand, memd::StatusUnknownCommand},
      {ErrMemdOutOfMemory, memd::StatusOutOfMemory},
      {ErrMemdNotSupported, memd::StatusNotSupported},
      {ErrMemdInternalError, memd::StatusInternalError},
      {ErrMemdBusy, memd::StatusBusy},
      {ErrMemdTmpFail, memd::StatusTmpFail},
      {ErrMemdCollectionNotFound, memd::StatusCollectionUnknown},
      {ErrMemdScopeNotFound, memd::StatusScopeUnknown},
      {ErrMemdDCPStreamIDInvalid, memd::StatusDCPStreamIDInvalid},
      {ErrMemdDurabilityInvalidLevel, memd::StatusDurabilityInvalidLevel},
      {ErrMemdDurabilityImpossible, memd::StatusDurabilityImpossible},
      {ErrMemdSyncWriteInProgess, memd::StatusSyncWriteInProgress},
      {ErrMemdSyncWriteAmbiguous, memd::StatusSyncWriteAmbiguous},
      {ErrMemdSyncWriteReCommitInProgress, memd::StatusSyncWriteReCommitInProgress},
      {ErrMemdRangeScanCancelled, memd::StatusRangeScanCancelled},
      {ErrMemdRangeScanMore, memd::StatusRangeScanMore},
      {ErrMemdRangeScanComplete, memd::StatusRangeScanComplete},
      {ErrMemdRangeScanVbUUIDNotEqual, memd::StatusRangeScanVbUUIDNotEqual},
      {ErrMemdSubDocPathNotFound, memd::StatusSubDocPathNotFound},
      {ErrMemdSubDocPathMismatch, memd::StatusSubDocPathMismatch},
      {ErrMemdSubDocPathInvalid, memd::StatusSubDocPathInvalid},
      {ErrMemdSubDocPathTooBig, memd::StatusSubDocPathTooBig},
      {ErrMemdSubDocDocTooDeep, memd::StatusSubDocDocTooDeep},
      {ErrMemdSubDocCantInsert, memd::StatusSubDocCantInsert},
      {ErrMemdSubDocNotJSON, memd::StatusSubDocNotJSON},
      {ErrMemdSubDocBadRange, memd::StatusSubDocBadRange},
      {ErrMemdSubDocBadDelta, memd::StatusSubDocBadDelta},
      {ErrMemdSubDocPathExists, memd::StatusSubDocPathExists},
      {ErrMemdSubDocValueTooDeep, memd::StatusSubDocValueTooDeep},
      {ErrMemdSubDocBadCombo, memd::StatusSubDocBadCombo},
      {ErrMemdSubDocBadMulti, memd::StatusSubDocBadMulti},
      {ErrMemdSubDocSuccessDeleted, memd::StatusSubDocSuccessDeleted},
      {ErrMemdSubDocXattrInvalidFlagCombo, memd::StatusSubDocXattrInvalidFlagCombo},
      {ErrMemdSubDocXattrInvalidKeyCombo, memd::StatusSubDocXattrInvalidKeyCombo},
      {ErrMemdSubDocXattrUnknownMacro, memd::StatusSubDocXattrUnknownMacro},
      {ErrMemdSubDocXattrUnknownVAttr, memd::StatusSubDocXattrUnknownVAttr},
      {ErrMemdSubDocXattrCannotModifyVAttr, memd::StatusSubDocXattrCannotModifyVAttr},
      {ErrMemdSubDocMultiPathFailureDeleted, memd::StatusSubDocMultiPathFailureDeleted},
      {ErrMemdSubDocCanOnlyReviveDeletedDocuments, memd::StatusSubDocCanOnlyReviveDeletedDocuments}};
  for (const auto& [err, status] : rows) {
    SCOPED_TRACE(memd::String(status));
    // The lookup that knows only registered statuses and the one that also handles unknown ones
    // must agree on a registered status. Both return the shared value, so callers can compare with
    // == instead of matching text.
    EXPECT_EQ(registeredKvStatusError(status), err);
    EXPECT_EQ(getKvStatusCodeError(status), err);
    EXPECT_EQ(err.Message(), memd::String(status));
  }
  // C++ leaves the order of dynamic initialisation across translation units unspecified, so a
  // lookup made during static initialisation could run before a registry built the same way
  // elsewhere. Equality here shows that the early lookup already got the final shared value, not a
  // nil error or a different one.
  EXPECT_EQ(kLookedUpEarly, ErrMemdTmpFail);
  // The loop compares messages with memd::String only, so a change there would pass unnoticed.
  // These literals pin the fallback text, which carries the code in decimal: 0x30 gives 48 and
  // 0xa4 gives 164.
  EXPECT_EQ(ErrMemdRateLimitedNetworkIngress.Message(), "unknown kv status code (48)");
  EXPECT_EQ(ErrMemdSyncWriteReCommitInProgress.Message(), "unknown kv status code (164)");

  std::vector<memd::StatusCode> order;
  // Both ends are included, so add(0x0d, 0x0e) appends two codes and add(0x88, 0x88) appends one.
  auto add = [&](unsigned first, unsigned last) {
    for (unsigned s = first; s <= last; ++s) order.push_back(static_cast<memd::StatusCode>(s));
  };
  // The sequence is not numeric: 0x30 to 0x34 and 0xa5 to 0xa8 come after 0xd6. Vector equality is
  // sensitive to order, so sorting these calls or merging 0xa0 to 0xa4 with 0xa5 to 0xa8 would
  // break the comparison.
  add(0x01, 0x09), add(0x0d, 0x0e), add(0x1f, 0x25), add(0x81, 0x86), add(0x88, 0x88), add(0x8c, 0x8d);
  add(0xa0, 0xa4), add(0xc0, 0xd3), add(0xd6, 0xd6), add(0x30, 0x34), add(0xa5, 0xa8);
  EXPECT_EQ(registeredKvStatuses(), order);
  // The ranges add up to 62 codes, matching the 62 rows. Registering another status therefore
  // means extending both the ranges and the table.
  EXPECT_EQ(order.size(), rows.size());
}

TEST(StatusErrors, AnUnregisteredStatusGetsADistinctErrorPerResponse) {
  // 0x0a falls in the gap between the registered ranges ending at 0x09 and starting at 0x0d.
  const auto status = static_cast<memd::StatusCode>(0x0a);
  EXPECT_TRUE(registeredKvStatusError(status).IsNil());
  base::Error a = getKvStatusCodeError(status);
  base::Error b = getKvStatusCodeError(status);
  // Equality follows the identity of the error, not its content: both carry the same code and the
  // same text, yet they differ. Code that needs to recognise an unknown status has to go through
  // base::As and read the code.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Message(), memd::String(status));
  // ASSERT rather than EXPECT, because the next line dereferences the result and a null pointer
  // must end the test first.
  ASSERT_NE(base::As<unknownKvStatusCodeError>(a), nullptr);
  EXPECT_EQ(base::As<unknownKvStatusCodeError>(a)->code, status);
  // A registered error is not of the unknown-code type, so this cast tells the two cases apart.
  EXPECT_EQ(base::As<unknownKvStatusCodeError>(ErrMemdKeyNotFound), nullptr);
}

TEST(StreamEndErrors, CarryTheReasonTexts) {
  const std::vector<std::pair<base::Error, memd::StreamEndStatus>> rows = {
      {ErrDCPStreamClosed, memd::StreamEndClosed},
      {ErrDCPStreamStateChanged, memd::StreamEndStateChanged},
      {ErrDCPStreamDisconnected, memd::StreamEndDisconnected},
      {ErrDCPStreamTooSlow, memd::StreamEndTooSlow},
      {ErrDCPBackfillFailed, memd::StreamEndBackfillFailed},
      {ErrDCPStreamFilterEmpty, memd::StreamEndFilterEmpty}};
  for (const auto& [err, reason] : rows) {
    EXPECT_EQ(registeredStreamEndError(reason), err);
    EXPECT_EQ(err.Message(), memd::KVText(reason));
  }
  // A normal end of stream has no registered error, so the lookup yields nil.
  EXPECT_TRUE(registeredStreamEndError(memd::StreamEndOK).IsNil());
}

TEST(Twins, AreNeverTheirPublicValueButUnwrapToIt) {
  const std::vector<std::pair<base::Error, base::Error>> twins = {
      {errNoSupportedMechanisms, ErrNoSupportedMechanisms},
      {errInvalidCredentials, ErrInvalidCredentials},
      {errCliInternalError, ErrCliInternalError},
      {errTimeout, ErrTimeout},
      {errCircuitBreakerOpen, ErrCircuitBreakerOpen},
      {errAuthenticationFailure, ErrAuthenticationFailure},
      {errRangeScanVbUUIDNotEqual, ErrRangeScanVbUUIDNotEqual},
      {errDesignDocumentNotFound, ErrDesignDocumentNotFound},
      {errDeadlineWouldBeExceeded, ErrDeadlineWouldBeExceeded},
      {errAmbiguousTimeout, ErrAmbiguousTimeout},
      {errUnambiguousTimeout, ErrUnambiguousTimeout}};
  for (const auto& [twin, pub] : twins) {
    SCOPED_TRACE(pub.Message());
    EXPECT_NE(twin, pub);
    EXPECT_TRUE(base::Is(twin, pub));
    // Matching runs one way only: the twin unwraps to the public value, but the public value knows
    // nothing of its twin. Swapping the arguments therefore turns a match into a miss.
    EXPECT_FALSE(base::Is(pub, twin));
    EXPECT_EQ(twin.Message(), pub.Message());
    EXPECT_NE(base::As<ncError>(twin), nullptr);
  }
  // The twin of a timeout is still a timeout.
  EXPECT_TRUE(base::Is(errAmbiguousTimeout, ErrTimeout));
  // Matching has to pass several layers: the added context, the twin, ErrUnambiguousTimeout and
  // finally ErrTimeout.
  EXPECT_TRUE(base::Is(base::Wrap("while reading", errUnambiguousTimeout), ErrTimeout));
}

TEST(PublicValues, TheNonPlainOnesWrapWhatTheySay) {
  // This is the same value as base::ErrEOF, not a wrapper, so a plain == works in both directions.
  EXPECT_EQ(ErrSocketClosed, base::ErrEOF);
  EXPECT_EQ(ErrDeadlineWouldBeExceeded.Message(),
            "operation not sent to server, as Timeout would be exceeded: context deadline exceeded");
  EXPECT_TRUE(base::Is(ErrDeadlineWouldBeExceeded, base::DeadlineExceeded));
  EXPECT_NE(base::As<wrappedError>(ErrDeadlineWouldBeExceeded), nullptr);

  const std::vector<std::tuple<base::Error, base::Error, const char*>> dw = {
      {ErrAmbiguousTimeout, ErrTimeout, "ambiguous timeout"},
      {ErrUnambiguousTimeout, ErrTimeout, "unambiguous timeout"},
      {ErrCommitNotPermitted, ErrPreviousOperationFailed, "commit is not allowed in the current transaction state"},
      {ErrRollbackNotPermitted, ErrPreviousOperationFailed,
       "rollback is not allowed in the current transaction state"}};
  for (const auto& [err, inner, text] : dw) {
    // A dwError shows only its own text, "ambiguous timeout", without appending the inner message
    // as wrapError does. The inner error is reachable through base::Is or InnerError.
    EXPECT_EQ(err.Message(), text);
    EXPECT_TRUE(base::Is(err, inner));
    ASSERT_NE(base::As<dwError>(err), nullptr);
    EXPECT_EQ(base::As<dwError>(err)->InnerError, inner);
  }
  // Both wrap ErrTimeout, but sharing an inner error does not make siblings match each other.
  EXPECT_FALSE(base::Is(ErrAmbiguousTimeout, ErrUnambiguousTimeout));

  // U+2019, not an ASCII apostrophe.
  EXPECT_NE(ErrAuthenticationFailure.Message().find("bucket doesn\xe2\x80\x99t exist"), std::string::npos);
  EXPECT_EQ(ErrTimeout.Message(), "operation has timed out");
  EXPECT_EQ(ErrIllegalState.Message(), "illegal State");
}

TEST(Kinds, Texts) {
  base::Error inner = base::Error::New("boom");
  // The context goes in front, joined by a colon and a space, and one Unwrap gives back the very
  // error passed in.
  base::Error w = wrapError(inner, "while doing it");
  EXPECT_EQ(w.Message(), "while doing it: boom");
  EXPECT_EQ(w.Unwrap(), inner);
  base::Error sub = MakeError(SubDocumentError{errPathNotFound, 2});
  EXPECT_EQ(sub.Message(), "sub-document error at index 2: path not found");
  // The error was built from errPathNotFound, so the match has to go through that value to reach
  // the public ErrPathNotFound.
  EXPECT_TRUE(base::Is(sub, ErrPathNotFound));
  EXPECT_EQ(base::As<SubDocumentError>(sub)->Index, 2);
}

}  // namespace
}  // namespace quillon
