// Staged inserts, replaces and removes through a transaction, against the simulated cluster's
// key-value service: the staged documents from its dump, the conflict resolution of an insert
// over other clients' leftovers, the attempt's own-record rules and the failure tables.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using stagingJson = nlohmann::json;

// The staging hooks, each answering with the error scripted for its call number (none once past);
// the expiry hook records its stages.
class StagingScriptedHooks final : public TransactionDefaultHooks, public testutil::hookScript {
 public:
  explicit StagingScriptedHooks(std::vector<Script> scripts = {}) : hookScript(std::move(scripts)) {}

  // Returns a copy made under the inherited mu_, since the engine can still be reporting stages
  // from another thread while the test reads them.
  std::vector<std::string> ExpiryStages() const {
    std::lock_guard g(mu_);
    return stages_;
  }
  // Left empty it expires nothing. The hook reads it outside the lock, so set it before the
  // transaction starts. Every check that reports this stage name answers true, not just the first.
  std::string expireAtStage;  // HasExpiredClientSideHook answers true for it

  void BeforeStagedInsert(const std::string&, TransactionHookCallback cb) override { answer("BeforeStagedInsert", std::move(cb)); }
  void AfterStagedInsertComplete(const std::string&, TransactionHookCallback cb) override {
    answer("AfterStagedInsertComplete", std::move(cb));
  }
  void BeforeStagedReplace(const std::string&, TransactionHookCallback cb) override { answer("BeforeStagedReplace", std::move(cb)); }
  void AfterStagedReplaceComplete(const std::string&, TransactionHookCallback cb) override {
    answer("AfterStagedReplaceComplete", std::move(cb));
  }
  void BeforeStagedRemove(const std::string&, TransactionHookCallback cb) override { answer("BeforeStagedRemove", std::move(cb)); }
  void AfterStagedRemoveComplete(const std::string&, TransactionHookCallback cb) override {
    answer("AfterStagedRemoveComplete", std::move(cb));
  }
  void BeforeRemoveStagedInsert(const std::string&, TransactionHookCallback cb) override {
    answer("BeforeRemoveStagedInsert", std::move(cb));
  }
  void AfterRemoveStagedInsert(const std::string&, TransactionHookCallback cb) override {
    answer("AfterRemoveStagedInsert", std::move(cb));
  }
  void BeforeGetDocInExistsDuringStagedInsert(const std::string&, TransactionHookCallback cb) override {
    answer("BeforeGetDocInExistsDuringStagedInsert", std::move(cb));
  }
  void BeforeRemovingDocDuringStagedInsert(const std::string&, TransactionHookCallback cb) override {
    answer("BeforeRemovingDocDuringStagedInsert", std::move(cb));
  }
  void BeforeATRPending(TransactionHookCallback cb) override { answer("BeforeATRPending", std::move(cb)); }
  // Records the stage before answering, so a stage that is made to expire still shows up in
  // ExpiryStages(). The guard's block closes before cb runs, because the continuation can carry
  // the operation on into a further hook that takes mu_ again.
  void HasExpiredClientSideHook(const std::string& stage, const std::string&,
                                Continuation<bool, base::Error> cb) override {
    {
      std::lock_guard g(mu_);
      stages_.push_back(stage);
    }
    cb(!expireAtStage.empty() && stage == expireAtStage, {});
  }

 private:
  std::vector<std::string> stages_;
};

// What one operation came to. An operation refused at the call and one that never called back have
// the same shape here: no res, and err set.
struct stagingOutcome {
  std::optional<TransactionGetResult> res;
  base::Error err;
};

// Both sides of loadForeign use this key: the staged document's "atr"."id" points at it and the
// ATR document is stored under it, so a lookup from the staged document ends at the loaded entry.
constexpr const char* stagingForeignAtr = "_txn:atr-9-#foreign";

class StagingSimTest : public testutil::transactionsSimSuite {
 public:
  // The threads are joined before the agent is closed, because a timer task can still be sending
  // through that agent. A test that has already closed and reset agent_ passes through here
  // without a second Close.
  void TearDown() override {
    for (std::thread& t : threads_) t.join();
    if (agent_) (void)agent_->Close();
  }

  // The fixture keeps ownership; the returned pointer is there for the null check. transaction()
  // copies the raw pointer out of agent_, so connect has to come first, and a new connect does not
  // reach transactions made earlier.
  Agent* connect(bool binaryXattr = true) {
    std::vector<std::string> caps = {"durableWrite", "tombstonedUserXAttrs"};
    if (binaryXattr) caps.push_back("subdoc.BinaryXattr");
    agent_ = connectBucketB({{"bucket_capabilities", caps}});
    return agent_.get();
  }

  // A transaction with one attempt; its clock moves only when a timer of the engine waits, by the
  // wait's length, and the timer's task runs on a thread of its own.
  std::shared_ptr<Transaction> transaction(std::shared_ptr<TransactionHooks> hooks = nullptr) {
    transactionAttemptSettings s = testutil::attemptSettings(60s);
    s.hooks = hooks ? std::move(hooks) : std::make_shared<StagingScriptedHooks>();
    Agent* agent = agent_.get();
    // The pointer is captured by value, so the transaction keeps this agent whatever agent_ holds
    // later. Bucket "b" is the one name that resolves, and it is also the bucket that loadForeign
    // writes into its ATR reference.
    s.bucketAgentProvider = [agent](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      if (bucket != "b") return std::unexpected(base::Error::New("bucket " + bucket + " not found"));
      return TransactionsBucketAgent{agent, ""};
    };
    // Counts the request, reports it as accepted and drops it, so no cleanup runs behind a test's
    // back and changes the documents it is about to inspect.
    s.addCleanupRequest = [this](std::shared_ptr<TransactionsCleanupRequest>) {
      cleanupRequests_.fetch_add(1);
      return true;
    };
    s.logger = std::make_shared<internalTransactionLogWrapper>(lines_, s.transactionID);
    // The original clock is read once, before it is overwritten below. From then on time is start
    // plus clockMs_: it stands still while the engine works, and after a single wait of 50 ms it
    // reads start + 50 ms.
    const TransactionClock::time_point start = s.clock();
    s.clock = [this, start] { return start + std::chrono::milliseconds(clockMs_.load()); };
    auto txn = Transaction::New(testutil::managerSettings(), std::move(s));
    EXPECT_FALSE(txn->NewAttempt());
    // This replaces the timer of the current attempt, which is why NewAttempt must come first; a
    // further attempt of the same transaction would not get it from here.
    txn->CurrentAttempt()->afterFunc = [this](base::Duration d, std::function<void()> fn) {
      // The clock moves before the task starts, so when fn runs the attempt already sees the wait
      // as over. The cast drops fractions of a millisecond: a wait of 1.5 ms adds 1.
      clockMs_.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      std::lock_guard g(mu_);
      // A separate thread rather than a direct call, so that fn does not run inside the engine's
      // own call to afterFunc, under whatever locks are held there. The lock covers threads_
      // because timers can be set from several threads.
      threads_.emplace_back(std::move(fn));
    };
    return txn;
  }

  // Turns the callback interface into a blocking call. The promise is captured by reference, which
  // works because this function stays on the stack while it waits for the callback.
  static stagingOutcome run(const std::function<base::Error(TransactionStoreCallback)>& op) {
    std::promise<stagingOutcome> got;
    base::Error now = op([&](std::optional<TransactionGetResult> res, base::Error err) {
      got.set_value({std::move(res), std::move(err)});
    });
    // An error returned by the call itself means the operation was refused outright, so there is
    // no callback to wait for; waiting would use up the whole timeout.
    if (now) return {std::nullopt, now};
    auto f = got.get_future();
    // This is real time, unlike the transaction's clock. It bounds a test whose callback gets
    // lost, and reports that as an ordinary error instead of hanging.
    if (f.wait_for(60s) != std::future_status::ready) return {std::nullopt, base::Error::New("never called back")};
    return f.get();
  }

  // The value is moved out inside the lambda, which is fine as long as run calls op once, as it
  // does. The key goes in without a CAS or any metadata, so whatever is stored under it is for the
  // engine to find out.
  stagingOutcome insert(Transaction& t, const std::string& key, std::string value = R"({"v": 1})",
                        uint32_t flags = 0x02000000) {
    return run([&](TransactionStoreCallback cb) {
      return t.Insert({agent_.get(), "", "_default", "_default", key, std::move(value), flags}, std::move(cb));
    });
  }
  // Static, unlike insert, because the agent, the collection and the key all travel in doc. The
  // CAS in doc matters: passing an outdated result is how a test provokes a conflict.
  static stagingOutcome replace(Transaction& t, TransactionGetResult doc, std::string value = R"({"v": 2})",
                                uint32_t flags = 0x02000000) {
    return run([&](TransactionStoreCallback cb) {
      return t.Replace({std::move(doc), std::move(value), flags}, std::move(cb));
    });
  }
  static stagingOutcome remove(Transaction& t, TransactionGetResult doc) {
    return run([&](TransactionStoreCallback cb) { return t.Remove({std::move(doc)}, std::move(cb)); });
  }

  // Searches the whole dump by key alone and gives JSON null if nothing matches. Tombstones are
  // listed too, with "deleted" set, which is how the tests look at staged inserts.
  static stagingJson dumped(const std::string& key) {
    for (const stagingJson& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["key"] == key) return d;
    return nullptr;
  }
  // Writes straight into the simulator, past the transaction, so it also serves as another
  // client's plain write to a key that is already there.
  static void load(stagingJson doc) {
    doc["bucket"] = "b";
    Post("/_sim/kv/documents", stagingJson::array({std::move(doc)}));
  }

  // What a read of the document would give: its CAS and flags, and its "txn" as metadata.
  TransactionGetResult read(const std::string& key) {
    // The document has to exist, since its fields are indexed without a check. The result is a
    // snapshot: any later change of the document leaves its CAS outdated.
    const stagingJson d = dumped(key);
    TransactionGetResult r;
    r.agent = agent_.get();
    r.scopeName = "_default";
    r.collectionName = "_default";
    r.key = key;
    r.Cas = d["cas"];
    r.Flags = d["flags"];
    // Meta stays empty for a document without "txn". With it, the engine can tell from the result
    // alone whose staged change it would be overwriting, as in the test of a replace over a
    // pending attempt.
    if (d["xattrs"].contains("txn")) {
      const stagingJson& txn = d["xattrs"]["txn"];
      TransactionMutableItemMeta m;
      m.TransactionID = txn["id"]["txn"];
      m.AttemptID = txn["id"]["atmpt"];
      // Falls back to an empty string because a staged remove carries no "op" in its id; plain
      // indexing would fail on such a document.
      m.OperationID = txn["id"].value("op", "");
      m.ATR = {txn["atr"]["bkt"], txn["atr"]["scp"], txn["atr"]["coll"], txn["atr"]["id"]};
      r.Meta = m;
    }
    return r;
  }

  // Another transaction's staged change of the key, its ATR entry in the given state (none: no
  // ATR document at all).
  static void loadForeign(const std::string& key, const std::string& type, bool tombstone, const std::string& atrState) {
    // The attempt id here must equal the key under "attempts" in the ATR document below, as it is
    // what ties the staged change to its entry and so to the entry's state.
    stagingJson txn = {{"id", {{"txn", "other-txn"}, {"atmpt", "other-attempt"}, {"op", "other-op"}}},
                       {"atr", {{"id", stagingForeignAtr}, {"bkt", "b"}, {"coll", "_default"}, {"scp", "_default"}}},
                       {"op", {{"type", type}, {"stgd", {{"theirs", true}}}}},
                       {"aux", stagingJson::object()}};
    // A tombstone is stored with no body, the form a staged insert has here. With tombstone false
    // the same "txn" sits on a document with a live body, which an insert has to delete before it
    // can stage its own.
    load({{"key", key}, {"value", tombstone ? "" : R"({"live":1})"}, {"datatype", tombstone ? 0 : 1},
          {"deleted", tombstone}, {"xattrs", {{"txn", txn}}}});
    if (atrState.empty()) return;
    load({{"key", stagingForeignAtr},
          {"value_hex", "00"},
          {"xattrs",
           {{"attempts",
             {{"other-attempt", {{"st", atrState}, {"tst", "0x0000000000000000"}, {"exp", 1000}}}}}}}});
  }

  // Null if the error is of another kind, such as a plain ErrDocumentExists. The tests use that to
  // tell a caller's mistake from a failure of the attempt.
  static const TransactionOperationFailedError* failed(const stagingOutcome& o) {
    return base::As<TransactionOperationFailedError>(o.err);
  }

  std::unique_ptr<Agent> agent_;
  // Guards threads_ alone; the clock offset and the cleanup counter are atomics, because engine
  // threads touch them without this lock.
  std::mutex mu_;
  std::vector<std::thread> threads_;
  // Belongs to the fixture, not to a transaction, so waits add up over the transactions of one
  // test unless it is set back.
  std::atomic<int64_t> clockMs_{0};
  std::atomic<int> cleanupRequests_{0};
  std::shared_ptr<testutil::KeptLines> lines_ = std::make_shared<testutil::KeptLines>();
};

TEST_F(StagingSimTest, TheStagedDocumentsAsTheServerKeepsThem) {
  for (bool binaryXattr : {true, false}) {
    SCOPED_TRACE(binaryXattr ? "binary attributes" : "no binary attributes");
    // Both passes use the same keys, so the second has to start from an empty cluster; otherwise
    // its first insert would meet the staged document of the first pass.
    Post("/_sim/kv/reset", stagingJson::object());
    ASSERT_NE(connect(binaryXattr), nullptr);
    auto hooks = std::make_shared<StagingScriptedHooks>();
    auto t = transaction(hooks);
    const std::string attemptID = t->CurrentAttempt()->ID();

    // A new key: a tombstone holding the caller's bytes, the ATR entry written once.
    stagingOutcome ins = insert(*t, "new", R"({"v":  1})");
    ASSERT_FALSE(ins.err) << ins.err.Message();
    stagingJson d = dumped("new");
    EXPECT_TRUE(d["deleted"].get<bool>());
    EXPECT_EQ(d["xattrs"]["txn"]["op"]["stgd"], (stagingJson{{"v", 1}}));
    EXPECT_EQ(d["xattrs"]["txn"]["id"]["txn"], t->ID());
    EXPECT_EQ(d["xattrs"]["txn"]["id"]["atmpt"], attemptID);
    EXPECT_EQ(d["xattrs"]["txn"]["id"]["op"], t->GetMutations().at(0).OperationID);
    EXPECT_EQ(d["xattrs"]["txn"]["aux"], (stagingJson{{"uf", 0x02000000}}));  // even without binary attributes
    EXPECT_EQ(ins.res->Cas, d["cas"]);
    // The result's flags depend on the capability while the stored "uf" does not: without binary
    // attributes the caller gets 0 back although 0x02000000 was staged.
    EXPECT_EQ(ins.res->Flags, binaryXattr ? 0x02000000u : 0u);
    EXPECT_TRUE(ins.res->Value.empty());
    // A plain staging carries no metadata in its result. Meta appears when the insert finds its
    // own earlier write by operation id, which other tests here check.
    EXPECT_FALSE(ins.res->Meta);
    // The attempt's ATR document is picked from the key of the first document staged, here "new".
    // The later operations join the same entry, which is why BeforeATRPending is expected a single
    // time for the whole pass.
    const std::string atrKey = transactionAtrIDList()[transactionAtrIndex("new")];
    EXPECT_EQ(d["xattrs"]["txn"]["atr"]["id"], atrKey);
    EXPECT_EQ(dumped(atrKey)["xattrs"]["attempts"][attemptID]["st"], "PENDING");

    // Over a plain tombstone: staged with its CAS.
    load({{"key", "tomb"}, {"deleted", true}});
    ASSERT_FALSE(insert(*t, "tomb").err);
    EXPECT_EQ(dumped("tomb")["xattrs"]["txn"]["op"]["type"], "insert");

    // A replace: the body stays, "restore" holds the document before.
    load({{"key", "rep"}, {"value", R"({"old":1})"}, {"datatype", 1}, {"flags", 0x02000000}, {"revno", 7}});
    // Read before the replace, because its CAS is what the replace is staged against. The stored
    // revision number 7 comes back as the string "7" in "restore".
    const TransactionGetResult before = read("rep");
    stagingOutcome rep = replace(*t, before);
    ASSERT_FALSE(rep.err) << rep.err.Message();
    d = dumped("rep");
    EXPECT_EQ(d["value"], R"({"old":1})");
    EXPECT_EQ(d["xattrs"]["txn"]["op"]["stgd"], (stagingJson{{"v", 2}}));
    EXPECT_EQ(d["xattrs"]["txn"]["restore"]["revid"], "7");
    // Here a replace differs from an insert: without binary attributes its "aux" is an empty
    // object, whereas the insert above kept "uf" in both passes.
    const stagingJson wantAux = binaryXattr ? stagingJson{{"uf", 0x02000000}} : stagingJson::object();
    EXPECT_EQ(d["xattrs"]["txn"]["aux"], wantAux);
    EXPECT_EQ(rep.res->Flags, binaryXattr ? 0x02000000u : 0u);
    EXPECT_EQ(rep.res->Cas, d["cas"]);

    // A remove: no operation id, "aux" empty.
    load({{"key", "rem"}, {"value", "{}"}, {"datatype", 1}});
    ASSERT_FALSE(remove(*t, read("rem")).err);
    d = dumped("rem");
    EXPECT_FALSE(d["deleted"].get<bool>());
    EXPECT_EQ(d["xattrs"]["txn"]["op"]["type"], "remove");
    EXPECT_FALSE(d["xattrs"]["txn"]["id"].contains("op"));
    EXPECT_EQ(d["xattrs"]["txn"]["aux"], stagingJson::object());

    // A binary replace: the value in "bin", the requirements in "fc", the flags as read sent again.
    load({{"key", "bin"}, {"value", "old"}, {"flags", 0x03000000}});
    // The length is given because the first byte is NUL: built from the bare literal, the string
    // would end there and be empty. The two bytes show up as "0001" in the dump.
    stagingOutcome bin = replace(*t, read("bin"), std::string("\x00\x01", 2), 0x03000000);
    if (binaryXattr) {
      ASSERT_FALSE(bin.err) << bin.err.Message();
      d = dumped("bin");
      EXPECT_EQ(d["xattrs_binary"], (stagingJson{{"txn.op.bin", "0001"}}));
      EXPECT_FALSE(d["xattrs"]["txn"]["op"].contains("stgd"));
      EXPECT_EQ(d["xattrs"]["txn"]["fc"].size(), 4u);
      EXPECT_EQ(d["flags"], 0x03000000);
      EXPECT_EQ(bin.res->Flags, 0x03000000u);
    } else {
      // Without the capability the binary value is refused before anything is staged, so the
      // document has no "txn". Another attempt would meet the same cluster, hence no retry, but
      // the four earlier stagings still have to be rolled back.
      ASSERT_NE(failed(bin), nullptr) << bin.err.Message();
      EXPECT_NE(bin.err.Message().find("server version 8.0.0"), std::string::npos) << bin.err.Message();
      EXPECT_FALSE(failed(bin)->Retry());
      EXPECT_TRUE(failed(bin)->Rollback());
      EXPECT_FALSE(dumped("bin")["xattrs"].contains("txn"));
    }
    EXPECT_EQ(hooks->Calls("BeforeATRPending"), 1);
    std::vector<TransactionStagedMutation> muts = t->GetMutations();
    // One record for each of new, tomb, rep, rem and bin, in the order they were staged; the
    // refused binary replace leaves none, which makes four. Index 2 is therefore the replace and 3
    // the remove in both passes.
    ASSERT_EQ(muts.size(), binaryXattr ? 5u : 4u);
    EXPECT_EQ(muts[0].OpType, TransactionStagedMutationInsert);
    EXPECT_EQ(muts[2].OpType, TransactionStagedMutationReplace);
    EXPECT_EQ(muts[3].OpType, TransactionStagedMutationRemove);
    // Closed by hand because TearDown closes just the agent held at the end, and the next pass
    // puts a new one in its place.
    if (agent_) (void)agent_->Close();
    agent_.reset();
  }
}

TEST_F(StagingSimTest, AnInsertResolvesWhatIsInItsWay) {
  ASSERT_NE(connect(), nullptr);
  // One conflict and its outcome. wantRetry counts only together with wantOperationFailed, as a
  // plain document-exists error has no retry flag to compare.
  struct Row {
    std::string name;
    std::string type;      // the foreign "op"."type"; empty: no "txn" at all
    bool tombstone = true;
    std::string atrState;  // the foreign entry's; empty: no ATR document
    bool landInBetween = false;  // a plain write lands between the conflict read and the delete
    std::string wantErr;   // empty: staged
    bool wantOperationFailed = false;
    bool wantRetry = false;
  };
  // A staged insert whose attempt is finished gives way, and a live body goes first, by a delete
  // with its CAS. A pending attempt is waited for until the deadline. A plain live document or a
  // staged change other than an insert fails at once as document exists.
  const std::vector<Row> rows = {
      {"completed", "insert", true, "COMPLETED", false, "", false, false},
      {"rolled back", "insert", true, "ROLLED_BACK", false, "", false, false},
      {"entry gone", "insert", true, "", false, "", false, false},
      {"live, deleted with its CAS", "insert", false, "COMPLETED", false, "", false, false},
      {"live, written in between", "insert", false, "COMPLETED", true, "cas mismatch", true, true},
      {"pending", "insert", true, "PENDING", false, "deadline expired before WWC was resolved", true, true},
      {"plain live document", "", false, "", false, "document exists", false, false},
      {"staged replace", "replace", false, "PENDING", false, "found staged non-insert mutation: document exists", false,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // r refers into rows, so the pointer difference is its index: the third row gets "k-2".
    // Separate keys keep one row's staged document out of the next row's way.
    const std::string key = "k-" + std::to_string(&r - rows.data());
    if (r.type.empty()) {
      load({{"key", key}, {"value", R"({"live":1})"}, {"datatype", 1}});
    } else {
      loadForeign(key, r.type, r.tombstone, r.atrState);
    }
    const stagingJson before = dumped(key);
    auto hooks = std::make_shared<StagingScriptedHooks>();
    // The write lands after the insert has read the conflicting document and before it deletes it.
    // The CAS it read is then outdated, so the delete fails instead of destroying the new body.
    hooks->onPoint = [&](const std::string& point) {
      if (point == "BeforeRemovingDocDuringStagedInsert" && r.landInBetween)
        load({{"key", key}, {"value", R"({"between":1})"}, {"datatype", 1}});
    };
    auto t = transaction(hooks);
    // Waiting in an earlier row moves the shared offset, so it is set back before this row's
    // insert; otherwise those waits would count in this row's clock as well.
    clockMs_ = 0;
    stagingOutcome o = insert(*t, key);
    if (r.wantErr.empty()) {
      ASSERT_FALSE(o.err) << o.err.Message();
      const stagingJson d = dumped(key);
      // This holds for the row with a live body too: that body has been deleted, and the new
      // insert sits on the tombstone that is left.
      EXPECT_TRUE(d["deleted"].get<bool>());
      EXPECT_EQ(d["xattrs"]["txn"]["id"]["txn"], t->ID());
      EXPECT_EQ(d["xattrs"]["txn"]["op"]["stgd"], (stagingJson{{"v", 1}}));
      EXPECT_EQ(o.res->Cas, d["cas"]);
      continue;
    }
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.Message().find(r.wantErr), std::string::npos) << o.err.Message();
    EXPECT_EQ(failed(o) != nullptr, r.wantOperationFailed) << o.err.Message();
    if (failed(o) != nullptr) {
      EXPECT_EQ(failed(o)->Retry(), r.wantRetry);
    } else {
      EXPECT_TRUE(base::Is(o.err, ErrDocumentExists)) << o.err.Message();
    }
    if (r.landInBetween) {
      EXPECT_EQ(dumped(key)["value"], R"({"between":1})");  // the write in between survives
    } else {
      // An equal CAS shows more than an equal body would: a write that put the same content back
      // would still have changed it.
      EXPECT_EQ(dumped(key)["cas"], before["cas"]);  // untouched
    }
  }
}

TEST_F(StagingSimTest, AReplaceOfADocumentAPendingAttemptStagedWaitsThenFails) {
  ASSERT_NE(connect(), nullptr);
  loadForeign("held", "replace", false, "PENDING");
  auto t = transaction();
  stagingOutcome o = replace(*t, read("held"));
  ASSERT_NE(failed(o), nullptr) << o.err.Message();
  EXPECT_TRUE(base::Is(failed(o)->InternalUnwrap(), ErrWriteWriteConflict)) << o.err.Message();
  EXPECT_TRUE(failed(o)->Retry());
  // The engine's waits add up to at least a second on the attempt's clock. None of it is slept,
  // since afterFunc moves the offset and starts the task straight away.
  EXPECT_GE(clockMs_.load(), 1000);
  EXPECT_EQ(dumped("held")["xattrs"]["txn"]["id"]["txn"], "other-txn");
  // The failure allows rollback: no cleanup request yet, and the forwarder's line.
  EXPECT_EQ(cleanupRequests_.load(), 0);
  const std::vector<std::string> lines = lines_->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with(" Replace failed"); }));
}

TEST_F(StagingSimTest, AnAmbiguousInsertThatLandedIsRecognisedByItsOperationID) {
  ASSERT_NE(connect(), nullptr);
  auto t = transaction();
  // The ATR entry first, so that the fault meets the staging write.
  ASSERT_FALSE(insert(*t, "first").err);
  // With "apply" the write takes effect but is answered with an error status, so the insert cannot
  // tell whether it landed. Sent again, it meets its own document, and the unchanged operation id
  // shows that the document is its own.
  Post("/_sim/kv/fault", {{"opcode", 0xd1}, {"key", "landed"}, {"status", 0xa3}, {"apply", true}});
  stagingOutcome o = insert(*t, "landed");
  ASSERT_FALSE(o.err) << o.err.Message();
  const stagingJson d = dumped("landed");
  EXPECT_EQ(o.res->Cas, d["cas"]);
  // Set here because the result comes from the document found in the cluster and not from the
  // write's reply, which was lost to the error.
  ASSERT_TRUE(o.res->Meta);
  EXPECT_EQ(o.res->Meta->AttemptID, t->CurrentAttempt()->ID());
  EXPECT_EQ(o.res->Meta->OperationID, d["xattrs"]["txn"]["id"]["op"]);
  EXPECT_EQ(o.res->Meta->ATR.DocID, d["xattrs"]["txn"]["atr"]["id"]);
  std::vector<TransactionStagedMutation> muts = t->GetMutations();
  ASSERT_EQ(muts.size(), 2u);
  // The record has to carry the CAS of the write that landed, although no successful reply ever
  // delivered it; later steps on this document depend on that value.
  EXPECT_EQ(muts[1].Cas, d["cas"]);
}

TEST_F(StagingSimTest, TheAttemptLockIsFreeWhileAStagingWriteIsOut) {
  ASSERT_NE(connect(), nullptr);
  auto t = transaction();
  ASSERT_FALSE(insert(*t, "first").err);  // the ATR entry, so that only the staging write is held
  Post("/_sim/kv/fault", {{"opcode", 0xd1}, {"key", "held"}, {"answers", {{{"hold", true}}}}});
  std::promise<stagingOutcome> got;
  // Called directly rather than through insert(), which would block on the held reply and never
  // get to the release below.
  ASSERT_FALSE(t->Insert({agent_.get(), "", "_default", "_default", "held", R"({"v": 1})", 0},
                         [&](std::optional<TransactionGetResult> res, base::Error err) {
                           got.set_value({std::move(res), std::move(err)});
                         }));
  // Waits until the simulator has seen the write for "held", so the check that follows really runs
  // while the request is out and not before it was sent.
  EXPECT_EQ(AwaitRecord({{"held", 1}})["held"], 1);
  // Takes the lock itself: it would wait for the reply if the insert held the lock across it.
  EXPECT_EQ(t->GetMutations().size(), 1u);
  // Until this point there is one record, for "first". The record of "held" is added once the
  // reply arrives, which makes two.
  Post("/_sim/kv/release", stagingJson::object());
  stagingOutcome o = got.get_future().get();
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(t->GetMutations().size(), 2u);
}

TEST_F(StagingSimTest, TheAttemptsOwnRecordDecides) {
  ASSERT_NE(connect(), nullptr);
  // steps runs the operations and returns the outcome of the last one; the earlier ones are
  // preparation. It takes the fixture because insert and read need its agent, while replace and
  // remove are static.
  struct Row {
    std::string name;
    std::function<stagingOutcome(StagingSimTest&, Transaction&, const std::string& key)> steps;
    std::string wantErr;  // empty: success
    bool wantRetry = false;
    TransactionStagedMutationType wantRecord = TransactionStagedMutationUnknown;  // Unknown: none
    std::string wantTxnType;  // the document's "op"."type" after; empty: no "txn"
    bool newKey = false;      // the rows that insert work on key + "-new"
  };
  const std::vector<Row> rows = {
      {"insert after remove stages a replace",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         // The staged remove leaves the live body in place, so the key is still taken and an
         // insert on a tombstone is impossible. The attempt's own record turns the insert into a
         // replace, and the remove record becomes a replace record.
         EXPECT_FALSE(remove(t, s.read(k)).err);
         return s.insert(t, k);
       },
       "", false, TransactionStagedMutationReplace, "replace", false},
      {"insert after insert",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         (void)s.insert(t, k + "-new");
         return s.insert(t, k + "-new");
       },
       "attempted to insert a document previously inserted in this transaction", false,
       TransactionStagedMutationInsert, "insert", true},
      {"insert after replace",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         EXPECT_FALSE(replace(t, s.read(k)).err);
         return s.insert(t, k);
       },
       "attempted to insert a document previously replaced in this transaction", false,
       TransactionStagedMutationReplace, "replace", false},
      {"replace after insert stays an insert",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         // There is no committed body to replace yet, so only the staged content changes: the
         // document stays a tombstone with type "insert", and so does the record.
         stagingOutcome ins = s.insert(t, k + "-new");
         return replace(t, *ins.res, R"({"v": 3})");
       },
       "", false, TransactionStagedMutationInsert, "insert", true},
      {"replace after insert with a CAS that moved",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         stagingOutcome ins = s.insert(t, k + "-new");
         // This replace moves the document's CAS, while ins.res keeps the one from before. The
         // last step uses ins.res again and so looks like a write over somebody else's change.
         EXPECT_FALSE(replace(t, *ins.res).err);
         return replace(t, *ins.res);
       },
       "concurrent Key-Value operations on the same document", false, TransactionStagedMutationInsert, "insert", true},
      {"replace after remove",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         EXPECT_FALSE(remove(t, s.read(k)).err);
         // Reads the document afresh, so its CAS is current and the refusal comes from the
         // attempt's own remove record, not from a mismatch.
         return replace(t, s.read(k));
       },
       "attempted to replace a document previously removed in this transaction", false,
       TransactionStagedMutationRemove, "remove", false},
      {"replace twice",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         stagingOutcome first = replace(t, s.read(k));
         return replace(t, *first.res, R"({"v": 4})");
       },
       "", false, TransactionStagedMutationReplace, "replace", false},
      {"remove after replace",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         stagingOutcome first = replace(t, s.read(k));
         return remove(t, *first.res);
       },
       "", false, TransactionStagedMutationRemove, "remove", false},
      {"remove of an own insert",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         // Nothing existed before this transaction, so the remove takes the insert back: the "txn"
         // attribute and the record both go, and no remove record takes their place.
         stagingOutcome ins = s.insert(t, k + "-new");
         return remove(t, *ins.res);
       },
       "", false, TransactionStagedMutationUnknown, "", true},
      {"removing twice",
       [](StagingSimTest& s, Transaction& t, const std::string& k) {
         EXPECT_FALSE(remove(t, s.read(k)).err);
         return remove(t, s.read(k));
       },
       "attempted to remove a document previously removed in this transaction", false,
       TransactionStagedMutationRemove, "remove", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string key = "own-" + std::to_string(&r - rows.data());
    // Loaded for the newKey rows as well, where it stays unused; those rows work on the key with
    // "-new" added, which does not exist at the start.
    load({{"key", key}, {"value", R"({"old":1})"}, {"datatype", 1}});
    auto t = transaction();
    stagingOutcome o = r.steps(*this, *t, key);
    if (r.wantErr.empty()) {
      ASSERT_FALSE(o.err) << o.err.Message();
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_NE(o.err.Message().find(r.wantErr), std::string::npos) << o.err.Message();
      if (r.wantErr.starts_with("attempted to insert")) {
        // A caller's mistake, not a failure of the attempt.
        EXPECT_EQ(failed(o), nullptr);
        EXPECT_TRUE(base::Is(o.err, ErrDocumentExists)) << o.err.Message();
        // The attempt goes on after the refused insert and can still commit what it staged before.
        // The refused replaces and removes below come back as operation failures instead.
        EXPECT_TRUE(t->CanCommit());
      } else {
        ASSERT_NE(failed(o), nullptr) << o.err.Message();
        EXPECT_EQ(failed(o)->Retry(), r.wantRetry);
      }
    }
    std::vector<TransactionStagedMutation> muts = t->GetMutations();
    const std::string staged = r.newKey ? key + "-new" : key;
    const stagingJson d = dumped(staged);
    if (r.wantRecord == TransactionStagedMutationUnknown) {
      EXPECT_TRUE(muts.empty() || muts.back().Key != staged);
    } else {
      ASSERT_FALSE(muts.empty());
      EXPECT_EQ(muts.back().OpType, r.wantRecord);
      // A second operation on a document takes over its record instead of adding one, so there is
      // a single record even after two stagings.
      EXPECT_EQ(muts.size(), 1u);
      if (!o.err) {
        // Compared on success only: after a refused operation the point is which record survives,
        // not its CAS.
        EXPECT_EQ(muts.back().Cas, d["cas"]);
      }
    }
    if (r.wantTxnType.empty()) {
      EXPECT_FALSE(d["xattrs"].contains("txn")) << d.dump();
    } else {
      EXPECT_EQ(d["xattrs"]["txn"]["op"]["type"], r.wantTxnType);
    }
    if (!o.err) {
      EXPECT_EQ(o.res->Cas, d["cas"]);
    }
  }
}

TEST_F(StagingSimTest, TheFailureTablesThroughTheHooks) {
  ASSERT_NE(connect(), nullptr);
  enum class Op { Insert, Replace, Remove, RemoveOwnInsert };
  // scripts fail an operation at a hook, expireAtStage at an expiry check. The want fields after
  // wantText are compared only on failure, so a success row's values there have no effect.
  struct Row {
    std::string name;
    Op op;
    std::vector<StagingScriptedHooks::Script> scripts;
    std::string expireAtStage;
    std::string wantText;  // in the error; empty: success
    bool wantRetry = false;
    bool wantRollback = true;
    TransactionErrorReason wantReason = TransactionErrorReasonTransactionFailed;
    bool wantOvertime = false;
    TransactionErrorClass wantClass = TransactionErrorClassFailOther;
  };
  // A Before hook fails the operation ahead of its write, an After hook once the write is done. A
  // script answers the first call of its point and later calls pass, which is how the ambiguous
  // insert gets through on its second try.
  const std::vector<Row> rows = {
      {"insert transient", Op::Insert, {{"BeforeStagedInsert", ErrTransient}}, "", "transient", true, true,
       TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailTransient},
      {"insert hard", Op::Insert, {{"BeforeStagedInsert", ErrHard}}, "", "hard", false, false,
       TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailHard},
      {"insert ambiguous is sent again", Op::Insert, {{"AfterStagedInsertComplete", ErrAmbiguous}}, "", "", false, true,
       TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailOther},
      {"insert expired in staging", Op::Insert, {{"BeforeStagedInsert", ErrAttemptExpired}}, "", "attempt expired",
       false, true, TransactionErrorReasonTransactionExpired, true, TransactionErrorClassFailExpiry},
      {"insert other", Op::Insert, {{"BeforeStagedInsert", base::Error::New("other")}}, "", "other", false, true,
       TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailOther},
      {"insert expired before", Op::Insert, {}, "insert", "a hook has marked this attempt expired", false, true,
       TransactionErrorReasonTransactionExpired, false, TransactionErrorClassFailExpiry},
      {"replace ambiguous is not sent again", Op::Replace, {{"AfterStagedReplaceComplete", ErrAmbiguous}}, "",
       "ambiguous", true, true, TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailAmbiguous},
      {"replace not found", Op::Replace, {{"BeforeStagedReplace", ErrDocumentNotFound}}, "",
       "document not found during staging", true, true, TransactionErrorReasonTransactionFailed, false,
       TransactionErrorClassFailDocNotFound},
      {"replace exists is a CAS mismatch", Op::Replace, {{"BeforeStagedReplace", ErrDocumentExists}}, "",
       "document exists", true, true, TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailCasMismatch},
      {"replace expired in staging (the remove stage)", Op::Replace, {}, "remove", "attempt expired", false, true,
       TransactionErrorReasonTransactionExpired, true, TransactionErrorClassFailExpiry},
      {"replace hard", Op::Replace, {{"AfterStagedReplaceComplete", ErrHard}}, "", "hard", false, false,
       TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailHard},
      {"remove expired in staging", Op::Remove, {{"BeforeStagedRemove", ErrAttemptExpired}}, "", "attempt expired",
       false, true, TransactionErrorReasonTransactionExpired, true, TransactionErrorClassFailExpiry},
      {"remove hard", Op::Remove, {{"AfterStagedRemoveComplete", ErrHard}}, "", "hard", false, false,
       TransactionErrorReasonTransactionFailed, false, TransactionErrorClassFailHard},
      {"taking back an insert expired", Op::RemoveOwnInsert, {{"BeforeRemoveStagedInsert", ErrAttemptExpired}}, "",
       "attempt expired", false, false, TransactionErrorReasonTransactionExpired, false,
       TransactionErrorClassFailExpiry},
      {"taking back an insert not found", Op::RemoveOwnInsert, {{"AfterRemoveStagedInsert", ErrDocumentNotFound}}, "",
       "staged document was modified since insert", true, true, TransactionErrorReasonTransactionFailed, false,
       TransactionErrorClassFailDocNotFound},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string key = "tab-" + std::to_string(&r - rows.data());
    load({{"key", key}, {"value", R"({"old":1})"}, {"datatype", 1}});
    auto hooks = std::make_shared<StagingScriptedHooks>(r.scripts);
    // Set back for each row, as the counter belongs to the fixture and the last check expects
    // exactly 0 or 1 for this row alone.
    cleanupRequests_ = 0;
    hooks->expireAtStage = r.expireAtStage;
    auto t = transaction(hooks);
    stagingOutcome o;
    switch (r.op) {
      case Op::Insert:
        o = insert(*t, key + "-new");
        break;
      case Op::Replace:
        o = replace(*t, read(key));
        break;
      case Op::Remove:
        o = remove(*t, read(key));
        break;
      case Op::RemoveOwnInsert: {
        // The insert has to succeed here, as the scripts of these rows name hooks that come up
        // only when the insert is taken back.
        stagingOutcome ins = insert(*t, key + "-new");
        ASSERT_FALSE(ins.err) << ins.err.Message();
        o = remove(*t, *ins.res);
        break;
      }
    }
    if (r.wantText.empty()) {
      ASSERT_FALSE(o.err) << o.err.Message();
      // The first write landed before AfterStagedInsertComplete reported it as ambiguous. The
      // second is sent with the same operation id, and the filled Meta shows the result was taken
      // from the document found.
      EXPECT_EQ(hooks->Calls("BeforeStagedInsert"), 2);  // sent again, recognised by its operation id
      ASSERT_TRUE(o.res->Meta);
      continue;
    }
    const TransactionOperationFailedError* f = failed(o);
    ASSERT_NE(f, nullptr) << o.err.Message();
    // The text is looked for in the wrapped error, so wording added by the failure around it
    // cannot satisfy the check.
    EXPECT_NE(f->InternalUnwrap().Message().find(r.wantText), std::string::npos) << f->InternalUnwrap().Message();
    EXPECT_EQ(f->Retry(), r.wantRetry);
    EXPECT_EQ(f->Rollback(), r.wantRollback);
    EXPECT_EQ(f->ToRaise(), r.wantReason);
    EXPECT_EQ(f->ErrorClass(), r.wantClass);
    // Expired is expected either from the row's own flag or from its reason. The second half
    // covers the rows that end with the expired reason though their wantOvertime is false.
    EXPECT_EQ(t->HasExpired(), r.wantOvertime || r.wantReason == TransactionErrorReasonTransactionExpired);
    // A failure that allows rollback leaves the attempt open for it, so no request is made yet.
    // One that forbids it, such as a hard error, ends the attempt there, and its leftovers are
    // handed over to cleanup.
    EXPECT_EQ(cleanupRequests_.load(), r.wantRollback ? 0 : 1);
  }
}

TEST_F(StagingSimTest, ExpiryChecksNameTheirStages) {
  ASSERT_NE(connect(), nullptr);
  load({{"key", "d"}, {"value", R"({"old":1})"}, {"datatype", 1}});
  auto hooks = std::make_shared<StagingScriptedHooks>();
  auto t = transaction(hooks);
  stagingOutcome ins = insert(*t, "n");
  ASSERT_FALSE(ins.err) << ins.err.Message();
  ASSERT_FALSE(replace(*t, read("d")).err);
  // Removes the attempt's own insert, which goes a different way from the remove of an existing
  // document and so checks the stage "removeStagedInsert" second.
  ASSERT_FALSE(remove(*t, *ins.res).err);
  std::vector<std::string> stages = hooks->ExpiryStages();
  // The ATR write's own stage comes between; the rest in order.
  std::erase(stages, "atrPending");
  // Two checks for each operation, in order: "insert" twice for the insert, "replace" and "remove"
  // for the replace, "remove" and "removeStagedInsert" for taking back the insert. A change to
  // these names also changes what expireAtStage matches.
  EXPECT_EQ(stages, (std::vector<std::string>{"insert", "insert", "replace", "remove", "remove",
                                              "removeStagedInsert"}));
}

TEST(StagingForwarderTest, WithoutAnAttemptNothingRuns) {
  // NewAttempt is left out on purpose for this case. The test needs no fixture and no agent, since
  // the calls come back before any request.
  auto t = Transaction::New(testutil::managerSettings(), testutil::attemptSettings());
  bool called = false;
  auto cb = [&](std::optional<TransactionGetResult>, base::Error) { called = true; };
  // The refusal is the return value and cb stays uncalled. A caller therefore handles each failure
  // in one place: a returned error means that no callback follows.
  EXPECT_TRUE(base::Is(t->Insert({}, cb), ErrNoAttempt));
  EXPECT_TRUE(base::Is(t->Replace({}, cb), ErrNoAttempt));
  EXPECT_TRUE(base::Is(t->Remove({}, cb), ErrNoAttempt));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quillon
