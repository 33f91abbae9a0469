#include "backup/internal/orvelle/callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backup/internal/orvelle/fake_agent_test.h"
#include "quillon/core/errors.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::orvelle {
namespace {

using testutil::FakeAgent;

void appendBE32(std::vector<uint8_t>& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

// One attribute pair, then the body.
std::vector<uint8_t> withXattr(const std::string& key, const std::string& value, const std::string& body) {
  std::vector<uint8_t> out;
  appendBE32(out, 4 + key.size() + value.size() + 2);
  appendBE32(out, key.size() + value.size() + 2);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

value::Document Doc(const std::string& key, value::DocumentType type = value::DocumentTypeMutation,
                    std::vector<uint8_t> v = {'v'}) {
  value::Document d;
  d.type = type;
  d.seq_no = 1;
  d.key.assign(key.begin(), key.end());
  d.value = std::move(v);
  return d;
}

value::Document TXNDoc(const std::string& key, const std::string& txn) {
  value::Document d = Doc(key, value::DocumentTypeMutation, withXattr("txn", txn, "{}"));
  d.meta.data_type = value::DataTypeJSON | value::DataTypeXATTRS;
  return d;
}

const quillon::SetOptions& SetOf(const FakeAgent::Sent& s) { return std::get<quillon::SetOptions>(s); }

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {kEnvIngestionStreamSize, kEnvOperationStreamSize, kEnvOperationTimeout,
                          kEnvOperationMaxRetries, kEnvActivityMonitorFrequency})
      unsetenv(v);
    log_.emplace();
  }

  // Callbacks over fakes (kept in agents_), with statistics for every vBucket.
  std::unique_ptr<Callbacks> Build(createCallbacksOptions opts) {
    opts.Bucket = "shop";
    if (opts.Workers == 0) opts.Workers = 1;
    opts.NewAgent = testutil::FakeAgents(agents_, closes_);
    auto cb = createCallbacks(opts);
    EXPECT_TRUE(cb) << cb.error().Message();
    if (!cb) return nullptr;
    stats_ = value::NewBucketStats("shop", "shop", {});
    (*cb)->SetBucketStats(stats_);
    return std::move(*cb);
  }

  // Completes every write of the agent until n were sent.
  static void CompleteAll(FakeAgent& agent, std::size_t n) {
    agent.AwaitSent(n);
    while (agent.CompleteOldest({})) {
    }
  }

  std::string Logged() { return log_->Text(); }

  std::vector<FakeAgent*> agents_;  // alive as long as the callbacks
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<value::BucketStats> stats_;

 private:
  std::optional<toolshed::testutil::ConsoleLogCapture> log_;
};

TEST_F(CallbacksTest, UnknownAllocatorRefusedBeforeAnyWorkerExists) {
  createCallbacksOptions opts;
  opts.WorkerAllocator = "round robin";
  opts.Workers = 2;
  opts.NewAgent = testutil::FakeAgents(agents_);
  auto cb = createCallbacks(opts);
  ASSERT_FALSE(cb);
  EXPECT_EQ(cb.error().Message(), R"(unknown worker allocator "round robin")");
  EXPECT_TRUE(agents_.empty());
}

TEST_F(CallbacksTest, TransactionRecordsDroppedWithOneWarningUnlessForced) {
  const std::vector<value::Document> records = {
      TXNDoc("_txn:atr-7-#ab1", "{}"), TXNDoc("_txn:client-record", "{}"),
      TXNDoc("staged", R"({"op":{"type":"insert"}})"), TXNDoc("_txn:atr-8-#ff", "{}")};
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    agents_.clear();
    auto cb = Build({.ForceTXN = force});
    for (value::Document d : records) ASSERT_FALSE(cb->Document(3, d));
    if (force) CompleteAll(*agents_[0], records.size());
    ASSERT_FALSE(cb->Close());
    EXPECT_EQ(agents_[0]->sent().size(), force ? records.size() : 0u);
    EXPECT_EQ(stats_->VBucket(3)->mutations_received.Load(), force ? records.size() : 0u);
    EXPECT_EQ(stats_->GetTotalItemsTransferred(), force ? records.size() : 0u);
    const std::string warnings = stats_->WarningsString();
    EXPECT_EQ(warnings, force ? "" : fmt::format("Warning in bucket \"shop\": {}\n", kTXNWarning));
    EXPECT_TRUE(stats_->complete.Load());
  }
}

TEST_F(CallbacksTest, FilteredCompressedValuesAreCompressedAgain) {
  const std::string body(300, 'b');
  const std::string txn = R"({"restore":{"CAS":"0x2a","revid":"3"},"op":{"type":"replace"}})";
  auto compressed = [&] {
    value::Document d = Doc("k", value::DocumentTypeMutation, withXattr("txn", txn, body));
    d.meta.data_type = value::DataTypeJSON | value::DataTypeXATTRS;
    EXPECT_TRUE(d.Compress());
    return d;
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    agents_.clear();
    createCallbacksOptions opts;
    if (fail) opts.Recompress = [](value::Document&) -> base::Result<void> { return std::unexpected(base::Error::New("no")); };
    auto cb = Build(opts);
    value::Document d = compressed();
    ASSERT_FALSE(cb->Document(0, d));
    agents_[0]->AwaitSent(1);
    const std::vector<FakeAgent::Sent> all = agents_[0]->sent();
    const quillon::SetOptions& sent = SetOf(all[0]);
    EXPECT_EQ(sent.Datatype, fail ? value::DataTypeJSON.bits : (value::DataTypeJSON | value::DataTypeCompressed).bits);
    value::Document back;
    back.value.assign(sent.Value.data(), sent.Value.data() + sent.Value.size());
    back.meta.data_type.bits = sent.Datatype;
    ASSERT_TRUE(back.Inflate());
    EXPECT_EQ(std::string(back.value.begin(), back.value.end()), body);
    CompleteAll(*agents_[0], 1);
    ASSERT_FALSE(cb->Close());
    EXPECT_EQ(Logged().find("(Xattrs) Failed to re-compress document it will be sent uncompressed") != std::string::npos,
              fail);
  }
}

TEST_F(CallbacksTest, HLVStrippedOnlyWhenDisabled) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    agents_.clear();
    auto cb = Build({.DisableHLV = disable});
    const std::vector<uint8_t> stored = withXattr("_vv", R"({"_skein":{}})", "{}");
    value::Document d = Doc("k", value::DocumentTypeMutation, stored);
    d.meta.data_type = value::DataTypeJSON | value::DataTypeXATTRS;
    ASSERT_FALSE(cb->Document(0, d));
    agents_[0]->AwaitSent(1);
    EXPECT_EQ(SetOf(agents_[0]->sent()[0]).Value.size(), disable ? 2u : stored.size());
    CompleteAll(*agents_[0], 1);
    ASSERT_FALSE(cb->Close());
  }
}

TEST_F(CallbacksTest, CloseAnswersAnErrorLeftAndLeavesTheBucketIncomplete) {
  const base::Error refused = base::Error::New("refused");
  auto cb = Build({});
  agents_[0]->Refuse({refused});
  value::Document d = Doc("k");
  ASSERT_FALSE(cb->Document(0, d));
  base::Error err = cb->Close();
  EXPECT_TRUE(base::Is(err, refused)) << err.Message();
  EXPECT_EQ(err.Message(), "failed to queue operation: refused");
  EXPECT_FALSE(stats_->complete.Load());
  EXPECT_EQ(stats_->VBucket(0)->mutations_errored.Load(), 1u);
  EXPECT_EQ(agents_[0]->closes(), 1);
}

// A write that fails while another worker's write hangs: Close answers the failure at once and
// cancels the hung write, which counts as errored, instead of waiting for its deadline.
TEST_F(CallbacksTest, AWriteFailingWhileAnotherHangsEndsClose) {
  auto cb = Build({.Workers = 2});
  value::Document failing = Doc("failing"), hung = Doc("hung");
  ASSERT_FALSE(cb->Document(0, failing));
  ASSERT_FALSE(cb->Document(1, hung));
  agents_[0]->AwaitPending(1);
  agents_[1]->AwaitPending(1);
  agents_[0]->CompleteOldest(base::Error::New("connection reset"));
  EXPECT_EQ(cb->Close().Message(), "connection reset");
  EXPECT_FALSE(agents_[1]->CompleteOldest({})) << "the hung write was left pending";
  EXPECT_EQ(closes_->load(), 2);
  EXPECT_EQ(stats_->VBucket(0)->mutations_errored.Load(), 1u);
  EXPECT_EQ(stats_->VBucket(1)->mutations_errored.Load(), 1u);
  EXPECT_EQ(stats_->VBucket(1)->mutations_received.Load(), 0u);
  EXPECT_FALSE(stats_->complete.Load());
}

TEST_F(CallbacksTest, DocumentHandsBackAWaitingError) {
  const base::Error refused = base::Error::New("refused");
  auto cb = Build({});
  // Every write the test can make is refused, so none is left pending for Close to wait on.
  constexpr int kCalls = 1 << 16;
  agents_[0]->Refuse(std::vector<base::Error>(kCalls, refused));
  // Once the worker has seen the first failure, each call finds the error ready beside room in the
  // queue (or only the error, once the queue is full), and either may be picked. How soon the worker
  // gets there depends on the machine's load.
  base::Error got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < kCalls && !got && std::chrono::steady_clock::now() < until; ++i) {
    value::Document d = Doc("k" + std::to_string(i));
    got = cb->Document(0, d);
  }
  EXPECT_TRUE(base::Is(got, refused)) << got.Message();
  // What is left is Close's answer, when anything is.
  const bool left = static_cast<bool>(cb->Close());
  EXPECT_EQ(left, !stats_->complete.Load());
}

// Stream tasks waiting on a hung worker's full queue when another worker's write fails: the error
// queue holds one copy of the failure, yet every waiter ends with it, and so does Close after a
// Document took it, instead of waiting out the hung writes' timeout.
TEST_F(CallbacksTest, AFailedWriteEndsEveryWaitOnAHungWorkersFullQueue) {
  setenv(kEnvIngestionStreamSize, "0", 1);
  setenv(kEnvOperationStreamSize, "0", 1);
  auto cb = Build({.Workers = 2});
  // Worker 1 (odd vBuckets): its handler waits on the first write, its dispatcher to hand over the
  // second, so nothing takes from its queue.
  value::Document first = Doc("first"), second = Doc("second");
  ASSERT_FALSE(cb->Document(1, first));
  ASSERT_FALSE(cb->Document(1, second));
  agents_[1]->AwaitPending(2);
  auto waiting = [&](uint16_t vb) {
    return std::async(std::launch::async, [&cb, vb] {
      value::Document d = Doc("waiting" + std::to_string(vb));
      return cb->Document(vb, d);
    });
  };
  std::future<base::Error> a = waiting(1), b = waiting(3);
  value::Document failing = Doc("failing");
  ASSERT_FALSE(cb->Document(0, failing));
  agents_[0]->AwaitPending(1);
  const base::Error reset = base::Error::New("connection reset");
  agents_[0]->CompleteOldest(reset);

  // Bounded, so that a wait that does not end fails the test instead of hanging it.
  auto settle = [&](std::future<base::Error>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the hung worker";
      while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) agents_[1]->CompleteOldest({});
    }
    return f.get();
  };
  for (std::future<base::Error>* f : {&a, &b}) {
    base::Error err = settle(*f);
    EXPECT_TRUE(base::Is(err, reset)) << err.Message();
  }
  // Takes the failure off the error queue if a waiter left it there.
  value::Document later = Doc("later");
  EXPECT_TRUE(base::Is(cb->Document(1, later), reset));
  std::future<base::Error> closed = std::async(std::launch::async, [&cb] { return cb->Close(); });
  base::Error err = settle(closed);
  EXPECT_TRUE(base::Is(err, reset)) << err.Message();
  EXPECT_FALSE(agents_[1]->CompleteOldest({})) << "the hung writes were left pending";
  EXPECT_FALSE(stats_->complete.Load());
}

TEST_F(CallbacksTest, CloseVBucketsReturnsTheWorkerBeforeMarkingComplete) {
  auto cb = Build({.Workers = 2, .WorkerAllocator = kWorkerAllocatorUnused});
  ASSERT_FALSE(cb->OpenVBuckets({5}));
  ASSERT_FALSE(cb->CloseVBuckets({5}));
  EXPECT_TRUE(stats_->VBucket(5)->complete.Load());
  base::Error again = cb->CloseVBuckets({5});
  EXPECT_EQ(again.Message(), "vBucket 5 for bucket 'shop' is already marked as completed");
  // Worker 0 went back once: the next two vBuckets get 1 and 0, and a third none is left for.
  ASSERT_FALSE(cb->OpenVBuckets({6, 7}));
  value::Document six = Doc("six"), seven = Doc("seven");
  ASSERT_FALSE(cb->Document(6, six));
  ASSERT_FALSE(cb->Document(7, seven));
  // The options view the documents, which live until their writes complete.
  agents_[0]->AwaitSent(1);
  agents_[1]->AwaitSent(1);
  EXPECT_EQ(SetOf(agents_[1]->sent()[0]).Key.str(), "six");
  EXPECT_EQ(SetOf(agents_[0]->sent()[0]).Key.str(), "seven");
  CompleteAll(*agents_[1], 1);
  CompleteAll(*agents_[0], 1);
  ASSERT_FALSE(cb->CloseVBuckets({6, 7}));
  ASSERT_FALSE(cb->Close());
}

TEST_F(CallbacksTest, MarkersLogsAndChecksumFailuresCounted) {
  auto cb = Build({});
  ASSERT_FALSE(cb->SnapshotMarker(2, {.start = 0, .end = 10, .purge = std::nullopt}));
  ASSERT_FALSE(cb->SnapshotMarker(2, {.start = 10, .end = 20, .purge = 4}));
  ASSERT_FALSE(cb->FailoverLog(2, value::FailoverLog{{1, 0}, {2, 5}, {3, 9}}));
  const value::VBucketStats& vb = *stats_->VBucket(2);
  EXPECT_EQ(vb.bytes_received.Load(), 44u + 60u + 60u);
  EXPECT_EQ(vb.snapshot_markers_received.Load(), 2u);
  EXPECT_EQ(vb.failover_logs_received.Load(), 1u);
  EXPECT_EQ(vb.data_range->sink->current->snapshots.size(), 2u);
  EXPECT_EQ(vb.data_range->sink->current->failover_log.size(), 3u);

  ASSERT_FALSE(cb->ChecksumFailed(2, Doc("abc")));
  ASSERT_FALSE(cb->ChecksumFailed(2, Doc("de", value::DocumentTypeDeletion, {})));
  EXPECT_TRUE(vb.errored.Load());
  EXPECT_EQ(vb.bytes_skipped.Load(), (3u + 1u + 55u) + (2u + 42u));
  EXPECT_EQ(vb.mutations_skipped.Load(), 1u);
  EXPECT_EQ(vb.deletions_skipped.Load(), 1u);
  EXPECT_EQ(stats_->WarningsString(), fmt::format("Warning in bucket \"shop\": {}\n", kChecksumWarning));
  ASSERT_FALSE(cb->Close());
  EXPECT_TRUE(agents_[0]->sent().empty());
}

TEST_F(CallbacksTest, ReleasedAfterAFailedStreamStopsThePool) {
  auto cb = Build({.Workers = 2});
  // Worker 0 is held up by an overloaded agent for as long as the test runs; worker 1 writes.
  agents_[0]->Refuse(std::vector<base::Error>(100000, quillon::ErrOverload));
  uint64_t stuckBytes = 0;
  for (uint16_t i = 0; i < 5; ++i) {
    value::Document d = Doc("held" + std::to_string(i), i == 2 ? value::DocumentTypeDeletion
                                                                : value::DocumentTypeMutation);
    stuckBytes += d.Size() + (i == 2 ? 42u : 55u);
    ASSERT_FALSE(cb->Document(0, d));
  }
  for (int i = 0; i < 3; ++i) {
    value::Document d = Doc("ok" + std::to_string(i));
    ASSERT_FALSE(cb->Document(1, d));
  }
  CompleteAll(*agents_[1], 3);
  agents_[0]->AwaitSent(2);  // the dispatcher is retrying

  cb.reset();  // as the source does after a failed stream: no Close

  EXPECT_EQ(closes_->load(), 2);  // each agent once
  const value::VBucketStats& held = *stats_->VBucket(0);
  EXPECT_TRUE(held.errored.Load());
  EXPECT_EQ(held.mutations_errored.Load(), 4u);
  EXPECT_EQ(held.deletions_errored.Load(), 1u);
  EXPECT_EQ(held.bytes_errored.Load(), stuckBytes);
  EXPECT_EQ(held.mutations_received.Load(), 0u);
  // Worker 1's documents are each counted once, however far its handler got.
  const value::VBucketStats& ok = *stats_->VBucket(1);
  EXPECT_EQ(ok.mutations_received.Load() + ok.mutations_errored.Load(), 3u);
  EXPECT_FALSE(stats_->complete.Load());
  EXPECT_NE(Logged().find("(Pool) (shop) Stopped with"), std::string::npos);
}

}  // namespace
}  // namespace backup::orvelle
