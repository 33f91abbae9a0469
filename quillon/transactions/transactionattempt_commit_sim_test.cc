// Commit, unstaging and rollback of an attempt against the simulated cluster's key-value service:
// three documents staged by the attempt (an insert, a replace, a remove) and its PENDING entry
// are loaded as the staging would have left them, the attempt is restored over them, and the
// outcome is read from the simulator's document dump and the attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "crc32c/crc32c.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_lostcleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using commitJson = nlohmann::json;

// The same key is loaded as the ATR document, named in each staged "txn" and given to the restored
// attempt. The three must agree, or the engine would look for the entry in one place while the
// test reads it in another.
constexpr const char* commitAtrKey = "_txn:atr-183-#b2f";
// This is the entry's name under "attempts" in the ATR, so a field of it is reached by a path such
// as "attempts.c1.ins".
constexpr const char* commitAttemptID = "c1";
constexpr const char* commitTxnID = "11111111-2222-3333-4444-555555555555";

// Hooks answering with the error scripted for a point (and key) on one call, or on every call
// when onCall is 0; expiry answered true for the stages listed.
class CommitScriptedHooks final : public TransactionDefaultHooks {
 public:
  // Scripts are tried in the order given and the first match answers. They are not used up; onCall
  // alone decides whether a later call at the same point gets the error again.
  struct Script {
    std::string point;
    std::string key;  // empty: any
    base::Error err;
    // Calls are counted separately for each point and key. With the default of 1 the first call
    // fails and a retry passes, which is how a row with one scripted transient error can still end
    // in success.
    int onCall = 1;
  };
  CommitScriptedHooks(std::vector<Script> scripts, std::set<std::string> expiredStages)
      : scripts_(std::move(scripts)), expired_(std::move(expiredStages)) {}

  // Called as a document's unstaging begins and ends; a test counts what is in flight.
  std::function<void(const std::string& key)> onDocBegin;
  // Runs only from the hooks after a document's write. A document that fails at its hook before
  // the write begins but never ends here, so a count of what is in flight has to leave it out.
  std::function<void(const std::string& key)> onDocEnd;

  void BeforeATRCommit(TransactionHookCallback cb) override { answer("BeforeATRCommit", "", std::move(cb)); }
  void AfterATRCommit(TransactionHookCallback cb) override { answer("AfterATRCommit", "", std::move(cb)); }
  void BeforeATRCommitAmbiguityResolution(TransactionHookCallback cb) override {
    answer("BeforeATRCommitAmbiguityResolution", "", std::move(cb));
  }
  void BeforeATRComplete(TransactionHookCallback cb) override { answer("BeforeATRComplete", "", std::move(cb)); }
  void BeforeATRAborted(TransactionHookCallback cb) override { answer("BeforeATRAborted", "", std::move(cb)); }
  void BeforeATRRolledBack(TransactionHookCallback cb) override { answer("BeforeATRRolledBack", "", std::move(cb)); }
  void BeforeDocCommitted(const std::string& key, TransactionHookCallback cb) override {
    // The begin is reported before answering, because the answer may carry the unstaging on within
    // the same call, and the end would then be reported ahead of the begin.
    if (onDocBegin) onDocBegin(key);
    answer("BeforeDocCommitted", key, std::move(cb));
  }
  void AfterDocCommitted(const std::string& key, TransactionHookCallback cb) override {
    if (onDocEnd) onDocEnd(key);
    answer("AfterDocCommitted", key, std::move(cb));
  }
  void BeforeDocRemoved(const std::string& key, TransactionHookCallback cb) override {
    if (onDocBegin) onDocBegin(key);
    answer("BeforeDocRemoved", key, std::move(cb));
  }
  void AfterDocRemovedPostRetry(const std::string& key, TransactionHookCallback cb) override {
    if (onDocEnd) onDocEnd(key);
    answer("AfterDocRemovedPostRetry", key, std::move(cb));
  }
  void BeforeRollbackDeleteInserted(const std::string& key, TransactionHookCallback cb) override {
    answer("BeforeRollbackDeleteInserted", key, std::move(cb));
  }
  void BeforeDocRolledBack(const std::string& key, TransactionHookCallback cb) override {
    answer("BeforeDocRolledBack", key, std::move(cb));
  }
  void HasExpiredClientSideHook(const std::string& stage, const std::string&,
                                Continuation<bool, base::Error> cb) override {
    // Expiry depends on the stage alone, whatever the key and however often it is asked, so a
    // stage listed stays expired through every retry.
    cb(expired_.count(stage) > 0, {});
  }

  int Calls(const std::string& point, const std::string& key = "") const {
    std::lock_guard g(mu_);
    auto it = calls_.find(point + "/" + key);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  // Every scripted hook ends here. The call is counted first, then matched against the scripts,
  // and cb is called exactly once, with the script's error or with an empty one that lets the
  // engine go on.
  void answer(const std::string& point, const std::string& key, TransactionHookCallback cb) {
    int n;
    {
      // The lock covers the count only and is released before cb. The callback may run the next
      // stage on this thread and come back here, and std::mutex cannot be locked twice by one
      // thread. The scripts need no lock, since nothing changes them after construction.
      std::lock_guard g(mu_);
      n = ++calls_[point + "/" + key];
    }
    for (const Script& s : scripts_) {
      if (s.point == point && (s.key.empty() || s.key == key) && (s.onCall == 0 || s.onCall == n)) {
        cb(s.err);
        return;
      }
    }
    cb({});
  }

  std::vector<Script> scripts_;
  std::set<std::string> expired_;
  // Hooks may be called from several threads when documents are unstaged in parallel, so the
  // counts are guarded; mutable lets the const reader take the lock.
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
};

// Turns an asynchronous operation into a blocking one. The result is the error op returned at
// once, the error given to its callback, or a timeout error after 60 seconds. The callback may
// come only once, as setting a promise a second time throws.
base::Error commitSimRun(const std::function<base::Error(Continuation<base::Error>)>& op) {
  // The promise is shared with the callback, so one that arrives after the wait has timed out
  // still finds it alive.
  auto got = std::make_shared<std::promise<base::Error>>();
  // An error returned directly means the operation did not start and will not call back, so
  // waiting on the future here would only run into the timeout.
  if (base::Error err = op([got](base::Error e) { got->set_value(std::move(e)); })) return err;
  auto f = got->get_future();
  if (f.wait_for(60s) != std::future_status::ready) return base::Error::New("the operation never called back");
  return f.get();
}

// The "txn" attribute of a document this attempt staged over the body given, with that body's
// CRC-32C as the staging records it (cleanup commits only while it still matches).
commitJson stagedTxn(const std::string& type, const commitJson& stgd, const std::string& body,
                     const std::string& attempt = commitAttemptID) {
  // The checksum is written as "0x" and eight lower-case hexadecimal digits, padded with zeros, so
  // a value of 0xab would become "0x000000ab".
  commitJson op = {{"type", type}, {"crc32", fmt::format("0x{:08x}", crc32c::Value(body.data(), body.size()))}};
  // A null stgd leaves the member out altogether. A staged removal has no new body, and a staged
  // binary value is loaded through another attribute.
  if (!stgd.is_null()) op["stgd"] = stgd;
  commitJson txn = {{"id", {{"txn", commitTxnID}, {"atmpt", attempt}}},
                    {"atr", {{"id", commitAtrKey}, {"bkt", "b"}, {"coll", "_default"}, {"scp", "_default"}}},
                    {"op", op},
                    {"aux", commitJson::object()}};
  // Only a replace or a remove had a live document before it, so an insert has nothing to restore.
  // The values are fixed and are not the CASes 102 and 103 the documents are loaded with.
  if (type != "insert") txn["restore"] = {{"CAS", "0x0100000000000000"}, {"exptime", 0}, {"revid", "1"}};
  return txn;
}

// The fixture ties the simulator, one agent, an optional cleaner and the attempt under test
// together. A test calls connect first, since staged mutations and the cleaner hold the agent's
// raw pointer, then loadStaged, then transaction, and reads the outcome with dump. startCleaner
// has to come before any commit whose request is to be drained.
class CommitSimTest : public testutil::transactionsSimSuite {
 protected:
  // The order follows who uses what: retry threads run attempt code that may reach the cleaner and
  // the agent, so they are joined first, then the cleaner is closed, and the agent it works
  // through goes last.
  void TearDown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard g(mu_);
      // The threads are moved out under the lock and joined without it. A running retry may
      // schedule another one, which takes mu_, and a join that held the lock would then never
      // return.
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    if (cleaner_) cleaner_->Close();
    // A test whose connect failed has no agent to close.
    if (agent_) {
      (void)agent_->Close();
      // Destroyed only with the suite: a closed agent's configuration thread may still be
      // finishing, and destroying the agent under it is the agent's race, not this engine's.
      retired_.push_back(std::move(agent_));
    }
  }
  static void TearDownTestSuite() {
    // The retired agents are destroyed before the base suite tears down what they were connected
    // to.
    retired_.clear();
    transactionsSimSuite::TearDownTestSuite();
  }
  // GoogleTest builds a new fixture object for each test, so the list is static to keep closed
  // agents alive from one test to the next.
  static inline std::vector<std::unique_ptr<Agent>> retired_;  // main thread only

  Agent* connect(std::vector<std::string> caps = {"durableWrite", "subdoc.BinaryXattr", "subdoc.ReviveDocument",
                                                  "subdoc.ReplaceBodyWithXattr"}) {
    // The agent stays owned by the fixture and callers get a plain pointer, mostly to assert that
    // it is not null. The capabilities choose the unstaging path: leaving out
    // "subdoc.ReviveDocument" makes the engine read staged values back and write them itself.
    agent_ = connectBucketB({{"bucket_capabilities", caps}});
    return agent_.get();
  }

  // The ATR with this attempt's PENDING entry and the three staged documents: "ins" a tombstone
  // staging {"n":"new"}, "rep" {"n":"old"} staging {"n":"new"}, "rem" {"n":"old"} staged for
  // removal. Their CASes are 101, 102, 103.
  static void loadStaged(const std::string& repAttempt = commitAttemptID) {
    // The entry starts without any list of documents. The COMMITTED write adds them, which a later
    // test sees as a write to "attempts.c1.ins".
    commitJson entry = {{"tid", commitTxnID}, {"st", "PENDING"}, {"tst", "0x0000000000000001"}, {"exp", 60000}};
    // Loading again replaces what an earlier pass left behind, so a loop can start each pass from
    // the same state. repAttempt reaches only the metadata of "rep"; the other two documents and
    // the entry stay with this attempt.
    Post("/_sim/kv/documents",
         commitJson::array(
             {{{"bucket", "b"}, {"key", commitAtrKey}, {"value_hex", "00"},
               {"xattrs", {{"attempts", {{commitAttemptID, entry}}}}}},
              {{"bucket", "b"}, {"key", "ins"}, {"deleted", true}, {"cas", 101},
               {"xattrs", {{"txn", stagedTxn("insert", {{"n", "new"}}, "")}}}},
              {{"bucket", "b"}, {"key", "rep"}, {"value", R"({"n":"old"})"}, {"datatype", 1}, {"cas", 102},
               {"xattrs", {{"txn", stagedTxn("replace", {{"n", "new"}}, R"({"n":"old"})", repAttempt)}}}},
              {{"bucket", "b"}, {"key", "rem"}, {"value", R"({"n":"old"})"}, {"datatype", 1}, {"cas", 103},
               {"xattrs", {{"txn", stagedTxn("remove", nullptr, R"({"n":"old"})")}}}}}));
  }

  // Describes a document already loaded rather than staging one. The cas has to equal the loaded
  // one, because unstaging writes on the condition that the document still has it, and connect
  // must have run, because the agent's raw pointer is taken here.
  transactionStagedMutation staged(TransactionStagedMutationType type, const std::string& key, uint64_t cas) {
    transactionStagedMutation m;
    m.OpType = type;
    m.Agent = agent_.get();
    m.ScopeName = "_default";
    m.CollectionName = "_default";
    m.Key = key;
    m.Cas = cas;
    return m;
  }

  std::vector<transactionStagedMutation> threeStaged() {
    // The order matters, since serial unstaging and undoing follow it. A hard failure on "rep"
    // therefore leaves "ins" done and "rem" still staged. The CASes repeat those in loadStaged and
    // have to change together with them.
    return {staged(TransactionStagedMutationInsert, "ins", 101), staged(TransactionStagedMutationReplace, "rep", 102),
            staged(TransactionStagedMutationRemove, "rem", 103)};
  }

  // A transaction whose current attempt is restored as Pending over the loaded documents; its
  // clock held still with a minute left (also real time, which the capability wait uses).
  std::shared_ptr<Transaction> transaction(std::shared_ptr<TransactionHooks> hooks,
                                           std::vector<transactionStagedMutation> mutations,
                                           bool parallel = false, int limit = 0,
                                           base::Duration kvTimeout = std::chrono::seconds(2)) {
    // The same settings go to the transaction and to the restored attempt below, so both share the
    // hooks, the transaction ID and the cleanup callback.
    transactionAttemptSettings s = testutil::attemptSettings(60s);
    s.transactionID = commitTxnID;
    s.hooks = std::move(hooks);
    s.keyValueTimeout = kvTimeout;
    s.enableParallelUnstaging = parallel;
    s.unstagingParallelismLimit = limit;
    // Notes the state of each request so that a test can check what was queued, then hands it to
    // the cleaner if there is one. Without a cleaner it reports the request as accepted. The state
    // is read before req is moved away.
    s.addCleanupRequest = [this](std::shared_ptr<TransactionsCleanupRequest> req) {
      std::lock_guard g(mu_);
      cleanupStates_.push_back(req->State);
      return cleaner_ ? cleaner_->AddRequest(std::move(req)) : true;
    };
    auto txn = Transaction::New(testutil::managerSettings(), s);
    // Restore stands in for the staging phase: the attempt takes over the mutations as if it had
    // staged them, in state Pending and with its ATR already chosen. An empty list is allowed and
    // still gives a Pending attempt.
    attempt_ = transactionAttempt::Restore(s, commitAttemptID, TransactionAttemptStatePending,
                                           TransactionsBucketAgent{agent_.get(), ""}, "_default", "_default",
                                           commitAtrKey, std::move(mutations));
    // Retries at once, on a thread of their own as a timer's would run.
    attempt_->afterFunc = [this](base::Duration, std::function<void()> fn) {
      // Parallel unstagings can schedule retries at the same moment, so the list is locked. The
      // threads are kept rather than detached because they use this fixture, and TearDown has to
      // wait for them.
      std::lock_guard g(mu_);
      threads_.emplace_back(std::move(fn));
    };
    // The attempt is attached only after its timer has been replaced, so no retry can run on the
    // real one.
    txn->setAttempt(attempt_);
    return txn;
  }

  static std::map<std::string, commitJson> dump() {
    // Indexed by key alone, which is enough because every document is loaded into bucket "b" under
    // a key of its own. Two dumps can be compared whole to show that nothing changed.
    std::map<std::string, commitJson> out;
    for (const commitJson& d : sim_->Control("GET", "/_sim/kv/documents")) out[d["key"]] = d;
    return out;
  }

  // "staged" (it still carries "txn"), "gone" (absent, or a tombstone without it), else the
  // body's "n" ("old" or "new").
  static std::string docState(const std::map<std::string, commitJson>& docs, const std::string& key) {
    auto it = docs.find(key);
    if (it == docs.end()) return "gone";
    const commitJson& d = it->second;
    // Tested before "deleted", because a staged insert is a tombstone that carries "txn". The
    // other order would report it as gone.
    if (d["xattrs"].contains("txn")) return "staged";
    if (d["deleted"]) return "gone";
    // The body is parsed as JSON, so this serves only documents with a JSON body; the binary test
    // reads the dump directly.
    return commitJson::parse(d["value"].get<std::string>()).value("n", "?");
  }

  static std::string entryState(const std::map<std::string, commitJson>& docs) {
    const commitJson& attempts = docs.at(commitAtrKey)["xattrs"]["attempts"];
    // "none" means the entry was removed from an ATR that still exists. A missing ATR document
    // makes at() throw instead.
    if (!attempts.contains(commitAttemptID)) return "none";
    return attempts[commitAttemptID]["st"];
  }

  // The sub-document mutations on one key, in the order the server received them.
  static std::vector<commitJson> mutationsOf(const std::string& key, int opcode = 0xd1) {
    // The default opcode selects the mutations. Tests pass 0xd0 to see the reads and 0x02 to see
    // an insert written as a plain add.
    std::vector<commitJson> out;
    for (const commitJson& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const commitJson& p : c["packets"])
        if (p["opcode"] == opcode && p["key"] == key) out.push_back(p);
    return out;
  }

  // A cleaner without a worker over this agent, which the attempts' requests are queued to.
  void startCleaner() {
    TransactionsConfig c;
    c.CleanupQueueSize = 10;
    c.KeyValueTimeout = 2s;
    c.DurabilityLevel = TransactionDurabilityLevelMajority;
    // The pointer is captured rather than the fixture, so connect has to come first and the agent
    // must outlive the cleaner, which TearDown sees to.
    Agent* agent = agent_.get();
    c.BucketAgentProvider = [agent](const std::string&) -> base::Result<TransactionsBucketAgent> {
      return TransactionsBucketAgent{agent, ""};
    };
    cleaner_ = newStdCleaner(c);
  }

  // Runs the queued requests now and waits for their outcomes. A timeout gives an empty list,
  // which the caller's check for exactly one outcome turns into a failure.
  std::vector<TransactionsCleanupAttempt> drain() {
    auto got = std::make_shared<std::promise<std::vector<TransactionsCleanupAttempt>>>();
    cleaner_->ForceCleanupQueue([got](std::vector<TransactionsCleanupAttempt> o) { got->set_value(std::move(o)); });
    auto f = got->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return {};
    return f.get();
  }

  // One lost-cleanup scan of the ATR, which finds the entry long expired (its "tst" is 1); whether
  // it cleaned one attempt successfully.
  bool lostProcessATR() {
    TransactionsConfig c;
    c.KeyValueTimeout = 2s;
    c.DurabilityLevel = TransactionDurabilityLevelMajority;
    Agent* agent = agent_.get();
    c.BucketAgentProvider = [agent](const std::string&) -> base::Result<TransactionsBucketAgent> {
      return TransactionsBucketAgent{agent, ""};
    };
    // The scan is built over the fixture's cleaner, so startCleaner must have run before this.
    auto lost = stdLostTransactionCleaner::New(c, cleaner_);
    if (!lost) return false;
    auto got = std::make_shared<std::promise<bool>>();
    (*lost)->ProcessATR(agent, "", "_default", "_default", commitAtrKey,
                        [got](std::vector<TransactionsCleanupAttempt> outcomes, TransactionProcessATRStats,
                              base::Error err) {
                          // Exactly one outcome is expected, and it must not be marked IsReqular:
                          // that flag is true on outcomes drained from the queue and false on an
                          // attempt the scan found by itself.
                          got->set_value(!err && outcomes.size() == 1 && outcomes[0].Success &&
                                         !outcomes[0].IsReqular);
                        });
    auto f = got->get_future();
    // get() is reached only once the future is ready, since it would otherwise block without a
    // limit.
    return f.wait_for(60s) == std::future_status::ready && f.get();
  }

  // The body a reader sees, ignoring staged metadata: "gone" or the body's "n".
  static std::string visibleState(const std::map<std::string, commitJson>& docs, const std::string& key) {
    // Differs from docState only where "txn" is still present. With everything staged, "ins" is
    // gone here and the other two read "old", which is exactly the rolled-back picture.
    auto it = docs.find(key);
    if (it == docs.end() || it->second["deleted"]) return "gone";
    return commitJson::parse(it->second["value"].get<std::string>()).value("n", "?");
  }

  std::vector<TransactionAttemptState> cleanupStates() {
    // Returns a copy made under the lock, so a test can look at it while callbacks may still be
    // adding to the original.
    std::lock_guard g(mu_);
    return cleanupStates_;
  }

  std::unique_ptr<Agent> agent_;
  std::shared_ptr<stdTransactionsCleaner> cleaner_;
  std::shared_ptr<transactionAttempt> attempt_;
  // Guards threads_ and cleanupStates_, which the timer and cleanup callbacks append to from the
  // engine's threads.
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<TransactionAttemptState> cleanupStates_;
};

// Stage × fault → outcome. Each row runs a transaction of the three staged documents to its end
// (Commit, with its implicit rollback, or Rollback). A row that leaves work for cleanup then has
// its queued request drained, after which the transaction is whole: committed when the request
// says Committed, restored otherwise, and its entry gone.
TEST_F(CommitSimTest, StageAndFaultGiveTheOutcome) {
  using S = CommitScriptedHooks::Script;
  // The row describes two views that need not agree: reason and state are what the transaction
  // object reports, while docs and entry are what the server holds. After an ambiguous commit, for
  // instance, the attempt says Committing while the entry says COMMITTED.
  struct Row {
    const char* name;
    bool rollback;
    std::vector<S> hooks;
    std::set<std::string> expired;
    commitJson fault;  // a simulator fault, or null
    const char* wantText;  // in the error's text; null: no error
    TransactionErrorReason reason;
    TransactionAttemptState state;
    // The documents as the commit or rollback left them, before any queued cleanup has been
    // drained.
    std::array<const char*, 3> docs;  // ins, rep, rem
    const char* entry;
    bool cleanupQueued;
  };
  const auto fpc = TransactionErrorReasonTransactionFailedPostCommit;
  const auto ok = TransactionErrorReasonSuccess;
  // The arrays are ordered ins, rep, rem. "gone" is the right end for a committed remove as well
  // as for a rolled-back insert.
  const std::array<const char*, 3> committed{"new", "new", "gone"}, rolledBack{"gone", "old", "old"},
      untouched{"staged", "staged", "staged"};
  // An ambiguous answer on "rep" has two rows because the CAS decides. Scripted at the hook before
  // the write, nothing has landed, so the retry with CAS 102 still matches and succeeds. With the
  // fault's "apply" the write has landed and changed the CAS, so the same retry fails with a
  // mismatch although the document already reads "new". Error and reason are also separate: a
  // failed explicit rollback returns an error but leaves the reason at success, while a transient
  // failure to remove the entry returns none but reports the unfinished unstaging.
  const Row rows[] = {
      {"commit", false, {}, {}, nullptr, nullptr, ok, TransactionAttemptStateCompleted, committed, "none", false},
      {"COMMITTED write transient: rolled back", false, {{"BeforeATRCommit", "", ErrTransient}}, {}, nullptr,
       "transient", TransactionErrorReasonTransactionFailed, TransactionAttemptStateRolledBack, rolledBack, "none",
       false},
      {"COMMITTED write hard: left for cleanup", false, {{"BeforeATRCommit", "", ErrHard}}, {}, nullptr, "hard",
       TransactionErrorReasonTransactionFailed, TransactionAttemptStatePending, untouched, "PENDING", true},
      {"COMMITTED write landed, answer ambiguous: resolved", false, {}, {},
       {{"opcode", 0xd1}, {"key", commitAtrKey}, {"apply", true}, {"status", 0xa3}}, nullptr, ok,
       TransactionAttemptStateCompleted, committed, "none", false},
      {"COMMITTED write ambiguous, resolution fails: commit ambiguous", false,
       {{"AfterATRCommit", "", ErrAmbiguous}, {"BeforeATRCommitAmbiguityResolution", "", ErrHard}}, {}, nullptr,
       "hard", TransactionErrorReasonTransactionCommitAmbiguous, TransactionAttemptStateCommitting, untouched,
       "COMMITTED", true},
      {"expired at commit: rolled back", false, {}, {"commit"}, nullptr, "expired",
       TransactionErrorReasonTransactionExpired, TransactionAttemptStateRolledBack, rolledBack, "none", false},
      {"unstaging hard: serial stops there", false, {{"BeforeDocCommitted", "rep", ErrHard}}, {}, nullptr, "hard",
       fpc, TransactionAttemptStateCommitted, {"new", "staged", "staged"}, "COMMITTED", true},
      {"unstaging ambiguous: retried", false, {{"BeforeDocCommitted", "rep", ErrAmbiguous}}, {}, nullptr, nullptr, ok,
       TransactionAttemptStateCompleted, committed, "none", false},
      {"unstaging CAS mismatch: forced", false, {{"BeforeDocCommitted", "rep", ErrCasMismatch}}, {}, nullptr,
       nullptr, ok, TransactionAttemptStateCompleted, committed, "none", false},
      {"replace's document gone: unstaged as an insert", false,
       {{"BeforeDocCommitted", "rep", ErrDocumentNotFound}}, {}, nullptr, nullptr, ok,
       TransactionAttemptStateCompleted, committed, "none", false},
      {"insert meets a live document: forced replace", false, {{"BeforeDocCommitted", "ins", ErrDocumentExists}},
       {}, nullptr, nullptr, ok, TransactionAttemptStateCompleted, committed, "none", false},
      {"remove's document gone", false, {{"BeforeDocRemoved", "rem", ErrDocumentNotFound}}, {}, nullptr,
       "document not found", fpc, TransactionAttemptStateCommitted, {"new", "new", "staged"}, "COMMITTED", true},
      {"unstaging past the expiry: still written", false, {}, {"commitDoc"}, nullptr, nullptr, ok,
       TransactionAttemptStateCompleted, committed, "none", false},
      {"unstaging fails in overtime", false, {{"BeforeDocCommitted", "rep", ErrTransient}}, {"commitDoc"}, nullptr,
       "committing a replace failed during overtime", fpc, TransactionAttemptStateCommitted,
       {"new", "staged", "staged"}, "COMMITTED", true},
      {"unstaging write never answered: the deadline ends it, retried", false, {}, {},
       {{"opcode", 0xd1}, {"key", "rep"}, {"no_reply", true}}, nullptr, ok, TransactionAttemptStateCompleted,
       committed, "none", false},
      {"unstaging write landed, answer ambiguous: the CAS no longer matches", false, {}, {},
       {{"opcode", 0xd1}, {"key", "rep"}, {"apply", true}, {"status", 0xa3}}, "cas mismatch", fpc,
       TransactionAttemptStateCommitted, {"new", "new", "staged"}, "COMMITTED", true},
      {"entry removal transient: success, unstaging incomplete", false, {{"BeforeATRComplete", "", ErrTransient}},
       {}, nullptr, nullptr, fpc, TransactionAttemptStateCommitted, committed, "COMMITTED", true},
      {"entry removal hard: failure", false, {{"BeforeATRComplete", "", ErrHard}}, {}, nullptr, "hard", fpc,
       TransactionAttemptStateCommitted, committed, "COMMITTED", true},
      {"rollback", true, {}, {}, nullptr, nullptr, ok, TransactionAttemptStateRolledBack, rolledBack, "none", false},
      {"ABORTED write hard: left for cleanup", true, {{"BeforeATRAborted", "", ErrHard}}, {}, nullptr, "hard", ok,
       TransactionAttemptStatePending, untouched, "PENDING", true},
      {"undo transient: retried", true, {{"BeforeRollbackDeleteInserted", "ins", ErrTransient}}, {}, nullptr,
       nullptr, ok, TransactionAttemptStateRolledBack, rolledBack, "none", false},
      {"undo CAS mismatch: serial stops there", true, {{"BeforeDocRolledBack", "rep", ErrCasMismatch}}, {}, nullptr,
       "cas mismatch", ok, TransactionAttemptStateAborted, {"gone", "staged", "staged"}, "ABORTED", true},
      {"undo of a replace whose document is gone", true, {{"BeforeDocRolledBack", "rep", ErrDocumentNotFound}}, {},
       nullptr, "document not found", ok, TransactionAttemptStateAborted, {"gone", "staged", "staged"}, "ABORTED",
       true},
      {"entry removal after rollback hard", true, {{"BeforeATRRolledBack", "", ErrHard}}, {}, nullptr, "hard", ok,
       TransactionAttemptStateAborted, rolledBack, "ABORTED", true},
      {"rollback past the expiry: in overtime", true, {}, {"rollback"}, nullptr, nullptr, ok,
       TransactionAttemptStateRolledBack, rolledBack, "none", false},
      {"undo of an insert fails in overtime", true, {{"BeforeRollbackDeleteInserted", "ins", ErrTransient}},
       {"rollback"}, nullptr, "removing a staged insert failed during overtime", ok, TransactionAttemptStateAborted,
       untouched, "ABORTED", true},
      {"undo of a replace fails in overtime", true, {{"BeforeDocRolledBack", "rep", ErrTransient}}, {"rollback"},
       nullptr, "removing a staged remove or replace failed during overtime", ok, TransactionAttemptStateAborted,
       {"gone", "staged", "staged"}, "ABORTED", true},
      {"undo never answered: the deadline ends it, retried", true, {}, {},
       {{"opcode", 0xd1}, {"key", "rep"}, {"no_reply", true}}, nullptr, ok, TransactionAttemptStateRolledBack,
       rolledBack, "none", false},
  };
  // One agent for every row: each row loads the documents afresh, and its fault is used up.
  ASSERT_NE(connect(), nullptr);
  // Started before the first row so that each row's request is forwarded to it. It serves all
  // rows, and the queue is checked to be empty again after each drain.
  startCleaner();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Otherwise the previous row's request would be counted as this one's.
    cleanupStates_.clear();
    loadStaged();
    // Set before the transaction starts, as it has to meet the first matching request on that key.
    if (!row.fault.is_null()) Post("/_sim/kv/fault", row.fault);
    // New hooks for each row start their call counts at zero, so onCall 1 means the first call of
    // this row.
    auto hooks = std::make_shared<CommitScriptedHooks>(row.hooks, row.expired);
    // A short key-value timeout, so that a reply that never comes ends soon.
    auto txn = transaction(hooks, threeStaged(), false, 0, 500ms);

    base::Error err = commitSimRun([&](Continuation<base::Error> cb) {
      return row.rollback ? txn->Rollback(std::move(cb)) : txn->Commit(std::move(cb));
    });
    if (row.wantText == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // Whatever the cause, a failed commit or rollback reaches the caller as this one error type.
      EXPECT_NE(asTransactionOperationFailedError(err), nullptr);
      EXPECT_NE(err.Message().find(row.wantText), std::string::npos) << err.Message();
    }
    EXPECT_EQ(txn->FinalErrorToRaise(), row.reason);
    EXPECT_FALSE(txn->CanCommit());
    EXPECT_EQ(txn->Attempt().State, row.state);
    // One snapshot serves all the checks below, and the cleanup branch compares against it later.
    const auto docs = dump();
    EXPECT_EQ(docState(docs, "ins"), row.docs[0]);
    EXPECT_EQ(docState(docs, "rep"), row.docs[1]);
    EXPECT_EQ(docState(docs, "rem"), row.docs[2]);
    EXPECT_EQ(entryState(docs), row.entry);
    const std::vector<TransactionAttemptState> queued = cleanupStates();
    // This has to stop the test on failure, since queued[0] is read further down.
    ASSERT_EQ(queued.size(), row.cleanupQueued ? 1u : 0u);
    if (!row.cleanupQueued) continue;

    const std::vector<TransactionsCleanupAttempt> outcomes = drain();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].IsReqular);
    EXPECT_EQ(outcomes[0].AttemptID, commitAttemptID);
    EXPECT_EQ(cleaner_->QueueLength(), 0);
    // The state in the request, not the attempt's own, decides how cleanup should finish the
    // transaction: Committed means committing, while Aborted and Pending both mean the documents
    // end as they were.
    TransactionAttemptState finishedAs = queued[0];
    // Of the rows above, only the ambiguous commit with a failed resolution comes here. Other
    // requests queued as Pending have an entry that still says PENDING, and the cleaner can remove
    // that.
    if (queued[0] == TransactionAttemptStatePending && std::string(row.entry) == "COMMITTED") {
      // An ambiguous commit is queued as Pending, but its COMMITTED write landed: the marker the
      // removal adds already exists, so the entry stays (removing it would undo a commit) and
      // the documents with it, for the lost cleaner, which reads the entry's state and commits.
      EXPECT_FALSE(outcomes[0].Success);
      EXPECT_EQ(entryState(dump()), "COMMITTED");
      // The whole dump is compared, not just the states, so the failed cleanup is shown to have
      // changed nothing.
      EXPECT_EQ(dump(), docs);
      EXPECT_TRUE(lostProcessATR());
      finishedAs = TransactionAttemptStateCommitted;
    } else {
      EXPECT_TRUE(outcomes[0].Success);
    }
    const auto cleaned = dump();
    EXPECT_EQ(entryState(cleaned), "none");
    const std::array<const char*, 3> want = finishedAs == TransactionAttemptStateCommitted ? committed : rolledBack;
    size_t i = 0;
    // The keys have to follow the order of the arrays, as i moves along with them.
    for (const char* key : {"ins", "rep", "rem"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(visibleState(cleaned, key), want[i++]);
      // A pending request does no document work: its staged "txn" stays, naming an entry that
      // is gone, so readers and later writers take the document as it was.
      const bool txnLeft = cleaned.count(key) > 0 && cleaned.at(key)["xattrs"].contains("txn");
      // After the hard failure of the COMMITTED write, for example, the request is Pending and all
      // three documents were staged, so "txn" is expected on each. After an Aborted or Committed
      // request it is expected on none.
      EXPECT_EQ(txnLeft, finishedAs == TransactionAttemptStatePending && docState(docs, key) == "staged");
    }
  }
}

// Commit fails in both passes and the implicit rollback succeeds in both, so the final state is
// RolledBack either way. Only PreExpiryAutoRollback tells a rollback before the expiry from one
// after it.
TEST_F(CommitSimTest, ImplicitRollbackMarksTheAttemptOnlyBeforeExpiry) {
  ASSERT_NE(connect(), nullptr);
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "before expiry");
    loadStaged();
    auto txn = transaction(std::make_shared<CommitScriptedHooks>(
                               std::vector<CommitScriptedHooks::Script>{{"BeforeATRCommit", "", ErrTransient}},
                               expired ? std::set<std::string>{"commit"} : std::set<std::string>{}),
                           threeStaged());
    EXPECT_TRUE(commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); }));
    EXPECT_EQ(txn->Attempt().PreExpiryAutoRollback, !expired);
    EXPECT_EQ(txn->Attempt().State, TransactionAttemptStateRolledBack);
    // A second commit meets the gate, and with rollback forbidden nothing starts.
    base::Error again = commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); });
    EXPECT_NE(again.Message().find("transaction already aborted"), std::string::npos) << again.Message();
  }
}

// The failure of "ins" does not hold back the others, unlike serial unstaging, which stops at the
// first error. "rep" and "rem" are finished, while the entry stays COMMITTED because one document
// is still staged.
TEST_F(CommitSimTest, ParallelUnstagingWithinTheLimitAttemptsEveryDocument) {
  ASSERT_NE(connect(), nullptr);
  for (int limit : {1, 0}) {
    SCOPED_TRACE(limit);
    loadStaged();
    auto hooks = std::make_shared<CommitScriptedHooks>(
        std::vector<CommitScriptedHooks::Script>{{"BeforeDocCommitted", "ins", ErrHard}}, std::set<std::string>{});
    std::mutex mu;
    int inFlight = 0, most = 0;
    std::vector<std::string> begun;
    hooks->onDocBegin = [&](const std::string& key) {
      // The hooks may run on different threads, so the counters, which are locals captured by
      // reference, need a lock of their own.
      std::lock_guard g(mu);
      begun.push_back(key);
      // The failing one ends at once.
      if (key != "ins") most = std::max(most, ++inFlight);
    };
    hooks->onDocEnd = [&](const std::string&) {
      std::lock_guard g(mu);
      --inFlight;
    };
    auto txn = transaction(hooks, threeStaged(), true, limit);
    base::Error err = commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); });
    ASSERT_TRUE(err);
    // The single failure comes as it is, not merged.
    const TransactionOperationFailedError* f = asTransactionOperationFailedError(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ErrorClass(), TransactionErrorClassFailHard);
    EXPECT_EQ(f->ToRaise(), TransactionErrorReasonTransactionFailedPostCommit);
    EXPECT_EQ(begun.size(), 3u);
    // Only the limit of 1 gives a peak that can be checked. In the other pass the peak depends on
    // timing, so it is left open.
    if (limit == 1) {
      EXPECT_EQ(most, 1);
    }
    const auto docs = dump();
    EXPECT_EQ(docState(docs, "ins"), "staged");
    EXPECT_EQ(docState(docs, "rep"), "new");
    EXPECT_EQ(docState(docs, "rem"), "gone");
    EXPECT_EQ(entryState(docs), "COMMITTED");
  }
}

TEST_F(CommitSimTest, AllUnstagingsStartTogetherWithoutALimit) {
  ASSERT_NE(connect(), nullptr);
  loadStaged();
  // Each document's unstaging is held at its first hook until all three have reached it: with a
  // limit the commit would never call back.
  class HoldingHooks final : public TransactionDefaultHooks {
   public:
    void BeforeDocCommitted(const std::string&, TransactionHookCallback cb) override { hold(std::move(cb)); }
    void BeforeDocRemoved(const std::string&, TransactionHookCallback cb) override { hold(std::move(cb)); }

   private:
    // Each call parks its callback, and the third one releases them all. If a limit let only two
    // start, held_ would stay at two entries and commitSimRun would give up after its timeout.
    void hold(TransactionHookCallback cb) {
      std::vector<TransactionHookCallback> go;
      {
        std::lock_guard g(mu_);
        held_.push_back(std::move(cb));
        if (held_.size() == 3) go.swap(held_);
      }
      // The callbacks run after the lock is released, since they carry the unstaging on and may
      // take any path through the engine. The swap hands them to a single caller, so each runs
      // once.
      for (TransactionHookCallback& c : go) c({});
    }
    std::mutex mu_;
    std::vector<TransactionHookCallback> held_;
  };
  auto txn = transaction(std::make_shared<HoldingHooks>(), threeStaged(), true, -1);
  EXPECT_FALSE(commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); }));
  EXPECT_EQ(txn->Attempt().State, TransactionAttemptStateCompleted);
}

// Two hard failures come back as one error of class FailOther that holds both, where a single
// failure keeps its own class. It asks for neither a retry nor a rollback, because the transaction
// is already committed.
TEST_F(CommitSimTest, TwoParallelFailuresAreMerged) {
  ASSERT_NE(connect(), nullptr);
  loadStaged();
  auto txn = transaction(std::make_shared<CommitScriptedHooks>(
                             std::vector<CommitScriptedHooks::Script>{{"BeforeDocCommitted", "ins", ErrHard},
                                                                      {"BeforeDocRemoved", "rem", ErrHard}},
                             std::set<std::string>{}),
                         threeStaged(), true, 1000);
  base::Error err = commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); });
  const TransactionOperationFailedError* f = asTransactionOperationFailedError(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ErrorClass(), TransactionErrorClassFailOther);
  EXPECT_EQ(f->ToRaise(), TransactionErrorReasonTransactionFailedPostCommit);
  EXPECT_FALSE(f->Retry());
  EXPECT_FALSE(f->Rollback());
  const aggregateError* agg = base::As<aggregateError>(f->InternalUnwrap());
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->errors.size(), 2u);
  // The document between the two failing ones is still unstaged.
  EXPECT_EQ(docState(dump(), "rep"), "new");
}

// The attempt is Pending, so its entry exists on the server even though nothing is left to
// unstage. The commit therefore still marks the entry and then removes it, unlike an attempt that
// wrote nothing.
TEST_F(CommitSimTest, AnEmptiedStagedListStillWritesAndRemovesTheEntry) {
  ASSERT_NE(connect(), nullptr);
  loadStaged();
  auto txn = transaction(nullptr, {});
  EXPECT_FALSE(commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); }));
  EXPECT_EQ(txn->Attempt().State, TransactionAttemptStateCompleted);
  bool sawCommitted = false;
  // The entry is gone by the end, so the COMMITTED write can be seen only in the recorded packets,
  // where its list of inserts has to be an empty array.
  for (const commitJson& p : mutationsOf(commitAtrKey)) {
    for (const commitJson& e : p["subdoc"]["paths"]) {
      if (e["path"] == std::string("attempts.") + commitAttemptID + ".ins") {
        EXPECT_EQ(e["value"], "[]");
        sawCommitted = true;
      }
    }
  }
  EXPECT_TRUE(sawCommitted);
  EXPECT_EQ(entryState(dump()), "none");
}

TEST_F(CommitSimTest, WithReviveTheServerMovesTheStagedValue) {
  ASSERT_NE(connect(), nullptr);
  loadStaged();
  auto txn = transaction(nullptr, threeStaged());
  EXPECT_FALSE(commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); }));
  // No read-back; one mutation per document: the body from "txn.op.stgd", then "txn" deleted.
  EXPECT_TRUE(mutationsOf("rep", 0xd0).empty());
  for (const char* key : {"ins", "rep"}) {
    SCOPED_TRACE(key);
    std::vector<commitJson> sent = mutationsOf(key);
    ASSERT_EQ(sent.size(), 1u);
    const commitJson& paths = sent[0]["subdoc"]["paths"];
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0]["opcode"], 0xd3);
    EXPECT_EQ(paths[0]["flags"], 0x04);
    EXPECT_EQ(paths[0]["path"], "txn.op.stgd");
    EXPECT_EQ(paths[1]["opcode"], 0xc9);
    EXPECT_EQ(paths[1]["path"], "txn");
    // The insert's document is a tombstone, so its request carries document flags that the replace
    // of a live document does not need.
    EXPECT_EQ(sent[0]["subdoc"]["docflags"], std::string(key) == "ins" ? 0x14 : 0x00);
    // The write depends on the CAS from staging, so a document changed since then would not be
    // overwritten on this first try.
    EXPECT_EQ(sent[0]["cas"], std::string(key) == "ins" ? 101 : 102);
  }
}

TEST_F(CommitSimTest, ABinaryValueComesFromItsAttributeWithItsFlags) {
  ASSERT_NE(connect(), nullptr);
  loadStaged();
  // rep staged a binary value instead.
  commitJson txn = stagedTxn("replace", nullptr, R"({"n":"old"})");
  // Replaces the "rep" that loadStaged wrote. The CAS stays 102, so the mutation from threeStaged
  // still matches it.
  Post("/_sim/kv/documents", commitJson::array({{{"bucket", "b"},
                                                  {"key", "rep"},
                                                  {"value", R"({"n":"old"})"},
                                                  {"datatype", 1},
                                                  {"cas", 102},
                                                  {"xattrs", {{"txn", txn}}},
                                                  {"xattrs_binary", {{"txn.op.bin", "00ff01"}}}}}));
  std::vector<transactionStagedMutation> ms = threeStaged();
  // Index 1 is "rep". The flags travel in the staged mutation and have to appear on the committed
  // document, which is checked below.
  ms[1].StagedUserFlags = 0x03000000;
  auto t = transaction(nullptr, std::move(ms));
  EXPECT_FALSE(commitSimRun([&](auto cb) { return t->Commit(std::move(cb)); }));
  // Copied out of the map, which is a temporary; a reference into it would dangle after this
  // statement.
  const commitJson rep = dump().at("rep");
  EXPECT_EQ(rep["value_hex"], "00ff01");
  EXPECT_EQ(rep["flags"], 0x03000000);
  EXPECT_FALSE(rep["xattrs"].contains("txn"));
  std::vector<commitJson> sent = mutationsOf("rep");
  ASSERT_EQ(sent.size(), 1u);
  // The path flags differ from the 0x04 sent for a JSON value in the test above.
  EXPECT_EQ(sent[0]["subdoc"]["paths"][0]["flags"], 0x24);
  EXPECT_EQ(sent[0]["subdoc"]["paths"][0]["path"], "txn.op.bin");
}

TEST_F(CommitSimTest, WithoutReviveTheStagedValueIsReadBackAndWritten) {
  ASSERT_NE(connect({"durableWrite", "subdoc.BinaryXattr", "subdoc.ReplaceBodyWithXattr"}), nullptr);
  loadStaged();
  auto txn = transaction(nullptr, threeStaged());
  EXPECT_FALSE(commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); }));
  const auto docs = dump();
  EXPECT_EQ(docState(docs, "ins"), "new");
  EXPECT_EQ(docState(docs, "rep"), "new");
  EXPECT_EQ(docState(docs, "rem"), "gone");
  EXPECT_EQ(entryState(docs), "none");
  // The insert and the replace read "txn" first (the insert's as a tombstone); the replace's write
  // empties "txn", deletes it and sets the body; the insert is an add.
  ASSERT_EQ(mutationsOf("ins", 0xd0).size(), 1u);
  // Reading a tombstone's attributes takes this document flag; without it the staged insert could
  // not be found.
  EXPECT_EQ(mutationsOf("ins", 0xd0)[0]["subdoc"]["docflags"], 0x04);
  ASSERT_EQ(mutationsOf("rep", 0xd0).size(), 1u);
  EXPECT_EQ(mutationsOf("ins", 0x02).size(), 1u);
  std::vector<commitJson> sent = mutationsOf("rep");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::pair<int, std::string>> ops;
  for (const commitJson& e : sent[0]["subdoc"]["paths"]) ops.emplace_back(e["opcode"], e["path"]);
  // Compared as a list, so the order of the three operations counts as well as their presence.
  EXPECT_EQ(ops, (std::vector<std::pair<int, std::string>>{{0xc8, "txn"}, {0xc9, "txn"}, {0x01, ""}}));
}

// The CAS of "rep" still matches, so only the attempt ID in the metadata read back shows that the
// staged value belongs to another attempt. The commit then has to fail and leave the document
// alone.
TEST_F(CommitSimTest, WithoutReviveAnotherAttemptsMetadataIsNotOurs) {
  ASSERT_NE(connect({"durableWrite", "subdoc.BinaryXattr"}), nullptr);
  loadStaged("someone-else");
  auto txn = transaction(nullptr, threeStaged());
  base::Error err = commitSimRun([&](auto cb) { return txn->Commit(std::move(cb)); });
  const TransactionOperationFailedError* f = asTransactionOperationFailedError(err);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(base::Is(f->InternalUnwrap(), ErrOther)) << err.Message();
  EXPECT_EQ(f->ToRaise(), TransactionErrorReasonTransactionFailedPostCommit);
  EXPECT_EQ(docState(dump(), "rep"), "staged");
}

// The attempt is finished in either direction without touching the ATR, and afterwards neither
// commit nor rollback is open. One cleanup request is still issued, carrying the state
// NothingWritten; no cleaner is started, so it is only recorded.
TEST_F(CommitSimTest, CommitOrRollbackOfAnAttemptThatWroteNothingSendsNothing) {
  ASSERT_NE(connect(), nullptr);
  for (bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "rollback" : "commit");
    cleanupStates_.clear();
    auto txn = transaction(nullptr, {});
    // Restore gave the attempt the state Pending, with which even an empty list of mutations would
    // write the entry, so the state is set back here before the run.
    attempt_->state = TransactionAttemptStateNothingWritten;
    EXPECT_FALSE(commitSimRun(
        [&](auto cb) { return rollback ? txn->Rollback(std::move(cb)) : txn->Commit(std::move(cb)); }));
    EXPECT_EQ(txn->Attempt().State, TransactionAttemptStateNothingWritten);
    EXPECT_FALSE(txn->CanCommit());
    EXPECT_FALSE(txn->ShouldRollback());
    EXPECT_EQ(cleanupStates(), std::vector<TransactionAttemptState>{TransactionAttemptStateNothingWritten});
  }
  EXPECT_TRUE(mutationsOf(commitAtrKey).empty());
}

// Needs neither the fixture nor an agent. The error comes back directly and the callback is never
// used, which is the behaviour commitSimRun depends on when it returns a starting error without
// waiting.
TEST(CommitForwarders, WithoutAnAttemptNothingRuns) {
  auto txn = Transaction::New(testutil::managerSettings(), testutil::attemptSettings());
  EXPECT_TRUE(base::Is(txn->Commit([](base::Error) { ADD_FAILURE() << "called back"; }), ErrNoAttempt));
  EXPECT_TRUE(base::Is(txn->Rollback([](base::Error) { ADD_FAILURE() << "called back"; }), ErrNoAttempt));
}

}  // namespace
}  // namespace quillon
