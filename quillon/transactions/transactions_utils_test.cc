/*
 * Exercises the transaction helpers: continuations, CAS and clock parsing, common flags,
 * durability conversions, the logging wrapper, redaction and resource units. Conversions run
 * through tables of cases whose rows hold both the input and the expected result or refusal.
 * Logged text is checked through a RecordingLogger, which must be alive while the tested code
 * runs. That logger changes the process-wide redaction level, so the redaction test resets it
 * before it checks behaviour without one.
 */
#include "quillon/transactions/transactions_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log_test_util.h"
#include "quillon/transactions/commonflags.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transaction_logger.h"
#include "quillon/transactions/transaction_resourceunits.h"
#include "quillon/transactions/transactions_config.h"

namespace quillon {
namespace {

TEST(ContinuationTest, ASecondCallIsLoggedAndIgnored) {
  testutil::RecordingLogger log;
  int calls = 0;
  // Adds the argument instead of counting calls, so a wrongly repeated run would give 1 + 2 = 3.
  Continuation<int> cb([&](int n) { calls += n; });
  cb(1);
  cb(2);
  EXPECT_EQ(calls, 1);
  Continuation<> never;
  never();
  // One line for the second call of cb, one for the call of the continuation that was never set.
  EXPECT_EQ(log.Count("transactions continuation called twice or never set; call ignored"), 2u);
}

TEST(HLCTest, CASTextReadsLeastSignificantByteFirst) {
  struct Case {
    std::string text;
    uint64_t wantMs;
    const char* wantErr;
  };
  // The text is "0x" and 16 hex digits, read as eight bytes from the lowest up, in nanoseconds. In
  // the third row the bytes 00 e8 76 48 17 00 00 00 become 0x174876e800, that is 100,000,000,000
  // ns or 100,000 ms. The first two rows put the same byte 10 at either end: last it is the
  // highest byte, first it is just 16 ns, which rounds down to 0 ms. A wrong length and a wrong
  // digit give different errors.
  const Case cases[] = {
      {"0x" + std::string(14, '0') + "10", 0x1000000000000000ull / 1000000, nullptr},
      {"0x10" + std::string(14, '0'), 0, nullptr},  // 16 ns
      {"0x00e8764817000000", 0x174876e800ull / 1000000, nullptr},
      {"0x00E8764817000000", 0x174876e800ull / 1000000, nullptr},
      {"0x" + std::string(15, '0'), 0, "invalid cas value provided"},
      {"", 0, "invalid cas value provided"},
      {"0x00g8764817000000", 0, "could not parse CAS: 0x00g8764817000000"},
      {"0x000000000000000-", 0, "could not parse CAS: 0x000000000000000-"},
  };
  testutil::RecordingLogger log;
  for (const Case& c : cases) {
    base::Result<uint64_t> got = parseCASToMilliseconds(c.text);
    if (c.wantErr) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.wantErr);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.wantMs) << c.text;
    }
  }
  // The text with 15 digits must be logged as well as refused.
  EXPECT_EQ(log.Count("Invalid mutation cas value seen in cleanup: 0x000000000000000"), 1u);

  EXPECT_EQ(parseHLCToSeconds(jsonHLC{"1700000000"}).value(), 1700000000);
  // The seconds are decimal digits in a string; exponent notation is refused, not read as
  // 17,000,000,000.
  EXPECT_FALSE(parseHLCToSeconds(jsonHLC{"17e9"}));
  jsonHLC hlc;
  ASSERT_TRUE(base::Unmarshal(R"({"now":"42"})", hlc));
  EXPECT_EQ(parseHLCToSeconds(hlc).value(), 42);
}

TEST(CommonFlagsTest, EncodesTheDataTypeOnly) {
  // The expected words carry the type in the top byte, 2 for JSON, 3 for binary and 4 for string,
  // and leave the other 24 bits zero.
  EXPECT_EQ(EncodeCommonFlags(JSONType, NoCompression), 0x02000000u);
  EXPECT_EQ(EncodeCommonFlags(BinaryType, NoCompression), 0x03000000u);
  EXPECT_EQ(EncodeCommonFlags(BinaryType, UnknownCompression), 0x03000000u);
  EXPECT_EQ(EncodeCommonFlags(StringType, NoCompression), 0x04000000u);
  EXPECT_EQ(EncodeCommonFlags(UnknownType, NoCompression), 0u);
  // A value outside the enumeration encodes as the unknown type does, to 0.
  EXPECT_EQ(EncodeCommonFlags(static_cast<DataType>(9), NoCompression), 0u);
}

TEST(DurabilityTest, ConversionsFollowTheTable) {
  struct Case {
    TransactionDurabilityLevel level;
    int memd;  // -1: refused
    const char* refusal;
    const char* written;
    const char* name;
  };
  // The last two rows are casts of numbers that name no level: they are refused with another
  // message than the unset level and have an empty name.
  const Case cases[] = {
      {TransactionDurabilityLevelUnknown, -1, "unexpected unset durability level", "m", "UNSET"},
      {TransactionDurabilityLevelNone, 0, nullptr, "n", "NONE"},
      {TransactionDurabilityLevelMajority, 1, nullptr, "m", "MAJORITY"},
      {TransactionDurabilityLevelMajorityAndPersistToActive, 2, nullptr, "pa", "MAJORITY_AND_PERSIST_TO_ACTIVE"},
      {TransactionDurabilityLevelPersistToMajority, 3, nullptr, "pm", "PERSIST_TO_MAJORITY"},
      {static_cast<TransactionDurabilityLevel>(5), -1, "unexpected durability level", "m", ""},
      {static_cast<TransactionDurabilityLevel>(-1), -1, "unexpected durability level", "m", ""},
  };
  for (const Case& c : cases) {
    base::Result<memd::DurabilityLevel> m = transactionsDurabilityLevelToMemd(c.level);
    if (c.memd < 0) {
      ASSERT_FALSE(m) << c.level;
      EXPECT_EQ(m.error().Message(), c.refusal);
    } else {
      ASSERT_TRUE(m) << c.level;
      EXPECT_EQ(static_cast<int>(*m), c.memd);
    }
    // Checked for refused levels too: writing the shorthand cannot fail, so they must still yield
    // "m".
    EXPECT_EQ(transactionsDurabilityLevelToShorthand(c.level), c.written) << c.level;
    EXPECT_EQ(transactionDurabilityLevelToString(c.level), c.name) << c.level;
    // Rows without a name have nothing to parse back. UNSET does round-trip by name, although its
    // shorthand reads back as Majority.
    if (*c.name) {
      EXPECT_EQ(transactionDurabilityLevelFromString(c.name).value(), c.level);
    }
  }
  // Read back: the written shorthand of unset ("m") reads as Majority, as does anything unknown.
  EXPECT_EQ(transactionsDurabilityLevelFromShorthand("n"), TransactionDurabilityLevelNone);
  EXPECT_EQ(transactionsDurabilityLevelFromShorthand("pa"), TransactionDurabilityLevelMajorityAndPersistToActive);
  EXPECT_EQ(transactionsDurabilityLevelFromShorthand("pm"), TransactionDurabilityLevelPersistToMajority);
  // "PM" shows that the match is case-sensitive: it reads as Majority, not as PersistToMajority.
  for (const char* other : {"m", "", "x", "PM"})
    EXPECT_EQ(transactionsDurabilityLevelFromShorthand(other), TransactionDurabilityLevelMajority) << other;
  // Full names are strict where shorthands are lenient: a wrong case is an error, not a default.
  EXPECT_EQ(transactionDurabilityLevelFromString("majority").error().Message(), "invalid durability level string");
}

TEST(DurabilityTest, MutationTimeouts) {
  using namespace std::chrono_literals;
  // The level asks for a durable write, so the zero durability timeout can come from nothing but
  // the zero timeout.
  auto none = transactionsMutationTimeouts(0s, TransactionDurabilityLevelPersistToMajority);
  EXPECT_EQ(none.deadline, std::chrono::steady_clock::time_point{});
  EXPECT_EQ(none.durabilityTimeout, base::Duration::zero());
  EXPECT_EQ(transactionsMutationTimeouts(-1s, TransactionDurabilityLevelMajority).deadline,
            std::chrono::steady_clock::time_point{});

  // Taken before the call, so the deadline can be no earlier than this plus 2500 ms, however long
  // the call takes. An exact comparison would depend on timing.
  const auto before = std::chrono::steady_clock::now();
  auto maj = transactionsMutationTimeouts(2500ms, TransactionDurabilityLevelMajority);
  EXPECT_GE(maj.deadline, before + 2500ms);
  EXPECT_EQ(maj.durabilityTimeout, base::Duration(2500ms));
  auto plain = transactionsMutationTimeouts(2500ms, TransactionDurabilityLevelNone);
  EXPECT_NE(plain.deadline, std::chrono::steady_clock::time_point{});
  EXPECT_EQ(plain.durabilityTimeout, base::Duration::zero());
}

// A transaction logger that keeps its lines, or fails every one.
class KeepingLogger final : public TransactionLogger {
 public:
  explicit KeepingLogger(bool fail = false) : fail_(fail) {}
  base::Error Log(LogLevel level, int offset, const std::string& txnID, const std::string& attemptID,
                  fmt::string_view format, fmt::format_args args) override {
    // Returns before the line is stored, so a failing logger keeps nothing.
    if (fail_) return base::Error::New("sink full");
    lines.push_back(fmt::format("{} {} {}/{} {}", static_cast<int>(level), offset, txnID, attemptID,
                                fmt::vformat(format, args)));
    // An empty base::Error means success.
    return {};
  }
  std::vector<std::string> lines;

 private:
  bool fail_;
};

TEST(TransactionLoggerTest, WrapperCutsIdsAndSurvivesAFailingLogger) {
  auto keep = std::make_shared<KeepingLogger>();
  // Both ids are cut to five characters: "0123456789-abcdef" becomes "01234" and "attempt-id"
  // becomes "attem". Shorter ids, the empty one included, stay whole.
  internalTransactionLogWrapper w(keep, "0123456789-abcdef");
  w.logInfof("attempt-id", "Get failed {}", base::Error::New("boom"));
  w.logDebugf("", "no attempt");
  w.logWarnf("abc", "short {}", 7);
  // Each kept line starts with the numeric level (1 warning, 2 info, 3 debug) and the offset the
  // wrapper passes, here 1.
  EXPECT_EQ(keep->lines, (std::vector<std::string>{"2 1 01234/attem Get failed boom", "3 1 01234/ no attempt",
                                                   "1 1 01234/abc short 7"}));

  internalTransactionLogWrapper failing(std::make_shared<KeepingLogger>(true), "txn");
  // Capture must start before the call, since the logger's failure is reported on stderr at once
  // and the caller gets no error.
  testing::internal::CaptureStderr();
  failing.logInfof("a", "lost line");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Transaction logger error occurred (sink full)\n");
}

TEST(TransactionLoggerTest, NoopLoggerForwardsOnlyBelowItsLevel) {
  testutil::RecordingLogger log;
  // Made with LogInfo, which is 2: the warning at 1 passes, while the info line, equal to the
  // limit, is dropped.
  NoopTransactionLogger noop(LogInfo);
  internalTransactionLogWrapper w(std::make_shared<NoopTransactionLogger>(LogInfo), "abcdefgh");
  w.logWarnf("attempt", "warned {}", 1);
  w.logInfof("attempt", "dropped");
  // The braces in the attempt id must come out as they are: were the id part of the format string,
  // they would be taken for a placeholder.
  w.logExf("att{}", LogError, "odd id");
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"abcde/attem warned 1", "abcde/att{} odd id"}));
  EXPECT_TRUE(noop.Logs().empty());
}

TEST(TransactionLoggerTest, LoggableKeysAndLocationsFollowTheRedactionLevel) {
  // The empty parts show the defaults: a missing scope or collection prints as "_default". An ATR
  // key without its document key prints the collection and no trailing dot.
  const loggableDocKey doc{"b", "", "c", "k"};
  const loggableATRKey atr{"b", "s", "", "_txn:atr-1"};
  const loggableATRKey atrNoKey{"b", "s", "c", ""};
  struct Case {
    LogRedactLevel level;
    const char* doc;
    const char* atr;
  };
  // Document keys count as user data and are tagged from partial redaction on; ATR keys count as
  // metadata and are tagged at full redaction.
  const Case cases[] = {
      {RedactNone, "b._default.c.k", "b.s._default._txn:atr-1"},
      {RedactPartial, "<ud>b._default.c.k</ud>", "b.s._default._txn:atr-1"},
      {RedactFull, "<ud>b._default.c.k</ud>", "<md>b.s._default._txn:atr-1</md>"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, because its constructor sets the level that String and the formatter
    // read.
    testutil::RecordingLogger log(c.level);
    EXPECT_EQ(doc.String(), c.doc) << c.level;
    EXPECT_EQ(atr.String(), c.atr) << c.level;
    EXPECT_EQ(fmt::format("{}", doc), c.doc);
  }
  SetLogger(nullptr, RedactNone);  // the recording loggers leave their level behind
  // Redacted tags at any level, here with redaction off.
  EXPECT_EQ(doc.Redacted(), "<ud>b._default.c.k</ud>");
  EXPECT_EQ(atrNoKey.Redacted(), "<md>b.s.c</md>");

  TransactionLostATRLocation lost{"b", "", ""};
  EXPECT_EQ(lost.String(), "b._default._default");
  // A location with no bucket, scope or collection prints as nothing, not as a row of defaults.
  EXPECT_EQ(TransactionLostATRLocation{}.String(), "");
  EXPECT_EQ(TransactionATRLocation{}.String(), "");
  {
    // Unlike the ATR key above, a lost location is tagged at partial redaction already.
    testutil::RecordingLogger log(RedactPartial);
    EXPECT_EQ(lost.String(), "<md>b._default._default</md>");
  }
  SetLogger(nullptr, RedactNone);
}

TEST(ResourceUnitsTest, ReportsUnitsOfResultsAndKeyValueErrors) {
  std::vector<ResourceUnitResult> got;
  TransactionResourceUnitCallback cb = [&](const ResourceUnitResult& r) { got.push_back(r); };
  // No units means no call: the final list holds no entry for this.
  ReportResourceUnits(cb, std::nullopt);
  ReportResourceUnits(cb, ResourceUnitResult{1, 2});
  KeyValueError kv;
  kv.InnerError = ErrDocumentNotFound;
  kv.Internal.ResourceUnits = ResourceUnitResult{3, 4};
  // The units must be found through the wrapping error, not just on the key-value error itself.
  ReportResourceUnitsError(cb, wrapError(MakeError(kv), "lookup failed"));
  KeyValueError noUnits;
  noUnits.InnerError = ErrDocumentNotFound;
  // Neither a key-value error without units nor an error of another kind may reach the callback.
  ReportResourceUnitsError(cb, MakeError(noUnits));
  ReportResourceUnitsError(cb, ErrTimeout);
  EXPECT_EQ(got, (std::vector<ResourceUnitResult>{{1, 2}, {3, 4}}));
  noopResourceUnitCallback(ResourceUnitResult{});
}

}  // namespace
}  // namespace quillon
