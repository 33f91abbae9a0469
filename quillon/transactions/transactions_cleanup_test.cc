// The cleaner's queue, worker, forced drain, counters and text forms, over requests whose cleanup
// sends nothing: no document work, and a BeforeATRRemove hook that stands in for the ATR step.
#include "quillon/transactions/transactions_cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quillon/core/errors.h"
#include "quillon/core/log_test_util.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Every point passes but BeforeATRRemove, which the tests' hooks answer.
class atrRemoveHooks : public TransactionCleanUpHooks {
 public:
  void BeforeATRGet(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeCommitDoc(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeDocGet(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveDoc(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveDocStagedForRemoval(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveLinks(const std::string&, TransactionHookCallback cb) override { cb({}); }
};

// Records the ATR ids BeforeATRRemove sees and answers "path not found" (the entry counts as
// removed, nothing is sent), or the scripted error; can hold each call until released.
class CleanupQueueHooks final : public atrRemoveHooks {
 public:
  void BeforeATRRemove(const std::string& key, TransactionHookCallback cb) override {
    std::unique_lock g(mu_);
    seen_.push_back(key);
    cv_.notify_all();
    cv_.wait(g, [&] { return !hold_; });
    base::Error err = failWith_ ? failWith_ : ErrPathNotFound;
    g.unlock();
    cb(err);
  }
  void Hold() {
    std::lock_guard g(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void FailWith(base::Error err) {
    std::lock_guard g(mu_);
    failWith_ = std::move(err);
  }
  // Waits until n calls have come in.
  std::vector<std::string> AwaitSeen(std::size_t n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool hold_ = false;
  base::Error failWith_;
};

TransactionsConfig cleanupQueueConfig(std::shared_ptr<TransactionCleanUpHooks> hooks, uint32_t size = 100) {
  TransactionsConfig c;
  c.CleanupQueueSize = size;
  c.KeyValueTimeout = 2500ms;
  c.DurabilityLevel = TransactionDurabilityLevelMajority;
  c.BucketAgentProvider = testutil::bucketAgentProvider();
  c.Internal.CleanUpHooks = std::move(hooks);
  return c;
}

std::shared_ptr<TransactionsCleanupRequest> cleanupQueueRequest(const std::string& atr,
                                                                const std::string& bucket = "b") {
  auto r = std::make_shared<TransactionsCleanupRequest>();
  r->AttemptID = "attempt-" + atr;
  r->AtrID = atr;
  r->AtrBucketName = bucket;
  r->AtrScopeName = "_default";
  r->AtrCollectionName = "_default";
  r->State = TransactionAttemptStateCompleted;
  return r;
}

std::vector<std::string> atrIDs(const std::vector<TransactionsCleanupAttempt>& outcomes) {
  std::vector<std::string> out;
  for (const TransactionsCleanupAttempt& o : outcomes) out.push_back(o.AtrID);
  return out;
}

TEST(CleanupQueueTest, FirstInFirstOutAndAFullQueueDrops) {
  testutil::RecordingLogger log;
  auto c = newStdCleaner(cleanupQueueConfig(nullptr, 2));
  EXPECT_TRUE(c->AddRequest(cleanupQueueRequest("r1")));
  EXPECT_TRUE(c->AddRequest(cleanupQueueRequest("r2")));
  EXPECT_TRUE(c->AddRequest(cleanupQueueRequest("r3"))) << "dropped, but still true";
  EXPECT_EQ(c->QueueLength(), 2);
  EXPECT_EQ(log.Count("Not queueing request for: bucket: b, collection: _default, scope: _default, atr: r3, "
                      "attempt: attempt-r3, state: completed, age: 0s, limit size reached"),
            1u)
      << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(c->PopRequest()->AtrID, "r1");
  EXPECT_EQ(c->PopRequest()->AtrID, "r2");
  EXPECT_EQ(c->PopRequest(), nullptr);
}

TEST(CleanupQueueTest, TheWorkerCleansInQueueOrderAndDropsARequestWithoutAgent) {
  auto hooks = std::make_shared<CleanupQueueHooks>();
  hooks->Hold();
  auto c = startCleanupThread(cleanupQueueConfig(hooks));
  // The first is in hand while the rest queue up behind it.
  c->AddRequest(cleanupQueueRequest("r1"));
  hooks->AwaitSeen(1);
  c->AddRequest(cleanupQueueRequest("gone", "missing"));
  c->AddRequest(cleanupQueueRequest("r2"));
  c->AddRequest(cleanupQueueRequest("r3"));
  hooks->Release();
  EXPECT_EQ(hooks->AwaitSeen(3), (std::vector<std::string>{"r1", "r2", "r3"}));
  c->Close();
  EXPECT_EQ(c->QueueLength(), 0);
}

TEST(CleanupQueueTest, CloseFinishesTheRequestInHandAndTakesNoMore) {
  testutil::RecordingLogger log;
  auto hooks = std::make_shared<CleanupQueueHooks>();
  hooks->FailWith(base::Error::New("held hook failed"));
  hooks->Hold();
  auto c = startCleanupThread(cleanupQueueConfig(hooks));
  c->AddRequest(cleanupQueueRequest("r1"));
  hooks->AwaitSeen(1);

  bool finishedBeforeClose = false;
  std::thread closer([&] {
    c->Close();
    // The request in hand logs its failure before the worker ends.
    finishedBeforeClose = log.Count("failed at cleanup atr check") == 1;
  });
  // Close has stopped the worker while the request in hand is held: one queued now, during
  // Close, is not taken when the held one is let go.
  ASSERT_TRUE(log.Await("Stopping cleanup for "));
  c->AddRequest(cleanupQueueRequest("r2"));
  hooks->Release();
  closer.join();
  EXPECT_TRUE(finishedBeforeClose);
  EXPECT_EQ(c->QueueLength(), 1) << "the request queued during Close stays for a drain";
  hooks->FailWith({});
  std::vector<TransactionsCleanupAttempt> drained;
  c->ForceCleanupQueue([&](std::vector<TransactionsCleanupAttempt> o) { drained = std::move(o); });
  EXPECT_EQ(atrIDs(drained), std::vector<std::string>{"r2"});
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_TRUE(drained[0].Success);
  EXPECT_EQ(hooks->AwaitSeen(2), (std::vector<std::string>{"r1", "r2"}));
  c->Close();  // a second Close is harmless
}

// A cleanup hook that closes its cleaner from the worker and then waits until the test has
// dropped its reference; the hooks go with the cleaner, so their destructor says it is gone.
struct closingHookState {
  stdTransactionsCleaner* cleaner = nullptr;  // set before the first request
  std::promise<void> closed, dropped, gone;
  std::atomic<bool> hookReturned{false};
};

class ClosingHooks final : public atrRemoveHooks {
 public:
  explicit ClosingHooks(std::shared_ptr<closingHookState> s) : s_(std::move(s)) {}
  ~ClosingHooks() override { s_->gone.set_value(); }
  void BeforeATRRemove(const std::string&, TransactionHookCallback cb) override {
    s_->cleaner->Close();  // on the worker: returns at once
    s_->closed.set_value();
    if (holdUntilDropped_) s_->dropped.get_future().wait();
    cb(ErrPathNotFound);
    s_->hookReturned = true;
  }
  bool holdUntilDropped_ = true;

 private:
  std::shared_ptr<closingHookState> s_;
};

// The cleaner closed from its own worker and destroyed at once: while the hook still runs, and
// once it has returned (the worker may or may not have ended). Either way the cleaner outlives
// its worker's use of it; the sanitizer builds check the memory and the threads.
TEST(CleanupQueueTest, AHookThatClosesTheCleanerThenItsDestructionAtOnce) {
  for (bool whileInHook : {true, false}) {
    SCOPED_TRACE(whileInHook ? "dropped while the hook runs" : "dropped after the hook");
    auto s = std::make_shared<closingHookState>();
    auto hooks = std::make_shared<ClosingHooks>(s);
    hooks->holdUntilDropped_ = whileInHook;
    std::future<void> closed = s->closed.get_future(), gone = s->gone.get_future();
    std::shared_ptr<stdTransactionsCleaner> c = startCleanupThread(cleanupQueueConfig(std::move(hooks)));
    s->cleaner = c.get();
    c->AddRequest(cleanupQueueRequest("r1"));
    closed.wait();
    c.reset();
    if (whileInHook) {
      EXPECT_FALSE(s->hookReturned) << "the hook is still held";
      s->dropped.set_value();
    }
    gone.wait();
    EXPECT_TRUE(s->hookReturned) << "the cleaner went while its worker was still in the hook";
  }
}

TEST(CleanupQueueTest, ADrainCallsBackOnceWithEveryOutcome) {
  auto hooks = std::make_shared<CleanupQueueHooks>();
  auto c = newStdCleaner(cleanupQueueConfig(hooks));

  int calls = 0;
  std::thread::id on;
  c->ForceCleanupQueue([&](std::vector<TransactionsCleanupAttempt> o) {
    ++calls;
    on = std::this_thread::get_id();
    EXPECT_TRUE(o.empty());
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(on, std::this_thread::get_id());

  c->AddRequest(cleanupQueueRequest("r1"));
  c->AddRequest(cleanupQueueRequest("gone", "missing"));
  c->AddRequest(cleanupQueueRequest("r3"));
  std::vector<TransactionsCleanupAttempt> got;
  calls = 0;
  c->ForceCleanupQueue([&](std::vector<TransactionsCleanupAttempt> o) {
    ++calls;
    // The drain's lock is released by now: the cleaner can be used from here.
    EXPECT_EQ(c->QueueLength(), 0);
    c->ForceCleanupQueue([](std::vector<TransactionsCleanupAttempt>) {});
    got = std::move(o);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(atrIDs(got), (std::vector<std::string>{"r1", "gone", "r3"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].Success);
  EXPECT_FALSE(got[1].Success) << "the provider has no agent for its bucket";
  EXPECT_TRUE(got[1].IsReqular);
  EXPECT_EQ(got[1].AttemptID, "attempt-gone");
  EXPECT_EQ(got[1].AtrBucketName, "missing");
  EXPECT_NE(got[1].Request, nullptr);
  EXPECT_EQ(hooks->AwaitSeen(2), (std::vector<std::string>{"r1", "r3"}));
}

TEST(CleanupQueueTest, ResourceUnitsAreReadAndReset) {
  auto c = newStdCleaner(cleanupQueueConfig(nullptr));
  EXPECT_EQ(c->GetAndResetResourceUnits(), std::nullopt);
  c->updateResourceUnits(ResourceUnitResult{2, 3});
  c->updateResourceUnits(std::nullopt);
  KeyValueError kv;
  kv.Internal.ResourceUnits = ResourceUnitResult{1, 1};
  c->updateResourceUnitsError(wrapError(MakeError(kv), "lookup failed"));
  c->updateResourceUnitsError(base::Error::New("no units"));
  EXPECT_EQ(c->GetAndResetResourceUnits(), (TransactionResourceUnitResult{2, 3, 4}));
  EXPECT_EQ(c->GetAndResetResourceUnits(), std::nullopt) << "read twice in a row";
}

TEST(CleanupQueueTest, ForwardCompatibilityFailsBeforeAnythingAndOldRequestsWarnTwice) {
  auto hooks = std::make_shared<CleanupQueueHooks>();
  auto c = newStdCleaner(cleanupQueueConfig(hooks));
  struct ageCase {
    base::Duration age;
    std::size_t warnLines;
  };
  for (const ageCase& ac : {ageCase{2h, 1}, ageCase{2h + 1ns, 2}}) {
    testutil::RecordingLogger log;
    auto req = cleanupQueueRequest("r1");
    req->Age = ac.age;
    req->ForwardCompat = TransactionForwardCompatibilityMap{{"CL_E", {{"", "XX", "r", 250}}}};
    std::optional<TransactionsCleanupAttempt> got;
    c->CleanupAttempt(testutil::bucketAgent("b"), "", req, false, [&](TransactionsCleanupAttempt o) { got = o; });
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Success);
    EXPECT_FALSE(got->IsReqular);
    EXPECT_EQ(log.Texts(LogWarn).size(), ac.warnLines) << base::FormatDuration(ac.age);
    EXPECT_EQ(log.Count("failed at forward compatability check"), 1u);
    if (ac.warnLines == 2) {
      EXPECT_EQ(log.Count("Cleanup request is 2h0m0.000000001s old which could indicate a serious error - please "
                          "raise with support."),
                1u);
    }
  }
  EXPECT_EQ(hooks->AwaitSeen(0), std::vector<std::string>{}) << "the ATR step never ran";
}

// The documents of an entry are resolved only among the buckets the client has open: a planted
// entry naming another bucket fails its cleanup at the document step, and nothing is opened.
TEST(CleanupQueueTest, DocumentsInABucketNotOpenFailTheCleanupAndOpenNothing) {
  testutil::RecordingLogger log;
  auto hooks = std::make_shared<CleanupQueueHooks>();
  TransactionsConfig config = cleanupQueueConfig(hooks);
  std::vector<std::string> opened;
  config.BucketAgentProvider = [&opened](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
    opened.push_back(bucket);
    return TransactionsBucketAgent{testutil::bucketAgent(bucket), ""};
  };
  std::vector<std::string> looked;
  config.Internal.OpenedBucketAgentProvider = [&looked](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
    looked.push_back(bucket);
    return std::unexpected(base::Error::New("bucket " + bucket + " is not open"));
  };
  auto c = newStdCleaner(config);

  auto req = cleanupQueueRequest("r1");
  req->State = TransactionAttemptStateCommitted;
  req->Inserts = {{"_default", "_default", "planted-1", "k1"}, {"_default", "_default", "planted-2", "k2"}};
  std::optional<TransactionsCleanupAttempt> got;
  c->CleanupAttempt(testutil::bucketAgent("b"), "", req, false, [&](TransactionsCleanupAttempt o) { got = o; });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Success);
  EXPECT_EQ(log.Count("failed at cleanup docs check"), 1u) << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(log.Count("Failed to get agent for bucket: planted-1, collection: _default, scope: _default, id: k1, "
                      "err: bucket planted-1 is not open"),
            1u);
  EXPECT_EQ(looked, std::vector<std::string>{"planted-1"}) << "the first refusal ends the list";
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(hooks->AwaitSeen(0), std::vector<std::string>{}) << "the ATR step never ran";
}

TEST(CleanupQueueTest, TextForms) {
  TransactionsCleanupRequest r = *cleanupQueueRequest("_txn:atr-1-#10b6");
  r.AtrScopeName = "s";
  r.AtrCollectionName = "c";
  r.Age = 2h + 5250ms;
  const std::string plain =
      "bucket: b, collection: c, scope: s, atr: _txn:atr-1-#10b6, attempt: attempt-_txn:atr-1-#10b6, "
      "state: completed, age: 2h0m5.25s";
  const std::string wrapped =
      "bucket: <md>b</md>, collection: <md>c</md>, scope: <md>s</md>, atr: _txn:atr-1-#10b6, "
      "attempt: attempt-_txn:atr-1-#10b6, state: completed, age: 2h0m5.25s";
  {
    testutil::RecordingLogger partial(RedactPartial);
    EXPECT_EQ(r.String(), wrapped);
  }
  {
    // Last, so that the redaction level is none again afterwards.
    testutil::RecordingLogger none(RedactNone);
    EXPECT_EQ(r.String(), plain);
    EXPECT_EQ(r.Redacted(), wrapped);
  }
  TransactionsCleanupAttempt a{true, true, "a1", "atr", "c", "s", "b", nullptr};
  EXPECT_EQ(a.String(), "bucket: b, collection: c, scope: s, atr: atr, attempt: a1");
}

TEST(CleanupQueueTest, TheNoopCleanerAnswersEmpty) {
  noopTransactionsCleaner c;
  EXPECT_TRUE(c.AddRequest(cleanupQueueRequest("r1")));
  EXPECT_EQ(c.QueueLength(), 0);
  EXPECT_EQ(c.PopRequest(), nullptr);
  EXPECT_EQ(c.GetAndResetResourceUnits(), std::nullopt);
  std::optional<TransactionsCleanupAttempt> got;
  c.CleanupAttempt(nullptr, "", cleanupQueueRequest("r1"), true, [&](TransactionsCleanupAttempt o) { got = o; });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Success);
  EXPECT_FALSE(got->IsReqular);
  EXPECT_TRUE(got->AttemptID.empty());
  EXPECT_EQ(got->Request, nullptr);
}

TEST(CleanupQueueTest, InitTransactionsStartsTheWorkerOnlyWhenAsked) {
  TransactionsConfig on = cleanupQueueConfig(nullptr);
  on.CleanupClientAttempts = true;
  auto m = InitTransactions(&on);
  ASSERT_TRUE(m);
  EXPECT_NE(dynamic_cast<stdTransactionsCleaner*>((*m)->cleaner().get()), nullptr);
  EXPECT_FALSE((*m)->Close());

  TransactionsConfig off = cleanupQueueConfig(nullptr);
  auto n = InitTransactions(&off);
  ASSERT_TRUE(n);
  EXPECT_NE(dynamic_cast<noopTransactionsCleaner*>((*n)->cleaner().get()), nullptr);
  EXPECT_EQ((*n)->Internal().CleanupQueueLength(), 0u);
}

}  // namespace
}  // namespace quillon
