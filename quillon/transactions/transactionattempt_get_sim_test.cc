// The transactional get against the simulated cluster: documents and ATR entries loaded into it
// as other clients would have left them, and what the visibility decision shows of each.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using getJson = nlohmann::json;

constexpr const char* getSimAtrKey = "_txn:atr-183-#b2f";
constexpr const char* getSimOwnID = "mine";
constexpr const char* getSimTxnID = "11111111-2222-3333-4444-555555555555";

// A "txn" attribute of the attempt given, staging op over its ATR in b's default collection.
getJson getSimTxn(const std::string& attempt, const std::string& type, const getJson& staged = nullptr,
                  uint32_t userFlags = 0) {
  getJson op = {{"type", type}};
  if (!staged.is_null()) op["stgd"] = staged;
  getJson aux = getJson::object();
  if (userFlags != 0) aux["uf"] = userFlags;
  return {{"id", {{"txn", attempt == getSimOwnID ? getSimTxnID : "txn-of-" + attempt}, {"atmpt", attempt}, {"op", "o1"}}},
          {"atr", {{"id", getSimAtrKey}, {"bkt", "b"}, {"scp", "_default"}, {"coll", "_default"}}},
          {"op", op},
          {"aux", aux}};
}

// Scripted BeforeDocGet and AfterGetComplete: an error per call number, and a step before answering.
class GetScriptedHooks final : public TransactionDefaultHooks {
 public:
  std::function<base::Error(int call)> beforeDocGet;
  base::Error afterGet;
  void BeforeDocGet(const std::string&, TransactionHookCallback cb) override {
    int n = 0;
    {
      std::lock_guard g(mu_);
      n = ++docGets_;
    }
    cb(beforeDocGet ? beforeDocGet(n) : base::Error{});
  }
  void AfterGetComplete(const std::string&, TransactionHookCallback cb) override { cb(afterGet); }

 private:
  std::mutex mu_;
  int docGets_ = 0;
};

class TransactionalGetSimTest : public testutil::transactionsSimSuite {
 protected:
  void SetUp() override {
    agent_ = connectBucketB({{"bucket_capabilities", {"subdoc.BinaryXattr", "subdoc.ReplicaRead", "subdoc.AccessDeleted"}},
                             {"serverGroup", "g1"}});
    ASSERT_NE(agent_, nullptr);
  }
  void TearDown() override {
    if (agent_) (void)agent_->Close();
  }

  transactionAttemptSettings settings(std::shared_ptr<TransactionHooks> hooks = nullptr) {
    transactionAttemptSettings s = testutil::attemptSettings(60s);
    s.hooks = hooks ? std::move(hooks) : defaultTransactionHooks();
    Agent* agent = agent_.get();
    s.bucketAgentProvider = [agent](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      if (bucket != "b") return std::unexpected(base::Error::New("bucket " + bucket + " not found"));
      return TransactionsBucketAgent{agent, ""};
    };
    s.logger = std::make_shared<internalTransactionLogWrapper>(lines_, s.transactionID);
    s.addCleanupRequest = [this](std::shared_ptr<TransactionsCleanupRequest> r) {
      std::lock_guard g(mu_);
      cleanups_.push_back(std::move(r));
      return true;
    };
    return s;
  }

  // The attempt "mine", pending, as restored with its staged writes.
  std::shared_ptr<transactionAttempt> attempt(std::shared_ptr<TransactionHooks> hooks = nullptr,
                                              bool nonFatal = false) {
    transactionAttemptSettings s = settings(std::move(hooks));
    s.enableNonFatalGets = nonFatal;
    std::vector<transactionStagedMutation> staged;
    for (const char* key : {"own-insert", "own-replace", "own-remove", "own-bin"}) {
      transactionStagedMutation m;
      m.OpType = std::string(key) == "own-remove" ? TransactionStagedMutationRemove : TransactionStagedMutationReplace;
      m.Agent = agent_.get();
      m.ScopeName = "_default";
      m.CollectionName = "_default";
      m.Key = key;
      staged.push_back(std::move(m));
    }
    auto a = transactionAttempt::Restore(s, getSimOwnID, TransactionAttemptStatePending,
                                         TransactionsBucketAgent{agent_.get(), ""}, "_default", "_default",
                                         getSimAtrKey, std::move(staged));
    a->afterFunc = [](base::Duration, std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    return a;
  }

  static void loadDocs(const getJson& docs) {
    getJson all = getJson::array();
    for (const getJson& d : docs) {
      getJson doc = {{"bucket", "b"}, {"key", d["key"]}};
      for (const char* member : {"deleted", "xattrs", "xattrs_binary", "flags"})
        if (d.contains(member)) doc[member] = d[member];
      if (d.contains("value")) {
        doc["value"] = d["value"];
        doc["datatype"] = 1;
        if (!d.contains("flags")) doc["flags"] = 0x02000000;
      }
      all.push_back(doc);
    }
    Post("/_sim/kv/documents", all);
  }
  // Each entry gets a pending CAS and an expiry, which every reader needs.
  static void loadAtr(getJson attempts) {
    for (auto& [id, entry] : attempts.items()) {
      entry["tst"] = "0x0000000000000000";
      entry["exp"] = 1000;
    }
    Post("/_sim/kv/documents", getJson::array({{{"bucket", "b"},
                                                {"key", getSimAtrKey},
                                                {"value_hex", "00"},
                                                {"xattrs", {{"attempts", attempts}}}}}));
  }
  static uint64_t casOf(const std::string& key) {
    for (const getJson& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["key"] == key) return d["cas"];
    return 0;
  }

  TransactionGetOptions options(const std::string& key) const {
    TransactionGetOptions o;
    o.Agent = agent_.get();
    o.ScopeName = "_default";
    o.CollectionName = "_default";
    o.Key = key;
    return o;
  }

  static std::pair<std::optional<TransactionGetResult>, base::Error> run(const std::shared_ptr<transactionAttempt>& a,
                                                                          TransactionGetOptions o) {
    std::promise<std::pair<std::optional<TransactionGetResult>, base::Error>> got;
    a->Get(std::move(o), [&](std::optional<TransactionGetResult> r, base::Error e) { got.set_value({r, e}); });
    auto f = got.get_future();
    if (f.wait_for(60s) != std::future_status::ready) return {std::nullopt, base::Error::New("no callback")};
    return f.get();
  }

  std::unique_ptr<Agent> agent_;
  std::shared_ptr<testutil::KeptLines> lines_ = std::make_shared<testutil::KeptLines>();
  std::mutex mu_;
  std::vector<std::shared_ptr<TransactionsCleanupRequest>> cleanups_;
};

TEST_F(TransactionalGetSimTest, TheVisibilityDecision) {
  const getJson old = {{"old", 1}};
  const getJson neu = {{"new", 2}};
  loadDocs(getJson::array({
      {{"key", "plain"}, {"value", old.dump()}},
      {{"key", "tomb"}, {"deleted", true}},
      {{"key", "own-insert"}, {"deleted", true}, {"xattrs", {{"txn", getSimTxn(getSimOwnID, "insert", neu, 0x02000000)}}}},
      {{"key", "own-replace"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn(getSimOwnID, "replace", neu)}}}},
      {{"key", "own-remove"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn(getSimOwnID, "remove")}}}},
      {{"key", "own-bin"}, {"deleted", true}, {"xattrs", {{"txn", getSimTxn(getSimOwnID, "insert", nullptr, 0x03000000)}}},
       {"xattrs_binary", {{"txn.op.bin", "00ff"}}}},
      {{"key", "pending"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn("p", "replace", neu)}}}},
      {{"key", "aborted"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn("ab", "replace", neu)}}}},
      {{"key", "committed"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn("c", "replace", neu)}}}},
      {{"key", "committed-remove"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn("c", "remove")}}}},
      {{"key", "completed"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn("co", "insert", neu)}}}},
      {{"key", "pending-insert"}, {"deleted", true}, {"xattrs", {{"txn", getSimTxn("p", "insert", neu)}}}},
      {{"key", "no-entry"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn("gone", "replace", neu)}}}},
      {{"key", "no-entry-tomb"}, {"deleted", true}, {"xattrs", {{"txn", getSimTxn("gone", "insert", neu)}}}},
      // Another attempt's binary replace of a JSON document: the reader sees the committed body.
      {{"key", "pending-bin"}, {"value", old.dump()}, {"xattrs", {{"txn", getSimTxn("p", "replace", nullptr, 0x03000000)}}},
       {"xattrs_binary", {{"txn.op.bin", "0102"}}}},
  }));
  loadAtr({{"p", {{"st", "PENDING"}}}, {"ab", {{"st", "ABORTED"}}}, {"c", {{"st", "COMMITTED"}}},
           {"co", {{"st", "COMPLETED"}}}});

  struct Row {
    std::string key;
    bool noRYOW;
    std::string serverGroup;
    std::string wantValue;  // empty: an error
    uint32_t wantFlags;
    std::string wantMetaAttempt;
    std::string wantErr;
  };
  const std::string oldS = old.dump(), newS = neu.dump();
  const std::vector<Row> rows = {
      {"plain", false, "", oldS, 0x02000000, "", ""},
      {"missing", false, "", "", 0, "", "doc was not found: document not found"},
      {"tomb", false, "", "", 0, "", "doc was a tombstone: document not found"},
      {"own-insert", false, "", newS, 0x02000000, "", ""},
      {"own-replace", false, "", newS, 0x02000000, "", ""},
      {"own-remove", false, "", "", 0, "", "doc was a staged remove: document not found"},
      {"own-bin", false, "", std::string("\x00\xff", 2), 0x03000000, "", ""},
      {"own-replace", true, "", oldS, 0x02000000, "", ""},
      {"own-insert", true, "", "", 0, "", "doc was a tombstone: document not found"},
      {"pending", false, "", oldS, 0x02000000, "p", ""},
      {"aborted", false, "", oldS, 0x02000000, "ab", ""},
      {"committed", false, "", newS, 0x02000000, "c", ""},
      {"committed-remove", false, "", "", 0, "", "doc was a staged remove: document not found"},
      {"completed", false, "", newS, 0x02000000, "co", ""},
      {"pending-insert", false, "", "", 0, "", "doc was a tombstone: document not found"},
      {"no-entry", false, "", oldS, 0x02000000, "", ""},
      {"no-entry-tomb", false, "", "", 0, "", "doc was a staged tombstone during resolution: document not found"},
      {"pending-bin", false, "", oldS, 0x02000000, "p", ""},
  };
  auto a = attempt();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key + (r.noRYOW ? " NoRYOW" : "") + (r.serverGroup.empty() ? "" : " in " + r.serverGroup));
    TransactionGetOptions o = options(r.key);
    o.NoRYOW = r.noRYOW;
    o.ServerGroup = r.serverGroup;
    auto [res, err] = run(a, o);
    if (!r.wantErr.empty()) {
      EXPECT_EQ(err.Message(), r.wantErr);
      EXPECT_EQ(asTransactionOperationFailedError(err), nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Value, r.wantValue);
    EXPECT_EQ(res->Flags, r.wantFlags);
    EXPECT_EQ(res->Cas, casOf(r.key));
    EXPECT_EQ(res->Meta.has_value(), !r.wantMetaAttempt.empty());
    if (res->Meta) {
      EXPECT_EQ(res->Meta->AttemptID, r.wantMetaAttempt);
      EXPECT_EQ(res->Meta->ATR.DocID, getSimAtrKey);
    }
  }
  EXPECT_EQ(a->StateBits(), 0u) << "no outcome above is an operation failure";
}

TEST_F(TransactionalGetSimTest, AReReadThatNamesAThirdAttemptDecidesForThatOne) {
  const getJson neu = {{"new", 2}};
  loadDocs(getJson::array({{{"key", "d"}, {"value", R"({"old":1})"}, {"xattrs", {{"txn", getSimTxn("gone", "replace", neu)}}}}}));
  loadAtr({{"third", {{"st", "COMMITTED"}}}});
  auto hooks = std::make_shared<GetScriptedHooks>();
  // Between the first read and the re-read, a third attempt stages the document.
  hooks->beforeDocGet = [&](int call) {
    if (call == 2)
      loadDocs(getJson::array({{{"key", "d"}, {"value", R"({"old":1})"}, {"xattrs", {{"txn", getSimTxn("third", "replace", {{"third", 3}})}}}}}));
    return base::Error{};
  };
  auto [res, err] = run(attempt(hooks), options("d"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res->Value, R"({"third":3})");
  ASSERT_TRUE(res->Meta);
  EXPECT_EQ(res->Meta->AttemptID, "third");
}

TEST_F(TransactionalGetSimTest, FailuresSetTheirBitsAndTheTransactionQueuesItsCleanupRequest) {
  loadDocs(getJson::array({{{"key", "d"}, {"value", "{}"}}}));
  struct Row {
    std::string name;
    base::Error beforeDocGet;
    base::Error afterGet;
    bool nonFatal;
    bool wantCanCommit;
    bool wantRollback;
    bool wantCleanup;
  };
  const std::vector<Row> rows = {
      {"transient fetch", ErrTransient, {}, false, false, true, false},
      {"transient fetch, non-fatal", ErrTransient, {}, true, true, true, false},
      {"hard fetch, non-fatal", ErrHard, {}, true, true, false, true},
      {"after-get hook", {}, base::Error::New("hooked"), false, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cleanups_.clear();
    auto hooks = std::make_shared<GetScriptedHooks>();
    hooks->beforeDocGet = [e = r.beforeDocGet](int) { return e; };
    hooks->afterGet = r.afterGet;
    auto txn = Transaction::New(testutil::managerSettings(), settings(hooks));
    txn->setAttempt(attempt(hooks, r.nonFatal));
    std::promise<base::Error> got;
    ASSERT_FALSE(txn->Get(options("d"), [&](std::optional<TransactionGetResult> res, base::Error e) {
      EXPECT_FALSE(res);
      got.set_value(e);
    }));
    base::Error err = got.get_future().get();
    EXPECT_NE(asTransactionOperationFailedError(err), nullptr) << err.Message();
    EXPECT_EQ(txn->CanCommit(), r.wantCanCommit);
    EXPECT_EQ(txn->ShouldRollback(), r.wantRollback);
    std::lock_guard g(mu_);
    EXPECT_EQ(cleanups_.size(), r.wantCleanup ? 1u : 0u);
  }
  bool logged = false;
  for (const std::string& l : lines_->Lines()) logged = logged || l.find("Get failed ") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quillon
