// One transaction of the engine from its first write to its end against the simulated cluster,
// through the Transaction's own operations: what staging and then commit, or staging and then
// rollback, leave in the documents and in the ATR.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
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

class TransactionRoundTripSimTest : public testutil::transactionsSimSuite {
 protected:
  void SetUp() override {
    transactionsSimSuite::SetUp();
    agent_ = connectBucketB({{"bucket_capabilities",
                              {"durableWrite", "tombstonedUserXAttrs", "subdoc.BinaryXattr",
                               "subdoc.ReviveDocument", "subdoc.ReplaceBodyWithXattr"}}});
    ASSERT_NE(agent_, nullptr);
    Post("/_sim/kv/documents",
         roundTripJson::array({{{"bucket", "b"}, {"key", "rep"}, {"value", R"({"n":"old"})"}, {"datatype", 1}},
                               {{"bucket", "b"}, {"key", "rem"}, {"value", R"({"n":"old"})"}, {"datatype", 1}}}));
  }
  void TearDown() override {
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
    s.addCleanupRequest = [this](std::shared_ptr<TransactionsCleanupRequest>) {
      cleanupRequests_.fetch_add(1);
      return true;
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

  // Inserts "ins", replaces "rep" and removes "rem", each {"n":"new"} where it has a body; the
  // first failure ends it.
  base::Error tryStageThree(Transaction& txn) {
    TransactionInsertOptions ins;
    ins.Agent = agent_.get();
    ins.ScopeName = "_default";
    ins.CollectionName = "_default";
    ins.Key = "ins";
    ins.Value = R"({"n":"new"})";
    ins.Flags = 0x02000000;
    if (base::Error err = await([&](TransactionStoreCallback cb) { return txn.Insert(ins, std::move(cb)); }).second)
      return err;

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

  std::unique_ptr<Agent> agent_;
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

}  // namespace
}  // namespace quillon
