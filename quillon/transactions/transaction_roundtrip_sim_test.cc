// One transaction of the engine from its first write to its end against the simulated cluster,
// through the Transaction's own operations: what staging and then commit, or staging and then
// rollback, leave in the documents and in the ATR.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using roundTripJson = nlohmann::json;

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

  std::shared_ptr<Transaction> begin() {
    transactionAttemptSettings s = testutil::attemptSettings(60s);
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

  // Inserts "ins", replaces "rep" and removes "rem", each {"n":"new"} where it has a body.
  void stageThree(Transaction& txn) {
    TransactionInsertOptions ins;
    ins.Agent = agent_.get();
    ins.ScopeName = "_default";
    ins.CollectionName = "_default";
    ins.Key = "ins";
    ins.Value = R"({"n":"new"})";
    ins.Flags = 0x02000000;
    auto inserted = await([&](TransactionStoreCallback cb) { return txn.Insert(ins, std::move(cb)); });
    ASSERT_FALSE(inserted.second) << inserted.second.Message();

    TransactionReplaceOptions rep;
    rep.Document = get(txn, "rep");
    rep.Value = R"({"n":"new"})";
    rep.Flags = 0x02000000;
    auto replaced = await([&](TransactionStoreCallback cb) { return txn.Replace(rep, std::move(cb)); });
    ASSERT_FALSE(replaced.second) << replaced.second.Message();

    TransactionRemoveOptions rem;
    rem.Document = get(txn, "rem");
    auto removed = await([&](TransactionStoreCallback cb) { return txn.Remove(rem, std::move(cb)); });
    ASSERT_FALSE(removed.second) << removed.second.Message();

    // The attempt reads its own writes.
    TransactionGetResult own = get(txn, "rep");
    EXPECT_EQ(roundTripJson::parse(own.Value), roundTripJson({{"n", "new"}}));
  }

  // Each document as "staged" (still under "txn"), "gone", or its body's "n"; and whether any ATR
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
        out[key] = "staged";
      } else if (d["deleted"]) {
        out[key] = "gone";
      } else {
        out[key] = roundTripJson::parse(d["value"].get<std::string>()).value("n", "?");
      }
    }
    return out;
  }

  std::unique_ptr<Agent> agent_;
};

TEST_F(TransactionRoundTripSimTest, CommitMakesEveryStagedWriteVisibleAndRemovesTheEntry) {
  auto txn = begin();
  ASSERT_NO_FATAL_FAILURE(stageThree(*txn));
  const std::string attemptID = txn->Attempt().ID;
  bool entryLeft = false;
  EXPECT_EQ(documents(attemptID, entryLeft),
            (std::map<std::string, std::string>{{"ins", "staged"}, {"rem", "staged"}, {"rep", "staged"}}));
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

}  // namespace
}  // namespace quillon
