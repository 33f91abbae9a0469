/*
 * Drives the writer pool and the two vBucket allocators through their public methods, with a fake
 * agent standing in for each worker's connection. A typical test builds a pool through the
 * fixture, starts it, queues documents, and then completes or refuses the writes by hand on the
 * fake, which decides the order and the outcome of each. Stop then waits until everything queued
 * has been processed, so the counts, the error queue and the recorded resume points can be read
 * without a race. Close comes last. The workers own the fakes, so the fixture's pointers to them
 * are good only while the pool lives.
 */
#include "backup/internal/orvelle/pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/internal/orvelle/fake_agent_test.h"
#include "backup/internal/value/data_range.h"
#include "base/io.h"
#include "plumelog/plumelog.h"
#include "quillon/core/errors.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::orvelle {
namespace {

using testutil::FakeAgent;

// Fixture shared by the pool tests. googletest makes a new one for each test, but a test may call
// Build several times; the fakes of later pools are then appended to agents_, which is why loops
// use agents_.back() or clear the list first.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set in the caller's shell would change the capacities and timings the tests
    // expect, so every test starts from the defaults.
    for (const char* v : {kEnvIngestionStreamSize, kEnvOperationStreamSize, kEnvOperationTimeout,
                          kEnvOperationMaxRetries, kEnvActivityMonitorFrequency})
      unsetenv(v);
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    // Only these two are set by the tests here; leaving them set would resize the pools of
    // whatever runs next in this process.
    for (const char* v : {kEnvIngestionStreamSize, kEnvOperationStreamSize}) unsetenv(v);
  }

  std::string Logged() { return log_->Take(); }

  // A pool over fakes (kept in agents_), with stats whose vBuckets 0..3 record every resume
  // point they are given.
  std::unique_ptr<MemcachedWorkerPool> Build(int workers, int metaOptions = -1) {
    MemcachedWorkerPoolOptions opts;
    opts.Bucket = "shop";
    opts.NumWorkers = workers;
    opts.MetaOptions = metaOptions;
    // With the test's own channel the monitor checks only when a test sends a tick, so no test has
    // to wait for real time.
    opts.MonitorTicks = ticks_;
    opts.NewAgent = [this](const std::string&, const std::string&, const std::shared_ptr<auth::BaseProvider>&,
                           const toolshed::http::tls::Config*) -> base::Result<std::unique_ptr<MemcachedAgent>> {
      auto agent = std::make_unique<FakeAgent>();
      // The raw pointer is taken before ownership moves to the worker; it lets the test steer the
      // agent and must not be used once the pool is destroyed.
      agents_.push_back(agent.get());
      return agent;
    };
    auto pool = NewMemcachedWorkerPool(opts);
    EXPECT_TRUE(pool) << pool.error().Message();

    {
      // A test that builds again must not see the resume points of its previous pool. The lock is
      // needed because the hook below runs on the workers' tasks.
      std::lock_guard l(mu_);
      persisted_.clear();
    }
    value::SourceDataRanges sources;
    value::SinkDataRanges sinks;
    for (uint16_t vb = 0; vb < 4; ++vb) {
      EXPECT_FALSE(sources.Set(vb, std::make_shared<value::SourceDataRange>(value::SourceDataRange{0, 100, 0, {}})));
      EXPECT_FALSE(sinks.Set(vb, std::make_shared<value::SinkDataRange>(value::NewSinkDataRange())));
    }
    // Records the sequence number of each resume point at the moment it is persisted, so a test
    // can check which points were reached and in what order.
    value::EventHooks hooks{[this](uint16_t vb, const value::DataRange& r) {
      std::lock_guard l(mu_);
      persisted_.emplace_back(vb, r.sink->current->high_seq_no);
      return base::Error();
    }};
    // Each reading an hour on, so every new resume point is persisted.
    stats_ = value::NewBucketStats("shop", "shop",
                                   {value::NewDataRanges(sources, sinks), hooks, [this] { return now_ += 3600e9; }});
    (*pool)->SetBucketStats(stats_);
    return std::move(*pool);
  }

  // The key is 'k' and the last digit of seq, so sequence numbers ten apart share a key: 1 and 11
  // both give k1. Tests that need writes in flight together must stay within ten, or expect the
  // second to be held back for plain writes. The assertion ends only this helper, not the calling
  // test.
  void Queue(MemcachedWorkerPool& pool, uint16_t vb, uint64_t seq,
             value::DocumentType type = value::DocumentTypeMutation, std::size_t worker = 0) {
    auto doc = std::make_shared<value::Document>();
    doc->type = type;
    doc->seq_no = seq;
    doc->collection_id = 8;
    doc->key = {'k', static_cast<uint8_t>('0' + seq % 10)};
    doc->value = {'v'};
    ASSERT_FALSE(pool.IngestionStreams()[worker].Send(base::Context(), {vb, std::move(doc)}));
  }

  // Takes what is queued now without waiting and leaves the queue empty, so call it after Stop,
  // when every queued write has been processed, and only once per pool.
  std::vector<base::Error> Errors(MemcachedWorkerPool& pool) {
    std::vector<base::Error> out;
    while (auto e = pool.ErrorStream().TryReceive()) out.push_back(**e);
    return out;
  }
  std::vector<std::pair<uint16_t, uint64_t>> Persisted() {
    std::lock_guard l(mu_);
    return persisted_;
  }

  // Not owned; in the order the workers were built, so for a single pool the index is the worker
  // id.
  std::vector<FakeAgent*> agents_;
  std::shared_ptr<value::BucketStats> stats_;
  // Made without a size: a send returns only when the monitor has taken the tick, which the
  // inactivity test relies on.
  base::Channel<base::TimePoint> ticks_ = base::Channel<base::TimePoint>::New();
  // The stats' clock, in nanoseconds: 3600e9 is one hour. Atomic because several workers' tasks
  // may read it at once.
  std::atomic<int64_t> now_{0};

 private:
  std::optional<toolshed::testutil::ConsoleLogCapture> log_;
  std::mutex mu_;  // guards persisted_
  std::vector<std::pair<uint16_t, uint64_t>> persisted_;
};

TEST_F(Pool, QueueSizesFromTheEnvironment) {
  struct Case {
    const char* ingestion;
    // The expected error capacity is workers * (ingestion + operation) + 1: 4 * (4096 + 1024) + 1
    // = 20481, and 4 * (0 + 1024) + 1 = 4097. Negative and non-numeric sizes fall back to the
    // default, whereas 0 is accepted.
    std::size_t ingestionCap, errorCap;
  } cases[] = {{nullptr, 4096, 20481}, {"-5", 4096, 20481}, {"0", 0, 4097}, {"x", 4096, 20481}};
  for (const Case& c : cases) {
    c.ingestion ? setenv(kEnvIngestionStreamSize, c.ingestion, 1) : unsetenv(kEnvIngestionStreamSize);
    auto pool = Build(4);
    EXPECT_EQ(pool->IngestionStreams()[3].Cap(), c.ingestionCap) << c.ingestion;
    EXPECT_EQ(pool->ErrorStream().Cap(), c.errorCap) << c.ingestion;
    EXPECT_EQ(pool->OperationStreamSize(), 1024u);
    // Never started, so this also checks that Close works on a pool without running tasks.
    EXPECT_FALSE(pool->Close());
  }
  EXPECT_NE(Logged().find("(Pool) Set ingestion stream size to: 0"), std::string::npos);
}

TEST_F(Pool, WritesByKindAndOptionsWord) {
  for (int meta : {-1, 2}) {
    auto pool = Build(1, meta);
    pool->Start();
    Queue(*pool, 0, 1);
    Queue(*pool, 0, 2, value::DocumentTypeDeletion);
    Queue(*pool, 0, 3, value::DocumentTypeExpiration);
    // The three keys differ, so even plain writes do not wait for one another and all three can be
    // pending together.
    agents_.back()->AwaitPending(3);
    // CompleteOldest returns false once nothing is pending, which ends the loop.
    while (agents_.back()->CompleteOldest({})) {
    }
    pool->Stop();
    auto sent = agents_.back()->sent();
    ASSERT_EQ(sent.size(), 3u);
    // Positions in the agent's variant of operations: 0 is a plain set, 1 a set with meta, 2 a
    // plain delete and 3 a delete with meta. An expiration is expected to be written as a delete.
    std::size_t set = meta == -1 ? 0 : 1, del = meta == -1 ? 2 : 3;
    EXPECT_EQ(sent[0].index(), set) << meta;
    EXPECT_EQ(sent[1].index(), del) << meta;
    EXPECT_EQ(sent[2].index(), del) << meta;
    EXPECT_FALSE(pool->Close());
    EXPECT_EQ(agents_.back()->closes(), 1);
  }
}

// One document per case, so each counter is 0 or 1. A skipped document counts as dealt with and
// its resume point is persisted; an errored one is passed to the error queue and its resume point
// is not.
TEST_F(Pool, EachOutcomeCountedLoggedAndPassedOn) {
  const base::Error other = base::Error::New("mystery");
  struct Case {
    const char* name;
    base::Error err;
    // Bit 8 decides what a missing document means: 14 is 8 + 4 + 2 and has it, so the document is
    // skipped; 2 lacks it, so the same answer is an error.
    int meta;
    bool skipped, errored;
    base::Error passed;  // matched by identity, or by text when it has none
    std::string log;
  } cases[] = {
      {"ok", {}, -1, false, false, {}, ""},
      {"exists", quillon::ErrDocumentExists, -1, true, false, {}, ""},
      {"not found, plain", quillon::ErrDocumentNotFound, -1, true, false, {}, ""},
      {"not found, bit 8", quillon::ErrDocumentNotFound, 14, true, false, {}, ""},
      {"not found, no bit 8", quillon::ErrDocumentNotFound, 2, false, true, quillon::ErrDocumentNotFound, ""},
      {"too large", quillon::ErrValueTooLarge, -1, true, false, {}, "Skipped document '<ud>k1</ud>' because it was too large"},
      {"no collection", quillon::ErrCollectionNotFound, -1, false, true, quillon::ErrCollectionNotFound,
       "because collection with id 8 does not exist"},
      {"invalid", quillon::ErrInvalidArgument, -1, false, true, quillon::ErrInvalidArgument, "invalid packet"},
      {"access", quillon::ErrMemdAccessError, 2, false, true, {}, ""},
      {"eof", base::ErrEOF, -1, false, true, base::ErrEOF, "unexpected EOF"},
      {"timeout", quillon::ErrAmbiguousTimeout, -1, false, true, ErrOperationTimedOut, "due to a timeout"},
      {"locked", quillon::ErrDocumentLocked, -1, false, true, ErrDocumentLocked, "due to it being locked"},
      {"other", other, -1, false, true, other, "Failed to send key '<ud>k1</ud>' due to error 'mystery'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Build(1, c.meta);
    pool->Start();
    Queue(*pool, 1, 1);
    agents_.back()->AwaitPending(1);
    agents_.back()->CompleteOldest(c.err);
    pool->Stop();
    const value::VBucketStats& vb = *stats_->VBucket(1);
    EXPECT_EQ(vb.mutations_skipped.Load(), c.skipped ? 1u : 0u);
    EXPECT_EQ(vb.mutations_errored.Load(), c.errored ? 1u : 0u);
    EXPECT_EQ(vb.mutations_received.Load(), !c.skipped && !c.errored ? 1u : 0u);
    std::vector<base::Error> errs = Errors(*pool);
    if (!c.errored) {
      EXPECT_TRUE(errs.empty());
      // Holds for skipped documents too: a resumed restore need not send them again.
      EXPECT_EQ(Persisted(), (std::vector<std::pair<uint16_t, uint64_t>>{{1, 1}}));
    } else {
      // Fatal, since errs[0] is read below.
      ASSERT_EQ(errs.size(), 1u);
      // Empty for the access case alone among the errored ones; its error is built from the
      // operation's name and is checked by type further down.
      if (c.passed) {
      EXPECT_TRUE(base::Is(errs[0], c.passed)) << errs[0].Message();
    }
      EXPECT_TRUE(Persisted().empty());
    }
    if (base::Is(c.err, quillon::ErrMemdAccessError)) {
      const auto* rec = base::As<AccessViolationError>(errs[0]);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(errs[0].Message(), "Invalid permissions for `set_with_meta` API in the data service");
    }
    std::string logged = Logged();
    if (!c.log.empty()) {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    }
    EXPECT_FALSE(pool->Close());
  }
}

// Sequence numbers 1, 2 and 3 are completed as 3, 2, 1, yet the resume points must come out as 1,
// 2, 3: persisting 3 first would claim that 1 and 2 were written while they were still in flight.
TEST_F(Pool, OutcomesInQueueOrderWhateverOrderWritesComplete) {
  auto pool = Build(1);
  pool->Start();
  pool->SetBucketStats(stats_);  // as the document callbacks do: after Start, before any document
  for (uint64_t seq = 1; seq <= 3; ++seq) Queue(*pool, 2, seq);
  agents_[0]->AwaitPending(3);
  while (agents_[0]->CompleteNewest({})) {
  }
  pool->Stop();
  EXPECT_EQ(Persisted(), (std::vector<std::pair<uint16_t, uint64_t>>{{2, 1}, {2, 2}, {2, 3}}));
  EXPECT_FALSE(pool->Close());
}

// A later success must not move a vBucket's resume point past a failed document, or resuming would
// leave that document out. Both ways of failing are covered: refused when sent, and failed when
// completed.
TEST_F(Pool, ResumePointStaysBeforeAFailedWrite) {
  auto pool = Build(1);
  pool->Start();
  // vBucket 1: refused at once, then a success; vBucket 2: a failed write, then a success.
  agents_[0]->Refuse({base::Error::New("refused"), {}, {}, {}, {}});
  Queue(*pool, 1, 1);
  Queue(*pool, 1, 2);
  Queue(*pool, 2, 1);
  Queue(*pool, 2, 2);
  Queue(*pool, 3, 1);
  // Five queued, one refused, so four are pending: vBucket 1 seq 2, vBucket 2 seq 1 and 2, vBucket
  // 3 seq 1. They are completed in that order, so the temporary failure falls on vBucket 2 seq 1.
  // Keys repeat across vBuckets, but a write waits only for the same key in its own vBucket.
  agents_[0]->AwaitPending(4);
  agents_[0]->CompleteOldest({});
  agents_[0]->CompleteOldest(quillon::ErrTemporaryFailure);
  agents_[0]->CompleteOldest({});
  agents_[0]->CompleteOldest({});
  pool->Stop();
  EXPECT_EQ(Persisted(), (std::vector<std::pair<uint16_t, uint64_t>>{{3, 1}}));
  std::vector<base::Error> errs = Errors(*pool);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Message(), "failed to queue operation: refused");
  EXPECT_EQ(stats_->VBucket(1)->mutations_errored.Load(), 1u);
  // The second document is still counted as received; only its resume point is held back.
  EXPECT_EQ(stats_->VBucket(1)->mutations_received.Load(), 1u);
  EXPECT_NE(Logged().find("Received unexpected error when queuing operation: refused"), std::string::npos);
  EXPECT_FALSE(pool->Close());
}

TEST_F(Pool, OverloadWaitedOutThenWrittenOnce) {
  auto pool = Build(1);
  pool->Start();
  agents_[0]->Refuse({quillon::ErrOverload, quillon::ErrOverload, quillon::ErrOverload});
  Queue(*pool, 0, 1);
  agents_[0]->AwaitPending(1);
  agents_[0]->CompleteOldest({});
  pool->Stop();
  // Three overloaded attempts and the accepted one: the fake's list includes refused sends, while
  // the document is counted once.
  EXPECT_EQ(agents_[0]->sent().size(), 4u);
  EXPECT_EQ(stats_->VBucket(0)->mutations_received.Load(), 1u);
  EXPECT_TRUE(Errors(*pool).empty());
  EXPECT_FALSE(pool->Close());
}

TEST_F(Pool, CloseEndsTheOverloadWaitAndTheDispatcherFirst) {
  auto pool = Build(1);
  pool->Start();
  // Far more refusals than the test lets happen, so the dispatcher is still retrying when Close is
  // called.
  agents_[0]->Refuse(std::vector<base::Error>(1000, quillon::ErrOverload));
  Queue(*pool, 0, 1);
  // Three attempts show that the dispatcher is inside its retry loop; closing earlier could miss
  // the case under test.
  agents_[0]->AwaitSent(3);
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(agents_[0]->closes(), 1);
  // Holds only if Close waits for the dispatcher before it closes the agent.
  EXPECT_EQ(agents_[0]->writesAfterClose(), 0);
  // A document abandoned by cancellation is neither written nor failed, so neither counter moves.
  EXPECT_EQ(stats_->VBucket(0)->mutations_errored.Load() + stats_->VBucket(0)->mutations_received.Load(), 0u);
}

TEST_F(Pool, FullErrorQueueNeverBlocksAWorker) {
  setenv(kEnvIngestionStreamSize, "0", 1);
  setenv(kEnvOperationStreamSize, "0", 1);
  auto pool = Build(1);
  // 1 * (0 + 0) + 1 = 1: room for a single error, so the second and third find the queue full.
  ASSERT_EQ(pool->ErrorStream().Cap(), 1u);
  pool->Start();
  agents_[0]->Refuse({base::Error::New("first"), base::Error::New("second"), base::Error::New("third")});
  for (uint64_t seq = 1; seq <= 3; ++seq) Queue(*pool, 0, seq);
  // Nobody reads the error queue before this returns; a worker that blocked on it would hang the
  // test here.
  pool->Stop();
  std::vector<base::Error> errs = Errors(*pool);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "failed to queue operation: first");
  EXPECT_EQ(pool->DroppedErrors(), 2u);
  EXPECT_EQ(stats_->VBucket(0)->mutations_errored.Load(), 3u);
  EXPECT_FALSE(pool->Close());
}

TEST_F(Pool, FailingToBuildClosesTheAgentsBuiltBefore) {
  // Shared with the fakes because they are destroyed with the failed build, after which pointers
  // to them could not be read.
  auto closes = std::make_shared<std::atomic<int>>(0);
  int built = 0;
  MemcachedWorkerPoolOptions opts;
  opts.NumWorkers = 4;
  opts.NewAgent = [&](const std::string&, const std::string&, const std::shared_ptr<auth::BaseProvider>&,
                      const toolshed::http::tls::Config*) -> base::Result<std::unique_ptr<MemcachedAgent>> {
    // Workers 0 and 1 get an agent and the third, id 2, fails; worker 3 must not be tried, so
    // built stays at 2.
    if (built == 2) return std::unexpected(base::Error::New("no route"));
    ++built;
    return std::make_unique<FakeAgent>(closes);
  };
  auto pool = NewMemcachedWorkerPool(opts);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Message(), "failed to initialise worker 2: failed to create Memcached agent: no route");
  EXPECT_EQ(built, 2);
  EXPECT_EQ(closes->load(), 2);
}

// Two agents fail to close, and only the lower worker id is reported. Every agent must still be
// closed exactly once, the one after the failures included.
TEST_F(Pool, CloseClosesEveryWorkerAndReportsTheFirstThatFails) {
  auto pool = Build(4);
  agents_[1]->FailClose(base::Error::New("stuck"));
  agents_[2]->FailClose(base::Error::New("gone"));
  EXPECT_EQ(pool->Close().Message(), "failed to close worker 1: stuck");
  for (FakeAgent* agent : agents_) EXPECT_EQ(agent->closes(), 1);
}

// Writes that are never answered: Close cancels them instead of waiting for their deadline, the
// one the handler waits for, those queued behind it and one a retried key waits behind alike.
TEST_F(Pool, CloseCancelsTheWritesInFlight) {
  for (int metaOptions : {-1, 2}) {  // with and without a key's write waiting for its previous one
    SCOPED_TRACE(metaOptions);
    agents_.clear();
    auto pool = Build(1, metaOptions);
    pool->Start();
    for (uint64_t seq = 1; seq <= 3; ++seq) Queue(*pool, 0, seq);
    Queue(*pool, 0, 11);  // the key of seq 1 again
    // For plain writes seq 11 is held back until seq 1 completes, leaving 3 pending; with options
    // word 2 it is sent at once, making 4.
    agents_[0]->AwaitPending(metaOptions == -1 ? 3 : 4);
    EXPECT_FALSE(pool->Close());
    EXPECT_EQ(agents_[0]->closes(), 1);
    // False means nothing was pending any more: Close had completed every write itself.
    EXPECT_FALSE(agents_[0]->CompleteOldest({})) << "a write was left pending";
    // At most the write the handler waited for was counted; none was written.
    const value::VBucketStats& vb = *stats_->VBucket(0);
    EXPECT_EQ(vb.mutations_received.Load(), 0u);
    EXPECT_LE(vb.mutations_errored.Load(), 1u);
  }
}

TEST_F(Pool, ActivityMonitorLogsInactivityOnce) {
  auto pool = Build(1);
  pool->Start();
  auto tick = [&] { ASSERT_FALSE(ticks_.Send(base::Context(), base::TimePoint())); };
  tick();
  tick();
  tick();  // taken only once the one before was checked
  std::string logged = Logged();
  EXPECT_NE(logged.find("(Pool) (shop) Memcached has been inactive for 1m0s, last item count 0"), std::string::npos);
  // Searches again from just past the first match; finding none proves the line was logged once
  // although the count stayed the same over several ticks.
  EXPECT_EQ(logged.find("inactive", logged.find("inactive") + 1), std::string::npos) << logged;
  pool->Stop();
  EXPECT_FALSE(pool->Close());
}

// Without conflict resolution a key's next write is sent only once its previous one has completed,
// whatever order the writes complete in: few keys over few reused records, and many keys in flight
// at once.
TEST_F(Pool, AKeysNextWriteWaitsForItsPreviousOne) {
  struct Case {
    const char* operationSize;
    int keys;
    int rounds;
  };
  // With operation size 2 at most 2 + 2 = 4 writes are held, so 5 * 40 = 200 documents keep
  // reusing few records. With 300, all 280 keys can be in flight together, which makes the table
  // of last writes grow.
  for (const Case c : {Case{"2", 5, 40}, Case{"300", 280, 2}}) {
    SCOPED_TRACE(c.operationSize);
    setenv(kEnvOperationStreamSize, c.operationSize, 1);
    agents_.clear();
    auto pool = Build(1);
    pool->Start();
    const int total = c.keys * c.rounds;
    FakeAgent* agent = agents_[0];
    // Needs a thread of its own: a repeated key is sent only after its earlier write completes, so
    // queuing everything first could block for good on a full queue.
    std::thread completer([agent, total] {
      // Of every three completions the first takes the oldest write and the next two the newest,
      // so completion order differs from queue order.
      for (int i = 0; i < total; ++i) {
        agent->AwaitPending(1);
        (i % 3 ? agent->CompleteNewest({}) : agent->CompleteOldest({}));
      }
    });
    for (int round = 0; round < c.rounds; ++round) {
      for (int k = 0; k < c.keys; ++k) {
        auto doc = std::make_shared<value::Document>();
        // Consecutive from 1 over all rounds: with 5 keys, round 1 and key 0 give 1 * 5 + 0 + 1 =
        // 6.
        doc->seq_no = static_cast<uint64_t>(round * c.keys + k + 1);
        doc->collection_id = 8;
        const std::string key = "key-" + std::to_string(k);
        doc->key.assign(key.begin(), key.end());
        ASSERT_FALSE(pool->IngestionStreams()[0].Send(base::Context(), {1, std::move(doc)}));
      }
    }
    completer.join();
    pool->Stop();
    // Each document was sent exactly once, so holding writes back neither lost nor repeated one.
    EXPECT_EQ(agent->sent().size(), static_cast<std::size_t>(total));
    // The point of the test: two writes of one key in flight together would make this 2.
    EXPECT_EQ(agent->mostPendingOfOneKey(), 1);
    EXPECT_EQ(stats_->VBucket(1)->mutations_received.Load(), static_cast<uint64_t>(total));
    EXPECT_FALSE(pool->Close());
  }
}

// Several workers at once, writes completed out of order on other threads.
TEST_F(Pool, ManyWorkersEachDocumentCountedOnce) {
  // Far smaller than the 300 documents per worker, so the queues fill and the producers and tasks
  // have to wait for each other.
  setenv(kEnvOperationStreamSize, "8", 1);
  constexpr int kWorkers = 4;
  constexpr uint64_t kDocs = 300;
  auto pool = Build(kWorkers);
  pool->Start();
  std::vector<std::thread> completers;
  for (FakeAgent* agent : agents_) {
    completers.emplace_back([agent] {
      for (uint64_t i = 0; i < kDocs; ++i) {
        agent->AwaitPending(1);
        // Odd turns succeed. Even turns fail with an existing document when i is a multiple of 7,
        // thus at 0, 14, ... 294: 22 skipped and 278 received for each worker, 300 together.
        i % 2 ? agent->CompleteNewest({}) : agent->CompleteOldest(i % 7 ? base::Error() : quillon::ErrDocumentExists);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop changes it while the thread runs.
    producers.emplace_back([&, w] {
      for (uint64_t seq = 1; seq <= kDocs; ++seq)
        Queue(*pool, static_cast<uint16_t>(w), seq, value::DocumentTypeMutation, static_cast<std::size_t>(w));
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : completers) t.join();
  pool->Stop();
  for (uint16_t vb = 0; vb < kWorkers; ++vb) {
    const value::VBucketStats& s = *stats_->VBucket(vb);
    EXPECT_EQ(s.mutations_received.Load() + s.mutations_skipped.Load(), kDocs);
  }
  std::vector<uint64_t> last(kWorkers, 0);
  // The workers' points are interleaved in one list, so order is checked for each vBucket on its
  // own; the strict comparison also rules out persisting a point twice.
  for (auto [vb, seq] : Persisted()) {
    EXPECT_GT(seq, last[vb]);  // a resume point only moves forward
    last[vb] = seq;
  }
  EXPECT_EQ(last, std::vector<uint64_t>(kWorkers, kDocs));
  EXPECT_TRUE(Errors(*pool).empty());
  EXPECT_FALSE(pool->Close());
}

TEST(WorkerAllocator, Modulo) {
  moduloWorkerAllocator a(4);
  EXPECT_FALSE(a.allocate(1023));
  // 1023 = 4 * 255 + 3, hence worker 3.
  EXPECT_EQ(a.getWorkerID(1023), 3u);
  EXPECT_EQ(a.getWorkerID(4), 0u);
}

TEST(WorkerAllocator, UnusedHandsOutFirstInFirstOut) {
  unusedWorkerAllocator a(3);
  for (uint16_t vb : {10, 11, 12}) ASSERT_FALSE(a.allocate(vb));
  EXPECT_EQ(a.getWorkerID(10), 0u);
  EXPECT_EQ(a.getWorkerID(11), 1u);
  EXPECT_EQ(a.getWorkerID(12), 2u);
  EXPECT_FALSE(a.deallocate(11));
  EXPECT_FALSE(a.deallocate(11));  // forgotten: not returned twice
  EXPECT_FALSE(a.deallocate(10));
  // The free list now holds 1, then 0, in the order they were returned, so vBucket 13 gets worker
  // 1. Had the second deallocate returned 1 again, a later vBucket would have shared that worker.
  ASSERT_FALSE(a.allocate(13));
  EXPECT_EQ(a.getWorkerID(13), 1u);
  // A vBucket that was never allocated also yields 0, so the result alone does not tell it from
  // one served by worker 0.
  EXPECT_EQ(a.getWorkerID(99), 0u);
}

TEST(WorkerAllocator, UnusedAllocateWaitsWithoutHoldingTheLock) {
  // With a single worker, already taken by vBucket 1, the next allocate has to wait.
  unusedWorkerAllocator a(1);
  ASSERT_FALSE(a.allocate(1));
  base::Error waited;
  std::thread t([&] { waited = a.allocate(2); });
  // The waiting allocate must not hold up the others.
  EXPECT_EQ(a.getWorkerID(1), 0u);
  // Puts worker 0 back, which is what lets the waiting allocate finish.
  EXPECT_FALSE(a.deallocate(1));
  t.join();
  // Read only after the join, which orders it after the thread's write.
  EXPECT_FALSE(waited);
  EXPECT_EQ(a.getWorkerID(2), 0u);

  // vBucket 2 still holds the only worker, so a context that is already done must end the wait
  // with an error instead of hanging.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(a.allocate(3, ctx).Message(), "failed to get worker ID: context canceled");
}

}  // namespace
}  // namespace backup::orvelle
