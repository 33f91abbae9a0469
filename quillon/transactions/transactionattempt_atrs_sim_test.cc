// The attempt's ATR entry writes, its reads of other attempts' entries and the write-write
// conflict poll, against the simulated cluster's key-value service: op lists as the server
// received them, entries from its document dump.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "quillon/core/errors.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using atrJson = nlohmann::json;

// Attempts made by the fixture are pinned to this key instead of choosing their own, so loadAtr,
// atrDocument and atrRequests can all address one known document.
constexpr const char* atrSimKey = "_txn:atr-183-#b2f";
constexpr const char* atrSimAttempt = "a1";

// The ATR hooks, each answering with the error scripted for its call number (none once past).
class AtrScriptedHooks final : public TransactionDefaultHooks, public testutil::hookScript {
 public:
  // With no scripts each hook answers without an error, so an instance can also serve just to
  // count calls or to run onPoint.
  explicit AtrScriptedHooks(std::vector<Script> scripts = {}) : hookScript(std::move(scripts)) {}

  // Expired answers of HasExpiredClientSideHook, per call from the first.
  std::vector<bool> expired;

  void BeforeATRPending(TransactionHookCallback cb) override { answer("BeforeATRPending", std::move(cb)); }
  void AfterATRPending(TransactionHookCallback cb) override { answer("AfterATRPending", std::move(cb)); }
  void BeforeATRCommit(TransactionHookCallback cb) override { answer("BeforeATRCommit", std::move(cb)); }
  void AfterATRCommit(TransactionHookCallback cb) override { answer("AfterATRCommit", std::move(cb)); }
  void BeforeATRComplete(TransactionHookCallback cb) override { answer("BeforeATRComplete", std::move(cb)); }
  void AfterATRComplete(TransactionHookCallback cb) override { answer("AfterATRComplete", std::move(cb)); }
  void BeforeATRAborted(TransactionHookCallback cb) override { answer("BeforeATRAborted", std::move(cb)); }
  void AfterATRAborted(TransactionHookCallback cb) override { answer("AfterATRAborted", std::move(cb)); }
  void BeforeATRRolledBack(TransactionHookCallback cb) override { answer("BeforeATRRolledBack", std::move(cb)); }
  void AfterATRRolledBack(TransactionHookCallback cb) override { answer("AfterATRRolledBack", std::move(cb)); }
  void BeforeATRCommitAmbiguityResolution(TransactionHookCallback cb) override {
    answer("BeforeATRCommitAmbiguityResolution", std::move(cb));
  }
  void BeforeCheckATREntryForBlockingDoc(const std::string&, TransactionHookCallback cb) override {
    answer("BeforeCheckATREntryForBlockingDoc", std::move(cb));
  }
  // The count is kept per stage and starts at 1, so call n reads expired[n - 1]; past the end the
  // size test fails first and the answer is "not expired". With expired = {true}, the first check
  // of a stage says expired and its second says no. The "expired:" prefix keeps these counts apart
  // from the hook names, and tests read them back as Calls("expired:atrAbort").
  void HasExpiredClientSideHook(const std::string& stage, const std::string&,
                                Continuation<bool, base::Error> cb) override {
    const int n = count("expired:" + stage);
    cb(n <= static_cast<int>(expired.size()) && expired[static_cast<size_t>(n - 1)], {});
  }
};

// Starts an operation and waits for its callback.
base::Error atrSimRun(const std::function<void(Continuation<base::Error>)>& op) {
  // The callback may run before op returns or later on another thread. Both work, because the
  // promise keeps a value that was set before its future is taken. A failed wait comes back as an
  // ordinary error, so a test expecting success reports its text.
  std::promise<base::Error> got;
  op([&](base::Error err) { got.set_value(std::move(err)); });
  auto f = got.get_future();
  if (f.wait_for(60s) != std::future_status::ready) return base::Error::New("the operation never called back");
  return f.get();
}

// Tests call connect first and attempt after it, since the attempt takes a raw pointer to the
// agent the fixture owns. From there they run a write through atrSimRun and compare the server's
// own record and document dump with what was expected.
class AtrWritesSimTest : public testutil::transactionsSimSuite {
 protected:
  // The threads run retries and polls that use the agent, so they are joined before it is closed.
  // agent_ is empty when a test failed to connect or has already let go of it.
  void TearDown() override {
    for (std::thread& t : threads_) t.join();
    if (agent_) (void)agent_->Close();
  }

  // Takes the bucket capabilities the server is to announce. Leaving out "subdoc.BinaryXattr" is
  // how a test gets the writes that carry no document flags.
  Agent* connect(std::vector<std::string> caps = {"durableWrite", "subdoc.BinaryXattr"}) {
    agent_ = connectBucketB({{"bucket_capabilities", caps}});
    return agent_.get();
  }

  // An attempt whose ATR is atrSimKey in b's default collection, its clock held still; 60 s left
  // (also real time, which the capability wait uses).
  std::shared_ptr<transactionAttempt> attempt(std::shared_ptr<TransactionHooks> hooks = nullptr,
                                              std::string id = atrSimAttempt) {
    // A null hooks pointer is passed on as it is; tests that need scripted answers or call counts
    // hand in an AtrScriptedHooks and keep their own reference to it.
    transactionAttemptSettings s = testutil::attemptSettings(60s);
    s.hooks = std::move(hooks);
    Agent* agent = agent_.get();
    // Only bucket "b" has an agent. The lookup error for other names is what the "no agent" row of
    // GetTxnStateCases relies on to fail before a read is sent.
    s.bucketAgentProvider = [agent](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      if (bucket != "b") return std::unexpected(base::Error::New("bucket " + bucket + " not found"));
      return TransactionsBucketAgent{agent, ""};
    };
    // Recorded as "bucket.scope.collection", under the lock because the call may come from a
    // thread other than the test's.
    s.addLostCleanupLocation = [this](const std::string& b, const std::string& sc, const std::string& c) {
      std::lock_guard g(mu_);
      lostLocations_.push_back(b + "." + sc + "." + c);
    };
    auto a = transactionAttempt::New(s, std::move(id));
    // Setting the ATR here skips the choice that the first write of an attempt would make. A test
    // that wants that choice made sets atrAgent back to null.
    a->atrAgent = agent;
    a->atrScopeName = "_default";
    a->atrCollectionName = "_default";
    a->atrKey = atrSimKey;
    // Retries at once, from a thread of their own as a timer's would run.
    a->afterFunc = [this](base::Duration, std::function<void()> fn) { spawn(std::move(fn)); };
    return a;
  }

  // The handle is kept so TearDown can join it. The lock is needed because retries call this from
  // completion threads while the test itself may be spawning.
  void spawn(std::function<void()> fn) {
    std::lock_guard g(mu_);
    threads_.emplace_back(std::move(fn));
  }

  // The ATR document with one entry per attempt given, as the server would hold it.
  static void loadAtr(const atrJson& attempts) {
    // Goes through the control endpoint and not the key-value service, so it adds nothing to the
    // request lists that atrRequests returns. The body is the same single zero byte that the
    // PENDING write stores.
    Post("/_sim/kv/documents", atrJson::array({{{"bucket", "b"},
                                             {"key", atrSimKey},
                                             {"value_hex", "00"},
                                             {"xattrs", {{"attempts", attempts}}}}}));
  }

  // Takes a fresh dump on each call, so the result is a snapshot that later writes don't change.
  // Null means the key is absent, which is why callers that need the document check is_object
  // first.
  static atrJson atrDocument() {
    for (const atrJson& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["key"] == atrSimKey) return d;
    return nullptr;
  }

  // The sub-document requests of one opcode on the ATR, in the order the server received them.
  static std::vector<atrJson> atrRequests(int opcode, const std::string& key = atrSimKey) {
    std::vector<atrJson> out;
    for (const atrJson& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const atrJson& p : c["packets"])
        if (p["opcode"] == opcode && p["key"] == key) out.push_back(p);
    return out;
  }

  // Reduces each path of a request to opcode, flags, path and value, so that a whole request can
  // be compared in one EXPECT_EQ, order included.
  static std::vector<std::tuple<int, int, std::string, std::string>> paths(const atrJson& request) {
    std::vector<std::tuple<int, int, std::string, std::string>> out;
    for (const atrJson& e : request["subdoc"]["paths"]) out.emplace_back(e["opcode"], e["flags"], e["path"], e["value"]);
    return out;
  }

  // Owns the connection; attempts and their bucket provider hold only the raw pointer, so it has
  // to outlive the operations they start.
  std::unique_ptr<Agent> agent_;
  // Guards the appends to threads_ and lostLocations_, which come from operation callbacks as well
  // as from the test thread.
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> lostLocations_;
};

// Runs the three writes in the order a successful transaction makes them, once per capability set.
// The stored document is checked after each step and the requests together at the end.
TEST_F(AtrWritesSimTest, TheEntryFromPendingToCommittedToRemovedAsSentAndStored) {
  for (bool binaryXattr : {true, false}) {
    SCOPED_TRACE(binaryXattr ? "binary attributes" : "no binary attributes");
    // Clears the request record and the documents of the previous pass; without it the second pass
    // would find six writes where it expects three, and an entry history that is not its own.
    sim_->Reset();
    lostLocations_.clear();
    ASSERT_NE(connect(binaryXattr ? std::vector<std::string>{"durableWrite", "subdoc.BinaryXattr"}
                                  : std::vector<std::string>{"durableWrite"}),
              nullptr);
    auto a = attempt();
    // A replace stands between two inserts to show that the commit sorts mutations by kind while
    // keeping their order within a kind: "ins" must list k1 and then k3.
    a->stagedMutations = {testutil::stagedMutation(TransactionStagedMutationInsert, "b", "k1", 1),
                          testutil::stagedMutation(TransactionStagedMutationReplace, "b2", "k2", 2),
                          testutil::stagedMutation(TransactionStagedMutationInsert, "b", "k3", 3)};

    ASSERT_FALSE(atrSimRun([&](auto cb) { a->setATRPendingLocked(std::move(cb)); }));
    atrJson doc = atrDocument();
    ASSERT_TRUE(doc.is_object());
    // A reference into doc, so it is valid only until doc is assigned the next dump; the COMMITTED
    // checks take a new one.
    const atrJson& entry = doc["xattrs"]["attempts"][atrSimAttempt];
    EXPECT_EQ(doc["value_hex"], "00");
    EXPECT_EQ(doc["flags"], binaryXattr ? 0x03000000 : 0);
    EXPECT_EQ(entry["tid"], a->transactionID);
    EXPECT_EQ(entry["st"], "PENDING");
    // The time left in milliseconds. It is exactly 60000 because the attempt's clock stands still,
    // so no time passes between creating the attempt and writing the entry.
    EXPECT_EQ(entry["exp"], 60000);
    EXPECT_EQ(entry["d"], "m");
    // The server puts the CAS of the write itself in place of the macro text. The document's CAS
    // counts nanoseconds, so dividing by 1,000,000 gives the milliseconds the parser returns. This
    // has to be compared before the commit, which gives the document a new CAS.
    base::Result<uint64_t> tstMs = parseCASToMilliseconds(entry["tst"].get<std::string>());
    ASSERT_TRUE(tstMs) << entry.dump();
    EXPECT_EQ(*tstMs, doc["cas"].get<uint64_t>() / 1000000) << "the server's CAS of that write";
    // The PENDING write reports the ATR's collection for lost-transaction cleanup, and does so
    // once.
    EXPECT_EQ(lostLocations_, std::vector<std::string>{"b._default._default"});

    ASSERT_FALSE(atrSimRun([&](auto cb) { a->setATRCommittedLocked(false, std::move(cb)); }));
    doc = atrDocument();
    const atrJson& committed = doc["xattrs"]["attempts"][atrSimAttempt];
    EXPECT_EQ(committed["st"], "COMMITTED");
    // The marker by which a repeated commit is noticed: a second COMMITTED write meets this path
    // as already existing, which leads to the ambiguity resolution exercised by the tests below.
    EXPECT_EQ(committed["p"], 0);
    EXPECT_EQ(committed["ins"], atrJson::parse(R"([{"bkt":"b","scp":"s","col":"c","id":"k1"},
                                                {"bkt":"b","scp":"s","col":"c","id":"k3"}])"));
    EXPECT_EQ(committed["rep"], atrJson::parse(R"([{"bkt":"b2","scp":"s","col":"c","id":"k2"}])"));
    // A kind with no mutations is written as an empty array and not left out.
    EXPECT_EQ(committed["rem"], atrJson::array());
    // "0x" followed by 16 hex digits, the eight bytes of a CAS, which shows that the macro was
    // expanded and not stored as text.
    EXPECT_EQ(committed["tsc"].get<std::string>().size(), 18u);

    ASSERT_FALSE(atrSimRun([&](auto cb) { a->setATRCompletedLocked(std::move(cb)); }));
    // Completion removes the attempt's entry alone. The document, its body and the now empty
    // "attempts" object stay, since other attempts share them.
    EXPECT_EQ(atrDocument()["xattrs"]["attempts"], atrJson::object());
    EXPECT_EQ(atrDocument()["value_hex"], "00");

    const std::string p = std::string("attempts.") + atrSimAttempt + ".";
    std::vector<atrJson> sent = atrRequests(0xd1);
    ASSERT_EQ(sent.size(), 3u);
    // Attribute paths go first on the wire, the body's SetDoc after them.
    using row = std::tuple<int, int, std::string, std::string>;
    // The path with the CAS macro has the flag bit 0x10 on top of its neighbours' flags: 0x15
    // against 0x05 here, 0x14 against 0x04 in the commit. Without that difference the text
    // "${Mutation.CAS}" would be an ordinary string value.
    EXPECT_EQ(paths(sent[0]), (std::vector<row>{{0xc7, 0x15, p + "tst", R"("${Mutation.CAS}")"},
                                                {0xc7, 0x05, p + "tid", '"' + a->transactionID + '"'},
                                                {0xc7, 0x05, p + "st", R"("PENDING")"},
                                                {0xc7, 0x05, p + "exp", "60000"},
                                                {0xc7, 0x05, p + "d", R"("m")"},
                                                {0x01, 0x00, "", std::string(1, '\0')}}));
    // "p" goes out with the opcode that the PENDING fields use, while its neighbours use 0xc8.
    // This difference makes the write fail where "p" is already there instead of overwriting it,
    // and no other field changes when it does.
    EXPECT_EQ(paths(sent[1]),
              (std::vector<row>{{0xc8, 0x04, p + "st", R"("COMMITTED")"},
                                {0xc8, 0x14, p + "tsc", R"("${Mutation.CAS}")"},
                                {0xc7, 0x04, p + "p", "0"},
                                {0xc8, 0x04, p + "ins",
                                 R"([{"bkt":"b","scp":"s","col":"c","id":"k1"},{"bkt":"b","scp":"s","col":"c","id":"k3"}])"},
                                {0xc8, 0x04, p + "rep", R"([{"bkt":"b2","scp":"s","col":"c","id":"k2"}])"},
                                {0xc8, 0x04, p + "rem", "[]"}}));
    EXPECT_EQ(paths(sent[2]), (std::vector<row>{{0xc9, 0x04, std::string("attempts.") + atrSimAttempt, ""}}));
    // Eight bytes, of which the last four are the 0x03000000 seen in the stored document's flags.
    // Without the capability they are missing altogether, so the commit's extras are empty.
    const std::string flagsHex = binaryXattr ? "0000000003000000" : "";
    // The trailing 01 is the docflags byte checked below. Only the PENDING write has it, being the
    // one that may have to create the ATR document; the later two expect it to exist.
    EXPECT_EQ(sent[0]["extras_hex"], flagsHex + "01");
    EXPECT_EQ(sent[1]["extras_hex"], flagsHex);
    EXPECT_EQ(sent[0]["subdoc"]["docflags"], 0x01);
    for (const atrJson& r : sent) EXPECT_EQ(r["frames"][0]["type"], 1) << "durability frame: " << r["frames"].dump();
    // doc is still the dump taken after the commit, so this is the durability the COMMITTED write
    // was made with.
    EXPECT_EQ(doc["durability"], atrJson::parse(R"({"level":1,"timeout_ms":2500})")) << "Majority, the KV timeout";
    (void)agent_->Close();
    // Left empty so that TearDown has nothing to close after the last pass.
    agent_.reset();
  }
}

TEST_F(AtrWritesSimTest, AbortedThenRolledBackAndARemovedEntryIsGoneAlready) {
  ASSERT_NE(connect(), nullptr);
  auto a = attempt();
  a->durabilityLevel = TransactionDurabilityLevelNone;
  a->stagedMutations = {testutil::stagedMutation(TransactionStagedMutationRemove, "b", "k1", 1)};
  // Aborting updates an existing entry and doesn't create one, so the PENDING entry has to be in
  // place first.
  loadAtr({{atrSimAttempt, {{"st", "PENDING"}}}});
  ASSERT_FALSE(atrSimRun([&](auto cb) { a->setATRAbortedLocked(std::move(cb)); }));
  // Copied by value, because the dump it is taken from is a temporary that ends with this
  // statement.
  const atrJson entry = atrDocument()["xattrs"]["attempts"][atrSimAttempt];
  EXPECT_EQ(entry["st"], "ABORTED");
  EXPECT_EQ(entry["rem"], atrJson::parse(R"([{"bkt":"b","scp":"s","col":"c","id":"k1"}])"));
  EXPECT_EQ(entry["ins"], atrJson::array());
  EXPECT_EQ(entry["tsrs"].get<std::string>().substr(0, 2), "0x");
  ASSERT_FALSE(atrSimRun([&](auto cb) { a->setATRRolledBackLocked(std::move(cb)); }));
  EXPECT_EQ(atrDocument()["xattrs"]["attempts"], atrJson::object());
  // Cleanup removed it first: still success, once.
  ASSERT_FALSE(atrSimRun([&](auto cb) { a->setATRRolledBackLocked(std::move(cb)); }));
  std::vector<atrJson> sent = atrRequests(0xd1);
  // The abort and both removals. The second removal did reach the server, so its success comes
  // from how the "not found" answer is treated and not from skipping the request.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0]["frames"].empty()) << "durability None sends no frame";
  // Neither the abort nor the repeated removal leaves a failure recorded on the attempt.
  EXPECT_EQ(a->StateBits(), 0u);
}

// Classes as the engine's classification reads them.
base::Error atrClassError(TransactionErrorClass c) {
  switch (c) {
    case TransactionErrorClassFailTransient:
      return ErrTransient;
    case TransactionErrorClassFailDocNotFound:
      return ErrDocumentNotFound;
    case TransactionErrorClassFailPathNotFound:
      return ErrPathNotFound;
    case TransactionErrorClassFailPathAlreadyExists:
      return ErrPathExists;
    case TransactionErrorClassFailHard:
      return ErrHard;
    case TransactionErrorClassFailAmbiguous:
      return ErrAmbiguous;
    case TransactionErrorClassFailExpiry:
      return ErrAttemptExpired;
    case TransactionErrorClassFailOutOfSpace:
      return ErrValueTooLarge;
    default: {
      // Static so that repeated calls give the same error: the failure table calls this once to
      // inject it and again to compare it with the cause it got back.
      static const base::Error other = base::Error::New("something else");
      return other;
    }
  }
}

TEST_F(AtrWritesSimTest, FailureTablesFromTheHooks) {
  ASSERT_NE(connect(), nullptr);
  // The values index before[] and beforeHook[] further down, so the order here and in those arrays
  // must stay the same.
  enum Write { Pending, Committed, Completed, Aborted, RolledBack };
  // Retries means one repeat followed by success. Succeeds means that the injected error itself
  // counts as success, without a repeat.
  enum Outcome { Fails, Retries, Succeeds };
  struct Row {
    Write write;
    std::string hook;
    TransactionErrorClass cls;
    Outcome outcome;
    bool noRetry = false;
    bool noRollback = false;
    // What the failure tells the transaction to raise. Failed aborts and rollbacks keep the
    // Success default, as do rows that don't fail.
    TransactionErrorReason reason = TransactionErrorReasonSuccess;
    const base::Error* is = nullptr;  // the failure's cause, else the injected error
    std::optional<TransactionErrorClass> then{};  // injected on the hook's second call
  };
  using C = TransactionErrorClass;
  const TransactionErrorReason F = TransactionErrorReasonTransactionFailed, E = TransactionErrorReasonTransactionExpired,
                               P = TransactionErrorReasonTransactionFailedPostCommit,
                               N = TransactionErrorReasonSuccess;
  // An error from a Before hook stops the write, whereas one from an After hook arrives once the
  // write has landed. That is why the retry after AfterATRPending finds its own entry and the
  // retry after AfterATRRolledBack finds none; both are successes, as the PathAlreadyExists and
  // PathNotFound rows show for those writes.
  const std::vector<Row> rows = {
      {Pending, "BeforeATRPending", C::TransactionErrorClassFailTransient, Fails, false, false, F},
      {Pending, "BeforeATRPending", C::TransactionErrorClassFailPathAlreadyExists, Succeeds},
      {Pending, "BeforeATRPending", C::TransactionErrorClassFailHard, Fails, true, true, F},
      {Pending, "AfterATRPending", C::TransactionErrorClassFailAmbiguous, Retries},
      {Pending, "BeforeATRPending", C::TransactionErrorClassFailExpiry, Fails, true, false, E},
      {Pending, "BeforeATRPending", C::TransactionErrorClassFailOutOfSpace, Fails, true, false, F, &ErrAtrFull},
      {Pending, "BeforeATRPending", C::TransactionErrorClassFailOther, Fails, true, false, F},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailTransient, Fails, false, false, F},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailDocNotFound, Fails, true, true, F, &ErrAtrNotFound},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailPathNotFound, Fails, true, true, F,
       &ErrAtrEntryNotFound},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailHard, Fails, true, true, F},
      // Ambiguous after the write landed: the retry meets "p", the read finds COMMITTED.
      {Committed, "AfterATRCommit", C::TransactionErrorClassFailAmbiguous, Retries},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailExpiry, Fails, true, true, E},
      // Once an ambiguous answer has been seen, expiry and the rest are commit_ambiguous.
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailAmbiguous, Fails, true, true,
       TransactionErrorReasonTransactionCommitAmbiguous, &ErrAttemptExpired, C::TransactionErrorClassFailExpiry},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailAmbiguous, Fails, true, true,
       TransactionErrorReasonTransactionCommitAmbiguous, &ErrAtrNotFound, C::TransactionErrorClassFailDocNotFound},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailAmbiguous, Fails, true, true,
       TransactionErrorReasonTransactionCommitAmbiguous, nullptr, C::TransactionErrorClassFailOther},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailOutOfSpace, Fails, true, true, F, &ErrAtrFull},
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailOther, Fails, true, false, F},
      // "p" claimed where the entry still reads PENDING.
      {Committed, "BeforeATRCommit", C::TransactionErrorClassFailPathAlreadyExists, Fails, true, true, F,
       &ErrIllegalState},
      {Completed, "BeforeATRComplete", C::TransactionErrorClassFailTransient, Fails, true, true, P},
      {Completed, "AfterATRComplete", C::TransactionErrorClassFailExpiry, Fails, true, true, P, &ErrAttemptExpired},
      {Aborted, "BeforeATRAborted", C::TransactionErrorClassFailDocNotFound, Fails, true, true, N, &ErrAtrNotFound},
      {Aborted, "BeforeATRAborted", C::TransactionErrorClassFailPathNotFound, Fails, true, true, N,
       &ErrAtrEntryNotFound},
      {Aborted, "BeforeATRAborted", C::TransactionErrorClassFailHard, Fails, true, true, N},
      {Aborted, "BeforeATRAborted", C::TransactionErrorClassFailOutOfSpace, Fails, true, true, N, &ErrAtrFull},
      {Aborted, "AfterATRAborted", C::TransactionErrorClassFailTransient, Retries},
      {RolledBack, "BeforeATRRolledBack", C::TransactionErrorClassFailDocNotFound, Succeeds},
      {RolledBack, "BeforeATRRolledBack", C::TransactionErrorClassFailPathNotFound, Succeeds},
      {RolledBack, "BeforeATRRolledBack", C::TransactionErrorClassFailHard, Fails, true, true, N},
      {RolledBack, "BeforeATRRolledBack", C::TransactionErrorClassFailExpiry, Fails, true, true, N,
       &ErrAttemptExpired},
      {RolledBack, "AfterATRRolledBack", C::TransactionErrorClassFailAmbiguous, Retries},
  };
  // The state of the entry loaded before each write. The first element only fills the slot of
  // Pending, which starts without an entry.
  const char* before[] = {"PENDING", "PENDING", "COMMITTED", "PENDING", "ABORTED"};
  // The hook each write passes at its start. Counting it shows how often the write began, even
  // where the row injects its error through the After hook.
  const char* beforeHook[] = {"BeforeATRPending", "BeforeATRCommit", "BeforeATRComplete", "BeforeATRAborted",
                              "BeforeATRRolledBack"};
  int n = 0;
  for (const Row& r : rows) {
    // Each row has an attempt id of its own, so entries left by earlier rows in the same ATR can't
    // be taken for this row's.
    const std::string id = "row" + std::to_string(++n);
    SCOPED_TRACE(id + " " + r.hook + " class " + std::to_string(static_cast<int>(r.cls)));
    std::vector<AtrScriptedHooks::Script> scripts{{r.hook, atrClassError(r.cls), 1}};
    // For rows that fail on the retry: call 1 gets the ambiguous error and call 2 this one, so the
    // second error meets an attempt that already knows its commit may have landed.
    if (r.then) scripts.push_back({r.hook, atrClassError(*r.then), 2});
    auto hooks = std::make_shared<AtrScriptedHooks>(scripts);
    auto a = attempt(hooks, id);
    if (r.write != Pending) loadAtr({{id, {{"st", before[r.write]}}}});
    base::Error err = atrSimRun([&](Continuation<base::Error> cb) {
      switch (r.write) {
        case Pending:
          return a->setATRPendingLocked(std::move(cb));
        case Committed:
          return a->setATRCommittedLocked(false, std::move(cb));
        case Completed:
          return a->setATRCompletedLocked(std::move(cb));
        case Aborted:
          return a->setATRAbortedLocked(std::move(cb));
        case RolledBack:
          return a->setATRRolledBackLocked(std::move(cb));
      }
    });
    // A retry starts the write again from its expiry check.
    EXPECT_EQ(hooks->Calls(beforeHook[r.write]), r.outcome == Retries || r.then ? 2 : 1);
    if (r.outcome != Fails) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(a->StateBits(), 0u);
      continue;
    }
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->shouldNotRetry, r.noRetry);
    EXPECT_EQ(rec->shouldNotRollback, r.noRollback);
    EXPECT_EQ(rec->ToRaise(), r.reason);
    // The expected cause is the row's own error if it names one, else the last error injected.
    // Ambiguous followed by Other, for instance, must report the "something else" error and not
    // ErrAmbiguous.
    EXPECT_TRUE(base::Is(rec->InternalUnwrap(), r.is != nullptr ? *r.is : atrClassError(r.then.value_or(r.cls))))
        << rec->InternalUnwrap().Message();
    // Holds for each failing row, including the transient ones that allow a retry: that retry is a
    // new attempt, and this one can no longer commit.
    EXPECT_FALSE(a->CanCommit());
  }
}

TEST_F(AtrWritesSimTest, FailureTextsOfTheRemovalsAndTheAbortInOvertime) {
  ASSERT_NE(connect(), nullptr);
  {
    // The ABORTED write meets the expiry: overtime, one more try without asking the clock, whose
    // failure is final.
    auto hooks = std::make_shared<AtrScriptedHooks>(
        std::vector<AtrScriptedHooks::Script>{{"BeforeATRAborted", base::Error::New("lost"), 1}});
    // Try 1 asks the clock, hears "expired" and goes into overtime without reaching
    // BeforeATRAborted. Try 2 doesn't ask and meets the "lost" error, hence one call of each. The
    // failure names the expiry as its cause and not "lost".
    hooks->expired = {true};
    auto a = attempt(hooks, "abort");
    base::Error err = atrSimRun([&](auto cb) { a->setATRAbortedLocked(std::move(cb)); });
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->InternalUnwrap().Message(), "atr abort failed during overtime: attempt expired");
    EXPECT_EQ(hooks->Calls("expired:atrAbort"), 1);
    EXPECT_EQ(hooks->Calls("BeforeATRAborted"), 1);
    EXPECT_TRUE(a->HasExpired());
    // Although the abort failed and the attempt has expired, the abort adds nothing of its own to
    // what the transaction will raise.
    EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonSuccess);
  }
  struct Row {
    bool overtime;
    bool rollback;
    TransactionErrorClass cls;
    std::string text;
  };
  // Two ways to the same cause. In overtime an error such as transient or hard ends the removal at
  // once; outside it an expiry error does. Each text ends in "attempt expired", whichever error
  // was injected.
  for (const Row& r : std::vector<Row>{
           {true, false, TransactionErrorClassFailTransient, "completed atr removal failed during overtime"},
           {false, false, TransactionErrorClassFailExpiry, "completed atr removal operation expired"},
           {true, true, TransactionErrorClassFailHard, "rolled back atr removal failed during overtime"},
           {false, true, TransactionErrorClassFailExpiry, "rolled back atr removal operation expired"}}) {
    SCOPED_TRACE(r.text);
    const std::string hook = r.rollback ? "BeforeATRRolledBack" : "BeforeATRComplete";
    auto a = attempt(std::make_shared<AtrScriptedHooks>(
        std::vector<AtrScriptedHooks::Script>{{hook, atrClassError(r.cls), 1}}));
    // Set before the write starts, since overtime decides how the hook's error is handled. The
    // hook fails ahead of the removal, so no ATR has to be loaded.
    if (r.overtime) a->setExpiryOvertimeAtomic();
    base::Error err = atrSimRun([&](auto cb) {
      r.rollback ? a->setATRRolledBackLocked(std::move(cb)) : a->setATRCompletedLocked(std::move(cb));
    });
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->InternalUnwrap().Message(), r.text + ": attempt expired");
  }
}

TEST_F(AtrWritesSimTest, AnAmbiguousCommitIsResolvedByTheEntrysState) {
  ASSERT_NE(connect(), nullptr);
  struct Row {
    std::string name;
    atrJson fault;
    std::string rewriteTo;  // the entry's state, set before the resolution reads it
    std::string wantErr;    // empty: success
  };
  const std::vector<Row> rows = {
      // The write lands and its answer is ambiguous: the retry finds "p", the read COMMITTED.
      {"landed", {{"opcode", 0xd1}, {"key", atrSimKey}, {"status", 0xa3}, {"apply", true}}, "", ""},
      {"landed, then aborted by another",
       {{"opcode", 0xd1}, {"key", atrSimKey}, {"status", 0xa3}, {"apply", true}},
       "ABORTED",
       "transaction already aborted during commit: illegal State"},
      // Never answered: the deadline passes, ambiguous; the retry writes it.
      {"no reply", {{"opcode", 0xd1}, {"key", atrSimKey}, {"no_reply", true}}, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto hooks = std::make_shared<AtrScriptedHooks>();
    // Runs after the ambiguous answer and before the resolution reads the entry, the one moment at
    // which another party's change can be slipped in. "p" is kept, as it would be after a commit
    // that landed.
    hooks->onPoint = [&](const std::string& point) {
      if (point == "BeforeATRCommitAmbiguityResolution" && !r.rewriteTo.empty())
        loadAtr({{r.name, {{"st", r.rewriteTo}, {"p", 0}}}});
    };
    auto a = attempt(hooks, r.name);
    // Shortens the "no reply" row, which has to wait for the deadline to pass before it can retry.
    a->keyValueTimeout = 500ms;
    loadAtr({{r.name, {{"st", "PENDING"}}}});
    Post("/_sim/kv/fault", r.fault);
    base::Error err = atrSimRun([&](auto cb) { a->setATRCommittedLocked(false, std::move(cb)); });
    if (r.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(atrDocument()["xattrs"]["attempts"][r.name]["st"], "COMMITTED");
      EXPECT_EQ(a->StateBits(), 0u);
      continue;
    }
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->InternalUnwrap().Message(), r.wantErr);
    // The read settled the doubt: the entry says ABORTED, so the commit did not stand. The failure
    // is therefore an ordinary one that may be rolled back and retried, and not commit_ambiguous.
    EXPECT_TRUE(rec->Retry());
    EXPECT_TRUE(rec->Rollback());
    EXPECT_EQ(rec->ToRaise(), TransactionErrorReasonTransactionFailed);
    EXPECT_EQ(hooks->Calls("BeforeATRCommitAmbiguityResolution"), 1);
    // The resolution read the state alone.
    std::vector<atrJson> reads = atrRequests(0xd0);
    ASSERT_FALSE(reads.empty());
    // Compares the last read only, because the record also holds reads made for earlier rows.
    EXPECT_EQ(paths(reads.back()),
              (std::vector<std::tuple<int, int, std::string, std::string>>{{0xc5, 0x04, "attempts." + r.name + ".st", ""}}));
  }
}

TEST_F(AtrWritesSimTest, ConcurrentFirstWritesWriteOnePendingEntry) {
  ASSERT_NE(connect(), nullptr);
  auto a = attempt();
  // Undoes the fixture's preset, so the eight writers compete to choose the ATR. The chosen key
  // need not be atrSimKey, which is why the request count below asks for a->atrKey.
  a->atrAgent = nullptr;  // chosen by the first write
  constexpr int writers = 8;
  // Sized in advance and not grown, so each writer can set its own element without a lock.
  std::vector<std::promise<base::Error>> done(writers);
  for (int i = 0; i < writers; ++i) {
    spawn([&, i] {
      a->confirmATRPending(agent_.get(), "", "s", "c", "key" + std::to_string(i),
                           [&, i](base::Error err) { done[static_cast<size_t>(i)].set_value(err); });
    });
  }
  // Each writer must be told of success, also those that found the write under way or done. Only
  // after the last callback are the attempt's fields read.
  for (auto& d : done) EXPECT_FALSE(d.get_future().get());
  ASSERT_NE(a->atrAgent, nullptr);
  EXPECT_EQ(atrRequests(0xd1, a->atrKey).size(), 1u);
  EXPECT_EQ(a->State().State, TransactionAttemptStatePending);
}

TEST_F(AtrWritesSimTest, ACleanupRequestFromACompletionThreadWaitsForNoFirstWrite) {
  ASSERT_NE(connect(), nullptr);
  // The first write's PENDING hook holds the attempt lock until the test lets it go.
  std::promise<TransactionHookCallback> heldHook;
  // Hands the hook's continuation to the test instead of calling it, which leaves the PENDING
  // write unfinished. The promise takes one value, so this serves a single call of the hook.
  class HoldingHooks final : public TransactionDefaultHooks {
   public:
    explicit HoldingHooks(std::promise<TransactionHookCallback>* p) : p_(p) {}
    void BeforeATRPending(TransactionHookCallback cb) override { p_->set_value(std::move(cb)); }

   private:
    std::promise<TransactionHookCallback>* p_;
  };
  // Built by hand and not through attempt(), because the test needs its own addCleanupRequest and
  // an ATR that is not chosen yet.
  transactionAttemptSettings s = testutil::attemptSettings(60s);
  s.hooks = std::make_shared<HoldingHooks>(&heldHook);
  std::promise<std::shared_ptr<TransactionsCleanupRequest>> handed;
  s.addCleanupRequest = [&](std::shared_ptr<TransactionsCleanupRequest> req) {
    handed.set_value(std::move(req));
    return true;
  };
  auto a = transactionAttempt::New(s, "held");
  std::promise<base::Error> firstWrite;
  a->confirmATRPending(agent_.get(), "", "s", "c", "doc", [&](base::Error err) { firstWrite.set_value(err); });
  // Taking the continuation also shows that the first write has reached its hook, so what follows
  // runs while that write is pending.
  TransactionHookCallback release = heldHook.get_future().get();

  // From a key-value completion thread: ensureCleanUpRequest returns at once.
  std::promise<void> returned, cleanupDone;
  GetOptions get;
  get.Key = memd::Bytes::Copy("absent");
  // The key's absence doesn't matter; the read is there to get a callback on the agent's own
  // thread. If that thread blocked here, the reply to the PENDING write could not be handled
  // either.
  ASSERT_TRUE(agent_->Get(get, [&](const GetResult*, const base::Error&) {
    a->ensureCleanUpRequest([&] { cleanupDone.set_value(); });
    returned.set_value();
  }));
  // Must come before release: once the write is let go, a call that had been waiting would return
  // as well and the test could not tell the difference.
  ASSERT_EQ(returned.get_future().wait_for(60s), std::future_status::ready) << "the completion thread waited";
  // An empty error lets the PENDING write go on. The order after it is the write's callback, then
  // the cleanup request built from the finished state.
  release({});
  EXPECT_FALSE(firstWrite.get_future().get());
  cleanupDone.get_future().get();
  std::shared_ptr<TransactionsCleanupRequest> req = handed.get_future().get();
  EXPECT_EQ(req->State, TransactionAttemptStatePending) << "handed over after the PENDING write";
  EXPECT_EQ(req->AtrBucketName, "b");
}

TEST_F(AtrWritesSimTest, GetTxnStateCases) {
  ASSERT_NE(connect(), nullptr);
  Post("/_sim/kv/set", {{"hlc_now", 1700000000}});
  // tst: 1,699,999,990,000 ms; with exp 30 s the entry expires 20 s after the server's now.
  const uint64_t tstNs = uint64_t{1699999990000} * 1000000;
  // Writes the eight bytes lowest first, the form the expanded CAS macro has. This value begins
  // "0x001c" and ends in "17", its highest byte.
  std::string tst = "0x";
  for (int i = 0; i < 8; ++i) tst += fmt::format("{:02x}", (tstNs >> (8 * i)) & 0xff);
  loadAtr({{"pending", {{"st", "PENDING"}, {"tst", tst}, {"exp", 30000}, {"tid", "t"}}},
           {"badcas", {{"st", "PENDING"}, {"tst", "0xnothex"}, {"exp", 1}}}});
  struct Row {
    std::string name;
    std::string bucket;
    std::string docID;
    std::string attemptID;
    bool wantEntry;
    bool wantErr;
    // Whether a read reached the server. It separates requests refused beforehand from those whose
    // answer was the problem.
    bool sent;
    base::Error hookErr;
  };
  // A missing document or entry is an answer, not an error: both come back empty. An id such as
  // "pending.st" is refused before sending, since within "attempts.<id>" its dot would address a
  // field of another entry.
  const std::vector<Row> rows = {
      {"entry", "b", atrSimKey, "pending", true, false, true, {}},
      {"no ATR document", "b", "_txn:atr-0-#14", "pending", false, false, true, {}},
      {"no entry", "b", atrSimKey, "gone", false, false, true, {}},
      {"unreadable CAS", "b", atrSimKey, "badcas", false, true, true, {}},
      {"id with path syntax", "b", atrSimKey, "pending.st", false, true, false, {}},
      {"empty id", "b", atrSimKey, "", false, true, false, {}},
      {"no agent", "other", atrSimKey, "pending", false, true, false, {}},
      {"hook", "b", atrSimKey, "pending", false, true, false, base::Error::New("hooked")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<AtrScriptedHooks::Script> scripts;
    if (r.hookErr) scripts.push_back({"BeforeCheckATREntryForBlockingDoc", r.hookErr, 1});
    auto a = attempt(std::make_shared<AtrScriptedHooks>(scripts), "reader");
    // Rows share a server and mostly a key, so the row's own reads are the increase over this
    // count.
    const size_t readsBefore = atrRequests(0xd0, r.docID).size();
    std::promise<std::tuple<std::optional<jsonAtrAttempt>, TransactionClock::time_point, std::optional<classifiedError>>>
        got;
    a->getTxnState(r.bucket, "_default", "_default", r.docID, r.attemptID,
                   [&](std::optional<jsonAtrAttempt> e, TransactionClock::time_point t,
                       std::optional<classifiedError> cerr) { got.set_value({std::move(e), t, std::move(cerr)}); });
    auto [entry, expiresAt, cerr] = got.get_future().get();
    EXPECT_EQ(entry.has_value(), r.wantEntry);
    EXPECT_EQ(cerr.has_value(), r.wantErr) << (cerr ? cerr->Source.Message() : "");
    EXPECT_EQ(atrRequests(0xd0, r.docID).size() - readsBefore, r.sent ? 1u : 0u);
    if (entry) {
      EXPECT_EQ(entry->State, "PENDING");
      EXPECT_EQ(entry->TransactionID, "t");
      // The time left is worked out on the server's clock and then added to the attempt's own: -10
      // s + 30 s = 20 s from now. The two clocks may disagree without harm, and the held clock
      // makes the comparison exact.
      EXPECT_EQ(expiresAt, a->clock() + 20s) << "milliseconds throughout";
      std::vector<atrJson> reads = atrRequests(0xd0, r.docID);
      // The entry and the server's time are fetched in one request, so the age of the entry is
      // judged by the time of that same read.
      EXPECT_EQ(paths(reads.back()), (std::vector<std::tuple<int, int, std::string, std::string>>{
                                         {0xc5, 0x04, "attempts.pending", ""}, {0xc5, 0x04, "$vbucket.HLC", ""}}));
    } else {
      // Without an entry the expiry is the zero time point, whether the lookup failed or found
      // nothing.
      EXPECT_EQ(expiresAt, TransactionClock::time_point{});
    }
  }
}

TEST_F(AtrWritesSimTest, TheWriteWriteConflictPollOnAnInjectedClock) {
  ASSERT_NE(connect(), nullptr);
  struct Row {
    std::string name;
    int rolledBackAfterReads;  // the entry turns ROLLED_BACK after this many reads; 0: never
    int wantReads;
    bool wantConflict;
  };
  // A read follows each 200 ms wait. Pending throughout gives reads at 0, 200, 400, 600 and 800
  // ms, and the poll gives up before a sixth. With the state changed after read 3, read 4 sees
  // ROLLED_BACK and ends the poll without a conflict.
  for (const Row& r : std::vector<Row>{{"pending throughout", 0, 5, true}, {"rolled back part-way", 3, 4, false}}) {
    SCOPED_TRACE(r.name);
    loadAtr({{"blocker", {{"st", "PENDING"}, {"tst", "0x0000000000000000"}, {"exp", 1000}}}});
    const size_t readsBefore = atrRequests(0xd0).size();
    auto a = attempt(nullptr, "poller");
    // Shared and atomic because the clock is read from the poll's threads while the wait function
    // moves it on.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    // Taken from the original clock before it is replaced, so the new one starts at the same
    // instant.
    const TransactionClock::time_point start = a->clock();
    a->clock = [start, now] { return start + std::chrono::milliseconds(now->load()); };
    auto waits = std::make_shared<std::vector<int64_t>>();
    int reads = 0;
    // Each wait moves the clock on by its length, then polls again from a thread of its own.
    a->afterFunc = [&, now, waits](base::Duration d, std::function<void()> fn) {
      waits->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      // One wait follows each unfinished read, so this counts reads. It is at least 1 when
      // compared, which makes 0 mean "no change" in the row.
      ++reads;
      // The entry and the clock are both changed before the next poll is spawned; the other way
      // round, that poll could read the old state or the old time.
      if (reads == r.rolledBackAfterReads) loadAtr({{"blocker", {{"st", "ROLLED_BACK"}, {"tst", "0x0000000000000000"}, {"exp", 1000}}}});
      now->fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      spawn(std::move(fn));
    };
    TransactionMutableItemMeta meta;
    // Must differ from the attempt's own transaction id, or the poll would decide locally and not
    // read the ATR at all.
    meta.TransactionID = "other-transaction";
    meta.AttemptID = "blocker";
    meta.ATR = {"b", "_default", "_default", atrSimKey};
    base::Error err = atrSimRun([&](auto cb) {
      a->writeWriteConflictPoll("WW_RM", agent_.get(), "", "s", "c", "doc", 5, &meta, nullptr, std::move(cb));
    });
    EXPECT_EQ(static_cast<int>(atrRequests(0xd0).size() - readsBefore), r.wantReads);
    for (int64_t w : *waits) EXPECT_EQ(w, 200);
    if (!r.wantConflict) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_TRUE(base::Is(rec->InternalUnwrap(), ErrWriteWriteConflict)) << err.Message();
    EXPECT_TRUE(rec->Retry());
    EXPECT_NE(rec->InternalUnwrap().Message().find("deadline expired before WWC was resolved on b._default._default." +
                                                   std::string(atrSimKey)),
              std::string::npos)
        << rec->InternalUnwrap().Message();
  }
}

// No server is needed: each row is settled from the metadata and the staged mutation before an ATR
// is read.
TEST(WriteWriteConflictLocalTest, TheDocumentsOwnTransactionDecidesAtOnce) {
  auto a = transactionAttempt::New(testutil::attemptSettings(), "mine");
  // Staged with CAS 7, the value the rows compare with the CAS they pass in.
  transactionStagedMutation staged = testutil::stagedMutation(TransactionStagedMutationReplace, "b", "doc", 7);
  TransactionMutableItemMeta sameTxn;
  sameTxn.TransactionID = a->transactionID;
  sameTxn.AttemptID = "earlier";
  TransactionMutableItemMeta sameAttempt = sameTxn;
  sameAttempt.AttemptID = "mine";
  struct Row {
    std::string name;
    const TransactionMutableItemMeta* meta;
    const transactionStagedMutation* existing;
    uint64_t cas;
    const base::Error* want;
    bool retry;
  };
  // A document without metadata, or staged by an earlier attempt of this transaction, is no
  // conflict. For this very attempt the staged mutation decides: CAS 7 against 7 passes, 8 against
  // 7 means the document changed since staging and may be retried, and metadata with no staged
  // mutation behind it is an illegal state that may not.
  for (const Row& r : std::vector<Row>{{"no metadata", nullptr, nullptr, 7, nullptr, false},
                                       {"an earlier attempt", &sameTxn, nullptr, 7, nullptr, false},
                                       {"ours, same CAS", &sameAttempt, &staged, 7, nullptr, false},
                                       {"ours, another CAS", &sameAttempt, &staged, 8, &ErrCasMismatch, true},
                                       {"ours, not staged", &sameAttempt, nullptr, 7, &ErrIllegalState, false}}) {
    SCOPED_TRACE(r.name);
    base::Error err = atrSimRun([&](auto cb) {
      a->writeWriteConflictPoll("WW_RP", testutil::bucketAgent("b"), "", "s", "c", "doc", r.cas, r.meta, r.existing,
                                std::move(cb));
    });
    if (r.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_TRUE(base::Is(rec->InternalUnwrap(), *r.want));
    EXPECT_EQ(rec->Retry(), r.retry);
  }
}

}  // namespace
}  // namespace quillon
