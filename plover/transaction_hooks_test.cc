// The hook adapters: every configured point runs the SDK hook of its name on a task of its own
// and resumes the engine there with the hook's answer; the no-op adapters answer inline; the
// provider's choice of adapters and the per-run ones, against the simulated cluster; the attempt
// context replaced while hook tasks copy it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "plover/cluster.h"
#include "plover/collection.h"
#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/providers_core.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_hooks.h"
#include "plover/transactions_sim_test_util.h"
#include "quillon/transactions/error_transactions.h"
#include "quillon/transactions/transactionattempt.h"

namespace plover {
namespace {

// The adapters never look into the attempt context, so the tests tell contexts apart by address;
// a hook reads the int behind it to show the context is still alive.
TransactionHookContext hooksTestContext(int tag) {
  // The two-argument form is shared_ptr's aliasing constructor: the result shares ownership of the
  // int but points at it as another type. The int therefore lives as long as the last copy of the
  // context, though the local owner ends here. The pointer may be compared or cast back to int,
  // but not used as a real attempt context.
  auto owner = std::make_shared<int>(tag);
  return TransactionHookContext(owner, reinterpret_cast<TransactionAttemptContext*>(owner.get()));
}
// A null context reads as -1, so tags given to hooksTestContext must not be -1. The cast undoes
// the one made there and is valid only for contexts built by it.
int hooksTestContextTag(const TransactionHookContext& ctx) { return ctx ? *reinterpret_cast<int*>(ctx.get()) : -1; }

// Being thread_local, the flag is seen as true only on the thread inside runAll, while a queued
// task runs. It stays false on the shared executor's threads, so tests using that executor compare
// thread ids instead.
thread_local bool hooksTestOnTask = false;

// Queues the adapters' tasks until the test runs them, so a test sees the engine wait for its task.
class HooksTestTasks {
 public:
  // The returned function holds a bare pointer to this object, so the queue must outlive every
  // adapter that may still start a task through it. The tests declare the queue before the
  // adapter, which makes it die later.
  hookTaskStarter starter() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    };
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  // Runs the queued tasks in order on the calling thread. The queue is swapped out first, so tasks
  // run with mu_ free: a task that starts another one doesn't deadlock, and the new one waits for
  // the next runAll.
  void runAll() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard lock(mu_);
      q.swap(queue_);
    }
    for (std::function<void()>& fn : q) {
      // Raised around each task alone, so a continuation that reads true was called from within a
      // task and not from the engine call that queued it.
      hooksTestOnTask = true;
      fn();
      hooksTestOnTask = false;
    }
  }

 private:
  std::mutex mu_;  // guards queue_
  std::deque<std::function<void()>> queue_;
};

struct HooksTestCall {
  std::string name;
  // -1 stands for no context, the same value hooksTestContextTag gives for null.
  int ctx = -1;
  std::string id;  // the document id, the statement, or the stage and id joined by "|"
  bool onTask = false;
  // Lets a test compare the hook's thread with the one on which the engine's continuation ran.
  std::thread::id thread;
};

// Records every call; the hook named `failing` returns `failure`.
class HooksTestRecorder {
 public:
  // Neither this nor `failure` is covered by mu_, so a test sets both before the task that reads
  // them starts. An empty name matches no hook, which makes every recorded point answer no error.
  std::string failing;
  base::Error failure;

  // The call is logged before the answer is chosen, so a failing hook leaves a record too. The
  // entry is built outside the lock, and mu_ is held for the append and the answer.
  base::Error record(const char* name, const TransactionHookContext& ctx, const std::string& id = "") {
    HooksTestCall c{name, hooksTestContextTag(ctx), id, hooksTestOnTask, std::this_thread::get_id()};
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    // One side is a std::string, so this compares the text of the names and not their addresses.
    return name == failing ? failure : base::Error();
  }
  // For hook sets that get no attempt context; their calls are recorded with tag -1.
  base::Error record(const char* name, const std::string& id = "") { return record(name, nullptr, id); }
  // Returns a copy, so the caller can inspect it without the lock while later tasks go on
  // appending.
  std::vector<HooksTestCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards calls_
  std::vector<HooksTestCall> calls_;
};

// The macro turns the method name into the recorded name, so the two can't drift apart. Because of
// `override`, a name the SDK interface lacks fails to compile.
#define HOOKS_TEST_PLAIN(n) \
  base::Error n(TransactionHookContext c) override { return record(#n, c); }
#define HOOKS_TEST_DOC(n) \
  base::Error n(TransactionHookContext c, const std::string& id) override { return record(#n, c, id); }

// The test sees one object in two roles: the adapter calls it as TransactionHooks, and the helper
// reads it as HooksTestRecorder. BeforeQuery and AfterQuery are overridden here but have no entry
// in hooksTestAttemptPoints, as that table lists engine points.
class HooksTestAttemptHooks final : public TransactionHooks, public HooksTestRecorder {
 public:
  HOOKS_TEST_PLAIN(AfterATRAborted)
  HOOKS_TEST_PLAIN(AfterATRCommit)
  HOOKS_TEST_PLAIN(AfterATRComplete)
  HOOKS_TEST_PLAIN(AfterATRPending)
  HOOKS_TEST_PLAIN(AfterATRRolledBack)
  HOOKS_TEST_DOC(AfterDocCommitted)
  HOOKS_TEST_DOC(AfterDocCommittedBeforeSavingCAS)
  HOOKS_TEST_DOC(AfterDocRemovedPostRetry)
  HOOKS_TEST_DOC(AfterDocRemovedPreRetry)
  HOOKS_TEST_PLAIN(AfterDocsCommitted)
  HOOKS_TEST_PLAIN(AfterDocsRemoved)
  HOOKS_TEST_DOC(AfterGetComplete)
  HOOKS_TEST_DOC(AfterRemoveStagedInsert)
  HOOKS_TEST_DOC(AfterRollbackDeleteInserted)
  HOOKS_TEST_DOC(AfterRollbackReplaceOrRemove)
  HOOKS_TEST_DOC(AfterStagedInsertComplete)
  HOOKS_TEST_DOC(AfterStagedRemoveComplete)
  HOOKS_TEST_DOC(AfterStagedReplaceComplete)
  HOOKS_TEST_PLAIN(BeforeATRAborted)
  HOOKS_TEST_PLAIN(BeforeATRCommit)
  HOOKS_TEST_PLAIN(BeforeATRCommitAmbiguityResolution)
  HOOKS_TEST_PLAIN(BeforeATRComplete)
  HOOKS_TEST_PLAIN(BeforeATRPending)
  HOOKS_TEST_PLAIN(BeforeATRRolledBack)
  HOOKS_TEST_DOC(BeforeCheckATREntryForBlockingDoc)
  HOOKS_TEST_DOC(BeforeDocCommitted)
  HOOKS_TEST_DOC(BeforeDocGet)
  HOOKS_TEST_DOC(BeforeDocRemoved)
  HOOKS_TEST_DOC(BeforeDocRolledBack)
  HOOKS_TEST_DOC(BeforeGetDocInExistsDuringStagedInsert)
  HOOKS_TEST_DOC(BeforeRemoveStagedInsert)
  HOOKS_TEST_DOC(BeforeRemovingDocDuringStagedInsert)
  HOOKS_TEST_DOC(BeforeRollbackDeleteInserted)
  HOOKS_TEST_DOC(BeforeStagedInsert)
  HOOKS_TEST_DOC(BeforeStagedRemove)
  HOOKS_TEST_DOC(BeforeStagedReplace)
  HOOKS_TEST_DOC(BeforeQuery)
  HOOKS_TEST_DOC(AfterQuery)

  base::Result<bool> expired = false;
  // Starts as a successful empty string, not as an error.
  base::Result<std::string> atrID = std::string();
  // The answer comes from `expired` alone, so `failing` and `failure` have no effect on this hook.
  // Stage and id are joined for the record: stage "commit" with an empty id is stored as
  // "commit|".
  base::Result<bool> HasExpiredClientSideHook(TransactionHookContext c, const std::string& stage,
                                              const std::string& id) override {
    (void)record("HasExpiredClientSideHook", c, stage + "|" + id);  // answers with `expired`
    return expired;
  }
  base::Result<std::string> RandomATRIDForVbucket(TransactionHookContext c) override {
    (void)record("RandomATRIDForVbucket", c);  // answers with `atrID`
    return atrID;
  }
};

// These hooks take an id and no context, so their records carry ctx -1.
class HooksTestCleanupHooks final : public TransactionCleanupHooks, public HooksTestRecorder {
 public:
#define HOOKS_TEST_CLEANUP(n) \
  base::Error n(const std::string& id) override { return record(#n, id); }
  HOOKS_TEST_CLEANUP(BeforeATRGet)
  HOOKS_TEST_CLEANUP(BeforeATRRemove)
  HOOKS_TEST_CLEANUP(BeforeCommitDoc)
  HOOKS_TEST_CLEANUP(BeforeDocGet)
  HOOKS_TEST_CLEANUP(BeforeRemoveDoc)
  HOOKS_TEST_CLEANUP(BeforeRemoveDocStagedForRemoval)
  HOOKS_TEST_CLEANUP(BeforeRemoveLinks)
};

class HooksTestClientRecordHooks final : public TransactionClientRecordHooks, public HooksTestRecorder {
 public:
#define HOOKS_TEST_RECORD(n) \
  base::Error n() override { return record(#n); }
  HOOKS_TEST_RECORD(BeforeCreateRecord)
  HOOKS_TEST_RECORD(BeforeGetRecord)
  HOOKS_TEST_RECORD(BeforeRemoveClient)
  HOOKS_TEST_RECORD(BeforeUpdateCAS)
  HOOKS_TEST_RECORD(BeforeUpdateRecord)
};

// One engine-facing point: how to reach it, and whether it carries the document key.
template <class EngineHooks>
struct HooksTestPoint {
  // Must equal the SDK hook's name, since the helper compares it with the recorded one and also
  // uses it to pick the hook that fails.
  const char* name;
  bool doc;
  // The key is passed to every point, and a point with `doc` false ignores it. The hook object is
  // a parameter, so one table can drive both the real and the no-op adapters.
  std::function<void(EngineHooks&, const std::string&, quillon::TransactionHookCallback)> fire;
};

// The lambda takes its hook object as `auto&`, which lets one macro fill the tables of three
// unrelated engine types. Storing it in `fire` fixes the type, so a point missing from that engine
// interface fails to compile.
#define HOOKS_TEST_PLAIN_POINT(n) \
  {#n, false, [](auto& h, const std::string&, quillon::TransactionHookCallback cb) { h.n(std::move(cb)); }}
#define HOOKS_TEST_DOC_POINT(n) \
  {#n, true, [](auto& h, const std::string& k, quillon::TransactionHookCallback cb) { h.n(k, std::move(cb)); }}

// The expiry check and RandomATRIDForVbucket are left out because their callbacks take two
// arguments and don't fit `fire`; they have checks of their own. A point added to the engine is
// covered only once it is listed here.
const std::vector<HooksTestPoint<quillon::TransactionHooks>>& hooksTestAttemptPoints() {
  static const std::vector<HooksTestPoint<quillon::TransactionHooks>> points = {
      HOOKS_TEST_PLAIN_POINT(AfterATRAborted),
      HOOKS_TEST_PLAIN_POINT(AfterATRCommit),
      HOOKS_TEST_PLAIN_POINT(AfterATRComplete),
      HOOKS_TEST_PLAIN_POINT(AfterATRPending),
      HOOKS_TEST_PLAIN_POINT(AfterATRRolledBack),
      HOOKS_TEST_DOC_POINT(AfterDocCommitted),
      HOOKS_TEST_DOC_POINT(AfterDocCommittedBeforeSavingCAS),
      HOOKS_TEST_DOC_POINT(AfterDocRemovedPostRetry),
      HOOKS_TEST_DOC_POINT(AfterDocRemovedPreRetry),
      HOOKS_TEST_PLAIN_POINT(AfterDocsCommitted),
      HOOKS_TEST_PLAIN_POINT(AfterDocsRemoved),
      HOOKS_TEST_DOC_POINT(AfterGetComplete),
      HOOKS_TEST_DOC_POINT(AfterRemoveStagedInsert),
      HOOKS_TEST_DOC_POINT(AfterRollbackDeleteInserted),
      HOOKS_TEST_DOC_POINT(AfterRollbackReplaceOrRemove),
      HOOKS_TEST_DOC_POINT(AfterStagedInsertComplete),
      HOOKS_TEST_DOC_POINT(AfterStagedRemoveComplete),
      HOOKS_TEST_DOC_POINT(AfterStagedReplaceComplete),
      HOOKS_TEST_PLAIN_POINT(BeforeATRAborted),
      HOOKS_TEST_PLAIN_POINT(BeforeATRCommit),
      HOOKS_TEST_PLAIN_POINT(BeforeATRCommitAmbiguityResolution),
      HOOKS_TEST_PLAIN_POINT(BeforeATRComplete),
      HOOKS_TEST_PLAIN_POINT(BeforeATRPending),
      HOOKS_TEST_PLAIN_POINT(BeforeATRRolledBack),
      HOOKS_TEST_DOC_POINT(BeforeCheckATREntryForBlockingDoc),
      HOOKS_TEST_DOC_POINT(BeforeDocCommitted),
      HOOKS_TEST_DOC_POINT(BeforeDocGet),
      HOOKS_TEST_DOC_POINT(BeforeDocRemoved),
      HOOKS_TEST_DOC_POINT(BeforeDocRolledBack),
      HOOKS_TEST_DOC_POINT(BeforeGetDocInExistsDuringStagedInsert),
      HOOKS_TEST_DOC_POINT(BeforeRemoveStagedInsert),
      HOOKS_TEST_DOC_POINT(BeforeRemovingDocDuringStagedInsert),
      HOOKS_TEST_DOC_POINT(BeforeRollbackDeleteInserted),
      HOOKS_TEST_DOC_POINT(BeforeStagedInsert),
      HOOKS_TEST_DOC_POINT(BeforeStagedRemove),
      HOOKS_TEST_DOC_POINT(BeforeStagedReplace),
  };
  return points;
}

const std::vector<HooksTestPoint<quillon::TransactionCleanUpHooks>>& hooksTestCleanupPoints() {
  static const std::vector<HooksTestPoint<quillon::TransactionCleanUpHooks>> points = {
      HOOKS_TEST_DOC_POINT(BeforeATRGet),    HOOKS_TEST_DOC_POINT(BeforeATRRemove),
      HOOKS_TEST_DOC_POINT(BeforeCommitDoc), HOOKS_TEST_DOC_POINT(BeforeDocGet),
      HOOKS_TEST_DOC_POINT(BeforeRemoveDoc), HOOKS_TEST_DOC_POINT(BeforeRemoveDocStagedForRemoval),
      HOOKS_TEST_DOC_POINT(BeforeRemoveLinks),
  };
  return points;
}

// These points carry neither key nor context, so the helper expects an empty id and tag -1 for
// them.
const std::vector<HooksTestPoint<quillon::TransactionClientRecordHooks>>& hooksTestClientRecordPoints() {
  static const std::vector<HooksTestPoint<quillon::TransactionClientRecordHooks>> points = {
      HOOKS_TEST_PLAIN_POINT(BeforeCreateRecord), HOOKS_TEST_PLAIN_POINT(BeforeGetRecord),
      HOOKS_TEST_PLAIN_POINT(BeforeRemoveClient), HOOKS_TEST_PLAIN_POINT(BeforeUpdateCAS),
      HOOKS_TEST_PLAIN_POINT(BeforeUpdateRecord),
  };
  return points;
}

// Key bytes that are not text: the id must reach the hook byte for byte.
const std::string kHooksTestKey("doc\0\xff-1", 7);

// Fires each point through `engine`, with the hook failing and with it answering no error: the
// point returns with one task queued and nothing called yet; running the task calls the SDK hook
// of the same name once (with the context when `ctx` is set) and then the continuation, inside
// the task, with the hook's error.
template <class EngineHooks>
void hooksTestEveryPointResumesOnItsTask(const std::vector<HooksTestPoint<EngineHooks>>& points,
                                         EngineHooks& engine, HooksTestRecorder& rec, HooksTestTasks& tasks,
                                         int ctx) {
  // Each point is fired twice, failing first. The recorder is not cleared in between, so later
  // checks look at growth: the first point sees `before` as 0 and then 1, the second point sees 2
  // and then 3.
  for (const HooksTestPoint<EngineHooks>& p : points) {
    for (bool fail : {true, false}) {
      SCOPED_TRACE(std::string(p.name) + (fail ? ", failing" : ", no error"));
      const size_t before = rec.calls().size();
      // A fresh error naming the point, so an answer that came from another point's hook would not
      // match it.
      base::Error injected = base::Error::New(std::string("injected by ") + p.name);
      rec.failing = fail ? p.name : "";
      rec.failure = injected;

      int called = 0;
      bool resumedOnTask = false;
      base::Error got;
      // The continuation captures this iteration's locals by reference. That holds because runAll
      // runs the task before the iteration ends.
      p.fire(engine, kHooksTestKey, [&](base::Error err) {
        ++called;
        resumedOnTask = hooksTestOnTask;
        got = std::move(err);
      });
      // Firing must only queue. An adapter that called the hook or the continuation inline would
      // already show a count of 1 here.
      EXPECT_EQ(called, 0) << "the engine went on before the hook ran";
      // Exactly one, because the runAll of the previous iteration emptied the queue.
      EXPECT_EQ(tasks.pending(), 1u);
      EXPECT_EQ(rec.calls().size(), before);

      // The queued task runs here on the test's own thread, so the results below need no further
      // waiting.
      tasks.runAll();
      EXPECT_EQ(called, 1);
      EXPECT_TRUE(resumedOnTask);
      if (fail)
        EXPECT_TRUE(base::Is(got, injected)) << got.Message();
      else
        EXPECT_FALSE(got) << got.Message();

      std::vector<HooksTestCall> calls = rec.calls();
      // Guards back() below. A failed ASSERT leaves this helper only, not the calling test, so a
      // caller goes on with its next step.
      ASSERT_EQ(calls.size(), before + 1);
      const HooksTestCall& c = calls.back();
      EXPECT_EQ(c.name, p.name);
      EXPECT_TRUE(c.onTask);
      EXPECT_EQ(c.ctx, ctx);
      // The strings are compared over their full length. The key has 7 bytes with a zero in fourth
      // place, so an adapter passing it as a C string would deliver just "doc" and fail here.
      EXPECT_EQ(c.id, p.doc ? kHooksTestKey : "");
    }
  }
}

TEST(TransactionHooksTest, EveryConfiguredAttemptPointRunsItsHookOnATaskAndTheEngineResumesThere) {
  auto hooks = std::make_shared<HooksTestAttemptHooks>();
  HooksTestTasks tasks;
  // The second argument replaces the shared executor with the test's queue, so nothing runs until
  // runAll.
  std::shared_ptr<coreTxnsHooksWrapper> w = coreTxnsHooksWrapper::New(hooks, tasks.starter());
  EXPECT_EQ(w->Hooks(), hooks);
  // Set once for all points: the adapter has to hand the same context to every hook, which the
  // helper checks as tag 7.
  w->SetAttemptContext(hooksTestContext(7));
  hooksTestEveryPointResumesOnItsTask(hooksTestAttemptPoints(), *w->engineHooks(), *hooks, tasks, 7);
}

TEST(TransactionHooksTest, EveryConfiguredCleanupAndClientRecordPointRunsItsHookOnATask) {
  auto cleanup = std::make_shared<HooksTestCleanupHooks>();
  auto record = std::make_shared<HooksTestClientRecordHooks>();
  HooksTestTasks tasks;
  coreTxnsCleanupHooksWrapper cw(cleanup, tasks.starter());
  coreTxnsClientRecordHooksWrapper rw(record, tasks.starter());
  {
    SCOPED_TRACE("cleanup");
    // The template argument is spelled out because deduction would conflict: the table names the
    // engine interface, while `cw` has the adapter's own type. With it given, `cw` converts to its
    // base.
    hooksTestEveryPointResumesOnItsTask<quillon::TransactionCleanUpHooks>(hooksTestCleanupPoints(), cw, *cleanup,
                                                                          tasks, -1);
  }
  {
    SCOPED_TRACE("client record");
    hooksTestEveryPointResumesOnItsTask<quillon::TransactionClientRecordHooks>(hooksTestClientRecordPoints(), rw,
                                                                               *record, tasks, -1);
  }
}

// These two points answer with a value and an error, so the test checks that a hook's value
// arrives with no error, and that a hook's error arrives beside a default value: false or an empty
// id.
TEST(TransactionHooksTest, TheExpiryAndATRPointsPassTheirAnswersThrough) {
  auto hooks = std::make_shared<HooksTestAttemptHooks>();
  HooksTestTasks tasks;
  std::shared_ptr<coreTxnsHooksWrapper> w = coreTxnsHooksWrapper::New(hooks, tasks.starter());
  w->SetAttemptContext(hooksTestContext(3));
  std::shared_ptr<quillon::TransactionHooks> engine = w->engineHooks();
  const base::Error boom = base::Error::New("boom");

  struct ExpiryCase {
    const char* name;
    base::Result<bool> answer;
    std::string key;
    bool wantExpired;
  } expiryCases[] = {
      {"expired", true, kHooksTestKey, true},
      {"not expired, no document", false, "", false},
      {"error", std::unexpected(boom), "k", false},
  };
  for (const ExpiryCase& c : expiryCases) {
    SCOPED_TRACE(c.name);
    hooks->expired = c.answer;
    int called = 0;
    // Starts as the opposite of the wanted value, so the check below passes only if the callback
    // really wrote the answer.
    bool expired = !c.wantExpired, onTask = false;
    base::Error err;
    engine->HasExpiredClientSideHook("commit", c.key, [&](bool e, base::Error er) {
      ++called;
      onTask = hooksTestOnTask;
      expired = e;
      err = std::move(er);
    });
    // The answer must not arrive before the task has run.
    EXPECT_EQ(called, 0);
    tasks.runAll();
    ASSERT_EQ(called, 1);
    EXPECT_TRUE(onTask);
    EXPECT_EQ(expired, c.wantExpired);
    // Both directions are checked: the error case must deliver `boom`, and the two cases with a
    // value must not.
    EXPECT_EQ(base::Is(err, boom), !c.answer.has_value());
    // Copied by value, because calls() returns a temporary vector that is gone at the end of this
    // statement.
    const HooksTestCall last = hooks->calls().back();
    EXPECT_EQ(last.id, "commit|" + c.key);  // the stage unchanged, an empty id as empty
    EXPECT_EQ(last.ctx, 3);
  }

  struct ATRCase {
    const char* name;
    base::Result<std::string> answer;
    std::string want;
  } atrCases[] = {
      {"an id of its own", std::string("_txn:atr-7-#14"), "_txn:atr-7-#14"},
      {"empty: the engine's", std::string(), ""},
      {"error", std::unexpected(boom), ""},
  };
  for (const ATRCase& c : atrCases) {
    SCOPED_TRACE(c.name);
    hooks->atrID = c.answer;
    int called = 0;
    // Two of the cases want an empty id, and this start value tells an empty answer from none at
    // all.
    std::string id = "unset";
    base::Error err;
    engine->RandomATRIDForVbucket([&](std::string got, base::Error er) {
      ++called;
      id = std::move(got);
      err = std::move(er);
    });
    EXPECT_EQ(called, 0);
    tasks.runAll();
    ASSERT_EQ(called, 1);
    EXPECT_EQ(id, c.want);
    EXPECT_EQ(base::Is(err, boom), !c.answer.has_value());
  }
}

// No task queue appears here: each count is checked right after the point is fired, so an adapter
// that deferred its answer would fail.
TEST(TransactionHooksTest, TheNoopAdaptersAnswerAtOnceOnTheCallingThread) {
  noopHooksWrapper noop;
  noop.SetAttemptContext(hooksTestContext(1));
  noopCleanupHooksWrapper cleanup;
  noopClientRecordHooksWrapper record;

  // A generic lambda, since the three tables and their hook objects have different types.
  auto check = [](const auto& points, auto& engine) {
    for (const auto& p : points) {
      SCOPED_TRACE(p.name);
      int called = 0;
      // Starts as an error, so that "no error" has to be written by the callback.
      base::Error got = base::Error::New("unset");
      p.fire(engine, kHooksTestKey, [&](base::Error err) {
        ++called;
        got = std::move(err);
      });
      EXPECT_EQ(called, 1);
      EXPECT_FALSE(got);
    }
  };
  check(hooksTestAttemptPoints(), *noop.engineHooks());
  check(hooksTestCleanupPoints(), cleanup);
  check(hooksTestClientRecordPoints(), record);

  int called = 0;
  noop.engineHooks()->HasExpiredClientSideHook("get", "k", [&](bool expired, base::Error err) {
    ++called;
    EXPECT_FALSE(expired);
    EXPECT_FALSE(err);
  });
  noop.engineHooks()->RandomATRIDForVbucket([&](std::string id, base::Error err) {
    ++called;
    EXPECT_EQ(id, "");
    EXPECT_FALSE(err);
  });
  // Without this count the checks inside the two callbacks could be skipped unnoticed, as a
  // callback that never ran would report nothing.
  EXPECT_EQ(called, 2);

  // Query mode's hooks: the SDK's defaults.
  std::shared_ptr<TransactionHooks> h = noop.Hooks();
  EXPECT_EQ(h, sharedTransactionsDefaultHooks());
  // The default hooks are called with a null context here, so they have to answer without looking
  // into it.
  EXPECT_FALSE(h->BeforeQuery(nullptr, "SELECT 1"));
  EXPECT_FALSE(h->AfterQuery(nullptr, "SELECT 1"));
  base::Result<bool> expired = h->HasExpiredClientSideHook(nullptr, "query", "");
  // A Result converts to true when it holds a value; asserting that first makes the dereference
  // below valid.
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  base::Result<std::string> atr = h->RandomATRIDForVbucket(nullptr);
  ASSERT_TRUE(atr);
  EXPECT_EQ(*atr, "");
}

TEST(TransactionHooksTest, AHookSeesTheContextStoredWhenItsTaskStarts) {
  auto hooks = std::make_shared<HooksTestAttemptHooks>();
  HooksTestTasks tasks;
  std::shared_ptr<coreTxnsHooksWrapper> w = coreTxnsHooksWrapper::New(hooks, tasks.starter());
  std::shared_ptr<quillon::TransactionHooks> engine = w->engineHooks();

  engine->BeforeATRPending([](base::Error) {});
  tasks.runAll();  // before any attempt: no context
  w->SetAttemptContext(hooksTestContext(1));
  engine->BeforeATRPending([](base::Error) {});
  w->SetAttemptContext(hooksTestContext(2));  // the next attempt starts before the task runs
  tasks.runAll();

  std::vector<HooksTestCall> calls = hooks->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ctx, -1);
  // The point was fired while context 1 was stored, but the adapter takes its copy as the task
  // starts, after context 2 replaced it. Copying at firing time would give 1 here.
  EXPECT_EQ(calls[1].ctx, 2);
}

// The shared executor: the hook and the engine's continuation run on one thread, not the caller's,
// and a hook that holds its task holds only its own stage.
TEST(TransactionHooksTest, OnTheSharedExecutorAHeldHookDelaysOnlyItsOwnStage) {
  struct HoldingHooks final : transactionsDefaultHooks {
    // Must stay declared before `released`: members are initialized in order, and `released` is
    // built from this promise's future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> hookThread;
    base::Error BeforeATRCommit(TransactionHookContext) override {
      // A promise accepts one value, so these hooks serve a single commit point; a second call
      // would throw.
      hookThread.set_value(std::this_thread::get_id());
      released.wait();
      return {};
    }
  };
  auto hooks = std::make_shared<HoldingHooks>();
  // With no starter given, tasks go to the shared executor. The test keeps only the engine-facing
  // hooks; its pointer to the adapter is a temporary that ends with this statement.
  std::shared_ptr<quillon::TransactionHooks> engine = coreTxnsHooksWrapper::New(hooks)->engineHooks();

  std::promise<std::thread::id> resumed;
  engine->BeforeATRCommit([&](base::Error err) {
    EXPECT_FALSE(err);
    resumed.set_value(std::this_thread::get_id());
  });
  std::promise<void> otherDone;
  engine->AfterATRCommit([&](base::Error) { otherDone.set_value(); });
  // The release comes further down, so this wait can end only if the second task doesn't queue
  // behind the held one. With both stages on one thread the test would hang here.
  otherDone.get_future().wait();  // went on while BeforeATRCommit is held

  // Available before the release, because the hook publishes its thread id before it starts to
  // wait.
  std::thread::id hookThread = hooks->hookThread.get_future().get();
  // Has to precede the wait for `resumed`: the continuation runs after the hook returns, and the
  // hook returns only once released.
  hooks->release.set_value();
  std::thread::id resumedThread = resumed.get_future().get();
  EXPECT_NE(hookThread, std::this_thread::get_id());
  EXPECT_EQ(resumedThread, hookThread);
}

constexpr int kHooksTestSetters = 3, kHooksTestContextsPerSetter = 200;

// Hook tasks copy the context while attempts replace it: every copy is a whole, live context.
TEST(TransactionHooksTest, SetAttemptContextAndTheHooksCopiesDoNotTear) {
  constexpr int kSetters = kHooksTestSetters, kPerThread = kHooksTestContextsPerSetter;
  struct ReadingHooks final : transactionsDefaultHooks {
    // Atomic, because hooks of several tasks may run at the same time on the shared executor.
    std::atomic<int> seen{0}, bad{0};
    base::Error BeforeDocGet(TransactionHookContext ctx, const std::string&) override {
      const int tag = hooksTestContextTag(ctx);
      // Setters use tags 100 to 699: the last is 100 + 2 * 200 + 199 = 699, and 700 counts as bad.
      // -1 is allowed, as a hook may run before the first context is stored. A tag outside the
      // range would mean a torn pointer or an int already freed.
      if (tag != -1 && (tag < 100 || tag >= 100 + kHooksTestSetters * kHooksTestContextsPerSetter)) ++bad;
      ++seen;
      return {};
    }
  };
  auto hooks = std::make_shared<ReadingHooks>();
  std::shared_ptr<coreTxnsHooksWrapper> w = coreTxnsHooksWrapper::New(hooks);
  std::shared_ptr<quillon::TransactionHooks> engine = w->engineHooks();

  constexpr int kFirers = 3, kFires = 200;
  std::mutex mu;
  std::condition_variable cv;
  int resumed = 0;  // guarded by mu
  std::vector<std::thread> threads;
  // Each thread gets its own copy of `t`; a reference would read the loop variable after it has
  // moved on or ended. The copies also give the setters separate tag ranges.
  for (int t = 0; t < kSetters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        w->SetAttemptContext(hooksTestContext(100 + t * kPerThread + i));
    });
  for (int t = 0; t < kFirers; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kFires; ++i)
        engine->BeforeDocGet("k", [&](base::Error) {
          std::lock_guard lock(mu);
          ++resumed;
          // Notified with mu held on purpose. The waiter needs mu to see the last count, so it
          // can't return and destroy cv while this callback is still using it.
          cv.notify_all();
        });
    });
  // Joining shows that every point has been fired, not that its task has run; the wait below
  // covers the tasks.
  for (std::thread& t : threads) t.join();
  std::unique_lock lock(mu);
  // Waits for 3 * 200 = 600 continuations. They refer to locals of this test, so leaving earlier
  // would let late ones touch a destroyed mutex and counter.
  cv.wait(lock, [&] { return resumed == kFirers * kFires; });
  // Each hook counts itself before its continuation runs, so once 600 have resumed this total is
  // final.
  EXPECT_EQ(hooks->seen.load(), kFirers * kFires);
  EXPECT_EQ(hooks->bad.load(), 0);
}

class TransactionHooksSimTest : public testutil::transactionsSimSuite<> {};

TEST_F(TransactionHooksSimTest, TheProviderAdaptsTheConfiguredHookSetsAndPassesTheOthersThrough) {
  TransactionsConfig txns;
  // The attempt and client record sets are configured and the cleanup set is left unset, so one
  // connection shows both choices of the provider.
  txns.Internal.Hooks = std::make_shared<HooksTestAttemptHooks>();
  txns.Internal.ClientRecordHooks = std::make_shared<HooksTestClientRecordHooks>();
  base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  std::shared_ptr<transactionsProviderCore> p = provider(**cluster);
  ASSERT_TRUE(p && p->manager());

  // The dynamic type tells which adapter was chosen: the no-op one would make this cast yield
  // null.
  auto* hooks = dynamic_cast<coreTxnsHooksWrapper*>(p->hooksWrapper().get());
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->Hooks(), txns.Internal.Hooks);
  EXPECT_NE(dynamic_cast<noopCleanupHooksWrapper*>(p->cleanupHooksWrapper().get()), nullptr);

  quillon::TransactionsConfig engine = p->manager()->Config();
  // Compared by pointer: the engine must hold the very objects the provider keeps, or a context
  // set through the provider's adapter would not reach the engine's hooks.
  EXPECT_EQ(engine.Internal.Hooks, p->hooksWrapper()->engineHooks());
  EXPECT_EQ(engine.Internal.CleanUpHooks, p->cleanupHooksWrapper());
  auto* record = dynamic_cast<coreTxnsClientRecordHooksWrapper*>(engine.Internal.ClientRecordHooks.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ClientRecordHooks, txns.Internal.ClientRecordHooks);

  // Gives up the test's own share of the provider before the cluster is closed.
  p.reset();
  EXPECT_FALSE((*cluster)->Close());
}

// Through the engine: its expiry check waits for the hook's task and goes on there with the
// hook's answer.
TEST_F(TransactionHooksSimTest, TheEngineGoesOnInTheHookTaskWithTheHooksAnswer) {
  TransactionsConfig txns;
  auto hooks = std::make_shared<HooksTestAttemptHooks>();
  // Set before the engine can start a task, because `expired` is read there without a lock.
  hooks->expired = true;
  txns.Internal.Hooks = hooks;
  base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  std::shared_ptr<transactionsProviderCore> p = provider(**cluster);
  ASSERT_TRUE(p && p->manager());

  quillon::TransactionOptions engineOpts;
  // With null options the run gets the provider's configured adapter, so the hooks under test are
  // the ones from the cluster's config.
  std::shared_ptr<transactionHooksWrapper> w = p->hooksWrapperForRun(nullptr, engineOpts);
  base::Result<std::shared_ptr<quillon::Transaction>> txn = p->manager()->BeginTransaction(&engineOpts);
  ASSERT_TRUE(txn);
  // NewAttempt returns an error, so false means success. It has to come before CurrentAttempt is
  // used.
  ASSERT_FALSE((*txn)->NewAttempt());
  // Run isn't involved here, so the test stores the attempt's context itself, before the engine
  // reaches the point.
  w->SetAttemptContext(hooksTestContext(5));

  std::promise<std::pair<std::optional<quillon::classifiedError>, std::thread::id>> done;
  (*txn)->CurrentAttempt()->checkExpiredAtomic("commit", "doc-1", false,
                                               [&](std::optional<quillon::classifiedError> got) {
                                                 done.set_value({std::move(got), std::this_thread::get_id()});
                                               });
  // Blocks until the engine's callback has run on the task's thread; this also makes the recorded
  // calls complete for the checks below.
  auto [got, thread] = done.get_future().get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Source.Message().starts_with("a hook has marked this attempt expired")) << got->Source.Message();
  EXPECT_EQ(got->Class, quillon::TransactionErrorClassFailExpiry);
  std::vector<HooksTestCall> calls = hooks->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "commit|doc-1");
  EXPECT_EQ(calls[0].ctx, 5);
  // The engine's callback ran on the thread that ran the hook, so it went on inside the task
  // instead of returning to the caller.
  EXPECT_EQ(thread, calls[0].thread);
  EXPECT_NE(thread, std::this_thread::get_id());

  p.reset();
  EXPECT_FALSE((*cluster)->Close());
}

TEST_F(TransactionHooksSimTest, HooksOfOneTransactionServeOnlyThatTransaction) {
  TransactionsConfig txns;
  auto configured = std::make_shared<HooksTestAttemptHooks>();
  txns.Internal.Hooks = configured;
  base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  std::shared_ptr<transactionsProviderCore> p = provider(**cluster);
  ASSERT_TRUE(p && p->manager());

  auto own = std::make_shared<HooksTestAttemptHooks>();
  TransactionOptions withOwn;
  withOwn.Internal.Hooks = own;
  quillon::TransactionOptions engineOwn, enginePlain;
  // Options with hooks of their own get a separate adapter, and engineOwn is filled with its
  // engine-facing side. Null options and options without hooks both yield the provider's adapter.
  std::shared_ptr<transactionHooksWrapper> ownWrapper = p->hooksWrapperForRun(&withOwn, engineOwn);
  TransactionOptions plain;
  std::shared_ptr<transactionHooksWrapper> plainWrapper = p->hooksWrapperForRun(&plain, enginePlain);
  EXPECT_EQ(p->hooksWrapperForRun(nullptr, enginePlain), p->hooksWrapper());

  EXPECT_EQ(plainWrapper, p->hooksWrapper());
  EXPECT_EQ(enginePlain.Internal.Hooks, nullptr);  // the engine keeps the configured adapter
  ASSERT_NE(ownWrapper, p->hooksWrapper());
  EXPECT_EQ(ownWrapper->Hooks(), own);
  EXPECT_EQ(engineOwn.Internal.Hooks, ownWrapper->engineHooks());

  base::Result<std::shared_ptr<quillon::Transaction>> ownTxn = p->manager()->BeginTransaction(&engineOwn);
  base::Result<std::shared_ptr<quillon::Transaction>> plainTxn = p->manager()->BeginTransaction(&enginePlain);
  ASSERT_TRUE(ownTxn && plainTxn);
  // Checks what the engine settled on: the transaction's own hooks where the options name some,
  // and the configured ones where they were left null.
  ASSERT_EQ((*ownTxn)->settings().hooks, ownWrapper->engineHooks());
  ASSERT_EQ((*plainTxn)->settings().hooks, p->hooksWrapper()->engineHooks());

  // Both transactions reach a point, each with its attempt's context set.
  ownWrapper->SetAttemptContext(hooksTestContext(1));
  // Each adapter stores its own context. If the two runs shared one adapter, this call would
  // replace context 1 and the first hook could see 2.
  plainWrapper->SetAttemptContext(hooksTestContext(2));
  std::promise<void> ownDone, plainDone;
  (*ownTxn)->settings().hooks->BeforeATRCommit([&](base::Error) { ownDone.set_value(); });
  (*plainTxn)->settings().hooks->BeforeATRCommit([&](base::Error) { plainDone.set_value(); });
  // A hook records its call before the continuation runs, so after both waits the two lists are
  // complete.
  ownDone.get_future().wait();
  plainDone.get_future().wait();

  std::vector<HooksTestCall> ownCalls = own->calls(), configuredCalls = configured->calls();
  ASSERT_EQ(ownCalls.size(), 1u);
  EXPECT_EQ(ownCalls[0].ctx, 1);
  ASSERT_EQ(configuredCalls.size(), 1u);
  EXPECT_EQ(configuredCalls[0].ctx, 2);

  p.reset();
  EXPECT_FALSE((*cluster)->Close());
}

// ---- Hooks through Run.

// Records, at each point it overrides, the context the adapter handed over: its transaction and
// attempt ids.
class HooksRunRecorder : public transactionsDefaultHooks {
 public:
  struct call {
    std::string point, txnID, attemptID, id;
    std::thread::id thread;
  };
  base::Error BeforeStagedInsert(TransactionHookContext c, const std::string& id) override {
    return note("BeforeStagedInsert", c, id);
  }
  // Notes the call before running atrCommit, so a hook that fails or holds its task is recorded as
  // well. With atrCommit unset the answer is no error.
  base::Error BeforeATRCommit(TransactionHookContext c) override {
    base::Error err = note("BeforeATRCommit", c, "");
    if (atrCommit) return atrCommit();
    return err;
  }
  base::Error AfterDocsCommitted(TransactionHookContext c) override { return note("AfterDocsCommitted", c, ""); }
  base::Error AfterDocsRemoved(TransactionHookContext c) override { return note("AfterDocsRemoved", c, ""); }
  std::vector<call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::function<base::Error()> atrCommit;  // set before the run; runs in BeforeATRCommit's task

 private:
  // Unlike the tagged test contexts, these are real ones and are looked into here, so this
  // recorder must not be given a hooksTestContext. A null context or transaction is noted as an
  // empty id.
  base::Error note(const char* point, const TransactionHookContext& c, const std::string& id) {
    call k{point, c && c->txn() ? c->txn()->ID() : "", c ? c->attemptID() : "", id, std::this_thread::get_id()};
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(k));
    return {};
  }
  std::mutex mu_;  // guards calls_
  std::vector<call> calls_;
};

class HooksRunClientRecordHooks final : public TransactionClientRecordHooks {
 public:
  // Atomic, since the adapter calls the hook on a task while the test reads the count from its own
  // thread.
  std::atomic<int> updateCAS{0};
  base::Error BeforeCreateRecord() override { return {}; }
  base::Error BeforeGetRecord() override { return {}; }
  base::Error BeforeRemoveClient() override { return {}; }
  base::Error BeforeUpdateCAS() override {
    ++updateCAS;
    return {};
  }
  base::Error BeforeUpdateRecord() override { return {}; }
};

struct hooksRunSeen {
  std::string txnID, attemptID;
};

// The returned function refers to `coll` and `seen`, so both must outlive the run; the key is
// moved into it. `seen` has no lock and is read once the run is over.
AttemptFunc hooksRunInsert(const Collection& coll, std::string key, std::vector<hooksRunSeen>& seen) {
  return [&coll, key = std::move(key), &seen](TransactionAttemptContext& ctx) {
    // Added before the insert, so a failed attempt counts too: the size of `seen` is the number of
    // attempts made.
    seen.push_back({ctx.txn()->ID(), ctx.attemptID()});
    base::Result<TransactionGetResult> got = ctx.Insert(coll, key, std::map<std::string, int>{{"n", 1}});
    // Hands an insert error back to Run instead of dropping it.
    return got ? base::Error{} : got.error();
  };
}

TEST_F(TransactionHooksSimTest, RunHandsEachAttemptsContextToItsOwnHooksOnlyAndTheUnusedPointsStayQuiet) {
  TransactionsConfig txns;
  auto provided = std::make_shared<HooksRunRecorder>();
  auto records = std::make_shared<HooksRunClientRecordHooks>();
  txns.Internal.Hooks = provided;
  txns.Internal.ClientRecordHooks = records;
  base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();

  auto own = std::make_shared<HooksRunRecorder>();
  TransactionOptions withOwn;
  withOwn.Internal.Hooks = own;
  std::vector<hooksRunSeen> ownSeen, plainSeen;
  base::Result<TransactionResult> ownRun = (*cluster)->Transactions()->Run(hooksRunInsert(coll, "own", ownSeen), &withOwn);
  ASSERT_TRUE(ownRun) << ownRun.error().Message();
  // Called without options, so this run falls back to the hooks in the cluster's config.
  base::Result<TransactionResult> plainRun = (*cluster)->Transactions()->Run(hooksRunInsert(coll, "plain", plainSeen));
  ASSERT_TRUE(plainRun) << plainRun.error().Message();
  // Also guards the [0] below, and shows that neither run was retried.
  ASSERT_EQ(ownSeen.size(), 1u);
  ASSERT_EQ(plainSeen.size(), 1u);

  // Each run's points reached its own hooks, with its own attempt's context.
  for (auto [hooks, seen, key] : {std::tuple{own.get(), ownSeen[0], "own"}, {provided.get(), plainSeen[0], "plain"}}) {
    SCOPED_TRACE(key);
    std::vector<HooksRunRecorder::call> calls = hooks->calls();
    // Two calls and no more: AfterDocsCommitted and AfterDocsRemoved are overridden by the
    // recorder as well, and must not have fired for either run.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].point, "BeforeStagedInsert");
    EXPECT_EQ(calls[0].id, key);
    EXPECT_EQ(calls[1].point, "BeforeATRCommit");
    for (const HooksRunRecorder::call& c : calls) {
      EXPECT_EQ(c.txnID, seen.txnID);
      EXPECT_EQ(c.attemptID, seen.attemptID);
      EXPECT_NE(c.thread, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(ownRun->TransactionID, ownSeen[0].txnID);
  // The client record hooks are configured, but nothing in these two runs should reach this point.
  EXPECT_EQ(records->updateCAS.load(), 0);
  EXPECT_TRUE(coll.Get("own") && coll.Get("plain"));
  EXPECT_FALSE((*cluster)->Close());
}

TEST_F(TransactionHooksSimTest, AnATRCommitHookThatFailsFailsTheTransactionAndNothingBecomesVisible) {
  TransactionsConfig txns;
  auto hooks = std::make_shared<HooksRunRecorder>();
  hooks->atrCommit = [] { return base::Error::New("injected before the commit"); };
  txns.Internal.Hooks = hooks;
  base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();

  std::vector<hooksRunSeen> seen;
  base::Result<TransactionResult> got = (*cluster)->Transactions()->Run(hooksRunInsert(coll, "doc", seen));
  ASSERT_FALSE(got);
  // An error of no known kind is FailOther at the ATR commit: no retry, rolled back.
  const TransactionFailedError* failed = base::As<TransactionFailedError>(got.error());
  // As yields null when the error holds no such kind, so this shows Run reported a failed
  // transaction and not some other error.
  ASSERT_NE(failed, nullptr) << got.error().Message();
  // The hook's own message must survive the wrapping that turns it into the transaction's error.
  EXPECT_NE(got.error().Message().find("injected before the commit"), std::string::npos) << got.error().Message();
  // One entry means that the function ran once, so the failed commit was not retried.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(base::Is(coll.Get("doc").error(), ErrDocumentNotFound));
  EXPECT_FALSE((*cluster)->Close());
}

TEST_F(TransactionHooksSimTest, AnATRCommitHookThatHoldsItsTaskHoldsTheCommitUntilItReturns) {
  TransactionsConfig txns;
  auto hooks = std::make_shared<HooksRunRecorder>();
  std::promise<std::thread::id> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // `entered` is captured by reference and must outlive the run, while `released` is a copy of the
  // shared future. The hook may run once only, since a second set_value would throw.
  hooks->atrCommit = [&entered, released] {
    entered.set_value(std::this_thread::get_id());
    released.wait();
    return base::Error{};
  };
  txns.Internal.Hooks = hooks;
  base::Result<std::unique_ptr<Cluster>> cluster = connect(txns);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const Collection coll = (*cluster)->Bucket("b")->DefaultCollection();

  std::vector<hooksRunSeen> seen;
  std::thread::id runner;
  // launch::async forces a separate thread. A deferred call would not start until get(), and the
  // loop below would wait for a hook that can't be reached.
  std::future<base::Result<TransactionResult>> run = std::async(std::launch::async, [&] {
    // A plain variable written on the run's thread. Reading it is free of a race only after
    // run.get() has returned.
    runner = std::this_thread::get_id();
    return (*cluster)->Transactions()->Run(hooksRunInsert(coll, "doc", seen));
  });
  // Run may end without reaching the hook (an attempt expired on a loaded machine): then the
  // test fails with Run's answer instead of waiting for a hook that never comes.
  std::future<std::thread::id> enteredFuture = entered.get_future();
  while (enteredFuture.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
    // A wait of zero seconds only polls: while Run is still going, the loop returns to waiting for
    // the hook.
    if (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    base::Result<TransactionResult> early = run.get();
    FAIL() << "Run returned before the hook was reached: " << (early ? "committed" : early.error().Message());
  }
  const std::thread::id hookThread = enteredFuture.get();
  // The commit waits in the hook: the insert is still staged, and Run has not returned.
  EXPECT_TRUE(base::Is(coll.Get("doc").error(), ErrDocumentNotFound));
  // This check and the one above are EXPECTs for a reason. A fatal failure would leave the test
  // before the release, and the destructor of a std::async future waits for its task, which would
  // still be held in the hook.
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Has to come before run.get(), since Run can't return while the hook is held.
  release.set_value();
  base::Result<TransactionResult> got = run.get();
  ASSERT_TRUE(got) << got.error().Message();
  // Read after run.get(), which orders it behind the write made on the run's thread.
  EXPECT_NE(hookThread, runner);
  EXPECT_TRUE(got->UnstagingComplete);
  EXPECT_TRUE(coll.Get("doc"));
  EXPECT_FALSE((*cluster)->Close());
}

}  // namespace
}  // namespace plover
