/*
 * Covers how an attempt settles on an ATR, from the fixed id list up to the fields that
 * selectAtrLocked fills in. The first test needs no attempt: it checks that hashing a listed id
 * leads back to its own position. The second feeds a table of cases through a fresh attempt each
 * time, with hooks that return a scripted id or error. It then reads the outcome from the
 * continuation's error and the attempt's atr fields, whose agent and key stay unset on failure.
 */
#include <gtest/gtest.h>

#include "quillon/core/errors.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using testutil::attemptSettings;
using testutil::bucketAgent;

// The literal ids pin the exact text, because the loop alone would accept a longer suffix that
// also hashes to the right index.
TEST(AtrIDTest, EveryIDHashesToItsOwnIndexWithTheSmallestSuffix) {
  const auto& ids = transactionAtrIDList();
  EXPECT_EQ(ids[0], "_txn:atr-0-#14");
  EXPECT_EQ(ids[1], "_txn:atr-1-#10b6");
  EXPECT_EQ(ids[9], "_txn:atr-9-#0");
  EXPECT_EQ(ids[183], "_txn:atr-183-#b2f");
  EXPECT_EQ(ids[688], "_txn:atr-688-#a9");
  EXPECT_EQ(ids[1023], "_txn:atr-1023-#10c2");
  uint32_t largest = 0;
  for (uint32_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(transactionAtrIndex(ids[i]), i) << ids[i];
    const std::string prefix = fmt::format("_txn:atr-{}-#", i);
    ASSERT_TRUE(ids[i].starts_with(prefix)) << ids[i];
    largest = std::max(largest, static_cast<uint32_t>(std::stoul(ids[i].substr(prefix.size()), nullptr, 16)));
  }
  EXPECT_EQ(largest, 0x79a8u);
  // The IEEE CRC-32 itself: its check value over "123456789" is 0xcbf43926.
  EXPECT_EQ(transactionAtrIndex("123456789"), (0xcbf43926u >> 16) & 0x3FF);
}

// Hands back a scripted ATR id or error.
class ScriptedATRIDHooks final : public TransactionDefaultHooks {
 public:
  // Answers before returning, so the test can read the result right after selectAtrLocked.
  void RandomATRIDForVbucket(Continuation<std::string, base::Error> cb) override { cb(id, err); }
  std::string id;
  base::Error err;
};

TEST(SelectAtrTest, ChoosesFromTheFirstKeyTheHookOrTheConfiguredLocation) {
  struct Case {
    const char* name;
    bool location;
    bool explicitATRs;
    std::string hookID;
    base::Error hookErr;
    const char* wantFailure;  // null: chosen
    std::string wantBucket, wantScope, wantCollection, wantKey;
  };
  const std::string byKey = transactionAtrIDList()[transactionAtrIndex("doc-1")];
  const Case cases[] = {
      {"default collection of the first document's bucket",
       false,
       false,
       "",
       {},
       nullptr,
       "docs",
       "_default",
       "_default",
       byKey},
      {"the hook's id",
       false,
       false,
       "_txn:atr-custom",
       {},
       nullptr,
       "docs",
       "_default",
       "_default",
       "_txn:atr-custom"},
      {"configured location", true, true, "", {}, nullptr, "atrs", "as", "ac", byKey},
      {"explicit ATRs without a location", false, true, "", {}, "atrs must be explicitly defined", "", "", "", ""},
      {"hook error", true, false, "", ErrOther, "the hook's error", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = std::make_shared<ScriptedATRIDHooks>();
    hooks->id = c.hookID;
    hooks->err = c.hookErr;
    transactionAttemptSettings s = attemptSettings();
    s.hooks = hooks;
    s.enableExplicitATRs = c.explicitATRs;
    if (c.location) s.atrLocation = {bucketAgent("atrs"), "atr-user", "as", "ac"};
    auto a = transactionAttempt::New(s, "attempt");
    // A non-empty start value, so a continuation that is never called fails the checks below
    // instead of passing as success.
    base::Error got = base::Error::New("not called");
    // The document's own scope and collection, "ds" and "dc", differ from every expected value, so
    // a selection that copied them would fail.
    a->selectAtrLocked(bucketAgent("docs"), "doc-user", "ds", "dc", "doc-1", [&](base::Error e) { got = e; });
    if (c.wantFailure != nullptr) {
      const TransactionOperationFailedError* rec = asTransactionOperationFailedError(got);
      ASSERT_NE(rec, nullptr) << got.Message();
      EXPECT_FALSE(rec->Retry());
      EXPECT_FALSE(rec->Rollback());
      // The hook's error is matched with base::Is through the wrapping; its wantFailure text only
      // marks the case as a failure.
      if (c.hookErr) {
        EXPECT_TRUE(base::Is(rec->InternalUnwrap(), c.hookErr));
      } else {
        EXPECT_EQ(rec->InternalUnwrap().Message(), c.wantFailure);
      }
      EXPECT_FALSE(a->CanCommit());
      EXPECT_EQ(a->atrAgent, nullptr);
      EXPECT_EQ(a->atrKey, "");
      continue;
    }
    EXPECT_FALSE(got) << got.Message();
    ASSERT_NE(a->atrAgent, nullptr);
    EXPECT_EQ(a->atrAgent->BucketName(), c.wantBucket);
    // The user goes with the location: a configured one brings its own, and the document's user is
    // not used.
    EXPECT_EQ(a->atrOboUser, c.location ? "atr-user" : "doc-user");
    EXPECT_EQ(a->atrScopeName, c.wantScope);
    EXPECT_EQ(a->atrCollectionName, c.wantCollection);
    EXPECT_EQ(a->atrKey, c.wantKey);
  }
}

}  // namespace
}  // namespace quillon
