// The transactional get against the simulated cluster: documents and ATR entries loaded into it
// as other clients would have left them, and what the visibility decision shows of each.
#include <gtest/gtest.h>

#include <future>
#include <map>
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

// The one ATR document of these tests. getSimTxn names it in each document's metadata, loadAtr
// writes it and attempt() restores with it, so all three have to use this same key or the reader
// looks for entries where none were loaded.
constexpr const char* getSimAtrKey = "_txn:atr-183-#b2f";
// The attempt ID that decides whose writes a document carries: attempt() restores under it, and
// metadata staged with the same ID is the reader's own. Any other ID passed to getSimTxn plays
// another client.
constexpr const char* getSimOwnID = "mine";
// Used only for the attempt "mine"; another attempt gets an ID derived from its own, for instance
// "txn-of-p" for "p", so two attempts in one test also belong to two transactions.
constexpr const char* getSimTxnID = "11111111-2222-3333-4444-555555555555";

// A "txn" attribute of the attempt given, staging op over its ATR in b's default collection.
getJson getSimTxn(const std::string& attempt, const std::string& type, const getJson& staged = nullptr,
                  uint32_t userFlags = 0) {
  // The double braces matter: a single pair around two strings would build the JSON array ["type",
  // type] instead of an object. "stgd" is added only for a non-null body, so removes and binary
  // writes, which pass none, carry no such member.
  getJson op = {{"type", type}};
  if (!staged.is_null()) op["stgd"] = staged;
  // Stays an empty object, not null, when no flags are given. The own-replace row relies on that
  // case: it stages no "uf" and still expects flags 0x02000000.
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
  // Called with 1 for the first fetch and counting up over every document and repeat that uses
  // this object, not per key. Left empty, it lets each fetch go on; a returned error is handed to
  // that fetch.
  std::function<base::Error(int call)> beforeDocGet;
  // Given to every AfterGetComplete call; the default value means no error.
  base::Error afterGet;
  void BeforeDocGet(const std::string&, TransactionHookCallback cb) override {
    int n = 0;
    {
      // The lock covers the numbering alone. The script runs after it is released, because a
      // script may block for a while, as those that call awaitAnswered do, and must not hold up
      // another fetch asking for its number.
      std::lock_guard g(mu_);
      n = ++docGets_;
    }
    // The script finishes before cb is called, so whatever it loads into the simulator is in place
    // before this fetch goes on.
    cb(beforeDocGet ? beforeDocGet(n) : base::Error{});
  }
  void AfterGetComplete(const std::string&, TransactionHookCallback cb) override { cb(afterGet); }

 private:
  // Guards docGets_.
  std::mutex mu_;
  int docGets_ = 0;
};

// Connects an agent to bucket "b" of the simulator and gives the tests their steps: load documents
// and ATR entries over the control interface, restore the attempt "mine", run a get and wait for
// its callback, then read back what the server recorded. Timers and cleanup requests are captured
// instead of acted on; what they leave in waits_, threads_ and cleanups_ is guarded by mu_, since
// it can arrive on other threads.
class TransactionalGetSimTest : public testutil::transactionsSimSuite {
 protected:
  void SetUp() override {
    transactionsSimSuite::SetUp();
    // One node, in server group g1, holding every active copy; the replica of each chain is
    // unassigned.
    agent_ = connectBucketB({{"bucket_capabilities", {"subdoc.BinaryXattr", "subdoc.ReplicaRead", "subdoc.AccessDeleted"}},
                             {"serverGroup", "g1"}},
                            {{"numVBuckets", 64}, {"vbmap", getJson(64, getJson::array({0, -1}))}});
    // A fatal failure here keeps the test body from running, but TearDown still runs, which is why
    // it checks agent_ for null.
    ASSERT_NE(agent_, nullptr);
  }
  void TearDown() override {
    // Joins the timer threads one at a time, outside the lock: a callback still running may call
    // afterFunc, which takes mu_ and adds another thread. Joining under mu_ would deadlock, and
    // looking at the list just once could miss a thread added meanwhile; a joinable std::thread
    // that is destroyed ends the process.
    while (true) {
      std::thread t;
      {
        std::lock_guard g(mu_);
        if (threads_.empty()) break;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      t.join();
    }
    // Comes after the joins, so that no timer callback is still running when the agent closes.
    if (agent_) (void)agent_->Close();
  }

  // Settings for an attempt or a transaction on this fixture. They hold a raw pointer to the agent
  // and callbacks that use the fixture, so whatever takes them must not outlive the test. Null
  // hooks are replaced by the default ones.
  transactionAttemptSettings settings(std::shared_ptr<TransactionHooks> hooks = nullptr) {
    transactionAttemptSettings s = testutil::attemptSettings(60s);
    s.hooks = hooks ? std::move(hooks) : defaultTransactionHooks();
    Agent* agent = agent_.get();
    s.bucketAgentProvider = [agent](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      // Only "b" can be resolved; another bucket name gives an error, not a null agent.
      if (bucket != "b") return std::unexpected(base::Error::New("bucket " + bucket + " not found"));
      return TransactionsBucketAgent{agent, ""};
    };
    // Each logger writes to the same lines_, so a test can search the log of all its attempts
    // together.
    s.logger = std::make_shared<internalTransactionLogWrapper>(lines_, s.transactionID);
    // Keeps the request and reports it as accepted without running any cleanup, so the documents a
    // test loaded stay as they are and the requests can be counted.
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
    // The staged writes by which the attempt knows these four keys as its own. No body is set
    // here, so a value that a test expects for an own key can come only from the document loaded
    // into the simulator.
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
    // Each wait is recorded and ends at once, on a thread of its own as a timer's would.
    a->afterFunc = [this](base::Duration d, std::function<void()> fn) {
      std::lock_guard g(mu_);
      // Whole milliseconds, in the order the waits were asked for: expected values such as {1, 2}
      // mean a wait of 1 ms and then one of 2 ms.
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      // Running fn right here would call it with mu_ held, and an fn that schedules another wait
      // would then lock the same mutex twice. The thread is kept so that TearDown can join it.
      threads_.emplace_back(std::move(fn));
    };
    return a;
  }

  // Each entry needs a "key"; the bucket is filled in and other members are copied only when
  // present. Tests also call this from a hook, with a key loaded before, to play another client's
  // write in the middle of a get.
  static void loadDocs(const getJson& docs) {
    getJson all = getJson::array();
    for (const getJson& d : docs) {
      getJson doc = {{"bucket", "b"}, {"key", d["key"]}};
      for (const char* member : {"deleted", "xattrs", "xattrs_binary", "flags"})
        if (d.contains(member)) doc[member] = d[member];
      // Only a document with a body gets a datatype and, unless the test gives flags, the default
      // 0x02000000. A tombstone entry has no "value" and so gets neither.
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
    // The loop edits the entries through references, which is why the argument is taken by value.
    // The whole "attempts" map is posted at once, so a test names in one call all the entries it
    // needs; an attempt left out is one whose entry the reader will not find.
    for (auto& [id, entry] : attempts.items()) {
      entry["tst"] = "0x0000000000000000";
      entry["exp"] = 1000;
    }
    Post("/_sim/kv/documents", getJson::array({{{"bucket", "b"},
                                                {"key", getSimAtrKey},
                                                {"value_hex", "00"},
                                                {"xattrs", {{"attempts", attempts}}}}}));
  }
  // Asks the simulator, which assigns the CAS when a document is loaded, so tests need not know
  // the number beforehand. Gives 0 for a key that is not there.
  static uint64_t casOf(const std::string& key) {
    for (const getJson& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["key"] == key) return d["cas"];
    return 0;
  }

  // Options for a key in the default scope and collection. NoRYOW and ServerGroup keep their
  // defaults; a test sets them on the result.
  TransactionGetOptions options(const std::string& key) const {
    TransactionGetOptions o;
    o.Agent = agent_.get();
    o.ScopeName = "_default";
    o.CollectionName = "_default";
    o.Key = key;
    return o;
  }

  // Turns the callback into a return value. A get that never calls back gives the error "no
  // callback" after 60 seconds instead of hanging the test.
  static std::pair<std::optional<TransactionGetResult>, base::Error> run(const std::shared_ptr<transactionAttempt>& a,
                                                                          TransactionGetOptions o) {
    std::promise<std::pair<std::optional<TransactionGetResult>, base::Error>> got;
    a->Get(std::move(o), [&](std::optional<TransactionGetResult> r, base::Error e) { got.set_value({r, e}); });
    auto f = got.get_future();
    if (f.wait_for(60s) != std::future_status::ready) return {std::nullopt, base::Error::New("no callback")};
    return f.get();
  }


  // A key's position in the list is the index under which its value comes back: for {"b", "a"},
  // Values[0] belongs to b.
  TransactionGetMultiOptions multiOptions(const std::vector<std::string>& keys,
                                          TransactionGetMultiMode mode = TransactionGetMultiModeUnset) const {
    TransactionGetMultiOptions o;
    o.Mode = mode;
    for (const std::string& k : keys) {
      TransactionGetMultiSpec wanted;
      wanted.Agent = agent_.get();
      wanted.ScopeName = "_default";
      wanted.CollectionName = "_default";
      wanted.Key = k;
      wanted.index = 99;  // the engine numbers them itself
      o.Specs.push_back(std::move(wanted));
    }
    return o;
  }

  // The counterpart of run for several documents, with the same limit of 60 seconds.
  static std::pair<std::optional<TransactionGetMultiResult>, base::Error> runMulti(
      const std::shared_ptr<transactionAttempt>& a, TransactionGetMultiOptions o) {
    std::promise<std::pair<std::optional<TransactionGetMultiResult>, base::Error>> got;
    a->GetMulti(std::move(o), [&](std::optional<TransactionGetMultiResult> r, base::Error e) { got.set_value({r, e}); });
    auto f = got.get_future();
    if (f.wait_for(60s) != std::future_status::ready) return {std::nullopt, base::Error::New("no callback")};
    return f.get();
  }

  // By key, the lookups the server received: the reads, and the multi-get's confirming lookups
  // (the "txn" path alone).
  struct lookupCount {
    int reads = 0, confirms = 0;
  };
  // Counts from the server's record, which keeps growing during a test. A test that issues several
  // gets over the same keys has to compare the counts before and after each one.
  static std::map<std::string, lookupCount> lookupCounts() {
    std::map<std::string, lookupCount> out;
    for (const getJson& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const getJson& p : c["packets"]) {
        if (p["opcode"] != 0xd0) continue;
        const getJson& paths = p["subdoc"]["paths"];
        lookupCount& n = out[p["key"].get<std::string>()];
        // A confirming lookup has exactly one path, and that path is "txn". Any other lookup is a
        // read, including that of the ATR document.
        ++(paths.size() == 1 && paths[0]["path"] == "txn" ? n.confirms : n.reads);
      }
    return out;
  }
  // A key the server never saw gets a fresh entry from operator[], so the answer is 0.
  static int lookupsOf(const std::string& key, bool confirming = false) {
    const lookupCount n = lookupCounts()[key];
    return confirming ? n.confirms : n.reads;
  }
  // Waits until the server has answered a lookup of the key.
  static bool awaitAnswered(const std::string& key) {
    // Polls up to 2000 times with 5 ms between, so it gives up after somewhat more than 10 seconds
    // and returns false.
    for (int i = 0; i < 2000; ++i) {
      for (const getJson& node : sim_->Control("GET", "/_sim/kv/requests"))
        for (const getJson& r : node) {
          const std::string k = r["key"].is_string() ? r["key"].get<std::string>() : "";
          // Matches the end of the recorded key, so bytes in front of the name do no harm. It
          // follows that a key ending in the same letters matches too, and so does an earlier
          // lookup of this key: callers need a name not yet looked up in the test. A null status
          // means the request has no answer yet.
          if (r["opcode"] == 0xd0 && k.size() >= key.size() && k.compare(k.size() - key.size(), key.size(), key) == 0 &&
              !r["status"].is_null())
            return true;
        }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Owns the agent; options, settings and staged mutations hold raw pointers to it.
  std::unique_ptr<Agent> agent_;
  std::shared_ptr<testutil::KeptLines> lines_ = std::make_shared<testutil::KeptLines>();
  // Guards cleanups_, threads_ and waits_.
  std::mutex mu_;
  std::vector<std::shared_ptr<TransactionsCleanupRequest>> cleanups_;
  std::vector<std::thread> threads_;
  // The delays asked of afterFunc, in milliseconds. Tests that run several gets clear it before
  // each one they check.
  std::vector<int64_t> waits_;
};

// One attempt reads every row, so an outcome that marked the attempt as failed would also show in
// the rows after it and in the state bits checked at the end.
TEST_F(TransactionalGetSimTest, TheVisibilityDecision) {
  // Committed bodies are "old" and staged JSON bodies are "new", so the value returned tells which
  // of the two the decision chose.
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
  // "gone" is left out on purpose: the two no-entry documents name it, which makes the reader
  // handle metadata whose ATR entry is missing.
  loadAtr({{"p", {{"st", "PENDING"}}}, {"ab", {{"st", "ABORTED"}}}, {"c", {{"st", "COMMITTED"}}},
           {"co", {{"st", "COMPLETED"}}}});

  struct Row {
    std::string key;
    // When set, the attempt's own staged write is not shown: own-replace then gives the committed
    // body, and own-insert, which has none, is a tombstone.
    bool noRYOW;
    std::string serverGroup;
    std::string wantValue;  // empty: an error
    uint32_t wantFlags;
    // Empty when the result should carry no metadata.
    std::string wantMetaAttempt;
    // Empty when the get should succeed; this is the field that the loop branches on.
    std::string wantErr;
  };
  const std::string oldS = old.dump(), newS = neu.dump();
  // Read a row as document, options, outcome. "pending" carries a replace by "p", whose entry says
  // PENDING, so the old body is shown with p's metadata; "committed" names "c", whose entry says
  // COMMITTED, so the staged body is shown with c's. "no-entry" gives the old body and no
  // metadata. The binary row passes a length of 2, because its first byte is zero and would
  // otherwise end the string.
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
      {"plain", false, "g1", oldS, 0x02000000, "", ""},
      {"own-replace", false, "g1", newS, 0x02000000, "", ""},
      {"plain", false, "nowhere", "", 0, "", "document unretrievable"},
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
      // A document that cannot be shown is a plain error, not an operation failure, so the attempt
      // can go on to the next row.
      EXPECT_EQ(asTransactionOperationFailedError(err), nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Value, r.wantValue);
    EXPECT_EQ(res->Flags, r.wantFlags);
    // The CAS is the document's own in each case, even when the value shown is the staged one.
    EXPECT_EQ(res->Cas, casOf(r.key));
    // Metadata is expected only for another attempt whose entry was found: pending, aborted,
    // committed or completed. The attempt's own writes and documents without an entry have none.
    EXPECT_EQ(res->Meta.has_value(), !r.wantMetaAttempt.empty());
    if (res->Meta) {
      EXPECT_EQ(res->Meta->AttemptID, r.wantMetaAttempt);
      EXPECT_EQ(res->Meta->ATR.DocID, getSimAtrKey);
    }
  }
  EXPECT_EQ(a->StateBits(), 0u) << "no outcome above is an operation failure";

  // The contrast to the table: a call without an agent does become an operation failure, with the
  // invalid argument as its cause.
  TransactionGetOptions noAgent = options("plain");
  noAgent.Agent = nullptr;
  base::Error err = run(a, noAgent).second;
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_TRUE(base::Is(rec->InternalUnwrap(), ErrInvalidArgument)) << err.Message();
}

// The document first names "gone", which has no ATR entry, so the get reads it a second time. By
// then it names "third", and the decision has to follow that attempt's entry, not the metadata of
// the first read.
TEST_F(TransactionalGetSimTest, AReReadThatNamesAThirdAttemptDecidesForThatOne) {
  const getJson neu = {{"new", 2}};
  loadDocs(getJson::array({{{"key", "d"}, {"value", R"({"old":1})"}, {"xattrs", {{"txn", getSimTxn("gone", "replace", neu)}}}}}));
  loadAtr({{"third", {{"st", "COMMITTED"}}}});
  auto hooks = std::make_shared<GetScriptedHooks>();
  // Between the first read and the re-read, a third attempt stages the document.
  hooks->beforeDocGet = [&](int call) {
    // Call 1 is the first read and call 2 the re-read.
    if (call == 2)
      loadDocs(getJson::array({{{"key", "d"}, {"value", R"({"old":1})"}, {"xattrs", {{"txn", getSimTxn("third", "replace", {{"third", 3}})}}}}}));
    return base::Error{};
  };
  auto [res, err] = run(attempt(hooks), options("d"));
  ASSERT_FALSE(err) << err.Message();
  // Neither the old body nor the one staged by "gone": "third" is committed, so its staged body is
  // shown.
  EXPECT_EQ(res->Value, R"({"third":3})");
  ASSERT_TRUE(res->Meta);
  EXPECT_EQ(res->Meta->AttemptID, "third");
}

// Each row makes one get fail through a hook and checks what the transaction allows afterwards.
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
  // nonFatal turns only CanCommit around: a transient fetch error then leaves commit possible,
  // while rollback stays possible either way. A hard error rules out rollback even when non-fatal.
  // A cleanup request is expected in just those rows where rollback is ruled out, as nothing else
  // would then undo the attempt.
  const std::vector<Row> rows = {
      {"transient fetch", ErrTransient, {}, false, false, true, false},
      {"transient fetch, non-fatal", ErrTransient, {}, true, true, true, false},
      {"hard fetch, non-fatal", ErrHard, {}, true, true, false, true},
      {"after-get hook", {}, base::Error::New("hooked"), false, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share the fixture, so the count has to start from empty for each of them.
    cleanups_.clear();
    auto hooks = std::make_shared<GetScriptedHooks>();
    hooks->beforeDocGet = [e = r.beforeDocGet](int) { return e; };
    hooks->afterGet = r.afterGet;
    auto txn = Transaction::New(testutil::managerSettings(), settings(hooks));
    // Puts the restored attempt into the transaction, so that Get acts on "mine" with this row's
    // nonFatal setting.
    txn->setAttempt(attempt(hooks, r.nonFatal));
    std::promise<base::Error> got;
    // The returned error is only for a call that cannot start. The hook's error has to come
    // through the callback, without a result.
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
  // Searched once after all rows: one line from any of them is enough.
  bool logged = false;
  for (const std::string& l : lines_->Lines()) logged = logged || l.find("Get failed ") != std::string::npos;
  EXPECT_TRUE(logged);
}

using getMultiValues = std::map<std::size_t, std::string>;

TEST_F(TransactionalGetSimTest, MultiGetShowsOwnWritesAndLeavesOutWhatDoesNotExist) {
  const std::string oldS = R"({"old":1})", newS = R"({"new":2})";
  loadDocs(getJson::array({
      {{"key", "plain"}, {"value", oldS}},
      {{"key", "tomb"}, {"deleted", true}},
      {{"key", "own-insert"}, {"deleted", true}, {"xattrs", {{"txn", getSimTxn(getSimOwnID, "insert", getJson::parse(newS))}}}},
      {{"key", "own-replace"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn(getSimOwnID, "replace", getJson::parse(newS))}}}},
      {{"key", "own-remove"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn(getSimOwnID, "remove")}}}},
      {{"key", "pending"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn("p", "replace", getJson::parse(newS))}}}},
  }));
  loadAtr({{"p", {{"st", "PENDING"}}}});
  auto txn = Transaction::New(testutil::managerSettings(), settings());
  txn->setAttempt(attempt());
  std::promise<std::pair<std::optional<TransactionGetMultiResult>, base::Error>> got;
  ASSERT_FALSE(txn->GetMulti(
      multiOptions({"plain", "missing", "tomb", "own-insert", "own-replace", "own-remove", "pending"}),
      [&](std::optional<TransactionGetMultiResult> r, base::Error e) { got.set_value({r, e}); }));
  auto [res, err] = got.get_future().get();
  ASSERT_FALSE(err) << err.Message();
  // Indexes follow the order of the keys. 1 (missing), 2 (tomb) and 5 (own-remove) are absent from
  // the map and cause no error; 6 shows the committed body, because "p" is still pending.
  EXPECT_EQ(res->Values, (getMultiValues{{0, oldS}, {3, newS}, {4, newS}, {6, oldS}}));
  // own-insert was loaded without a body, hence without flags, and its metadata has no "uf";
  // 0x02000000 is expected all the same.
  EXPECT_EQ(res->Flags.at(3), 0x02000000u);
  EXPECT_EQ(txn->CurrentAttempt()->StateBits(), 0u);

  // One document goes through the single get's decision, errors included.
  auto a = attempt();
  auto [one, oneErr] = runMulti(a, multiOptions({"own-insert"}));
  ASSERT_FALSE(oneErr) << oneErr.Message();
  EXPECT_EQ(one->Values, (getMultiValues{{0, newS}}));
  // With a single key, a document that does not exist is an error, where a get of several would
  // leave it out.
  auto [none, tombErr] = runMulti(a, multiOptions({"tomb"}));
  EXPECT_EQ(tombErr.Message(), "doc was a tombstone: document not found");
}

// x is staged by a pending attempt and y by a committed one. As long as both are involved, the get
// cannot settle on one view and starts over.
TEST_F(TransactionalGetSimTest, MultiGetStartsOverWhileTwoOtherTransactionsAreInvolved) {
  const std::string oldS = R"({"old":1})", newS = R"({"new":2})";
  const getJson twoOthers = getJson::array({
      {{"key", "x"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn("p1", "replace", getJson::parse(newS))}}}},
      {{"key", "y"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn("p2", "replace", getJson::parse(newS))}}}},
  });
  loadDocs(twoOthers);
  loadAtr({{"p1", {{"st", "PENDING"}}}, {"p2", {{"st", "COMMITTED"}}}});

  // Without detection the first pass stands, and no ATR is read.
  auto [plain, plainErr] = runMulti(attempt(), multiOptions({"x", "y"}, TransactionGetMultiModeDisableReadSkewDetection));
  ASSERT_FALSE(plainErr) << plainErr.Message();
  // y shows its old body although p2 is committed: without reading the ATR, the get cannot know
  // that.
  EXPECT_EQ(plain->Values, (getMultiValues{{0, oldS}, {1, oldS}}));
  EXPECT_EQ(lookupsOf(getSimAtrKey), 0);

  // With it, the get starts over until y's transaction has unstaged it.
  auto hooks = std::make_shared<GetScriptedHooks>();
  hooks->beforeDocGet = [&](int call) {
    // Two fetches make a pass, so calls 1 to 4 are the first two passes and call 5 opens the
    // third. From then on y has no metadata, only p1 is left, and the pass stands; that gives two
    // start-overs and two waits.
    if (call == 5) loadDocs(getJson::array({{{"key", "y"}, {"value", R"({"y":3})"}}}));
    return base::Error{};
  };
  auto [res, err] = runMulti(attempt(hooks), multiOptions({"x", "y"}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res->Values, (getMultiValues{{0, oldS}, {1, R"({"y":3})"}}));
  std::lock_guard g(mu_);
  EXPECT_EQ(waits_, (std::vector<int64_t>{1, 2})) << "the backoff of each start-over, on the attempt's timers";
}

// The get asks for b first. Its fetch of b sees no transaction at all, and only the entry of t1,
// reached through a's metadata, tells that b was changed as well.
TEST_F(TransactionalGetSimTest, MultiGetFetchesAgainWhatItReadBeforeACommittedTransaction) {
  const std::string oldS = R"({"old":1})";
  loadDocs(getJson::array({{{"key", "a"}, {"value", oldS}}, {{"key", "b"}, {"value", oldS}}}));
  auto hooks = std::make_shared<GetScriptedHooks>();
  // b is read as it was; T1 then stages and commits both before a is read.
  hooks->beforeDocGet = [&](int call) {
    if (call == 2) {
      // Without this wait, t1's write could overtake the fetch of b, which would then already see
      // the metadata and leave nothing to fetch again.
      EXPECT_TRUE(awaitAnswered("b"));
      loadDocs(getJson::array({
          {{"key", "a"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn("t1", "replace", {{"a", 1}})}}}},
          {{"key", "b"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn("t1", "replace", {{"b", 1}})}}}},
      }));
      // The documents that t1 replaced, as its ATR entry lists them. b's place in this list is
      // what tells the get that its version of b is too old.
      const getJson listed = getJson::array({{{"bkt", "b"}, {"scp", "_default"}, {"col", "_default"}, {"id", "a"}},
                                             {{"bkt", "b"}, {"scp", "_default"}, {"col", "_default"}, {"id", "b"}}});
      loadAtr({{"t1", {{"st", "COMMITTED"}, {"rep", listed}}}});
    }
    return base::Error{};
  };
  auto [res, err] = runMulti(attempt(hooks), multiOptions({"b", "a"}));
  ASSERT_FALSE(err) << err.Message();
  // Index 0 is b, the first key asked for. Both values are t1's staged bodies, since the entry
  // says COMMITTED.
  EXPECT_EQ(res->Values, (getMultiValues{{0, R"({"b":1})"}, {1, R"({"a":1})"}}));
  // b is read twice, before and after t1, while the one read of a already carried the metadata.
  EXPECT_EQ(lookupsOf("b"), 2);
  EXPECT_EQ(lookupsOf("a"), 1);

  // T1's entry missing: its document is fetched once more, and the fetched versions stand.
  loadDocs(getJson::array({{{"key", "c"}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn("gone", "replace", {{"c", 1}})}}}},
                           {{"key", "d"}, {"value", oldS}}}));
  auto [missing, missingErr] = runMulti(attempt(), multiOptions({"c", "d"}));
  ASSERT_FALSE(missingErr) << missingErr.Message();
  EXPECT_EQ(missing->Values, (getMultiValues{{0, oldS}, {1, oldS}}));
  // Only c names the missing entry, so only c is read again; d keeps its first fetch.
  EXPECT_EQ(lookupsOf("c"), 2);
  EXPECT_EQ(lookupsOf("d"), 1);
}

// T1 writes both documents while the get reads one before it and the other after it: (a) T1
// commits and finishes between the two fetches, so neither carries its metadata; (b) the second
// carries it, T1's entry is gone when read, and only that one is fetched again. The first fetch's
// value must not stand beside T1's other write: the get starts over and shows T1 whole.
TEST_F(TransactionalGetSimTest, MultiGetShowsNoHalfOfATransactionThatEndsAmidIt) {
  const std::string oldS = R"({"old":1})", newS = R"({"new":2})";
  // Each row has document names of its own. awaitAnswered and lookupsOf look at the record of the
  // whole test, so a name used again would count lookups of the row before.
  struct Row {
    const char* name;
    std::string a, b;
    bool stagedWhenFetched;  // (b)
    std::vector<int64_t> waits;  // the start-over's backoff, after (b)'s fetch of b again
  };
  for (const Row& r : std::vector<Row>{{"committed between the fetches", "a1", "b1", false, {1}},
                                       {"entry removed before the state read", "a2", "b2", true, {1, 2}}}) {
    SCOPED_TRACE(r.name);
    const std::string &a = r.a, &b = r.b;
    loadDocs(getJson::array({{{"key", a}, {"value", oldS}}, {{"key", b}, {"value", oldS}}}));
    {
      std::lock_guard g(mu_);
      waits_.clear();
    }
    auto hooks = std::make_shared<GetScriptedHooks>();
    // Call 1 fetches a and call 2 fetches b. In row (b), call 3 is the repeated fetch of b. No ATR
    // is loaded in this test, which is how t1's entry comes to be gone.
    hooks->beforeDocGet = [&](int call) {
      if (call == 2) {
        EXPECT_TRUE(awaitAnswered(a));
        // In (a), b is already unstaged when it is fetched. In (b), it still has the old body with
        // t1's metadata, while a has already been written in both rows.
        getJson second = {{"key", b}, {"value", newS}};
        if (r.stagedWhenFetched)
          second = {{"key", b}, {"value", oldS}, {"xattrs", {{"txn", getSimTxn("t1", "replace", getJson::parse(newS))}}}};
        loadDocs(getJson::array({{{"key", a}, {"value", newS}}, second}));
      }
      // t1 finishes b as well, so the repeated fetch finds the new body without metadata. Beside
      // the old value of a, that would be half of t1.
      if (call == 3 && r.stagedWhenFetched) loadDocs(getJson::array({{{"key", b}, {"value", newS}}}));
      return base::Error{};
    };
    auto [res, err] = runMulti(attempt(hooks), multiOptions({a, b}));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res->Values, (getMultiValues{{0, newS}, {1, newS}}));
    EXPECT_EQ(lookupsOf(a, true), 2) << "the confirming round that saw the change, and the one after the start-over";
    std::lock_guard g(mu_);
    EXPECT_EQ(waits_, r.waits);
  }
}

// One lookup per document after the resolution, whatever the resolution read; none without
// detection, and none for a single document, which cannot be skewed.
TEST_F(TransactionalGetSimTest, MultiGetThatNothingDisturbsSendsOneConfirmingRound) {
  loadDocs(getJson::array({
      {{"key", "plain"}, {"value", "{}"}},
      {{"key", "tomb"}, {"deleted", true}},
      {{"key", "pending"}, {"value", "{}"}, {"xattrs", {{"txn", getSimTxn("p", "replace", {{"n", 1}})}}}},
  }));
  loadAtr({{"p", {{"st", "PENDING"}}}});
  const std::vector<std::string> keys = {"plain", "tomb", "pending", "missing"};
  struct Row {
    TransactionGetMultiMode mode;
    std::vector<std::string> keys;
    int confirms;
  };
  for (const Row& r : std::vector<Row>{{TransactionGetMultiModeUnset, keys, 1},
                                       {TransactionGetMultiModePrioritiseReadSkewDetection, keys, 1},
                                       {TransactionGetMultiModeDisableReadSkewDetection, keys, 0},
                                       {TransactionGetMultiModeUnset, {"plain"}, 0}}) {
    SCOPED_TRACE(::testing::Message() << r.mode << " " << r.keys.size());
    // The record runs on through all rows, so each row checks the difference from this snapshot.
    std::map<std::string, lookupCount> before = lookupCounts();
    auto [res, err] = runMulti(attempt(), multiOptions(r.keys, r.mode));
    ASSERT_FALSE(err) << err.Message();
    // Of the four keys, "plain" and "pending" have a value to show; "tomb" and "missing" are left
    // out but are still looked up and confirmed like the others.
    EXPECT_EQ(res->Values.size(), r.keys.size() == 1 ? 1u : 2u);
    std::map<std::string, lookupCount> after = lookupCounts();
    for (const std::string& k : r.keys) {
      EXPECT_EQ(after[k].reads - before[k].reads, 1) << k;
      EXPECT_EQ(after[k].confirms - before[k].confirms, r.confirms) << k;
    }
    // All the metadata names one ATR, so one read is enough, and it is made only when there is
    // more than one document and detection is on.
    EXPECT_EQ(after[getSimAtrKey].reads - before[getSimAtrKey].reads,
              r.keys.size() > 1 && r.mode != TransactionGetMultiModeDisableReadSkewDetection ? 1 : 0);
  }
}

// Drops the answer to one lookup at a time, first of a document, then of a confirmation, then of
// the ATR, and checks whether the mode makes the get fail, retry or settle for what it has.
TEST_F(TransactionalGetSimTest, MultiGetTimeOutsByMode) {
  loadDocs(getJson::array({{{"key", "slow"}, {"value", "{}"}}, {{"key", "quick"}, {"value", "{}"}}}));
  struct Row {
    TransactionGetMultiMode mode;
    bool wantValues;
  };
  // Only the mode that puts detection first tries the slow document again; the other two report
  // that the bound was exceeded.
  for (const Row& r : std::vector<Row>{{TransactionGetMultiModePrioritiseLatency, false},
                                       {TransactionGetMultiModeDisableReadSkewDetection, false},
                                       {TransactionGetMultiModePrioritiseReadSkewDetection, true}}) {
    SCOPED_TRACE(r.mode);
    {
      std::lock_guard g(mu_);
      waits_.clear();
    }
    // Swallows one lookup of "slow" and no more, as the retry in the last row succeeds. It is
    // therefore set again for each row.
    Post("/_sim/kv/fault", {{"opcode", 0xd0}, {"key", "slow"}, {"no_reply", true}});
    auto a = attempt();
    // A short time-out, so that the unanswered lookup is given up quickly.
    a->keyValueTimeout = 300ms;
    auto [res, err] = runMulti(a, multiOptions({"slow", "quick"}, r.mode));
    if (r.wantValues) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(res->Values.size(), 2u);
      std::lock_guard g(mu_);
      EXPECT_EQ(waits_, std::vector<int64_t>{1}) << "the document's own backoff";
    } else {
      const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
      ASSERT_NE(rec, nullptr) << err.Message();
      EXPECT_EQ(rec->InternalUnwrap().Message(), "bound for operation exceeded");
    }
  }

  // A confirming lookup that times out gives no unconfirmed values, but the bound's failure.
  {
    loadDocs(getJson::array({{{"key", "unconfirmed"}, {"value", "{}"}}}));
    auto hooks = std::make_shared<GetScriptedHooks>();
    hooks->beforeDocGet = [&](int call) {
      // Set only once the fetch of "unconfirmed" has been answered. Any sooner, the fault could
      // hit that fetch instead of the confirming lookup that comes after it.
      if (call == 2) {
        EXPECT_TRUE(awaitAnswered("unconfirmed"));
        Post("/_sim/kv/fault", {{"opcode", 0xd0}, {"key", "unconfirmed"}, {"no_reply", true}});
      }
      return base::Error{};
    };
    auto [res, err] = runMulti(attempt(hooks), multiOptions({"unconfirmed", "quick"}));
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->InternalUnwrap().Message(), "bound for operation exceeded");
    // One fetch and one confirmation: after the time-out, neither is sent again.
    EXPECT_EQ(lookupsOf("unconfirmed"), 1);
    EXPECT_EQ(lookupsOf("unconfirmed", true), 1);
  }

  // A time-out of the ATR read: with every document fetched the values stand, or, prioritising
  // detection, the get runs again.
  loadDocs(getJson::array({{{"key", "staged"}, {"value", "{}"}, {"xattrs", {{"txn", getSimTxn("p", "replace", {{"n", 1}})}}}}}));
  loadAtr({{"p", {{"st", "PENDING"}}}});
  for (TransactionGetMultiMode mode :
       {TransactionGetMultiModePrioritiseLatency, TransactionGetMultiModePrioritiseReadSkewDetection}) {
    SCOPED_TRACE(mode);
    {
      std::lock_guard g(mu_);
      waits_.clear();
    }
    Post("/_sim/kv/fault", {{"opcode", 0xd0}, {"key", getSimAtrKey}, {"no_reply", true}});
    auto a = attempt();
    a->keyValueTimeout = 300ms;
    auto [res, err] = runMulti(a, multiOptions({"staged", "quick"}, mode));
    ASSERT_FALSE(err) << err.Message();
    // Both modes return the same values, as "p" is pending and the committed bodies stand. Only
    // the waits tell them apart: none when latency comes first, one of 1 ms when the get runs
    // again.
    EXPECT_EQ(res->Values, (getMultiValues{{0, "{}"}, {1, "{}"}}));
    std::lock_guard g(mu_);
    EXPECT_EQ(waits_, mode == TransactionGetMultiModePrioritiseLatency ? std::vector<int64_t>{} : std::vector<int64_t>{1});
  }
}

TEST_F(TransactionalGetSimTest, MultiGetKeepsAtMostAHundredFetchesOutstanding) {
  getJson docs = getJson::array();
  std::vector<std::string> keys;
  // More than the limit of 100, so that 50 fetches have to wait for others to finish.
  for (int i = 0; i < 150; ++i) {
    keys.push_back("k" + std::to_string(i));
    docs.push_back({{"key", keys.back()}, {"value", "{\"i\":" + std::to_string(i) + "}"}});
  }
  loadDocs(docs);
  // Every fetch stays at its first step until released: the dispatcher starts 100 and waits.
  class HoldingHooks final : public TransactionDefaultHooks {
   public:
    // Guards holding and held.
    std::mutex mu;
    bool holding = true;
    // The callbacks of fetches stopped at their first step; calling one lets its fetch go on.
    std::vector<TransactionHookCallback> held;
    void BeforeDocGet(const std::string&, TransactionHookCallback cb) override {
      std::unique_lock g(mu);
      if (holding) {
        held.push_back(std::move(cb));
        return;
      }
      // Released before cb, because a fetch that goes on can lead to the next one being started,
      // which comes back into this method and needs the lock.
      g.unlock();
      cb({});
    }
  };
  auto hooks = std::make_shared<HoldingHooks>();
  std::promise<std::pair<std::optional<TransactionGetMultiResult>, base::Error>> got;
  attempt(hooks)->GetMulti(multiOptions(keys, TransactionGetMultiModeDisableReadSkewDetection),
                           [&](std::optional<TransactionGetMultiResult> r, base::Error e) { got.set_value({r, e}); });
  std::vector<TransactionHookCallback> release;
  {
    std::lock_guard g(hooks->mu);
    // Checked as soon as GetMulti has returned, so the first 100 fetches have to reach their hook
    // within that call, and the 101st must not.
    EXPECT_EQ(hooks->held.size(), 100u);
    // Switched off before any callback runs, so the remaining 50 fetches pass straight through.
    // The callbacks are moved out so that they can be called without the lock, for the same reason
    // as in the hook.
    hooks->holding = false;
    release = std::move(hooks->held);
  }
  for (TransactionHookCallback& cb : release) cb({});
  auto [res, err] = got.get_future().get();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(res->Values.size(), 150u);
  // Index 149 was fetched after the limit had been reached, and its value still has to land under
  // its own index.
  EXPECT_EQ(res->Values.at(149), R"({"i":149})");
}

}  // namespace
}  // namespace quillon
