// Attempt cleanup against the simulated cluster: staged documents and ATR entries loaded into the
// store, a cleanup run, then the store's dump and the requests the server received.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "crc32c/crc32c.h"
#include "quillon/core/log_test_util.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using cleanupJson = nlohmann::json;

// The staged documents, the ATR loaded into the store and the cleanup request all carry this key,
// so a changed value has to reach all three through this constant.
constexpr const char* cleanupSimAtr = "_txn:atr-1-#10b6";
// Cleanup acts only on documents whose staged "atmpt" equals this ID; the document "other" carries
// "a2" and is expected to stay untouched.
constexpr const char* cleanupSimAttempt = "a1";

// The text the server gives for "$document"."value_crc32c" and "txn"."op"."crc32".
std::string cleanupSimCRC(std::string_view body) { return fmt::format("0x{:08x}", crc32c::Value(body.data(), body.size())); }

// A staged document: live with its body, or a tombstone (body empty), carrying a "txn" of the
// attempt given with that change, staged value and recorded CRC.
cleanupJson cleanupSimDoc(const std::string& key, const std::string& body, bool deleted, const std::string& attempt,
                          const std::string& type, const std::string& crcOf, const std::string& staged = "") {
  // The CRC is taken from crcOf and not from body, so a test can stage a mismatch: "changed" has
  // the body {"edited":1} but records the CRC of {"old":1}.
  cleanupJson txn = {{"id", {{"txn", "t1"}, {"atmpt", attempt}}},
                     {"atr", {{"id", cleanupSimAtr}, {"bkt", "b"}, {"coll", "_default"}, {"scp", "_default"}}},
                     {"op", {{"type", type}, {"crc32", cleanupSimCRC(crcOf)}}},
                     {"aux", cleanupJson::object()}};
  // Empty staged text leaves "stgd" out altogether, as for removes and for the binary insert,
  // whose value is in a binary attribute instead.
  if (!staged.empty()) txn["op"]["stgd"] = cleanupJson::parse(staged);
  return {{"bucket", "b"}, {"key", key}, {"value", body}, {"deleted", deleted}, {"xattrs", {{"txn", txn}}}};
}

// Runs the cleaner on the test's own thread, except in the Close test, which starts a worker. The
// usual order is connect, load the documents and the ATR, run one request, then read the store and
// the server's record.
class CleanupAttemptSimTest : public testutil::transactionsSimSuite {
 protected:
  void TearDown() override {
    // The cleaner goes before the agent closes, because its bucket provider holds a plain pointer
    // to that agent. Both may be null here, since the Close test sets no cleaner_ and resets
    // agent_ itself.
    cleaner_.reset();
    if (agent_) (void)agent_->Close();
  }

  void connect(bool binaryXattr = true, base::Duration kvTimeout = 30s) {
    // The capability list is what the tests vary: with "subdoc.BinaryXattr" a lookup reads three
    // paths and commits set flags, without it a lookup reads two and the flags stay 0.
    agent_ = connectBucketB({{"bucket_capabilities", binaryXattr ? std::vector<std::string>{"durableWrite",
                                                                                            "subdoc.BinaryXattr"}
                                                                 : std::vector<std::string>{"durableWrite"}}});
    ASSERT_NE(agent_, nullptr);
    cleaner_ = newStdCleaner(config(kvTimeout));
  }

  TransactionsConfig config(base::Duration kvTimeout) {
    TransactionsConfig c;
    c.CleanupQueueSize = 10;
    c.KeyValueTimeout = kvTimeout;
    c.DurabilityLevel = TransactionDurabilityLevelMajority;
    // The provider captures the plain pointer, not the owner, so agent_ must be set before config
    // is called and must stay alive while a cleaner can still ask for a bucket.
    Agent* agent = agent_.get();
    c.BucketAgentProvider = [agent](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      if (bucket != "b") return std::unexpected(base::Error::New("bucket " + bucket + " not found"));
      return TransactionsBucketAgent{agent, ""};
    };
    return c;
  }

  // Documents are put straight into the store through the control interface, so loading them adds
  // nothing to the counts that requests returns.
  static void load(const cleanupJson& docs) { Post("/_sim/kv/documents", docs); }

  // Writes the whole ATR document, with its entries as one "attempts" attribute keyed by attempt
  // ID.
  static void loadAtr(const cleanupJson& attempts) {
    load(cleanupJson::array({{{"bucket", "b"},
                              {"key", cleanupSimAtr},
                              {"value_hex", "00"},
                              {"xattrs", {{"attempts", attempts}}}}}));
  }

  static std::map<std::string, cleanupJson> docs() {
    std::map<std::string, cleanupJson> out;
    // Keyed by document key alone, which is enough while the tests use one bucket. Each call
    // fetches a new snapshot, so a map taken earlier doesn't follow later changes.
    for (const cleanupJson& d : sim_->Control("GET", "/_sim/kv/documents")) out[d["key"]] = d;
    return out;
  }

  // The requests of one opcode, in the order the server received them.
  static std::vector<cleanupJson> requests(int opcode) {
    // The server's record is read and not cleared, so results build up over a test: a second
    // cleanup's requests come after those of the first.
    std::vector<cleanupJson> out;
    for (const cleanupJson& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const cleanupJson& p : c["packets"])
        if (p["opcode"] == opcode) out.push_back(p);
    return out;
  }

  // The three key lists decide which documents a cleanup visits and how it treats each one.
  // DurabilityLevel is left unset on purpose of the check that the cleaner fills it in from its
  // own config.
  static std::shared_ptr<TransactionsCleanupRequest> request(TransactionAttemptState state,
                                                             std::vector<std::string> inserts = {},
                                                             std::vector<std::string> replaces = {},
                                                             std::vector<std::string> removes = {}) {
    auto r = std::make_shared<TransactionsCleanupRequest>();
    r->AttemptID = cleanupSimAttempt;
    r->AtrID = cleanupSimAtr;
    r->AtrBucketName = "b";
    r->AtrScopeName = "_default";
    r->AtrCollectionName = "_default";
    r->State = state;
    auto records = [](const std::vector<std::string>& keys) {
      std::vector<TransactionsDocRecord> out;
      // The bucket and key are the third and fourth fields; the first two hold the same text here,
      // so these tests don't depend on their order.
      for (const std::string& k : keys) out.push_back({"_default", "_default", "b", k});
      return out;
    };
    r->Inserts = records(inserts);
    r->Replaces = records(replaces);
    r->Removes = records(removes);
    return r;
  }

  TransactionsCleanupAttempt run(const std::shared_ptr<TransactionsCleanupRequest>& req) {
    std::optional<TransactionsCleanupAttempt> got;
    // The callback writes to a local by reference, so this works only because CleanupAttempt
    // finishes before it returns. The true argument comes back as IsReqular.
    cleaner_->CleanupAttempt(agent_.get(), "", req, true, [&](TransactionsCleanupAttempt o) { got = std::move(o); });
    EXPECT_TRUE(got) << "the callback runs before CleanupAttempt returns";
    // Without a callback the test goes on with a default outcome instead of reading an empty
    // optional.
    return got.value_or(TransactionsCleanupAttempt{});
  }

  // Declared before cleaner_, so that it is destroyed after it.
  std::unique_ptr<Agent> agent_;
  std::shared_ptr<stdTransactionsCleaner> cleaner_;
};

// Four documents change: ins, insbin, rep and rem. Five are passed over without failing the
// attempt: other belongs to another attempt, changed has a stale CRC, plain has no staging, notrem
// is listed as a remove but staged as a replace, and gone doesn't exist.
TEST_F(CleanupAttemptSimTest, ACommittedAttemptIsMadeVisibleWhereItsStagingStillHolds) {
  connect();
  const std::string old = R"({"old":1})";
  load(cleanupJson::array({
      cleanupSimDoc("ins", "", true, "a1", "insert", "", R"({"v":1})"),
      cleanupSimDoc("other", "", true, "a2", "insert", "", R"({"v":2})"),
      cleanupSimDoc("rep", old, false, "a1", "replace", old, R"({"new":2})"),
      // Its body was written after staging: the recorded CRC no longer matches.
      cleanupSimDoc("changed", R"({"edited":1})", false, "a1", "replace", old, R"({"new":3})"),
      {{"bucket", "b"}, {"key", "plain"}, {"value", old}},
      cleanupSimDoc("rem", old, false, "a1", "remove", old),
      cleanupSimDoc("notrem", old, false, "a1", "replace", old, R"({"new":4})"),
  }));
  // Built apart from the rest because it needs attributes the helper doesn't set: no "stgd", a
  // value in "txn.op.bin", and flags in "aux"."uf" that the commit must carry over to the
  // document.
  cleanupJson bin = cleanupSimDoc("insbin", "", true, "a1", "insert", "");
  bin["xattrs"]["txn"]["aux"]["uf"] = 0x03000000;
  bin["xattrs_binary"] = {{"txn.op.bin", "00ff"}};
  load(cleanupJson::array({bin}));
  // The entry a9 belongs to another attempt and must survive, which shows that the cleanup removes
  // one entry and not the whole ATR's content.
  loadAtr({{"a1", {{"st", "COMMITTED"}}}, {"a9", {{"st", "PENDING"}}}});

  auto req = request(TransactionAttemptStateCommitted, {"ins", "gone", "other", "insbin"},
                     {"rep", "changed", "plain"}, {"rem", "notrem"});
  // Taken before the run, since both the comparison of untouched documents and the expected CAS
  // values need the earlier state.
  const std::map<std::string, cleanupJson> before = docs();
  TransactionsCleanupAttempt got = run(req);
  EXPECT_TRUE(got.Success);
  EXPECT_TRUE(got.IsReqular);
  EXPECT_EQ(got.AttemptID, "a1");
  EXPECT_EQ(got.Request, req);
  EXPECT_EQ(req->DurabilityLevel, TransactionDurabilityLevelMajority) << "the cleaner's, filled in by the ATR step";

  std::map<std::string, cleanupJson> after = docs();
  EXPECT_EQ(after["ins"]["value"], R"({"v":1})");
  EXPECT_EQ(after["ins"]["deleted"], false);
  EXPECT_EQ(after["ins"]["flags"], 0x02000000) << "JSON, the staged insert having no user flags";
  EXPECT_EQ(after["insbin"]["value_hex"], "00ff") << "the binary value, not stgd";
  EXPECT_EQ(after["insbin"]["flags"], 0x03000000);
  EXPECT_EQ(after["rep"]["value"], R"({"new":2})");
  EXPECT_EQ(after["rep"]["flags"], 0x02000000);
  EXPECT_EQ(after["rem"]["deleted"], true);
  for (const char* k : {"ins", "insbin", "rep"}) EXPECT_FALSE(after[k]["xattrs"].contains("txn")) << k;
  // Compares the whole dump, CAS included, so rewriting a document with the same body would fail
  // too.
  for (const char* k : {"other", "changed", "plain", "notrem"}) EXPECT_EQ(after[k], before.at(k)) << k;
  // Uses count because operator[] would add the missing key to the map.
  EXPECT_EQ(after.count("gone"), 0u);
  EXPECT_EQ(after[cleanupSimAtr]["xattrs"]["attempts"], (cleanupJson{{"a9", {{"st", "PENDING"}}}}));
  EXPECT_EQ(after[cleanupSimAtr]["flags"], 0x03000000);
  EXPECT_EQ(after[cleanupSimAtr]["durability"]["level"], 1) << "Majority";

  // Every change carries the lookup's CAS but the tombstone's store; lookups read three paths.
  for (const cleanupJson& p : requests(0xd0)) EXPECT_EQ(p["subdoc"]["paths"].size(), 3u) << p.dump();
  // These are ins and insbin: a staged insert is a tombstone and is made live by a full store,
  // while rep goes through 0xd1 and rem through 0x04.
  std::vector<cleanupJson> sets = requests(0x01);
  ASSERT_EQ(sets.size(), 2u);
  for (const cleanupJson& p : sets) EXPECT_EQ(p["cas"], 0);
  std::vector<cleanupJson> changes = requests(0xd1);
  ASSERT_EQ(changes.size(), 2u) << "the replace and the ATR";
  EXPECT_EQ(changes[0]["cas"], before.at("rep")["cas"]);
  EXPECT_EQ(changes[0]["key"], "rep");
  EXPECT_EQ(changes[1]["cas"], 0);
  std::vector<cleanupJson> deletes = requests(0x04);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["cas"], before.at("rem")["cas"]);
}

// Staged inserts end up deleted, even inslive, which has a live body. Staged replaces and removes
// lose only their "txn" and keep the body they had.
TEST_F(CleanupAttemptSimTest, AnAbortedAttemptIsUndoneAndItsTombstonesStay) {
  connect();
  const std::string old = R"({"old":1})";
  load(cleanupJson::array({
      cleanupSimDoc("ins", "", true, "a1", "insert", "", R"({"v":1})"),
      cleanupSimDoc("inslive", old, false, "a1", "insert", old, R"({"v":1})"),
      // A rollback does not care whether the body changed after staging.
      cleanupSimDoc("rep", old, false, "a1", "replace", "something else", R"({"new":2})"),
      cleanupSimDoc("reptomb", "", true, "a1", "replace", "", R"({"new":2})"),
      cleanupSimDoc("rem", old, false, "a1", "remove", old),
  }));
  loadAtr({{"a1", {{"st", "ABORTED"}}}});
  TransactionsCleanupAttempt got =
      run(request(TransactionAttemptStateAborted, {"ins", "inslive"}, {"rep", "reptomb"}, {"rem"}));
  EXPECT_TRUE(got.Success);

  std::map<std::string, cleanupJson> after = docs();
  EXPECT_EQ(after["ins"]["deleted"], true);
  EXPECT_EQ(after["inslive"]["deleted"], true);
  EXPECT_EQ(after["rep"]["value"], old);
  EXPECT_EQ(after["reptomb"]["deleted"], true);
  EXPECT_EQ(after["rem"]["value"], old);
  EXPECT_EQ(after["rem"]["deleted"], false);
  for (const char* k : {"ins", "rep", "reptomb", "rem"}) EXPECT_FALSE(after[k]["xattrs"].contains("txn")) << k;
  EXPECT_EQ(after[cleanupSimAtr]["xattrs"]["attempts"], cleanupJson::object());
  // Comparing two booleans with EXPECT_NE demands that exactly one holds. The ATR with CAS 0 gives
  // true and false and passes; rep with CAS 0 would give false and false and fail.
  for (const cleanupJson& p : requests(0xd1)) EXPECT_NE(p["key"] == cleanupSimAtr, p["cas"] != 0) << p.dump();
}

// The requests name no documents, so the only 0xd1 request in each round is the one for the ATR.
TEST_F(CleanupAttemptSimTest, TheATRStepByStateAndAnEntryGoneAlready) {
  connect(false);
  struct atrCase {
    TransactionAttemptState state;
    cleanupJson attempts;  // null: the entry is gone already
    std::vector<std::tuple<int, std::string, std::string>> paths;
  };
  const std::string entry = std::string("attempts.") + cleanupSimAttempt;
  // Pending sends attempts.a1.p ahead of the entry's own path; the other two states send the
  // entry's path alone.
  const std::vector<atrCase> cases = {
      {TransactionAttemptStatePending,
       {{"a1", {{"st", "PENDING"}}}},
       {{0xc7, entry + ".p", "null"}, {0xc9, entry, ""}}},
      {TransactionAttemptStateNothingWritten, {{"a1", {{"st", "PENDING"}}}}, {{0xc9, entry, ""}}},
      {TransactionAttemptStateRolledBack, nullptr, {{0xc9, entry, ""}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const atrCase& c = cases[i];
    SCOPED_TRACE(transactionAttemptStateString(c.state));
    // Loaded anew each round because the previous cleanup removed a1. The null case loads an ATR
    // holding just a2, so the removal finds no entry and must still succeed.
    loadAtr(c.attempts.is_null() ? cleanupJson{{"a2", {{"st", "PENDING"}}}} : c.attempts);
    TransactionsCleanupAttempt got = run(request(c.state));
    EXPECT_TRUE(got.Success);
    std::vector<cleanupJson> sent = requests(0xd1);
    // The record keeps earlier rounds: the third round, with i = 2, expects 3 requests, and the
    // last one is its own.
    ASSERT_EQ(sent.size(), i + 1);
    std::vector<std::tuple<int, std::string, std::string>> paths;
    for (const cleanupJson& p : sent.back()["subdoc"]["paths"]) paths.emplace_back(p["opcode"], p["path"], p["value"]);
    EXPECT_EQ(paths, c.paths);
    EXPECT_FALSE(docs()[cleanupSimAtr]["xattrs"]["attempts"].contains("a1"));
    EXPECT_EQ(docs()[cleanupSimAtr]["flags"], 0) << "no binary attributes, no user flags";
  }
}

TEST_F(CleanupAttemptSimTest, WithoutBinaryAttributesAnInsertGetsNoFlagsAndALookupTwoPaths) {
  connect(false);
  load(cleanupJson::array({cleanupSimDoc("ins", "", true, "a1", "insert", "", R"({"v":1})")}));
  loadAtr({{"a1", {{"st", "COMMITTED"}}}});
  EXPECT_TRUE(run(request(TransactionAttemptStateCommitted, {"ins"})).Success);
  EXPECT_EQ(docs()["ins"]["flags"], 0);
  EXPECT_EQ(docs()["ins"]["value"], R"({"v":1})");
  std::vector<cleanupJson> lookups = requests(0xd0);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0]["subdoc"]["paths"].size(), 2u);
}

// The fault hits rep1, the first in the list, so rep2 shows that the loop stops there; in the
// other order rep2 would be committed before the failure.
TEST_F(CleanupAttemptSimTest, AFailedDocumentStopsTheCleanupAndKeepsTheEntry) {
  connect();
  testutil::RecordingLogger log;
  const std::string old = R"({"old":1})";
  load(cleanupJson::array({cleanupSimDoc("rep1", old, false, "a1", "replace", old, R"({"new":1})"),
                           cleanupSimDoc("rep2", old, false, "a1", "replace", old, R"({"new":2})")}));
  loadAtr({{"a1", {{"st", "COMMITTED"}}}});
  // Someone else's write between the lookup and the commit: a CAS mismatch.
  Post("/_sim/kv/fault", {{"opcode", 0xd1}, {"key", "rep1"}, {"status", 2}});
  TransactionsCleanupAttempt got = run(request(TransactionAttemptStateCommitted, {}, {"rep1", "rep2"}));
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(log.Count("failed at cleanup docs check"), 1u);
  EXPECT_EQ(log.Count("Failed to commit for bucket: b, collection: _default, scope: _default, id: rep1, err: "), 1u);
  std::map<std::string, cleanupJson> after = docs();
  EXPECT_TRUE(after["rep1"]["xattrs"].contains("txn"));
  EXPECT_TRUE(after["rep2"]["xattrs"].contains("txn")) << "the documents after the failure stay as they are";
  // The ATR entry is removed only once the document step has succeeded, so after a failure it
  // still records the attempt.
  EXPECT_TRUE(after[cleanupSimAtr]["xattrs"]["attempts"].contains("a1"));
}

TEST_F(CleanupAttemptSimTest, CloseWaitsForTheRequestInHandThenTheConnectionCloses) {
  // The lookup's answer is held past its deadline, which bounds the request in hand.
  agent_ = connectBucketB({{"bucket_capabilities", {"subdoc.BinaryXattr"}}});
  ASSERT_NE(agent_, nullptr);
  testutil::RecordingLogger log;
  const std::string old = R"({"old":1})";
  load(cleanupJson::array({cleanupSimDoc("rep", old, false, "a1", "replace", old, R"({"new":1})")}));
  loadAtr({{"a1", {{"st", "COMMITTED"}}}});
  Post("/_sim/kv/fault", {{"opcode", 0xd0}, {"key", "rep"}, {"answers", {{{"status", 0}, {"hold", true}}}}});
  // The 300ms timeout ends the held lookup, and so limits how long Close has to wait for the
  // request in hand.
  auto worker = startCleanupThread(config(300ms));
  worker->AddRequest(request(TransactionAttemptStateCommitted, {}, {"rep"}));
  // Waiting for the held answer proves that the worker has taken the first request. Queued any
  // earlier, the second would leave the length checked after Close uncertain.
  ASSERT_EQ(AwaitRecord({{"held", 1}})["held"], 1);
  worker->AddRequest(request(TransactionAttemptStateCommitted, {}, {"rep"}));

  worker->Close();
  // No waiting is needed before this count, since Close returns only after the worker has logged
  // the failure.
  EXPECT_EQ(log.Count("failed at cleanup docs check"), 1u) << "the request in hand ended before Close returned";
  EXPECT_EQ(worker->QueueLength(), 1) << "nothing taken after Close";
  (void)agent_->Close();
  // The agent can go before the worker object because Close has already ended the thread that used
  // its pointer.
  agent_.reset();
  worker.reset();
  // An unchanged count shows that destroying the cleaner drops the queued request instead of
  // running it, which would need the agent that is already gone.
  EXPECT_EQ(log.Count("failed at cleanup docs check"), 1u);
}

}  // namespace
}  // namespace quillon
