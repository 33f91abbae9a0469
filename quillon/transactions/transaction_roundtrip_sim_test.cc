// One transaction of the engine from its first write to its end against the simulated cluster,
// through the Transaction's own operations: what staging and then commit, or staging and then
// rollback, leave in the documents and in the ATR.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using roundTripJson = nlohmann::json;

// Staging points answer as scripted; every other point passes.
class RoundTripStagingHooks final : public TransactionDefaultHooks, public testutil::hookScript {
 public:
  explicit RoundTripStagingHooks(std::vector<Script> scripts) : hookScript(std::move(scripts)) {}
  void BeforeStagedInsert(const std::string&, TransactionHookCallback cb) override {
    answer("BeforeStagedInsert", std::move(cb));
  }
  void AfterStagedInsertComplete(const std::string&, TransactionHookCallback cb) override {
    answer("AfterStagedInsertComplete", std::move(cb));
  }
  void BeforeStagedReplace(const std::string&, TransactionHookCallback cb) override {
    answer("BeforeStagedReplace", std::move(cb));
  }
  void AfterStagedReplaceComplete(const std::string&, TransactionHookCallback cb) override {
    answer("AfterStagedReplaceComplete", std::move(cb));
  }
  void BeforeStagedRemove(const std::string&, TransactionHookCallback cb) override {
    answer("BeforeStagedRemove", std::move(cb));
  }
  void AfterStagedRemoveComplete(const std::string&, TransactionHookCallback cb) override {
    answer("AfterStagedRemoveComplete", std::move(cb));
  }
};

// Holds the commit at its ambiguity-resolution read until the test lets it go on.
class PauseAtResolutionHooks final : public TransactionDefaultHooks {
 public:
  void BeforeATRCommitAmbiguityResolution(TransactionHookCallback cb) override { settle(std::move(cb)); }
  // The commit ended: a wait for the read that never came ends too.
  void Ended() { settle(std::nullopt); }
  // The paused continuation once the commit has reached the read; none when it ended first.
  std::optional<TransactionHookCallback> Reached() { return reached_.get_future().get(); }

 private:
  void settle(std::optional<TransactionHookCallback> cb) {
    std::call_once(once_, [&] { reached_.set_value(std::move(cb)); });
  }
  std::once_flag once_;
  std::promise<std::optional<TransactionHookCallback>> reached_;
};

// Retries what the reason allows for the request, as the SDK's agents do: a request that a
// connection closed by a fault refused unwritten goes out on the next one; a written mutation
// whose answer was lost is never sent again.
class RetryUnwrittenStrategy final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason& reason) const override {
    if (!req.Idempotent() && !reason.AllowsNonIdempotentRetry()) return std::make_shared<NoRetryRetryAction>();
    return std::make_shared<WithDurationRetryAction>(backoff_(req.RetryAttempts()));
  }

 private:
  BackoffCalculator backoff_ = ExponentialBackoff(base::kMillisecond, 100 * base::kMillisecond, 2);
};

class TransactionRoundTripSimTest : public testutil::transactionsSimSuite {
 protected:
  void SetUp() override {
    transactionsSimSuite::SetUp();
    agent_ = connectBucketB({{"bucket_capabilities",
                              {"durableWrite", "tombstonedUserXAttrs", "subdoc.BinaryXattr",
                               "subdoc.ReviveDocument", "subdoc.ReplaceBodyWithXattr"}}},
                            roundTripJson::object(), std::make_shared<RetryUnwrittenStrategy>());
    ASSERT_NE(agent_, nullptr);
    Post("/_sim/kv/documents",
         roundTripJson::array({{{"bucket", "b"}, {"key", "rep"}, {"value", R"({"n":"old"})"}, {"datatype", 1}},
                               {{"bucket", "b"}, {"key", "rem"}, {"value", R"({"n":"old"})"}, {"datatype", 1}}}));
  }
  void TearDown() override {
    if (cleaner_) cleaner_->Close();
    if (agent_) {
      (void)agent_->Close();
      // Kept until the suite ends: a closed agent's configuration thread may still be finishing.
      retired_.push_back(std::move(agent_));
    }
  }
  static void TearDownTestSuite() {
    retired_.clear();
    transactionsSimSuite::TearDownTestSuite();
  }
  static inline std::vector<std::unique_ptr<Agent>> retired_;

  std::shared_ptr<Transaction> begin(std::shared_ptr<TransactionHooks> hooks = nullptr) {
    transactionAttemptSettings s = testutil::attemptSettings(60s);
    if (hooks) s.hooks = std::move(hooks);
    s.addCleanupRequest = [this](std::shared_ptr<TransactionsCleanupRequest> req) {
      cleanupRequests_.fetch_add(1);
      return cleaner_ ? cleaner_->AddRequest(std::move(req)) : true;
    };
    s.bucketAgentProvider = [agent = agent_.get()](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      if (bucket != "b") return std::unexpected(base::Error::New("bucket " + bucket + " not found"));
      return TransactionsBucketAgent{agent, ""};
    };
    auto txn = Transaction::New(testutil::managerSettings(), std::move(s));
    EXPECT_FALSE(txn->NewAttempt());
    return txn;
  }

  // Runs one operation of the transaction and waits for its callback.
  template <class Start>
  static std::pair<std::optional<TransactionGetResult>, base::Error> await(Start&& start) {
    auto done = std::make_shared<std::promise<std::pair<std::optional<TransactionGetResult>, base::Error>>>();
    auto got = done->get_future();
    base::Error refused = start([done](std::optional<TransactionGetResult> r, base::Error err) {
      done->set_value({std::move(r), std::move(err)});
    });
    if (refused) return {std::nullopt, refused};
    return got.get();
  }
  static base::Error awaitEnd(const std::function<base::Error(Continuation<base::Error>)>& start) {
    auto done = std::make_shared<std::promise<base::Error>>();
    auto got = done->get_future();
    if (base::Error refused = start([done](base::Error err) { done->set_value(std::move(err)); })) return refused;
    return got.get();
  }

  TransactionGetResult get(Transaction& txn, const std::string& key) {
    TransactionGetOptions opts;
    opts.Agent = agent_.get();
    opts.ScopeName = "_default";
    opts.CollectionName = "_default";
    opts.Key = key;
    auto [doc, err] = await([&](TransactionGetCallback cb) { return txn.Get(opts, std::move(cb)); });
    EXPECT_FALSE(err) << key << ": " << err.Message();
    return doc.value_or(TransactionGetResult{});
  }

  std::pair<std::optional<TransactionGetResult>, base::Error> insert(Transaction& txn, const std::string& key) {
    TransactionInsertOptions ins;
    ins.Agent = agent_.get();
    ins.ScopeName = "_default";
    ins.CollectionName = "_default";
    ins.Key = key;
    ins.Value = R"({"n":"new"})";
    ins.Flags = 0x02000000;
    return await([&](TransactionStoreCallback cb) { return txn.Insert(ins, std::move(cb)); });
  }

  // Inserts insKey, replaces "rep" and removes "rem", each {"n":"new"} where it has a body; the
  // first failure ends it.
  base::Error tryStageThree(Transaction& txn, const std::string& insKey = "ins") {
    if (base::Error err = insert(txn, insKey).second) return err;

    TransactionReplaceOptions rep;
    rep.Document = get(txn, "rep");
    rep.Value = R"({"n":"new"})";
    rep.Flags = 0x02000000;
    if (base::Error err = await([&](TransactionStoreCallback cb) { return txn.Replace(rep, std::move(cb)); }).second)
      return err;

    TransactionRemoveOptions rem;
    rem.Document = get(txn, "rem");
    return await([&](TransactionStoreCallback cb) { return txn.Remove(rem, std::move(cb)); }).second;
  }

  void stageThree(Transaction& txn) {
    base::Error err = tryStageThree(txn);
    ASSERT_FALSE(err) << err.Message();
    // The attempt reads its own writes.
    TransactionGetResult own = get(txn, "rep");
    EXPECT_EQ(roundTripJson::parse(own.Value), roundTripJson({{"n", "new"}}));
  }

  // Each document as "staged" (still under "txn", with its body's "n" when live), "gone", or its
  // body's "n"; and whether any ATR
  // still holds the attempt's entry.
  static std::map<std::string, std::string> documents(const std::string& attemptID, bool& entryLeft) {
    std::map<std::string, std::string> out;
    entryLeft = false;
    for (const roundTripJson& d : sim_->Control("GET", "/_sim/kv/documents")) {
      const std::string key = d["key"];
      if (key.starts_with("_txn:atr-")) {
        if (d["xattrs"].contains("attempts") && d["xattrs"]["attempts"].contains(attemptID)) entryLeft = true;
        continue;
      }
      if (d["xattrs"].contains("txn")) {
        // A live document under "txn" also shows the body readers outside the attempt see.
        out[key] = d["deleted"] ? "staged"
                                : "staged " + roundTripJson::parse(d["value"].get<std::string>()).value("n", "?");
      } else if (d["deleted"]) {
        out[key] = "gone";
      } else {
        out[key] = roundTripJson::parse(d["value"].get<std::string>()).value("n", "?");
      }
    }
    return out;
  }

  // A cleaner without a worker, which the attempts' requests then go to; drain runs them.
  void startCleaner() {
    TransactionsConfig c;
    c.CleanupQueueSize = 10;
    c.KeyValueTimeout = 2s;
    c.DurabilityLevel = TransactionDurabilityLevelMajority;
    // Bucket "b" alone, as the attempts' provider: a request of an attempt that wrote nothing
    // names no ATR bucket and fails here, as with the SDK's provider.
    c.BucketAgentProvider = [agent = agent_.get()](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      if (bucket != "b") return std::unexpected(base::Error::New("bucket " + bucket + " not found"));
      return TransactionsBucketAgent{agent, ""};
    };
    cleaner_ = newStdCleaner(c);
  }
  std::vector<TransactionsCleanupAttempt> drain() {
    auto got = std::make_shared<std::promise<std::vector<TransactionsCleanupAttempt>>>();
    cleaner_->ForceCleanupQueue([got](std::vector<TransactionsCleanupAttempt> o) { got->set_value(std::move(o)); });
    return got->get_future().get();
  }

  std::unique_ptr<Agent> agent_;
  std::shared_ptr<stdTransactionsCleaner> cleaner_;
  std::atomic<int> cleanupRequests_{0};
};

TEST_F(TransactionRoundTripSimTest, CommitMakesEveryStagedWriteVisibleAndRemovesTheEntry) {
  auto txn = begin();
  ASSERT_NO_FATAL_FAILURE(stageThree(*txn));
  const std::string attemptID = txn->Attempt().ID;
  bool entryLeft = false;
  EXPECT_EQ(documents(attemptID, entryLeft),
            (std::map<std::string, std::string>{{"ins", "staged"}, {"rem", "staged old"}, {"rep", "staged old"}}));
  EXPECT_TRUE(entryLeft);

  base::Error committed = awaitEnd([&](Continuation<base::Error> cb) { return txn->Commit(std::move(cb)); });
  ASSERT_FALSE(committed) << committed.Message();
  EXPECT_EQ(txn->Attempt().State, TransactionAttemptStateCompleted);
  EXPECT_TRUE(txn->Attempt().UnstagingComplete);
  std::map<std::string, std::string> after = documents(attemptID, entryLeft);
  EXPECT_EQ(after["ins"], "new");
  EXPECT_EQ(after["rep"], "new");
  EXPECT_TRUE(!after.contains("rem") || after["rem"] == "gone") << after["rem"];
  EXPECT_FALSE(entryLeft);
}

TEST_F(TransactionRoundTripSimTest, RollbackLeavesTheDocumentsAsTheyWere) {
  auto txn = begin();
  ASSERT_NO_FATAL_FAILURE(stageThree(*txn));
  const std::string attemptID = txn->Attempt().ID;

  base::Error rolledBack = awaitEnd([&](Continuation<base::Error> cb) { return txn->Rollback(std::move(cb)); });
  ASSERT_FALSE(rolledBack) << rolledBack.Message();
  EXPECT_EQ(txn->Attempt().State, TransactionAttemptStateRolledBack);
  bool entryLeft = false;
  std::map<std::string, std::string> after = documents(attemptID, entryLeft);
  EXPECT_TRUE(!after.contains("ins") || after["ins"] == "gone") << after["ins"];
  EXPECT_EQ(after["rep"], "old");
  EXPECT_EQ(after["rem"], "old");
  EXPECT_FALSE(entryLeft);
}

// A fault at a staging point, then what the caller's run does next (commit while the attempt may
// commit, else roll back while it may): the end state in the documents and the ATR. A hard failure
// forbids rollback and leaves the attempt to its cleanup request. A write answered ambiguously may
// have landed, so its rollback reads the document and takes its "txn" off; a write whose after-hook
// failed otherwise was never recorded, so rollback leaves its "txn", which no reader honours once
// the entry is gone.
TEST_F(TransactionRoundTripSimTest, AStagingFaultEndsCommittedRolledBackOrLeftForCleanup) {
  struct stagingRow {
    const char* name;
    std::vector<testutil::hookScript::Script> faults;
    bool stagingFails;
    std::map<std::string, std::string> want;  // ins, rep, rem
    bool entryLeft;
    int cleanupRequests;
  } rows[] = {
      {"insert ambiguous: sent again, then committed", {{"AfterStagedInsertComplete", ErrAmbiguous}}, false,
       {{"ins", "new"}, {"rep", "new"}, {"rem", "gone"}}, false, 0},
      {"replace hard before its write: left for cleanup", {{"BeforeStagedReplace", ErrHard}}, true,
       {{"ins", "staged"}, {"rep", "old"}, {"rem", "old"}}, true, 1},
      {"replace ambiguous after its write: rolled back", {{"AfterStagedReplaceComplete", ErrAmbiguous}}, true,
       {{"ins", "gone"}, {"rep", "old"}, {"rem", "old"}}, false, 0},
      {"remove transient after its write: rolled back", {{"AfterStagedRemoveComplete", ErrTransient}}, true,
       {{"ins", "gone"}, {"rep", "old"}, {"rem", "staged old"}}, false, 0},
  };
  for (const stagingRow& row : rows) {
    SCOPED_TRACE(row.name);
    cleanupRequests_.store(0);
    Post("/_sim/kv/documents",
         roundTripJson::array({{{"bucket", "b"}, {"key", "rep"}, {"value", R"({"n":"old"})"}, {"datatype", 1}},
                               {{"bucket", "b"}, {"key", "rem"}, {"value", R"({"n":"old"})"}, {"datatype", 1}}}));
    auto txn = begin(std::make_shared<RoundTripStagingHooks>(row.faults));
    base::Error staged = tryStageThree(*txn);
    EXPECT_EQ(static_cast<bool>(staged), row.stagingFails) << staged.Message();
    const std::string attemptID = txn->Attempt().ID;
    base::Error ended;
    if (txn->CanCommit()) {
      ended = awaitEnd([&](Continuation<base::Error> cb) { return txn->Commit(std::move(cb)); });
    } else if (txn->ShouldRollback()) {
      ended = awaitEnd([&](Continuation<base::Error> cb) { return txn->Rollback(std::move(cb)); });
    }
    EXPECT_FALSE(ended) << ended.Message();
    bool entryLeft = false;
    std::map<std::string, std::string> after = documents(attemptID, entryLeft);
    for (const auto& [key, want] : row.want) {
      const std::string got = after.contains(key) ? after[key] : "gone";
      EXPECT_EQ(got, want) << key;
    }
    EXPECT_EQ(entryLeft, row.entryLeft);
    EXPECT_EQ(cleanupRequests_.load(), row.cleanupRequests);
    // The next row starts from a fresh "ins" and the two plain documents again.
    Post("/_sim/kv/documents", roundTripJson::array({{{"bucket", "b"}, {"key", "ins"}, {"deleted", true}}}));
  }
}

// Every write of the engine, applied by the server which then closes the connection unanswered:
// the answer is lost, so the write is ambiguous. Each row runs the transaction to its end (commit,
// or rollback where the attempt must or the row says so), then the cleanup it queued, and ends
// all or nothing: no document keeps a "txn", the entry is gone, and a committed entry was never
// turned ABORTED (the documents would be restored). A reader that saw the staged values through
// the COMMITTED entry finds them committed.
TEST_F(TransactionRoundTripSimTest, AWriteAppliedThenTheConnectionClosedEndsAllOrNothing) {
  constexpr int subdocMutation = 0xd1, kvDelete = 0x04;
  const std::map<std::string, std::string> committed{{"ins", "new"}, {"rep", "new"}, {"rem", "gone"}};
  const std::map<std::string, std::string> restored{{"ins", "gone"}, {"rep", "old"}, {"rem", "old"}};
  enum Flow { Commit, Rollback, TakeBackInsert };
  struct row {
    const char* name;
    int opcode;
    std::string key;  // "ins": the row's insert key; "atr": its ATR
    int skip;         // writes of that key that land before the faulted one
    Flow flow;
    bool commits;
    bool reader = false;
  } rows[] = {
      {"staging an insert", subdocMutation, "ins", 0, Commit, true},
      {"staging a replace", subdocMutation, "rep", 0, Commit, false},
      {"staging a remove", subdocMutation, "rem", 0, Commit, false},
      {"taking back a staged insert", subdocMutation, "ins", 1, TakeBackInsert, false},
      {"PENDING", subdocMutation, "atr", 0, Commit, true},
      {"COMMITTED", subdocMutation, "atr", 1, Commit, true, true},
      {"unstaging the insert", subdocMutation, "ins", 1, Commit, true},
      {"unstaging the replace", subdocMutation, "rep", 1, Commit, true},
      {"unstaging the remove", kvDelete, "rem", 0, Commit, true},
      {"removal after commit", subdocMutation, "atr", 2, Commit, true},
      {"ABORTED", subdocMutation, "atr", 1, Rollback, false},
      {"undoing the insert", subdocMutation, "ins", 1, Rollback, false},
      {"undoing the replace", subdocMutation, "rep", 1, Rollback, false},
      {"undoing the remove", subdocMutation, "rem", 1, Rollback, false},
      {"removal after rollback", subdocMutation, "atr", 2, Rollback, false},
  };
  startCleaner();
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A key never written before, so that its insert is a single write; the ATR follows it.
    const std::string insKey = "ins" + std::to_string(++n);
    const std::string atr = transactionAtrIDList()[transactionAtrIndex(insKey)];
    const std::string faulted = r.key == "ins" ? insKey : r.key == "atr" ? atr : r.key;
    Post("/_sim/kv/documents",
         roundTripJson::array({{{"bucket", "b"}, {"key", "rep"}, {"value", R"({"n":"old"})"}, {"datatype", 1}},
                               {{"bucket", "b"}, {"key", "rem"}, {"value", R"({"n":"old"})"}, {"datatype", 1}}}));
    Post("/_sim/kv/fault",
         {{"opcode", r.opcode}, {"key", faulted}, {"skip", r.skip}, {"answers", {{{"drop", "close"}}}}});
    auto pause = std::make_shared<PauseAtResolutionHooks>();
    auto txn = begin(r.reader ? pause : nullptr);
    const std::string attemptID = txn->Attempt().ID;

    base::Error staged;
    if (r.flow == TakeBackInsert) {
      auto [doc, err] = insert(*txn, insKey);
      ASSERT_FALSE(err) << err.Message();
      TransactionRemoveOptions rem;
      rem.Document = *doc;
      staged = await([&](TransactionStoreCallback cb) { return txn->Remove(rem, std::move(cb)); }).second;
      EXPECT_TRUE(staged);
    } else {
      staged = tryStageThree(*txn, insKey);
    }
    EXPECT_EQ(static_cast<bool>(staged), !r.commits && r.flow != Rollback) << staged.Message();

    if (txn->CanCommit() && r.flow == Commit) {
      auto ended = std::make_shared<std::promise<base::Error>>();
      ASSERT_FALSE(txn->Commit([ended, pause](base::Error err) {
        pause->Ended();
        ended->set_value(std::move(err));
      }));
      std::optional<TransactionHookCallback> resume = r.reader ? pause->Reached() : std::nullopt;
      if (r.reader && !resume) ADD_FAILURE() << "the commit ended without resolving its COMMITTED write";
      if (resume) {
        // The entry is COMMITTED, the documents still staged: another transaction reads the
        // staged values as committed ones.
        auto reader = begin();
        EXPECT_EQ(roundTripJson::parse(get(*reader, insKey).Value), roundTripJson({{"n", "new"}}));
        EXPECT_EQ(roundTripJson::parse(get(*reader, "rep").Value), roundTripJson({{"n", "new"}}));
        base::Error readerEnd =
            awaitEnd([&](Continuation<base::Error> cb) { return reader->Commit(std::move(cb)); });
        EXPECT_FALSE(readerEnd) << readerEnd.Message();
        (*resume)({});
      }
      base::Error err = ended->get_future().get();
      // Past the commit point only the unstaging's own failures remain, left for cleanup.
      const TransactionOperationFailedError* failed = asTransactionOperationFailedError(err);
      EXPECT_TRUE(!err || (failed != nullptr && failed->ToRaise() == TransactionErrorReasonTransactionFailedPostCommit))
          << err.Message();
    } else if (txn->ShouldRollback()) {
      base::Error err = awaitEnd([&](Continuation<base::Error> cb) { return txn->Rollback(std::move(cb)); });
      EXPECT_FALSE(err) << err.Message();
    }
    // An attempt that did not end COMPLETED or ROLLED_BACK hands over one request, which is
    // cleaned up completely ("removal after commit" finds the entry gone already); one that did
    // hands over none. The reader's request names no ATR: it wrote nothing.
    const TransactionAttemptState end = txn->Attempt().State;
    const bool leftForCleanup = end != TransactionAttemptStateCompleted && end != TransactionAttemptStateRolledBack;
    int own = 0;
    for (const TransactionsCleanupAttempt& o : drain()) {
      if (o.AttemptID == attemptID) {
        ++own;
        EXPECT_TRUE(o.Success) << o.String();
      } else {
        EXPECT_TRUE(r.reader && o.Request != nullptr && o.Request->State == TransactionAttemptStateNothingWritten)
            << o.String();
      }
    }
    EXPECT_EQ(own, leftForCleanup ? 1 : 0);

    bool entryLeft = false;
    std::map<std::string, std::string> after = documents(attemptID, entryLeft);
    const std::map<std::string, std::string>& want = r.commits ? committed : restored;
    for (const auto& [key, state] : want) {
      const std::string k = key == "ins" ? insKey : key;
      EXPECT_EQ(after.contains(k) ? after[k] : "gone", state) << k;
    }
    EXPECT_FALSE(entryLeft);
    EXPECT_EQ(sim_->Control("GET", "/_sim/kv/faults"), roundTripJson::array()) << "the fault was never met";
  }
}

}  // namespace
}  // namespace quillon
