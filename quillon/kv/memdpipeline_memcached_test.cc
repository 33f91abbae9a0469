// Pipelines over real key-value connections to Debian's memcached (plain sockets, no bootstrap:
// memcached does not answer HELLO), and over a peer that stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillon/kv/memdclient_test_util.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/memd/memcached_test_util.h"

namespace quillon {
namespace {

using memd::testing::Memcached;

// The dial function given to each pipeline captures this fixture and runs on slot threads, so
// TearDown closes the pipeline while server_, calls_ and dials_ still exist.
class MemdPipelineMemcachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Memcached>();
    // A skip here keeps the test body from running, but TearDown still runs, which is why it
    // checks pipe_ for null.
    if (server_->port() == 0) GTEST_SKIP() << "memcached is not available";
  }

  // Meant to be called once per test: a second call would replace pipe_ without closing the first
  // pipeline, whose slot threads run until it is closed.
  std::shared_ptr<memdPipeline> Open(int clients) {
    newMemdPipelineOptions o;
    o.endpoint.Address = "127.0.0.1:" + std::to_string(server_->port());
    o.maxClients = clients;
    o.maxItems = 2048;
    o.getClientFn = [this](const memdClientSignal&) -> base::Result<std::shared_ptr<memdPipelineConn>> {
      // Slots dial from their own threads, possibly at the same moment, hence the atomic. Failed
      // dials count too.
      ++dials_;
      std::unique_ptr<memdConn> conn = testutil::Dial(server_->port());
      if (!conn) return std::unexpected(base::Error::New("dial failed"));
      // The client and its adapter get the same judgment, so a request refused at the write and
      // one failed in flight both end up in calls_.
      postCompleteErrorHandler judgment = calls_.Handler();
      auto client = newMemdClient({.ClientID = "pipe"}, std::move(conn), CircuitBreakerConfig{}, judgment, nullptr,
                                  nullptr, nullptr, nullptr);
      return newPipelineConn(std::move(client), judgment);
    };
    pipe_ = newPipeline(std::move(o));
    pipe_->StartClients();
    return pipe_;
  }
  void TearDown() override {
    if (pipe_) {
      EXPECT_FALSE(pipe_->Close());
    }
  }

  // Sends one request per key through the pipeline, all in flight at once, and waits for them.
  std::vector<std::shared_ptr<memdQRequest>> Round(memd::CmdCode cmd, int n) {
    std::vector<std::shared_ptr<memdQRequest>> reqs;
    // Taken before the first send, because answers may arrive while the loop is still sending.
    const std::size_t before = calls_.Total();
    for (int i = 0; i < n; ++i) {
      const std::string key = "key-" + std::to_string(i);
      // The value is derived from the key, so an answer handed to the wrong request shows up as a
      // wrong value.
      reqs.push_back(testutil::NewReq(cmd, key, cmd == memd::CmdSet ? "value-" + key : "", calls_.Callback()));
      EXPECT_FALSE(pipe_->SendRequest(reqs.back()));
      keep_.push_back(reqs.back());  // the record knows requests by address: none may be reused
    }
    // The record's total runs on across rounds: with 400 keys the second round waits for 400 + 400
    // = 800.
    EXPECT_TRUE(calls_.WaitFor(before + reqs.size()));
    return reqs;
  }

  std::unique_ptr<Memcached> server_;
  testutil::CallRecord calls_;
  std::shared_ptr<memdPipeline> pipe_;
  std::vector<std::shared_ptr<memdQRequest>> keep_;
  std::atomic<int> dials_{0};
};

TEST_F(MemdPipelineMemcachedTest, PipelinedSetGetDeleteOverTwoConnections) {
  Open(2);
  constexpr int kKeys = 400;
  // Rounds, not one stream: two connections may answer in any order.
  for (memd::CmdCode cmd : {memd::CmdSet, memd::CmdGet, memd::CmdDelete, memd::CmdGet}) {
    const std::vector<std::shared_ptr<memdQRequest>> reqs = Round(cmd, kKeys);
    // Round has already waited for its answers, so the total reads 400, 800, 1200 and 1600 after
    // the four rounds. Only the last exceeds 3 * 400, which tells the get after the delete from
    // the first get.
    const bool gone = cmd == memd::CmdGet && calls_.Total() > 3 * kKeys;
    for (const auto& req : reqs) {
      const std::vector<testutil::Completion> got = calls_.Calls(*req);
      ASSERT_EQ(got.size(), 1u);
      if (gone) {
        EXPECT_EQ(got[0].status, memd::StatusKeyNotFound);
      } else {
        ASSERT_FALSE(got[0].err) << got[0].err.Message();
        if (cmd == memd::CmdGet) {
          EXPECT_EQ(got[0].value, "value-" + req->key.str());
        }
      }
    }
  }
  // An error that closes a connection would have cost a slot its place in this count, at least
  // until it dialled again.
  EXPECT_EQ(pipe_->ConnectedClients(), 2u);
}

// Each callback sends its chain's next request, which goes out on the callback's own connection.
TEST_F(MemdPipelineMemcachedTest, RequestsSentFromCallbacksCompleteOnceEach) {
  Open(4);
  // 16 chains of 50 links write 800 different keys: chain 2, link 3 uses key-103.
  constexpr int kChains = 16, kLinks = 50;
  std::mutex mu;  // guards ended and faults
  std::condition_variable cv;
  int ended = 0, faults = 0;
  const auto fault = [&] {
    std::lock_guard l(mu);
    ++faults;
  };
  // A std::function rather than a plain lambda, since the callback inside has to name it to send
  // the next link. It is captured by reference and must outlive the chains.
  std::function<void(int, int)> link = [&](int chain, int i) {
    // Index 50 sends nothing and only marks the chain's end. Notifying under mu keeps the waiting
    // thread from returning, and cv from being destroyed, during the call.
    if (i == kLinks) {
      std::lock_guard l(mu);
      ++ended;
      cv.notify_all();
      return;
    }
    const std::string key = "key-" + std::to_string(chain * kLinks + i);
    // Shared by every copy of the callback and alive as long as any of them, so a second
    // completion is still counted after link has returned.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto req = testutil::NewReq(memd::CmdSet, key, "value-" + key,
                                [&, chain, i, calls](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
                                  // A repeated completion, an error or a missing response is a
                                  // fault and breaks the chain, so a chain reaches its end only if
                                  // each link completed properly.
                                  if (calls->fetch_add(1) != 0 || err || !resp) return fault();
                                  link(chain, i + 1);
                                });
    // A request refused here gets no next link from its callback, so the refusal has to be
    // recorded on the spot.
    if (pipe_->SendRequest(req)) fault();
  };
  for (int c = 0; c < kChains; ++c) link(c, 0);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ended == kChains || faults != 0; }));
    ASSERT_EQ(faults, 0);
  }
  // The chains used callbacks of their own, so calls_ is still empty and this round's record holds
  // the 800 reads alone.
  for (const auto& req : Round(memd::CmdGet, kChains * kLinks)) {
    const std::vector<testutil::Completion> got = calls_.Calls(*req);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "value-" + req->key.str());
  }
}

TEST_F(MemdPipelineMemcachedTest, StatisticsStreamAsAPersistentRequest) {
  Open(1);
  std::atomic<int> stats{0}, ends{0}, after{0};
  auto req = std::make_shared<memdQRequest>();
  req->command = memd::CmdStat;
  // One request receives many responses, so it must stay registered after the first.
  req->Persistent = true;
  req->Callback = [&](const memdQResponse* resp, memdQRequest& r, const base::Error& err) {
    // The closing response itself finds ends at 0 and is not counted; whatever comes later is.
    if (ends.load() > 0) ++after;
    ASSERT_FALSE(err);
    ASSERT_NE(resp, nullptr);
    if (!resp->packet->key.empty()) {
      ++stats;
      return;
    }
    // The empty key ends the stream: the operation completes the request itself.
    EXPECT_TRUE(r.internalCancel(errRequestCanceled));
    // Raised last: the test thread spins on ends and then reads waitingIn, which internalCancel
    // must have cleared by then.
    ++ends;
  };
  ASSERT_FALSE(pipe_->SendRequest(req));
  while (ends.load() == 0) std::this_thread::yield();
  EXPECT_GT(stats.load(), 10);
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(req->waitingIn.Load(), nullptr) << "no longer registered with the connection";
  req->Cancel();  // completed already: nothing runs
  EXPECT_EQ(after.load(), 0);
}

// Packets the codec refuses, each in a burst of good ones on one connection: each fails alone,
// through the judgment, and the same connection serves the rest and the next round.
TEST_F(MemdPipelineMemcachedTest, ARefusedPacketFailsAloneAmongGoodOnes) {
  // One slot, so the refused packet shares its connection with the good ones and the dial count at
  // the end means something.
  Open(1);
  // Each entry pairs the expected message with the change that provokes it. The third relies on
  // the dial doing no HELLO, so collections are never enabled.
  const std::vector<std::pair<std::string, std::function<void(memdQRequest&)>>> refusals = {
      {"cannot encode a key of 70000 bytes: its length field holds at most 65535",
       [](memdQRequest& r) { r.key = memd::Bytes::Copy(std::string(70000, 'k')); }},
      {"cannot encode 300 bytes of extras: their length field holds at most 255",
       [](memdQRequest& r) { r.extras = memd::Bytes::Copy(std::string(300, 'e')); }},
      {"cannot encode collection id without the feature enabled", [](memdQRequest& r) { r.collection_id = 8; }},
  };
  for (const auto& [want, spoil] : refusals) {
    SCOPED_TRACE(want);
    const std::size_t before = calls_.Total();
    std::vector<std::shared_ptr<memdQRequest>> reqs;
    for (int i = 0; i < 30; ++i) {
      reqs.push_back(testutil::NewReq(memd::CmdSet, "r-" + std::to_string(i), "v", calls_.Callback()));
      keep_.push_back(reqs.back());
    }
    // The middle of 30, so that good requests are queued both before and after the refused one.
    spoil(*reqs[15]);
    for (const auto& req : reqs) ASSERT_FALSE(pipe_->SendRequest(req));
    ASSERT_TRUE(calls_.WaitFor(before + reqs.size()));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      const std::vector<testutil::Completion> got = calls_.Calls(*reqs[i]);
      ASSERT_EQ(got.size(), 1u) << i;
      if (i == 15) {
        EXPECT_EQ(got[0].err.Message(), want);
        EXPECT_TRUE(base::Is(got[0].err, memd::ErrUnencodable));
        EXPECT_EQ(calls_.Offered(*reqs[i]).size(), 1u) << "the judgment sees it once";
      } else {
        EXPECT_FALSE(got[0].err) << got[0].err.Message();
        EXPECT_EQ(got[0].status, memd::StatusSuccess);
      }
    }
  }
  // These keys were never stored on this test's server. Round only needs the answers to arrive,
  // whatever their status.
  Round(memd::CmdGet, 10);
  EXPECT_EQ(dials_.load(), 1) << "the connection was never replaced";
  EXPECT_EQ(pipe_->ConnectedClients(), 1u);
}

// A direct write into a socket the peer does not drain returns at once; the connection's slot
// writes the rest, and what was queued meanwhile follows it in order, a codec refusal failing alone.
TEST(MemdPipelineDirectWriteTest, AFullSocketHoldsUpNeitherTheSenderNorTheOrder) {
  // The peer answers the first request, then leaves the next one unread until Release.
  testutil::HoldingPeer peer(1);
  testutil::CallRecord calls;
  newMemdPipelineOptions o;
  o.endpoint.Address = "127.0.0.1:" + std::to_string(peer.port());
  o.maxClients = 1;
  o.maxItems = 2048;
  o.getClientFn = [&](const memdClientSignal&) -> base::Result<std::shared_ptr<memdPipelineConn>> {
    std::unique_ptr<memdConn> conn = testutil::Dial(peer.port());
    if (!conn) return std::unexpected(base::Error::New("dial failed"));
    auto client = newMemdClient({.ClientID = "held"}, std::move(conn), CircuitBreakerConfig{}, calls.Handler(), nullptr,
                                nullptr, nullptr, nullptr);
    return newPipelineConn(std::move(client), calls.Handler());
  };
  std::shared_ptr<memdPipeline> pipe = newPipeline(std::move(o));
  pipe->StartClients();

  auto first = testutil::NewReq(memd::CmdSet, "first", "v", calls.Callback());
  ASSERT_FALSE(pipe->SendRequest(first));
  ASSERT_TRUE(calls.WaitFor(1));  // the connection is up and its slot waits for work

  // 64 << 20 is 67108864 bytes, far more than the socket buffers take while nobody reads, so the
  // write stops partway.
  auto big = testutil::NewReq(memd::CmdSet, "big", std::string(64 << 20, 'v'), calls.Callback());
  // Sent from another thread so that a blocking write appears as a timeout instead of hanging the
  // test.
  auto sent = std::async(std::launch::async, [&] { return pipe->SendRequest(big); });
  if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Release comes before the failure returns, because the destructor of a future from std::async
    // waits for the sender.
    peer.Release();
    FAIL() << "the sender waited for the peer to read";
  }
  EXPECT_FALSE(sent.get());
  // From here the big packet is known to be partly written, so the burst has to queue behind its
  // remainder.
  ASSERT_TRUE(peer.AwaitHeldHeader());

  std::vector<std::shared_ptr<memdQRequest>> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(testutil::NewReq(memd::CmdSet, "k" + std::to_string(i), "v", calls.Callback()));
  }
  auto tooLong = testutil::NewReq(memd::CmdSet, std::string(70000, 'k'), "v", calls.Callback());
  // Placed between k19 and k20, which makes 41 requests in the burst.
  burst.insert(burst.begin() + 20, tooLong);
  // The oversized key is accepted here as well: the codec refuses it at the write, and the error
  // reaches the callback.
  for (const auto& req : burst) EXPECT_FALSE(pipe->SendRequest(req));

  peer.Release();
  ASSERT_TRUE(calls.WaitFor(2 + burst.size()));
  // The opaques expected on the wire in sending order: first, big and the 40 good ones, 42 in all.
  // The refused packet contributes none.
  std::vector<uint32_t> want;
  // opaque is a plain integer that the connection sets on another thread, so it is read
  // atomically.
  for (const auto& req : {first, big}) want.push_back(std::atomic_ref<uint32_t>(req->opaque).load());
  for (const auto& req : burst) {
    const std::vector<testutil::Completion> got = calls.Calls(*req);
    ASSERT_EQ(got.size(), 1u);
    if (req == tooLong) {
      EXPECT_TRUE(base::Is(got[0].err, memd::ErrUnencodable)) << got[0].err.Message();
      continue;
    }
    EXPECT_FALSE(got[0].err) << got[0].err.Message();
    want.push_back(std::atomic_ref<uint32_t>(req->opaque).load());
  }
  // Comparing whole sequences checks the order and also that no byte of the refused packet was
  // taken for a request.
  EXPECT_EQ(peer.Opaques(), want);
  EXPECT_EQ(calls.Calls(*big).size(), 1u);
  EXPECT_FALSE(pipe->Close());
}

}  // namespace
}  // namespace quillon
