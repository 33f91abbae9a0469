// Query mode and single-query transactions end to end: Run against a simulated cluster of two
// query nodes, whose query service records each request's body and node and answers as scripted
// per statement.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/collection.h"
#include "base/context.h"
#include "base/duration.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_hooks.h"
#include "plover/transaction_logger.h"
#include "plover/transactions_sim_test_util.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_test_util.h"
#include "plover/wait_until_ready.h"

namespace plover {
namespace {

using nlohmann::json;

// Each test opens its own cluster through connectForQueries, scripts the replies it cares about,
// runs transactions and then inspects what the simulated query service recorded.
class TransactionsQuerySimTest : public testutil::transactionsSimSuite<2> {
 protected:
  void SetUp() override {
    transactionsSimSuite::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before the simulator is used.
    if (HasFatalFailure()) return;
    // Set before a test connects. The tests can then compare the port of a request as well as its
    // node.
    Post("/_sim/nodes/set", {{"own_query_port", true}});
  }

  // Null when the connection fails, which callers must assert on. EXPECT is used because the fatal
  // ASSERT macros cannot stand in a function that returns a value.
  std::unique_ptr<Cluster> connectForQueries() {
    base::Result<std::unique_ptr<Cluster>> c = connect({});
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    // Waits for the query service alone, for up to 60 seconds, so that a test's first statement
    // does not race with the client's discovery of the query nodes.
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeQuery}};
    base::Error err = (*c)->WaitUntilReady(std::chrono::seconds(60), &wait);
    EXPECT_FALSE(err) << err.Message();
    return std::move(*c);
  }

  // The query service's requests, each with its body decoded.
  static std::vector<json> queryRequests() {
    // Returns the recorded history in the order the simulator lists it, including what earlier
    // steps of the same test sent. Tests that run more than one transaction therefore note the
    // size beforehand and index from there.
    std::vector<json> out;
    // Taken by value because each entry gets an extra field and is then moved into the result.
    for (json r : sim_->Send("GET", "/_sim/query/requests").body) {
      if (r["service"] != "query") continue;
      // The body is recorded as a string, so it needs a parse of its own. A body that is not JSON
      // throws and fails the test.
      r["decoded"] = json::parse(r["body"].get<std::string>());
      out.push_back(std::move(r));
    }
    return out;
  }
};

// Stages a document, then runs a statement: "BEGIN WORK" carries the staged write, the user's
// statement and "COMMIT" carry the attempt's id, all to the node that began.
TEST_F(TransactionsQuerySimTest, TheFirstStatementBeginsWorkWithTheStagedWritesAndTheRestFollowOnItsNode) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  const Collection coll = cluster->Bucket("b")->DefaultCollection();
  // One reply with one row. "BEGIN WORK" and "COMMIT" have no script here and get the simulator's
  // default answer.
  Post("/_sim/query/script", {{"statement", "SELECT 1"}, {"replies", {{{"results", {{{"n", 1}}}}}}}});

  TransactionOptions opts;
  opts.MetadataCollection = std::make_shared<const Collection>(coll);
  opts.Timeout = std::chrono::seconds(30);
  opts.DurabilityLevel = DurabilityLevelMajority;
  std::string attemptID;
  std::vector<std::string> rows;
  base::Result<TransactionResult> got = cluster->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) {
        // The logic notes the id itself, since the requests are compared with it after Run has
        // returned.
        attemptID = ctx.attemptID();
        // No statement has run yet, so this write is staged outside the query service. That is why
        // it shows up in the data of "BEGIN WORK" and not as a request.
        base::Result<TransactionGetResult> ins = ctx.Insert(coll, "staged", std::map<std::string, int>{{"n", 1}});
        if (!ins) return ins.error();
        base::Result<TransactionQueryResult> q = ctx.Query("SELECT 1");
        if (!q) return q.error();
        // Next makes a row current and Row copies its raw bytes, so the text can be compared
        // exactly as the service sent it.
        for (base::RawMessage row; q->Next();) {
          if (base::Error err = q->Row(row)) return err;
          rows.push_back(row.bytes);
        }
        return base::Error{};
      },
      &opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rows, std::vector<std::string>{R"({"n":1})"});

  std::vector<json> reqs = queryRequests();
  // "BEGIN WORK", the user's statement and "COMMIT". The insert adds no request.
  ASSERT_EQ(reqs.size(), 3u);
  const json& begin = reqs[0]["decoded"];
  EXPECT_EQ(begin["statement"], "BEGIN WORK");
  // The attempt's id travels inside txdata here; the later requests carry it as txid.
  EXPECT_FALSE(begin.contains("txid"));
  EXPECT_EQ(begin["durability_level"], "majority");
  EXPECT_EQ(begin["atrcollection"], "b._default._default");
  // The test sets no scan consistency, so this is the value a transaction uses by default.
  EXPECT_EQ(begin["scan_consistency"], "request_plus");
  // The time left shrinks from 30 seconds while the test runs, so just the form is checked:
  // something must precede "ms". The empty default makes a missing field fail the check instead of
  // throwing.
  const std::string txtimeout = begin.value("txtimeout", "");
  EXPECT_TRUE(txtimeout.ends_with("ms") && txtimeout.size() > 2) << txtimeout;
  ASSERT_TRUE(begin["txdata"].is_object()) << begin.dump();  // raw JSON, not a text
  EXPECT_EQ(begin["txdata"]["id"]["atmpt"], attemptID);
  ASSERT_EQ(begin["txdata"]["mutations"].size(), 1u) << begin.dump();
  EXPECT_EQ(begin["txdata"]["mutations"][0]["id"], "staged");

  // Index 1 is the statement and index 2 the commit. Both are compared with request 0, the one
  // that chose the node.
  for (std::size_t i : {1u, 2u}) {
    const json& body = reqs[i]["decoded"];
    EXPECT_EQ(body["statement"], i == 1 ? "SELECT 1" : "COMMIT");
    EXPECT_EQ(body["txid"], attemptID);
    EXPECT_FALSE(body.contains("txdata"));
    EXPECT_EQ(reqs[i]["node"], reqs[0]["node"]);
    EXPECT_EQ(reqs[i]["port"], reqs[0]["port"]);
  }
  EXPECT_FALSE(cluster->Close());
}

// Fails the statement it is given, before it is sent.
class QuerySimBeforeQueryHooks final : public transactionsDefaultHooks {
 public:
  QuerySimBeforeQueryHooks(std::string statement, base::Error err) : statement_(std::move(statement)), err_(err) {}
  base::Error BeforeQuery(TransactionHookContext, const std::string& statement) override {
    // The whole text is compared, so with "COMMIT" configured both "BEGIN WORK" and "SELECT 1" get
    // an empty error and go ahead.
    return statement == statement_ ? err_ : base::Error{};
  }

 private:
  const std::string statement_;
  const base::Error err_;
};

// The shortest way into query mode: as an attempt's first statement it makes the client send
// "BEGIN WORK" ahead of it. The rows are dropped and just the error is passed on.
base::Error querySimSelect(TransactionAttemptContext& ctx) {
  base::Result<TransactionQueryResult> q = ctx.Query("SELECT 1");
  return q ? base::Error{} : q.error();
}

// The ends of a query-mode attempt over the service's answers.
TEST_F(TransactionsQuerySimTest, CommitAndRollbackInQueryModeFollowTheServicesAnswer) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);

  // "COMMIT" answered with the expired code: the translation makes the attempt expired.
  Post("/_sim/query/script", {{"statement", "COMMIT"},
                              {"replies", {{{"status", 200}, {"errors", {{{"code", 17010}, {"msg", "expired"}}}}}}}});
  // The logic succeeds, so the error can come from the commit alone.
  base::Result<TransactionResult> expired = cluster->Transactions()->Run(querySimSelect);
  ASSERT_FALSE(expired);
  EXPECT_NE(base::As<TransactionExpiredError>(expired.error()), nullptr) << expired.error().Message();

  // "COMMIT" failing with the expired error itself, untranslated: its outcome is unknown.
  TransactionOptions ambiguousOpts;
  // The hook fails the commit before it is sent, so the reply scripted above plays no part in this
  // run.
  ambiguousOpts.Internal.Hooks = std::make_shared<QuerySimBeforeQueryHooks>("COMMIT", ErrAttemptExpired);
  base::Result<TransactionResult> ambiguous = cluster->Transactions()->Run(querySimSelect, &ambiguousOpts);
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(base::As<TransactionCommitAmbiguousError>(ambiguous.error()), nullptr) << ambiguous.error().Message();

  // "ROLLBACK" answered "attempt not found": nothing is left to undo, and the logic's error is
  // the transaction's failure.
  const std::size_t before = queryRequests().size();
  Post("/_sim/query/script", {{"statement", "ROLLBACK"},
                              {"replies", {{{"status", 200}, {"errors", {{{"code", 17004}, {"msg", "not found"}}}}}}}});
  const base::Error mine = base::Error::New("the logic gives up");
  base::Result<TransactionResult> failed = cluster->Transactions()->Run([&](TransactionAttemptContext& ctx) {
    base::Error err = querySimSelect(ctx);
    // If the statement itself failed, its own error would become the cause and the comparison with
    // mine below would expose it.
    return err ? err : mine;
  });
  ASSERT_FALSE(failed);
  const TransactionFailedError* tfe = base::As<TransactionFailedError>(failed.error());
  ASSERT_NE(tfe, nullptr) << failed.error().Message();
  // The very error the logic returned: the wrapper put around it for the attempt is taken off
  // again before it reaches the caller.
  EXPECT_EQ(tfe->cause, mine);
  std::vector<json> reqs = queryRequests();
  ASSERT_EQ(reqs.size(), before + 3);  // BEGIN WORK, SELECT 1, ROLLBACK
  EXPECT_EQ(reqs.back()["decoded"]["statement"], "ROLLBACK");
  // A rollback failure does not change the error Run returns, so the logs are searched for it.
  // Finding no such entry shows that the "not found" answer was taken as a finished rollback.
  bool rollbackFailed = false;
  for (const TransactionLogItem& item : tfe->Result().Logs)
    rollbackFailed |= item.String().find("Query mode rollback failed") != std::string::npos;
  EXPECT_FALSE(rollbackFailed);
  EXPECT_FALSE(cluster->Close());
}

// The key-value operations of an attempt in query mode, as statements with their rows.
TEST_F(TransactionsQuerySimTest, KeyValueOperationsInQueryModeAreStatementsWithTheirRows) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  const Collection coll = cluster->Bucket("b")->DefaultCollection();
  const auto script = [](const std::string& statement, json rows) {
    Post("/_sim/query/script", {{"statement", statement}, {"replies", {{{"results", std::move(rows)}}}}});
  };
  // The CAS travels as a decimal string, "123", and is read back as the number 123. The document
  // and its metadata stay raw JSON and are compared as text.
  script("EXECUTE __get", {{{"scas", "123"}, {"doc", {{"n", 1}}}, {"txnMeta", {{"m", true}}}}});
  // This row has no txnMeta, so the result of the replace must come back with empty metadata and
  // not with that of the document it replaced.
  script("EXECUTE __update", {{{"scas", "124"}, {"doc", {{"n", 2}}}}});
  script("EXECUTE __insert", {{{"scas", "7"}}});
  const std::size_t before = queryRequests().size();

  base::Result<TransactionResult> got = cluster->Transactions()->Run([&](TransactionAttemptContext& ctx) {
    // Has to come first. It switches the attempt to query mode; before that, an insert is staged
    // without a statement, as the first test shows.
    if (base::Error err = querySimSelect(ctx)) return err;
    base::Result<TransactionGetResult> doc = ctx.Get(coll, "k");
    if (!doc) return doc.error();
    EXPECT_EQ(doc->Cas(), 123u);
    EXPECT_EQ(doc->coreRes().Value, R"({"n":1})");
    EXPECT_EQ(doc->txnMeta().bytes, R"({"m":true})");
    base::Result<TransactionGetResult> replaced = ctx.Replace(*doc, std::map<std::string, int>{{"n", 2}});
    if (!replaced) return replaced.error();
    EXPECT_EQ(replaced->Cas(), 124u);
    EXPECT_TRUE(replaced->txnMeta().bytes.empty());
    base::Result<TransactionGetResult> inserted = ctx.Insert(coll, "new", std::map<std::string, int>{{"n", 3}});
    if (!inserted) return inserted.error();
    EXPECT_EQ(inserted->Cas(), 7u);
    // The scripted row holds a CAS and no document, so this content comes from what the caller
    // passed in.
    EXPECT_EQ(inserted->coreRes().Value, R"({"n":3})");
    // Passes the document from Get, not the replaced one, so the delete is expected to carry CAS
    // 123 and the metadata of the first read, not 124.
    return ctx.Remove(*doc);
  });
  ASSERT_TRUE(got) << got.error().Message();

  std::vector<json> reqs = queryRequests();
  ASSERT_EQ(reqs.size(), before + 7);  // BEGIN WORK, SELECT 1, four operations, COMMIT
  const json ks = "default:`b`.`_default`.`_default`";
  struct expected {
    const char* statement;
    json args, txdata;
  };
  // The arguments are the keyspace, the key, the content where there is one, and an options object
  // for the three writes. An update or delete also sends back the CAS, as a string, and the
  // metadata of the document it was given; an insert has neither to send.
  const expected want[] = {
      {"EXECUTE __get", {ks, "k"}, {{"kv", true}}},
      {"EXECUTE __update", {ks, "k", {{"n", 2}}, json::object()}, {{"kv", true}, {"scas", "123"}, {"txnMeta", {{"m", true}}}}},
      {"EXECUTE __insert", {ks, "new", {{"n", 3}}, json::object()}, {{"kv", true}}},
      {"EXECUTE __delete", {ks, "k", json::object()}, {{"kv", true}, {"scas", "123"}, {"txnMeta", {{"m", true}}}}},
  };
  // Taken from "SELECT 1", because "BEGIN WORK" is sent without a txid.
  const json& txid = reqs[before + 1]["decoded"]["txid"];
  for (std::size_t i = 0; i < std::size(want); ++i) {
    // The offset of 2 skips "BEGIN WORK" and "SELECT 1", so i = 0 lands on the get.
    const json& body = reqs[before + 2 + i]["decoded"];
    SCOPED_TRACE(want[i].statement);
    EXPECT_EQ(body["statement"], want[i].statement);
    EXPECT_EQ(body["args"], want[i].args);
    EXPECT_EQ(body["txdata"], want[i].txdata);
    EXPECT_EQ(body["txid"], txid);
    EXPECT_EQ(reqs[before + 2 + i]["port"], reqs[before]["port"]);
  }
  EXPECT_EQ(reqs.back()["decoded"]["statement"], "COMMIT");
  EXPECT_FALSE(cluster->Close());
}

// A failed operation in query mode: its error and what the attempt may still do.
TEST_F(TransactionsQuerySimTest, FailedKeyValueOperationsInQueryModeMapTheirErrors) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  const Collection coll = cluster->Bucket("b")->DefaultCollection();
  enum class op { get, insert, replace, remove };
  // One failing operation: the reply to script, and what the caller must then see. itself and cls
  // exclude each other: when itself is set, cls and retry are not looked at.
  struct row {
    const char* name;
    op what;
    const char* statement;
    json reply;
    const base::Error* itself;  // returned as it is; else an operation-failed error of `cls`
    TransactionErrorClass cls;
    bool retry, canCommit;
  };
  // The HTTP status is 200 although the statement failed; the error stands in the body, and the
  // mapping has to work from its code.
  const auto code = [](int c) { return json{{"status", 200}, {"errors", {{{"code", c}, {"msg", "m"}}}}}; };
  // The same code can end differently by operation. With 17014 a get returns ErrDocumentNotFound
  // and leaves the attempt able to commit, while a replace fails the attempt and asks for a retry.
  // A reply without an error can fail too, as with a CAS of "x1", which is no decimal, or an
  // update that returns no row.
  const row rows[] = {
      {"get of a missing document", op::get, "EXECUTE __get", code(17014), &ErrDocumentNotFound, {}, false, true},
      {"get failing otherwise", op::get, "EXECUTE __get", code(3000), nullptr,
       quillon::TransactionErrorClassFailOther, false, false},
      {"get with a bad scas", op::get, "EXECUTE __get", {{"results", {{{"scas", "x1"}}}}}, nullptr,
       quillon::TransactionErrorClassFailOther, false, false},
      {"insert of an existing document", op::insert, "EXECUTE __insert", code(17012), &ErrDocumentExists, {}, false,
       true},
      {"insert failing otherwise", op::insert, "EXECUTE __insert", code(3000), nullptr,
       quillon::TransactionErrorClassFailOther, false, false},
      {"replace with a changed CAS", op::replace, "EXECUTE __update", code(17015), nullptr,
       quillon::TransactionErrorClassFailCasMismatch, true, false},
      {"replace of a missing document", op::replace, "EXECUTE __update", code(17014), nullptr,
       quillon::TransactionErrorClassFailDocNotFound, true, false},
      {"replace without a row", op::replace, "EXECUTE __update", {{"results", json::array()}}, nullptr,
       quillon::TransactionErrorClassFailOther, false, false},
      {"remove failing otherwise", op::remove, "EXECUTE __delete", code(3000), nullptr,
       quillon::TransactionErrorClassFailOther, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Post("/_sim/query/script", {{"statement", r.statement}, {"replies", {r.reply}}});
    // Declared outside the logic because a failure that allows a retry makes Run call the logic
    // again; without the flag the second call would overwrite what the first one recorded.
    bool seen = false;
    base::Error err;
    bool canCommit = false;
    (void)cluster->Transactions()->Run([&](TransactionAttemptContext& ctx) {
      if (seen) return base::Error{};  // a retry: the first attempt is the one under test
      seen = true;
      // err stays empty on this path, so the assertion after the run catches a query that failed
      // before the operation was reached.
      if (base::Error qerr = querySimSelect(ctx)) return qerr;
      // Built by hand, so replace and remove can be tested without a get, whose statement would
      // need a script of its own.
      quillon::TransactionGetResult core;
      core.Value = "{}";
      core.Cas = 9;
      const TransactionGetResult doc(coll, "k", core);
      // Get, Insert and Replace return a result while Remove returns a bare error; this brings
      // them to one form.
      const auto errOf = [](const auto& res) { return res ? base::Error{} : res.error(); };
      switch (r.what) {
        case op::get: err = errOf(ctx.Get(coll, "k")); break;
        case op::insert: err = errOf(ctx.Insert(coll, "k", 1)); break;
        case op::replace: err = errOf(ctx.Replace(doc, 1)); break;
        case op::remove: err = ctx.Remove(doc); break;
      }
      // Read inside the logic, while this attempt is current and before Run commits or rolls back,
      // which would change the answer.
      canCommit = ctx.txn()->CurrentAttempt()->CanCommit();
      // The operation's error is deliberately not returned. The state it left on the attempt
      // decides how the run ends, and the outcome of Run is not checked.
      return base::Error{};
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(canCommit, r.canCommit);
    if (r.itself) {
      EXPECT_TRUE(base::Is(err, *r.itself)) << err.Message();
      // The logic gets the plain error, without the operation-failed wrapper, so it can treat it
      // as an ordinary answer and carry on.
      EXPECT_EQ(asTransactionOperationFailedError(err), nullptr);
      continue;
    }
    const TransactionOperationFailedError* tofe = asTransactionOperationFailedError(err);
    ASSERT_NE(tofe, nullptr) << err.Message();
    EXPECT_EQ(tofe->errorClass, r.cls);
    EXPECT_EQ(tofe->Retry(), r.retry);
  }
  EXPECT_FALSE(cluster->Close());
}


// Every statement of an attempt goes to the node that answered "BEGIN WORK", whichever of the two
// that is; the transactions run until each node has begun one.
TEST_F(TransactionsQuerySimTest, EveryStatementOfAnAttemptGoesToTheNodeThatBeganIt) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  std::set<int> beganOn;
  // The bound ends the test if the client keeps choosing one node; the check after the loop then
  // reports it. With both nodes seen, the loop stops early.
  for (int run = 0; run < 40 && beganOn.size() < 2; ++run) {
    const std::size_t before = queryRequests().size();
    base::Result<TransactionResult> got = cluster->Transactions()->Run([](TransactionAttemptContext& ctx) {
      for (const char* statement : {"SELECT 1", "SELECT 2", "SELECT 3"}) {
        base::Result<TransactionQueryResult> q = ctx.Query(statement);
        if (!q) return q.error();
      }
      return base::Error{};
    });
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<json> reqs = queryRequests();
    ASSERT_EQ(reqs.size(), before + 5);  // BEGIN WORK, three statements, COMMIT
    const json& begin = reqs[before];
    // Fatal, because the checks below take this request's node and port as the reference for the
    // whole attempt.
    ASSERT_EQ(begin["decoded"]["statement"], "BEGIN WORK");
    beganOn.insert(begin["node"].get<int>());
    for (std::size_t i = before + 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i]["node"], begin["node"]) << reqs[i]["decoded"]["statement"];
      EXPECT_EQ(reqs[i]["port"], begin["port"]);
    }
  }
  EXPECT_EQ(beganOn.size(), 2u) << "every transaction began on the same node";
  EXPECT_FALSE(cluster->Close());
}

// A transaction of the engine whose clock stands still with timeLeft to go, so the time a
// statement sees is exact.
std::shared_ptr<quillon::Transaction> querySimFrozenTxn(base::Duration timeLeft,
                                                        const std::shared_ptr<transactionLogger>& logger) {
  quillon::transactionAttemptSettings s = quillon::testutil::attemptSettings(timeLeft);
  // A fixed value, so the timeout of a statement can be worked out exactly: 60 seconds of the sum
  // checked in the test below.
  s.keyValueTimeout = std::chrono::seconds(60);
  s.logger = std::make_shared<quillon::internalTransactionLogWrapper>(logger, s.transactionID);
  std::shared_ptr<quillon::Transaction> txn = quillon::Transaction::New(quillon::testutil::managerSettings(), s);
  // The attempt must exist before a context is built, since the context takes the current
  // attempt's id.
  EXPECT_FALSE(txn->NewAttempt());
  return txn;
}

// The time left decides: with less than 10 ms nothing is sent and the attempt has expired;
// otherwise each statement may take the time left plus the key-value timeout plus a second.
TEST_F(TransactionsQuerySimTest, AStatementNeedsTenMillisecondsOfTheTransactionLeft) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  // Builds the context directly and bypasses Run, so nothing commits or rolls back afterwards. The
  // parameters are given by position: a change in the order of their fields must be followed here.
  const auto contextFor = [&](const std::shared_ptr<quillon::Transaction>& txn,
                              const std::shared_ptr<transactionLogger>& logger) {
    return std::make_shared<TransactionAttemptContext>(TransactionAttemptContext::params{
        txn, std::make_shared<JSONTranscoder>(), cluster.get(), 0, logger, txn->CurrentAttempt()->ID(), "", nullptr,
        nullptr});
  };

  auto logger = std::make_shared<transactionLogger>();
  std::shared_ptr<quillon::Transaction> late = querySimFrozenTxn(std::chrono::milliseconds(9), logger);
  base::Result<TransactionQueryResult> refused = contextFor(late, logger)->Query("SELECT 1");
  ASSERT_FALSE(refused);
  const TransactionOperationFailedError* tofe = asTransactionOperationFailedError(refused.error());
  ASSERT_NE(tofe, nullptr) << refused.error().Message();
  // The error asks for the transaction to be raised as expired, and the attempt itself is marked
  // as well, so both the caller and the attempt loop would see the expiry.
  EXPECT_EQ(tofe->ToRaise(), TransactionErrorReasonTransactionExpired);
  EXPECT_TRUE(base::Is(tofe->errorCause, ErrAttemptExpired));
  EXPECT_TRUE(late->CurrentAttempt()->HasExpired());
  EXPECT_TRUE(queryRequests().empty()) << "a statement was sent with too little time left";

  // Exactly at the limit: 10 ms is enough, 9 ms is not.
  std::shared_ptr<quillon::Transaction> onTime = querySimFrozenTxn(std::chrono::milliseconds(10), logger);
  ASSERT_TRUE(contextFor(onTime, logger)->Query("SELECT 1"));
  std::vector<json> reqs = queryRequests();
  ASSERT_EQ(reqs.size(), 2u);  // BEGIN WORK, SELECT 1
  EXPECT_EQ(reqs[0]["decoded"]["txtimeout"], "10ms");
  for (const json& r : reqs) {
    // 10 ms + 60 s + 1 s as the statement left; the transport counts down from its own start.
    base::Result<base::Duration> sent = base::ParseDuration(r["decoded"]["timeout"].get<std::string>());
    ASSERT_TRUE(sent) << r["decoded"].dump();
    EXPECT_LE(*sent, std::chrono::milliseconds(61010));
    // Leaving out the key-value timeout would give at most 1.01 seconds, far below this bound. The
    // gap between 31 and 61.01 seconds leaves about 30 seconds for a slow machine.
    EXPECT_GT(*sent, std::chrono::seconds(31)) << "the key-value timeout was left out";
  }
  EXPECT_FALSE(cluster->Close());
}

// Records where each query hook was called, and how many statements the service had seen then.
class QuerySimRecordingHooks final : public transactionsDefaultHooks {
 public:
  // The request count comes in as a callback, so each call can be placed relative to what the
  // service has received by that moment.
  explicit QuerySimRecordingHooks(std::function<std::size_t()> seen) : seen_(std::move(seen)) {}
  base::Error BeforeQuery(TransactionHookContext ctx, const std::string& statement) override {
    return record("before", std::move(ctx), statement);
  }
  base::Error AfterQuery(TransactionHookContext ctx, const std::string& statement) override {
    return record("after", std::move(ctx), statement);
  }
  // Public, so the test can read it through its own shared pointer once Run has returned.
  std::vector<std::string> calls;

 private:
  base::Error record(const char* point, TransactionHookContext ctx, const std::string& statement) {
    // An entry reads like "after SELECT 1 2 <id>": the point, the statement, the requests seen so
    // far and the attempt's id. A missing context is written out as text, so it shows as a
    // mismatch instead of a crash.
    calls.push_back(fmt::format("{} {} {} {}", point, statement, seen_(), ctx ? ctx->attemptID() : "no context"));
    return {};
  }
  std::function<std::size_t()> seen_;
};

// BeforeQuery runs before its statement is sent and AfterQuery once it has been answered, each
// with the attempt's context, for "BEGIN WORK", the caller's statement and "COMMIT".
TEST_F(TransactionsQuerySimTest, TheQueryHooksSurroundEveryStatementOfTheAttempt) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  auto hooks = std::make_shared<QuerySimRecordingHooks>([] { return queryRequests().size(); });
  TransactionOptions opts;
  opts.Internal.Hooks = hooks;
  std::string attemptID;
  base::Result<TransactionResult> got = cluster->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) {
        attemptID = ctx.attemptID();
        return querySimSelect(ctx);
      },
      &opts);
  ASSERT_TRUE(got) << got.error().Message();
  // The count proves the order. Before a statement it does not yet include that statement, and
  // afterwards it does: 0 to 1 for "BEGIN WORK", 1 to 2 for the query, 2 to 3 for the commit.
  const std::vector<std::string> want = {
      "before BEGIN WORK 0 " + attemptID, "after BEGIN WORK 1 " + attemptID, "before SELECT 1 1 " + attemptID,
      "after SELECT 1 2 " + attemptID,    "before COMMIT 2 " + attemptID,    "after COMMIT 3 " + attemptID,
  };
  EXPECT_EQ(hooks->calls, want);
  EXPECT_FALSE(cluster->Close());
}

SingleQueryTransactionOptions querySimAsTransaction() {
  SingleQueryTransactionOptions tx;
  tx.DurabilityLevel = static_cast<int32_t>(DurabilityLevelMajority);
  return tx;
}

// A single-query transaction is its statement sent once with "tximplicit", at cluster or scope
// level; the result carries the transaction's id, so an error after the first row is the
// transaction's.
TEST_F(TransactionsQuerySimTest, ASingleQueryTransactionIsOneImplicitStatement) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  const Scope scope = cluster->Bucket("b")->Scope("_default");
  QueryOptions o;
  o.AsTransaction = std::make_shared<const SingleQueryTransactionOptions>(querySimAsTransaction());
  // The upper bound for the txtimeout checked below.
  o.Timeout = std::chrono::seconds(20);
  o.Adhoc = true;  // the statement itself, not its preparation
  // Both levels must produce the same request, apart from the query context.
  for (bool atScope : {false, true}) {
    SCOPED_TRACE(atScope ? "scope" : "cluster");
    const std::size_t before = queryRequests().size();
    Post("/_sim/query/script", {{"statement", "UPDATE t SET n = 1"}, {"replies", {{{"results", {{{"n", 1}}}}}}}});
    base::Result<QueryResult> res = atScope ? scope.Query("UPDATE t SET n = 1", &o) : cluster->Query("UPDATE t SET n = 1", &o);
    ASSERT_TRUE(res) << res.error().Message();
    base::RawMessage row;
    ASSERT_TRUE(res->Next());
    ASSERT_FALSE(res->Row(row));
    EXPECT_EQ(row.bytes, R"({"n":1})");
    EXPECT_FALSE(res->Next());
    // This result is not read in advance like TransactionQueryResult, so a failure can still
    // follow the last row. Err is asked after Next has returned false.
    EXPECT_FALSE(res->Err());
    EXPECT_FALSE(res->Close());

    std::vector<json> reqs = queryRequests();
    // One request for the whole transaction, as the service begins and commits it implicitly.
    ASSERT_EQ(reqs.size(), before + 1);  // no "BEGIN WORK", no "COMMIT"
    const json& body = reqs.back()["decoded"];
    EXPECT_EQ(body["statement"], "UPDATE t SET n = 1");
    EXPECT_EQ(body["tximplicit"], true);
    EXPECT_FALSE(body.contains("txid"));
    EXPECT_FALSE(body.contains("txdata"));
    EXPECT_FALSE(body.contains("atrcollection"));
    EXPECT_EQ(body["durability_level"], "majority");
    EXPECT_EQ(body["scan_consistency"], "request_plus");
    const std::string txtimeout = body.value("txtimeout", "");
    ASSERT_TRUE(txtimeout.ends_with("ms")) << body.dump();
    // The conversion stops at the first character that is no digit, so "19990ms" yields 19990. The
    // value may be at most the 20 seconds given, and must be above zero.
    const int ms = std::stoi(txtimeout);
    EXPECT_TRUE(ms > 0 && ms <= 20000) << txtimeout;
    // Compares two truth values, so it fails when the context is missing at scope level and also
    // when it is present at cluster level.
    EXPECT_EQ(body.contains("query_context"), atScope) << body.dump();
  }

  // The service fails the transaction after its first row: the result reports it as the
  // transaction's error, with the transaction's id.
  Post("/_sim/query/script",
       {{"statement", "UPDATE t SET n = 2"},
        {"replies", {{{"results", {{{"n", 2}}}}, {"errors", {{{"code", 17010}, {"msg", "expired"}}}}}}}});
  // The query itself succeeds because a row arrived before the error.
  base::Result<QueryResult> late = cluster->Query("UPDATE t SET n = 2", &o);
  ASSERT_TRUE(late) << late.error().Message();
  // Drains the rows; the error is looked at after the end of the stream has been reached.
  while (late->Next()) {
  }
  const base::Error err = late->Err();
  const TransactionExpiredError* expired = base::As<TransactionExpiredError>(err);
  ASSERT_NE(expired, nullptr) << err.Message();
  // The id is generated for each run, so its length is checked and not its value.
  EXPECT_EQ(expired->Result().TransactionID.size(), 36u);
  EXPECT_FALSE(cluster->Close());
}

// A query Context cannot be honoured inside a transaction: refused before anything is begun.
TEST_F(TransactionsQuerySimTest, ASingleQueryTransactionRefusesAContext) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  QueryOptions o;
  o.AsTransaction = std::make_shared<const SingleQueryTransactionOptions>();
  o.Context = ctx;
  base::Result<QueryResult> res = cluster->Query("UPDATE t SET n = 1", &o);
  // Cancelled once the query has returned, so the refusal cannot come from a cancelled context,
  // and ahead of the assertions, which may leave the test early.
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrInvalidArgument)) << res.error().Message();
  // An invalid argument can have other reasons, so the message is checked for this one.
  EXPECT_NE(res.error().Message().find("cannot use context and transactions together"), std::string::npos);
  EXPECT_TRUE(queryRequests().empty());
  EXPECT_FALSE(cluster->Close());
}

// How the service's answer without a row ends a single-query transaction.
TEST_F(TransactionsQuerySimTest, ASingleQueryTransactionFailsAsTheServiceAnswered) {
  std::unique_ptr<Cluster> cluster = connectForQueries();
  ASSERT_NE(cluster, nullptr);
  enum class outcome { unambiguousTimeout, failed, ambiguous, queryError, docExists, succeeds };
  const auto errors = [](json list) { return json{{"status", 200}, {"errors", std::move(list)}}; };
  // Builds an error whose cause says what to raise and whether the attempt may be retried. The
  // rows below share code 17099 and differ in these two fields alone, which shows that the cause
  // decides.
  const auto cause = [](int code, const char* raise, bool retry) {
    return json{{"code", code}, {"msg", "m"}, {"cause", {{"raise", raise}, {"retry", retry}, {"rollback", true}}}};
  };
  // replies are handed out in order, one per request, and requests is the number of times the
  // statement must reach the service.
  struct row {
    const char* name;
    std::vector<json> replies;
    outcome want;
    std::size_t requests;
  };
  // The retry row has two replies: a failure that allows another attempt, then a row, hence two
  // requests. The fatal row carries no error at all, so the failure has to be taken from the final
  // status.
  const row rows[] = {
      {"expired", {errors({{{"code", 17010}, {"msg", "m"}}})}, outcome::unambiguousTimeout, 1},
      {"expired by its cause", {errors({cause(17099, "expired", false)})}, outcome::unambiguousTimeout, 1},
      {"failed by its cause", {errors({cause(17099, "failed", false)})}, outcome::failed, 1},
      {"commit ambiguous", {errors({cause(17099, "commit_ambiguous", false)})}, outcome::ambiguous, 1},
      {"a failure the attempt may retry", {errors({cause(17099, "failed", true)}), {{"results", {{{"n", 1}}}}}},
       outcome::succeeds, 2},
      {"fatal status without an error", {{{"results", json::array()}, {"after", {{"status", "fatal"}}}}},
       outcome::failed, 1},
      {"a query error of no transaction", {errors({{{"code", 3000}, {"msg", "syntax"}}})}, outcome::queryError, 1},
      {"a document that exists", {errors({{{"code", 17012}, {"msg", "m"}}})}, outcome::docExists, 1},
  };
  QueryOptions o;
  o.AsTransaction = std::make_shared<const SingleQueryTransactionOptions>();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t before = queryRequests().size();
    Post("/_sim/query/script", {{"statement", "UPDATE t SET n = 1"}, {"replies", r.replies}});
    base::Result<QueryResult> res = cluster->Query("UPDATE t SET n = 1", &o);
    // Checked for the failures as well: a statement that must not be retried has to reach the
    // service exactly once.
    EXPECT_EQ(queryRequests().size(), before + r.requests);
    if (r.want == outcome::succeeds) {
      EXPECT_TRUE(res) << res.error().Message();
      continue;
    }
    ASSERT_FALSE(res);
    const base::Error& err = res.error();
    switch (r.want) {
      case outcome::unambiguousTimeout:
        EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
        // An expiry in place of the first row surfaces as a plain timeout. The test above shows
        // the other case, where it comes after a row and is the transaction's own expired error.
        EXPECT_EQ(base::As<TransactionExpiredError>(err), nullptr);
        break;
      case outcome::failed:
        EXPECT_NE(base::As<TransactionFailedError>(err), nullptr) << err.Message();
        break;
      case outcome::ambiguous:
        EXPECT_NE(base::As<TransactionCommitAmbiguousError>(err), nullptr) << err.Message();
        break;
      case outcome::queryError:
        EXPECT_NE(base::As<QueryError>(err), nullptr) << err.Message();
        // An error that is not about the transaction reaches the caller as a query error, without
        // the attempt's wrapper around it.
        EXPECT_EQ(asTransactionOperationFailedError(err), nullptr);
        break;
      case outcome::docExists:
        EXPECT_TRUE(base::Is(err, ErrDocumentExists)) << err.Message();
        break;
      // Already dealt with before the switch; the case is listed so that the switch names every
      // outcome.
      case outcome::succeeds:
        break;
    }
  }
  EXPECT_FALSE(cluster->Close());
}

}  // namespace
}  // namespace plover
