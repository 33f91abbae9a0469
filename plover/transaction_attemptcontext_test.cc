// The attempt context over a fake engine: which errors each operation returns as they are and
// which it wraps, what it hands the engine, encoding first, the bulk read's result, and the
// refusals that leave the attempt unable to commit.
#include "plover/transaction_attemptcontext.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plover/errors.h"
#include "plover/transaction_attemptcontext_test_util.h"

namespace plover {
namespace {

using quillon::transactionStateBitShouldNotCommit;

// Each test gets its own transaction, fake backend and context. The context under test reaches the
// engine only through backend_, while the attempt state that tests check lives in txn_.
class AttemptContextTest : public ::testing::Test {
 protected:
  // Builds another context over the same transaction and backend, so state bits and recorded calls
  // carry over from the one it replaces; only the server group differs.
  std::unique_ptr<TransactionAttemptContext> makeContext(std::string serverGroup = "") {
    return std::make_unique<TransactionAttemptContext>(TransactionAttemptContext::params{
        txn_, std::make_shared<JSONTranscoder>(), nullptr, 0, logger_, txn_->CurrentAttempt()->ID(),
        std::move(serverGroup), backend_, nullptr});
  }
  // Reads the flags from the engine's attempt, not from the context. The fake sets none by itself,
  // so a set bit comes from the context under test.
  uint32_t bits() const { return txn_->CurrentAttempt()->StateBits(); }

  std::shared_ptr<transactionLogger> logger_ = std::make_shared<transactionLogger>();
  std::shared_ptr<quillon::Transaction> txn_ = testutil::txnForTest(logger_);
  std::shared_ptr<testutil::fakeAttemptBackend> backend_ = std::make_shared<testutil::fakeAttemptBackend>();
  // Has to stay below logger_, txn_ and backend_: members are initialised in declaration order,
  // and makeContext reads all three.
  std::unique_ptr<TransactionAttemptContext> ctx_ = makeContext();
  const Collection coll_ = testutil::collectionForTest("b", "s", "c");
};

// An error already in the engine's operation-failed form, with its own class and no retry, so a
// test can see whether those decisions survive the way through the context.
base::Error engineFailure(base::Error cause) {
  return quillon::newTransactionOperationFailedError({true, false, std::move(cause),
                                                      quillon::TransactionErrorReasonTransactionFailed,
                                                      quillon::TransactionErrorClassFailDocNotFound});
}

TEST_F(AttemptContextTest, GetReturnsTheConditionsTheCallerTestsAndWrapsTheRest) {
  const base::Error other = base::Error::New("hard failure");
  // engineErr is what the fake's callback delivers; unwrapped says whether the caller must get
  // that same error back. ErrDocumentUnretrievable appears twice because the answer depends on the
  // kind of read: wrapped for a plain Get, returned as it is for a group read.
  struct {
    const char* name;
    base::Error engineErr;
    bool replica;
    bool unwrapped;
  } cases[] = {
      {"missing document", ErrDocumentNotFound, false, true},
      {"missing document, wrapped", base::Wrap("get", ErrDocumentNotFound), false, true},
      {"missing document from a replica", ErrDocumentNotFound, true, true},
      {"unretrievable without a group", ErrDocumentUnretrievable, false, false},
      {"unretrievable from the group", ErrDocumentUnretrievable, true, true},
      {"feature from the group", base::Wrap("replica", ErrFeatureNotAvailable), true, true},
      {"engine failure over a missing document", engineFailure(ErrDocumentNotFound), false, false},
      {"anything else", other, false, false},
  };
  // The row with `other` has to stay last: the check after the loop calls Get again and relies on
  // the answer and the context that this row leaves behind.
  for (const auto& c : cases) {
    // The group is fixed when a context is built, so each row needs a new one.
    ctx_ = makeContext(c.replica ? "group-a" : "");
    // The fields are immediate, err, result, multi and effect, in that order; the error in second
    // place therefore arrives through the callback and not as the return value of the call.
    backend_->get = {{}, c.engineErr, {}, {}, {}};
    base::Result<TransactionGetResult> got =
        c.replica ? ctx_->GetReplicaFromPreferredServerGroup(coll_, "k") : ctx_->Get(coll_, "k");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error() == c.engineErr, c.unwrapped) << c.name << ": " << got.error().Message();
    // The engine failure over a missing document belongs here too: its cause is
    // ErrDocumentNotFound, yet the caller must see a failed operation and not a plain missing
    // document.
    if (!c.unwrapped) {
      ASSERT_NE(asTransactionOperationFailedError(got.error()), nullptr) << c.name;
    }
  }
  // The engine's decisions come through; a foreign error decides nothing.
  EXPECT_EQ(asTransactionOperationFailedError(ctx_->Get(coll_, "k").error())->errorCause, other);
  backend_->get.err = engineFailure(ErrDocumentNotFound);
  // Kept in a local because rec is a pointer obtained from it and is read on the lines below.
  const base::Error err = ctx_->Get(coll_, "k").error();
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
  EXPECT_FALSE(rec->Retry());
  EXPECT_EQ(rec->errorClass, quillon::TransactionErrorClassFailDocNotFound);
  // None of the failed reads above, wrapped or not, may mark the attempt, so the caller's logic
  // could still go on to commit.
  EXPECT_EQ(bits(), 0u);
}

TEST_F(AttemptContextTest, GetHandsTheEngineTheDocumentAndReturnsItsValue) {
  // key is left unset on purpose: the "doc" that docID() returns below can then come only from the
  // argument of Get.
  quillon::TransactionGetResult core;
  core.Value = R"({"n":3})";
  core.Cas = 77;
  backend_->get = {{}, {}, core, {}, {}};
  // A group is configured so that the empty ServerGroup expected below shows that Get ignores it,
  // not that there was none to pass.
  ctx_ = makeContext("group-a");
  base::Result<TransactionGetResult> got = ctx_->Get(coll_, "doc");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(backend_->lastGet.ScopeName, "s");
  EXPECT_EQ(backend_->lastGet.CollectionName, "c");
  EXPECT_EQ(backend_->lastGet.Key, "doc");
  EXPECT_EQ(backend_->lastGet.Agent, quillon::testutil::bucketAgent("b"));
  EXPECT_FALSE(backend_->lastGet.NoRYOW);
  EXPECT_EQ(backend_->lastGet.ServerGroup, "") << "Get reads without the group";
  EXPECT_EQ(got->docID(), "doc");
  EXPECT_EQ(got->Cas(), 77u);
  EXPECT_EQ(got->flags(), 0x02000000u);
  std::map<std::string, int> content;
  // Content returns an error that is false on success, hence ASSERT_FALSE; {"n":3} then decodes to
  // content["n"] == 3.
  ASSERT_FALSE(got->Content(content));
  EXPECT_EQ(content["n"], 3);

  // The fake's answer and the context are unchanged, so the group in the recorded options is due
  // to the method called.
  ASSERT_TRUE(ctx_->GetReplicaFromPreferredServerGroup(coll_, "doc"));
  EXPECT_EQ(backend_->lastGet.ServerGroup, "group-a");
}

TEST_F(AttemptContextTest, AMissingAgentIsWrappedForReadsAndReturnedAsItIsForInserts) {
  // Makes the fake's agent() fail. It is asked for before the operation itself, which is why no
  // call is recorded at the end.
  backend_->agentErr = base::Error::New("bucket not yet connected");
  base::Result<TransactionGetResult> get = ctx_->Get(coll_, "k");
  ASSERT_FALSE(get);
  ASSERT_NE(asTransactionOperationFailedError(get.error()), nullptr);
  EXPECT_EQ(asTransactionOperationFailedError(get.error())->errorCause, backend_->agentErr);
  base::Result<TransactionBulkGetResult> bulk = ctx_->BulkGet({{coll_, "a"}});
  ASSERT_FALSE(bulk);
  EXPECT_NE(asTransactionOperationFailedError(bulk.error()), nullptr);
  base::Result<TransactionGetResult> ins = ctx_->Insert(coll_, "k", 1);
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error(), backend_->agentErr);
  EXPECT_EQ(bits(), 0u);
  EXPECT_TRUE(backend_->calls().empty()) << "the engine is not called";
}

TEST_F(AttemptContextTest, InsertEncodesFirstAndReturnsDocumentExistsAsItIs) {
  // A value the transcoder cannot encode: nothing reaches the engine and the attempt is unchanged.
  const std::vector<uint8_t> binary{1, 2};
  base::Result<TransactionGetResult> bad = ctx_->Insert(coll_, "k", binary);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "binary data is not supported by JSONTranscoder");
  // The result is false because it holds the encoding error; Replace must fail before the engine
  // just as Insert does.
  EXPECT_FALSE(ctx_->Replace(TransactionGetResult(coll_, "k", {}), binary));
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_EQ(bits(), 0u);

  // The sentinel is wrapped, so Insert has to recognise it through the wrapping and still hand
  // back the whole error, not the bare ErrDocumentExists.
  backend_->insert = {{}, base::Wrap("insert", ErrDocumentExists), {}, {}, {}};
  base::Result<TransactionGetResult> exists = ctx_->Insert(coll_, "k", std::map<std::string, int>{{"a", 1}});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), backend_->insert.err);
  EXPECT_EQ(backend_->lastInsert.Value, R"({"a":1})");
  EXPECT_EQ(backend_->lastInsert.Flags, 0u) << "the transcoder's flags are not passed";
  EXPECT_EQ(backend_->lastInsert.Key, "k");

  backend_->insert.err = base::Error::New("other");
  EXPECT_NE(asTransactionOperationFailedError(ctx_->Insert(coll_, "k", 1).error()), nullptr);
}

TEST_F(AttemptContextTest, ReplaceAndRemoveWrapEveryErrorAndPassTheDocument) {
  quillon::TransactionGetResult core;
  core.key = "k";
  // An arbitrary mark: finding 9 in the recorded options shows that the handle's engine result was
  // passed on.
  core.Cas = 9;
  const TransactionGetResult doc(coll_, "k", core);
  // Get returns this error as it is; here the same error has to come back wrapped, for both
  // operations.
  backend_->replace = {{}, ErrDocumentNotFound, {}, {}, {}};
  backend_->remove = {{}, ErrDocumentNotFound, {}, {}, {}};
  base::Result<TransactionGetResult> rep = ctx_->Replace(doc, 5);
  ASSERT_FALSE(rep);
  EXPECT_NE(asTransactionOperationFailedError(rep.error()), nullptr);
  EXPECT_EQ(backend_->lastReplace.Document.Cas, 9u);
  EXPECT_EQ(backend_->lastReplace.Value, "5");
  EXPECT_NE(asTransactionOperationFailedError(ctx_->Remove(doc)), nullptr);
  EXPECT_EQ(backend_->lastRemove.Document.Cas, 9u);

  backend_->replace = {{}, {}, core, {}, {}};
  rep = ctx_->Replace(doc, 5);
  ASSERT_TRUE(rep);
  // core carries no collection set by this test, so the name "c" comes from the handle given to
  // Replace.
  EXPECT_EQ(rep->collection().Name(), "c");
  EXPECT_EQ(rep->docID(), "k");
}

TEST_F(AttemptContextTest, AnImmediateEngineErrorIsNotWaitedFor) {
  // The first field is the immediate error: the fake returns it and drops the callback. A commit
  // that waited all the same would end as an expiry, not with ErrNoAttempt as its cause.
  backend_->commit = {quillon::ErrNoAttempt, {}, {}, {}, {}};
  base::Error err = ctx_->commit();
  ASSERT_NE(asTransactionOperationFailedError(err), nullptr);
  EXPECT_EQ(asTransactionOperationFailedError(err)->errorCause, quillon::ErrNoAttempt);
}

// An engine continuation that never comes: each operation fails once the transaction's time and
// one key-value timeout have passed (1 ms each here), as an expiry that forbids commit and retry;
// a commit as commit-ambiguous, and a rollback with a logged error only.
TEST(AttemptContextLostContinuationTest, EachOperationFailsAsExpiredWithinTheBound) {
  auto logger = std::make_shared<transactionLogger>();
  // The short times keep the test quick: seven operations wait about 2 ms each, where the helper's
  // defaults of 10 s and 2.5 s would make it 87.5 s.
  std::shared_ptr<quillon::Transaction> txn =
      testutil::txnForTest(logger, std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  auto backend = std::make_shared<testutil::fakeAttemptBackend>();
  // Goes over pointers because the flag has to be set on the backend's own answers, not on copies.
  // A lost answer records the call, keeps the callback and never runs it.
  for (testutil::fakeAttemptBackend::answer* a : {&backend->get, &backend->getMulti, &backend->insert,
                                                  &backend->replace, &backend->remove, &backend->commit,
                                                  &backend->rollback})
    a->lost = true;
  TransactionAttemptContext ctx(TransactionAttemptContext::params{txn, std::make_shared<JSONTranscoder>(), nullptr, 0,
                                                                  logger, txn->CurrentAttempt()->ID(), "", backend,
                                                                  nullptr});
  const Collection coll = testutil::collectionForTest("b", "s", "c");
  TransactionGetResult doc(coll, "k", quillon::TransactionGetResult{});
  const std::vector<TransactionBulkGetSpec> specs{{coll, "k"}};
  // run reduces each operation to its error. op also goes into the expected message, so it follows
  // the wording there: "get multi", while the fake records the same call as "getMulti".
  struct Case {
    const char* op;
    std::function<base::Error()> run;
  } cases[] = {
      {"get", [&] { return ctx.Get(coll, "k").error(); }},
      {"get multi", [&] { return ctx.BulkGet(specs).error(); }},
      {"insert", [&] { return ctx.Insert(coll, "k", 1).error(); }},
      {"replace", [&] { return ctx.Replace(doc, 1).error(); }},
      {"remove", [&] { return ctx.Remove(doc); }},
      {"commit", [&] { return ctx.commit(); }},
      {"rollback", [&] { return ctx.rollback(); }},
  };
  // All rows share one attempt, so the later ones run after earlier expiries have marked it, and
  // must still reach the engine and give their own error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    base::Error err = c.run();
    const std::string cause = fmt::format(
        "the transactions engine did not complete {} before the transaction expired: attempt expired", c.op);
    // Compared as a string_view because == on two const char* would compare addresses.
    if (std::string_view(c.op) == "rollback") {
      // Only logged by the run loop: it raises nothing over the failure that led to it.
      EXPECT_EQ(asTransactionOperationFailedError(err), nullptr);
      EXPECT_TRUE(base::Is(err, ErrAttemptExpired));
      EXPECT_EQ(err.Message(), cause);
      continue;
    }
    // Points into err, which lives until the end of this iteration.
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_FALSE(rec->Retry());
    EXPECT_TRUE(base::Is(rec->errorCause, ErrAttemptExpired));
    EXPECT_EQ(rec->errorCause.Message(), cause);
    if (std::string_view(c.op) == "commit") {
      // The commit may still reach its commit point in the engine: its outcome is unknown.
      EXPECT_FALSE(rec->Rollback());
      EXPECT_EQ(rec->ToRaise(), quillon::TransactionErrorReasonTransactionCommitAmbiguous);
      EXPECT_EQ(rec->errorClass, quillon::TransactionErrorClassFailAmbiguous);
      continue;
    }
    EXPECT_TRUE(rec->Rollback()) << "what was staged may still be rolled back";
    EXPECT_EQ(rec->ToRaise(), quillon::TransactionErrorReasonTransactionExpired);
    EXPECT_EQ(rec->errorClass, quillon::TransactionErrorClassFailExpiry);
  }
  // The bits have gathered over all seven operations, so these checks show the final state and not
  // which operation raised which bit.
  const uint32_t bits = txn->CurrentAttempt()->StateBits();
  EXPECT_NE(bits & transactionStateBitShouldNotCommit, 0u);
  EXPECT_NE(bits & quillon::transactionStateBitShouldNotRetry, 0u);
  EXPECT_NE(bits & quillon::transactionStateBitHasExpired, 0u);
  // Shows that each failure came from waiting: every operation was handed to the engine once, in
  // the order of the table.
  EXPECT_EQ(backend->calls(),
            (std::vector<std::string>{"get", "getMulti", "insert", "replace", "remove", "commit", "rollback"}));
}

TEST_F(AttemptContextTest, BulkGetAsksInOrderAndReadsByIndex) {
  quillon::TransactionGetMultiResult multi;
  // Position 1 is left without a value, which stands for a missing document "b".
  multi.Values[0] = "1";
  multi.Values[2] = "3";
  backend_->getMulti = {{}, {}, {}, multi, {}};
  // A second bucket shows that the agent is looked up per document and not once for the whole
  // request.
  const Collection other = testutil::collectionForTest("b2", "", "");
  TransactionBulkGetOptions opts{TransactionBulkGetModePrioritiseReadSkewDetection};
  base::Result<TransactionBulkGetResult> got = ctx_->BulkGet({{coll_, "a"}, {other, "b"}, {coll_, "c"}}, &opts);
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<quillon::TransactionGetMultiSpec>& docs = backend_->lastGetMulti.Specs;
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1].Key, "b");
  EXPECT_EQ(docs[1].Agent, quillon::testutil::bucketAgent("b2"));
  // The index sent with each document is its place in the request; the values come back under the
  // same numbers.
  EXPECT_EQ(docs[2].index, 2u);
  EXPECT_EQ(backend_->lastGetMulti.Mode, quillon::TransactionGetMultiModePrioritiseReadSkewDetection);

  int v = 0;
  EXPECT_FALSE(got->ContentAt(2, v));
  EXPECT_EQ(v, 3);
  // Index 1 is in range but has no value, so the document is missing; index 3 equals the count of
  // three and is the first invalid one.
  EXPECT_EQ(got->ContentAt(1, v), ErrDocumentNotFound);
  base::Error beyond = got->ContentAt(3, v);
  EXPECT_TRUE(base::Is(beyond, ErrInvalidArgument));
  EXPECT_EQ(beyond.Message(), "invalid arguments: invalid index");
  EXPECT_TRUE(got->Exists(0));
  EXPECT_FALSE(got->Exists(1));
  // Unlike ContentAt, Exists does not tell a missing document from an index out of range.
  EXPECT_FALSE(got->Exists(3));

  // Only err changes and the earlier values stay in the answer, so the error has to win over a
  // result that is present.
  backend_->getMulti.err = base::Error::New("fetch failed");
  EXPECT_NE(asTransactionOperationFailedError(ctx_->BulkGet({{coll_, "a"}}).error()), nullptr);
}

TEST_F(AttemptContextTest, BulkReplicaReadsNeedAPreferredGroupEvenInQueryMode) {
  {
    // The setter expects the lock to be held; the inner block releases it before the read below
    // runs on the same thread.
    std::lock_guard g(ctx_->queryStateLock());
    ctx_->setQueryStateLocked({"node-1", nullptr});
  }
  // Two refusals apply, as ctx_ has no group and is in query mode. The message checked below shows
  // that the missing group is reported first.
  base::Result<TransactionBulkGetResult> got = ctx_->BulkGetReplicaFromPreferredServerGroup({{coll_, "a"}});
  ASSERT_FALSE(got);
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(got.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->errorCause.Message(), "PreferredServerGroup must have previously been set in ClusterOptions");
  EXPECT_TRUE(bits() & transactionStateBitShouldNotCommit);
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(AttemptContextTest, BulkGetAfterAQueryIsRefusedAndTheAttemptCannotCommit) {
  {
    std::lock_guard g(ctx_->queryStateLock());
    ctx_->setQueryStateLocked({"node-1", nullptr});
  }
  base::Result<TransactionBulkGetResult> got = ctx_->BulkGet({{coll_, "a"}});
  ASSERT_FALSE(got);
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(got.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(base::Is(rec->errorCause, ErrFeatureNotAvailable));
  // Searches for a part of the text because the message may say more around it.
  EXPECT_NE(rec->errorCause.Message().find("the BulkGet operation is not available in query mode"), std::string::npos);
  EXPECT_TRUE(bits() & transactionStateBitShouldNotCommit);
  EXPECT_TRUE(backend_->calls().empty());
  // The refusal forbids the commit without passing for an expiry.
  EXPECT_FALSE(ctx_->Internal().IsExpired());
}

}  // namespace
}  // namespace plover
