/*
 * Drives transactions and their attempts through creation, choice of the ATR location, serializing
 * to JSON and resuming from it. The serializing tests build attempts directly and compare the full
 * text, while the resuming tests start from one valid record, spoil it and compare the error
 * message. One test joins both halves: it resumes from JSON, serializes again and expects the same
 * text apart from the time left. Callbacks write into locals of the test, so results are read
 * straight after the call, or after the open operation ends in the test that holds one.
 */
#include "quillon/transactions/transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "quillon/core/errors.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testutil::attemptSettings;
using testutil::bucketAgent;
using testutil::managerSettings;

// Fixed, so that the expected JSON can spell it out; NewAttempt makes up a different id each time.
constexpr const char* kAttemptID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The attempt's serialized form, or its error; the callback must have run before Serialize returned
// (nothing is in flight here).
base::Result<std::string> serialize(const std::shared_ptr<transactionAttempt>& a) {
  // Empty until the callback runs, which tells "never called" apart from "called with an error".
  std::optional<base::Result<std::string>> got;
  a->Serialize([&](base::Result<std::string> r) { got = std::move(r); });
  EXPECT_TRUE(got.has_value());
  // A missing callback turns into an error here, so the calling test fails with a message instead
  // of reading an empty optional.
  return got ? *got : std::unexpected(base::Error::New("no callback"));
}

transactionStagedMutation staged(TransactionStagedMutationType type, const char* bucket, const char* key,
                                 uint64_t cas) {
  return testutil::stagedMutation(type, bucket, key, cas);
}

// Before NewAttempt there is nothing to ask, so queries must give neutral answers (false, zero,
// empty) instead of failing. The second half starts an attempt and checks that the same queries
// now give real values.
TEST(TransactionTest, WithoutAnAttemptEveryOperationSaysSo) {
  transactionAttemptSettings s = attemptSettings();
  // Given in the settings so that GetATRLocation has something to return even while there is no
  // attempt.
  s.atrLocation = {bucketAgent("custom"), "", "s", "c"};
  std::shared_ptr<Transaction> txn = Transaction::New(managerSettings(), s);
  bool called = false;
  // The error is the return value and the callback stays unused, so a caller that gets an error
  // here must not wait for the callback.
  EXPECT_EQ(txn->SerializeAttempt([&](base::Result<std::string>) { called = true; }), ErrNoAttempt);
  EXPECT_FALSE(called);
  EXPECT_FALSE(txn->ShouldRetry());
  EXPECT_FALSE(txn->CanCommit());
  EXPECT_FALSE(txn->ShouldRollback());
  EXPECT_FALSE(txn->HasExpired());
  EXPECT_EQ(txn->FinalErrorToRaise(), TransactionErrorReasonSuccess);
  EXPECT_EQ(txn->TimeRemaining(), base::Duration::zero());
  EXPECT_EQ(txn->Attempt().ID, "");
  EXPECT_TRUE(txn->GetMutations().empty());
  EXPECT_EQ(txn->GetATRLocation().Agent, bucketAgent("custom"));
  EXPECT_EQ(txn->SetATRLocation({bucketAgent("b"), "", "", ""}).Message(),
            "cannot set ATR location without an active attempt");
  EXPECT_EQ(txn->Config().ExpirationTime, base::Duration::zero());
  // Must be harmless without an attempt. The checks after NewAttempt show that nothing of it is
  // carried over: the state is "nothing written" and a retry is allowed.
  txn->UpdateState({true, true, true, TransactionAttemptStateCommitted, TransactionErrorReasonTransactionFailed});

  // An error object tests true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(txn->NewAttempt());
  EXPECT_EQ(txn->Attempt().ID.size(), 36u);
  EXPECT_EQ(txn->Attempt().State, TransactionAttemptStateNothingWritten);
  EXPECT_TRUE(txn->ShouldRetry());
  EXPECT_EQ(txn->Config().ExpirationTime, base::Duration(10s));
  EXPECT_EQ(txn->Config().CustomATRLocation.Agent, bucketAgent("custom"));
  EXPECT_EQ(txn->Config().DurabilityLevel, TransactionDurabilityLevelMajority);
  const std::string first = txn->Attempt().ID;
  // A second call replaces the current attempt by one with an id of its own.
  ASSERT_FALSE(txn->NewAttempt());
  EXPECT_NE(txn->Attempt().ID, first);
}

// There are two separate refusals: a location was already given, or the attempt already has its
// ATR. Each has its own text, and the restored attempt below reaches the second without writing
// anything.
TEST(TransactionTest, SetATRLocationOnceAndOnlyBeforeTheFirstWrite) {
  std::shared_ptr<Transaction> txn = Transaction::New(managerSettings(), attemptSettings());
  ASSERT_FALSE(txn->NewAttempt());
  EXPECT_FALSE(txn->SetATRLocation({bucketAgent("custom"), "u", "s", "c"}));
  EXPECT_EQ(txn->GetATRLocation().ScopeName, "s");
  // Only the scope differs from the first call, yet it is refused: what counts is that a location
  // with an agent is already there, not whether the new one differs.
  EXPECT_EQ(txn->SetATRLocation({bucketAgent("custom"), "", "s2", "c"}).Message(), "atr location can only be set once");

  // Restoring with an ATR agent is enough to make the attempt count as having written.
  auto chosen = transactionAttempt::Restore(attemptSettings(), kAttemptID, TransactionAttemptStatePending,
                                            {bucketAgent("atrs"), "u"}, "as", "ac", "_txn:atr-7", {});
  EXPECT_EQ(chosen->SetATRLocation({bucketAgent("custom"), "", "s", "c"}).Message(),
            "atr location cannot be set after mutations have occurred");
  TransactionATRLocation loc = chosen->GetATRLocation();
  EXPECT_EQ(loc.Agent, bucketAgent("atrs"));
  // The ATR was restored with user "u", but the location reported for a chosen ATR leaves the user
  // blank.
  EXPECT_EQ(loc.OboUser, "");
  EXPECT_EQ(loc.CollectionName, "ac");
  // The missing agent is checked before the state of the attempt, so even this attempt, which
  // refuses every location, reports the invalid argument.
  EXPECT_TRUE(base::Is(chosen->SetATRLocation({}), ErrInvalidArgument));
}

// Comparing whole strings pins the order of the keys, the escaping and the rounding at once. A
// change to any of them changes what is handed to whoever resumes the attempt.
TEST(SerializeTest, WritesEveryKeyInOrder) {
  struct Case {
    const char* name;
    // Makes the attempt when its case is reached, so each case can adjust the settings first.
    std::function<std::shared_ptr<transactionAttempt>()> make;
    const char* want;
  };
  const Case cases[] = {
      {"nothing staged",
       [] { return transactionAttempt::New(attemptSettings(1999ms + 900us), kAttemptID); },
       R"({"id":{"txn":"11111111-2222-3333-4444-555555555555","atmpt":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},)"
       R"("atr":{"bkt":"","scp":"","coll":"","id":""},)"
       R"("config":{"kvTimeoutMs":2500,"durabilityLevel":"MAJORITY","numAtrs":1024},)"
       R"("state":{"timeLeftMs":1999},"mutations":[]})"},
      {"custom location, no ATR yet",
       [] {
         // A location is configured but no ATR is chosen: bucket and scope are written, the id
         // stays empty, and the user "u" does not appear in the output.
         transactionAttemptSettings s = attemptSettings();
         s.atrLocation = {bucketAgent("custom"), "u", "s", ""};
         s.durabilityLevel = TransactionDurabilityLevelNone;
         return transactionAttempt::New(s, kAttemptID);
       },
       R"({"id":{"txn":"11111111-2222-3333-4444-555555555555","atmpt":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},)"
       R"("atr":{"bkt":"custom","scp":"s","coll":"","id":""},)"
       R"("config":{"kvTimeoutMs":2500,"durabilityLevel":"NONE","numAtrs":1024},)"
       R"("state":{"timeLeftMs":10000},"mutations":[]})"},
      {"ATR and mutations",
       [] {
         transactionAttemptSettings s = attemptSettings(-1s);  // expired: no time left
         // Must lose to the restored ATR: the output names bucket "atrs" and not "custom".
         s.atrLocation = {bucketAgent("custom"), "", "s", "c"};
         // This is 1,999,999 microseconds, or 1999.999 ms; the output has 1999 because the
         // fraction is cut off, not rounded.
         s.keyValueTimeout = 1999us * 1000 + 999us;
         s.durabilityLevel = TransactionDurabilityLevelPersistToMajority;
         s.transactionID = "t\"1";
         // The three mutations cover each type name and both ends of the CAS range. A CAS is
         // written as a string, so the largest 64-bit value keeps all its digits even with readers
         // that hold JSON numbers as doubles.
         return transactionAttempt::Restore(
             s, "a<1>", TransactionAttemptStatePending, {bucketAgent("atrs"), "u"}, "as", "ac", "_txn:atr-7",
             {staged(TransactionStagedMutationInsert, "b1", "k1", 1),
              staged(TransactionStagedMutationReplace, "b2", "k2", std::numeric_limits<uint64_t>::max()),
              staged(TransactionStagedMutationRemove, "b1", "k3", 0)});
       },
       R"({"id":{"txn":"t\"1","atmpt":"a\u003c1\u003e"},)"
       R"("atr":{"bkt":"atrs","scp":"as","coll":"ac","id":"_txn:atr-7"},)"
       R"("config":{"kvTimeoutMs":1999,"durabilityLevel":"PERSIST_TO_MAJORITY","numAtrs":1024},)"
       R"("state":{"timeLeftMs":0},"mutations":[)"
       R"({"bkt":"b1","scp":"s","coll":"c","id":"k1","cas":"1","type":"INSERT"},)"
       R"({"bkt":"b2","scp":"s","coll":"c","id":"k2","cas":"18446744073709551615","type":"REPLACE"},)"
       R"({"bkt":"b1","scp":"s","coll":"c","id":"k3","cas":"0","type":"REMOVE"}]})"},
      {"durability out of range",
       [] {
         transactionAttemptSettings s = attemptSettings();
         // A value outside the enum is written as an empty level rather than failing. Resuming
         // from such data is refused with "no durability level".
         s.durabilityLevel = static_cast<TransactionDurabilityLevel>(7);
         s.keyValueTimeout = {};
         return transactionAttempt::New(s, "a");
       },
       R"({"id":{"txn":"11111111-2222-3333-4444-555555555555","atmpt":"a"},)"
       R"("atr":{"bkt":"","scp":"","coll":"","id":""},)"
       R"("config":{"kvTimeoutMs":0,"durabilityLevel":"","numAtrs":1024},)"
       R"("state":{"timeLeftMs":10000},"mutations":[]})"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = serialize(c.make());
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Serializing has to wait for running operations, because each may still change the attempt, and
// must then refuse if the attempt can no longer commit.
TEST(SerializeTest, WaitsForOperationsAndRefusesWhatMayNoLongerCommit) {
  auto a = transactionAttempt::New(attemptSettings(), kAttemptID);
  // Kept outside the callback so the test decides when the operation ends.
  transactionAttempt::EndOpFn endOp;
  a->beginOpAndLock([&](transactionAttempt::UnlockFn unlock, transactionAttempt::EndOpFn end) {
    // Gives back the lock but leaves the operation open, so what Serialize waits for below is the
    // operation and not the lock.
    unlock();
    endOp = std::move(end);
  });
  std::optional<base::Result<std::string>> got;
  a->Serialize([&](base::Result<std::string> r) { got = std::move(r); });
  EXPECT_FALSE(got) << "an operation is in flight";
  // Ending the last operation runs the waiting callback before this call returns; the next line
  // relies on that.
  endOp();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());

  (void)a->operationFailed({classifyError(ErrOther), false, false, false, TransactionErrorReasonTransactionFailed});
  // The failure just recorded rules out a commit. The refusal arrives through the callback, like a
  // result would.
  base::Result<std::string> refused = serialize(a);
  ASSERT_FALSE(refused);
  // The refusal is wrapped as a failed operation, and the actual cause is found one level further
  // in.
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(refused.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(base::Is(rec->InternalUnwrap(), ErrCommitNotPermitted));

  auto committing = transactionAttempt::New(attemptSettings(), kAttemptID);
  // Set directly, with no failed operation recorded: the state alone must be enough for a refusal.
  committing->state = TransactionAttemptStateCommitting;
  refused = serialize(committing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(asTransactionOperationFailedError(refused.error())->InternalUnwrap().Message(),
            "transaction is ambiguously committed: illegal State");
}

// Valid data, for the resume cases to spoil one thing of.
jsonSerializedAttempt validData() {
  jsonSerializedAttempt d;
  d.ID = {"txn-id-1", "attempt-1"};
  d.ATR = {"atrs", "as", "ac", "_txn:atr-7"};
  d.Config = {2500, "MAJORITY", 1024};
  d.State = {5000};
  // The CAS is decimal text, as in the serialized form. The second mutation has an empty scope and
  // collection, which resuming accepts.
  d.Mutations = {{"b1", "s", "c", "k1", "12", "INSERT"}, {"b2", "", "", "k2", "13", "REMOVE"}};
  return d;
}

// Each case damages a fresh copy of the valid data and expects the message of the first check that
// fails. Cases with two faults pin the order of the checks, so reordering them changes what
// callers see.
TEST(ResumeTest, ChecksTheDataInOrderWithItsTexts) {
  struct Case {
    const char* name;
    std::function<void(jsonSerializedAttempt&)> spoil;
    const char* want;  // nullptr: resumes
  };
  // Limits are tested from both sides: 1 and 1024 ATRs resume, 0 and 1025 do not.
  const Case cases[] = {
      {"valid", [](auto&) {}, nullptr},
      {"no transaction id", [](auto& d) { d.ID.Transaction = ""; }, "invalid txn data - no transaction id"},
      {"no transaction id before no durability",
       [](auto& d) {
         // Both fields are empty and the id's message wins, so the id is checked before the
         // durability level.
         d.ID.Transaction = "";
         d.Config.DurabilityLevel = "";
       },
       "invalid txn data - no transaction id"},
      {"no durability", [](auto& d) { d.Config.DurabilityLevel = ""; }, "invalid txn data - no durability level"},
      {"no time left", [](auto& d) { d.State.TimeLeftMs = 0; }, "invalid txn data - time left must be greater than 0"},
      {"negative time left", [](auto& d) { d.State.TimeLeftMs = -5; },
       "invalid txn data - time left must be greater than 0"},
      {"no timeout", [](auto& d) { d.Config.KeyValueTimeoutMs = 0; },
       "invalid txn data - operation timeout must be greater than 0"},
      {"no atrs", [](auto& d) { d.Config.NumATRs = 0; },
       "invalid txn data - num atrs must be greater than 0 and less than 1024"},
      {"1025 atrs", [](auto& d) { d.Config.NumATRs = 1025; },
       "invalid txn data - num atrs must be greater than 0 and less than 1024"},
      {"1024 atrs", [](auto& d) { d.Config.NumATRs = 1024; }, nullptr},
      {"1 atr", [](auto& d) { d.Config.NumATRs = 1; }, nullptr},
      {"custom location's bucket unknown",
       [](auto& d) {
         // Without an id the bucket only names a custom location, but it still has to be one the
         // provider can find.
         d.ATR.ID = "";
         d.ATR.Bucket = "missing";
       },
       "bucket missing not found"},
      {"lower-case durability", [](auto& d) { d.Config.DurabilityLevel = "majority"; },
       "invalid durability level string"},
      {"durability before attempt id",
       [](auto& d) {
         // The level is present but unknown, and is reported ahead of the missing attempt id.
         // Levels are thus parsed before the attempt's own fields are checked.
         d.Config.DurabilityLevel = "x";
         d.ID.Attempt = "";
       },
       "invalid durability level string"},
      {"no attempt id", [](auto& d) { d.ID.Attempt = ""; }, "invalid txn data - no attempt id"},
      {"ATR without bucket", [](auto& d) { d.ATR.Bucket = ""; }, "invalid atr data - no bucket"},
      {"ATR bucket unknown", [](auto& d) { d.ATR.Bucket = "missing"; }, "bucket missing not found"},
      {"mutation without bucket", [](auto& d) { d.Mutations[1].Bucket = ""; }, "invalid staged mutation - no bucket"},
      {"mutation without key", [](auto& d) { d.Mutations[0].ID = ""; }, "invalid staged mutation - no key"},
      {"mutation without cas", [](auto& d) { d.Mutations[0].Cas = ""; }, "invalid staged mutation - no cas"},
      {"mutation without type", [](auto& d) { d.Mutations[0].Type = ""; }, "invalid staged mutation - no type"},
      {"mutation bucket unknown", [](auto& d) { d.Mutations[0].Bucket = "missing"; }, "bucket missing not found"},
      {"mutation cas not a number", [](auto& d) { d.Mutations[0].Cas = "0x12"; },
       "strconv.ParseUint: parsing \"0x12\": invalid syntax"},
      {"mutation cas too large", [](auto& d) { d.Mutations[0].Cas = "18446744073709551616"; },
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"lower-case mutation type", [](auto& d) { d.Mutations[1].Type = "insert"; }, "invalid mutation type string"},
      {"first bad mutation decides",
       [](auto& d) {
         // The first mutation's bad type is reported although the second has no key: each mutation
         // is checked completely before the next one.
         d.Mutations[0].Type = "insert";
         d.Mutations[1].ID = "";
       },
       "invalid mutation type string"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so that no damage carries over to the next.
    jsonSerializedAttempt d = validData();
    c.spoil(d);
    // Goes through the JSON text, as real input would, and passes null options, which resuming
    // accepts.
    base::Result<std::shared_ptr<Transaction>> got =
        resumeTransactionAttempt(base::Marshal(d).value(), nullptr, managerSettings());
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    }
  }

  // What the data's reader says, unchanged.
  EXPECT_EQ(resumeTransactionAttempt("{", nullptr, managerSettings()).error().Message(),
            "unexpected end of JSON input");
  EXPECT_EQ(resumeTransactionAttempt(R"({"state":{"timeLeftMs":"5"}})", nullptr, managerSettings()).error().Message(),
            "json: cannot unmarshal string into Go struct field jsonState.state.timeLeftMs of type int64");
}

// Covers the full round trip, and which of two bucket providers is used for what.
TEST(ResumeTest, RestoresTheAttemptAndSerializesAgainAsItCame) {
  auto keep = std::make_shared<testutil::KeptLines>();
  ResumeTransactionOptions opts;
  opts.TransactionLogger = keep;
  // Its user differs from the manager's, which lets the checks below tell which provider supplied
  // an agent.
  opts.BucketAgentProvider = testutil::bucketAgentProvider("options-user");
  const std::string data = base::Marshal(validData()).value();
  base::Result<std::shared_ptr<Transaction>> got = resumeTransactionAttempt(data, &opts, managerSettings());
  ASSERT_TRUE(got) << got.error().Message();
  Transaction& txn = **got;
  EXPECT_EQ(txn.ID(), "txn-id-1");
  EXPECT_EQ(txn.Logger(), keep);
  TransactionAttempt snap = txn.Attempt();
  EXPECT_EQ(snap.ID, "attempt-1");
  // The JSON holds no attempt state; "pending" follows from the data naming an ATR id.
  EXPECT_EQ(snap.State, TransactionAttemptStatePending);
  EXPECT_EQ(snap.AtrBucketName, "atrs");
  EXPECT_EQ(snap.AtrID, "_txn:atr-7");
  std::vector<TransactionStagedMutation> muts = txn.GetMutations();
  ASSERT_EQ(muts.size(), 2u);
  EXPECT_EQ(muts[1].BucketName, "b2");
  EXPECT_EQ(muts[1].OpType, TransactionStagedMutationRemove);
  EXPECT_EQ(muts[1].Cas, 13u);
  // Buckets of the data resolve through the manager's provider, later operations through the
  // options' one.
  EXPECT_EQ(txn.CurrentAttempt()->stagedMutations[0].OboUser, "manager-user");
  EXPECT_EQ(txn.CurrentAttempt()->atrOboUser, "manager-user");
  EXPECT_EQ(txn.settings().bucketAgentProvider("x")->OboUser, "options-user");
  // Only an upper bound, because time passes between resuming and asking.
  EXPECT_LE(txn.TimeRemaining(), base::Duration(5s));
  EXPECT_EQ(txn.Config().KeyValueTimeout, base::Duration(2500ms));

  std::optional<base::Result<std::string>> again;
  ASSERT_FALSE(txn.SerializeAttempt([&](base::Result<std::string> r) { again = std::move(r); }));
  ASSERT_TRUE(again && again->has_value());
  jsonSerializedAttempt back;
  ASSERT_TRUE(base::Unmarshal(**again, back));
  EXPECT_LE(back.State.TimeLeftMs, 5000);
  // The time left may have dropped since resuming, so it is put back before the comparison;
  // everything else has to match to the last character.
  back.State.TimeLeftMs = 5000;
  EXPECT_EQ(base::Marshal(back).value(), data);

  // A custom location without an ATR: the attempt has none and wrote nothing.
  jsonSerializedAttempt custom = validData();
  // An empty id marks the ATR fields as a custom location only, so the attempt resumes as "nothing
  // written".
  custom.ATR.ID = "";
  custom.Mutations.clear();
  got = resumeTransactionAttempt(base::Marshal(custom).value(), nullptr, managerSettings());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Attempt().State, TransactionAttemptStateNothingWritten);
  EXPECT_EQ((*got)->GetATRLocation().Agent, bucketAgent("atrs"));
  // A custom location keeps the user of the agent it was resolved with, unlike a chosen ATR, whose
  // user is reported blank.
  EXPECT_EQ((*got)->GetATRLocation().OboUser, "manager-user");
}

// Durations here count in units finer than a millisecond, so converting the largest int64 of
// milliseconds would overflow if it were simply multiplied.
TEST(ResumeTest, HugeTimesSaturateInsteadOfOverflowing) {
  jsonSerializedAttempt d = validData();
  d.State.TimeLeftMs = std::numeric_limits<int64_t>::max();
  d.Config.KeyValueTimeoutMs = std::numeric_limits<int64_t>::max();
  base::Result<std::shared_ptr<Transaction>> got =
      resumeTransactionAttempt(base::Marshal(d).value(), nullptr, managerSettings());
  ASSERT_TRUE(got) << got.error().Message();
  // A wrapped expiry would lie in the past and leave zero time. The exact value depends on the
  // clock, so more than a year is enough.
  EXPECT_GT((*got)->TimeRemaining(), base::Duration(std::chrono::hours(24 * 365)));
  // The timeout is not measured against the clock, so the cap can be checked exactly.
  EXPECT_EQ((*got)->Config().KeyValueTimeout, base::Duration::max());
}

}  // namespace
}  // namespace quillon
