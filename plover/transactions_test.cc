// Transactions set up on Connect: the SDK's configuration as the engine receives it, the
// metadata collection's bucket and cleanup location, against the simulated cluster; the internal
// view over the core client, over gRPC and after close; the cleanup outcome's conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/auth.h"
#include "plover/cluster.h"
#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/fl_sim_test_util.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_hooks.h"
#include "plover/providers_core.h"
#include "plover/transactions_sim_test_util.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// Connects real clients to the simulated cluster and follows a transactions configuration or a
// whole Run through to its effects. Configuration tests reach the engine through provider() and
// let that pointer go before closing the cluster. Run tests seed documents with plain upserts, run
// logic through Transactions()->Run, then read back with plain gets or, for staged data and ATR
// entries, through the simulator's control endpoint. RunSimHooks scripts failures and expiry at
// chosen stages. Close and Content return an error, so a false value from them means success.
class TransactionsSimTest : public testutil::transactionsSimSuite<> {};

TEST_F(TransactionsSimTest, AnAllZeroConfigurationReachesTheEngineWithItsDefaults) {
  // Nothing is set here, so the values expected below are those filled in on the way to the
  // engine.
  base::Result<std::unique_ptr<Cluster>> cluster = connect({});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  std::shared_ptr<transactionsProviderCore> p = provider(**cluster);
  ASSERT_TRUE(p && p->manager());
  EXPECT_EQ(p->config().DurabilityLevel, DurabilityLevelMajority);
  EXPECT_EQ(p->config().QueryConfig.ScanConsistency, QueryScanConsistencyRequestPlus);
  ASSERT_TRUE(p->transcoder());

  quillon::TransactionsConfig engine = p->manager()->Config();
  EXPECT_EQ(engine.CustomATRLocation.Agent, nullptr);
  EXPECT_EQ(engine.DurabilityLevel, quillon::TransactionDurabilityLevelMajority);
  EXPECT_EQ(engine.ExpirationTime, base::Duration(10s));
  // Taken from the cluster's own timeouts, hence compared with that setting and not with a fixed
  // figure.
  EXPECT_EQ(engine.KeyValueTimeout, (*cluster)->timeoutsConfig.KVTimeout);
  EXPECT_EQ(engine.CleanupWindow, base::Duration(60s));
  EXPECT_TRUE(engine.CleanupClientAttempts);
  EXPECT_TRUE(engine.CleanupLostAttempts);
  EXPECT_EQ(engine.CleanupQueueSize, 100000u);
  EXPECT_EQ(engine.Internal.NumATRs, 1024);
  EXPECT_TRUE(engine.Internal.EnableParallelUnstaging);
  EXPECT_EQ(engine.Internal.UnstagingParallelismLimit, 1000);
  EXPECT_FALSE(engine.Internal.EnableNonFatalGets);
  EXPECT_FALSE(engine.Internal.EnableExplicitATRs);
  EXPECT_EQ(engine.Internal.Hooks, quillon::defaultTransactionHooks());
  ASSERT_TRUE(engine.LostCleanupATRLocationProvider);
  // The provider is set even with no cleanup or metadata collection configured; it then answers
  // with an empty list, not an error.
  EXPECT_TRUE(engine.LostCleanupATRLocationProvider().value().empty());

  // The engine's agent provider opens the bucket and gives its agent, with no user; the one for
  // the documents cleanup meets gives only the agents of buckets open already and opens none.
  ASSERT_TRUE(engine.BucketAgentProvider);
  ASSERT_TRUE(engine.Internal.OpenedBucketAgentProvider);
  const std::string notOpen = "bucket b is not open in this client, and transaction cleanup opens none";
  // Has to run before BucketAgentProvider("b") below, which opens the bucket. After that the same
  // call succeeds.
  EXPECT_EQ(engine.Internal.OpenedBucketAgentProvider("b").error().Message(), notOpen);
  base::Result<quillon::TransactionsBucketAgent> agent = engine.BucketAgentProvider("b");
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_NE(agent->Agent, nullptr);
  EXPECT_EQ(quillon::agentBucketName(agent->Agent), "b");
  EXPECT_EQ(agent->OboUser, "");
  base::Result<quillon::TransactionsBucketAgent> opened = engine.Internal.OpenedBucketAgentProvider("b");
  ASSERT_TRUE(opened) << opened.error().Message();
  // The same agent pointer shows that the lookup found the bucket already open and did not make a
  // second agent for it.
  EXPECT_EQ(opened->Agent, agent->Agent);
  EXPECT_EQ(opened->OboUser, "");
  // Asked twice because a lookup that opened the bucket as a side effect could fail the first time
  // and succeed the second.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(engine.Internal.OpenedBucketAgentProvider("planted")) << "nothing opened";

  // Taken before Close and used again after it, to show that the view can still be called then and
  // gives empty answers.
  TransactionsInternal in = (*cluster)->Transactions()->Internal();
  EXPECT_TRUE(in.ClientCleanupEnabled());
  EXPECT_EQ(in.CleanupQueueLength(), 0);
  EXPECT_TRUE(in.ForceCleanupQueue().empty());
  EXPECT_TRUE(in.CleanupLocations().empty());

  p.reset();
  EXPECT_FALSE((*cluster)->Close());
  EXPECT_FALSE(in.ClientCleanupEnabled());
  EXPECT_TRUE(in.CleanupLocations().empty());
  EXPECT_TRUE(in.ForceCleanupQueue().empty());
}

TEST_F(TransactionsSimTest, TheMetadataCollectionIsTheATRLocationAndOneCleanupLocation) {
  const TransactionKeyspace meta{"b", "s", "c"};
  const TransactionKeyspace other{"b", "s", "other"};
  struct Case {
    const char* name;
    std::vector<TransactionKeyspace> configured;
    std::vector<TransactionKeyspace> want;
  } cases[] = {
      {"absent from the list: appended last", {other}, {other, meta}},
      {"already in the list: not added twice", {meta, other}, {meta, other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionsConfig txns;
    txns.MetadataCollection = meta;
    txns.CleanupConfig.CleanupCollections = c.configured;
    base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
    ASSERT_TRUE(cluster) << cluster.error().Message();
    std::shared_ptr<transactionsProviderCore> p = provider(**cluster);
    ASSERT_TRUE(p && p->manager());
    // Vectors compare element by element, so this checks the order as well: {other} becomes
    // {other, meta}, while {meta, other} stays as it is.
    EXPECT_EQ(p->config().CleanupConfig.CleanupCollections, c.want);

    const quillon::TransactionATRLocation atr = p->manager()->Config().CustomATRLocation;
    // The parts are joined as bucket, scope and collection.
    EXPECT_EQ(atr.String(), "b.s.c");
    EXPECT_EQ(atr.OboUser, "");

    // The lost-attempt cleanup gets the same list, in the same order, converted to the engine's
    // own location type.
    base::Result<std::vector<quillon::TransactionLostATRLocation>> got = p->atrLocationsProvider();
    ASSERT_TRUE(got);
    std::vector<quillon::TransactionLostATRLocation> want;
    for (const TransactionKeyspace& k : c.want) want.push_back({k.BucketName, k.ScopeName, k.CollectionName});
    EXPECT_EQ(*got, want);
    p.reset();
    EXPECT_FALSE((*cluster)->Close());
  }
}

TEST_F(TransactionsSimTest, AMetadataBucketThatCannotBeOpenedFailsConnect) {
  TransactionsConfig txns;
  // The agent group refuses to open a bucket without a name, so none has an agent.
  txns.MetadataCollection = TransactionKeyspace{"", "_default", "_default"};
  base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
  // The metadata bucket is opened as part of Connect, so a bad one shows up here and not at the
  // first transaction.
  ASSERT_FALSE(cluster);
  EXPECT_EQ(cluster.error().Message(), "bucket not yet connected");
}

TEST_F(TransactionsSimTest, RunOfLogicThatFailsGivesTransactionFailedAfterOneAttempt) {
  base::Result<std::unique_ptr<Cluster>> cluster = connect({});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const base::Error mine = base::Error::New("not today");
  int attempts = 0;
  base::Result<TransactionResult> got = (*cluster)->Transactions()->Run([&](TransactionAttemptContext&) {
    ++attempts;
    return mine;
  });
  ASSERT_FALSE(got);
  // An ordinary error from the logic is final: it is not a conflict that another attempt could get
  // past.
  EXPECT_EQ(attempts, 1);
  const TransactionFailedError* failed = base::As<TransactionFailedError>(got.error());
  ASSERT_NE(failed, nullptr) << got.error().Message();
  EXPECT_EQ(got.error().Unwrap(), mine);
  EXPECT_EQ(failed->Result().TransactionID.size(), 36u);
  EXPECT_FALSE(failed->Result().UnstagingComplete);
  ASSERT_FALSE(failed->Result().Logs.empty());
  EXPECT_NE(failed->Result().Logs.front().String().find("New transaction attempt starting"), std::string::npos);
  EXPECT_FALSE((*cluster)->Close());
  // This logic would succeed, so the error can only come from the closed cluster. Transactions()
  // itself can still be called after Close.
  EXPECT_EQ((*cluster)->Transactions()->Run([](TransactionAttemptContext&) { return base::Error{}; }).error(),
            ErrShutdown);
}

TEST_F(TransactionsSimTest, RunCommitsAReadModifyWriteAndItsUnstagingCompletes) {
  base::Result<std::unique_ptr<Cluster>> cluster = connect({});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(coll.Upsert("counter", std::map<std::string, int>{{"n", 1}}));
  // Far more time than the transaction needs, so that a loaded machine does not expire it.
  TransactionOptions slow;
  slow.Timeout = std::chrono::seconds(60);
  // The logic hands the errors of get and replace back unchanged, which leaves it to Run to decide
  // between a retry and a failure.
  base::Result<TransactionResult> got = (*cluster)->Transactions()->Run([&](TransactionAttemptContext& ctx) {
    base::Result<TransactionGetResult> doc = ctx.Get(coll, "counter");
    if (!doc) return doc.error();
    std::map<std::string, int> v;
    if (base::Error err = doc->Content(v)) return err;
    ++v["n"];
    base::Result<TransactionGetResult> replaced = ctx.Replace(*doc, v);
    return replaced ? base::Error{} : replaced.error();
  }, &slow);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->UnstagingComplete);
  // A plain read shows the new value because unstaging has completed by the time Run returns: 1
  // was read and 2 written.
  base::Result<GetResult> after = coll.Get("counter");
  ASSERT_TRUE(after);
  std::map<std::string, int> v;
  ASSERT_FALSE(after->Content(v));
  EXPECT_EQ(v["n"], 2);
  EXPECT_FALSE((*cluster)->Close());
}

// Duration::max() is no limit of the caller's own, as the transaction's time and as the cluster's
// key-value timeout that each of its operations takes: the transaction commits.
TEST_F(TransactionsSimTest, NoTimeoutOfTheCallersOwn) {
  // Built by hand because the connect() helper takes a transactions configuration only, and this
  // test also has to set the key-value timeout.
  ClusterOptions opts;
  opts.Username = "alice";
  opts.Password = "pw";
  opts.TimeoutsConfig.KVTimeout = base::Duration::max();
  auto cluster = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(coll.Upsert("counter", std::map<std::string, int>{{"n", 1}}));
  TransactionOptions unlimited;
  // Now plus Duration::max() does not fit in the clock's range, so a commit under this setting
  // shows that the expiry is not worked out by such a plain addition.
  unlimited.Timeout = base::Duration::max();
  base::Result<TransactionResult> got = (*cluster)->Transactions()->Run([&](TransactionAttemptContext& ctx) {
    base::Result<TransactionGetResult> doc = ctx.Get(coll, "counter");
    if (!doc) return doc.error();
    base::Result<TransactionGetResult> replaced = ctx.Replace(*doc, std::map<std::string, int>{{"n", 2}});
    if (!replaced) return replaced.error();
    // Adds an insert to the replace, so that both kinds of staged write are staged and unstaged
    // under these timeouts.
    base::Result<TransactionGetResult> inserted = ctx.Insert(coll, "fresh", std::map<std::string, int>{{"n", 1}});
    return inserted ? base::Error{} : inserted.error();
  }, &unlimited);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->UnstagingComplete);
  base::Result<GetResult> after = coll.Get("counter");
  ASSERT_TRUE(after) << after.error().Message();
  std::map<std::string, int> v;
  ASSERT_FALSE(after->Content(v));
  EXPECT_EQ(v["n"], 2);
  EXPECT_TRUE(coll.Get("fresh"));
  EXPECT_FALSE((*cluster)->Close());
}

// The hooks of one Run over Connect: each set point answers with what its function returns; the
// engine takes the answer as the failure, or the expiry, of the stage where the point sits.
class RunSimHooks final : public transactionsDefaultHooks {
 public:
  // A function left unset makes its point do nothing: the error hooks return an empty Error and
  // the expiry hook returns false. Tests set them before Run starts.
  std::function<base::Error()> beforeStagedReplace, beforeATRCommit, beforeDocCommitted;
  std::function<bool(const std::string& stage, const std::string& id)> expired;

  base::Error BeforeStagedReplace(TransactionHookContext, const std::string&) override {
    return beforeStagedReplace ? beforeStagedReplace() : base::Error{};
  }
  base::Error BeforeATRCommit(TransactionHookContext) override {
    return beforeATRCommit ? beforeATRCommit() : base::Error{};
  }
  base::Error BeforeDocCommitted(TransactionHookContext, const std::string&) override {
    return beforeDocCommitted ? beforeDocCommitted() : base::Error{};
  }
  base::Result<bool> HasExpiredClientSideHook(TransactionHookContext, const std::string& stage,
                                              const std::string& id) override {
    // The first operand tests whether a function is set. Without it, calling an empty
    // std::function would throw std::bad_function_call.
    return expired && expired(stage, id);
  }
};

// Adds one to "n" of each document through the attempt's get and replace.
base::Error runSimAddOne(TransactionAttemptContext& ctx, const Collection& coll, const std::vector<std::string>& keys) {
  // Stops at the first error and returns it as it is. Documents handled before it are already
  // staged: with keys a and b and a failing get of b, the write to a is left for the rollback to
  // undo.
  for (const std::string& key : keys) {
    base::Result<TransactionGetResult> doc = ctx.Get(coll, key);
    if (!doc) return doc.error();
    std::map<std::string, int> v;
    if (base::Error err = doc->Content(v)) return err;
    // A document without "n" counts as 0 and ends up with 1, since operator[] adds a missing entry
    // as zero.
    ++v["n"];
    if (base::Result<TransactionGetResult> rep = ctx.Replace(*doc, v); !rep) return rep.error();
  }
  return base::Error{};
}

// Adds one to "n" of each document, in one Run with these hooks; counts the attempts.
base::Result<TransactionResult> runSimIncrement(Cluster& cluster, const Collection& coll,
                                                const std::vector<std::string>& keys,
                                                std::shared_ptr<RunSimHooks> hooks, int* attempts) {
  // A local passed by address, which must live until Run returns; Run gives back the finished
  // result and not a handle to work still going on.
  TransactionOptions opts;
  opts.Internal.Hooks = std::move(hooks);
  return cluster.Transactions()->Run(
      [&](TransactionAttemptContext& ctx) {
        // Counted inside the logic, so each retry adds one. The counter belongs to the caller
        // because it has to outlast the separate calls.
        ++*attempts;
        return runSimAddOne(ctx, coll, keys);
      },
      &opts);
}

// Gives -1 when the read or the decoding fails. The counters in these tests start at 0 or 1 and
// only grow, so -1 cannot pass for a real value. A document without "n" reads as 0.
int runSimValue(const Collection& coll, const std::string& key) {
  base::Result<GetResult> r = coll.Get(key);
  std::map<std::string, int> v;
  if (!r || r->Content(v)) return -1;
  return v["n"];
}

bool runSimHasLine(const std::vector<TransactionLogItem>& logs, const std::string& text) {
  for (const TransactionLogItem& item : logs)
    if (item.String().find(text) != std::string::npos) return true;
  return false;
}

TEST_F(TransactionsSimTest, RunRetriesAConflictAfterTheBackoffAndThenCommits) {
  base::Result<std::unique_ptr<Cluster>> cluster = connect({});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(coll.Upsert("a", std::map<std::string, int>{{"n", 1}}));
  auto hooks = std::make_shared<RunSimHooks>();
  std::atomic<int> conflicts{2};
  // Someone else changed the document since it was read, twice.
  hooks->beforeStagedReplace = [&] { return conflicts.fetch_sub(1) > 0 ? quillon::ErrCasMismatch : base::Error{}; };
  int attempts = 0;
  base::Result<TransactionResult> got = runSimIncrement(**cluster, coll, {"a"}, hooks, &attempts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(got->UnstagingComplete);
  // Two conflicts mean two waits, 2ms and then 4ms. A line with 8ms would mean that the third
  // attempt had failed as well.
  EXPECT_TRUE(runSimHasLine(got->Logs, "Will retry lambda after 2ms"));
  EXPECT_TRUE(runSimHasLine(got->Logs, "Will retry lambda after 4ms"));
  EXPECT_FALSE(runSimHasLine(got->Logs, "Will retry lambda after 8ms"));
  // Each attempt reads the document again, and the staged writes of the failed ones never became
  // its value, so 1 turns into 2 and not into 4.
  EXPECT_EQ(runSimValue(coll, "a"), 2) << "one increment, however many attempts";
  EXPECT_FALSE((*cluster)->Close());
}

// Expiry mid-way, and a commit failing before expiry whose rollback then runs into it: the first
// is the expired error, the second the failure that started the rollback; both leave the
// documents as they were.
TEST_F(TransactionsSimTest, RunEndsInExpiryOrInTheCommitFailureItsRollbackOutlived) {
  // The hook below captures this by reference, so it is declared outside the loop and outlives
  // each Run that can return it.
  const base::Error refused = base::Error::New("the entry would not take the commit");
  struct Case {
    const char* name;
    std::function<void(RunSimHooks&)> script;
    bool wantExpired;
  } cases[] = {
      {"expiry at the second document's read",
       [](RunSimHooks& h) { h.expired = [](const std::string& stage, const std::string& id) {
         return stage == "get" && id == "b";
       }; },
       true},
      {"commit refused, its rollback in overtime",
       [&](RunSimHooks& h) {
         // The commit is refused while the transaction still has time. Expiry is reported at the
         // rollback stage alone, so the rollback meets it only after the failure.
         h.beforeATRCommit = [&] { return refused; };
         h.expired = [](const std::string& stage, const std::string&) { return stage == "rollback"; };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::unique_ptr<Cluster>> cluster = connect({});
    ASSERT_TRUE(cluster) << cluster.error().Message();
    const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();
    // Both cases share one simulator, so the upserts put the documents back to 1 before each.
    ASSERT_TRUE(coll.Upsert("a", std::map<std::string, int>{{"n", 1}}));
    ASSERT_TRUE(coll.Upsert("b", std::map<std::string, int>{{"n", 1}}));
    auto hooks = std::make_shared<RunSimHooks>();
    c.script(*hooks);
    int attempts = 0;
    base::Result<TransactionResult> got = runSimIncrement(**cluster, coll, {"a", "b"}, hooks, &attempts);
    ASSERT_FALSE(got);
    // Neither ending is retried, since a second attempt would raise this count.
    EXPECT_EQ(attempts, 1);
    if (c.wantExpired) {
      const TransactionExpiredError* expired = base::As<TransactionExpiredError>(got.error());
      ASSERT_NE(expired, nullptr) << got.error().Message();
      EXPECT_FALSE(expired->Result().UnstagingComplete);
    } else {
      const TransactionFailedError* failed = base::As<TransactionFailedError>(got.error());
      ASSERT_NE(failed, nullptr) << got.error().Message();
      EXPECT_TRUE(base::Is(got.error(), refused)) << got.error().Message();
      // Proves that the rollback really met the expiry. Without this line in the log, the case
      // would show no more than a plain commit failure.
      EXPECT_TRUE(runSimHasLine(failed->Result().Logs, "Entering expiry overtime"));
    }
    EXPECT_EQ(runSimValue(coll, "a"), 1);
    EXPECT_EQ(runSimValue(coll, "b"), 1);
    // The rollback undid the staged write.
    for (const nlohmann::json& d : sim_->Control("GET", "/_sim/kv/documents")) {
      if (d["key"] == "a") {
        EXPECT_FALSE(d["xattrs"].contains("txn")) << d.dump();
      }
    }
    EXPECT_FALSE((*cluster)->Close());
  }
}

TEST_F(TransactionsSimTest, RunAfterACommitWhoseUnstagingFailsIsASuccessWithUnstagingIncomplete) {
  base::Result<std::unique_ptr<Cluster>> cluster = connect({});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();
  ASSERT_TRUE(coll.Upsert("a", std::map<std::string, int>{{"n", 1}}));
  auto hooks = std::make_shared<RunSimHooks>();
  // This point comes after the ATR entry was committed, so the transaction as a whole already
  // counts as committed. The failure stops the unstaging, but can no longer turn the result into
  // an error.
  hooks->beforeDocCommitted = [] { return quillon::ErrHard; };
  int attempts = 0;
  base::Result<TransactionResult> got = runSimIncrement(**cluster, coll, {"a"}, hooks, &attempts);
  ASSERT_TRUE(got) << got.error().Message();
  // A retry here would add one again on top of a transaction that has already committed.
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(got->UnstagingComplete);
  EXPECT_EQ(got->TransactionID.size(), 36u);
  EXPECT_FALSE((*cluster)->Close());
}

// Three clients (three engines) add one to four of eight shared counters per transaction while a
// plain reader polls them: no committed write may be lost and no staged one may show to the
// plain reader.
TEST_F(TransactionsSimTest, ConcurrentTransactionsLoseNoCommittedWriteAndShowNoStagedOne) {
  constexpr std::size_t kCounters = 8;
  constexpr std::size_t kClients = 3;
  // Three clients with 20 transactions of four counters each make at most 240 increments in all.
  constexpr std::size_t kTransactionsPerClient = 20;
  std::vector<std::unique_ptr<Cluster>> clusters;
  for (std::size_t i = 0; i < kClients; ++i) {
    base::Result<std::unique_ptr<Cluster>> c = connect({});
    ASSERT_TRUE(c) << c.error().Message();
    clusters.push_back(std::move(*c));
  }
  auto counterColl = [](Cluster& c) { return c.Bucket("b")->DefaultCollection(); };
  // Seeded before the threads start, so that the reader and the writers find each counter present
  // at 0.
  for (std::size_t k = 0; k < kCounters; ++k)
    ASSERT_TRUE(counterColl(*clusters[0]).Upsert("counter-" + std::to_string(k), std::map<std::string, int>{{"n", 0}}));

  std::mutex mu;  // guards the two tallies
  std::vector<int> committed(kCounters, 0), ambiguous(kCounters, 0);
  std::atomic<bool> done{false};
  // Filled by the reader thread and read by the main thread after the join, so that later read
  // needs no lock.
  std::vector<std::string> plainReadFaults;
  std::thread reader([&] {
    std::vector<int> last(kCounters, 0);
    const Collection coll = counterColl(*clusters[0]);
    while (!done.load()) {
      for (std::size_t k = 0; k < kCounters; ++k) {
        base::Result<GetResult> r = coll.Get("counter-" + std::to_string(k));
        std::map<std::string, int> v;
        // A failed read says nothing about the values, so it is skipped and not recorded as a
        // fault.
        if (!r || r->Content(v)) continue;
        std::lock_guard g(mu);
        // Transactions only ever add, so a value lower than one seen earlier means that a
        // committed write vanished or that an uncommitted one had shown.
        if (v["n"] < last[k]) plainReadFaults.push_back("counter " + std::to_string(k) + " went down");
        // A writer updates the tally after Run returns, so a commit can be visible before it is
        // counted. Each client has at most one transaction in flight, which adds at most one to a
        // given counter, hence the slack of three. With 5 committed and 0 ambiguous, 8 is allowed
        // and 9 is a fault.
        if (v["n"] > committed[k] + ambiguous[k] + static_cast<int>(kClients))
          plainReadFaults.push_back("counter " + std::to_string(k) + " shows an uncommitted value");
        last[k] = v["n"];
      }
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t c = 0; c < kClients; ++c) {
    writers.emplace_back([&, c] {
      const Collection coll = counterColl(*clusters[c]);
      for (std::size_t t = 0; t < kTransactionsPerClient; ++t) {
        std::vector<std::size_t> touched;
        std::vector<std::string> keys;
        for (std::size_t j = 0; j < 4; ++j) {
          // The step of 2 gives four different counters, so no transaction touches one twice. At t
          // = 0, client 0 takes 0, 2, 4, 6 and client 2 takes 2, 4, 6, 0: the same set in another
          // order, which makes their transactions collide.
          touched.push_back((c + t + 2 * j) % kCounters);
          keys.push_back("counter-" + std::to_string(touched.back()));
        }
        base::Result<TransactionResult> r = clusters[c]->Transactions()->Run(
            [&](TransactionAttemptContext& ctx) { return runSimAddOne(ctx, coll, keys); });
        // Taken after Run and not around it, since holding it during the transaction would make
        // the clients take turns and remove the contention.
        std::lock_guard g(mu);
        // A success counts for all four counters. An ambiguous commit may or may not have taken
        // effect, so it gets its own tally. Any other failure is counted nowhere, and the upper
        // bound checked later would expose a write it left behind.
        for (std::size_t k : touched) {
          if (r) ++committed[k];
          else if (base::As<TransactionCommitAmbiguousError>(r.error())) ++ambiguous[k];
        }
      }
    });
  }
  // The writers are joined before done is set, so the reader keeps polling for as long as writes
  // can happen. Joining the reader first would never return, as it loops until done.
  for (std::thread& w : writers) w.join();
  done.store(true);
  reader.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(plainReadFaults.empty()) << plainReadFaults.front();

  const Collection coll = counterColl(*clusters[0]);
  std::size_t checked = 0;
  base::Result<TransactionResult> check = clusters[0]->Transactions()->Run([&](TransactionAttemptContext& ctx) {
    // Run may call the logic again after a conflict, so the count starts afresh each time.
    // Otherwise a retry would carry over the counters already checked.
    checked = 0;
    for (std::size_t k = 0; k < kCounters; ++k) {
      base::Result<TransactionGetResult> doc = ctx.Get(coll, "counter-" + std::to_string(k));
      if (!doc) return doc.error();
      std::map<std::string, int> v;
      if (base::Error err = doc->Content(v)) return err;
      // The two bounds leave room only for the ambiguous commits: 30 committed and 1 ambiguous
      // allow 30 or 31.
      EXPECT_GE(v["n"], committed[k]) << "counter " << k << ": a committed write was lost";
      EXPECT_LE(v["n"], committed[k] + ambiguous[k]) << "counter " << k;
      ++checked;
    }
    return base::Error{};
  });
  EXPECT_TRUE(check) << check.error().Message();
  EXPECT_EQ(checked, kCounters);
  // If every transaction had failed, the counters and tallies would all be 0 and the bounds above
  // would hold without testing anything.
  EXPECT_GT(std::accumulate(committed.begin(), committed.end(), 0), 0) << "no transaction committed";

  // Whatever the attempts left to their cleanup queues is finished by a drain: no document keeps
  // a staged write and no ATR keeps an entry.
  for (auto& c : clusters)
    for (const TransactionCleanupAttempt& a : c->Transactions()->Internal().ForceCleanupQueue())
      EXPECT_TRUE(a.Success) << "cleanup of attempt " << a.AttemptID;
  // Looked at after the drain, because an attempt may leave its staged writes and its ATR entry to
  // the cleanup queue.
  for (const nlohmann::json& d : sim_->Control("GET", "/_sim/kv/documents")) {
    const std::string key = d["key"];
    EXPECT_FALSE(d["xattrs"].contains("txn")) << key << " keeps a staged write";
    // The document is const, and nlohmann's const operator[] requires the key to exist. The
    // contains check therefore has to come before the lookup of "attempts".
    if (key.starts_with("_txn:atr-") && d["xattrs"].contains("attempts")) {
      EXPECT_TRUE(d["xattrs"]["attempts"].empty()) << key << ": " << d["xattrs"]["attempts"].dump();
    }
  }
  // Comes last because a closed cluster's cleanup queue gives an empty answer, so a drain after
  // this would check nothing.
  for (auto& c : clusters) EXPECT_FALSE(c->Close());
}

TEST(TransactionsFlTest, TheInternalViewOfAGRPCConnectionIsEmpty) {
  toolshed::testutil::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  testing::FarlightSimProcess sim(certs, {"--user", "u", "--password", "p"});
  ASSERT_TRUE(sim.ok());
  base::Result<std::unique_ptr<Cluster>> cluster = Connect(sim.connStr(), testing::simClusterOptions(certs));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  // The view can be taken and called on this kind of connection as well; the calls answer zero,
  // false or empty instead of failing.
  TransactionsInternal in = (*cluster)->Transactions()->Internal();
  EXPECT_EQ(in.CleanupQueueLength(), 0);
  EXPECT_FALSE(in.ClientCleanupEnabled());
  EXPECT_TRUE(in.ForceCleanupQueue().empty());
  EXPECT_TRUE(in.CleanupLocations().empty());
  EXPECT_FALSE((*cluster)->Close());
}

TEST(CleanupAttemptFromCoreTest, CopiesTheOutcomeAndItsRequestInOrder) {
  auto req = std::make_shared<quillon::TransactionsCleanupRequest>();
  req->AttemptID = "a";
  req->AtrID = "_txn:atr-3";
  req->AtrCollectionName = "c";
  req->AtrScopeName = "s";
  req->AtrBucketName = "b";
  // The fields of a document record run collection, scope, bucket, key, the reverse of
  // TransactionKeyspace, which starts with the bucket. Each value is different, so a mix-up of the
  // checked fields or entries would show.
  req->Inserts = {{"c1", "s1", "b1", "k1"}, {"c2", "s2", "b2", "k2"}};
  req->Removes = {{"c3", "s3", "b3", "k3"}};
  req->State = quillon::TransactionAttemptStateCommitted;
  // The entry "G" has an empty list of checks, and the converted map is expected to come out
  // empty.
  req->ForwardCompat = quillon::TransactionForwardCompatibilityMap{{"G", {}}};
  quillon::TransactionsCleanupAttempt core{true, true, "a", "_txn:atr-3", "c", "s", "b", req};

  TransactionCleanupAttempt got = cleanupAttemptFromCore(core);
  EXPECT_TRUE(got.Success);
  EXPECT_TRUE(got.IsReqular);
  EXPECT_EQ(got.AtrID, "_txn:atr-3");
  EXPECT_EQ(got.AtrBucketName, "b");
  ASSERT_TRUE(got.Request);
  EXPECT_EQ(got.Request->AttemptID, "a");
  ASSERT_EQ(got.Request->Inserts.size(), 2u);
  // Looks at the second insert, to show that the entries keep their order and are not merely
  // counted.
  EXPECT_EQ(got.Request->Inserts[1].ID, "k2");
  EXPECT_EQ(got.Request->Inserts[1].BucketName, "b2");
  EXPECT_TRUE(got.Request->Replaces.empty());
  EXPECT_EQ(got.Request->Removes[0].CollectionName, "c3");
  EXPECT_EQ(got.Request->State, quillon::TransactionAttemptStateCommitted);
  EXPECT_TRUE(got.Request->ForwardCompat.empty());

  // An outcome without a request is valid input: the null pointer is carried over and not
  // followed.
  EXPECT_FALSE(cleanupAttemptFromCore(quillon::TransactionsCleanupAttempt{}).Request);
}

}  // namespace
}  // namespace plover
