/*
 * Checks the forward-compatibility verdicts from stored JSON to result, the JSON form of a single
 * entry, and the default hooks. The verdict cases run through the same steps as a table: parse the
 * map, convert it, check the "G" stage and compare. The hook test relies on callbacks that run
 * before the call returns, so it needs no waiting.
 */
#include "quillon/transactions/transactions_forwardcompatibility.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "quillon/transactions/transactions_hooks.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(ForwardCompatibilityTest, ChecksTheStagesRequirementsInOrder) {
  struct Case {
    const char* fc;  // the stored map, as JSON
    bool compatible;
    bool retry;
    base::Duration wait;
    // Null means a verdict is expected; otherwise this is the exact error message, and the three
    // expectations before it are not compared.
    const char* err;
  };
  // For example, "2.1" has the same major but a minor above 0, and with no extension or behaviour
  // to help it fails without a retry. "3.0" with "TS" fails on the version and is then met by the
  // extension.
  const Case cases[] = {
      {R"({"G":[{"p":"2.0"}]})", true, false, {}, nullptr},
      {R"({"G":[{"p":"2.1"}]})", false, false, {}, nullptr},
      {R"({"G":[{"p":"1.9"}]})", true, false, {}, nullptr},
      {R"({"G":[{"p":"3.0","e":"TS"}]})", true, false, {}, nullptr},
      {R"({"G":[{"p":"3.0","e":"RPP1"}]})", true, false, {}, nullptr},
      {R"({"G":[{"e":"XX","b":"r","ra":250}]})", false, true, 250ms, nullptr},
      {R"({"G":[{"e":"XX"}]})", false, false, {}, nullptr},
      {R"({"G":[{"e":"XX","b":"R","ra":250}]})", false, false, {}, nullptr},
      {R"({"G":[{"p":"2"}]})", false, false, {}, "invalid protocol string: 2"},
      {R"({"G":[{"p":"2.0.1"}]})", false, false, {}, "invalid protocol string: 2.0.1"},
      {R"({"G":[{"p":"x.0"}]})", false, false, {},
       "invalid protocol string: x.0: strconv.Atoi: parsing \"x\": invalid syntax"},
      {R"({"G":[{"p":"2.y"}]})", false, false, {},
       "invalid protocol string: 2.y: strconv.Atoi: parsing \"y\": invalid syntax"},
      {R"({"G":[{"p":"1.y"}]})", true, false, {}, nullptr},  // the minor is read only for major 2
      {R"({"G":[{"p":"2.0"},{"e":"XX","b":"r","ra":5}]})", false, true, 5ms, nullptr},
      {R"({"G":[{"e":"XX"},{"p":"x"}]})", false, false, {}, nullptr},  // the first unmet decides
      {R"({"WW_I":[{"e":"XX"}],"G":[]})", true, false, {}, nullptr},
      {R"({})", true, false, {}, nullptr},
      {R"({"G":[{}]})", false, false, {}, nullptr},  // neither a version nor an extension meets it
  };
  for (const Case& c : cases) {
    std::optional<jsonForwardCompatibilityMap> stored;
    ASSERT_TRUE(base::Unmarshal(c.fc, stored)) << c.fc;
    std::optional<TransactionForwardCompatibilityMap> fc = jsonForwardCompatToForwardCompat(stored);
    // Dereferencing is valid because each case's text is a JSON object, so the parsed map is
    // present even when it is empty.
    base::Result<forwardCompatCheckResult> got = checkForwardCompatability(forwardCompatStage::Gets, &*fc);
    if (c.err) {
      ASSERT_FALSE(got) << c.fc;
      EXPECT_EQ(got.error().Message(), c.err);
      // A failed result holds no verdict to compare.
      continue;
    }
    ASSERT_TRUE(got) << c.fc << ": " << got.error().Message();
    EXPECT_EQ(got->compatible, c.compatible) << c.fc;
    EXPECT_EQ(got->shouldRetry, c.retry) << c.fc;
    EXPECT_EQ(got->retryWait, c.wait) << c.fc;
  }
  // A null map, an absent stored map and an empty version cannot be expressed as rows of the
  // table, so they are checked directly.
  EXPECT_TRUE(checkForwardCompatability("G", nullptr).value().compatible);
  EXPECT_FALSE(jsonForwardCompatToForwardCompat(std::nullopt));
  EXPECT_FALSE(checkForwardCompatProtocol("").value());
}

TEST(ForwardCompatibilityTest, EntriesWriteOnlyTheirSetKeys) {
  // Empty strings and a zero interval are left out, so a default entry writes no keys at all.
  EXPECT_EQ(base::Marshal(TransactionForwardCompatibilityEntry{}).value(), "{}");
  EXPECT_EQ(base::Marshal(TransactionForwardCompatibilityEntry{"2.0", "TS", "r", 100}).value(),
            R"({"p":"2.0","e":"TS","b":"r","ra":100})");
  EXPECT_EQ(supportedforwardCompatExtensions.front(), "TI");
  EXPECT_EQ(supportedforwardCompatExtensions.back(), "RPP1");
}

TEST(TransactionHooksTest, DefaultsAnswerAtOnceOnTheCallingThread) {
  TransactionHooks& hooks = *defaultTransactionHooks();
  int passed = 0;
  // Captures the counter by reference, which works because the callbacks run during the calls
  // below, while it is still in scope.
  auto pass = [&](base::Error err) {
    EXPECT_FALSE(err);
    ++passed;
  };
  hooks.BeforeStagedInsert("k", pass);
  hooks.AfterATRCommit(pass);
  hooks.BeforeCheckATREntryForBlockingDoc("_txn:atr-1", pass);
  bool expiredAnswered = false;
  hooks.HasExpiredClientSideHook("commit", "", [&](bool expired, base::Error err) {
    EXPECT_FALSE(expired);
    EXPECT_FALSE(err);
    expiredAnswered = true;
  });
  bool idAnswered = false;
  hooks.RandomATRIDForVbucket([&](std::string id, base::Error err) {
    // The default answers with an empty id and no error, so it picks no ATR itself.
    EXPECT_EQ(id, "");
    EXPECT_FALSE(err);
    idAnswered = true;
  });
  defaultTransactionCleanUpHooks()->BeforeRemoveLinks("k", pass);
  defaultTransactionClientRecordHooks()->BeforeUpdateRecord(pass);
  // Three calls on the transaction hooks, one on the cleanup hooks and one on the client record
  // hooks; a callback that was dropped or run twice would change the count.
  EXPECT_EQ(passed, 5);
  EXPECT_TRUE(expiredAnswered);
  EXPECT_TRUE(idAnswered);
  EXPECT_EQ(defaultTransactionHooks(), defaultTransactionHooks()) << "one shared instance";
}

}  // namespace
}  // namespace quillon
